// The ALSA host. Each stream owns one thread that waits on the PCM and
// runs the data callback with whole periods; play and pause requests are
// carried out by that thread, so the PCM is only ever touched from it.
//
// The thread never waits inside ALSA: through the PulseAudio plug-in,
// snd_pcm_wait spins without returning while the sound server's source is
// suspended (its descriptor stays readable, the PCM never ready). The
// thread polls the PCM's descriptors itself, with a deadline of its own and
// a wake-up descriptor that a play, pause or stop request writes to, so a
// request is served at once whatever the device does.
#include "platform/audio/host.h"
#include "platform/runtime/thread_group.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstdarg>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform::audio {
namespace {

// ALSA prints its own complaints to stderr; the errors it returns are what we report.
void silent_error_handler(const char *, int, const char *, int, const char *, ...) {}

void quiet_alsa() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(silent_error_handler); });
}

HostError alsa_error(int err) {
    if (err == -ENODEV || err == -ENOENT || err == -EBUSY || err == -ENXIO) return HostError::device_not_available();
    if (err == -EINVAL) return HostError::invalid_argument();
    return HostError::backend(snd_strerror(err));
}

std::optional<snd_pcm_format_t> alsa_format(SampleFormat format) {
    switch (format) {
    case SampleFormat::I8: return SND_PCM_FORMAT_S8;
    case SampleFormat::U8: return SND_PCM_FORMAT_U8;
    case SampleFormat::I16: return SND_PCM_FORMAT_S16;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16;
    case SampleFormat::I32: return SND_PCM_FORMAT_S32;
    case SampleFormat::U32: return SND_PCM_FORMAT_U32;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT;
    case SampleFormat::F64: return SND_PCM_FORMAT_FLOAT64;
    case SampleFormat::I64:
    case SampleFormat::U64: return std::nullopt;  // ALSA has no 64-bit integer PCM format
    }
    return std::nullopt;
}

struct PcmCloser {
    void operator()(snd_pcm_t *pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

std::expected<PcmHandle, HostError> open_pcm(const std::string &name, snd_pcm_stream_t direction) {
    quiet_alsa();
    snd_pcm_t *pcm = nullptr;
    const int err = snd_pcm_open(&pcm, name.c_str(), direction, SND_PCM_NONBLOCK);
    if (err < 0) return std::unexpected(alsa_error(err));
    return PcmHandle(pcm);
}

// The most channels we offer per format: enough for any microphone array.
constexpr unsigned MAX_PROBED_CHANNELS = 32;

std::expected<std::vector<SupportedConfigRange>, HostError> probe_ranges(const std::string &name,
                                                                        snd_pcm_stream_t direction) {
    auto pcm = open_pcm(name, direction);
    if (!pcm) return std::unexpected(pcm.error());
    snd_pcm_hw_params_t *all = nullptr;
    snd_pcm_hw_params_t *one = nullptr;
    snd_pcm_hw_params_alloca(&all);
    snd_pcm_hw_params_alloca(&one);
    if (const int err = snd_pcm_hw_params_any(pcm->get(), all); err < 0) return std::unexpected(alsa_error(err));

    std::vector<SupportedConfigRange> ranges;
    for (const SampleFormat format : ALL_SAMPLE_FORMATS) {
        const auto alsa = alsa_format(format);
        if (!alsa || snd_pcm_hw_params_test_format(pcm->get(), all, *alsa) < 0) continue;
        snd_pcm_hw_params_copy(one, all);
        if (snd_pcm_hw_params_set_format(pcm->get(), one, *alsa) < 0) continue;
        unsigned min_channels = 0, max_channels = 0, min_rate = 0, max_rate = 0;
        int dir = 0;
        if (snd_pcm_hw_params_get_channels_min(one, &min_channels) < 0 ||
            snd_pcm_hw_params_get_channels_max(one, &max_channels) < 0 ||
            snd_pcm_hw_params_get_rate_min(one, &min_rate, &dir) < 0 ||
            snd_pcm_hw_params_get_rate_max(one, &max_rate, &dir) < 0)
            continue;
        for (unsigned channels = std::max(min_channels, 1u); channels <= std::min(max_channels, MAX_PROBED_CHANNELS);
             ++channels) {
            if (snd_pcm_hw_params_test_channels(pcm->get(), one, channels) < 0) continue;
            ranges.push_back({static_cast<std::uint16_t>(channels), min_rate, max_rate, format});
        }
    }
    return ranges;
}

// Playback periods of about 10 ms keep a chime's start prompt; a buffer of
// eight of them rides out a busy scheduler. A microphone stays open all day,
// so its periods are twice as long: every period wakes this thread and the
// sound server's client thread, and at 10 ms the client thread alone took
// about 2 % of a core while nobody dictated. A capture buffer only holds
// what the thread has not read yet, so a whole second of it costs no latency
// and rides out a busy machine that leaves the thread unscheduled for a while
// (an overrun would drop the user's words).
constexpr unsigned PERIOD_US = 10'000;
constexpr unsigned PLAYBACK_BUFFER_US = 80'000;
constexpr unsigned CAPTURE_PERIOD_US = 20'000;
constexpr unsigned CAPTURE_BUFFER_US = 1'000'000;

// The longest the stream thread sleeps in one wait, and how long it rests
// after a wake-up that brought nothing (so a descriptor that stays readable
// costs a few wake-ups a second, not a core).
constexpr int WAIT_LIMIT_MS = 50;
constexpr int IDLE_REST_MS = 10;

// What one wait of the stream thread ended with.
enum class Woken { ready, request, nothing, failed };

class AlsaStream final : public Stream {
public:
    AlsaStream(PcmHandle pcm, snd_pcm_stream_t direction, StreamConfig config, snd_pcm_uframes_t period,
               InputDataCallback on_input, OutputDataCallback on_output, StreamErrorCallback on_error)
        : pcm_(std::move(pcm)), direction_(direction), config_(config), period_(period),
          on_input_(std::move(on_input)), on_output_(std::move(on_output)), on_error_(std::move(on_error)),
          buffer_(period_ * config_.channels * sample_format_bytes(config_.format)),
          wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        thread_ = runtime::named_thread("alsa-stream", [this] { run(); });
    }

    ~AlsaStream() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        wake();
        thread_.join();
        if (wake_ >= 0) ::close(wake_);
    }

