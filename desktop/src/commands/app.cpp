/*
 * Ends the running program, starts its successor and reports what is known about required updates.
 * A quit may be asked for on one thread but runs as a job on the main thread. A relaunch first
 * starts a shell that waits for this process to disappear, and posts the quit only once that shell
 * is running, so a failed start leaves the program up. Its command passes through detect, build,
 * isolate and spawn in that order, fed by the launch info stored earlier under a mutex; without
 * stored info the successor gets no arguments.
 */
#include "commands/app.h"

#include "main/managed_state.h"
#include "observability/app_headers.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/log/log.h"
#include "platform/shell/main_thread.h"
#include "utils/tray_indicator.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// POSIX has the program declare this itself; build copies the successor's environment from it.
extern char **environ;

namespace commands::app {
namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::commands::app";

std::mutex launch_mutex;
LaunchInfo launch;

void quit_now(platform::shell::Shell &app) {
    utils::tray::remove_tray(app);
    // The flag is raised before exit is called, so that code consulting it during the exit already
    // finds it set. A shell without an ExitControl state exits all the same.
    if (auto control = app.states().find<app_main::ExitControl>()) control->allow_exit.store(true);
    app.exit(0);
}

}  // namespace

void set_launch_info(LaunchInfo info) {
    std::lock_guard lock(launch_mutex);
    launch = std::move(info);
}

// Returns a copy made under the mutex, so the caller can read it after the lock is released.
LaunchInfo launch_info() {
    std::lock_guard lock(launch_mutex);
    return launch;
}

// The job holds a reference to the shell, not a copy, so the shell must outlive the queued job.
void quit_app_impl(platform::shell::Shell &app) {
    // Posting cannot fail here: the main loop's queue takes every job.
    platform::shell::post_to_main([&app]() { quit_now(app); });
}

platform::shell::CommandResult quit_app(platform::shell::Invocation &call) {
    platform::log::info(TARGET, "Quit requested from dashboard UI");
    quit_app_impl(*call.shell);
    return nullptr;
}

platform::shell::CommandResult relaunch_app(platform::shell::Invocation &call) {
    const auto found = platform::desktop::current_executable();
    if (!found) return std::unexpected(platform::shell::Json("Could not locate Quillory. The app is still running."));
    const std::filesystem::path &executable = *found;
    const LaunchInfo info = launch_info();
    const auto run = linux_relaunch::AppImageRun::detect(info.appimage, info.appdir, executable);
    // Under an AppImage the executable lies in a mount that goes away with this run, so the
    // successor starts from the AppImage file itself. Otherwise the executable's own path is used.
    const std::filesystem::path target = run ? run->appimage : executable;
    auto command = linux_relaunch::build(target, info.args, static_cast<long>(::getpid()));
    linux_relaunch::isolate(command, run);
    if (auto started = linux_relaunch::spawn(command); !started) {
        platform::log::error(TARGET, "relaunch failed: {}", started.error());
        return std::unexpected(
            platform::shell::Json("Could not schedule restart. The app is still running; please quit and reopen it."));
    }
    quit_app_impl(*call.shell);
    return nullptr;
}

AppUpdateState app_update_state(const std::string &current_version) {
    return {observability::APP_UPDATE_REQUIRED.load(), observability::min_app_version(), current_version};
}

platform::shell::CommandResult get_app_update_state(platform::shell::Invocation &call) {
    const AppUpdateState state = app_update_state(call.shell->context().version);
    platform::shell::Json out = platform::shell::Json::object();
    out["required"] = state.required;
    out["minVersion"] = state.min_version ? platform::shell::Json(*state.min_version) : platform::shell::Json(nullptr);
    out["currentVersion"] = state.current_version;
    return out;
}

platform::shell::CommandResult open_input_monitoring_settings(platform::shell::Invocation &) { return nullptr; }
platform::shell::CommandResult open_microphone_privacy_settings(platform::shell::Invocation &) { return nullptr; }
platform::shell::CommandResult request_input_monitoring_access(platform::shell::Invocation &) { return true; }

