// The X11 key listener on a real X server (Xvfb with the test window
// manager): key and button presses made with XTEST reach the listener under
// their physical key names and drive the push-to-talk state machine, also
// while a global shortcut is grabbed; without a display the listener fails
// and says why.
#include "audio/capture.h"
#include "commands/audio.h"
#include "commands/recording.h"
#include "platform/global_shortcut/global_shortcuts.h"
#include "platform/key_listener/key_listener.h"
#include "support/claim.h"
#include "utils/push_to_talk.h"
#include "utils/push_to_talk/linux.h"

#include "support/env_guard.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"
#include "support/x11/session.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

// Xlib's macros (None, Bool, …) clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace ptt = utils::push_to_talk;
namespace kl = platform::key_listener;
using platform::shell::Json;
using test_support::EnvGuard;
using test_support::EventRecorder;

// A client that types with XTEST.
class Typist {
public:
    Typist() : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("cannot open the test display");
    }
    ~Typist() { XCloseDisplay(display_); }
    void key(KeySym sym, bool down) {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        ASSERT_NE(code, 0) << XKeysymToString(sym);
        XTestFakeKeyEvent(display_, code, down ? True : False, 0);
        XSync(display_, False);
    }
    void tap(KeySym sym) {
        key(sym, true);
        key(sym, false);
    }
    void button(unsigned number, bool down) {
        XTestFakeButtonEvent(display_, number, down ? True : False, 0);
        XSync(display_, False);
    }
    void move(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, 0);
        XSync(display_, False);
    }

private:
    Display *display_;
};

// Runs a platform listener on a thread of its own, recording what it hears.
class Heard {
public:
    Heard() {
        auto opened = kl::Listener::open();
        if (!opened) throw std::runtime_error(opened.error());
        listener_ = std::move(*opened);
        thread_ = std::thread([this] {
            outcome_ = listener_->run([this](const kl::Event &e) {
                switch (e.kind) {
                case kl::EventKind::key_press: events.record("press", std::string(e.key)); break;
                case kl::EventKind::key_release: events.record("release", std::string(e.key)); break;
                case kl::EventKind::button_press: events.record("button-press", e.button.number); break;
                case kl::EventKind::button_release: events.record("button-release", e.button.number); break;
                }
            });
        });
    }
    ~Heard() {
        listener_->stop();
        thread_.join();
    }
    // The server starts recording a moment after run() asked it to: a
    // marker key typed until it comes back shows the recording is live.
    void settle(Typist &typist) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do typist.tap(XK_Pause);
        while (!events.wait_for("release", 1, std::chrono::milliseconds(200)) && std::chrono::steady_clock::now() < until);
        ASSERT_EQ(events.count("release"), 1u);
        events.clear();
    }
    EventRecorder events;
    std::expected<void, std::string> outcome_;

private:
    std::unique_ptr<kl::Listener> listener_;
    std::thread thread_;
};

// A stop that comes while run() is still asking the server to record ends
// the run all the same: a quit soon after start-up once waited for good for
// a key listener whose disable had reached the server before its enable.
TEST(PushToTalkX11, AStopWhileTheRecordingBeginsEndsTheRun) {
    test_support::x11::Desk desk;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        auto opened = kl::Listener::open();
        ASSERT_TRUE(opened) << opened.error();
        std::shared_ptr<kl::Listener> listener = std::move(*opened);
        auto ended = std::make_shared<std::promise<std::expected<void, std::string>>>();
        auto outcome = ended->get_future();
        std::thread thread([listener, ended] { ended->set_value(listener->run([](const kl::Event &) {})); });
        // Stops at different points of the start: at once, or after the
        // runner had a turn.
        for (int turn = 0; turn < round % 4; ++turn) std::this_thread::yield();
        listener->stop();
        // A bound for the broken case, not a timing: a run that missed its
        // stop never ends, and its thread is left to the process's end.
        if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            thread.detach();
            FAIL() << "run() did not end after stop()";
        }
        thread.join();
        EXPECT_TRUE(outcome.get());
    }
}

