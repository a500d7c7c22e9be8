// The program's two windows under a real X server (Xvfb) with the real
// WebKit and the embedded page: one run of the program built for tests
// checks the page, the command bridge, the permission table, events and
// the navigation policy from both windows at once.
#include "support/probe_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string refusal(const std::string &command) { return "Command " + command + " not allowed by ACL"; }

// One run of the program serves every check below: starting WebKit twice
// over would only make the suite slower.
struct ProbeRun {
    fs::path out;
    int status = -1;
    json results;
    const json &window(const char *label) const { return results[label]; }
};

void both_windows_show_the_embedded_page(const ProbeRun &run) {
    const fs::path &out_ = run.out;
    const json &results_ = run.results;
    const auto window = [&](const char *label) -> const json & { return run.window(label); };
    EXPECT_EQ(results_["finish"], "complete") << results_.dump(2);
    for (const char *label : {"main", "dashboard"}) {
        SCOPED_TRACE(label);
        EXPECT_EQ(window(label)["loaded"], "quillory-app://localhost/index.html");
        EXPECT_EQ(window(label)["snapshot"], "ok");
        const auto png = out_ / (std::string(label) + ".png");
        ASSERT_TRUE(fs::exists(png));
        EXPECT_GT(fs::file_size(png), 1000u);  // a picture of a rendered page, not an empty surface
    }
}

void commands_round_trip_under_each_windows_permissions(const ProbeRun &run) {
    const auto window = [&](const char *label) -> const json & { return run.window(label); };
    EXPECT_EQ(window("main")["label"], json({{"ok", "main"}}));
    EXPECT_EQ(window("dashboard")["label"], json({{"ok", "dashboard"}}));
    // A command of the other window's list.
    EXPECT_EQ(window("main")["forbidden"], json({{"error", refusal("get_settings")}}));
    EXPECT_EQ(window("dashboard")["forbidden"], json({{"error", refusal("start_recording")}}));
    for (const char *label : {"main", "dashboard"}) {
        SCOPED_TRACE(label);
        // Registered, but denied to every page.
        EXPECT_EQ(window(label)["denied"], json({{"error", refusal("transcribe")}}));
        EXPECT_EQ(window(label)["unknown"], json({{"error", refusal("no_such_command")}}));
        // Admitted; its subsystem answers once it is built.
        EXPECT_EQ(window(label)["badEvent"]["error"].get<std::string>().substr(0, 17), "Event name must i");
    }
    // The dashboard's alone; no reply of the service has asked for an update.
    EXPECT_EQ(window("dashboard")["updateState"],
              json({{"ok", {{"required", false}, {"minVersion", nullptr}, {"currentVersion", "4.1.21"}}}}));
    EXPECT_EQ(window("main")["updateState"], json({{"error", refusal("get_app_update_state")}}));
    EXPECT_EQ(window("dashboard")["version"], json({{"ok", "4.1.21"}}));
    EXPECT_EQ(window("main")["version"], json({{"error", refusal("plugin:app|version")}}));
    // Run from the build tree: no installer lists this program.
    EXPECT_EQ(window("dashboard")["packageType"], json({{"ok", nullptr}}));
    EXPECT_EQ(window("main")["packageType"], json({{"error", refusal("plugin:app|bundle_type")}}));
    EXPECT_EQ(window("dashboard")["badArgs"],
              json({{"error", "invalid args `theme` for command `broadcast_theme_change`: command "
                              "broadcast_theme_change missing required key theme"}}));
    EXPECT_EQ(window("main")["badArgs"], json({{"error", refusal("broadcast_theme_change")}}));
    const std::string too_deep = "Invalid IPC message: arguments nested deeper than 128 levels";
    for (const char *label : {"main", "dashboard"}) {
        SCOPED_TRACE(label);
        EXPECT_EQ(window(label)["deepArgs"], json({{"error", too_deep}}));
        EXPECT_EQ(window(label)["deepPosted"], json({{"ok", false}, {"error", too_deep}}));
    }
    EXPECT_EQ(window("dashboard")["broadcast"], json({{"ok", nullptr}}));
}