    std::expected<void, HostError> play() override { return request(true); }
    std::expected<void, HostError> pause() override { return request(false); }

private:
    std::expected<void, HostError> request(bool running) {
        std::unique_lock lock(mutex_);
        want_running_ = running;
        ++requests_;
        const auto ticket = requests_;
        changed_.notify_all();
        wake();
        done_.wait(lock, [&] { return served_ >= ticket || stop_; });
        if (last_request_error_) return std::unexpected(*last_request_error_);
        return {};
    }

    void report(const HostError &error) {
        if (on_error_) on_error_(error);
    }

    void wake() const {
        if (wake_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    }

    // Rests for `ms` unless a request arrives first.
    void rest(int ms) const {
        pollfd fd{wake_, POLLIN, 0};
        if (wake_ >= 0) ::poll(&fd, 1, ms);
    }

    // One wait for the PCM, bounded by WAIT_LIMIT_MS and cut short by a
    // request; an error of the PCM's descriptors is returned in `error`.
    Woken wait_for_pcm(int &error) {
        const int count = snd_pcm_poll_descriptors_count(pcm_.get());
        if (count <= 0) {
            error = count < 0 ? count : -EINVAL;
            return Woken::failed;
        }
        fds_.resize(static_cast<std::size_t>(count) + 1);
        const int filled = snd_pcm_poll_descriptors(pcm_.get(), fds_.data(), static_cast<unsigned>(count));
        if (filled < 0) {
            error = filled;
            return Woken::failed;
        }
        fds_[static_cast<std::size_t>(filled)] = pollfd{wake_, POLLIN, 0};
        const int ready = ::poll(fds_.data(), static_cast<nfds_t>(filled) + 1, WAIT_LIMIT_MS);
        if (ready < 0) {
            if (errno == EINTR) return Woken::nothing;
            error = -errno;
            return Woken::failed;
        }
        if (ready == 0) return Woken::nothing;
        if (fds_[static_cast<std::size_t>(filled)].revents & POLLIN) {
            std::uint64_t requests = 0;
            [[maybe_unused]] const ssize_t drained = ::read(wake_, &requests, sizeof requests);
            return Woken::request;
        }
        unsigned short revents = 0;
        if (const int err = snd_pcm_poll_descriptors_revents(pcm_.get(), fds_.data(), static_cast<unsigned>(filled),
                                                             &revents);
            err < 0) {
            error = err;
            return Woken::failed;
        }
        // Ready, or in an error state (an overrun, a suspended or lost
        // device), which the read or write then names.
        if (revents & (POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL)) return Woken::ready;
        // Readable descriptors, but the PCM has nothing: rest a little.
        rest(IDLE_REST_MS);
        return Woken::nothing;
    }

    // Carries out a play or pause request on the stream's own thread.
    std::optional<HostError> apply(bool running) {
        if (running == running_) return std::nullopt;
        if (!running) {
            snd_pcm_drop(pcm_.get());
            running_ = false;
            return std::nullopt;
        }
        if (const int err = snd_pcm_prepare(pcm_.get()); err < 0) return alsa_error(err);
        if (direction_ == SND_PCM_STREAM_CAPTURE) {
            if (const int err = snd_pcm_start(pcm_.get()); err < 0) return alsa_error(err);
        }
        running_ = true;
        return std::nullopt;
    }

    void run() {
        const std::size_t frame_bytes = config_.channels * sample_format_bytes(config_.format);
        bool device_gone = false;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (served_ != requests_) {
                    last_request_error_ = apply(want_running_);
                    served_ = requests_;
                    done_.notify_all();
                }
                changed_.wait(lock, [&] { return stop_ || served_ != requests_ || (running_ && !device_gone); });
                if (stop_) break;
                if (served_ != requests_) continue;
            }
            int failure = 0;
            const Woken woken = wait_for_pcm(failure);
            if (woken == Woken::nothing || woken == Woken::request) continue;
            snd_pcm_sframes_t frames = 0;
            if (woken == Woken::ready) {
                if (direction_ == SND_PCM_STREAM_CAPTURE) {
                    frames = snd_pcm_readi(pcm_.get(), buffer_.data(), period_);
                    if (frames > 0 && on_input_)
                        on_input_(InputChunk{buffer_.data(), static_cast<std::size_t>(frames) * config_.channels,
                                             config_.format});
                } else {
                    snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_.get());
                    if (room < 0) {
                        frames = room;
                    } else {
                        const auto n = std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(room), period_);
                        if (n == 0) continue;
                        if (on_output_)
                            on_output_(OutputChunk{buffer_.data(), n * config_.channels, config_.format});
                        else
                            std::fill(buffer_.begin(), buffer_.begin() + n * frame_bytes, std::byte{0});
                        frames = snd_pcm_writei(pcm_.get(), buffer_.data(), n);
                    }
                }
            } else {
                frames = failure;
            }
            if (frames >= 0 || frames == -EAGAIN) continue;
            const int err = static_cast<int>(frames);
            if (err == -ENODEV || err == -EBADFD || err == -ESHUTDOWN) {
                // The device went away: say so once and wait to be dropped.
                report(HostError::device_not_available());
                std::lock_guard lock(mutex_);
                device_gone = true;
                continue;
            }
            if (const int recovered = snd_pcm_recover(pcm_.get(), err, 1); recovered < 0) {
                report(alsa_error(recovered));
                // A PCM that keeps failing must not spin the audio thread.
                rest(IDLE_REST_MS);
            } else if (direction_ == SND_PCM_STREAM_CAPTURE) {
                snd_pcm_start(pcm_.get());
            }
        }
        snd_pcm_drop(pcm_.get());
    }

    PcmHandle pcm_;
    const snd_pcm_stream_t direction_;
    const StreamConfig config_;
    const snd_pcm_uframes_t period_;
    InputDataCallback on_input_;
    OutputDataCallback on_output_;
    StreamErrorCallback on_error_;
    std::vector<std::byte> buffer_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable done_;
    bool stop_ = false;
    bool want_running_ = false;
    bool running_ = false;
    std::uint64_t requests_ = 0;
    std::uint64_t served_ = 0;
    std::optional<HostError> last_request_error_;
    // Written by every request; read by the stream thread's waits.
    const int wake_;
    std::vector<pollfd> fds_;  // the stream thread's alone
    std::thread thread_;
};

