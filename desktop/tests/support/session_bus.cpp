/*
 * Starts programs as child processes and reruns the current executable under dbus-run-session. The
 * marker travels through this process's own environment, which the child inherits at the fork, so
 * it is set before the run and cleared after the wait.
 */
#include "support/session_bus.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace test_support {

std::string private_bus_config() {
    // One file per process, kept for the process's children: written once, never half-written
    // for a reader in another test process.
    static const std::filesystem::path config = [] {
        const char *root = std::getenv("QUILLORY_TEST_TMP");
        const std::filesystem::path folder = std::filesystem::path(root ? root : "/tmp") / "session-bus";
        std::filesystem::create_directories(folder);
        return folder / ("session-" + std::to_string(getpid()) + ".conf");
    }();
    // No service directory is listed, so the bus has nothing to activate; the policy lets clients
    // own any name and send to any destination.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    return config.string();
}

// A failed exec answers 127; a failed fork or wait, or death by a signal, answers 128 whatever the
// signal was.
int run_program(const std::vector<std::string> &argv, bool show_output) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (!show_output) {
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
        }
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or flush twice.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 128;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int run_self_on_private_bus(const char *marker, const std::string &filter) {
    return run_self_on_private_bus(marker, std::vector<std::string>{"--gtest_filter=" + filter});
}

int run_self_on_private_bus(const char *marker, const std::vector<std::string> &arguments) {
    const std::string config = private_bus_config();
    // The link is resolved here because dbus-run-session, opening /proc/self/exe itself, would
    // find its own binary.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // "--" ends dbus-run-session's options, so what follows is the command and its arguments.
    std::vector<std::string> argv{"dbus-run-session", "--config-file=" + config, "--", self};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    setenv(marker, "1", 1);
    const int code = run_program(argv, true);
    unsetenv(marker);
    return code;
}

}  // namespace test_support
