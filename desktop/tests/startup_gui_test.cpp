// The program's start-up as a user meets it: refused start-up values
// without a display, and under Xvfb (each run with its own X server and
// XDG folders) the first run, windows, setup lines, a second launch with a
// link, a recording link confirmed through the dialog, closing every
// window, quit and relaunch.
#include "support/fake_server.h"
#include "support/probe_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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
