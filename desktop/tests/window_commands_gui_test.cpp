// The pill commands as the page sends them, under Xvfb with no window
// manager: the probe dispatches them through the bridge and reports each
// answer, the pill's geometry and the settings file.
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

std::vector<std::string> xvfb(std::vector<std::string> args) {
    std::vector<std::string> all{"xvfb-run", "-a", "-s", "-screen 0 1280x900x24"};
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

TEST(WindowCommandsGui, PillCommandsThroughTheBridge) {
    Sandbox box("window_commands_gui");
    const Outcome o = run(xvfb({QUILLORY_WINDOW_PROBE}), box.root() / "out" / "stderr.txt");
    const auto events = box.events();
    ASSERT_EQ(exit_code(o), 0) << o.err;
    const auto a = answers(events);
    ASSERT_EQ(a.size(), 10u) << o.err;

    // Widget mode: 220 wide (GTK keeps the webview window at least 50 tall
    // under Xvfb, so the height is not checked).
    EXPECT_TRUE(a[0]["ok"].get<bool>()) << a[0];
    const json widget = geometry_before(events, 1);
    ASSERT_TRUE(widget.is_object());
    EXPECT_EQ(widget["width"], 220);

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
}
