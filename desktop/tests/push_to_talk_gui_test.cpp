// The program under Xvfb with its X11 key listener: holding the default
// push-to-talk shortcut, typed with XTEST, surfaces the hidden pill and the
// pill's page receives "push-to-talk-start" with the press's session id.
#include "support/probe_run.h"

#include <gtest/gtest.h>

using namespace test_support::probe;

// The probe runs as a child process under an X server of its own, so this test judges only its
// exit code, its stderr and the events it left in the sandbox.
TEST(PushToTalkGui, HoldingTheShortcutSurfacesThePillAndTellsThePage) {
    Sandbox box("push_to_talk_gui");
    // The child inherits this environment, so both variables must be settled before run(): an
    // inherited WAYLAND_DISPLAY could point it at the developer's own compositor.
    setenv("XDG_SESSION_TYPE", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("SPDLOG_LEVEL", "debug", 1);
    const Outcome o = run({test_support::with_xvfb(), "-s", "-screen 0 1280x900x24", QUILLORY_PUSH_TO_TALK_PROBE},
                          box.root() / "out" / "stderr.txt");
    ASSERT_EQ(exit_code(o), 0) << o.err;
    const auto events = box.events();

    const auto before = with_key(events, "beforePress");
    ASSERT_EQ(before.size(), 1u) << o.err;
    EXPECT_EQ(before[0]["value"]["visible"], false);
    EXPECT_EQ(before[0]["value"]["status"]["push_to_talk_key"], "Control+Alt");

    const auto live = with_key(events, "listenerLive");
    ASSERT_EQ(live.size(), 1u) << o.err;
    // True means the probe saw Alt among the listener's held keys before it pressed Control. A
    // false here points at the listener, not at the combo logic.
    EXPECT_EQ(live[0]["value"], true) << o.err;

    const auto after = with_key(events, "afterPress");
    ASSERT_EQ(after.size(), 1u) << o.err;
    EXPECT_EQ(after[0]["value"]["visible"], true) << o.err;
    const auto &received = after[0]["value"]["received"];
    ASSERT_FALSE(received.empty()) << o.err;
    const auto id = received[0]["payload"]["sessionId"];
    ASSERT_TRUE(id.is_string()) << received.dump();
    EXPECT_EQ(id.get<std::string>().size(), 36u);
    bool pill_heard = false;
    for (const auto &r : received) {
        EXPECT_EQ(r["payload"]["sessionId"], id);
        // Several pages may hear the press in varying order, so the pill's record is looked for
        // anywhere in the list.
        pill_heard = pill_heard || r["label"] == "main";
    }
    EXPECT_TRUE(pill_heard) << received.dump();
    EXPECT_NE(o.err.find("Push-to-talk activated"), std::string::npos);
}