std::expected<std::unique_ptr<Stream>, HostError> build_stream(const std::string &name, snd_pcm_stream_t direction,
                                                               const StreamConfig &config, InputDataCallback on_input,
                                                               OutputDataCallback on_output,
                                                               StreamErrorCallback on_error) {
    const auto format = alsa_format(config.format);
    if (!format || config.channels == 0 || config.sample_rate == 0)
        return std::unexpected(HostError::backend("the stream configuration is not supported by the device"));
    auto pcm = open_pcm(name, direction);
    if (!pcm) return std::unexpected(pcm.error());

    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = config.sample_rate;
    const bool capture = direction == SND_PCM_STREAM_CAPTURE;
    unsigned period_us = capture ? CAPTURE_PERIOD_US : PERIOD_US;
    unsigned buffer_us = capture ? CAPTURE_BUFFER_US : PLAYBACK_BUFFER_US;
    int dir = 0;
    snd_pcm_uframes_t period = 0;
    int err = snd_pcm_hw_params_any(pcm->get(), hw);
    if (err >= 0) err = snd_pcm_hw_params_set_access(pcm->get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0) err = snd_pcm_hw_params_set_format(pcm->get(), hw, *format);
    if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm->get(), hw, config.channels);
    if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm->get(), hw, rate, 0);
    if (err < 0) return std::unexpected(HostError::backend("the stream configuration is not supported by the device"));
    snd_pcm_hw_params_set_buffer_time_near(pcm->get(), hw, &buffer_us, &dir);
    snd_pcm_hw_params_set_period_time_near(pcm->get(), hw, &period_us, &dir);
    if (err = snd_pcm_hw_params(pcm->get(), hw); err < 0) return std::unexpected(alsa_error(err));
    if (err = snd_pcm_hw_params_get_period_size(hw, &period, &dir); err < 0 || period == 0)
        return std::unexpected(HostError::backend("the device reports no period size"));

    snd_pcm_sw_params_t *sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm->get(), sw);
    snd_pcm_sw_params_set_avail_min(pcm->get(), sw, period);
    // Playback starts with the first period written rather than a full buffer.
    snd_pcm_sw_params_set_start_threshold(pcm->get(), sw, direction == SND_PCM_STREAM_PLAYBACK ? period : 1);
    if (err = snd_pcm_sw_params(pcm->get(), sw); err < 0) return std::unexpected(alsa_error(err));

    return std::make_unique<AlsaStream>(std::move(*pcm), direction, config, period, std::move(on_input),
                                        std::move(on_output), std::move(on_error));
}

