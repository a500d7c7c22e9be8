/*
 * Mutes the system output and later puts back its earlier state, with a marker file on disk
 * carrying that state across a crash. mute_and_snapshot records the default sink and its mute
 * state in the marker before it mutes; restore_from_marker applies the recorded state and only
 * then deletes the marker, and recover_from_crash_if_any runs that same restore. Mute and restore
 * hold MUTE_LOCK from start to end and refuse to work once it is poisoned. The sink is driven by
 * running pactl as a child process with a time limit, and errors travel back as text.
 */
#include "audio/system_mute.h"

#include "storage/io.h"
#include "platform/json/document.h"
#include "platform/util/text.h"

#include "audio/seams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

extern char **environ;

namespace audio::system_mute {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view MUTE_STATE_UNAVAILABLE = "Mute state unavailable";
constexpr std::string_view NO_RECOVERY_DIRECTORY = "No audio recovery directory available";
constexpr std::string_view INVALID_MARKER = "Invalid mute recovery marker: ";

// MUTE_LOCK: held for a whole mute or restore. An exception escaping while
// it is held poisons it for good: the marker and the output may disagree.
struct PoisonableMutex {
    std::mutex mutex;
    bool poisoned = false;
};
PoisonableMutex MUTE_LOCK;

class MuteGuard {
public:
    MuteGuard() : lock_(MUTE_LOCK.mutex), exceptions_(std::uncaught_exceptions()) {}
    // The body runs before lock_ is released, so the flag is set under the lock. Comparing counts
    // instead of testing for zero keeps a guard created during another exception's unwinding from
    // poisoning: 1 at entry and 1 at exit is a normal end, 0 and then 1 an escape.
    ~MuteGuard() {
        if (std::uncaught_exceptions() > exceptions_) MUTE_LOCK.poisoned = true;
    }
    bool poisoned() const { return MUTE_LOCK.poisoned; }

private:
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// UTC time with the fraction's trailing zeros cut: 120000000 ns prints as .120000000 and becomes
// .12, while a whole second gets no fraction. The trimming loop needs the nonzero check, which
// guarantees a digit to stop at.
std::string rfc3339_now() {
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = base;
    if (nanos != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        std::string f = fraction;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out + "+00:00";
}

// The value of the marker's member `name`, the last one where it is given
// twice; none when it is missing.
const platform::json::Node *marker_member(const platform::json::Node &object, std::string_view name) {
    const platform::json::Node *found = nullptr;
    for (const auto &[key, value] : object.members) {
        if (key == name) found = &value;
    }
    return found;
}

// The marker's record, or why the text is none. The version is checked by
// the caller: a marker of a newer program is kept, not set aside. Members
// other than the four are skipped whatever they hold; a number no double
// holds, or nesting past the depth limit, is an invalid type only in one
// of the four.
std::expected<RestoreMarker, std::string> parse_marker(const std::string &text) {
    using Kind = platform::json::Node::Kind;
    const auto invalid = [](std::string why) { return std::unexpected(std::string(INVALID_MARKER) + why); };
    auto json = platform::json::parse(text, platform::json::Unreadable::keep_in_place);
    if (!json) return invalid(json.error());
    if (!json->is_object()) return invalid("expected a JSON object");
    RestoreMarker marker;
    // Stands when the member is missing, so an unversioned marker passes read_marker's check as
    // version 1.
    marker.version = 1;
    if (const auto *version = marker_member(*json, "version")) {
        // A number beyond 32 bits is invalid and sends the file to set_aside_unreadable, whereas 3
        // parses and is refused later by read_marker with the file left in place.
        if (version->kind != Kind::unsigned_integer || version->unsigned_value > 0xFFFFFFFFu)
            return invalid("invalid type for `version`, expected u32");
        marker.version = static_cast<std::uint32_t>(version->unsigned_value);
    }
    // A missing endpoint and a null one both leave it empty; mute and restore then stop with
    // LEGACY_MARKER_TEXT, having no sink to act on.
    if (const auto *endpoint = marker_member(*json, "endpoint"); endpoint && !endpoint->is_null()) {
        if (!endpoint->is_string()) return invalid("invalid type for `endpoint`, expected a string");
        marker.endpoint = endpoint->text;
    }
    const auto *prior = marker_member(*json, "prior_muted");
    if (!prior) return invalid("missing field `prior_muted`");
    if (prior->kind != Kind::boolean) return invalid("invalid type for `prior_muted`, expected a boolean");
    marker.prior_muted = prior->boolean;
    const auto *applied = marker_member(*json, "applied_at");
    if (!applied) return invalid("missing field `applied_at`");
    if (!applied->is_string()) return invalid("invalid type for `applied_at`, expected a string");
    marker.applied_at = applied->text;
    return marker;
}

// A marker no version of the program could read would refuse every later
// mute and restore for good: it goes out of the way, kept for the user, and
// the output it may have left muted is named in the log.
std::string set_aside_unreadable(const std::filesystem::path &path, std::string why) {
    auto moved = storage::io::set_aside(path, ".corrupt");
    if (!moved) {
        log::write(log::SYSTEM_MUTE, log::Level::Error,
                   "system_mute: unreadable recovery marker could not be set aside: " + moved.error().text);
        return why;
    }
    log::write(log::SYSTEM_MUTE, log::Level::Warn,
               "system_mute: recovery marker could not be read (" + why + "); set aside as " +
                   moved->filename().string() +
                   ". If the system output is still muted, unmute it in the system sound settings.");
    return why + "; set aside as " + moved->filename().string();
}

}  // namespace

// The ordered type keeps the members in the order written here. An absent endpoint is written as
// null, which parse_marker reads back as absent.
std::string serialize_marker(const RestoreMarker &marker) {
    nlohmann::ordered_json json;
    json["version"] = marker.version;
    json["endpoint"] = marker.endpoint ? nlohmann::ordered_json(*marker.endpoint) : nlohmann::ordered_json(nullptr);
    json["prior_muted"] = marker.prior_muted;
    json["applied_at"] = marker.applied_at;
    return json.dump();
}

// An XDG_CONFIG_HOME that is unset, empty or relative is ignored in favour of .config under HOME.
// With HOME=/home/u the folder is /home/u/.config/quillory; without a usable HOME there is no
// path, and mute and restore refuse.
std::optional<std::filesystem::path> marker_path() {
    std::filesystem::path config_dir;
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
        config_dir = xdg;
    } else {
        const char *home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') return std::nullopt;
        config_dir = std::filesystem::path(home) / ".config";
    }
    return config_dir / "quillory" / MARKER_FILE_NAME;
}

// Three outcomes: a marker, an empty optional when no file exists, or an error. Callers must keep
// the last two apart, because taking an error for no marker would let mute_and_snapshot overwrite
// a recorded state.
std::expected<std::optional<RestoreMarker>, std::string> read_marker(const std::filesystem::path &path) {
    if (auto recovered = storage::io::recover_legacy_backup(path); !recovered)
        return std::unexpected(recovered.error().text);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<RestoreMarker>{};
        return std::unexpected(errno_text(errno));
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(errno_text(err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!platform::util::is_valid_utf8(text))
        return std::unexpected(set_aside_unreadable(path, "stream did not contain valid UTF-8"));
    auto marker = parse_marker(text);
    if (!marker) return std::unexpected(set_aside_unreadable(path, std::move(marker.error())));
    // Left in place, unlike unreadable text: while such a file exists, mute and restore both fail
    // and the recorded state is not overwritten.
    if (marker->version != 1 && marker->version != 2)
        return std::unexpected(std::string(INVALID_MARKER) +
                               "unsupported mute recovery version; restore state retained");
    return std::optional<RestoreMarker>(std::move(*marker));
}

std::expected<void, std::string> mute_and_snapshot() {
    LinuxAudioController controller;
    return mute_and_snapshot(controller);
}

// The marker is written before the output is muted: a crash between the two leaves a record to
// restore from, while the opposite order could leave the output muted with nothing saying so. With
// no marker yet, a failure up to and including the write returns before set_mute is called.
std::expected<void, std::string> mute_and_snapshot(SystemAudioController &controller) {
    MuteGuard guard;
    if (guard.poisoned()) return std::unexpected(std::string(MUTE_STATE_UNAVAILABLE));
    const auto path = marker_path();
    if (!path) return std::unexpected(std::string(NO_RECOVERY_DIRECTORY));

    auto existing = read_marker(*path);
    if (!existing) return std::unexpected(existing.error());
    // A fresh snapshot here would lose the real state: if the output was unmuted before the first
    // mute, the second would record true and restore would leave it muted. The recorded sink is
    // muted again even if the default has changed since.
    if (*existing) {
        // An earlier mute was never undone: its record of the prior state stays.
        if (!(*existing)->endpoint) return std::unexpected(std::string(LEGACY_MARKER_TEXT));
        return controller.set_mute(*(*existing)->endpoint, true);
    }

    auto endpoint = controller.default_endpoint();
    if (!endpoint) return std::unexpected(endpoint.error());
    auto muted = controller.get_mute(*endpoint);
    if (!muted) return std::unexpected(muted.error());

    const RestoreMarker marker{2, *endpoint, *muted, rfc3339_now()};
    if (auto written = storage::io::write_atomic(*path, serialize_marker(marker), true); !written)
        return std::unexpected(written.error());
    // Should this fail, the marker stays so a later restore still puts back the recorded state.
    return controller.set_mute(*endpoint, true);
}

std::expected<void, std::string> restore_from_marker() {
    LinuxAudioController controller;
    return restore_from_marker(controller);
}

// Deleting the marker comes last: if set_mute fails, it stays and the next restore tries again
// with the same state. If only the deletion fails, an error is returned although the output is
// already restored.
std::expected<void, std::string> restore_from_marker(SystemAudioController &controller) {
    MuteGuard guard;
    if (guard.poisoned()) return std::unexpected(std::string(MUTE_STATE_UNAVAILABLE));
    const auto path = marker_path();
    if (!path) return std::unexpected(std::string(NO_RECOVERY_DIRECTORY));

    auto marker = read_marker(*path);
    if (!marker) return std::unexpected(marker.error());
    if (!*marker) return {};
    if (!(*marker)->endpoint) return std::unexpected(std::string(LEGACY_MARKER_TEXT));
    if (auto set = controller.set_mute(*(*marker)->endpoint, (*marker)->prior_muted); !set) return set;
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

// Takes no lock, so the answer may be outdated while a mute or restore runs. A missing path or a
// failed lookup counts as no marker, and the content is not checked.
bool mute_marker_present() {
    const auto path = marker_path();
    std::error_code ec;
    return path && std::filesystem::exists(*path, ec);
}

void recover_from_crash_if_any() {
    if (auto restored = restore_from_marker(); !restored)
        log::write(log::SYSTEM_MUTE, log::Level::Error, "system_mute: crash recovery failed: " + restored.error());
}

// ---- "pactl" ---------------------------------------------------------------

namespace {
// The last value asks for an untranslated run, since get_mute looks for the English words yes and
// no in the output.
linux::Command pactl(std::vector<std::string> args, bool discard_output = false) {
    return {"pactl", std::move(args), discard_output, true};
}
}  // namespace

std::expected<std::string, std::string> LinuxAudioController::default_endpoint() {
    auto output = linux::command_output_with_timeout(pactl({"get-default-sink"}), timeout_);
    if (!output) return std::unexpected(output.error());
    if (!output->success()) return std::unexpected(std::string("Could not identify default audio sink"));
    if (!platform::util::is_valid_utf8(output->stdout_bytes))
        return std::unexpected(std::string("invalid utf-8 sequence in the output of get-default-sink"));
    // Trimming removes the newline that ends the output. A name starting with a dash is refused
    // because later commands pass it as an argument, where it could be read as an option.
    std::string sink(platform::util::trim(output->stdout_bytes));
    if (sink.empty() || sink.front() == '-') return std::unexpected(std::string("Invalid audio sink identity"));
    return sink;
}

// Only the first output line counts, in lower case: "Mute: yes" becomes "mute: yes" and gives
// true. Text with neither word is an error, not a default, because mute_and_snapshot records the
// result for the later restore.
std::expected<bool, std::string> LinuxAudioController::get_mute(const std::string &endpoint) {
    auto output = linux::command_output_with_timeout(pactl({"get-sink-mute", endpoint}), timeout_);
    if (!output) return std::unexpected("pactl get-sink-mute failed: " + output.error());
    if (!output->success())
        return std::unexpected("pactl get-sink-mute failed: " +
                               std::string(platform::util::trim(platform::util::to_valid_utf8(output->stderr_bytes))));
    const std::string text = platform::util::to_valid_utf8(output->stdout_bytes);
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = platform::util::ascii_lower(line);
    if (line.find("yes") != std::string::npos) return true;
    if (line.find("no") != std::string::npos) return false;
    return std::unexpected("pactl get-sink-mute: unexpected output '" + line + "'");
}

// Sets an absolute state instead of toggling, so repeating a mute or restore gives the same
// result. The output is discarded, which leaves the exit status as the only account of a failed
// command.
std::expected<void, std::string> LinuxAudioController::set_mute(const std::string &endpoint, bool muted) {
    auto output = linux::command_output_with_timeout(pactl({"set-sink-mute", endpoint, muted ? "1" : "0"}, true), timeout_);
    if (!output) return std::unexpected("pactl set-sink-mute failed: " + output.error());
    if (!output->success()) return std::unexpected("pactl set-sink-mute exited " + output->status_text());
    return {};
}

namespace linux {

// A child killed by a signal has no exit code, so WIFEXITED must be tested first.
bool CommandOutput::success() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string CommandOutput::status_text() const {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char *abbrev = sigabbrev_np(sig);
        return "signal: " + std::to_string(sig) + (abbrev ? " (SIG" + std::string(abbrev) + ")" : std::string());
    }
    return "unknown wait status " + std::to_string(status);
}

// A returned value means only that the child ended, whatever its status, so callers check
// success(). Errors cover a failed set-up, start or wait and the time limit; on a timeout the
// output gathered so far is dropped. The call blocks, looking at the child about every 10 ms.
std::expected<CommandOutput, std::string> command_output_with_timeout(const Command &command,
                                                                      std::chrono::milliseconds timeout) {
    // -1 marks an end that is not open, so close_all also works when only some of the pipes exist.
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0) ::close(fd);
    };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (command.discard_output) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        // O_CLOEXEC keeps the pipe ends themselves out of started programs; the dup2 actions hand
        // the child copies without that flag as its stdout and stderr.
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
            const int err = errno;
            close_all();
            posix_spawn_file_actions_destroy(&actions);
            return std::unexpected(errno_text(err));
        }
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    // posix_spawnp wants mutable pointers, hence the casts; they point into command, which must
    // stay unchanged until the call returns.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(command.program.c_str()));
    for (const auto &arg : command.args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    // The inherited environment; for an untranslated command without the
    // language settings and with LC_ALL=C, which outranks LANG and LC_*.
    std::vector<char *> envp;
    static char c_locale[] = "LC_ALL=C";
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string_view variable(*entry);
        if (command.untranslated && (variable.starts_with("LC_ALL=") || variable.starts_with("LANGUAGE="))) continue;
        envp.push_back(*entry);
    }
    if (command.untranslated) envp.push_back(c_locale);
    envp.push_back(nullptr);

