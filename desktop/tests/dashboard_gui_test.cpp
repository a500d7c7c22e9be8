// The dashboard as the user and the page meet it, under Xvfb with no window
// manager and a private D-Bus session for the tray icon: closing hides it
// and explains the tray once (the flag stays in the settings file across
// launches), the dashboard commands through the bridge and natively, a
// destroyed dashboard created again, and the tray's quit item ending the
// program.
#include "support/probe_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/session_bus.h"

using namespace test_support::probe;

namespace {

std::vector<std::string> session(std::vector<std::string> args) {
    std::vector<std::string> all{test_support::with_xvfb(), "-s", "-screen 0 1280x900x24", "dbus-run-session",
                                 "--config-file=" + test_support::private_bus_config(), "--"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

json state_before(const std::vector<json> &events, int step) {
    for (const auto &e : with_key(events, "state"))
        if (e["value"]["before"] == step) return e["value"];
    return nullptr;
}

json answer(const std::vector<json> &events, int step) {
    for (const auto &e : with_key(events, "answer"))
        if (e["value"]["index"] == step) return e["value"];
    return nullptr;
}

const json NOTICE = {
        {"title", "Quillory is still running"},
        {"message",
         "Closing this window keeps Quillory running in the system tray, so your dictation shortcut and the floating "
         "pill stay available.\n\nTo exit fully, use the tray icon's Quit. To hide the pill, turn off \"Show floating "
         "pill\" in Settings."},
        {"confirm", "Quit Quillory"},
        {"cancel", "Keep running"},
        {"info", true}};

bool dashboard_visible(const json &state) { return state["dashboard"].value("visible", false); }

Outcome launch(const Sandbox &box, const std::string &mode, const std::string &notice) {
    setenv("QUILLORY_PROBE_MODE", mode.c_str(), 1);
    setenv("QUILLORY_PROBE_NOTICE", notice.c_str(), 1);
    const Outcome o = run(session({QUILLORY_DASHBOARD_PROBE}), box.root() / "out" / "stderr.txt");
    unsetenv("QUILLORY_PROBE_NOTICE");
    return o;
}

}  // namespace

TEST(DashboardGui, CloseHidesWithOneNoticeCommandsRecreateAndTrayQuit) {
    Sandbox box("dashboard_gui_sequence");
    const Outcome o = launch(box, "sequence", "keep");
    const auto events = box.events();
    ASSERT_EQ(exit_code(o), 0) << o.err;
    ASSERT_EQ(with_key(events, "tray").at(0)["value"]["setUp"], true) << o.err;

    const json start = state_before(events, 0);
    ASSERT_TRUE(start.is_object()) << o.err;
    EXPECT_TRUE(dashboard_visible(start));
    EXPECT_EQ(start["settings"]["ui"]["dashboard_close_notice_shown"], false);

    // First close: hidden, not gone; the notice once; the flag on disk.
    const json closed = state_before(events, 1);
    EXPECT_EQ(closed["dashboard"]["exists"], true);
    EXPECT_FALSE(dashboard_visible(closed));
    EXPECT_EQ(closed["settings"]["ui"]["dashboard_close_notice_shown"], true);

    // The pill's page shows it again; a second close hides it with no notice
    // and resumes a listener paused for a shortcut capture.
    EXPECT_EQ(answer(events, 1)["value"], nullptr) << answer(events, 1);
    EXPECT_TRUE(dashboard_visible(state_before(events, 2)));
    EXPECT_FALSE(dashboard_visible(state_before(events, 3)));
    EXPECT_EQ(with_key(events, "pausedAfterClose").at(0)["value"], false);
    EXPECT_NE(o.err.find("Dashboard hidden while hotkey listener paused (abandoned shortcut capture) — resuming"),
              std::string::npos);

    // Neither page may hide or toggle it.
    for (int step : {3, 4}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(answer(events, step)["ok"], false);
        EXPECT_NE(answer(events, step)["value"].get<std::string>().find("not allowed"), std::string::npos)
                << answer(events, step);
    }
    EXPECT_FALSE(dashboard_visible(state_before(events, 5)));

    // Natively: toggle shows a hidden one, hides a shown one; hide hides.
    for (int step : {5, 6, 7, 9}) EXPECT_EQ(answer(events, step)["ok"], true) << answer(events, step);
    EXPECT_TRUE(dashboard_visible(state_before(events, 6)));
    EXPECT_FALSE(dashboard_visible(state_before(events, 7)));
    EXPECT_FALSE(dashboard_visible(state_before(events, 8)));

    // Destroyed: hide does nothing; show creates it with its own attributes.
    EXPECT_EQ(state_before(events, 9)["dashboard"]["exists"], false);
    EXPECT_EQ(state_before(events, 10)["dashboard"]["exists"], false);
    EXPECT_EQ(answer(events, 10)["value"], nullptr) << answer(events, 10);
    const json recreated = state_before(events, 11)["dashboard"];
    EXPECT_EQ(recreated["visible"], true);
    EXPECT_EQ(recreated["title"], "Quillory");
    EXPECT_EQ(recreated["decorated"], true);
    EXPECT_EQ(recreated["resizable"], true);
    EXPECT_EQ(recreated["defaultSize"], json({1024, 700}));
    EXPECT_EQ(recreated["labels"], json({"main", "dashboard"}));
    // Its close is intercepted too.
    EXPECT_EQ(state_before(events, 12)["dashboard"]["exists"], true);
    EXPECT_FALSE(dashboard_visible(state_before(events, 12)));
    // Toggling a destroyed dashboard creates it.
    EXPECT_EQ(answer(events, 12)["ok"], true);
    EXPECT_TRUE(dashboard_visible(state_before(events, 13)));

    // The tray's "Open Dashboard" shows it.
    EXPECT_EQ(with_key(events, "trayOpen").at(0)["value"], true);
    EXPECT_TRUE(dashboard_visible(state_before(events, 14)));

    // Exactly one notice in the whole run.
    const auto dialogs = with_key(events, "dialog");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0]["value"], NOTICE);

