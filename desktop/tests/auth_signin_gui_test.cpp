// The sign-in in the program itself, under Xvfb with the real page and
// bridge, the storage key in a real Secret Service (gnome-keyring on a
// private session bus) and a fake account service on 127.0.0.1: the page
// opens the credential store, signs in through the browser and the loopback
// listener; the pill's page may not call the sign-in commands; a second run
// of the program over the same folders restores the account. The test
// re-runs itself under dbus-run-session; the inner test skips outside it.
#include "support/fake_server.h"
#include "support/probe_run.h"
#include "support/scratch.h"
#include "support/session_bus.h"
#include "support/test_certificate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace test_support::probe;

namespace {

constexpr const char *INSIDE = "QUILLORY_SIGNIN_GUI_BUS";

TEST(SignInGui, RunsOnAPrivateSessionBus) {
    if (std::getenv(INSIDE)) GTEST_SKIP() << "already inside";
    EXPECT_EQ(test_support::run_self_on_private_bus(INSIDE, "SignInGuiInside.*"), 0);
}

// The login keyring, unlocked with a password on the daemon's input.
struct Keyring {
    pid_t pid = -1;
    std::string runtime;
    Keyring() {
        int input[2];
        if (pipe(input) != 0) throw std::runtime_error("pipe");
        char folder[] = "/tmp/quillory-keyring-XXXXXX";
        if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp");
        runtime = folder;
        pid = fork();
        if (pid == 0) {
            setenv("XDG_RUNTIME_DIR", folder, 1);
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
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        fs::remove_all(runtime);
    }
};

json value_of(const std::vector<json> &events, const std::string &key) {
    const auto found = with_key(events, key);
    return found.empty() ? json() : found.back()["value"];
}

class SignInGuiInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(INSIDE)) GTEST_SKIP() << "runs under SignInGui.RunsOnAPrivateSessionBus";
    }
};

TEST_F(SignInGuiInside, TheBrowserSignInIsStoredAndTheNextStartRestoresIt) {
    Keyring keyring;
    test_support::FakeServer account(true);
    const std::string user = R"({"id":"user-7","email":"seven@example.org","emailVerified":true,"roles":["member"]})";
    account.script("POST", "/auth/desktop/login-init", test_support::Reply::json(R"({"loginSession":"session-1"})"));
    account.script("POST", "/auth/desktop/exchange",
                   test_support::Reply::json(R"({"success":true,"user":)" + user +
                                             R"(,"tokens":{"accessToken":"access-7","encryptedRefreshToken":"refresh-7","expiresIn":3600}})"));
    account.script("GET", "/auth/me", test_support::Reply::json(R"({"user":)" + user + "}"));
    Sandbox box("signin_gui");
    setenv("XDG_SESSION_TYPE", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("QUILLORY_PROBE_API_URL", account.base_url().c_str(), 1);
    setenv("QUILLORY_PROBE_CA", test_support::test_certificate().certificate.c_str(), 1);

    setenv("QUILLORY_PROBE_MODE", "sign-in", 1);
    const Outcome first = run({test_support::with_xvfb(), "-s", "-screen 0 1280x900x24", QUILLORY_SIGNIN_PROBE},
                              box.root() / "out" / "stderr-1.txt");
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
    setenv("QUILLORY_PROBE_MODE", "restore", 1);
    const Outcome second = run({test_support::with_xvfb(), "-s", "-screen 0 1280x900x24", QUILLORY_SIGNIN_PROBE},
                               box.root() / "out" / "stderr-2.txt");
    ASSERT_EQ(exit_code(second), 0) << second.err;
    events = box.events();
    ASSERT_EQ(value_of(events, "finish")["why"], "complete") << second.err;
    EXPECT_EQ(value_of(events, "dashboard.init"), json({{"ok", nullptr}}));
    const json restored = value_of(events, "dashboard.check");
    EXPECT_EQ(restored["ok"]["status"], "authenticated") << restored;
    EXPECT_EQ(restored["ok"]["user"]["id"], "user-7");
    EXPECT_EQ(account.requests().back().path, "/auth/me");
    EXPECT_EQ(account.requests().back().header("Authorization"), "Bearer access-7");
    unsetenv("QUILLORY_PROBE_API_URL");
    unsetenv("QUILLORY_PROBE_CA");
}

}  // namespace
