// A real X11 desk for tests: Xvfb on a display of its own, the test window
// manager, text clients that report their keys and pastes, and other
// programs' clipboards (see window_manager.cpp, text_client.cpp and
// clipboard_owner.cpp). Each process is ended and reaped when its handle
// goes.
#pragma once

#include "support/tied_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support::x11 {

// A child process whose standard output is read line by line; it ends with
// the test (spawn_tied_to_test) even when the test crashes.
class Process {
public:
    explicit Process(const std::vector<std::string> &args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        try {
            pid_ = spawn_tied_to_test(args, fds[1]);
        } catch (...) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Process() {
        if (pid_ > 0) end(pid_);
        if (out_ >= 0) ::close(out_);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }

    // The next line, or none when the process closed its output or said
    // nothing for `patience` (a bound for a broken test, not a timing).
    std::optional<std::string> read_line(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
        while (true) {
            if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd ready{out_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(patience.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    // Lines already written, without waiting for more.
    std::vector<std::string> pending_lines() {
        std::vector<std::string> lines;
        while (auto line = read_line(std::chrono::milliseconds(0))) lines.push_back(*line);
        return lines;
    }

private:
    // SIGTERM, then SIGKILL for a process still there after `patience` (a
    // bound for a stuck helper, not a timing): the test's process then goes
    // on to its end instead of waiting for the helper without end.
    static void end(pid_t pid, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
        ::kill(pid, SIGTERM);
        const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (watch >= 0) {
            pollfd gone{watch, POLLIN, 0};
            int ready;
            do ready = ::poll(&gone, 1, static_cast<int>(patience.count()));
            while (ready < 0 && errno == EINTR);
            ::close(watch);
            if (ready == 0) {
                std::fprintf(stderr, "a helper process (%d) did not end within %lld ms of SIGTERM; killing it\n",
                             static_cast<int>(pid), static_cast<long long>(patience.count()));
                ::kill(pid, SIGKILL);
            }
        }
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

inline std::string support_program(const char *name) {
    const char *dir = std::getenv("QUILLORY_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/test-support/" + name;
}

// Xvfb on a free display (it reports the number itself) with the test
// window manager on it; sets DISPLAY for this process while it lives.
// -noreset: a server resets, dropping every connection, whenever its last
// client leaves; on a busy machine with many servers, some client came and
// went before the window manager was in, and the manager's connection,
// being made just then, was reset.
class Desk {
public:
    explicit Desk(std::vector<std::string> extra_server_args = {}) {
        std::vector<std::string> args{"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
        args.insert(args.end(), extra_server_args.begin(), extra_server_args.end());
        server_.emplace(args);
        auto number = server_->read_line();
        if (!number) throw std::runtime_error("Xvfb did not start");
        display_ = ":" + *number;
        previous_ = std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt;
        ::setenv("DISPLAY", display_.c_str(), 1);
        manager_.emplace(std::vector<std::string>{support_program("quillory_test_wm")});
        if (manager_->read_line() != "ready") throw std::runtime_error("test window manager did not start");
    }
    ~Desk() {
        manager_.reset();
        server_.reset();
        if (previous_)
            ::setenv("DISPLAY", previous_->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }
    const std::string &display() const { return display_; }

private:
    std::optional<Process> server_;
    std::optional<Process> manager_;
    std::string display_;
    std::optional<std::string> previous_;
};

// One text client on the current DISPLAY; its pastes land in a file.
class TextClient {
public:
    explicit TextClient(std::filesystem::path paste_file)
        : paste_file_(std::move(paste_file)), process_({support_program("quillory_test_text_client"), paste_file_.string()}) {
        auto line = process_.read_line();
        if (!line || !line->starts_with("window ")) throw std::runtime_error("text client did not map its window");
        window_ = static_cast<uint32_t>(std::stoul(line->substr(7)));
    }
    uint32_t window() const { return window_; }
    pid_t pid() const { return process_.pid(); }
    Process &output() { return process_; }

    // Waits for the next paste report and returns the pasted bytes; none
    // when the client reported a refusal or nothing.
    std::optional<std::string> next_paste() {
        while (auto line = process_.read_line()) {
            if (*line == "paste-refused") return std::nullopt;
            if (line->starts_with("paste ")) {
                std::ifstream file(paste_file_, std::ios::binary);
                std::stringstream bytes;
                bytes << file.rdbuf();
                return bytes.str();
            }
        }
        return std::nullopt;
    }

private:
    std::filesystem::path paste_file_;
    Process process_;
    uint32_t window_ = 0;
};

// Another program owning CLIPBOARD with its own text (clipboard_owner.cpp).
class ClipboardOwner {
public:
    explicit ClipboardOwner(const std::string &text)
        : process_({support_program("quillory_test_clipboard_owner"), text}) {
        auto line = process_.read_line();
        if (!line || !line->starts_with("owner ")) throw std::runtime_error("clipboard owner did not take CLIPBOARD");
        window_ = static_cast<uint32_t>(std::stoul(line->substr(6)));
    }
    uint32_t window() const { return window_; }

private:
    Process process_;
    uint32_t window_ = 0;
};

}  // namespace test_support::x11
