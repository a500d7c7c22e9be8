// The program with its global shortcuts under Xvfb: setup registers the
// activate shortcut, a settings change adds the correction shortcut, and key
// presses typed with XTEST reach the program's handler: the correction
// shortcut does not surface the pill, the activate shortcut does.
#include "support/probe_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace test_support::probe;

TEST(ShortcutsGlobalGui, ActivateShortcutSurfacesThePill) {
    Sandbox box("shortcuts_global_gui");
    setenv("XDG_SESSION_TYPE", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("SPDLOG_LEVEL", "debug", 1);
    const Outcome o = run({test_support::with_xvfb(), "-s", "-screen 0 1280x900x24", QUILLORY_SHORTCUTS_PROBE},
                          box.root() / "out" / "stderr.txt");
    ASSERT_EQ(exit_code(o), 0) << o.err;
    const auto events = box.events();

    const auto at_setup = with_key(events, "registeredAtSetup");
    ASSERT_EQ(at_setup.size(), 1u) << o.err;
    EXPECT_EQ(at_setup[0]["value"], json::array({"Control+Shift+Space"}));

    const auto again = with_key(events, "reregistered");
    ASSERT_EQ(again.size(), 1u) << o.err;
    EXPECT_EQ(again[0]["value"]["ok"], true);
    EXPECT_EQ(again[0]["value"]["registered"], json::array({"Control+Shift+Space", "Control+Alt+K"}));

    const auto before = with_key(events, "pillBeforeShortcuts");
    ASSERT_EQ(before.size(), 1u) << o.err;
    EXPECT_EQ(before[0]["value"]["visible"], false);

    const auto after = with_key(events, "pillAfterShortcuts");
    ASSERT_EQ(after.size(), 1u) << o.err;
    EXPECT_EQ(after[0]["value"]["visible"], true) << o.err;
    // Only the activate press went the pill's way; the correction press
    // went to history correction.
    EXPECT_EQ(after[0]["value"]["triggered"],
              json::array({"Global shortcut triggered: Shortcut { modifiers: Control|Shift, key: Space }"}))
        << o.err;
}
