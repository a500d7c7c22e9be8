// Running one of the program's test probes as a user would: in a session
// of its own, with private XDG folders, waiting for every process it left
// behind (WebKit's helpers, a relaunched instance). Shared by the GUI tests.
#pragma once

#include "claim.h"
#include "sanitizer_report.h"
#include "xvfb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace test_support::probe {

namespace fs = std::filesystem;
using nlohmann::json;


// The live processes of session `sid`.
inline std::vector<pid_t> pids_in_session(pid_t sid) {
    std::vector<pid_t> pids;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read with plain POSIX calls: a process that ends meanwhile fails
        // the read (ESRCH), which a stream would throw on.
        const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (got <= 0) continue;
        const std::string text(buffer, static_cast<size_t>(got));
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0, session = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) == 4 &&
            session == sid && state != 'Z')
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

inline int processes_in_session(pid_t sid) { return static_cast<int>(pids_in_session(sid).size()); }

// Each live process of session `sid` as "name (pid): state S, N.NN s of
// CPU", one a line: whether WebKit's web and network processes started,
// died (absent), wait (S) or are starved (R with little CPU), for the
// message of a program that did not become ready.
inline std::string describe_session(pid_t sid) {
    std::string text;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const pid_t pid : pids_in_session(sid)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field) fields.push_back(field);
        if (fields.size() < 13) continue;  // state is field 3; utime and stime 14 and 15
        const double cpu = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
        char figure[96];
        std::snprintf(figure, sizeof figure, " (%d): state %s, %.2f s of CPU\n", static_cast<int>(pid),
                      fields[0].c_str(), cpu);
        text += line.substr(open + 1, close - open - 1) + figure;
    }
    return text.empty() ? "no process left in its session\n" : text;
}

// A run that has to be killed leaves, in its standard error, the threads'
// stacks of the program's own processes, so a hang can be read from the
// test's output (only where gdb is installed).
inline void append_stacks_of_session(pid_t sid, const fs::path &err_file) {
    for (const pid_t pid : pids_in_session(sid)) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (!std::getline(comm, name) || !name.starts_with("quillory")) continue;
        const std::string command = "gdb -p " + std::to_string(pid) +
                                    " -batch -nx -ex 'thread apply all bt 40' >>'" + err_file.string() + "' 2>&1";
        if (std::system(("command -v gdb >/dev/null 2>&1 && " + command).c_str()) != 0) return;
    }
}

struct Outcome {
    int status = -1;
    std::string err;
};

// Runs `args` in a new session with standard error in `err_file`; waits for
// it and for every process left in its session (WebKit's helpers, a
// relaunched instance).
inline Outcome run(const std::vector<std::string> &args, const fs::path &err_file, bool wait_for_session = true) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Started as from a desktop, whatever the test runner ignores (a runner
    // in the background ignores SIGINT): the program hears SIGTERM and SIGINT.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    Outcome outcome;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return outcome;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (waitpid(pid, &outcome.status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            append_stacks_of_session(pid, err_file);
            kill(-pid, SIGKILL);
            waitpid(pid, &outcome.status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; wait_for_session && i < 200 && processes_in_session(pid) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(err_file);
    outcome.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // In the sanitizer build a probe (or an instance it relaunched) may
    // report after it has told the test everything; such a report fails
    // the test all the same.
    expect_no_sanitizer_report(args.front(), outcome.err);
    return outcome;
}

inline int exit_code(const Outcome &o) { return WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -1; }

// The private folders of one run of a probe, in a folder of its own under
// $QUILLORY_TEST_TMP named after `name`; removed again when the test passed,
// kept for a look when it failed.
class Sandbox {
public:
    explicit Sandbox(const std::string &name) : root_(claim::folder(std::getenv("QUILLORY_TEST_TMP"), name)) {
        for (const char *sub : {"config", "data", "cache", "runtime", "out"}) fs::create_directories(root_ / sub);
        set("XDG_CONFIG_HOME", root_ / "config");
        set("XDG_DATA_HOME", root_ / "data");
        set("XDG_CACHE_HOME", root_ / "cache");
        set("XDG_RUNTIME_DIR", root_ / "runtime");
        setenv("QUILLORY_PROBE_OUT", (root_ / "out").c_str(), 1);
        // No crash report may leave the machine from a test, nor any usage
        // event: a loopback port of the sandbox's refuses them at once.
        const std::string refusing = "0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(refusing_.port());
        setenv("SENTRY_DSN", ("http://" + refusing + "/1").c_str(), 1);
        setenv("QUILLORY_ANALYTICS_URL", refusing_.url().c_str(), 1);
        setenv("NO_COLOR", "1", 1);
        // Without a bus of the test's own, a bus that refuses at once: otherwise GLib starts one on
        // the X display, D-Bus activates the desktop's keyring daemon there, and the credential
        // store waits on an unlock prompt nobody answers (the program then cannot end).
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillory-test-bus", 0);
        // GTK's accessibility bridge finds no accessibility bus here either; failing in gtk_init it
        // keeps the names it had copied, a leak of its own the sanitizer build would report, and one
        // no suppression can name (GLib's allocator hides its caller from the fast stack walk).
        setenv("NO_AT_BRIDGE", "1", 1);
        for (const char *variable : {"QUILLORY_AUTH_PROTOCOL", "VITE_AUTH_PROTOCOL", "VITE_API_URL", "VITE_WEB_URL",
                                 "QUILLORY_PARENT_PID", "QUILLORY_PROBE_MODE", "QUILLORY_PROBE_HOLD_SETUP", "APPIMAGE",
                                 "APPDIR"})
            unsetenv(variable);
    }
    ~Sandbox() {
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        if (info && info->result()->Failed()) return;
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    const fs::path &root() const { return root_; }
    std::vector<json> events() const {
        std::vector<json> list;
        std::ifstream in(root_ / "out" / "events.jsonl");
        for (std::string line; std::getline(in, line);) list.push_back(json::parse(line, nullptr, false));
        return list;
    }

private:
    static void set(const char *name, const fs::path &value) { setenv(name, value.c_str(), 1); }
    claim::RefusingPort refusing_;
    fs::path root_;
};

inline std::vector<json> with_key(const std::vector<json> &events, const std::string &key) {
    std::vector<json> found;
    for (const auto &e : events)
        if (e.is_object() && e.value("key", "") == key) found.push_back(e);
    return found;
}

}  // namespace test_support::probe
