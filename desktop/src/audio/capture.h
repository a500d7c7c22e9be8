// The persistent microphone stream: one input stream kept open for the life
// of the capture, idle between takes, turning whatever the device delivers
// into 16 kHz mono float samples while a take records.
#pragma once

#include "audio/seams.h"
#include "platform/audio/host.h"
#include "platform/audio/ring.h"
#include "platform/runtime/detail/wait_list.h"

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace audio::capture {

using platform::audio::SampleFormat;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::uint32_t OUTPUT_SAMPLE_RATE = 16'000;
inline constexpr std::size_t RING_CAPACITY = 65'536;
inline constexpr std::size_t TAKE_BUFFER_RESERVED = 480'000;   // 30 s
inline constexpr std::size_t TAKE_BUFFER_LIMIT = 1'920'000;    // 120 s
inline constexpr std::size_t LEVEL_BAND_COUNT = 7;
inline constexpr std::size_t LEVEL_SNAPSHOT_SAMPLES = 1'024;
inline constexpr std::size_t QUIET_TAIL_SAMPLES = 1'920;       // 120 ms
inline constexpr float QUIET_TAIL_LIMIT = 0.008f;
inline constexpr std::uint64_t STREAM_ERROR_DEAD_LIMIT = 50;
inline constexpr std::uint64_t STREAM_ERROR_LOG_INTERVAL_MS = 10'000;
inline constexpr std::string_view DEVICE_DIED_MESSAGE =
    "Your microphone stopped responding. Reconnect it, or restart Quillory to recover.";
inline constexpr std::string_view NOT_INITIALIZED = "Audio stream was not initialized successfully.";

// ---- Sample conversion and resampling --------------------------------------

// One delivered sample as a 32-bit float, by the rule of its format.
float sample_to_f32(std::int8_t v);
float sample_to_f32(std::int16_t v);
float sample_to_f32(std::int32_t v);
float sample_to_f32(std::int64_t v);
float sample_to_f32(std::uint8_t v);
float sample_to_f32(std::uint16_t v);
float sample_to_f32(std::uint32_t v);
float sample_to_f32(std::uint64_t v);
float sample_to_f32(float v);
float sample_to_f32(double v);

// Appends the chunk's mono samples to `mono`: frames of `channels` samples
// averaged in single precision (a trailing partial frame is dropped).
void convert_to_mono(const platform::audio::InputChunk &chunk, std::uint16_t channels, std::vector<float> &mono);

// Linear-interpolation resampler to 16 kHz that carries its position across
// chunks of one take.
struct StreamingResampler {
    std::optional<float> previous;
    std::uint64_t consumed = 0;
    std::uint64_t produced = 0;

    void reset() { *this = {}; }
    void process(std::span<const float> input, std::uint32_t source_rate, std::vector<float> &output);
};

// ---- Level bands and stream errors ----------------------------------------

using LevelBands = std::array<float, LEVEL_BAND_COUNT>;
void compute_band_levels_into(std::span<const float> samples, LevelBands &levels);

// The error callback of every input stream: counts, throttles the log and
// declares the device dead at the 50th error.
void emit_throttled_stream_error(const std::string &error_text);

// Wall-clock milliseconds since the Unix epoch used by the stream-error
// throttle; tests replace it.
void set_wall_clock_ms_for_testing(std::function<std::uint64_t()> clock);

// ---- Process-wide state ---------------------------------------------------

using TakeSamples = std::vector<float>;
struct TakeBuffer {
    std::mutex mutex;
    TakeSamples samples;
};
using TakeBufferHandle = std::shared_ptr<TakeBuffer>;
using IntakeFlag = std::shared_ptr<std::atomic<bool>>;

struct IntakeDeadline {
    // The base instant, taken the first time the value is used.
    Instant base();
    std::atomic<std::uint64_t> deadline_ns{0};  // after the base; 0 means none

    // Whether a non-zero deadline still lies ahead.
    bool open_now();

private:
    std::once_flag base_once_;
    Instant base_{};
};

template <typename T>
struct SharedSlot {
    mutable std::shared_mutex lock;
    T value{};
};

// The push-to-talk release tails still recording: a release raises the
// count before its tail starts and the tail lowers it once it has closed the
// intake. The last one to end wakes whoever waits for the tails (the stop,
// the dictation) at that moment, so nobody looks again and again.
class ReleaseTails {
public:
    void raise();
    void lower();
    std::size_t load() const;
    // Completes once no tail records, at once when none does. Cancellable,
    // so a time limit or a race can drop the wait.
    asio::awaitable<void> drained() const;
    // The same for a plain thread, for at most `limit`; true once drained.
    bool wait_drained_for(std::chrono::milliseconds limit) const;

private:
    struct State {
        platform::runtime::detail::Waitable waitable;
        std::size_t count = 0;  // under waitable.mutex
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

extern IntakeDeadline INTAKE_DEADLINE;
extern SharedSlot<IntakeFlag> ACTIVE_RECORDING_FLAG;
extern SharedSlot<TakeBufferHandle> ACTIVE_RECORDING_BUFFER;
extern SharedSlot<AppHandlePtr> AUDIO_ERROR_APP_HANDLE;
extern std::atomic<std::uint64_t> STREAM_ERROR_COUNT;
extern std::atomic<std::uint64_t> LAST_STREAM_ERROR_EMIT_MS;
extern std::atomic<bool> STREAM_DEVICE_FLAGGED_DEAD;
extern ReleaseTails ACTIVE_RELEASE_TAILS;
extern std::atomic<bool> AUDIO_STREAM_REBUILD_REQUESTED;

void arm_capture_deadline(Instant instant);
bool pause_active_recording_flag();
bool active_recording_flag_is_set();
bool recording_tail_is_quiet();

// ---- Device choice and listing ---------------------------------------------

struct AudioCaptureError {
    enum class Kind { NoUsableMicrophone, ConfigEnumerationFailed, NoUsableConfig, StreamBuildFailed, ThreadSpawnFailed };
    Kind kind = Kind::NoUsableMicrophone;
    SampleFormat format = SampleFormat::F32;  // StreamBuildFailed only
    std::string detail;

    static AudioCaptureError no_usable_microphone() { return {Kind::NoUsableMicrophone, {}, {}}; }
    static AudioCaptureError config_enumeration_failed(std::string detail) {
        return {Kind::ConfigEnumerationFailed, {}, std::move(detail)};
    }
    static AudioCaptureError no_usable_config() { return {Kind::NoUsableConfig, {}, {}}; }
    static AudioCaptureError stream_build_failed(SampleFormat format, std::string detail) {
        return {Kind::StreamBuildFailed, format, std::move(detail)};
    }
    static AudioCaptureError thread_spawn_failed(std::string detail) {
        return {Kind::ThreadSpawnFailed, {}, std::move(detail)};
    }
    std::string text() const;
};

struct ResolvedInputDevice {
    std::shared_ptr<platform::audio::Device> device;
    std::string name;
    std::string_view source;
    bool is_default = false;
};

struct EnumerationStats {
    std::uint64_t enumerated = 0;
    std::uint64_t probe_no_config = 0;
    std::uint64_t probe_error = 0;
    std::uint64_t loopback_excluded = 0;
};

struct InputDeviceCandidates {
    std::vector<ResolvedInputDevice> candidates;
    EnumerationStats stats;
};

// The devices to try in order: preferred, system default, the rest; the
// excluded name and loopback-like devices left out. NoUsableMicrophone
// when nothing remains.
std::expected<InputDeviceCandidates, AudioCaptureError> enumerate_input_device_candidates(
    platform::audio::Host &host, const std::optional<std::string> &preferred,
    const std::optional<std::string> &excluded);

bool device_has_usable_input_config_or_log(platform::audio::Device &device, const std::string &name,
                                           EnumerationStats &stats);

struct ChosenConfig {
    platform::audio::StreamConfig config;
    std::string_view label;
};
std::expected<ChosenConfig, AudioCaptureError> choose_input_config(platform::audio::Device &device);

struct AudioInputDevice {
    std::string name;
    bool is_default = false;
    friend bool operator==(const AudioInputDevice &, const AudioInputDevice &) = default;
};
nlohmann::ordered_json to_json(const AudioInputDevice &device);

// An input device: one that lists at least one input configuration.
bool supports_input(platform::audio::Device &device);

std::expected<std::vector<AudioInputDevice>, std::string> list_input_devices();
std::expected<std::vector<AudioInputDevice>, std::string> list_input_devices(platform::audio::Host &host);

// ---- The capture object ----------------------------------------------------

struct CallbackState;
struct CollectorShared;

class AudioCapture {
public:
    using Ptr = std::unique_ptr<AudioCapture>;

    static std::expected<Ptr, AudioCaptureError> new_excluding(const std::optional<std::string> &preferred,
                                                               const std::optional<std::string> &excluded);
    ~AudioCapture();
    AudioCapture(const AudioCapture &) = delete;
    AudioCapture &operator=(const AudioCapture &) = delete;

    void set_app_handle(AppHandlePtr handle);
    std::expected<void, std::string> start_with_intake(bool open_intake);
    void pause();
    TakeSamples take_buffer();
    float duration_seconds();
    void drain_pending_samples();
    bool release_idle_stream();
    std::expected<void, std::string> resume_stream();

    // Views other modules read under the managed capture's mutex.
    TakeBufferHandle take_buffer_handle() const;
    std::uint64_t dropped_since_start() const;
    std::uint64_t ticks_since_start() const;
    std::optional<std::uint64_t> millis_since_intake_opened() const;
    bool intake_open() const;
    bool stream_started_cold() const { return started_cold_; }
    // An audio callback arrived since the intake last opened.
    bool callback_seen() const;
    // Callbacks since the stream was built (a new stream starts at 0).
    std::uint64_t tick_count() const;
    // The device was the system default input when the capture was built.
    bool device_is_default() const { return device_is_default_; }
    // Lets the idle release close this stream; nothing turns it on.
    bool idle_release_enabled = false;

    const std::string &device_name() const { return device_name_; }
    const std::optional<std::string> &preferred_device() const { return preferred_device_; }
    std::string_view config_source() const { return config_source_; }
    std::uint16_t channels() const { return channels_; }
    std::uint32_t device_sample_rate() const { return device_sample_rate_; }
    SampleFormat sample_format() const { return sample_format_; }
    std::uint32_t output_sample_rate() const { return OUTPUT_SAMPLE_RATE; }
    bool initialized() const { return initialized_; }
    bool stream_running() const { return stream_running_; }
    Instant last_transition_at() const { return last_transition_at_; }

private:
    AudioCapture() = default;
    std::expected<void, AudioCaptureError> start_collector();
    void wait_for_callbacks();

    std::string device_name_;
    bool device_is_default_ = false;
    std::optional<std::string> preferred_device_;
    std::string_view config_source_;
    std::uint16_t channels_ = 0;
    std::uint32_t device_sample_rate_ = 0;
    SampleFormat sample_format_ = SampleFormat::F32;
    std::unique_ptr<platform::audio::Stream> stream_;
    bool initialized_ = false;
    bool stream_running_ = false;
    bool resumed_since_start_ = false;
    bool started_cold_ = false;
    Instant last_transition_at_{};
    std::optional<Instant> intake_opened_at_;
    std::uint64_t dropped_at_start_ = 0;
    std::uint64_t ticks_at_start_ = 0;

    std::shared_ptr<CallbackState> callback_;
    std::shared_ptr<CollectorShared> shared_;
    std::thread collector_;
};

}  // namespace audio::capture
