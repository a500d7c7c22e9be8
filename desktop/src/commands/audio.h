// The microphone side of a take: the holder of the one persistent capture
// and the input-device profile, the start and stop commands with their
// capture preparation, the cancel and page-reload clean-up, the silent-stream
// watchdog and the capture deadline of unattended takes.
//
// Lock order: the managed capture, then the recording registry, then the
// output-mute lock. Microphone repairs never fail a take: they log, leave a
// breadcrumb and go on with the stream that exists.
#pragma once

#include "audio/capture.h"
#include "audio/seams.h"
#include "commands/recording.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/sync.h"
#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"
#include "storage/config.h"
#include "storage/config_state.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth {
class SharedAuthService;
}
namespace application::models {
struct EngineSlot;
}

namespace commands::audio {

using ::audio::AppHandlePtr;
using ::audio::capture::AudioCapture;
using ::audio::capture::AudioInputDevice;

inline constexpr const char *POISONED_LOCK = "poisoned lock: another task failed inside";

// What the holder keeps behind its mutex.
struct CaptureSlot {
    std::unique_ptr<AudioCapture> capture;
    // The text of the last failure to build a capture; cleared by a build.
    std::optional<std::string> startup_error;

    std::string unavailable_message() const;
};

// The application-managed holder of the persistent microphone capture.
struct ManagedAudioCapture {
    platform::runtime::PoisonableMutex<CaptureSlot> slot;
};
using ManagedCapturePtr = std::shared_ptr<ManagedAudioCapture>;
using CaptureGuard = platform::runtime::PoisonableMutex<CaptureSlot>::Guard;

// ---- Clocks ------------------------------------------------------------------

// The monotonic clock of the recording side is the registry's
// (RecordingSessions::use_clock); the wall clock of the cooldowns is this.
void use_wall_clock(const platform::runtime::WallClock *clock);
// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();
const platform::runtime::MonotonicClock &monotonic_clock();

// Replaces the output-mute restorer of the clean-up paths, so a test can
// make it fail (pactl cannot be made to fail on cue); empty restores it.
void set_mute_restorer_for_testing(std::function<std::expected<void, std::string>()> restorer);

// ---- Input-device profile ----------------------------------------------------

struct ProfileResolution {
    std::optional<std::string> device;  // none: the system default input
    bool using_fallback_profile = false;
};

struct AudioInputState {
    std::vector<AudioInputDevice> devices;
    std::optional<std::string> preferred_device_name;
    std::optional<std::string> fallback_device_name;
    std::optional<std::string> active_device_name;
    bool active_device_is_default = false;
    bool preferred_device_available = true;
    bool fallback_device_available = true;
    bool using_fallback_profile = false;
    bool using_fallback_input = false;
    bool is_recording = false;
    std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const AudioInputState &state);

storage::config::AudioSettings audio_settings_from_config(storage::ConfigState &config);
ProfileResolution resolve_input_device_preference_for_devices(const storage::config::AudioSettings &profile,
                                                              const std::vector<AudioInputDevice> &devices);
std::optional<std::string> resolve_input_device_preference(const storage::config::AudioSettings &profile);

// Streams taken out of a locked slot, closed by whoever holds them once the
// lock is released: closing joins a stream's audio thread and may wait on
// the sound server, and nobody may wait behind that. Declared before the
// lock guard, so it goes after it.
using RetiredStreams = std::vector<std::unique_ptr<AudioCapture>>;

// Both take the holder locked by the caller. The stream they replace is
// taken out first: into `retired` when given, else closed at once.
std::expected<void, std::string> rebuild_audio_capture(CaptureSlot &slot, const std::optional<std::string> &device,
                                                       RetiredStreams *retired = nullptr);
void ensure_audio_capture_matches_profile(CaptureSlot &slot, const storage::config::AudioSettings &profile,
                                          const std::vector<AudioInputDevice> &devices,
                                          RetiredStreams *retired = nullptr);
AudioInputState build_audio_input_state(const CaptureSlot &slot, const storage::config::AudioSettings &profile,
                                        std::vector<AudioInputDevice> devices);

// The device commands.
std::expected<AudioInputState, std::string> get_audio_input_state(ManagedAudioCapture &managed,
                                                                  storage::ConfigState &config);
std::expected<AudioInputState, std::string> set_input_device_profile(ManagedAudioCapture &managed,
                                                                    storage::ConfigState &config,
                                                                    std::optional<std::string> preferred,
                                                                    std::optional<std::string> fallback);
std::expected<AudioInputState, std::string> set_input_device_preference(ManagedAudioCapture &managed,
                                                                       storage::ConfigState &config,
                                                                       std::optional<std::string> preferred);
std::expected<bool, std::string> is_recording(ManagedAudioCapture &managed);
std::expected<float, std::string> get_recording_duration(ManagedAudioCapture &managed);

// What the live stream reads of the capture.
using StreamingCaptureView = ::transcription::streaming::CaptureView;
std::expected<StreamingCaptureView, std::string> streaming_capture_view(ManagedAudioCapture &managed);

// ---- Idle microphone release ---------------------------------------------------

extern std::atomic<bool> IDLE_RELEASE_RUNNING;
void start_idle_microphone_release(const ManagedCapturePtr &managed);
// One pass of the idle thread (tests).
void idle_release_pass(ManagedAudioCapture &managed);

// ---- Cancel and reclaim -------------------------------------------------------

std::expected<void, std::string> pause_cancelled_capture(ManagedAudioCapture &managed);
std::expected<void, std::string> cancel_recording_session(const std::string &id, ManagedAudioCapture &managed);
// The reclaim's body, run on a blocking worker by the shell's page-load hook.
void reclaim_unsubmitted_take_now(ManagedAudioCapture &managed);

// The end of a push-to-talk release's tail: under the holder's lock the
// registry pauses the capture of take `id` when its intake was closed, is
// still open, or the release was `immediate`; a paused capture gives the
// output mute back. Nothing without a built capture.
void pause_released_capture(ManagedAudioCapture &managed, const std::string &id, bool intake_paused, bool immediate,
                            std::string_view reason);

// ---- Start and stop -------------------------------------------------------------

// What the start reads of the rest of the program; the shell fills it from
// its managed states.
struct StartContext {
    AppHandlePtr app;
    ManagedCapturePtr capture;
    std::shared_ptr<auth::SharedAuthService> account;
    std::shared_ptr<application::models::EngineSlot> engine;
    std::shared_ptr<storage::ConfigState> config;
};

using Step = std::function<asio::awaitable<std::expected<void, std::string>>()>;
asio::awaitable<std::expected<void, std::string>> run_recording_startup(Step focus, Step capture, Step cleanup);

asio::awaitable<std::expected<void, std::string>> start_recording(std::string id, StartContext context);
asio::awaitable<std::expected<void, std::string>> stop_recording(std::string id, ManagedCapturePtr managed);
// The stop's work once the registry has moved the take to phase 2: closes
// the intake, keeps the audio, gives the output mute back, phase 3.
asio::awaitable<std::expected<void, std::string>> close_take_audio(recording::SessionLease lease,
                                                                   ManagedCapturePtr managed);

// The capture branch's preparation, synchronous under the holder's lock.
std::expected<void, std::string> prepare_and_start_recording(
    ManagedAudioCapture &managed, const storage::config::AudioSettings &settings, bool mute,
    const std::expected<std::vector<AudioInputDevice>, std::string> &listing, recording::SessionLease &lease,
    const AppHandlePtr &app);

// ---- Silent-stream watchdog ------------------------------------------------------

extern std::atomic<std::uint64_t> LAST_STREAM_RECOVERY_MS;

enum class StreamHealth { Flowing = 0, Silent = 1, Missing = 2 };
StreamHealth probe_stream_health(ManagedAudioCapture &managed);
bool stream_started_cold(ManagedAudioCapture &managed);
asio::awaitable<void> recover_if_stream_silently_dead(AppHandlePtr app, std::string id, ManagedCapturePtr managed,
                                                      std::optional<std::string> preferred);
// The silent device's name when the step ran.
std::optional<std::string> rebuild_and_restart_after_silent_death(const AppHandlePtr &app, const std::string &id,
                                                                  ManagedAudioCapture &managed,
                                                                  const std::optional<std::string> &preferred,
                                                                  std::uint64_t silent_ms);
void failover_after_repeated_silent_death(const AppHandlePtr &app, const std::string &id,
                                          ManagedAudioCapture &managed, const std::string &silent_device);

// ---- Capture deadline --------------------------------------------------------------

// Also ends a take still capturing at its length limit: stopped and kept for
// the page to transcribe (event "recording-limit-reached").
asio::awaitable<void> start_capture_deadline(AppHandlePtr app, std::string id, ManagedCapturePtr managed);
// "abandoned" or "safety_timeout" when the take was expired.
std::optional<std::string> expire_unattended_take(const std::string &id, ManagedAudioCapture &managed);

// ---- IPC bindings ------------------------------------------------------------------

platform::shell::CommandResult start_recording_command(platform::shell::Invocation &call);
platform::shell::CommandResult stop_recording_command(platform::shell::Invocation &call);
platform::shell::CommandResult cancel_recording_session_command(platform::shell::Invocation &call);
platform::shell::CommandResult get_audio_input_state_command(platform::shell::Invocation &call);
platform::shell::CommandResult set_input_device_profile_command(platform::shell::Invocation &call);
platform::shell::CommandResult set_input_device_preference_command(platform::shell::Invocation &call);
platform::shell::CommandResult is_recording_command(platform::shell::Invocation &call);
platform::shell::CommandResult get_recording_duration_command(platform::shell::Invocation &call);

// The pill's page started loading: a take it can no longer submit is
// released on a blocking worker (the caller does not wait).
void reclaim_unsubmitted_take(platform::shell::Shell &app);
// The program exits: the active take is cancelled and its intake closed.
void release_take_at_exit(platform::shell::Shell &app);

}  // namespace commands::audio
