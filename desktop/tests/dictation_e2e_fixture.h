// The desk of a whole dictation, shared by the end-to-end test and its
// benchmark: a private PulseAudio whose null sink is the default sink and
// whose monitor the default source (the program captures through ALSA's
// "pulse" device), gnome-keyring on the session bus when there is one, Xvfb
// with the test window manager and a text client holding the focus, the
// account service and the cloud as one fake HTTPS server on 127.0.0.1,
// speech from espeak-ng and sox at 16 kHz, and the program itself as the
// dictation probe (dictation_probe/probe_main.cpp) in a session of its own.
// A take is what a user does: hold Control+Alt, wait until the program
// records (the page heard "push-to-talk-start" and its start_recording was
// answered), speak, stay silent for 300 ms, let go.
#pragma once

#include "audio/pulse_fixture.h"
#include "support/claim.h"
#include "support/fake_server.h"
#include "support/loopback_browser.h"
#include "support/probe_run.h"
#include "support/test_certificate.h"
#include "support/x11/session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace dictation_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// What the fake cloud answers every upload.
inline constexpr const char *SENTENCE = "The quick brown fox jumps over the lazy dog.";
inline constexpr const char *SPOKEN = "the quick brown fox jumps over the lazy dog";
// What the fake account service hands out at sign-in.
inline constexpr const char *ACCESS_TOKEN = "e2e-access-token";
// The signed-in account (the dictionary keeps one library per account id).
inline constexpr const char *ACCOUNT_ID = "5b0e2c9a-1b7d-4c5e-9a8f-6d2b1c0e4a71";

// Where the fake server stands in for the model hub.
inline constexpr const char *HUB_PATH = "/hub/";

// gnome-keyring-daemon on the current session bus, unlocked with a
// password of the test's; ended with the desk.
class Keyring {
public:
    Keyring() {
        runtime_ = test_support::claim::short_folder("e2e-keyring");
        int input[2];
        if (::pipe(input) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
            ::dup2(input[0], 0);
            ::close(input[1]);
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                     nullptr);
            ::_exit(127);
        }
        ::close(input[0]);
        ready_ = ::write(input[1], "e2e-keyring", 11) == 11;
        ::close(input[1]);
        ready_ = ready_ && audio::testing::run_shell(
                               "gdbus wait --session --timeout 30 org.freedesktop.secrets >/dev/null 2>&1") == 0;
    }
    ~Keyring() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        if (!runtime_.empty()) fs::remove_all(runtime_, ignored);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    fs::path runtime_;
    bool ready_ = false;
};

// The running program: its standard input takes the test's requests, its
// reports land in the sandbox's events file.
class Program {
public:
    Program(const std::string &probe, const fs::path &err_file) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        char *argv[] = {const_cast<char *>(probe.c_str()), nullptr};
        if (::posix_spawn(&pid_, probe.c_str(), &actions, &attr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        requests_ = in[1];
    }
    ~Program() {
        if (requests_ >= 0) ::close(requests_);
        if (pid_ > 0 && !ended_) {
            ::kill(-pid_, SIGKILL);
            wait(1s);
        }
    }
    pid_t pid() const { return pid_; }
    void send(const json &request) {
        const std::string line = request.dump() + "\n";
        if (requests_ >= 0) (void)!::write(requests_, line.data(), line.size());
    }
    // Waits for the program to end, then for every process it left in its
    // session (WebKit's helpers); the exit status, none when it did not end.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (!ended_) {
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                ended_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (std::chrono::steady_clock::now() > until) {
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        while (test_support::probe::processes_in_session(pid_) > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        return status_;
    }
    int left_behind() const { return test_support::probe::processes_in_session(pid_); }

private:
    pid_t pid_ = -1;
    int requests_ = -1;
    bool ended_ = false;
    int status_ = -1;
};

// XTEST on the desk's display, as a keyboard.
class Keyboard {
public:
    Keyboard() : display_(XOpenDisplay(nullptr)) {}
    ~Keyboard() {
        if (display_) XCloseDisplay(display_);
    }
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, 0);
        XSync(display_, False);
    }
    unsigned keycode(KeySym sym) { return XKeysymToKeycode(display_, sym); }

private:
    Display *display_;
};

