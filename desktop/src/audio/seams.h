// Where the audio modules meet subsystems that plug in from outside: the
// application handle (events to the page, live settings), log records, the
// microphone diagnostics and the audio host. Each has a plain default so
// the modules run on their own.
#pragma once

#include "platform/audio/host.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace audio {

// What the audio modules need of the application handle.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Broadcasts an event to every window; false when it could not be sent.
    virtual bool emit(std::string_view event, const nlohmann::ordered_json &payload) = 0;
    // `audio.recording_sound_enabled` of the live settings, or nothing while
    // no `ConfigState` is registered.
    virtual std::optional<bool> recording_sound_enabled() { return std::nullopt; }
};
using AppHandlePtr = std::shared_ptr<AppHandle>;

namespace log {

enum class Level { Debug, Info, Warn, Error };

inline constexpr std::string_view CAPTURE = "quillory_desktop_lib::audio::capture";
inline constexpr std::string_view CUE = "quillory_desktop_lib::audio::cue";
inline constexpr std::string_view SYSTEM_MUTE = "quillory_desktop_lib::audio::system_mute";

// Receives every log record of the audio modules with its module path.
using Sink = std::function<void(std::string_view target, Level level, std::string_view message)>;

// Replaces the sink; an empty one puts back the default: the program's log
// (platform::log) under the module path.
void set_sink(Sink sink);
void write(std::string_view target, Level level, std::string_view message);

}  // namespace log

// Reports that no microphone candidate was left (the diagnostics of the
// observability subsystem plug in here; by default it is only logged).
using MicEnumerationFailureRecorder = std::function<void(
    std::string_view mode, std::uint64_t enumerated, std::uint64_t probe_no_config, std::uint64_t probe_error)>;
void set_mic_enumeration_failure_recorder(MicEnumerationFailureRecorder recorder);
void record_mic_enumeration_failure(std::string_view mode, std::uint64_t enumerated, std::uint64_t probe_no_config,
                                    std::uint64_t probe_error);

// The audio host every audio module uses: ALSA unless one was installed.
std::shared_ptr<platform::audio::Host> audio_host();
void set_audio_host(std::shared_ptr<platform::audio::Host> host);

}  // namespace audio
