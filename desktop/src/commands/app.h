// Quitting and relaunching the program, and the platform-settings commands
// that only answer on this platform.
#pragma once

#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace commands::app {

// The launch this process started with, kept for the relaunch.
struct LaunchInfo {
    std::vector<std::string> args;  // argv, program name first
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
};
void set_launch_info(LaunchInfo info);
LaunchInfo launch_info();

// The one quit sequence: from any thread; the work runs on the main thread.
void quit_app_impl(platform::shell::Shell &app);

platform::shell::CommandResult quit_app(platform::shell::Invocation &call);
platform::shell::CommandResult relaunch_app(platform::shell::Invocation &call);

// What the maker's API service has said this run about the program's
// version: whether an update is required, the lowest version it accepts
// (none until a reply named one) and the version running.
struct AppUpdateState {
    bool required = false;
    std::optional<std::string> min_version;
    std::string current_version;
};
AppUpdateState app_update_state(const std::string &current_version);
platform::shell::CommandResult get_app_update_state(platform::shell::Invocation &call);
platform::shell::CommandResult open_input_monitoring_settings(platform::shell::Invocation &call);
platform::shell::CommandResult open_microphone_privacy_settings(platform::shell::Invocation &call);
platform::shell::CommandResult request_input_monitoring_access(platform::shell::Invocation &call);

namespace linux_relaunch {

inline constexpr const char *SCRIPT =
    "while kill -0 \"$QUILLORY_PARENT_PID\" 2>/dev/null; do sleep 0.1; done; exec \"$0\" \"$@\"";

// `path` lies inside `folder`, compared component by component.
bool lies_inside(const std::filesystem::path &path, const std::filesystem::path &folder);

struct AppImageRun {
    std::filesystem::path appimage;
    std::filesystem::path appdir;
    static std::optional<AppImageRun> detect(const std::optional<std::string> &appimage,
                                             const std::optional<std::string> &appdir,
                                             const std::filesystem::path &executable);
};

// The command the relaunch starts.
struct Command {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // the whole environment
    std::string cwd;                                        // empty: inherit
};

// Cleans the environment of the AppImage's mount and picks the working folder.
void isolate(Command &command, const std::optional<AppImageRun> &run);

// Builds the relaunch of `target` with this process's arguments.
Command build(const std::filesystem::path &target, const std::vector<std::string> &args, long parent_pid);

// Starts the command without waiting; standard streams on the null device,
// descriptors from 3 up closed on exec.
std::expected<void, std::string> spawn(const Command &command);

}  // namespace linux_relaunch
}  // namespace commands::app
