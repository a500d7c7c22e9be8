// The persistent stream itself: the data callback (atomics and the
// lock-free ring only), the collector thread that drains the ring every
// 10 ms and sends level bands to the page, and the take's start and pause.
#include "audio/capture.h"

#include "platform/runtime/thread_group.h"

#include <cmath>
#include <limits>
#include <system_error>

namespace audio::capture {

IntakeDeadline INTAKE_DEADLINE;
SharedSlot<IntakeFlag> ACTIVE_RECORDING_FLAG;
SharedSlot<TakeBufferHandle> ACTIVE_RECORDING_BUFFER;
SharedSlot<AppHandlePtr> AUDIO_ERROR_APP_HANDLE;
std::atomic<std::uint64_t> STREAM_ERROR_COUNT{0};
std::atomic<std::uint64_t> LAST_STREAM_ERROR_EMIT_MS{0};
std::atomic<bool> STREAM_DEVICE_FLAGGED_DEAD{false};
ReleaseTails ACTIVE_RELEASE_TAILS;
std::atomic<bool> AUDIO_STREAM_REBUILD_REQUESTED{false};

namespace {

void info(const std::string &message) { log::write(log::CAPTURE, log::Level::Info, message); }

std::uint64_t system_wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::mutex wall_clock_mutex;
std::function<std::uint64_t()> wall_clock_override;

std::uint64_t wall_clock_ms() {
    std::lock_guard lock(wall_clock_mutex);
    return wall_clock_override ? wall_clock_override() : system_wall_clock_ms();
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t nanos_between(Instant from, Instant to) {
    if (to <= from) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return static_cast<std::uint64_t>(ns);
}

}  // namespace

// ---- Shared state of one capture -------------------------------------------

struct RingConsumer {
    std::mutex mutex;
    std::shared_ptr<platform::audio::SampleRing> ring;
};

struct AppHandleSlot {
    std::mutex mutex;
    AppHandlePtr handle;
};

// What the data callback touches: atomics, the ring's producer side and its
// own scratch buffers.
struct CallbackState {
    std::uint16_t channels = 0;
    std::uint32_t device_rate = 0;
    std::shared_ptr<platform::audio::SampleRing> ring;
    IntakeFlag intake = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> callback_seen{false};
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::uint64_t> take_generation{0};
    std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);