    // The tray's quit item: the quit path, exit 0.
    EXPECT_EQ(with_key(events, "trayQuit").at(0)["value"], true);
    for (const char *line : {"Dashboard window hidden (close intercepted)", "Dashboard window created and shown",
                             "Tray menu: Open Dashboard clicked", "Tray menu: Quit clicked", "Tray icon removed",
                             "Exit requested by tray quit action; allowing process shutdown"})
        EXPECT_NE(o.err.find(line), std::string::npos) << line << "\n" << o.err;

    // The next launch with the same settings: the flag holds, no notice.
    const Outcome again = launch(box, "close", "keep");
    const auto second = box.events();
    EXPECT_EQ(exit_code(again), 0) << again.err;
    EXPECT_EQ(with_key(second, "dialog").size(), 1u);  // still only the first run's
    EXPECT_EQ(with_key(second, "trayQuit").size(), 2u);
}

TEST(DashboardGui, QuitFromTheNoticeEndsTheProgram) {
    Sandbox box("dashboard_gui_notice_quit");
    const Outcome o = launch(box, "close", "quit");
    const auto events = box.events();
    ASSERT_EQ(exit_code(o), 0) << o.err;
    ASSERT_EQ(with_key(events, "dialog").size(), 1u) << o.err;
    // The program ended through the notice (the probe never uses the tray
    // here; a notice that did not quit would run into the run's time limit).
    EXPECT_TRUE(with_key(events, "trayQuit").empty());
    for (const char *line : {"User chose Quit from the close-to-tray notice", "Tray icon removed",
                             "Exit requested by tray quit action; allowing process shutdown"})
        EXPECT_NE(o.err.find(line), std::string::npos) << line << "\n" << o.err;
}

// Quitting while the close notice is still open, with cursor follow on (the
// default; Xvfb is an X11 session, so its sampling thread runs): every
// thread the program started ends with it, and nothing waits for a main
// loop that has stopped. A hang runs into the run's time limit.
TEST(DashboardGui, QuitWithTheNoticeOpenAndCursorFollowOnEnds) {
    Sandbox box("dashboard_gui_quit_notice_open");
    const Outcome o = launch(box, "close", "open");
    ASSERT_EQ(exit_code(o), 0) << o.err;
    const auto events = box.events();
    EXPECT_EQ(with_key(events, "dialog").size(), 1u) << o.err;
    EXPECT_EQ(with_key(events, "trayQuit").size(), 1u) << o.err;
}

// A settings file this version cannot read (a newer version's fourth pill
// style) is the user's: the program runs on the recovery configuration, and
// the notice's flag is not a change of theirs, so closing the dashboard
// writes nothing. The flag holds for the run: one notice.
TEST(DashboardGui, ClosingOnTheRecoveryConfigurationLeavesAnUnreadableFileAlone) {
    Sandbox box("dashboard_gui_recovery");
    const fs::path file = box.root() / "config" / "quillory" / "config.json";
    fs::create_directories(file.parent_path());
    const std::string newer =
            R"({"ui":{"pill_style":"orb","theme":"dark"},"audio":{"input_gain":0.7},)"
            R"("hotkeys":{"activate":"Ctrl+Alt+Q"}})" "\n";
    { std::ofstream(file, std::ios::binary) << newer; }
    const Outcome o = launch(box, "close-twice", "keep");
    ASSERT_EQ(exit_code(o), 0) << o.err;
    const auto events = box.events();
    EXPECT_EQ(with_key(events, "dialog").size(), 1u) << o.err;
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), newer);
}