// The program's real model selection behind the bridge: six commands for
// the dashboard, the snapshot for the pill too, nine for neither.
void model_commands_are_open_to_their_windows_only(const ProbeRun &run) {
    const std::vector<std::string> dashboard = {"select_transcription_target", "get_transcription_snapshot",
                                                "get_model_operation",         "cancel_model_operation",
                                                "get_models",                  "delete_model"};
    const std::vector<std::string> neither = {"download_model",         "load_model",           "set_transcription_mode",
                                              "set_cloud_language",     "get_transcription_mode", "any_model_downloaded",
                                              "is_model_loaded",        "set_cloud_provider",   "get_cloud_provider"};
    const json &pill = run.window("main")["models"];
    const json &dash = run.window("dashboard")["models"];
    ASSERT_EQ(pill.size(), 15u);
    ASSERT_EQ(dash.size(), 15u);
    for (const auto &name : neither) {
        EXPECT_EQ(pill[name], json({{"error", refusal(name)}})) << name;
        EXPECT_EQ(dash[name], json({{"error", refusal(name)}})) << name;
    }
    for (const auto &name : dashboard) {
        EXPECT_NE(dash[name], json({{"error", refusal(name)}})) << name;
        if (name != "get_transcription_snapshot") {
            EXPECT_EQ(pill[name], json({{"error", refusal(name)}})) << name;
        }
    }
    EXPECT_TRUE(pill["get_transcription_snapshot"]["ok"].contains("revision")) << pill["get_transcription_snapshot"];
    EXPECT_TRUE(dash["get_transcription_snapshot"]["ok"].contains("readiness"));
    EXPECT_EQ(dash["select_transcription_target"],
              json({{"error", {{"code", "INVALID_REQUEST_ID"}, {"message", "Invalid model request ID."},
                               {"recovery", "retry"}}}}));
    EXPECT_EQ(dash["delete_model"], json({{"error", {{"code", "MODEL_UNKNOWN"}, {"message", "Unknown speech model."},
                                                     {"recovery", "resolve-locally"}}}}));
    EXPECT_EQ(dash["get_model_operation"], json({{"ok", nullptr}}));
    EXPECT_EQ(dash["get_models"]["ok"].size(), 6u);
}

void events_reach_the_listeners_of_every_window(const ProbeRun &run) {
    const auto window = [&](const char *label) -> const json & { return run.window(label); };
    for (const char *label : {"main", "dashboard"}) {
        SCOPED_TRACE(label);
        EXPECT_EQ(window(label)["event"], json({{"from", "worker"}}));
        EXPECT_EQ(window(label)["theme"], "light");
    }
}

void pages_cannot_leave_or_open_windows(const ProbeRun &run) {
    const auto window = [&](const char *label) -> const json & { return run.window(label); };
    for (const char *label : {"main", "dashboard"}) {
        SCOPED_TRACE(label);
        EXPECT_EQ(window(label)["windowOpen"], true);
        EXPECT_EQ(window(label)["inlineScriptRan"], false);
        EXPECT_EQ(window(label)["violation"].get<std::string>().substr(0, 10), "script-src");
        const json &nav = window(label)["afterNavigation"];
        EXPECT_EQ(nav["after"], nav["before"]);
        EXPECT_EQ(window(label)["finalUri"], "quillory-app://localhost/index.html");
    }
    // The shell's own record of what it refused: a script navigation and a
    // real pointer click on a link that opens a new window, in each window
    // (the probe clicks again when a click went nowhere, so a refusal may
    // repeat).
    std::set<std::string> refused;
    for (const json &r : run.results["refusals"])
        refused.insert(r["label"].get<std::string>() + " " + r["kind"].get<std::string>() + " " + r["url"].get<std::string>());
    EXPECT_EQ(refused, (std::set<std::string>{"main navigation https://example.com/outside",
                                                   "main new-window https://example.com/tab",
                                                   "dashboard navigation https://example.com/outside",
                                                   "dashboard new-window https://example.com/tab"}));
}

TEST(WebviewShellGui, TwoWindowsShowThePageAndTalkToTheNativeSide) {
    // Private XDG folders, and no crash report leaves the machine.
    const test_support::probe::Sandbox box("webview_shell_gui");
    ProbeRun run;
    run.out = box.root() / "out";
    run.status = test_support::probe::run({test_support::with_xvfb(), "-s", "-screen 0 1280x900x24", QUILLORY_SHELL_PROBE,
                                           run.out.string()},
                                          box.root() / "stderr.txt")
                         .status;
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
    std::ifstream in(run.out / "results.json");
    ASSERT_TRUE(in) << "no results in " << run.out;
    run.results = json::parse(in, nullptr, false);
    ASSERT_TRUE(run.results.is_object());
    {
        SCOPED_TRACE("page");
        both_windows_show_the_embedded_page(run);
    }
    {
        SCOPED_TRACE("commands");
        commands_round_trip_under_each_windows_permissions(run);
    }
    {
        SCOPED_TRACE("model commands");
        model_commands_are_open_to_their_windows_only(run);
    }
    {
        SCOPED_TRACE("events");
        events_reach_the_listeners_of_every_window(run);
    }
    {
        SCOPED_TRACE("navigation");
        pages_cannot_leave_or_open_windows(run);
    }
}

}  // namespace