// Every key the shortcuts page can record, as X types it: the listener's
// name and the name the state machine (and the settings) use.
struct PageKey {
    KeySym sym;
    const char *listener;
    const char *name;
};
const PageKey PAGE_KEYS[] = {
        {XK_a, "KeyA", "KeyA"}, {XK_b, "KeyB", "KeyB"}, {XK_c, "KeyC", "KeyC"}, {XK_d, "KeyD", "KeyD"},
        {XK_e, "KeyE", "KeyE"}, {XK_f, "KeyF", "KeyF"}, {XK_g, "KeyG", "KeyG"}, {XK_h, "KeyH", "KeyH"},
        {XK_i, "KeyI", "KeyI"}, {XK_j, "KeyJ", "KeyJ"}, {XK_k, "KeyK", "KeyK"}, {XK_l, "KeyL", "KeyL"},
        {XK_m, "KeyM", "KeyM"}, {XK_n, "KeyN", "KeyN"}, {XK_o, "KeyO", "KeyO"}, {XK_p, "KeyP", "KeyP"},
        {XK_q, "KeyQ", "KeyQ"}, {XK_r, "KeyR", "KeyR"}, {XK_s, "KeyS", "KeyS"}, {XK_t, "KeyT", "KeyT"},
        {XK_u, "KeyU", "KeyU"}, {XK_v, "KeyV", "KeyV"}, {XK_w, "KeyW", "KeyW"}, {XK_x, "KeyX", "KeyX"},
        {XK_y, "KeyY", "KeyY"}, {XK_z, "KeyZ", "KeyZ"},
        {XK_0, "Num0", "Num0"}, {XK_1, "Num1", "Num1"}, {XK_2, "Num2", "Num2"}, {XK_3, "Num3", "Num3"},
        {XK_4, "Num4", "Num4"}, {XK_5, "Num5", "Num5"}, {XK_6, "Num6", "Num6"}, {XK_7, "Num7", "Num7"},
        {XK_8, "Num8", "Num8"}, {XK_9, "Num9", "Num9"},
        {XK_KP_Insert, "Kp0", "Numpad0"}, {XK_KP_End, "Kp1", "Numpad1"}, {XK_KP_Down, "Kp2", "Numpad2"},
        {XK_KP_Next, "Kp3", "Numpad3"}, {XK_KP_Left, "Kp4", "Numpad4"}, {XK_KP_Begin, "Kp5", "Numpad5"},
        {XK_KP_Right, "Kp6", "Numpad6"}, {XK_KP_Home, "Kp7", "Numpad7"}, {XK_KP_Up, "Kp8", "Numpad8"},
        {XK_KP_Prior, "Kp9", "Numpad9"}, {XK_KP_Add, "KpPlus", "NumpadAdd"},
        {XK_KP_Subtract, "KpMinus", "NumpadSubtract"}, {XK_KP_Multiply, "KpMultiply", "NumpadMultiply"},
        {XK_KP_Divide, "KpDivide", "NumpadDivide"}, {XK_KP_Delete, "KpDecimal", "NumpadDecimal"},
        {XK_KP_Enter, "KpReturn", "NumpadEnter"},
        {XK_F1, "F1", "F1"}, {XK_F2, "F2", "F2"}, {XK_F3, "F3", "F3"}, {XK_F4, "F4", "F4"}, {XK_F5, "F5", "F5"},
        {XK_F6, "F6", "F6"}, {XK_F7, "F7", "F7"}, {XK_F8, "F8", "F8"}, {XK_F9, "F9", "F9"}, {XK_F10, "F10", "F10"},
        {XK_F11, "F11", "F11"}, {XK_F12, "F12", "F12"},
        {XK_Escape, "Escape", "Escape"}, {XK_Tab, "Tab", "Tab"}, {XK_Return, "Return", "Return"},
        {XK_space, "Space", "Space"}, {XK_BackSpace, "BackSpace", "BackSpace"},
        {XK_grave, "BackQuote", "BackQuote"}, {XK_minus, "Minus", "Minus"}, {XK_equal, "Equal", "Equal"},
        {XK_bracketleft, "BracketLeft", "BracketLeft"}, {XK_bracketright, "BracketRight", "BracketRight"},
        {XK_backslash, "Backslash", "Backslash"}, {XK_semicolon, "Semicolon", "Semicolon"},
        {XK_apostrophe, "Quote", "Quote"}, {XK_comma, "Comma", "Comma"}, {XK_period, "Period", "Period"},
        {XK_slash, "Slash", "Slash"}, {XK_Left, "LeftArrow", "LeftArrow"}, {XK_Right, "RightArrow", "RightArrow"},
        {XK_Up, "UpArrow", "UpArrow"}, {XK_Down, "DownArrow", "DownArrow"},
        {XK_Control_L, "ControlLeft", "Control"}, {XK_Control_R, "ControlRight", "Control"},
        {XK_Shift_L, "ShiftLeft", "Shift"}, {XK_Shift_R, "ShiftRight", "Shift"}, {XK_Alt_L, "Alt", "Alt"},
        {XK_Super_L, "MetaLeft", "Meta"}, {XK_Super_R, "MetaRight", "Meta"},
};

