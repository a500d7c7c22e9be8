// The sign-in in the program itself, under Xvfb with the real page and
// bridge, the storage key in a real Secret Service (gnome-keyring on a
// private session bus) and a fake account service on 127.0.0.1: the page
// opens the credential store, signs in through the browser and the loopback
// listener; the pill's page may not call the sign-in commands; a second run
// of the program over the same folders restores the account; a sign-out is
// final on disk before the program waits on the service; with the keyring
// daemon stopped, a quit still ends the program at once and a sign-out
// still removes the stored session. The test re-runs itself under
// dbus-run-session; the inner test skips outside it.
#include "support/claim.h"
#include "support/files.h"
#include "support/fake_server.h"
#include "support/probe_run.h"
#include "support/scratch.h"
#include "support/session_bus.h"
#include "support/test_certificate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace test_support::probe;

namespace {

constexpr const char *INSIDE = "QUILLORY_SIGNIN_GUI_BUS";

TEST(SignInGui, RunsOnAPrivateSessionBus) {
    if (std::getenv(INSIDE)) GTEST_SKIP() << "already inside";
    EXPECT_EQ(test_support::run_self_on_private_bus(INSIDE, "SignInGuiInside.*"), 0);
}

// Twenty starts of their own: a run beside the others.
TEST(SignInGui, FreshProfilesRunOnAPrivateSessionBus) {
    if (std::getenv(INSIDE)) GTEST_SKIP() << "already inside";
    EXPECT_EQ(test_support::run_self_on_private_bus(INSIDE, "SignInGuiFreshInside.*"), 0);
}

// The login keyring, unlocked with a password on the daemon's input.
struct Keyring {
    pid_t pid = -1;
    std::string runtime;
    Keyring() {
        int input[2];
        if (pipe(input) != 0) throw std::runtime_error("pipe");
        runtime = test_support::claim::short_folder("keyring");
        pid = fork();
        if (pid == 0) {
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            dup2(input[0], 0);
            close(input[1]);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                   nullptr);
            _exit(127);
        }
        close(input[0]);
        if (write(input[1], "keyring-test", 12) != 12) throw std::runtime_error("write");
        close(input[1]);
        if (test_support::run_program({"gdbus", "wait", "--session", "--timeout", "30", "org.freedesktop.secrets"}) != 0)
            throw std::runtime_error("no Secret Service on the bus");
    }
    ~Keyring() {
        resume();  // a stopped daemon would never see the SIGTERM
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        fs::remove_all(runtime);
    }
    // Stops the daemon as a stalled or swapping keyring behaves: it stays on
    // the bus, and every call to it waits.
    void pause() {
        kill(pid, SIGSTOP);
        int status = 0;
        waitpid(pid, &status, WUNTRACED);
        paused = true;
    }
    void resume() {
        if (!paused) return;
        kill(pid, SIGCONT);
        int status = 0;
        waitpid(pid, &status, WCONTINUED);
        paused = false;
    }
    bool paused = false;
};

json value_of(const std::vector<json> &events, const std::string &key) {
    const auto found = with_key(events, key);
    return found.empty() ? json() : found.back()["value"];
}

// One run of the probe in `mode` under Xvfb, its account service `account`
// (none: no service), its standard error in the sandbox's `err_name`.
Outcome run_probe(const Sandbox &box, const char *mode, const test_support::FakeServer *account,
                  const char *err_name = "stderr.txt") {
    setenv("XDG_SESSION_TYPE", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("QUILLORY_PROBE_MODE", mode, 1);
    if (account) {
        setenv("QUILLORY_PROBE_API_URL", account->base_url().c_str(), 1);
        setenv("QUILLORY_PROBE_CA", test_support::test_certificate().certificate.c_str(), 1);
    }
    Outcome outcome = run({test_support::with_xvfb(), "-s", "-screen 0 1280x900x24", QUILLORY_SIGNIN_PROBE},
                          box.root() / "out" / err_name);
    unsetenv("QUILLORY_PROBE_API_URL");
    unsetenv("QUILLORY_PROBE_CA");
    return outcome;
}

std::int64_t epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Watched {
    Outcome outcome;
    std::int64_t gone_ms = 0;  // when the probe's own process had ended (epoch ms)
};

// run_probe, noting when the probe's own process ends, as a pidfd tells it:
// its X server and WebKit's helpers end after it, and the run waits for them.
Watched run_probe_watching_its_end(const Sandbox &box, const char *mode, const test_support::FakeServer *account,
                                   const char *err_name) {
    fs::remove(box.root() / "out" / "events.jsonl");
    Watched watched;
    std::atomic<bool> ran{false};
    std::thread running([&] {
        watched.outcome = run_probe(box, mode, account, err_name);
        ran = true;
    });
    // The probe reports its id first thing; a run that never started ends the wait.
    int pidfd = -1;
    for (json pid; !ran; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        pid = value_of(box.events(), "pid");
        if (!pid.is_number()) continue;
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid.get<pid_t>(), 0));
        break;
    }
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        close(pidfd);
    }
    // Without a pidfd the process had already gone: now is a bound on when.
    watched.gone_ms = epoch_ms();
    running.join();
    return watched;
}

