// Muting the system's default output while a take records, through the
// PulseAudio command-line client. A recovery marker written before the
// mute is the only state, so a crash mid-take is undone at the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio::system_mute {

inline constexpr std::string_view MARKER_FILE_NAME = "audio_mute_state.json";
inline constexpr std::string_view LEGACY_MARKER_TEXT =
    "Legacy mute recovery cannot identify the original output. Unmute that output manually in system sound "
    "settings, then remove the legacy audio_mute_state.json recovery file to re-enable automatic muting.";

class SystemAudioController {
public:
    virtual ~SystemAudioController() = default;
    virtual std::expected<std::string, std::string> default_endpoint() = 0;
    virtual std::expected<bool, std::string> get_mute(const std::string &endpoint) = 0;
    virtual std::expected<void, std::string> set_mute(const std::string &endpoint, bool muted) = 0;
};

class LinuxAudioController final : public SystemAudioController {
public:
    explicit LinuxAudioController(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000))
        : timeout_(timeout) {}
    std::expected<std::string, std::string> default_endpoint() override;
    std::expected<bool, std::string> get_mute(const std::string &endpoint) override;
    std::expected<void, std::string> set_mute(const std::string &endpoint, bool muted) override;

private:
    std::chrono::milliseconds timeout_;
};

struct RestoreMarker {
    std::uint32_t version = 2;
    std::optional<std::string> endpoint;
    bool prior_muted = false;
    std::string applied_at;
};

std::string serialize_marker(const RestoreMarker &marker);

std::optional<std::filesystem::path> marker_path();
// No marker, a marker, or an error text. Members other than the marker's
// four are ignored whatever they hold. A file that is no marker at all (not
// UTF-8, not JSON, one of the four missing or of the wrong type) is set
// aside as "audio_mute_state.json.corrupt" (kept, never deleted) and
// reported, so it refuses no later mute; a legacy marker and one of an
// unknown version stay where they are.
std::expected<std::optional<RestoreMarker>, std::string> read_marker(const std::filesystem::path &path);

std::expected<void, std::string> mute_and_snapshot();
std::expected<void, std::string> mute_and_snapshot(SystemAudioController &controller);
std::expected<void, std::string> restore_from_marker();
std::expected<void, std::string> restore_from_marker(SystemAudioController &controller);
bool mute_marker_present();
void recover_from_crash_if_any();

namespace linux {

// A prepared external command: the program (looked up on the search path)
// and its arguments.
struct Command {
    std::string program;
    std::vector<std::string> args;
    bool discard_output = false;  // both streams to the null device
    // Run under LC_ALL=C: its answer is read, and a translated one is
    // misread ("ano" contains "no").
    bool untranslated = false;
};

struct CommandOutput {
    int status = 0;  // as waitpid reports it
    std::string stdout_bytes;
    std::string stderr_bytes;

    bool success() const;
    // "exit status: 1", "signal: 9 (SIGKILL)".
    std::string status_text() const;
};

// Runs the command, polling every 10 ms; past the time limit the child is
// killed and reaped and the error reads "command timed out after 2000ms".
std::expected<CommandOutput, std::string> command_output_with_timeout(
    const Command &command, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace linux

}  // namespace audio::system_mute