TEST(PushToTalkX11, EveryKeyThePageRecordsIsNamedByItsPhysicalKey) {
    test_support::x11::Desk desk;
    Typist typist;
    Heard heard;
    heard.settle(typist);
    for (const auto &k : PAGE_KEYS) {
        typist.tap(k.sym);
        ASSERT_TRUE(heard.events.wait_for("release")) << k.listener;
        const auto events = heard.events.events();
        ASSERT_EQ(events.size(), 2u) << k.listener;
        EXPECT_EQ(events[0].name, "press");
        EXPECT_EQ(events[0].payload, k.listener);
        EXPECT_EQ(events[1].payload, k.listener);
        EXPECT_EQ(ptt::key_name_of_listener_key(k.listener), k.name);
        heard.events.clear();
    }
    // The right Alt key is AltGr, which the state machine counts as Alt.
    typist.tap(XK_Alt_R);
    ASSERT_TRUE(heard.events.wait_for("release"));
    const auto alt = heard.events.payloads("press").front().get<std::string>();
    EXPECT_TRUE(alt == "AltGr" || alt == "Alt") << alt;
    EXPECT_EQ(ptt::key_name_of_listener_key(alt), "Alt");
}

TEST(PushToTalkX11, ModifiersAndLocksDoNotRenameKeysAndOnlyButtonsPassBesideKeys) {
    test_support::x11::Desk desk;
    Typist typist;
    Heard heard;
    heard.settle(typist);

    typist.key(XK_Shift_L, true);
    typist.tap(XK_a);
    typist.key(XK_Shift_L, false);
    typist.tap(XK_Num_Lock);
    typist.tap(XK_KP_Begin);  // 5 now, with Num Lock on
    typist.tap(XK_Num_Lock);
    typist.tap(XK_Caps_Lock);
    typist.tap(XK_a);
    typist.tap(XK_Caps_Lock);
    // The pointer: motion and the wheel never come through; side buttons do.
    typist.move(10, 10);
    typist.move(200, 150);
    for (unsigned wheel : {4u, 5u, 6u, 7u}) {
        typist.button(wheel, true);
        typist.button(wheel, false);
    }
    for (unsigned side : {8u, 9u}) {
        typist.button(side, true);
        typist.button(side, false);
    }
    typist.tap(XK_Pause);  // the end marker
    ASSERT_TRUE(heard.events.wait_for("release", 9));

    std::vector<std::string> presses;
    for (const auto &p : heard.events.payloads("press")) presses.push_back(p.get<std::string>());
    EXPECT_EQ(presses, (std::vector<std::string>{"ShiftLeft", "KeyA", "NumLock", "Kp5", "NumLock", "CapsLock", "KeyA",
                                                 "CapsLock", "Pause"}));
    EXPECT_EQ(heard.events.payloads("button-press"), (std::vector<nlohmann::json>{8, 9}));
    EXPECT_EQ(heard.events.payloads("button-release"), (std::vector<nlohmann::json>{8, 9}));
    EXPECT_EQ(ptt::key_name_of_button({kl::ButtonKind::Unknown, 8}), "Mouse4");
    EXPECT_EQ(ptt::key_name_of_button({kl::ButtonKind::Unknown, 9}), "Mouse5");
}

