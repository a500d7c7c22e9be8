// The Wayland shortcut listener against a GlobalShortcuts portal on a real
// private session bus (dbus-run-session). No xdg-desktop-portal can run
// here (it needs a Wayland compositor's backend), so the portal is a
// python-dbusmock template of our own (support/portal/
// global_shortcuts_portal.py) that scripts response codes, approvals and
// signals. Each inner test runs in a process and on a bus of its own: the
// portal identity is registered once per process.
#include "utils/push_to_talk.h"

#include "commands/audio.h"
#include "support/env_guard.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"
#include "support/scratch.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace ptt = utils::push_to_talk;
using platform::shell::Json;
using test_support::EnvGuard;

// This variable splits one binary into two roles. The outer test sets it and its children inherit
// it; without it the PortalInside tests skip, and with it the outer test skips, so a child does
// not start children again.
constexpr const char *INSIDE = "QUILLORY_PORTAL_TEST_BUS";
// The ids under which the listener offers its two shortcuts. The bind checks compare them, and
// press() sends them back as the portal's signals.
constexpr const char *PTT = "quillory.push-to-talk";
constexpr const char *TOGGLE = "quillory.toggle-recording";

// Forks, executes argv and waits for it to end. The result is the child's exit code, 127 if the
// program could not be executed and 128 if a signal ended it, so a crash is not mistaken for
// success. With quiet only stdout is dropped; stderr stays visible.
int run(const std::vector<std::string> &argv, bool quiet = true) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
        }
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        // execvp needs a null pointer after the last argument. The other pointers borrow from
        // argv, which lives in the child's copy of memory until the exec replaces it.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A PortalInside test must be named here to run at all: in a plain run of the binary the fixture
// skips it, and a name missing from this list produces no failure.
const char *const INNER_TESTS[] = {
        "PortalInside.BindsTheOfferedTriggersAndTurnsSignalsIntoActions",
        "PortalInside.ACancelledDialogFailsTheListener",
        "PortalInside.AnEmptyApprovalFailsAndAPartialOneIsEnough",
        "PortalInside.AFailedSessionOrNoPortalFailsTheListener",
        "PortalInside.AComboChangeRebindsAndTheOldListenerEndsSilently",
        "PortalInside.TheAppImageEntryIsWrittenOnceAndRegistrationFailuresOnlyWarn",
};

TEST(Portal, EachPortalTestRunsOnAPrivateSessionBus) {
    if (std::getenv(INSIDE)) GTEST_SKIP() << "already inside";
    setenv(INSIDE, "1", 1);
    // The test starts its own executable again, once per name with a filter for that one test.
    // dbus-run-session gives each child a new bus and hands back the child's exit code, so a
    // failed inner test shows up as a nonzero result.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (const char *test : INNER_TESTS)
        EXPECT_EQ(run({"dbus-run-session", "--", self, std::string("--gtest_filter=") + test}, false), 0) << test;
    // PortalInside tests that come later in this same process must find the variable gone;
    // otherwise they would run here, on whatever session bus the user has.
    unsetenv(INSIDE);
}

// The application: events recorded, main-thread work run at once.
class PortalApp final : public ptt::AppHandle {
public:
    std::expected<void, std::string> emit(std::string_view event, const Json &payload) override {
        events.record(std::string(event), payload);
        return {};
    }
    bool has_window(std::string_view label) override { return label == "main"; }
    std::expected<void, std::string> post_to_main(std::function<void()> work) override {
        // The work runs at once on the calling thread, so an event it emits is already recorded
        // when this returns. No main loop runs in these tests to take it.
        work();
        return {};
    }
    void surface_widget_window_if_hidden() override {}
    void pause_released_capture(const std::string &, bool, bool, std::string_view) override {}
    std::uint64_t now_ms() override { return commands::audio::now_ms(); }
    std::optional<std::string> appimage_path() override { return appimage; }

    test_support::EventRecorder events;
    std::optional<std::string> appimage;
};