// The account service's answers to the browser sign-in of user-7 with
// the tokens "access-7" and "refresh-7", and to the check of that session.
void script_sign_in_of_user_7(test_support::FakeServer &account) {
    const std::string user = R"({"id":"user-7","email":"seven@example.org","emailVerified":true,"roles":["member"]})";
    account.script("POST", "/auth/desktop/login-init", test_support::Reply::json(R"({"loginSession":"session-1"})"));
    account.script("POST", "/auth/desktop/exchange",
                   test_support::Reply::json(R"({"success":true,"user":)" + user +
                                             R"(,"tokens":{"accessToken":"access-7","encryptedRefreshToken":"refresh-7","expiresIn":3600}})"));
    account.script("GET", "/auth/me", test_support::Reply::json(R"({"user":)" + user + "}"));
}

class SignInGuiInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(INSIDE)) GTEST_SKIP() << "runs under a test of SignInGui on a private session bus";
    }
};

TEST_F(SignInGuiInside, TheBrowserSignInIsStoredAndTheNextStartRestoresIt) {
    Keyring keyring;
    test_support::FakeServer account(true);
    script_sign_in_of_user_7(account);
    Sandbox box("signin_gui");
    const Outcome first = run_probe(box, "sign-in", &account, "stderr-1.txt");
    ASSERT_EQ(exit_code(first), 0) << first.err;
    auto events = box.events();
    ASSERT_EQ(value_of(events, "finish")["why"], "complete") << first.err;
    EXPECT_EQ(value_of(events, "dashboard.init"), json({{"ok", nullptr}}));
    EXPECT_EQ(value_of(events, "dashboard.check")["ok"]["status"], "unauthenticated");
    EXPECT_EQ(value_of(events, "dashboard.started"), json({{"ok", true}}));
    EXPECT_EQ(value_of(events, "opened"), "https://quillory.tandrel.com/login/quillory");
    const std::string browser = value_of(events, "browser").get<std::string>();
    EXPECT_TRUE(browser.starts_with("HTTP/1.1 303 See Other\r\n")) << browser;
    EXPECT_NE(browser.find("Location: https://quillory.tandrel.com/login/quillory/done?status=ok"), std::string::npos);
    const json state = value_of(events, "dashboard.authState");
    EXPECT_EQ(state["isAuthenticated"], true);
    EXPECT_EQ(state["user"]["id"], "user-7");
    // The pill may not sign in or out; it may read the state.
    for (const char *command : {"logout", "start_web_login", "handle_auth_callback"}) {
        const json refused = value_of(events, std::string("main.pill.") + command);
        EXPECT_EQ(refused, json({{"error", std::string("Command ") + command + " not allowed by ACL"}})) << command;
    }
    EXPECT_EQ(value_of(events, "main.pill.get_auth_state")["ok"]["isAuthenticated"], true);
    const auto requests = account.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/auth/desktop/login-init");
    EXPECT_EQ(requests[1].path, "/auth/desktop/exchange");
    EXPECT_NE(requests[1].body.find("\"code\":\"desktop-code-1\""), std::string::npos);

    // The next start over the same folders and keyring.
    fs::remove(box.root() / "out" / "events.jsonl");
    const Outcome second = run_probe(box, "restore", &account, "stderr-2.txt");
    ASSERT_EQ(exit_code(second), 0) << second.err;
    events = box.events();
    ASSERT_EQ(value_of(events, "finish")["why"], "complete") << second.err;
    EXPECT_EQ(value_of(events, "dashboard.init"), json({{"ok", nullptr}}));
    const json restored = value_of(events, "dashboard.check");
    EXPECT_EQ(restored["ok"]["status"], "authenticated") << restored;
    EXPECT_EQ(restored["ok"]["user"]["id"], "user-7");
    EXPECT_EQ(account.requests().back().path, "/auth/me");
    EXPECT_EQ(account.requests().back().header("Authorization"), "Bearer access-7");
}

