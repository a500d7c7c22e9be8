// The dashboard's Shortcuts page inside the program's own webview under
// Xvfb: a push-to-talk capture typed with XTEST keys lands in the settings
// file, with the key listener paused once and resumed once around it, the
// page shows the listener's state, and the title bar's Close hides the
// dashboard (see shortcuts_page_probe/probe_main.cpp); the window's focus
// reaches the page as its focus event. The page's picture
// is kept in test-output/dashboard of the build tree.
#include "support/probe_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

using namespace test_support::probe;

namespace {

std::vector<std::string> xvfb(std::vector<std::string> args) {
    std::vector<std::string> all{test_support::with_xvfb(), "-s", "-screen 0 1280x900x24"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

TEST(ShortcutsPageGui, CaptureTypedWithXKeysIsSavedBetweenOnePauseAndOneResumeAndCloseHides) {
    Sandbox box("shortcuts_page_gui");
    const Outcome o = run(xvfb({QUILLORY_SHORTCUTS_PAGE_PROBE}), box.root() / "out" / "stderr.txt");
    const auto events = box.events();
    ASSERT_EQ(exit_code(o), 0) << o.err;
    ASSERT_TRUE(with_key(events, "failed").empty()) << with_key(events, "failed")[0] << o.err;

    // The page read the listener's state before the capture.
    ASSERT_EQ(with_key(events, "status").size(), 1u) << o.err;
    EXPECT_FALSE(with_key(events, "status")[0]["value"].get<std::string>().empty());

    // Giving the window the X keyboard focus reached the page as a focus
    // event: the dashboard's refresh on focus and the pages' re-reads hang on it.
    EXPECT_FALSE(with_key(events, "windowFocus").empty());

    // What the keys made, as the page showed it and as the program stored it.
    ASSERT_EQ(with_key(events, "captured").size(), 1u) << o.err;
    EXPECT_EQ(with_key(events, "captured")[0]["value"], "Ctrl+J");
    const auto saved = with_key(events, "saved");
    ASSERT_EQ(saved.size(), 1u) << o.err;
    EXPECT_EQ(saved[0]["value"]["shortcut"], "Ctrl+J");
    EXPECT_FALSE(saved[0]["value"]["status"].get<std::string>().empty());
    const auto settings = with_key(events, "settings");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0]["value"]["hotkeys"]["push_to_talk"], "Control+KeyJ") << settings[0];

    // One pause before the save, one resume after it, nothing else.
    std::vector<std::string> commands;
    for (const auto &e : with_key(events, "command")) commands.push_back(e["value"]["cmd"].get<std::string>());
    EXPECT_EQ(commands, (std::vector<std::string>{"pause_hotkey_listener", "set_push_to_talk_key", "resume_hotkey_listener",
                                                  "plugin:window|close"}));
    EXPECT_EQ(with_key(events, "command")[1]["value"]["args"], json({{"key", "Control+KeyJ"}}));

    // The title bar's Close hid the dashboard; it was not destroyed.
    const auto after = with_key(events, "dashboardAfterClose");
    ASSERT_EQ(after.size(), 1u) << o.err;
    EXPECT_EQ(after[0]["value"], json({{"exists", true}, {"visible", false}}));

    const fs::path png = box.root() / "out" / "shortcuts.png";
    ASSERT_TRUE(fs::exists(png));
    EXPECT_GT(fs::file_size(png), 1000u);
    const fs::path shots = fs::path(std::getenv("QUILLORY_BINARY_DIR")) / "test-output" / "dashboard";
    fs::create_directories(shots);
    fs::copy_file(png, shots / "shortcuts-in-program.png", fs::copy_options::overwrite_existing);
}

}  // namespace
