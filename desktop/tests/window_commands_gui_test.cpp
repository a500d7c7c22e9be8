// The pill commands under Xvfb with no window manager: the probe sends them
// through the bridge as the pages would (their permission lists apply) or
// straight to the command table as native callers do, and reports each
// answer, what it asked of the pill window, the zone stores and the settings
// file.
#include "support/probe_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace test_support::probe;

namespace {

std::vector<std::string> xvfb(std::vector<std::string> args) {
    std::vector<std::string> all{test_support::with_xvfb(), "-s", "-screen 0 1280x900x24"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::vector<json> answers(const std::vector<json> &events) {
    std::vector<json> list;
    for (const auto &e : with_key(events, "answer")) list.push_back(e["value"]);
    return list;
}

json geometry_before(const std::vector<json> &events, int step) {
    for (const auto &e : with_key(events, "geometry"))
        if (e["value"]["before"] == step) return e["value"];
    return nullptr;
}

}  // namespace

// One run of the probe (one GUI session) checks every pill command.
TEST(WindowCommandsGui, PillCommandsThroughTheBridge) {
    Sandbox box("window_commands_gui");
    // Cursor follow may be switched on only in an X11 session.
    setenv("XDG_SESSION_TYPE", "x11", 1);
    const Outcome o = run(xvfb({QUILLORY_WINDOW_PROBE}), box.root() / "out" / "stderr.txt");
    const auto events = box.events();
    ASSERT_EQ(exit_code(o), 0) << o.err;
    const auto a = answers(events);
    ASSERT_EQ(a.size(), 38u) << o.err;
    // The probe reads the pill only once the X server has applied the last
    // step (and the pages have heard what it told them); a pill or page that
    // never got there is reported instead.
    for (const auto &e : with_key(events, "settleTimeout"))
        ADD_FAILURE() << "the pill or the pages had not settled " << e["value"]["seconds"] << " s after the step before step "
                      << e["value"]["before"] << " (geometry read anyway)";

    // Widget mode: 220 x 40 (the window starts at its configured 220 x 50).
    EXPECT_TRUE(a[0]["ok"].get<bool>()) << a[0];
    const json widget = geometry_before(events, 1);
    ASSERT_TRUE(widget.is_object());
    EXPECT_EQ(widget["width"], 220);
    EXPECT_EQ(widget["height"], 40);

    // Refused sizes and the wrong caller change nothing.
    EXPECT_EQ(a[1]["value"], "Widget content size 1200.5x40 (bottom inset 0) is outside the supported bounds");
    EXPECT_EQ(a[2]["value"], "Widget content size 0.4x40 (bottom inset 0) is outside the supported bounds");
    // The dashboard may not resize the pill at all.
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(a[i]["ok"].get<bool>()) << a[i];
    EXPECT_EQ(geometry_before(events, 4)["width"], 220);

    // An accepted size keeps the content's centre and bottom edge.
    EXPECT_TRUE(a[4]["ok"].get<bool>()) << a[4];
    const json fitted = geometry_before(events, 5);
    ASSERT_TRUE(fitted.is_object());
    EXPECT_EQ(fitted["width"], 300);
    EXPECT_EQ(fitted["height"], 60);
    EXPECT_EQ(fitted["x"].get<int>(), widget["x"].get<int>() - 40);
    // Bottom of the content (bottom minus the new 10 px inset) stays put.
    EXPECT_EQ(fitted["y"].get<int>() + 60 - 10, widget["y"].get<int>() + widget["height"].get<int>());

    // Save: only from the pill; the file then holds its centre and monitor.
    // The dashboard may not ask for it at all.
    EXPECT_FALSE(a[5]["ok"].get<bool>()) << a[5];
    EXPECT_TRUE(a[6]["ok"].get<bool>()) << a[6];
    const json saved = a[6]["settings"]["ui"]["widget_position"];
    ASSERT_TRUE(saved.is_object()) << a[6]["settings"];
    const json at_save = geometry_before(events, 6);
    EXPECT_EQ(saved["center_x"], at_save["x"].get<int>() + at_save["width"].get<int>() / 2);
    EXPECT_EQ(saved["center_y"], at_save["y"].get<int>() + at_save["height"].get<int>() / 2);
    EXPECT_EQ(saved["monitor_width"], 1280);

    // Reset: refused to every page by the permission lists; called natively
    // it clears the position in the file.
    EXPECT_FALSE(a[7]["ok"].get<bool>()) << a[7];
    EXPECT_TRUE(a[8]["ok"].get<bool>()) << a[8];
    const json after = a[8]["settings"]["ui"];
    EXPECT_TRUE(!after.contains("widget_position") || after["widget_position"].is_null()) << after;

    // Setup mode: 480 x 580 centred on the 1280 x 900 screen, listed in the
    // taskbar and no longer above other windows; widget mode undoes the
    // last two and keeps the position.
    EXPECT_TRUE(a[9]["ok"].get<bool>()) << a[9];
    const json setup = geometry_before(events, 10);
    EXPECT_EQ(setup["width"], 480);
    EXPECT_EQ(setup["height"], 580);
    EXPECT_EQ(setup["x"], 400);
    EXPECT_EQ(setup["y"], 160);
    EXPECT_FALSE(setup["onTop"].get<bool>());
    EXPECT_FALSE(setup["skipTaskbar"].get<bool>());
    const json floating = geometry_before(events, 11);
    EXPECT_EQ(floating["width"], 220);
    EXPECT_EQ(floating["height"], 40);
    EXPECT_EQ(floating["x"], 400);
    EXPECT_EQ(floating["y"], 160);
    EXPECT_TRUE(floating["onTop"].get<bool>());
    EXPECT_TRUE(floating["skipTaskbar"].get<bool>());

    auto ui = [&](int step) { return a[step]["settings"]["ui"]; };
    auto at = [&](int step) { return geometry_before(events, step); };

    // Hiding is refused to the pill's page by its permission list; native
    // callers hide it, and showing it again keeps it where it was.
    EXPECT_FALSE(a[11]["ok"].get<bool>()) << a[11];
    EXPECT_TRUE(at(12)["visible"].get<bool>());
    EXPECT_FALSE(at(13)["visible"].get<bool>());
    EXPECT_TRUE(a[13]["ok"].get<bool>()) << a[13];
    EXPECT_TRUE(at(14)["visible"].get<bool>());
    EXPECT_EQ(at(14)["x"], 400);
    EXPECT_EQ(at(14)["y"], 160);

    // The overlay setting: a missing argument changes nothing; off saves and
    // hides, and the page's show is then skipped; on saves and shows.
    EXPECT_EQ(a[14]["value"],
              "invalid args `visible` for command `set_overlay_visible`: command set_overlay_visible missing required "
              "key visible");
    EXPECT_TRUE(ui(14)["show_overlay"].get<bool>());
    EXPECT_TRUE(a[15]["ok"].get<bool>()) << a[15];
    EXPECT_FALSE(ui(15)["show_overlay"].get<bool>());
    EXPECT_FALSE(at(16)["visible"].get<bool>());
    EXPECT_TRUE(a[16]["ok"].get<bool>()) << a[16];
    EXPECT_FALSE(at(17)["visible"].get<bool>());
    EXPECT_TRUE(ui(17)["show_overlay"].get<bool>());
    EXPECT_TRUE(at(18)["visible"].get<bool>());

    // Locking saves, tells both pages and moves the pill to the default
    // spot (centred, 12 px above the bottom); unlocking leaves it there.
    EXPECT_TRUE(ui(18)["lock_position"].get<bool>());
    EXPECT_EQ(at(19)["x"], 530);
    EXPECT_EQ(at(19)["y"], 900 - 12 - 40);
    EXPECT_EQ(a[19]["value"], true);
    EXPECT_FALSE(ui(20)["lock_position"].get<bool>());
    EXPECT_EQ(at(21)["y"], 848);
    EXPECT_EQ(a[21]["value"], false);
    std::multiset<std::string> heard;
    for (const auto &e : with_key(events, "lockEvent"))
        heard.insert(e["value"]["label"].get<std::string>() + " " + e["value"]["payload"].dump());
    EXPECT_EQ(heard, (std::multiset<std::string>{"dashboard true", "main true", "dashboard false", "main false"}));

    // Cursor follow on an X11 session: both ways are saved and read back.
    EXPECT_FALSE(ui(23)["follow_cursor_to_monitor"].get<bool>());
    EXPECT_EQ(a[24]["value"], false);
    EXPECT_TRUE(a[25]["ok"].get<bool>()) << a[25];
    EXPECT_EQ(a[26]["value"], true);

    // Zones: both record forms are taken; without input zones the input
    // store is emptied; a refused call leaves the stores as they were.
    EXPECT_TRUE(a[27]["ok"].get<bool>()) << a[27];
    EXPECT_EQ(a[27]["native"]["pointerZones"], 2);
    EXPECT_EQ(a[27]["native"]["inputZones"], 3);
    EXPECT_TRUE(a[28]["ok"].get<bool>()) << a[28];
    EXPECT_EQ(a[28]["native"]["pointerZones"], 5);
    EXPECT_TRUE(a[28]["native"]["inputZones"].is_null());
    EXPECT_EQ(a[29]["value"], "Invalid widget interaction regions");
    EXPECT_EQ(a[29]["native"]["pointerZones"], 5);
    EXPECT_EQ(a[30]["value"],
              "invalid args `zones` for command `set_widget_cursor_zones`: invalid length 3, expected struct "
              "CursorZone with 5 elements");
    EXPECT_EQ(a[31]["value"], "Widget interaction regions require the widget window");
    EXPECT_FALSE(a[31]["native"]["dragging"].get<bool>());
    EXPECT_TRUE(a[32]["native"]["dragging"].get<bool>());

    // A pill off every monitor comes back to its saved place when surfaced
    // (the centre saved at step 22), and says so in the log.
    EXPECT_EQ(at(34)["x"], 5000);
    EXPECT_EQ(at(35)["x"], 530);
    EXPECT_EQ(at(35)["y"], 848);
    EXPECT_TRUE(at(35)["onTop"].get<bool>());
    EXPECT_NE(o.err.find("surface_widget_window: pill center (5110, 5020) was off every monitor; re-anchored to (530, "
                         "848)"),
              std::string::npos)
            << o.err;

    // A notice shows a hidden pill.
    EXPECT_FALSE(at(36)["visible"].get<bool>());
    EXPECT_TRUE(a[36]["ok"].get<bool>()) << a[36];
    EXPECT_TRUE(at(37)["visible"].get<bool>());
}
