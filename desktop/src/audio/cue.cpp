#include "audio/cue.h"

#include "audio/system_mute.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/thread_group.h"
#include "platform/util/text.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <numbers>
#include <thread>

namespace audio::cue {

using platform::audio::OutputChunk;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

class CueReceiver {
public:
    void push(CueRequest request) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(request);
        }
        ready_.notify_one();
    }
    // The next request; none once the channel is closed.
    std::optional<CueRequest> recv() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (closed_) return std::nullopt;
        return pop_locked();
    }
    std::optional<CueRequest> try_recv() {
        std::lock_guard lock(mutex_);
        if (queue_.empty() || closed_) return std::nullopt;
        return pop_locked();
    }
    // Drops what is queued; the thread ends after the request it carries out.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            queue_.clear();
        }
        ready_.notify_all();
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    CueRequest pop_locked() {
        const CueRequest request = queue_.front();
        queue_.pop_front();
        return request;
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<CueRequest> queue_;
    bool closed_ = false;
};

namespace {

// The clock of the cue thread's own waits (the unmute wait, the preview's
// gap, the give-up of a stream that stops pulling); a stream's progress is
// the device's own.
std::atomic<const platform::runtime::MonotonicClock *> wait_clock{nullptr};

const platform::runtime::MonotonicClock &cue_clock() {
    const auto *clock = wait_clock.load();
    return clock ? *clock : platform::runtime::system_monotonic_clock();
}

void warn(const std::string &message) { log::write(log::CUE, log::Level::Warn, message); }

// CUE_TX: filled at most once; the thread owns the receiving end through it.
std::mutex cue_tx_mutex;
std::shared_ptr<CueReceiver> CUE_TX;
bool cue_thread_alive = false;
// Ready once the thread has let go of everything it used.
std::shared_future<void> cue_thread_ended;

// Nearest whole sample count, halves away from zero, saturated at zero.
std::size_t near(double x) {
    const double r = std::round(x);
    if (!(r > 0)) return 0;
    if (r >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(r);
}

struct Layer {
    double frequency;
    double amplitude;
    double decay;
    double onset_seconds;
    bool note;  // four partials, else one sine
};

std::array<Layer, 3> layers(CuePhase phase) {
    if (phase == CuePhase::Start)
        return {Layer{293.66, 0.9, 0.1, 0.0, true}, Layer{440.0, 1.0, 0.15, 0.07, true},
                Layer{146.83, 0.35, 0.08, 0.0, false}};
    return {Layer{440.0, 0.85, 0.08, 0.0, true}, Layer{293.66, 1.0, 0.14, 0.065, true},
            Layer{146.83, 0.4, 0.08, 0.065, false}};
}

std::string quoted(std::string_view text) { return platform::util::debug_quoted(text); }

template <typename T>
T convert_sample(float v);

template <>
std::int8_t convert_sample(float v) {
    return static_cast<std::int8_t>(std::clamp(v * 128.0f, -128.0f, 127.0f));
}
template <>
std::uint8_t convert_sample(float v) {
    return static_cast<std::uint8_t>(convert_sample<std::int8_t>(v) + 128);
}
template <>
std::int16_t convert_sample(float v) {
    return static_cast<std::int16_t>(std::clamp(v * 32768.0f, -32768.0f, 32767.0f));
}
template <>
std::uint16_t convert_sample(float v) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(convert_sample<std::int16_t>(v)) ^ 0x8000u);
}
template <>
std::int32_t convert_sample(float v) {
    if (std::isnan(v)) return 0;
    const double scaled = std::trunc(static_cast<double>(v) * 2147483648.0);
    return static_cast<std::int32_t>(std::clamp(scaled, -2147483648.0, 2147483647.0));
}
template <>
std::uint32_t convert_sample(float v) {
    return static_cast<std::uint32_t>(convert_sample<std::int32_t>(v)) + 0x80000000u;
}
template <>
float convert_sample(float v) {
    return v;
}
template <>
double convert_sample(float v) {
    return v;
}