namespace linux_relaunch {

// Whole components are compared, so "/tmp/app2/bin" is not inside "/tmp/app", though the text
// begins alike. A folder counts as inside itself.
bool lies_inside(const std::filesystem::path &path, const std::filesystem::path &folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

std::optional<AppImageRun> AppImageRun::detect(const std::optional<std::string> &appimage,
                                               const std::optional<std::string> &appdir,
                                               const std::filesystem::path &executable) {
    // A launch counts as an AppImage run only when both values are present, the mount is an
    // absolute path, the executable lies under it and the AppImage is still a regular file.
    // Environment values inherited from some other AppImage thus fail the executable test.
    if (!appimage || !appdir || appdir->empty() || !appdir->starts_with('/')) return std::nullopt;
    if (!lies_inside(executable, *appdir)) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_regular_file(*appimage, error)) return std::nullopt;
    return AppImageRun{*appimage, *appdir};
}

Command build(const std::filesystem::path &target, const std::vector<std::string> &args, long parent_pid) {
    Command command;
    command.program = "/bin/sh";
    // With "sh -c", the first word after the script becomes $0 and the rest "$@", so the script's
    // exec starts the target with the original arguments. No quoting is needed, since the
    // arguments never pass through the script's text.
    command.args = {"-c", SCRIPT, target.string()};
    // Starts at 1 because args[0] is the old program name, whose place the target has taken.
    for (size_t i = 1; i < args.size(); ++i) command.args.push_back(args[i]);
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = text.substr(0, equals);
        // Values left by an earlier relaunch are skipped, so each name occurs once, with the
        // values appended below.
        if (name == "QUILLORY_PARENT_PID" || name == "QUILLORY_RELAUNCH_EXE") continue;
        command.env.emplace_back(name, text.substr(equals + 1));
    }
    command.env.emplace_back("QUILLORY_PARENT_PID", std::to_string(parent_pid));
    command.env.emplace_back("QUILLORY_RELAUNCH_EXE", target.string());
    return command;
}

void isolate(Command &command, const std::optional<AppImageRun> &run) {
    if (!run) return;
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto &[name, value] : command.env) {
        // Both pass through untouched: the script's wait loop needs the process id, and neither is
        // a search path to be filtered.
        if (name == "QUILLORY_PARENT_PID" || name == "QUILLORY_RELAUNCH_EXE") {
            kept.emplace_back(name, value);
            continue;
        }
        // Each value is treated as a colon-separated list. With the mount at "/mnt/q",
        // "/mnt/q/lib:/usr/lib" becomes "/usr/lib", while a value with no entry inside the mount
        // is kept exactly as it was.
        std::vector<std::string> remaining;
        bool dropped = false;
        size_t start = 0;
        for (;;) {
            const size_t colon = value.find(':', start);
            const std::string entry = value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!entry.empty() && lies_inside(entry, run->appdir))
                dropped = true;
            else
                remaining.push_back(entry);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        if (!dropped) {
            kept.emplace_back(name, value);
            continue;
        }
        // Nothing but empty entries is left, so the variable is removed. Keeping it empty could
        // change its meaning, as an empty entry in PATH stands for the current folder.
        if (std::ranges::all_of(remaining, [](const std::string &e) { return e.empty(); })) continue;
        std::string joined;
        for (size_t i = 0; i < remaining.size(); ++i) joined += (i ? ":" : "") + remaining[i];
        kept.emplace_back(name, joined);
    }
    command.env = std::move(kept);
    // The root folder is the fallback because it lies outside the mount. OWD, the folder the
    // AppImage runtime was started from, replaces it when it is absolute, outside the mount and
    // still a directory.
    command.cwd = "/";
    if (const char *owd = std::getenv("OWD"); owd && owd[0] == '/' && !lies_inside(owd, run->appdir)) {
        std::error_code error;
        if (std::filesystem::is_directory(owd, error)) command.cwd = owd;
    }
}

std::expected<void, std::string> spawn(const Command &command) {
    // All strings and pointer arrays are built before the fork, since allocating in the child
    // could block on a lock another thread held at that moment. The pointers borrow from command
    // and env_text, which must stay unchanged until execve.
    std::vector<std::string> env_text;
    for (const auto &[name, value] : command.env) env_text.push_back(name + "=" + value);
    std::vector<char *> argv{const_cast<char *>(command.program.c_str())};
    for (const auto &arg : command.args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The child reports a failed exec through this pipe; a clean exec closes it.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first because the close calls may overwrite errno.
        const int error = errno;
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        return std::unexpected(std::string(std::strerror(error)));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (!command.cwd.empty() && ::chdir(command.cwd.c_str()) != 0) {
            const int error = errno;
            (void)!::write(status_pipe[1], &error, sizeof error);
            ::_exit(127);
        }
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve failed. The pipe can still be written, as close_range merely
        // marked the descriptors to close on a successful exec.
        const int error = errno;
        (void)!::write(status_pipe[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(status_pipe[1]);
    // The parent has closed its own write end, without which the read would never see the end of
    // the pipe. Zero bytes mean that the exec succeeded; a whole int is the child's errno. Success
    // says that the shell started, not that the target did.
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(status_pipe[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof child_error)) return std::unexpected(std::string(std::strerror(child_error)));
    return {};
}

}  // namespace linux_relaunch
}  // namespace commands::app
