// The program's start-up as a user meets it: refused start-up values
// without a display, and under Xvfb (each run with its own X server and
// XDG folders) the first run, windows, setup lines, a second launch with a
// link, a recording link confirmed through the dialog, closing every
// window, quit and relaunch; a quit with the account and update services
// hanging, and SIGTERM and SIGINT as a quit.
#include "support/fake_server.h"
#include "support/probe_run.h"
#include "support/session_bus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace test_support::probe;

namespace {

bool wait_for(const Sandbox &box, const std::string &key, size_t count = 1) {
    for (int i = 0; i < 600; ++i) {
        if (with_key(box.events(), key).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::vector<std::string> xvfb(std::vector<std::string> args) {
    std::vector<std::string> all{test_support::with_xvfb(), "-s", "-screen 0 1280x900x24"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// The same with a private session bus, where the tray icon is made, and a
// Secret Service on it (gnome-keyring, its login keyring unlocked), so the
// page can open the credential store and start a sign-in.
std::vector<std::string> xvfb_bus_and_keyring(std::vector<std::string> args) {
    std::vector<std::string> all = xvfb(
            {"dbus-run-session", "--config-file=" + test_support::private_bus_config(), "--", "sh", "-c",
             "printf keyring-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &"
             " gdbus wait --session --timeout 30 org.freedesktop.secrets && exec \"$@\"",
             "sh"});
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// The program's windows as a client of the test's own sees them on the
// same X server: mapped or not, told by the server's own events.
class MapWatch {
public:
    MapWatch(const std::string &display, const std::vector<xcb_window_t> &windows)
        : connection_(xcb_connect(display.c_str(), nullptr)), windows_(windows) {
        if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot connect to " + display);
        const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        for (const xcb_window_t window : windows)
            xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &structure);
        // Asked after the selection: any change from here on comes as an event.
        for (const xcb_window_t window : windows) {
            auto *attributes = xcb_get_window_attributes_reply(
                    connection_, xcb_get_window_attributes(connection_, window), nullptr);
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) mapped_.push_back(window);
            std::free(attributes);
        }
    }
    ~MapWatch() { xcb_disconnect(connection_); }
    MapWatch(const MapWatch &) = delete;
    MapWatch &operator=(const MapWatch &) = delete;

    // Waits until every window is mapped (the pill may come a moment after
    // its page listens), or none; answers when the event that said so
    // arrived, or none when `limit` passed first (a bound for a broken run).
    using Moment = std::optional<std::chrono::steady_clock::time_point>;
    Moment until_all_mapped(std::chrono::seconds limit) {
        return until([this] { return mapped_.size() == windows_.size(); }, limit);
    }
    Moment until_none_mapped(std::chrono::seconds limit) {
        return until([this] { return mapped_.empty(); }, limit);
    }

private:
    template <class Done>
    Moment until(Done done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            pollfd ready{xcb_get_file_descriptor(connection_), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            while (xcb_generic_event_t *event = xcb_poll_for_event(connection_)) {
                const uint8_t type = event->response_type & 0x7f;
                if (type == XCB_MAP_NOTIFY) {
                    const xcb_window_t shown = reinterpret_cast<xcb_map_notify_event_t *>(event)->window;
                    if (std::ranges::find(mapped_, shown) == mapped_.end()) mapped_.push_back(shown);
                }
                if (type == XCB_UNMAP_NOTIFY)
                    std::erase(mapped_, reinterpret_cast<xcb_unmap_notify_event_t *>(event)->window);
                if (type == XCB_DESTROY_NOTIFY)
                    std::erase(mapped_, reinterpret_cast<xcb_destroy_notify_event_t *>(event)->window);
                std::free(event);
            }
            if (xcb_connection_has_error(connection_)) return std::nullopt;
        }
        return std::chrono::steady_clock::now();
    }

    xcb_connection_t *connection_;
    std::vector<xcb_window_t> windows_;
    std::vector<xcb_window_t> mapped_;
};

// The program in hold mode, its account service and update check asked of
// a service that takes the connection and never answers, its temporary
// folder a private one (the tray icon's folder is made there).
struct HeldProgram {
    explicit HeldProgram(const std::string &name) : box(name) {
        fs::create_directories(box.root() / "tmp");
        setenv("QUILLORY_PROBE_MODE", "hold", 1);
        setenv("QUILLORY_PROBE_GO", go().c_str(), 1);
        setenv("QUILLORY_PROBE_SERVICES_URL", services.url().c_str(), 1);
        setenv("TMPDIR", (box.root() / "tmp").c_str(), 1);
        program = std::jthread([this] {
            outcome = run(xvfb_bus_and_keyring({QUILLORY_STARTUP_PROBE}), box.root() / "out" / "stderr.txt");
        });
    }
    // A run that failed its test before its quit is ended by the tray's Quit.
    ~HeldProgram() {
        if (program.joinable()) {
            std::ofstream(go()) << "tray\n";
            program.join();
        }
        for (const char *variable : {"QUILLORY_PROBE_GO", "QUILLORY_PROBE_SERVICES_URL", "TMPDIR"}) unsetenv(variable);
    }
    fs::path go() const { return box.root() / "go"; }
    std::vector<std::string> tray_folders() const {
        std::vector<std::string> found;
        for (const auto &entry : fs::directory_iterator(box.root() / "tmp"))
            if (entry.path().filename().string().starts_with("quillory-tray-")) found.push_back(entry.path());
        return found;
    }
    // The "held" report, once the pages listen and the services hang.
    json held() {
        if (!wait_for(box, "held")) return nullptr;
        // The update check, the sign-in's start and the probe's own job
        // that keeps the end waiting are all waiting on it.
        if (!services.wait_for_connections(3)) return nullptr;
        return with_key(box.events(), "held").at(0)["value"];
    }
    Outcome finished() {
        program.join();
        return outcome;
    }

    Sandbox box;
    test_support::SilentServer services;
    Outcome outcome;
    std::jthread program;
};

TEST(StartupWithoutDisplay, RefusedEnvironmentValuesExitWithCodeOne) {
    Sandbox box("startup_refusals");
    unsetenv("DISPLAY");
    struct Case {
        const char *name;
        const char *value;
        const char *message;
    } cases[] = {
        {"VITE_WEB_URL", "http://quillory.tandrel.com", "VITE_WEB_URL is not an allowed production origin\n"},
        {"VITE_WEB_URL", "not a url", "VITE_WEB_URL must be an absolute URL\n"},
        {"QUILLORY_AUTH_PROTOCOL", "quillory-dev", "Refusing non-production auth protocol in release build\n"},
        {"QUILLORY_AUTH_PROTOCOL", "Quillory", "Invalid Quillory auth protocol\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + std::string("=") + c.value);
        setenv(c.name, c.value, 1);
        const Outcome o = run({QUILLORY_BINARY}, box.root() / "err.txt", false);
        unsetenv(c.name);
        EXPECT_EQ(exit_code(o), 1);
        EXPECT_TRUE(o.err.ends_with(c.message)) << o.err;
    }
    // No window, no settings: the refusal comes before both.
    EXPECT_FALSE(fs::exists(box.root() / "config" / "quillory" / "config.json"));
}

TEST(StartupGui, FirstRunSecondLaunchLinksAndQuit) {
    Sandbox box("startup_gui_first_run");
    setenv("QUILLORY_PROBE_MODE", "quit", 1);
    // A usage-analytics service that takes every event and never answers:
    // the program still quits at once, whatever its sender is waiting for.
    test_support::FakeServer analytics;
    test_support::Reply stalled = test_support::Reply::json("{}");
    stalled.delay = std::chrono::minutes(10);  // ended by stop()
    analytics.script("POST", "/i/v0/e/", stalled);
    setenv("QUILLORY_ANALYTICS_URL", analytics.base_url().c_str(), 1);
    const fs::path err = box.root() / "out" / "stderr.txt";
    Outcome primary;
    // A link on the first launch's own command line waits for a listening page.
    // Joined however the test ends: a failed wait must not abort the whole
    // binary (the run itself is bounded).
    const fs::path go = box.root() / "go";
    setenv("QUILLORY_PROBE_HOLD_SETUP", go.c_str(), 1);
    std::jthread program([&]() {
        primary = run(xvfb({QUILLORY_STARTUP_PROBE, "--autostart", "quillory://open/first-launch"}), err);
    });

    // A launch handed over while the first instance is still setting up is
    // kept and treated once it is ready, not dropped.
    ASSERT_TRUE(wait_for(box, "settingUp")) << "the first instance never began its setup";
    unsetenv("QUILLORY_PROBE_HOLD_SETUP");
    const Outcome early = run({QUILLORY_STARTUP_PROBE, "--autostart", "quillory://open/early"},
                              box.root() / "early.txt", false);
    EXPECT_EQ(exit_code(early), 0) << early.err;
    std::ofstream{go};

    ASSERT_TRUE(wait_for(box, "listening", 2)) << "the pages never listened";
    ASSERT_TRUE(wait_for(box, "deepLink", 2)) << "the first launch's link or the early one never reached a page";
    // Both pages listen, so no more of the first launch's link is on its way.
    const size_t links_before = with_key(box.events(), "deepLink").size();
    // Second launches need no display: they hand over and end.
    unsetenv("DISPLAY");
    const Outcome link = run({QUILLORY_STARTUP_PROBE, "--autostart", "quillory://open/settings?tab=1", "quillory://second"},
                             box.root() / "second.txt", false);
    EXPECT_EQ(exit_code(link), 0) << link.err;
    ASSERT_TRUE(wait_for(box, "deepLink", links_before + 2));
    const Outcome recording =
        run({QUILLORY_STARTUP_PROBE, "quillory://toggle-recording"}, box.root() / "third.txt", false);
    EXPECT_EQ(exit_code(recording), 0) << recording.err;
    program.join();

    const auto events = box.events();
    EXPECT_EQ(exit_code(primary), 0) << primary.err;
    const auto windows = with_key(events, "windows");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]["value"]["labels"], json({"main", "dashboard"}));
    EXPECT_EQ(windows[0]["value"]["dashboardVisible"], false);

    // The first launch's link reached a page once; of a second launch only the
    // first link argument is treated, exactly as given, and it reaches both pages.
    size_t first_launch = 0, early_launch = 0, forwarded = 0;
    for (const auto &e : with_key(events, "deepLink")) {
        if (e["value"] == "quillory://open/first-launch") ++first_launch;
        else if (e["value"] == "quillory://open/early") ++early_launch;
        else if (e["value"] == "quillory://open/settings?tab=1") ++forwarded;
        else ADD_FAILURE() << e.dump();
    }
    EXPECT_GE(first_launch, 1u);
    EXPECT_LE(first_launch, 2u);
    EXPECT_GE(early_launch, 1u);
    EXPECT_LE(early_launch, 2u);
    EXPECT_EQ(forwarded, 2u);
    // The page's crash reports have their way into the native client.
    const auto relayed = with_key(events, "relay");
    ASSERT_EQ(relayed.size(), 2u);
    for (const auto &e : relayed) EXPECT_EQ(e["value"], "ok");
    const auto dialogs = with_key(events, "dialog");
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0]["value"],
              json({{"title", "Start a new recording?"},
                    {"message",
                     "An external link asked Quillory to start recording. In cloud mode, recorded audio is sent for "
                     "transcription."},
                    {"confirm", "Start recording"},
                    {"cancel", "Cancel"}}));
    EXPECT_EQ(with_key(events, "recordingConfirmed").size(), 2u);
    // Closing the dashboard only hides it, with the one-time notice (answered
    // "Keep running" here); the pill goes.
    EXPECT_EQ(dialogs[1]["value"]["title"], "Quillory is still running");
    const auto after_close = with_key(events, "afterCloseRequests");
    ASSERT_EQ(after_close.size(), 1u);
    EXPECT_EQ(after_close[0]["value"], json({{"labels", {"dashboard"}}, {"dashboardVisible", false}}));
    // Every window gone: the program is still there, then quits on request.
    const auto alive = with_key(events, "aliveAfterClose");
    ASSERT_EQ(alive.size(), 1u);
    EXPECT_EQ(alive[0]["value"]["windows"], 0);
    const auto quit = with_key(events, "quitAnswer");
    ASSERT_EQ(quit.size(), 1u);
    EXPECT_EQ(quit[0]["value"], nullptr);
    // The second launches end with 0 too; the first instance's exit is the one that counts.
    const auto exits = with_key(events, "exit");
    ASSERT_EQ(exits.size(), 4u);
    for (const auto &e : exits) EXPECT_EQ(e["value"], 0);
    EXPECT_EQ(exits.back()["pid"], windows[0]["pid"]);

    // The first run's settings and desktop entries.
    std::ifstream config_file(box.root() / "config" / "quillory" / "config.json");
    const json config = json::parse(config_file, nullptr, false);
    ASSERT_TRUE(config.is_object());
    EXPECT_EQ(config["ui"]["autostart_initialized"], true);
    EXPECT_EQ(config["ui"]["dashboard_close_notice_shown"], true);
    std::ifstream autostart(box.root() / "config" / "autostart" / "com.tandrel.quillory.desktop");
    const std::string entry((std::istreambuf_iterator<char>(autostart)), std::istreambuf_iterator<char>());
    EXPECT_NE(entry.find("\"--autostart\""), std::string::npos) << entry;
    std::ifstream mimeapps(box.root() / "config" / "mimeapps.list");
    const std::string defaults((std::istreambuf_iterator<char>(mimeapps)), std::istreambuf_iterator<char>());
    EXPECT_NE(defaults.find("x-scheme-handler/quillory=com.tandrel.quillory-handler.desktop"), std::string::npos);

    // The first instance announced its launch under the id it stored; the
    // launches that only handed over sent nothing.
    const auto sent = analytics.requests();
    ASSERT_GE(sent.size(), 1u);
    for (const auto &request : sent) {
        EXPECT_EQ(request.header("User-Agent"), "Quillory/4.1.21");
        const json body = json::parse(request.body, nullptr, false);
        EXPECT_EQ(body["event"], "app_launched");
        EXPECT_EQ(body["distinct_id"], config["analytics"]["installation_id"]);
        EXPECT_EQ(body["uuid"], json::parse(sent[0].body, nullptr, false)["uuid"]);  // retries of the one event
    }
    analytics.stop();

    for (const char *line : {"Starting Quillory Desktop", "Quillory desktop app initializing",
                             "Launched via autostart — starting hidden in the tray",
                             "Deep link scheme 'quillory://' registered successfully",
                             "Deep link URL: quillory://open/first-launch",
                             "Launch-at-login enabled by default (first run)", "Push-to-talk key configured: Control+Alt",
                             "Quillory desktop app initialized successfully", "Quit requested from dashboard UI",
                             "Exit requested by tray quit action; allowing process shutdown"})
        EXPECT_NE(primary.err.find(line), std::string::npos) << line << "\n" << primary.err;
}

// What is left of a quit (a service that hangs keeps the process finishing
// its steps) goes on with nothing on screen: both windows are unmapped at
// once, by the tray's Quit as by the page's.
TEST(StartupGui, QuitUnmapsBothWindowsAtOnceWhileTheServicesHang) {
    for (const std::string how : {"tray", "page"}) {
        SCOPED_TRACE(how);
        HeldProgram program("startup_gui_quit_" + how);
        const json held = program.held();
        ASSERT_TRUE(held.is_object()) << "the program never held with both services waiting";
        EXPECT_EQ(held["tray"], true);
        std::vector<xcb_window_t> windows;
        for (const auto &[label, id] : held["windows"].items()) windows.push_back(id.get<xcb_window_t>());
        ASSERT_EQ(windows.size(), 2u) << held;
        MapWatch watch(held["display"].get<std::string>(), windows);
        ASSERT_TRUE(watch.until_all_mapped(std::chrono::seconds(30))) << held;

        std::ofstream(program.go()) << how << "\n";
        const auto unmapped = watch.until_none_mapped(std::chrono::seconds(60));
        const Outcome outcome = program.finished();
        ASSERT_TRUE(unmapped) << outcome.err;
        const auto quitting = with_key(program.box.events(), "quitting");
        ASSERT_EQ(quitting.size(), 1u) << outcome.err;
        const auto asked = std::chrono::steady_clock::time_point(
                std::chrono::nanoseconds(quitting[0]["value"]["ns"].get<std::int64_t>()));
        EXPECT_LT(*unmapped - asked, std::chrono::milliseconds(200))
                << std::chrono::duration_cast<std::chrono::milliseconds>(*unmapped - asked).count() << " ms";
        EXPECT_EQ(exit_code(outcome), 0) << outcome.err;
        EXPECT_TRUE(program.tray_folders().empty());
    }
}

// A desktop session ending, a service manager's stop, Ctrl+C in a terminal:
// the same exit as a quit, with nothing left behind.
TEST(StartupGui, TerminationSignalsRunTheQuit) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        HeldProgram program(std::string("startup_gui_signal_") + (signal == SIGTERM ? "term" : "int"));
        const json held = program.held();
        ASSERT_TRUE(held.is_object()) << "the program never held with both services waiting";
        ASSERT_EQ(held["tray"], true);
        ASSERT_EQ(program.tray_folders().size(), 1u);
        const auto pid = with_key(program.box.events(), "held").at(0)["pid"].get<pid_t>();

        ASSERT_EQ(::kill(pid, signal), 0);
        const Outcome outcome = program.finished();
        EXPECT_EQ(exit_code(outcome), 0) << outcome.err;
        const auto exits = with_key(program.box.events(), "exit");
        ASSERT_EQ(exits.size(), 1u) << outcome.err;
        EXPECT_EQ(exits[0]["value"], 0);
        EXPECT_TRUE(program.tray_folders().empty());
        for (const char *line : {"Tray icon removed", "Exit requested by tray quit action; allowing process shutdown"})
            EXPECT_NE(outcome.err.find(line), std::string::npos) << line << "\n" << outcome.err;
    }
}