// The application of the listener tests: main-thread work runs at once.
class InlineApp final : public ptt::AppHandle {
public:
    std::expected<void, std::string> emit(std::string_view event, const Json &payload) override {
        events.record(std::string(event), payload);
        return {};
    }
    bool has_window(std::string_view label) override { return label == "main"; }
    std::expected<void, std::string> post_to_main(std::function<void()> work) override {
        work();
        return {};
    }
    void surface_widget_window_if_hidden() override {}
    void pause_released_capture(const std::string &, bool, bool, std::string_view) override {}
    std::uint64_t now_ms() override { return commands::audio::now_ms(); }
    std::optional<std::string> appimage_path() override { return std::nullopt; }
    EventRecorder events;
};

class PushToTalkListener : public ::testing::Test {
protected:
    void SetUp() override {
        ptt::link_sessions();
        ptt::set_configured_key(std::nullopt);
        ptt::set_toggle_configured_key(std::nullopt);
        ptt::IS_PAUSED = false;
        ptt::LISTENER_RUNNING = false;
    }
    void TearDown() override {
        // Ends a listener a failed assertion left running (the X server
        // outlives the test body only when the test stops it itself).
        ptt::linux::stop_listener_linux_keyhook();
        if (auto id = ptt::shortcut_session_id()) ptt::finish_recording_session(*id);
    }
    void finish_session() {
        if (auto id = ptt::shortcut_session_id()) ptt::finish_recording_session(*id);
    }
    // A release's pause thread takes the recording registry's lock, and a
    // press that finds the lock taken is refused as busy: the next press
    // waits until the thread has ended.
    static void wait_for_release_tails() {
        ASSERT_TRUE(audio::capture::ACTIVE_RELEASE_TAILS.wait_drained_for(std::chrono::seconds(10)));
    }
    EnvGuard session_type{"XDG_SESSION_TYPE", "x11"};
    std::shared_ptr<InlineApp> app = std::make_shared<InlineApp>();
};

