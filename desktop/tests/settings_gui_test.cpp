// The settings and preference commands as the dashboard's page sends them,
// under Xvfb: the probe program runs a fixed list of commands through the
// real bridge and reports the answers, the events the page hears and the
// pill's visibility (see settings_probe/probe_main.cpp).
#include "support/probe_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

using namespace test_support::probe;

namespace {

std::vector<std::string> xvfb(std::vector<std::string> args) {
    std::vector<std::string> all{test_support::with_xvfb(), "-s", "-screen 0 1280x900x24"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::vector<json> values(const std::vector<json> &events, const std::string &key) {
    std::vector<json> list;
    for (const auto &e : with_key(events, key)) list.push_back(e["value"]);
    return list;
}

json file_json(const fs::path &path) {
    std::ifstream in(path);
    return in ? json::parse(in, nullptr, false) : json();
}

}  // namespace

TEST(SettingsGui, SettingsAndPreferencesThroughTheBridge) {
    Sandbox box("settings_gui");
    const Outcome o = run(xvfb({QUILLORY_SETTINGS_PROBE}), box.root() / "out" / "stderr.txt");
    const auto events = box.events();
    ASSERT_EQ(exit_code(o), 0) << o.err;
    const auto a = values(events, "answer");
    ASSERT_EQ(a.size(), 14u) << o.err;
    const auto answer = [&](std::size_t i, const std::string &cmd) {
        EXPECT_EQ(a[i]["cmd"], cmd) << i;
        return a[i];
    };

    // The gain is clamped; a boolean is refused by the argument reader.
    EXPECT_EQ(answer(0, "set_input_gain")["value"], nullptr);
    EXPECT_EQ(answer(1, "get_input_gain")["value"], 1.0);
    EXPECT_FALSE(answer(2, "set_input_gain")["ok"].get<bool>());
    EXPECT_EQ(a[2]["value"],
              "invalid args `gain` for command `set_input_gain`: invalid type: boolean `true`, expected f64");

    // Launch at login: the entry the first start wrote is removed, then
    // written again, with the start-up argument.
    EXPECT_TRUE(answer(3, "set_launch_at_login")["ok"].get<bool>()) << a[3];
    EXPECT_EQ(answer(4, "get_launch_at_login")["value"], false);
    EXPECT_TRUE(answer(5, "set_launch_at_login")["ok"].get<bool>()) << a[5];
    EXPECT_EQ(answer(6, "get_launch_at_login")["value"], true);
    std::string entry;
    for (const auto &file : fs::directory_iterator(box.root() / "config" / "autostart")) {
        std::ifstream in(file.path());
        entry.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(entry.find("\" \"--autostart\"\n"), std::string::npos) << entry;

    // Preferences answer fresh records; an unknown visibility never runs.
    EXPECT_EQ(answer(7, "set_widget_visibility")["value"]["widgetVisibility"], "hidden");
    EXPECT_EQ(answer(8, "set_widget_visibility")["value"]["widgetVisibility"], "always");
    EXPECT_EQ(answer(9, "set_preference_pill_style")["value"]["pillStyle"], "logo-only");
    EXPECT_GT(a[9]["value"]["revision"].get<int>(), a[8]["value"]["revision"].get<int>());
    EXPECT_FALSE(answer(10, "set_widget_visibility")["ok"].get<bool>());
    EXPECT_TRUE(a[10]["value"].get<std::string>().starts_with("invalid args `visibility`")) << a[10];
    EXPECT_EQ(answer(11, "update_settings")["value"], nullptr);
    const json summary = answer(12, "get_settings")["value"];
    EXPECT_EQ(summary["hotkey"], "Ctrl+Alt+D");
    EXPECT_EQ(summary["model"], "parakeet-v3");
    EXPECT_EQ(summary["auto_punctuation"], false);
    EXPECT_EQ(answer(13, "set_auto_hide_overlay_when_idle")["value"], nullptr);

    // The pill follows: hidden, surfaced, hidden by auto-hide, shown again.
    const auto checks = values(events, "check");
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_EQ(checks[0]["pillVisible"], false);
    EXPECT_EQ(checks[1]["pillVisible"], true);
    EXPECT_EQ(checks[2]["pillVisible"], false);
    EXPECT_EQ(checks[3]["pillVisible"], true);

    // What the page heard, in order: each preference event before the
    // command's own event.
    std::vector<std::string> heard;
    for (const auto &e : values(events, "event")) {
        std::string line = e["name"].get<std::string>();
        if (e["name"] == "preferences-changed") line += " " + e["payload"]["widgetVisibility"].get<std::string>() +
                                                        " " + e["payload"]["pillStyle"].get<std::string>();
        else line += " " + e["payload"].dump();
        heard.push_back(line);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{
                             "preferences-changed hidden logo-and-text",
                             "auto-hide-overlay-when-idle-changed false",
                             "preferences-changed always logo-and-text",
                             "auto-hide-overlay-when-idle-changed false",
                             "preferences-changed always logo-only",
                             "pill-style-changed \"logo-only\"",
                             "preferences-changed recording logo-only",
                             "preferences-changed always logo-only",
                             "auto-hide-overlay-when-idle-changed false",
                     }));

    // Everything reached the settings file.
    const json file = file_json(box.root() / "config" / "quillory" / "config.json");
    EXPECT_EQ(file["audio"]["input_gain"], 1.0);
    EXPECT_EQ(file["ui"]["pill_style"], "logo-only");
    EXPECT_EQ(file["ui"]["show_overlay"], true);
    EXPECT_EQ(file["ui"]["auto_hide_overlay_when_idle"], false);
    EXPECT_EQ(file["hotkeys"]["activate"], "Ctrl+Alt+D");
    EXPECT_EQ(file["transcription"]["model"], "parakeet-v3");
}