// The credentials files of the program's data folder.
std::vector<fs::path> credentials_files(const Sandbox &box) {
    std::vector<fs::path> found;
    for (const auto &entry : fs::recursive_directory_iterator(box.root() / "data"))
        if (entry.path().filename().string().starts_with("auth_credentials.")) found.push_back(entry.path());
    return found;
}

// Signs user-7 in through the browser in a first run over `box`.
void sign_in_user_7(const Sandbox &box, const test_support::FakeServer &account) {
    const Outcome signing_in = run_probe(box, "sign-in", &account, "stderr-1.txt");
    ASSERT_EQ(exit_code(signing_in), 0) << signing_in.err;
    ASSERT_EQ(value_of(box.events(), "finish")["why"], "complete") << signing_in.err;
    ASSERT_FALSE(credentials_files(box).empty());
}

// The status the next start's session check answers, with the keyring running.
json restored_status(const Sandbox &box, const test_support::FakeServer &account) {
    fs::remove(box.root() / "out" / "events.jsonl");
    const Outcome restarted = run_probe(box, "restore", &account, "stderr-3.txt");
    EXPECT_EQ(exit_code(restarted), 0) << restarted.err;
    const auto events = box.events();
    EXPECT_EQ(value_of(events, "finish")["why"], "complete") << restarted.err;
    return value_of(events, "dashboard.check");
}

// A sign-out while the account service holds the session check in flight,
// and a quit as soon as the service's sign-out request arrives (held too):
// the sign-out was already done on disk, so the next start is signed out.
TEST_F(SignInGuiInside, ASignOutOutlivesAQuitWhileTheServiceHoldsItsCalls) {
    Keyring keyring;
    test_support::FakeServer account(true);
    script_sign_in_of_user_7(account);
    Sandbox box("signin_gui_signout");
    sign_in_user_7(box, account);
    if (HasFatalFailure()) return;

    // The probe plays the holding service itself: it hears the requests arrive.
    fs::remove(box.root() / "out" / "events.jsonl");
    const Outcome signing_out = run_probe(box, "sign-out-held", &account, "stderr-2.txt");
    ASSERT_EQ(exit_code(signing_out), 0) << signing_out.err;
    const auto events = box.events();
    ASSERT_EQ(value_of(events, "finish")["why"], "complete") << signing_out.err;
    EXPECT_EQ(value_of(events, "meHeld"), true);
    EXPECT_EQ(value_of(events, "logoutReceived"), "Bearer access-7");
    EXPECT_EQ(credentials_files(box), std::vector<fs::path>{});

    const std::size_t asked = account.request_count();
    EXPECT_EQ(restored_status(box, account)["ok"]["status"], "unauthenticated");
    EXPECT_EQ(account.request_count(), asked);  // no session left to confirm
}

// A run of the probe in `mode` with the keyring daemon stopped throughout,
// which ended normally once the page's key load waited on the daemon.
Watched run_while_the_keyring_is_stopped(Keyring &keyring, const Sandbox &box, const char *mode,
                                         const test_support::FakeServer &account) {
    keyring.pause();
    Watched stalled = run_probe_watching_its_end(box, mode, &account, "stderr-2.txt");
    keyring.resume();
    [&] {
        ASSERT_EQ(exit_code(stalled.outcome), 0) << stalled.outcome.err;
        const auto events = box.events();
        ASSERT_EQ(value_of(events, "finish")["why"], "complete") << stalled.outcome.err;
        ASSERT_EQ(value_of(events, "keyLoadWaits"), true) << stalled.outcome.err;
    }();
    return stalled;
}