    pid_t pid = -1;
    // Searches PATH for the program and returns the error number itself, so errno is not
    // consulted.
    const int spawned = posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        close_all();
        return std::unexpected(errno_text(spawned));
    }
    // The child has its own copies. Setting the ends to -1 stops close_all from closing numbers
    // the system may have reused meanwhile.
    for (int *end : {&out_pipe[1], &err_pipe[1]}) {
        if (*end >= 0) ::close(*end);
        *end = -1;
    }
    // Reads must not block, or drain would wait on a silent child and the time limit would go
    // unchecked.
    for (int fd : {out_pipe[0], err_pipe[0]})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    CommandOutput output;
    // Drains both pipes as the child writes, so a chatty child never blocks on a full pipe.
    auto drain = [&] {
        char buffer[4096];
        for (auto [fd, target] : {std::pair{out_pipe[0], &output.stdout_bytes}, std::pair{err_pipe[0], &output.stderr_bytes}}) {
            if (fd < 0) continue;
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                // Ends on end of file, on a pipe that is empty for now and on errors alike; what
                // arrives later is left to the next drain.
                if (n <= 0) break;
                target->append(buffer, static_cast<std::size_t>(n));
            }
        }
    };

    const auto start = Clock::now();
    for (;;) {
        drain();
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            output.status = status;
            break;
        }
        if (done < 0 && errno != EINTR) {
            const int err = errno;
            close_all();
            return std::unexpected(errno_text(err));
        }
        // Checked after waitpid, so a child that has already ended is reported as finished even
        // past the limit.
        if (Clock::now() - start >= timeout) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait is for the kernel to end the child; it reaps
            // the process, which would otherwise remain as a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            close_all();
            return std::unexpected("command timed out after " + std::to_string(timeout.count()) + "ms");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child has exited, so all it wrote already sits in the pipes; a
    // descendant still holding them open is not waited for.
    drain();
    close_all();
    return output;
}

}  // namespace linux

}  // namespace audio::system_mute