class AlsaDevice final : public Device {
public:
    explicit AlsaDevice(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }

    std::expected<StreamConfig, HostError> default_input_config() override {
        return default_config(SND_PCM_STREAM_CAPTURE);
    }
    std::expected<std::vector<SupportedConfigRange>, HostError> supported_input_configs() override {
        return probe_ranges(name_, SND_PCM_STREAM_CAPTURE);
    }
    std::expected<StreamConfig, HostError> default_output_config() override {
        return default_config(SND_PCM_STREAM_PLAYBACK);
    }

    std::expected<std::unique_ptr<Stream>, HostError> build_input_stream(const StreamConfig &config,
                                                                         InputDataCallback on_data,
                                                                         StreamErrorCallback on_error) override {
        return build_stream(name_, SND_PCM_STREAM_CAPTURE, config, std::move(on_data), {}, std::move(on_error));
    }
    std::expected<std::unique_ptr<Stream>, HostError> build_output_stream(const StreamConfig &config,
                                                                          OutputDataCallback on_data,
                                                                          StreamErrorCallback on_error) override {
        return build_stream(name_, SND_PCM_STREAM_PLAYBACK, config, {}, std::move(on_data), std::move(on_error));
    }

private:
    std::expected<StreamConfig, HostError> default_config(snd_pcm_stream_t direction) {
        auto ranges = probe_ranges(name_, direction);
        if (!ranges) return std::unexpected(ranges.error());
        auto config = pick_default_config(*ranges);
        if (!config) return std::unexpected(HostError::invalid_argument());
        return *config;
    }

    std::string name_;
};

// Whether a JACK server of this user runs: JACK 2 listens on
// /dev/shm/jack_<server>_<uid>_0. Without one, ALSA's JACK plugin is no
// microphone, and opening it only makes libjack print its complaints to
// the user's terminal.
bool jack_server_running() {
    const char *server = std::getenv("JACK_DEFAULT_SERVER");
    const std::string name = server && *server ? server : "default";
    const std::string socket = "/dev/shm/jack_" + name + "_" + std::to_string(::getuid()) + "_0";
    struct stat info {};
    return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

class AlsaHost final : public Host {
public:
    std::shared_ptr<Device> default_input_device() override { return std::make_shared<AlsaDevice>("default"); }
    std::shared_ptr<Device> default_output_device() override { return std::make_shared<AlsaDevice>("default"); }

    std::expected<std::vector<std::shared_ptr<Device>>, HostError> devices() override {
        quiet_alsa();
        void **hints = nullptr;
        if (const int err = snd_device_name_hint(-1, "pcm", &hints); err < 0)
            return std::unexpected(HostError::backend(snd_strerror(err)));
        std::vector<std::shared_ptr<Device>> out;
        std::vector<std::string> seen;
        for (void **hint = hints; *hint != nullptr; ++hint) {
            char *name = snd_device_name_get_hint(*hint, "NAME");
            if (name == nullptr) continue;
            std::string text(name);
            std::free(name);
            // "null" swallows playback and captures silence: no one's microphone or speaker.
            if (text == "null" || std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
            if (text == "jack" && !jack_server_running()) continue;
            seen.push_back(text);
            out.push_back(std::make_shared<AlsaDevice>(std::move(text)));
        }
        snd_device_name_free_hint(hints);
        return out;
    }
};

}  // namespace

std::shared_ptr<Host> alsa_host() {
    static const std::shared_ptr<Host> host = std::make_shared<AlsaHost>();
    return host;
}

}  // namespace platform::audio