TEST_F(PushToTalkListener, KeyAndButtonPressesDriveTheStateMachineBesideAGrabbedShortcut) {
    test_support::x11::Desk desk;
    Typist typist;
    // The activate shortcut of the program, grabbed as setup does.
    std::atomic<int> grabbed_presses{0};
    platform::global_shortcut::GlobalShortcuts shortcuts(
            [&](const platform::global_shortcut::Shortcut &, platform::global_shortcut::ShortcutState state) {
                if (state == platform::global_shortcut::ShortcutState::pressed) ++grabbed_presses;
            });
    ASSERT_TRUE(shortcuts.register_shortcut(*platform::global_shortcut::parse("Control+Shift+Space")));

    ptt::set_configured_key("Pause");
    ASSERT_EQ(ptt::start_listener(app), true);
    ASSERT_TRUE(app->events.wait_for("ptt-hook-installed"));
    auto status = ptt::get_listener_status();
    EXPECT_EQ(status.state, "installed");
    EXPECT_TRUE(status.hook_handle_present);
    EXPECT_EQ(status.hotkey_backend, "x11-keyhook");
    // "Installed" is reported just before the recording begins: a marker
    // key typed until it comes back shows the recording is live.
    const auto live_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app->events.count("push-to-talk-start") == 0 && std::chrono::steady_clock::now() < live_until)
        typist.tap(XK_Pause);
    ASSERT_TRUE(app->events.wait_for("push-to-talk-stop"));
    // Taps still on their way find the session set, or Pause armed no more.
    ptt::set_configured_key("Control+Alt");
    ptt::set_toggle_configured_key("Control+Shift+Space");
    finish_session();
    app->events.clear();
    wait_for_release_tails();

    // The grabbed shortcut reaches both its grab and the listener.
    typist.key(XK_Control_L, true);
    typist.key(XK_Shift_L, true);
    typist.tap(XK_space);
    typist.key(XK_Shift_L, false);
    typist.key(XK_Control_L, false);
    ASSERT_TRUE(app->events.wait_for("toggle-recording-start"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (grabbed_presses == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(grabbed_presses.load(), 1);
    finish_session();

    // Push-to-talk: held, then released.
    typist.key(XK_Control_L, true);
    typist.key(XK_Alt_L, true);
    ASSERT_TRUE(app->events.wait_for("push-to-talk-start"));
    typist.key(XK_Alt_L, false);
    ASSERT_TRUE(app->events.wait_for("push-to-talk-stop"));
    typist.key(XK_Control_L, false);
    const auto id = app->events.payloads("push-to-talk-start").front()["sessionId"];
    EXPECT_EQ(app->events.payloads("push-to-talk-stop").front()["sessionId"], id);
    finish_session();
    wait_for_release_tails();

    // A side button held as the combo.
    ptt::set_configured_key("Mouse4");
    typist.button(4, true);  // the wheel: ignored
    typist.button(4, false);
    typist.button(8, true);
    ASSERT_TRUE(app->events.wait_for("push-to-talk-start", 2));
    typist.button(8, false);
    ASSERT_TRUE(app->events.wait_for("push-to-talk-stop", 2));
    finish_session();
    wait_for_release_tails();

    // A second start resumes the thread that runs.
    test_support::LogCapture logs;
    EXPECT_EQ(ptt::start_listener(app), true);
    EXPECT_TRUE(logs.has("info Keyboard listener already running — resuming"));
    EXPECT_EQ(ptt::get_listener_status().state, "installed");
    EXPECT_EQ(app->events.count("ptt-hook-installed"), 0u);  // not again since the clear
    ptt::set_toggle_configured_key("Control+Alt+KeyR");
    typist.key(XK_Control_L, true);
    typist.key(XK_Alt_L, true);
    typist.tap(XK_r);
    ASSERT_TRUE(app->events.wait_for("toggle-recording-start", 2));
    typist.key(XK_Alt_L, false);
    typist.key(XK_Control_L, false);
    // Before the X server goes.
    ptt::linux::stop_listener_linux_keyhook();
}

TEST_F(PushToTalkListener, WithoutADisplayTheListenerFailsAndSaysWhy) {
    const test_support::claim::AbsentDisplay absent;
    EnvGuard display("DISPLAY", absent.name());
    ptt::set_configured_key("Control+Alt");
    ASSERT_EQ(ptt::start_listener(app), true);
    const auto error = app->events.wait_for_payload("ptt-hook-error");
    ASSERT_TRUE(error);
    const std::string text = error->get<std::string>();
    EXPECT_TRUE(text.starts_with("Linux keyboard listener failed: MissingDisplayError(")) << text;
    // The thread is gone before it reports, so the status is final.
    const auto status = ptt::get_listener_status();
    EXPECT_EQ(status.state, "failed");
    EXPECT_EQ(status.last_error, text);
    EXPECT_FALSE(status.hook_handle_present);
    EXPECT_FALSE(ptt::LISTENER_RUNNING.load());
}

}  // namespace
