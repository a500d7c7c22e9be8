/*
 * Works out how the running program was installed by asking three sources in turn: the AppImage
 * variable, the file lists dpkg keeps, and the rpm command. The first that claims the program
 * decides. A missing folder or tool counts as a no, so a program nobody claims ends with no type
 * rather than an error. The search reads many files and may wait for a child process, so its
 * result is kept for the life of the process.
 */
#include "platform/shell/package.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

extern char **environ;

namespace platform::shell {

namespace fs = std::filesystem;

namespace package {

namespace {

constexpr auto RPM_LIMIT = std::chrono::seconds(10);

// Resolves the part of the path that exists and keeps the rest, so a listed file that is gone can
// still be compared. On an error the path is used as given.
fs::path resolved(const fs::path &path) {
    std::error_code error;
    fs::path out = fs::weakly_canonical(path, error);
    return error ? path : out;
}

}  // namespace

bool listed_by_dpkg(const fs::path &executable, const fs::path &info_folder) {
    const fs::path wanted = resolved(executable);
    // The slash makes the suffix cover a whole file name: for /usr/bin/app the tail is "/app",
    // which "/usr/bin/myapp" does not end with.
    const std::string tail = "/" + executable.filename().string();
    std::error_code error;
    // With the error code passed in, a folder that is missing or cannot be read ends the loop
    // instead of throwing.
    for (fs::directory_iterator it(info_folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() != ".list") continue;
        std::ifstream list(it->path());
        for (std::string line; std::getline(list, line);) {
            // Most lines name other files: the name is compared first, and
            // links are resolved only for a match.
            if (line.ends_with(tail) && resolved(line) == wanted) return true;
        }
    }
    return false;
}

bool owned_by_rpm(const fs::path &executable) {
    // Its answers are translated; only the exit status is read, but a
    // locale of its own could still change what it prints on the way.
    std::vector<std::string> env;
    for (char **entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "LC_ALL=", 7) != 0) env.emplace_back(*entry);
    env.emplace_back("LC_ALL=C");
    // The pointers are taken only once env is complete, because growing it could move the strings
    // they point into.
    std::vector<char *> envp;
    for (auto &entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // The "--" keeps a path that begins with a dash from being read as an option.
    std::string program = "rpm", query = "-qf", separator = "--", path = executable.string();
    char *argv[] = {program.data(), query.data(), separator.data(), path.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "rpm", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;  // no rpm here

    const auto deadline = std::chrono::steady_clock::now() + RPM_LIMIT;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child, so it does not stay behind as a zombie.
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> detect(const std::optional<std::string> &appimage_variable, const fs::path &executable,
                                  const fs::path &dpkg_info_folder) {
    std::error_code error;
    // A variable that names no regular file is passed over, and the package records decide
    // instead.
    if (appimage_variable && !appimage_variable->empty() && fs::is_regular_file(*appimage_variable, error))
        return "appimage";
    if (executable.empty()) return std::nullopt;
    if (listed_by_dpkg(executable, dpkg_info_folder)) return "deb";
    if (owned_by_rpm(executable)) return "rpm";
    return std::nullopt;
}

}  // namespace package

std::optional<std::string> package_type() {
    static const std::optional<std::string> found = [] {
        const char *appimage = std::getenv("APPIMAGE");
        std::error_code error;
        const fs::path executable = fs::read_symlink("/proc/self/exe", error);
        return package::detect(appimage ? std::optional<std::string>(appimage) : std::nullopt,
                               error ? fs::path() : executable, "/var/lib/dpkg/info");
    }();
    return found;
}

}  // namespace platform::shell