    // ScratchBuffers: touched only by the audio thread.
    std::vector<float> mono;
    std::vector<float> resampled;
    StreamingResampler resampler;
    std::uint64_t seen_generation = 0;
};

struct CollectorShared {
    std::shared_ptr<CallbackState> callback;
    std::shared_ptr<RingConsumer> consumer = std::make_shared<RingConsumer>();
    TakeBufferHandle buffer = std::make_shared<TakeBuffer>();
    std::shared_ptr<AppHandleSlot> app = std::make_shared<AppHandleSlot>();
    std::atomic<bool> collector_started{false};
    std::atomic<bool> collector_stop{false};
};

namespace {

// Moves what waits in the ring into the take buffer; what does not fit the
// 120 s limit is discarded. Called with the consumer's lock held.
void drain_ring_into_buffer(platform::audio::SampleRing &ring, TakeBuffer &buffer) {
    const std::size_t waiting = ring.waiting();
    if (waiting == 0) return;
    {
        std::lock_guard lock(buffer.mutex);
        const std::size_t room = TAKE_BUFFER_LIMIT - std::min(buffer.samples.size(), TAKE_BUFFER_LIMIT);
        std::size_t left = std::min(waiting, room);
        const auto [first, second] = ring.waiting_slices();
        const std::size_t a = std::min(left, first.size());
        buffer.samples.insert(buffer.samples.end(), first.begin(), first.begin() + a);
        left -= a;
        buffer.samples.insert(buffer.samples.end(), second.begin(), second.begin() + std::min(left, second.size()));
    }
    ring.advance(waiting);
}

void drain(CollectorShared &shared) {
    std::lock_guard lock(shared.consumer->mutex);
    drain_ring_into_buffer(*shared.consumer->ring, *shared.buffer);
}

void process_input_data(CallbackState &state, const platform::audio::InputChunk &chunk) {
    state.callback_seen.store(true);
    state.mono.clear();
    convert_to_mono(chunk, state.channels, state.mono);
    std::span<const float> out = state.mono;
    if (state.device_rate != OUTPUT_SAMPLE_RATE) {
        state.resampled.clear();
        state.resampler.process(state.mono, state.device_rate, state.resampled);
        out = state.resampled;
    }
    const std::size_t pushed = state.ring->push(out);
    if (pushed < out.size()) state.dropped->fetch_add(out.size() - pushed);
}

void data_callback(CallbackState &state, const platform::audio::InputChunk &chunk) {
    state.ticks.fetch_add(1);
    state.in_flight.fetch_add(1);
    struct Leave {
        CallbackState &state;
        ~Leave() { state.in_flight.fetch_sub(1); }
    } leave{state};

    if (!state.intake->load()) return;
    if (!INTAKE_DEADLINE.open_now()) {
        state.intake->store(false);
        return;
    }
    const std::uint64_t generation = state.take_generation.load();
    if (generation != state.seen_generation) {
        state.resampler.reset();
        state.seen_generation = generation;
    }
    process_input_data(state, chunk);
}

void collector_loop(std::shared_ptr<CollectorShared> shared) {
    std::vector<float> snapshot;
    snapshot.reserve(LEVEL_SNAPSHOT_SAMPLES);
    LevelBands levels{};
    std::uint64_t reported_drops = 0;
    std::optional<Instant> last_emission;
    bool seen_before = shared->callback->callback_seen.load();
    if (shared->collector_stop.load()) return;
    for (;;) {
        drain(*shared);

        const bool seen_now = shared->callback->callback_seen.load();
        if (seen_now && !seen_before) info("Microphone callback received first audio chunk");
        seen_before = seen_now;

        const std::uint64_t dropped = shared->callback->dropped->load();
        const std::uint64_t doubled =
            reported_drops > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                           : reported_drops * 2;
        if (dropped > reported_drops && (reported_drops == 0 || dropped >= doubled)) {
            log::write(log::CAPTURE, dropped < 64 ? log::Level::Info : log::Level::Warn,
                       "Audio ring buffer full; dropped samples in callback (cumulative_dropped=" +
                           std::to_string(dropped) + ")");
            reported_drops = dropped;
        }

        const auto now = std::chrono::steady_clock::now();
        if (shared->callback->intake->load() &&
            (!last_emission || now - *last_emission >= std::chrono::milliseconds(30))) {
            last_emission = now;
            {
                std::lock_guard lock(shared->buffer->mutex);
                const auto &samples = shared->buffer->samples;
                const std::size_t n = std::min(samples.size(), LEVEL_SNAPSHOT_SAMPLES);
                snapshot.assign(samples.end() - static_cast<std::ptrdiff_t>(n), samples.end());
            }
            compute_band_levels_into(snapshot, levels);
            AppHandlePtr handle;
            {
                std::lock_guard lock(shared->app->mutex);
                handle = shared->app->handle;
            }
            if (handle) {
                nlohmann::ordered_json payload;
                payload["levels"] = levels;
                handle->emit("audio-levels", payload);
            }
        }

        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (shared->collector_stop.load()) return;
    }
}

}  // namespace

// ---- Release tails -----------------------------------------------------------

void ReleaseTails::raise() {
    std::lock_guard lock(state_->waitable.mutex);
    ++state_->count;
}

void ReleaseTails::lower() {
    std::lock_guard lock(state_->waitable.mutex);
    if (state_->count > 0 && --state_->count == 0) state_->waitable.notify_all_locked();
}

std::size_t ReleaseTails::load() const {
    std::lock_guard lock(state_->waitable.mutex);
    return state_->count;
}

asio::awaitable<void> ReleaseTails::drained() const {
    auto state = state_;
    for (;;) {
        bool none = false;
        auto ended = [&] { return none = state->count == 0; };
        co_await platform::runtime::detail::park_until(state, ended);
        if (none) co_return;
    }
}

bool ReleaseTails::wait_drained_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->waitable.mutex);
    return state_->waitable.cv.wait_for(lock, limit, [&] { return state_->count == 0; });
}

// ---- Process-wide functions ------------------------------------------------

Instant IntakeDeadline::base() {
    std::call_once(base_once_, [this] { base_ = std::chrono::steady_clock::now(); });
    return base_;
}

bool IntakeDeadline::open_now() {
    const Instant start = base();
    const std::uint64_t deadline = deadline_ns.load();
    return deadline != 0 && nanos_between(start, std::chrono::steady_clock::now()) < deadline;
}

