// The correction of the last dictation in the program itself, under Xvfb
// with the real WebKit page and bridge: the correction shortcut set through
// the command table and pressed with XTEST brings the hidden dashboard
// forward with the input focus before the page hears
// "correct-last-dictation"; the pill's page may ask for the same through the
// bridge; without a dashboard window the call fails and nothing is sent.
#include "support/probe_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace test_support::probe;

TEST(HistoryGui, TheCorrectionShortcutAndThePillOpenTheCorrectionInAFocusedDashboard) {
    Sandbox box("history_gui");
    setenv("XDG_SESSION_TYPE", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    const Outcome o = run({test_support::with_xvfb(), "-s", "-screen 0 1280x900x24", QUILLORY_HISTORY_PROBE},
                          box.root() / "out" / "stderr.txt");
    ASSERT_EQ(exit_code(o), 0) << o.err;
    const auto events = box.events();
    auto value = [&](const std::string &key, std::size_t index = 0) -> json {
        const auto found = with_key(events, key);
        return index < found.size() ? found[index]["value"] : json();
    };

    ASSERT_EQ(value("finish")["why"], "complete") << o.err;
    EXPECT_EQ(value("shortcutSet"), json({{"ok", "Alt+Shift+J"}}));

    // Hidden before each request, shown and focused when the event went out.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(value("hidden", i)["visible"], false);
        EXPECT_EQ(value("event", i), json({{"index", i + 1}, {"dashboard", {{"exists", true}, {"visible", true}, {"focused", true}}}}));
    }
    // The dashboard's page heard both; the pill's call went through the bridge.
    EXPECT_EQ(with_key(events, "dashboard.heard").size(), 2u);
    EXPECT_EQ(value("main.fromPill"), json({{"ok", nullptr}}));

    // No dashboard window: refused, and no third event.
    EXPECT_EQ(value("main.withoutDashboard"), json({{"error", "Dashboard is not available"}}));
    EXPECT_EQ(value("finish")["events"], 2);
    EXPECT_EQ(with_key(events, "main.heard").size(), 2u);
    // The pill may not read the history.
    EXPECT_EQ(value("main.denied"), json({{"error", "Command get_history_page not allowed by ACL"}}));
}
