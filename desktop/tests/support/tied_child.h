// Servers a test starts for itself (an X server, a window manager, a text
// client, a sound server) end with the test's process. A test that crashes
// or is killed runs no destructor, and a server it leaves behind keeps the
// test's output open: ctest, waiting for that output to end, then reports
// the crash as a hang at the test's time-out (with the test's last words
// and no sign of the crash), and the server stays on the machine.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace test_support {

// The program `name` names: itself when it holds a '/', else the first
// executable file of that name on PATH.
inline std::string program_on_path(const std::string &name) {
    if (name.find('/') != std::string::npos) return name;
    const char *path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        const std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111)) return candidate;
        if (colon == std::string_view::npos) throw std::runtime_error("cannot find " + name + " on PATH");
        rest.remove_prefix(colon + 1);
    }
}

// Starts `args` with `stdout_fd` (when given) as its standard output and
// returns its process id. It is sent SIGTERM when the thread that started
// it ends: start it from the test's own thread (a fixture, the test body, a
// global environment), whose end is the end of the test's process.
inline pid_t spawn_tied_to_test(const std::vector<std::string> &args, int stdout_fd = -1) {
    // Everything the child needs is made before the fork: the test's process
    // has threads, so until exec the child makes only async-signal-safe calls.
    const std::string program = program_on_path(args.at(0));
    std::vector<char *> argv;
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start " + args[0]);
    if (pid == 0) {
        // A parent gone before the request took effect sent nothing.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
        if (stdout_fd >= 0 && ::dup2(stdout_fd, STDOUT_FILENO) < 0) ::_exit(127);
        ::execve(program.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    return pid;
}

}  // namespace test_support