void arm_capture_deadline(Instant instant) {
    const Instant start = INTAKE_DEADLINE.base();
    INTAKE_DEADLINE.deadline_ns.store(nanos_between(start, instant));
}

bool pause_active_recording_flag() {
    std::shared_lock lock(ACTIVE_RECORDING_FLAG.lock);
    if (!ACTIVE_RECORDING_FLAG.value) return false;
    return ACTIVE_RECORDING_FLAG.value->exchange(false);
}

bool active_recording_flag_is_set() {
    std::shared_lock lock(ACTIVE_RECORDING_FLAG.lock);
    return ACTIVE_RECORDING_FLAG.value && ACTIVE_RECORDING_FLAG.value->load();
}

bool recording_tail_is_quiet() {
    std::shared_lock lock(ACTIVE_RECORDING_BUFFER.lock);
    if (!ACTIVE_RECORDING_BUFFER.value) return true;
    TakeBuffer &buffer = *ACTIVE_RECORDING_BUFFER.value;
    std::unique_lock take(buffer.mutex, std::try_to_lock);
    if (!take.owns_lock()) return false;
    const std::size_t n = std::min(buffer.samples.size(), QUIET_TAIL_SAMPLES);
    for (std::size_t i = buffer.samples.size() - n; i < buffer.samples.size(); ++i) {
        // A NaN fails the comparison and so is not quiet.
        if (!(std::fabs(buffer.samples[i]) <= QUIET_TAIL_LIMIT)) return false;
    }
    return true;
}

void set_wall_clock_ms_for_testing(std::function<std::uint64_t()> clock) {
    std::lock_guard lock(wall_clock_mutex);
    wall_clock_override = std::move(clock);
}

void emit_throttled_stream_error(const std::string &error_text) {
    const std::uint64_t n = STREAM_ERROR_COUNT.fetch_add(1) + 1;
    if (STREAM_DEVICE_FLAGGED_DEAD.load()) return;
    const std::uint64_t now = wall_clock_ms();
    if (n == 1 || saturating_sub(now, LAST_STREAM_ERROR_EMIT_MS.load()) >= STREAM_ERROR_LOG_INTERVAL_MS) {
        LAST_STREAM_ERROR_EMIT_MS.store(now);
        info("Audio stream error (cumulative=" + std::to_string(n) + "): " + error_text);
    }
    if (n != STREAM_ERROR_DEAD_LIMIT) return;
    STREAM_DEVICE_FLAGGED_DEAD.store(true);
    log::write(log::CAPTURE, log::Level::Error,
               "Audio stream crossed " + std::to_string(STREAM_ERROR_DEAD_LIMIT) +
                   " cumulative errors — flagging device as dead. Suppressing further stream-error logs and "
                   "notifying the renderer.");
    AppHandlePtr handle;
    {
        std::lock_guard lock(AUDIO_ERROR_APP_HANDLE.lock);
        handle = AUDIO_ERROR_APP_HANDLE.value;
    }
    if (handle) {
        nlohmann::ordered_json payload;
        payload["last_error"] = error_text;
        payload["message"] = DEVICE_DIED_MESSAGE;
        handle->emit("audio-device-died", payload);
    }
}

// ---- The capture object ----------------------------------------------------