// run_stream: opens an output stream of sample type T, plays the chime
// followed by 50 ms of silence and closes the stream.
template <typename T>
std::expected<void, std::string> run_stream(platform::audio::Device &device, const StreamConfig &config,
                                            std::shared_ptr<const std::vector<float>> chime) {
    auto position = std::make_shared<std::atomic<std::uint64_t>>(0);
    const std::size_t channels = std::max<std::size_t>(config.channels, 1);
    auto on_data = [chime, position, channels](const OutputChunk &chunk) {
        auto *out = static_cast<T *>(chunk.data);
        for (std::size_t i = 0; i < chunk.samples; i += channels) {
            const std::uint64_t at = position->fetch_add(1);
            const float v = at < chime->size() ? (*chime)[at] : 0.0f;
            const T converted = convert_sample<T>(v);
            for (std::size_t c = i; c < std::min(i + channels, chunk.samples); ++c) out[c] = converted;
        }
    };
    auto on_error = [](const platform::audio::HostError &error) {
        warn("recording-cue: output stream error: " + error.text());
    };
    auto stream = device.build_output_stream(config, on_data, on_error);
    if (!stream) return std::unexpected("build output stream: " + stream.error().text());
    if (auto played = (*stream)->play(); !played)
        warn("recording-cue: output stream error: " + played.error().text());

    // Gives up half a second after the chime should have ended, for a device
    // that stops pulling. The give-up is a wait of this thread and goes by
    // the cue clock; the 10 ms look at the position is only a polling pace.
    const auto &clock = cue_clock();
    const std::uint64_t n = chime->size();
    const std::uint64_t rate = std::max<std::uint64_t>(config.sample_rate, 1);
    const auto deadline = clock.now() + std::chrono::milliseconds(n * 1000 / rate + 500);
    const std::uint64_t target = n + config.sample_rate / 20;
    while (clock.now() < deadline && position->load() < target)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stream->reset();
    return {};
}

void cue_thread(AppHandlePtr app, std::shared_ptr<CueReceiver> receiver) {
    while (const auto next = receiver->recv()) {
        CueRequest current = *next;
        for (;;) {
            while (const auto newer = receiver->try_recv()) current = *newer;
            if (current != CueRequest::Stop) break;
            if (app) {
                if (const auto enabled = app->recording_sound_enabled(); enabled && !*enabled) break;
            }
            const auto newer = wait_for_system_unmute_or_newer(*receiver);
            if (!newer) break;
            current = *newer;
        }
        if (receiver->closed()) break;
        handle_request(app, current);
    }
}

}  // namespace

std::string_view phase_text(CuePhase phase) { return phase == CuePhase::Start ? "Start" : "Stop"; }

void init(AppHandlePtr app) {
    std::lock_guard lock(cue_tx_mutex);
    if (CUE_TX) return;
    auto receiver = std::make_shared<CueReceiver>();
    CUE_TX = receiver;
    auto ended = std::make_shared<std::promise<void>>();
    auto end = ended->get_future().share();
    // One of the program's threads, joined with them at exit; shutdown waits
    // for `ended`, which comes once the thread has let go of the shell.
    auto started = platform::runtime::program_threads().start(
            "recording-cue", [app = std::move(app), receiver, ended]() mutable {
                cue_thread(std::move(app), std::move(receiver));
                ended->set_value();
            });
    if (!started) {
        log::write(log::CUE, log::Level::Error, "recording-cue: failed to spawn playback thread: " + started.error());
        return;
    }
    cue_thread_alive = true;
    cue_thread_ended = std::move(end);
}

void shutdown() {
    std::shared_future<void> ended;
    {
        std::lock_guard lock(cue_tx_mutex);
        if (!CUE_TX || !cue_thread_alive) return;
        CUE_TX->close();
        cue_thread_alive = false;
        ended = cue_thread_ended;
    }
    ended.wait();
}

void set_clock_for_testing(const platform::runtime::MonotonicClock *clock) { wait_clock = clock; }

void send(CueRequest request) {
    std::lock_guard lock(cue_tx_mutex);
    if (!CUE_TX) {
        warn("recording-cue: not initialized; cue dropped");
        return;
    }
    if (!cue_thread_alive) {
        warn("recording-cue: playback thread is gone; cue dropped");
        return;
    }
    CUE_TX->push(request);
}

void play_for_phase_name(std::string_view phase) {
    if (phase == "start")
        send(CueRequest::Start);
    else if (phase == "stop")
        send(CueRequest::Stop);
    else
        warn("recording-cue: unknown phase " + quoted(phase));
}

std::optional<CueRequest> wait_for_system_unmute_or_newer(CueReceiver &receiver) {
    if (!system_mute::mute_marker_present()) return std::nullopt;
    const auto &clock = cue_clock();
    const auto deadline = clock.now() + std::chrono::milliseconds(600);
    for (;;) {
        if (clock.now() >= deadline) {
            log::write(log::CUE, log::Level::Debug, "recording-cue: unmute wait timed out; playing stop cue anyway");
            return std::nullopt;
        }
        if (auto request = receiver.try_recv()) return request;
        if (receiver.closed()) return std::nullopt;
        clock.block_for(std::chrono::milliseconds(20));
        if (!system_mute::mute_marker_present()) return std::nullopt;
    }
}

