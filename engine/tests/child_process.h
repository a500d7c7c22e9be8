#pragma once

// Runs a test's body in a forked child, for faults that take a process down
// (an abort, an address-space limit the whole process lives under): the
// child writes its report to a pipe and ends; the parent reads it, waits at
// most until a deadline and reaps the child.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace engine_test {

struct ChildOutcome {
    bool finished = false;  // the child reported and ended before the deadline
    int exit_signal = 0;    // the signal that ended it before it could report
    std::string report;
};

// `body` runs in the child; what it returns is the report. Long enough a
// deadline for a loaded machine: a hang is what it catches, not slowness.
inline ChildOutcome run_in_child(const std::function<std::string()>& body,
                                 std::chrono::seconds deadline = std::chrono::seconds(120)) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        const std::string text = body();
        ssize_t ignored = write(pipe_fds[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    close(pipe_fds[1]);
    ChildOutcome outcome;
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            outcome.finished = n == 0 && !outcome.report.empty();
            break;
        }
        outcome.report.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    if (!outcome.finished) kill(pid, SIGKILL);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    if (WIFSIGNALED(wait_status) && !outcome.finished) outcome.exit_signal = WTERMSIG(wait_status);
    return outcome;
}

}  // namespace engine_test