std::expected<AudioCapture::Ptr, AudioCaptureError> AudioCapture::new_excluding(
    const std::optional<std::string> &preferred, const std::optional<std::string> &excluded) {
    const auto host = audio_host();
    auto candidates = enumerate_input_device_candidates(*host, preferred, excluded);
    if (!candidates) return std::unexpected(candidates.error());

    TakeBufferHandle buffer = std::make_shared<TakeBuffer>();
    buffer->samples.reserve(TAKE_BUFFER_RESERVED);

    std::optional<AudioCaptureError> last_error;
    const std::size_t count = candidates->candidates.size();
    for (std::size_t i = 0; i < count; ++i) {
        const auto &candidate = candidates->candidates[i];
        info("Initializing persistent audio stream with device " + std::to_string(i + 1) + "/" +
             std::to_string(count) + ": " + candidate.name + " (source: " + std::string(candidate.source) + ")");
        auto chosen = choose_input_config(*candidate.device);
        if (!chosen) {
            info("Microphone '" + candidate.name + "' rejected config selection (" + chosen.error().text() +
                 "); trying next candidate.");
            last_error = chosen.error();
            continue;
        }
        const auto &config = chosen->config;
        const std::string format_name(platform::audio::sample_format_name(config.format));
        info("Audio stream config selected via " + std::string(chosen->label) + ": " +
             std::to_string(config.sample_rate) + " Hz, " + std::to_string(config.channels) + " channels, " +
             format_name + " format (target: " + std::to_string(OUTPUT_SAMPLE_RATE) + " Hz, buffer mode: Default)");

        auto state = std::make_shared<CallbackState>();
        state->channels = config.channels;
        state->device_rate = config.sample_rate;
        state->ring = std::make_shared<platform::audio::SampleRing>(RING_CAPACITY);
        const std::size_t scratch = 320 * std::max<std::size_t>(config.channels, 1);
        state->mono.reserve(scratch);
        state->resampled.reserve(scratch);

        // build_input_stream: the callbacks hold the state, never the capture.
        auto stream = candidate.device->build_input_stream(
            config, [state](const platform::audio::InputChunk &chunk) { data_callback(*state, chunk); },
            [](const platform::audio::HostError &error) { emit_throttled_stream_error(error.text()); });
        if (!stream) {
            const auto error = AudioCaptureError::stream_build_failed(config.format, stream.error().text());
            info("Microphone '" + candidate.name + "' failed stream build (" + error.text() +
                 "); trying next candidate.");
            last_error = error;
            continue;
        }
        if (auto played = (*stream)->play(); !played) {
            const auto error = AudioCaptureError::stream_build_failed(config.format, played.error().text());
            info("Microphone '" + candidate.name + "' failed stream build (" + error.text() +
                 "); trying next candidate.");
            last_error = error;
            continue;
        }
        info("Persistent audio stream initialized and running (idle mode) on '" + candidate.name + "'");

        auto shared = std::make_shared<CollectorShared>();
        shared->callback = state;
        shared->consumer->ring = state->ring;
        shared->buffer = buffer;
        {
            std::unique_lock lock(ACTIVE_RECORDING_FLAG.lock);
            ACTIVE_RECORDING_FLAG.value = state->intake;
        }
        {
            std::unique_lock lock(ACTIVE_RECORDING_BUFFER.lock);
            ACTIVE_RECORDING_BUFFER.value = buffer;
        }

        Ptr capture(new AudioCapture());
        capture->device_name_ = candidate.name;
        capture->device_is_default_ = candidate.is_default;
        capture->preferred_device_ = preferred;
        capture->config_source_ = chosen->label;
        capture->channels_ = config.channels;
        capture->device_sample_rate_ = config.sample_rate;
        capture->sample_format_ = config.format;
        capture->stream_ = std::move(*stream);
        capture->initialized_ = true;
        capture->stream_running_ = true;
        capture->last_transition_at_ = std::chrono::steady_clock::now();
        capture->callback_ = state;
        capture->shared_ = shared;
        if (auto started = capture->start_collector(); !started) return std::unexpected(started.error());
        return capture;
    }
    return std::unexpected(last_error.value_or(AudioCaptureError::no_usable_microphone()));
}

std::expected<void, AudioCaptureError> AudioCapture::start_collector() {
    if (shared_->collector_started.exchange(true)) return {};
    try {
        // Named so a listing of the program's threads tells its wake-ups from the sound server's.
        collector_ = platform::runtime::named_thread("audio-collector", [shared = shared_] { collector_loop(shared); });
    } catch (const std::system_error &error) {
        // Without a collector no take would ever fill: the capture is unusable.
        shared_->collector_started.store(false);
        return std::unexpected(AudioCaptureError::thread_spawn_failed(error.what()));
    }
    return {};
}

AudioCapture::~AudioCapture() {
    if (shared_) shared_->collector_stop.store(true);
    info("AudioCapture being dropped, stopping persistent stream");
    stream_.reset();
    if (collector_.joinable()) collector_.join();
}

void AudioCapture::set_app_handle(AppHandlePtr handle) {
    {
        std::lock_guard lock(shared_->app->mutex);
        shared_->app->handle = handle;
    }
    std::lock_guard lock(AUDIO_ERROR_APP_HANDLE.lock);
    AUDIO_ERROR_APP_HANDLE.value = std::move(handle);
}