void handle_request(const AppHandlePtr &app, CueRequest request) {
    if (request == CueRequest::Preview) {
        if (auto played = play_cue_blocking(CuePhase::Start); !played)
            warn("recording-cue: preview start failed: " + played.error());
        cue_clock().block_for(std::chrono::milliseconds(380));
        if (auto played = play_cue_blocking(CuePhase::Stop); !played)
            warn("recording-cue: preview stop failed: " + played.error());
        return;
    }
    if (app) {
        if (const auto enabled = app->recording_sound_enabled(); enabled && !*enabled) return;
    }
    const CuePhase phase = request == CueRequest::Start ? CuePhase::Start : CuePhase::Stop;
    if (auto played = play_cue_blocking(phase); !played)
        warn("recording-cue: could not play " + std::string(phase_text(phase)) + " cue: " + played.error());
}

ChimeLayout chime_layout(CuePhase phase, double sample_rate) {
    ChimeLayout layout;
    layout.length = near((phase == CuePhase::Start ? 0.56 : 0.52) * sample_rate);
    layout.attack = std::max<std::size_t>(near(0.028 * sample_rate), 1);
    const auto parts = layers(phase);
    for (std::size_t i = 0; i < 3; ++i) layout.onsets[i] = near(parts[i].onset_seconds * sample_rate);
    layout.fade = near(0.04 * sample_rate);
    return layout;
}

std::vector<float> synthesize_chime(CuePhase phase, double rate) {
    const ChimeLayout layout = chime_layout(phase, rate);
    const std::size_t n = layout.length;
    const double ceiling = 0.45 * rate;
    std::vector<double> x(n, 0.0);
    const auto parts = layers(phase);
    for (std::size_t li = 0; li < parts.size(); ++li) {
        const Layer &layer = parts[li];
        struct Partial {
            double frequency, weight;
        };
        std::vector<Partial> partials;
        if (layer.note) {
            partials = {{0.997 * layer.frequency, 0.5}, {layer.frequency, 1.0}, {1.003 * layer.frequency, 0.5},
                        {2.0 * layer.frequency, 0.12}};
        } else {
            partials = {{layer.frequency, 1.0}};
        }
        std::erase_if(partials, [&](const Partial &p) { return !(ceiling > p.frequency); });
        const std::size_t start = layout.onsets[li];
        if (start >= n) continue;
        for (std::size_t j = 0; start + j < n; ++j) {
            const double t = static_cast<double>(j) / rate;
            const double envelope = std::exp(-t / layer.decay);
            if (envelope < 0.0005) break;
            const double attack =
                j < layout.attack ? 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(j) /
                                                          static_cast<double>(layout.attack))
                                  : 1.0;
            double sum = 0.0;
            for (const auto &p : partials) sum += p.weight * std::sin(2.0 * std::numbers::pi * p.frequency * t);
            x[start + j] += envelope * (attack * layer.amplitude) * sum;
        }
    }
    double peak = 0.0;
    for (const double v : x)
        if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
    const double gain = peak > 0 ? 0.07 / peak : 0.0;
    const std::size_t fade = layout.fade;
    const std::size_t fade_start = fade > n ? 0 : n - fade;
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = x[i] * gain;
        if (fade != 0 && i >= fade_start) v *= static_cast<double>(n - i) / static_cast<double>(fade);
        out[i] = static_cast<float>(v);
    }
    return out;
}

std::expected<void, std::string> play_chime(platform::audio::Device &device, const StreamConfig &config,
                                            std::shared_ptr<const std::vector<float>> chime) {
    switch (config.format) {
    case SampleFormat::I8: return run_stream<std::int8_t>(device, config, std::move(chime));
    case SampleFormat::U8: return run_stream<std::uint8_t>(device, config, std::move(chime));
    case SampleFormat::I16: return run_stream<std::int16_t>(device, config, std::move(chime));
    case SampleFormat::U16: return run_stream<std::uint16_t>(device, config, std::move(chime));
    case SampleFormat::I32: return run_stream<std::int32_t>(device, config, std::move(chime));
    case SampleFormat::U32: return run_stream<std::uint32_t>(device, config, std::move(chime));
    case SampleFormat::F32: return run_stream<float>(device, config, std::move(chime));
    case SampleFormat::F64: return run_stream<double>(device, config, std::move(chime));
    case SampleFormat::I64:
    case SampleFormat::U64: break;
    }
    return std::unexpected("unsupported output sample format " +
                           std::string(platform::audio::sample_format_name(config.format)));
}

std::expected<void, std::string> play_cue_blocking(CuePhase phase) {
    const auto device = audio_host()->default_output_device();
    if (!device) return std::unexpected(std::string("no default output device"));
    const auto config = device->default_output_config();
    if (!config) return std::unexpected("default output config: " + config.error().text());
    if (config->channels == 0) return std::unexpected(std::string("output device reports zero channels"));
    auto chime =
        std::make_shared<const std::vector<float>>(synthesize_chime(phase, static_cast<double>(config->sample_rate)));
    return play_chime(*device, *config, std::move(chime));
}

}  // namespace audio::cue