TEST(StartupGui, DamagedSettingsAndMuteMarkerAreKeptAndRelaunchStartsANewProcess) {
    Sandbox box("startup_gui_relaunch");
    setenv("QUILLORY_PROBE_MODE", "relaunch", 1);
    fs::create_directories(box.root() / "config" / "quillory");
    const std::string damaged = "{\"ui\": {\"autostart_initialized\": tru";
    std::ofstream(box.root() / "config" / "quillory" / "config.json") << damaged;
    // A mute marker holding a number no double holds once ended every start.
    const std::string marker = R"({"version":1e400,"endpoint":"s","prior_muted":false,"applied_at":"x"})";
    std::ofstream(box.root() / "config" / "quillory" / "audio_mute_state.json") << marker;
    const fs::path out = box.root() / "out" / "events.jsonl";
    // The X server ends with its command: the command waits for the
    // relaunched instance too.
    const std::string script = "\"$0\"; for i in $(seq 600); do [ \"$(grep -c '\"key\":\"exit\"' '" + out.string() +
                               "')\" -ge 2 ] && break; sleep 0.05; done";
    const Outcome o = run(xvfb({"sh", "-c", script, QUILLORY_STARTUP_PROBE}), box.root() / "out" / "stderr.txt");
    const auto events = box.events();

    const auto windows = with_key(events, "windows");
    ASSERT_EQ(windows.size(), 2u) << o.err;
    EXPECT_EQ(windows[0]["value"]["relaunched"], false);
    EXPECT_EQ(windows[0]["value"]["dashboardVisible"], true);
    EXPECT_EQ(windows[1]["value"]["relaunched"], true);
    EXPECT_NE(windows[0]["pid"], windows[1]["pid"]);
    const auto parent = with_key(events, "parentGone");
    ASSERT_EQ(parent.size(), 1u);
    EXPECT_EQ(parent[0]["value"], true);
    const auto exits = with_key(events, "exit");
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[0]["value"], 0);
    EXPECT_EQ(exits[1]["value"], 0);

    // Both runs went on defaults without writing over the damaged file.
    std::ifstream in(box.root() / "config" / "quillory" / "config.json");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), damaged);
    EXPECT_NE(o.err.find("Settings could not be loaded; usage analytics remains disabled"), std::string::npos) << o.err;
    // The marker is set aside whole, not deleted.
    EXPECT_FALSE(fs::exists(box.root() / "config" / "quillory" / "audio_mute_state.json"));
    std::ifstream aside(box.root() / "config" / "quillory" / "audio_mute_state.json.corrupt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>()), marker);
    EXPECT_NE(o.err.find("recovery marker could not be read"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(box.root() / "config" / "autostart"));
}

}  // namespace