// The random-weight tiny Whisper model, made once per build tree and
// shared with the other tests that use it.
inline fs::path tiny_whisper() {
    const fs::path fixtures = fs::path(std::getenv("QUILLORY_TEST_TMP")) / "whisper-engine-fixtures";
    fs::create_directories(fixtures);
    const fs::path model = fixtures / "tiny-random.bin";
    if (!fs::exists(model)) {
        const std::string partial = model.string() + "." + std::to_string(::getpid());
        if (audio::testing::run_shell("/usr/bin/python3 " + std::string(std::getenv("QUILLORY_SOURCE_DIR")) +
                                      "/tools/models/make_tiny_whisper.py " + partial) != 0)
            throw std::runtime_error("the tiny Whisper model could not be made");
        fs::rename(partial, model);
    }
    return model;
}

class Desk {
public:
    explicit Desk(const std::string &name)
        : box_(name), pulse_(box_.root()), keyring_(std::getenv("DBUS_SESSION_BUS_ADDRESS") ? new Keyring : nullptr) {
        if (!pulse_.ready()) throw std::runtime_error("private PulseAudio did not start");
        if (keyring_ && !keyring_->ready()) throw std::runtime_error("gnome-keyring did not start");
        ::setenv("XDG_SESSION_TYPE", "x11", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("SPDLOG_LEVEL", "info", 1);
        x_.emplace();
        server_.on("POST", "/auth/desktop/login-init", [](const test_support::RecordedRequest &) {
            return test_support::Reply::json(R"({"loginSession":"e2e-login"})");
        });
        static const json user = {
            {"id", ACCOUNT_ID}, {"email", "e2e@example.org"}, {"emailVerified", true}, {"roles", {"member"}}};
        server_.on("POST", "/auth/desktop/exchange", [](const test_support::RecordedRequest &) {
            const json tokens = {{"accessToken", ACCESS_TOKEN}, {"encryptedRefreshToken", "e2e-refresh"}, {"expiresIn", 3600}};
            return test_support::Reply::json(json{{"success", true}, {"user", user}, {"tokens", tokens}}.dump());
        });
        // The pages confirm the session once signed in.
        server_.on("GET", "/auth/me",
                   [](const test_support::RecordedRequest &) { return test_support::Reply::json(json{{"user", user}}.dump()); });
        server_.on("POST", "/transcription/audio", [this](const test_support::RecordedRequest &) {
            test_support::Reply reply = test_support::Reply::json(json{{"text", SENTENCE}}.dump());
            reply.delay = answer_delay;
            return reply;
        });
        speech_ = box_.root() / "speech.wav";
        const fs::path raw = box_.root() / "speech-22k.wav";
        if (audio::testing::run_shell("espeak-ng -s 170 -w '" + raw.string() + "' '" + SPOKEN + "'") != 0 ||
            audio::testing::run_shell("sox '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + speech_.string() + "'") != 0)
            throw std::runtime_error("speech could not be made");
        FILE *pipe = ::popen(("soxi -D '" + speech_.string() + "'").c_str(), "r");
        if (pipe && std::fscanf(pipe, "%lf", &speech_seconds_) != 1) speech_seconds_ = 0;
        if (pipe) ::pclose(pipe);
    }
    ~Desk() { stop(); }

    // Starts the program and waits until it is ready for a take; then maps
    // the text client, which takes the focus as the newest window.
    void start(const std::string &probe) {
        ::setenv("QUILLORY_PROBE_CA", test_support::test_certificate().certificate.c_str(), 1);
        ::setenv("QUILLORY_PROBE_API_URL", server_.base_url().c_str(), 1);
        ::setenv("QUILLORY_PROBE_WHISPER_MODEL", tiny_whisper().c_str(), 1);
        // Model downloads come from the fake server too, under HUB_PATH.
        ::setenv("QUILLORY_PROBE_HUB_URL", (server_.base_url() + HUB_PATH).c_str(), 1);
        program_.emplace(probe, box_.root() / "out" / "stderr.txt");
        // A start takes about 5 s of CPU (the program, WebKit's web and
        // network processes, the key listener's first keys), measured on
        // this machine; a GUI suite runs alone on a machine of two cores
        // (it claims two processors from ctest), so even beside a burner of
        // twice as many busy workers, which leaves it a third of them, it is
        // ready within about 10 s. The wait ends as soon as it is.
        const auto ready = wait_for("ready", 1, 60s);
        if (!ready || !ready->at("value").value("listener", false))
            throw std::runtime_error("the program did not become ready; its processes:\n" +
                                     test_support::probe::describe_session(program_->pid()) + stderr_text());
        client_.emplace(box_.root() / "paste");
    }

    // Quits through the command table; the exit status once the program
    // and everything it started have ended.
    std::optional<int> stop() {
        if (!program_) return std::nullopt;
        program_->send(json{{"id", 0}, {"probe", "quit"}});
        auto status = program_->wait(20s);
        left_behind_ = program_->left_behind();
        program_.reset();
        test_support::expect_no_sanitizer_report("the dictation probe", stderr_text());
        client_.reset();
        return status;
    }
    int left_behind() const { return left_behind_; }

    // Every thread of the program on one core. whisper.cpp's threads spin
    // while they wait for each other, which on a machine busy with other
    // work makes a take of the tiny model last minutes; on one core the
    // engine runs one thread and never waits.
    bool pin_program_to_one_cpu() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (!program_ || ::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
        if (cpu == CPU_SETSIZE) return false;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        // Every thread of the program, including those a thread starts while
        // the others are pinned (a pass that changed nothing saw them all).
        // A thread that ends meanwhile needs no pinning.
        const fs::path tasks = "/proc/" + std::to_string(program_->pid()) + "/task";
        bool changed = true;
        for (int pass = 0; changed && pass < 100; ++pass) {
            changed = false;
            std::error_code error;
            for (const auto &task : fs::directory_iterator(tasks, error)) {
                const pid_t tid = std::stoi(task.path().filename().string());
                cpu_set_t current;
                CPU_ZERO(&current);
                if (::sched_getaffinity(tid, sizeof(current), &current) != 0) continue;
                if (CPU_EQUAL(&current, &one)) continue;
                if (::sched_setaffinity(tid, sizeof(one), &one) != 0 && errno != ESRCH) return false;
                changed = true;
            }
            if (error) return false;
        }
        return !changed;
    }

    // The reports of one key, once `count` of them are there.
    std::optional<json> wait_for(const std::string &key, std::size_t count, std::chrono::milliseconds limit = 30s,
                                 const std::function<bool(const json &)> &match = {}) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            std::size_t seen = 0;
            for (const auto &e : box_.events())
                if (e.is_object() && e.value("key", "") == key && (!match || match(e["value"])) && ++seen == count)
                    return e;
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
    }
    std::size_t count(const std::string &key, const std::function<bool(const json &)> &match = {}) const {
        std::size_t seen = 0;
        for (const auto &e : box_.events())
            if (e.is_object() && e.value("key", "") == key && (!match || match(e["value"]))) ++seen;
        return seen;
    }
    // The values of every report of one key, for a failure's message.
    std::string reports_of(const std::string &key) const {
        json values = json::array();
        for (const auto &e : box_.events())
            if (e.is_object() && e.value("key", "") == key) values.push_back(e["value"]);
        return values.dump();
    }
    static std::function<bool(const json &)> event_named(const std::string &name) {
        return [name](const json &v) { return v.value("name", "") == name; };
    }

    // The page of `window` invokes the command; its answer ("ok" or
    // "error") once it came.
    json call(const std::string &command, json args = json::object(), const std::string &window = "dashboard") {
        const int id = ++next_id_;
        program_->send(json{{"id", id}, {"call", command}, {"args", std::move(args)}, {"window", window}});
        return reply_to(id);
    }
    // The page of `window` invokes the command and the test goes on without
    // its answer (an operation the test holds, or calls the test overlaps);
    // the request's id, whose answer reply_to waits for.
    int send_call(const std::string &command, json args = json::object(), const std::string &window = "dashboard") {
        const int id = ++next_id_;
        program_->send(json{{"id", id}, {"call", command}, {"args", std::move(args)}, {"window", window}});
        return id;
    }
    // Waits until a request for `path` has reached the fake server.
    bool wait_for_request(const std::string &path, std::chrono::milliseconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            for (const auto &request : server_.requests())
                if (request.path == path) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    // A request the probe answers itself.
    json probe(json request) {
        const int id = ++next_id_;
        request["id"] = id;
        program_->send(request);
        return reply_to(id);
    }

    // Signs in as a user does: the dashboard's page starts the browser
    // sign-in and opens the sign-in page; the test, as the browser, comes
    // back to the program's loopback address with a desktop code. Empty
    // once the account is signed in, else what went wrong. It starts once
    // both pages' start-up session checks are answered, as a user's click
    // comes after the pages are up: a sign-in start supersedes a check
    // still under way, and that page then logs the failed check on its
    // console, which the tests count.
    std::string sign_in() {
        for (const std::string window : {"main", "dashboard"}) {
            const auto of_window = [window](const json &v) { return v.value("window", "") == window; };
            if (!wait_for("sessionChecked", 1, 30s, of_window))
                return "the " + window + " page's session check was never answered";
        }
        const json url = call("start_web_login", {{"redirectUri", "quillory://auth/callback"}});
        if (!url.contains("ok") || !url["ok"].is_string()) return "start_web_login answered " + url.dump();
        const json opened = call("plugin:shell|open", {{"path", url["ok"]}});
        if (!opened.contains("ok")) return "opening the sign-in page answered " + opened.dump();
        const auto page = wait_for("open_url", 1, 10s);
        if (!page) return "the sign-in page never reached the browser";
        const std::string head = test_support::return_from_sign_in_page(page->at("value"), "e2e-code");
        if (!head.starts_with("HTTP/1.1 303 ")) return "the loopback listener answered " + head;
        const auto until = std::chrono::steady_clock::now() + 20s;
        json state;
        while (std::chrono::steady_clock::now() < until) {
            state = call("get_auth_state");
            if (state.contains("ok") && state["ok"].value("isAuthenticated", false)) return "";
            std::this_thread::sleep_for(20ms);
        }
        return "still signed out: " + state.dump();
    }

    // Selects the target through the page's command and waits until the
    // selection is ready and the pill available; the final snapshot.
    json select(const json &target, const std::string &request_id) {
        const json started =
            call("select_transcription_target", {{"request", {{"requestId", request_id}, {"target", target}}}});
        if (!started.contains("ok")) return started;
        const auto until = std::chrono::steady_clock::now() + 60s;
        json snapshot;
        while (std::chrono::steady_clock::now() < until) {
            snapshot = call("get_transcription_snapshot");
            const json &now = snapshot.value("ok", json::object());
            const json operation = now.value("operation", json());
            const bool settled = !operation.is_object() || operation.value("state", "") != "running";
            if (settled && operation.is_object() && operation.value("id", "") == request_id) break;
            std::this_thread::sleep_for(20ms);
        }
        wait_available();
        return snapshot;
    }

    // Waits until the pill's latest report says it takes a press.
    bool wait_available(std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            json last = false;
            for (const auto &e : box_.events())
                if (e.is_object() && e.value("key", "") == "available") last = e["value"];
            if (last == true) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    // The models folder the program uses.
    fs::path models_dir() const { return box_.root() / "data" / "quillory" / "models"; }

    // One take with the default push-to-talk shortcut, spoken from the
    // speech file; returns false when the page never heard the press or the
    // take never began to record.
    bool take() {
        const std::size_t before = count("event", event_named("push-to-talk-start"));
        const std::size_t recording_before = count("recordingStarted");
        const std::size_t stopped_before = count("recordingStopped");
        const auto pressed = std::chrono::steady_clock::now();
        Keyboard keys;
        keys.key(XK_Control_L, true);
        keys.key(XK_Alt_L, true);
        // Bounds for a broken run: a busy machine takes a second or more here.
        bool started = wait_for("event", before + 1, 30s, event_named("push-to-talk-start")).has_value();
        if (started) {
            const auto recording = wait_for("recordingStarted", recording_before + 1, 30s);
            started = recording && recording->at("value") == true;
        }
        if (started) {
            audio::testing::run_shell("paplay '" + speech_.string() + "'");
            std::this_thread::sleep_for(300ms);
        }
        keys.key(XK_Alt_L, false);
        keys.key(XK_Control_L, false);
        if (!started) return false;
        if (!wait_for("recordingStopped", stopped_before + 1, 30s)) return false;
        held_.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count());
        return true;
    }
    // For each take so far, the seconds from the press until the test saw
    // its capture end: no take can hold more audio than that.
    const std::vector<double> &held_seconds() const { return held_; }

    // The "quillory_latency" records the program has logged.
    std::vector<json> latency_records() const {
        std::vector<json> records;
        std::istringstream lines(stderr_text());
        for (std::string line; std::getline(lines, line);)
            if (line.find("quillory_latency") != std::string::npos && line.find('{') != std::string::npos)
                records.push_back(json::parse(line.substr(line.find('{')), nullptr, false));
        return records;
    }
    std::vector<json> wait_for_latency_records(std::size_t count, std::chrono::milliseconds limit = 10s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        auto records = latency_records();
        while (records.size() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
            records = latency_records();
        }
        return records;
    }

    std::string stderr_text() const {
        std::ifstream in(box_.root() / "out" / "stderr.txt");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    test_support::x11::TextClient &client() { return *client_; }
    test_support::FakeServer &server() { return server_; }
    const fs::path &root() const { return box_.root(); }
    double speech_seconds() const { return speech_seconds_; }
    // How long the fake cloud takes to answer.
    std::chrono::milliseconds answer_delay{0};

    // The answer ("ok" or "error") of a call sent with send_call, once it came.
    json reply_to(int id, std::chrono::milliseconds limit = 60s) {
        auto reply = wait_for("reply", 1, limit, [id](const json &v) { return v["value"].value("id", -1) == id; });
        if (!reply) return json{{"error", "no answer to request " + std::to_string(id)}};
        json value = reply->at("value").at("value");
        value.erase("id");
        return value;
    }

private:

    test_support::probe::Sandbox box_;
    audio::testing::PrivatePulse pulse_;
    std::unique_ptr<Keyring> keyring_;
    std::optional<test_support::x11::Desk> x_;
    test_support::FakeServer server_{true};
    fs::path speech_;
    double speech_seconds_ = 0;
    std::optional<Program> program_;
    std::optional<test_support::x11::TextClient> client_;
    int next_id_ = 0;
    int left_behind_ = 0;
    std::vector<double> held_;
};

// The length in seconds of a 16-bit mono WAV at 16 kHz, from its data
// chunk; none when it is not one.
inline std::optional<double> wav_seconds(const std::string &bytes) {
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::uint32_t size = static_cast<std::uint8_t>(bytes[at + 4]) |
                                   static_cast<std::uint8_t>(bytes[at + 5]) << 8 |
                                   static_cast<std::uint8_t>(bytes[at + 6]) << 16 |
                                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 7])) << 24;
        if (bytes.compare(at, 4, "data") == 0) return static_cast<double>(size) / (16000.0 * 2.0);
        at += 8 + size;
    }
    return std::nullopt;
}

}  // namespace dictation_e2e