class PortalInside : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp leaves out the test body, but TearDown still runs. It must therefore
        // cope with a fixture that has neither a mock process nor a bus connection.
        if (!std::getenv(INSIDE)) GTEST_SKIP() << "runs under Portal.EachPortalTestRunsOnAPrivateSessionBus";
        ptt::link_sessions();
        ptt::IS_PAUSED = false;
        ptt::LISTENER_RUNNING = false;
    }
    void TearDown() override {
        // The stop request comes before the mock is ended, so that the listener leaves because it
        // was asked to and not because its portal vanished under it.
        ptt::SHOULD_STOP = true;
        // The listener leaves its loop within its poll; then the mock goes.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // A generation of zero means no portal listener is active. The wait is bounded at five
        // seconds, so a stuck listener delays the teardown without hanging it.
        while (ptt::LINUX_PORTAL_ACTIVE_GENERATION.load() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        stop_portal();
        if (bus_) g_object_unref(bus_);
    }

    void stop_portal() {
        // The test covers both "none started" (-1) and a failed fork. It also guards the kill
        // below, since kill() with -1 or 0 addresses whole sets of processes instead of one child.
        if (mock_ <= 0) return;
        kill(mock_, SIGTERM);
        waitpid(mock_, nullptr, 0);
        mock_ = -1;
        // The bus lets the name go once it sees the connection close.
        if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // Waits up to ten seconds for the bus to report the name free. A portal started too early
        // would otherwise find the old owner still listed, and the wait for its name could succeed
        // on the dead one.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            GVariant *owned = g_dbus_connection_call_sync(
                    bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", "org.freedesktop.portal.Desktop"), G_VARIANT_TYPE("(b)"),
                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            gboolean has_owner = FALSE;
            // A failed call gives no reply and leaves has_owner false, so it ends the wait as if
            // the name were free.
            if (owned) {
                g_variant_get(owned, "(b)", &has_owner);
                g_variant_unref(owned);
            }
            if (!has_owner) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Starts the portal (ending one started before) and waits for its name.
    void start_portal(const Json &parameters = Json::object()) {
        stop_portal();
        const char *source = std::getenv("QUILLORY_SOURCE_DIR");
        // A failed ASSERT leaves only this helper; the test that called it goes on and fails at
        // its next step.
        ASSERT_NE(source, nullptr);
        const std::string tmpl = std::string(source) + "/desktop/tests/support/portal/global_shortcuts_portal.py";
        mock_ = fork();
        if (mock_ == 0) {
            // From here to the exec the code runs in the child. The parameters travel as one JSON
            // argument, which is how a test scripts the mock's answers, for example
            // {"bind_response":1}.
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", tmpl.c_str(), "-p",
                  parameters.dump().c_str(), nullptr);
            _exit(127);
        }
        // Blocks until the mock owns its bus name, for twenty seconds at most. A listener started
        // before that would report the portal as unavailable.
        ASSERT_EQ(run({"gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.portal.Desktop"}), 0);
    }

    GVariant *call_test(const char *method, GVariant *args) {
        if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GError *error = nullptr;
        // The call consumes the floating args. The caller owns the reply and must unref it; a
        // failed call is reported as a test failure and returns null, which each helper below
        // checks for.
        GVariant *reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.portal.Desktop",
                                                      "/org/freedesktop/portal/desktop", "com.tandrel.quillory.TestPortal",
                                                      method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        EXPECT_NE(reply, nullptr) << (error ? error->message : "");
        if (error) g_error_free(error);
        return reply;
    }
    void press(const char *id, bool activated, bool other_session = false) {
        if (GVariant *r = call_test("Press", g_variant_new("(sbb)", id, activated, other_session))) g_variant_unref(r);
    }
    void answer_bind(std::uint32_t code) {
        if (GVariant *r = call_test("AnswerBind", g_variant_new("(u)", code))) g_variant_unref(r);
    }
    Json state() {
        GVariant *reply = call_test("State", nullptr);
        if (!reply) return Json::object();
        const gchar *text = nullptr;
        // "&s" borrows the string from the reply instead of copying it, so the text has to be
        // parsed before the reply is released.
        g_variant_get(reply, "(&s)", &text);
        Json parsed = Json::parse(text);
        g_variant_unref(reply);
        return parsed;
    }
    // Waits (a few seconds at most) until the portal's state says so.
    bool portal_reaches(const std::function<bool(const Json &)> &wanted) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (wanted(state())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Starts the listener and waits for how it ends its binding.
    std::string start_and_settle() {
        // The answer is "installed", the text of the last error event, or "nothing" after ten
        // seconds. It is read from the recorded events, so a test that calls this twice must clear
        // them in between, or the first outcome answers for the second.
        EXPECT_EQ(ptt::start_listener(app), true);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (app->events.count("ptt-hook-installed")) return "installed";
            if (app->events.count("ptt-hook-error")) return app->events.payloads("ptt-hook-error").back().get<std::string>();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return "nothing";
    }

    void finish_session() {
        // A stop event does not free the shortcut session; that happens when the take ends. This
        // plays that part, and without it the next press would be refused.
        if (auto id = ptt::shortcut_session_id()) ptt::finish_recording_session(*id);
    }

    // Members are built before SetUp runs, so the listener sees a Wayland session on GNOME from
    // the start. A test that needs another desktop puts a second guard on top.
    EnvGuard session_type{"XDG_SESSION_TYPE", "wayland"};
    EnvGuard desktop{"XDG_CURRENT_DESKTOP", "GNOME"};
    std::shared_ptr<PortalApp> app = std::make_shared<PortalApp>();

private:
    pid_t mock_ = -1;
    GDBusConnection *bus_ = nullptr;
};

TEST_F(PortalInside, BindsTheOfferedTriggersAndTurnsSignalsIntoActions) {
    start_portal();
    ptt::set_configured_key("Control+Alt");
    ptt::set_toggle_configured_key("Control+Shift+KeyD");
    ASSERT_EQ(start_and_settle(), "installed");

    const Json portal = state();
    ASSERT_EQ(portal["binds"].size(), 1u);
    // Control+Alt has modifiers only, so it is offered with no preferred trigger (null).
    // Control+Shift+KeyD becomes "CTRL+SHIFT+d".
    EXPECT_EQ(portal["binds"][0]["shortcuts"],
              Json::parse(R"([["quillory.push-to-talk","Hold to record with Quillory",null],)"
                          R"(["quillory.toggle-recording","Toggle Quillory recording","CTRL+SHIFT+d"]])"));
    EXPECT_EQ(portal["binds"][0]["parent"], "");
    EXPECT_EQ(portal["binds"][0]["session"], portal["sessions"][0]);
    EXPECT_EQ(portal["registered"], Json::array({"com.tandrel.quillory"}));
    const auto status = ptt::get_listener_status();
    EXPECT_EQ(status.state, "installed");
    EXPECT_TRUE(status.hook_handle_present);
    EXPECT_EQ(status.hotkey_backend, "wayland-portal");
    EXPECT_TRUE(status.hotkey_supported);
    EXPECT_EQ(status.hotkey_detail, "Wayland GlobalShortcuts portal is active for Quillory shortcuts.");
    EXPECT_EQ(app->events.payloads("ptt-hook-installed"), std::vector<nlohmann::json>{nullptr});

    press(PTT, true);
    // The signal crosses the bus and is handled on the listener's side, so the test has to wait
    // for the event and cannot check for it right after the press.
    ASSERT_TRUE(app->events.wait_for("push-to-talk-start"));
    press(PTT, false);
    ASSERT_TRUE(app->events.wait_for("push-to-talk-stop"));
    finish_session();

    // Ignored: a release of the toggle, and signals of another session;
    // the toggle press after them is the next thing that happens.
    press(TOGGLE, false);
    press(PTT, true, true);
    press(TOGGLE, true, true);
    press(TOGGLE, true);
    ASSERT_TRUE(app->events.wait_for("toggle-recording-start"));
    press(TOGGLE, true);
    ASSERT_TRUE(app->events.wait_for("toggle-recording-stop"));
    finish_session();
    // The foreign-session press was sent before the toggle presses that were handled, so by now it
    // would have shown up as a second start.
    EXPECT_EQ(app->events.count("push-to-talk-start"), 1u);

    // Handled on the one binding made at the start.
    EXPECT_EQ(state()["binds"].size(), 1u);
}

TEST_F(PortalInside, ACancelledDialogFailsTheListener) {
    // Response 1 to the bind request is the portal's code for a dialog the user cancelled; the
    // listener must turn it into the readable reason below.
    start_portal({{"bind_response", 1}});
    ptt::set_configured_key("Control+Alt");
    const std::string message = "Wayland GlobalShortcuts binding was not approved: Portal request was cancelled";
    ASSERT_EQ(start_and_settle(), message);
    const auto status = ptt::get_listener_status();
    EXPECT_EQ(status.state, "failed");
    EXPECT_EQ(status.last_error, message);
    EXPECT_FALSE(status.hook_handle_present);
    EXPECT_EQ(status.hotkey_backend, "unsupported-wayland");
    EXPECT_EQ(status.hotkey_detail, message);
    // A failed listener must give back both the running flag and its generation, so that a later
    // start is not taken for a repeat of one in progress.
    EXPECT_FALSE(ptt::LISTENER_RUNNING.load());
    EXPECT_EQ(ptt::LINUX_PORTAL_ACTIVE_GENERATION.load(), 0u);
}

TEST_F(PortalInside, AnEmptyApprovalFailsAndAPartialOneIsEnough) {
    start_portal({{"approve", Json::array()}});
    ptt::set_configured_key("Control+Alt");
    ptt::set_toggle_configured_key("Control+KeyT");
    ASSERT_EQ(start_and_settle(), "No Quillory shortcuts were approved in the Wayland GlobalShortcuts dialog.");
    EXPECT_EQ(ptt::get_listener_status().state, "failed");

    // Only the toggle approved: that counts, the listener runs.
    start_portal({{"approve", Json::array({TOGGLE})}});
    // Without this the error of the first start would still be recorded and start_and_settle()
    // would return it at once.
    app->events.clear();
    ASSERT_EQ(start_and_settle(), "installed");
    press(TOGGLE, true);
    ASSERT_TRUE(app->events.wait_for("toggle-recording-start"));
}

TEST_F(PortalInside, AFailedSessionOrNoPortalFailsTheListener) {
    ptt::set_configured_key("Control+Alt");
    // No portal on the bus at all.
    const std::string unavailable = start_and_settle();
    // The middle of the message is the bus's own error text, which is not fixed here; only the
    // sentence before it and the advice after it are compared.
    EXPECT_TRUE(unavailable.starts_with("Wayland GlobalShortcuts portal is unavailable: ")) << unavailable;
    EXPECT_TRUE(unavailable.ends_with(". On Ubuntu 24.04 GNOME Wayland, use X11 or bind a custom system shortcut to "
                                      "`xdg-open quillory://toggle-recording` for toggle mode."))
        << unavailable;

    start_portal({{"create_response", 2}});
    app->events.clear();
    ASSERT_EQ(start_and_settle(),
              "Failed to create Wayland GlobalShortcuts session: Portal request didn't succeed with no information");
    // Mouse combos only: nothing to offer, and the reason.
    app->events.clear();
    ptt::set_configured_key("Mouse4");
    ptt::set_toggle_configured_key("Control+Mouse5");
    // Neither combo can be offered, so the message joins one warning per combo, push-to-talk
    // first, and ends with the advice.
    ASSERT_EQ(start_and_settle(),
              "Push-to-talk uses a mouse button, which the Wayland GlobalShortcuts portal does not support. Toggle "
              "recording uses a mouse button, which the Wayland GlobalShortcuts portal does not support. Choose a "
              "keyboard shortcut or switch to an X11 session.");
}

TEST_F(PortalInside, AComboChangeRebindsAndTheOldListenerEndsSilently) {
    EnvGuard kde("XDG_CURRENT_DESKTOP", "KDE");
    // The mock now keeps each bind request unanswered until answer_bind() is called, which stands
    // for a dialog left open on the screen.
    start_portal({{"hold_bind", true}});
    ptt::set_configured_key("Control+Alt");
    ASSERT_EQ(ptt::start_listener(app), true);
    ASSERT_TRUE(portal_reaches([](const Json &s) { return s["held"] == 1; }));

    // The dialog is still open when the combo changes.
    ptt::set_configured_key("Control+Numpad5");
    test_support::LogCapture logs;
    ASSERT_EQ(ptt::start_listener(app), true);
    EXPECT_TRUE(logs.has("info Wayland portal shortcuts changed; rebinding listener"));
    EXPECT_EQ(ptt::get_listener_status().state, "starting");
    ASSERT_TRUE(portal_reaches([](const Json &s) { return s["held"] == 2; }));
    // This is the trigger of the first shortcut in the second bind. NUM appears because the
    // desktop is KDE here; on GNOME the same combo gives "CTRL+KP_5".
    EXPECT_EQ(state()["binds"][1]["shortcuts"][0][2], "CTRL+NUM+KP_5");

    // The old dialog is answered: that listener may report itself, then
    // leaves without a word; the new one binds.
    answer_bind(0);
    answer_bind(0);
    // Two reports are awaited because the superseded listener's approval is reported too. Waiting
    // for one could end before the new listener is bound.
    ASSERT_TRUE(app->events.wait_for("ptt-hook-installed", 2));
    ASSERT_EQ(ptt::start_listener(app), true);
    EXPECT_TRUE(logs.has("info Wayland portal listener already running or binding"));
    press(PTT, true);  // on the newest session
    ASSERT_TRUE(app->events.wait_for("push-to-talk-start"));
    // Two sessions were bound, yet one press gives one start: the superseded listener does not act
    // on it.
    EXPECT_EQ(app->events.count("push-to-talk-start"), 1u);
    EXPECT_EQ(app->events.count("ptt-hook-error"), 0u);
    EXPECT_EQ(ptt::get_listener_status().state, "installed");
    EXPECT_EQ(state()["sessions"].size(), 2u);
}

TEST_F(PortalInside, TheAppImageEntryIsWrittenOnceAndRegistrationFailuresOnlyWarn) {
    test_support::ScratchDir data("portal-data");
    // Sends the desktop entry into the scratch folder; otherwise the test would write into the
    // user's own applications folder.
    EnvGuard data_home("XDG_DATA_HOME", data.path().string());
    app->appimage = "/opt/My Apps/Quillory.AppImage";
    start_portal({{"register_error", true}});
    ptt::set_configured_key("Control+Alt");
    test_support::LogCapture logs;
    ASSERT_EQ(start_and_settle(), "installed");
    EXPECT_TRUE(logs.has("warn Wayland shortcut portal identity registration unavailable: Registration refused"));

    const fs::path entry = data.path() / "applications" / "com.tandrel.quillory.desktop";
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[Desktop Entry]\nType=Application\nName=Quillory\nExec=\"/opt/My Apps/Quillory.AppImage\"\n"
                          "Terminal=false\nNoDisplay=true\n");
    EXPECT_FALSE(fs::exists(entry.string() + ".partial"));
    // The failed registration is tried again by the next listener, which
    // finds the entry unchanged and leaves the file alone.
    const auto written = fs::last_write_time(entry);
    // Setting the file's time back by an hour makes a rewrite visible even where the file system
    // keeps coarse timestamps.
    fs::last_write_time(entry, written - std::chrono::hours(1));
    app->events.clear();
    // A different combo makes the next start bind anew, and with it the registration is tried
    // again; an unchanged one would find the listener already running.
    ptt::set_configured_key("Control+Alt+KeyR");
    ASSERT_EQ(ptt::start_listener(app), true);
    ASSERT_TRUE(app->events.wait_for("ptt-hook-installed"));
    EXPECT_EQ(fs::last_write_time(entry), written - std::chrono::hours(1));
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