// Signed in; the next start finds the keyring daemon stopped, so the page's
// storage start-up waits on the key that the daemon never hands out. A quit
// then still ends the program at once, and the daemon, continued, holds
// the key as before: the start after that restores the same session.
TEST_F(SignInGuiInside, AQuitEndsTheProgramWhileTheKeyringDoesNotAnswer) {
    Keyring keyring;
    test_support::FakeServer account(true);
    script_sign_in_of_user_7(account);
    Sandbox box("signin_gui_stalled_quit");
    sign_in_user_7(box, account);
    if (HasFatalFailure()) return;
    const fs::path file = credentials_files(box).front();
    const std::string stored = test_support::read_bytes(file);

    const Watched stalled = run_while_the_keyring_is_stopped(keyring, box, "quit-stalled", account);
    if (HasFatalFailure()) return;
    const auto events = box.events();
    const std::int64_t took = stalled.gone_ms - value_of(events, "quitting").get<std::int64_t>();
    std::printf("quit to the end of the process: %lld ms\n", static_cast<long long>(took));
    EXPECT_LT(took, 2'000);
    EXPECT_EQ(credentials_files(box), std::vector<fs::path>{file});
    EXPECT_EQ(test_support::read_bytes(file), stored);

    const json restored = restored_status(box, account);
    EXPECT_EQ(restored["ok"]["status"], "authenticated") << restored;
    EXPECT_EQ(restored["ok"]["user"]["id"], "user-7");
}

// The same stalled start, and the page signs out while its storage start-up
// still waits on the key: the credentials file goes all the same (it needs
// no key), and the next start, with the keyring back, is signed out.
TEST_F(SignInGuiInside, ASignOutBeforeTheStoreIsOpenLeavesNoSessionBehind) {
    Keyring keyring;
    test_support::FakeServer account(true);
    script_sign_in_of_user_7(account);
    Sandbox box("signin_gui_stalled_signout");
    sign_in_user_7(box, account);
    if (HasFatalFailure()) return;

    run_while_the_keyring_is_stopped(keyring, box, "sign-out-stalled", account);
    if (HasFatalFailure()) return;
    EXPECT_EQ(value_of(box.events(), "dashboard.logout"), json({{"ok", nullptr}}));
    EXPECT_EQ(credentials_files(box), std::vector<fs::path>{});

    const std::size_t asked = account.request_count();
    EXPECT_EQ(restored_status(box, account)["ok"]["status"], "unauthenticated");
    EXPECT_EQ(account.request_count(), asked);  // no session left to confirm
}

TEST_F(SignInGuiInside, AQuitWhileTheBrowserIsAwaitedEndsTheProgramAtOnce) {
    Keyring keyring;
    test_support::FakeServer account(true);
    account.script("POST", "/auth/desktop/login-init", test_support::Reply::json(R"({"loginSession":"session-1"})"));
    Sandbox box("signin_gui_quit");
    const Outcome outcome = run_probe(box, "quit-pending", &account);
    ASSERT_EQ(exit_code(outcome), 0) << outcome.err;
    const auto events = box.events();
    ASSERT_EQ(value_of(events, "finish")["why"], "complete") << outcome.err;
    EXPECT_EQ(value_of(events, "dashboard.started"), json({{"ok", true}}));
    // The sign-in's listener waits up to 300 s for the browser; a quit must
    // not wait for it. The bound leaves room for a loaded machine.
    const std::int64_t took = value_of(events, "ended").get<std::int64_t>() - value_of(events, "quitting").get<std::int64_t>();
    std::printf("quit to the end of the run: %lld ms\n", static_cast<long long>(took));
    EXPECT_LT(took, 15'000);
}

// Both pages make thousands of account reads, session checks and refreshes
// at once, with the program's task runtime on one and on two workers: a task
// that blocked its worker on the state lock, waiting for a writer that could
// resume only on a free worker, once left every later call unanswered and
// the quit hanging. Every call is answered and the quit after them ends the
// program.
TEST_F(SignInGuiInside, AccountCallsAtOnceFromBothPagesAreAnsweredOnOneAndTwoWorkers) {
    Keyring keyring;
    test_support::FakeServer account(true);
    script_sign_in_of_user_7(account);
    Sandbox box("signin_gui_calls");
    ASSERT_NO_FATAL_FAILURE(sign_in_user_7(box, account));
    account.on("GET", "/auth/me", [](const test_support::RecordedRequest &) {
        return test_support::Reply::json(R"({"user":{"id":"user-7","email":"seven@example.org","emailVerified":true}})");
    });
    account.on("POST", "/auth/desktop/refresh", [](const test_support::RecordedRequest &) {
        return test_support::Reply::json(
            R"({"success":true,"tokens":{"accessToken":"access-8","encryptedRefreshToken":"refresh-8","expiresIn":3600}})");
    });
    for (const char *workers : {"1", "2"}) {
        SCOPED_TRACE(std::string(workers) + " worker(s)");
        fs::remove(box.root() / "out" / "events.jsonl");
        setenv("QUILLORY_WORKER_THREADS", workers, 1);
        const Outcome outcome = run_probe(box, "calls-at-once", &account, "stderr-calls.txt");
        unsetenv("QUILLORY_WORKER_THREADS");
        ASSERT_EQ(exit_code(outcome), 0) << outcome.err;
        const auto events = box.events();
        ASSERT_EQ(value_of(events, "finish")["why"], "complete") << outcome.err;
        EXPECT_EQ(value_of(events, "dashboard.check")["ok"]["status"], "authenticated");
        for (const char *label : {"dashboard", "main"}) {
            const auto rounds = with_key(events, std::string(label) + ".calls");
            ASSERT_EQ(rounds.size(), 3u) << label;
            for (const auto &round : rounds) {
                const json value = round["value"];
                const int n = value["n"].get<int>();
                EXPECT_EQ(value["answered"].get<int>(), 2 * n + (n + 7) / 8) << label << " " << n;
                // A check overtaken by another's operation is superseded; it
                // is answered all the same.
                for (const auto &error : value["errors"])
                    EXPECT_EQ(error, "Auth operation superseded by a session change") << label << " " << n;
            }
        }
        const std::int64_t took =
            value_of(events, "ended").get<std::int64_t>() - value_of(events, "quitting").get<std::int64_t>();
        std::printf("%s worker(s): quit to the end of the run: %lld ms\n", workers, static_cast<long long>(took));
        EXPECT_LT(took, 2'000);
    }
}

// A fresh profile's first start makes the storage key and writes it to the
// keyring. Any GLib or libsecret assertion (a signal reaching a keyring
// object already freed) ends the program here, under fatal criticals.
using SignInGuiFreshInside = SignInGuiInside;

// The load events of both windows' views, in the order they came, as
// "main:2" (WebKit's load events: 0 started, 2 committed, 3 finished).
std::vector<std::string> load_events(const std::vector<json> &events) {
    std::vector<std::string> loads;
    for (const auto &event : events) {
        const std::string key = event.value("key", "");
        if (key.starts_with("load.")) loads.push_back(key.substr(5) + ":" + std::to_string(event["value"].get<int>()));
    }
    return loads;
}

TEST_F(SignInGuiFreshInside, AFirstKeyWriteMeetsNoFreedKeyringObject) {
    for (int start = 0; start < 20; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        Sandbox box("signin_gui_fresh");
        Keyring keyring;  // after the sandbox: a keyring folder of its own, as on a new machine
        setenv("G_DEBUG", "fatal-criticals", 1);
        const Outcome outcome = run_probe(box, "restore", nullptr);
        unsetenv("G_DEBUG");
        ASSERT_EQ(exit_code(outcome), 0) << outcome.err;
        const auto events = box.events();
        ASSERT_EQ(value_of(events, "finish")["why"], "complete") << outcome.err;
        ASSERT_EQ(value_of(events, "dashboard.init"), json({{"ok", nullptr}})) << outcome.err;
        EXPECT_EQ(outcome.err.find("CRITICAL"), std::string::npos) << outcome.err;
        // The dashboard's view shares the pill's web process and loads once
        // the pill's first page is committed there; each page loads once
        // (two first loads started together in a starting process once
        // became the dashboard's twice and the pill's never).
        const std::vector<std::string> expected{"main:0", "main:2", "dashboard:0", "dashboard:2", "dashboard:3"};
        std::vector<std::string> loads = load_events(events);
        std::erase(loads, "main:3");  // the pill's page finishes whenever it does
        EXPECT_EQ(loads, expected) << outcome.err;
    }
}

// The account service answers the sign-in start with the headers that mark
// this build as too old; the command reports it and the dashboard, loaded
// again, shows its update gate.
TEST_F(SignInGuiInside, AServiceAskingForANewerVersionShowsTheUpdateGate) {
    Keyring keyring;
    test_support::FakeServer account(true);
    auto stale = test_support::Reply::json(R"({"loginSession":"session-1"})");
    stale.headers = {{"x-app-min-version", "99.0.0"}, {"x-app-update-required", "true"}};
    account.script("POST", "/auth/desktop/login-init", stale);
    Sandbox box("signin_gui_update");
    const Outcome outcome = run_probe(box, "update-required", &account);
    ASSERT_EQ(exit_code(outcome), 0) << outcome.err;
    const auto events = box.events();
    ASSERT_EQ(value_of(events, "finish")["why"], "complete") << outcome.err;
    EXPECT_EQ(value_of(events, "dashboard.started"), json({{"ok", true}}));
    EXPECT_EQ(value_of(events, "dashboard.updateState"),
              json({{"ok", {{"required", true}, {"minVersion", "99.0.0"}, {"currentVersion", "4.1.21"}}}}));
    const json gate = value_of(events, "dashboard.overlay");
    ASSERT_TRUE(gate.is_string()) << gate;
    EXPECT_NE(gate.get<std::string>().find("Get the latest version"), std::string::npos) << gate;
}

}  // namespace