void AudioCapture::wait_for_callbacks() {
    while (callback_->in_flight.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::expected<void, std::string> AudioCapture::start_with_intake(bool open_intake) {
    if (callback_ && callback_->intake->load()) {
        info("Already recording, ignoring start request");
        return {};
    }
    if (!initialized_ || !stream_) return std::unexpected(std::string(NOT_INITIALIZED));
    if (open_intake) {
        if (auto resumed = resume_stream(); !resumed) return resumed;
    }
    started_cold_ = resumed_since_start_;
    resumed_since_start_ = false;
    last_transition_at_ = std::chrono::steady_clock::now();

    wait_for_callbacks();
    {
        std::lock_guard lock(shared_->consumer->mutex);
        auto &ring = *shared_->consumer->ring;
        ring.advance(ring.waiting());
    }
    {
        std::lock_guard lock(shared_->buffer->mutex);
        shared_->buffer->samples.clear();
    }
    dropped_at_start_ = callback_->dropped->load();
    callback_->callback_seen.store(false);
    ticks_at_start_ = callback_->ticks.load();
    intake_opened_at_ = std::chrono::steady_clock::now();
    callback_->take_generation.fetch_add(1);

    if (open_intake && INTAKE_DEADLINE.open_now()) {
        callback_->intake->store(true);
        info("Recording enabled (" + std::to_string(device_sample_rate_) + " Hz, " + std::to_string(channels_) +
             " channels, " + std::string(platform::audio::sample_format_name(sample_format_)) +
             " format, selected via " + std::string(config_source_) + ")");
        return {};
    }
    callback_->intake->store(false);
    info("Recording prepared with intake closed (released during startup)");
    return {};
}

void AudioCapture::pause() {
    callback_->intake->store(false);
    last_transition_at_ = std::chrono::steady_clock::now();
    wait_for_callbacks();
    drain_pending_samples();
    std::size_t length = 0;
    {
        std::lock_guard lock(shared_->buffer->mutex);
        length = shared_->buffer->samples.size();
    }
    info(std::string("Recording disabled (stream continues in idle mode, callback_seen: ") +
         (callback_->callback_seen.load() ? "true" : "false") + ", buffered_samples: " + std::to_string(length) +
         ")");
}

void AudioCapture::drain_pending_samples() { drain(*shared_); }

TakeSamples AudioCapture::take_buffer() {
    drain_pending_samples();
    std::lock_guard lock(shared_->buffer->mutex);
    TakeSamples out = std::move(shared_->buffer->samples);
    shared_->buffer->samples = TakeSamples{};
    return out;
}

float AudioCapture::duration_seconds() {
    drain_pending_samples();
    std::lock_guard lock(shared_->buffer->mutex);
    return static_cast<float>(shared_->buffer->samples.size()) / static_cast<float>(OUTPUT_SAMPLE_RATE);
}

bool AudioCapture::release_idle_stream() {
    if (!stream_running_ || callback_->intake->load() || !stream_) return false;
    if (auto paused = stream_->pause(); !paused)
        info("Could not pause idle microphone '" + device_name_ + "': " + paused.error().text());
    stream_running_ = false;
    info("Released idle microphone '" + device_name_ + "' until the next recording");
    return true;
}

std::expected<void, std::string> AudioCapture::resume_stream() {
    if (stream_running_) return {};
    if (!stream_) return std::unexpected(std::string(NOT_INITIALIZED));
    if (auto played = stream_->play(); !played) return std::unexpected(played.error().text());
    stream_running_ = true;
    resumed_since_start_ = true;
    info("Resumed released microphone '" + device_name_ + "'");
    return {};
}

TakeBufferHandle AudioCapture::take_buffer_handle() const { return shared_->buffer; }

std::uint64_t AudioCapture::dropped_since_start() const {
    return saturating_sub(callback_->dropped->load(), dropped_at_start_);
}

std::uint64_t AudioCapture::ticks_since_start() const { return saturating_sub(callback_->ticks.load(), ticks_at_start_); }

std::optional<std::uint64_t> AudioCapture::millis_since_intake_opened() const {
    if (!intake_opened_at_) return std::nullopt;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *intake_opened_at_)
            .count());
}

bool AudioCapture::intake_open() const { return callback_->intake->load(); }

bool AudioCapture::callback_seen() const { return callback_->callback_seen.load(); }

std::uint64_t AudioCapture::tick_count() const { return callback_->ticks.load(); }

}  // namespace audio::capture
