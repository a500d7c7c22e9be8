// The shortcut key state machine through a small application (events
// recorded, the pill window present or not, main-thread work run when the
// test says), with the real recording registry on a manual clock; the
// release tail over the fake audio host with loud and quiet audio; the
// combo configuration, the portal triggers and the listener's control and
// status.
#include "audio/capture.h"
#include "audio/fake_host.h"
#include "commands/audio.h"
#include "commands/recording.h"
#include "platform/runtime/clock.h"
#include "utils/push_to_talk.h"
#include "utils/push_to_talk/linux.h"
#include "utils/push_to_talk/linux_portal_identity.h"

#include "support/env_guard.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace ptt = utils::push_to_talk;
using namespace std::chrono_literals;
using commands::recording::RECORDING_SESSIONS;
using platform::key_listener::Button;
using platform::key_listener::ButtonKind;
using platform::shell::Json;
using test_support::EnvGuard;
using test_support::LogCapture;

// The whole payload of "recording-busy" is this sentence as a plain JSON string, so a change of
// wording in the program has to be made here too.
constexpr const char *STILL_FINISHING = "Your last dictation is still finishing. Try again in a moment.";

// The application as the shortcut code sees it.
class TestApp final : public ptt::AppHandle {
public:
    std::expected<void, std::string> emit(std::string_view event, const Json &payload) override {
        // The failure comes before the recording, so an event the page did not get leaves no trace
        // in the list that tests count.
        if (emit_fails) return std::unexpected(std::string("the page is gone"));
        events.record(std::string(event), payload);
        return {};
    }
    bool has_window(std::string_view label) override { return label == "main" && window; }
    std::expected<void, std::string> post_to_main(std::function<void()> work) override {
        // Work is only queued here and waits for run_main(). The lock is needed because threads
        // other than the test's may post.
        std::lock_guard lock(mutex);
        main_queue.push_back(std::move(work));
        return {};
    }
    void surface_widget_window_if_hidden() override { ++surfaced; }
    // The program's own pause over the test's capture.
    void pause_released_capture(const std::string &id, bool intake_paused, bool immediate,
                                std::string_view reason) override {
        // Tests without audio leave capture null, and the pause then does nothing. The tail
        // fixture fills it in.
        if (capture) commands::audio::pause_released_capture(*capture, id, intake_paused, immediate, reason);
    }
    std::uint64_t now_ms() override { return commands::audio::now_ms(); }
    std::optional<std::string> appimage_path() override { return std::nullopt; }

    // Runs what was posted to the main thread, in order.
    void run_main() {
        while (true) {
            std::function<void()> work;
            {
                // The lock covers only taking the next item. The work runs unlocked because it may
                // post again, and post_to_main() locks the same non-recursive mutex. Looping until
                // the queue is empty also runs what was posted along the way.
                std::lock_guard lock(mutex);
                if (main_queue.empty()) return;
                work = std::move(main_queue.front());
                main_queue.pop_front();
            }
            work();
        }
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &e : events.events()) out.push_back(e.name);
        return out;
    }

    test_support::EventRecorder events;
    std::atomic<bool> window{true};
    std::atomic<bool> emit_fails{false};
    std::atomic<int> surfaced{0};
    std::shared_ptr<commands::audio::ManagedAudioCapture> capture;

private:
    std::mutex mutex;
    std::deque<std::function<void()>> main_queue;
};

std::vector<platform::runtime::ManualClock *> &every_clock() {
    // The vector is allocated once and not destroyed, so the clocks stay reachable for tasks that
    // still sleep on them while the process exits.
    static auto *clocks = new std::vector<platform::runtime::ManualClock *>();
    return *clocks;
}

class PushToTalk : public ::testing::Test {
protected:
    void SetUp() override {
        ptt::link_sessions();
        // A clock of its own per test: expiry tasks of earlier tests keep
        // sleeping on theirs, which must outlive them (kept for the run).
        clock = new platform::runtime::ManualClock();
        every_clock().push_back(clock);
        // The registry and the program's now_ms() share one manual clock, so a single advance()
        // moves the session expiry and the throttle of busy notices together.
        RECORDING_SESSIONS.use_clock(clock);
        commands::audio::use_wall_clock(&clock->wall());
        // Replaces the restoring of muted sound with a step that only reports success, so ending a
        // take does not touch the machine the test runs on.
        commands::audio::set_mute_restorer_for_testing([]() -> std::expected<void, std::string> { return {}; });
        // The program's threads are started here and kept, so that tests can wait for them and
        // TearDown can join them. With refuse_threads set, the spawner answers with an error as
        // the system would when it has no threads left.
        ptt::set_thread_spawner_for_testing([this](std::function<void()> work) -> std::expected<void, std::string> {
            if (refuse_threads) return std::unexpected(std::string("Resource temporarily unavailable"));
            std::lock_guard lock(threads_mutex);
            threads.emplace_back([this, work = std::move(work)] {
                work();
                // The count rises only after the work has returned, so a waiter that sees it knows
                // the thread is done with the registry and the capture.
                std::lock_guard done(threads_mutex);
                ++threads_done;
                threads_cv.notify_all();
            });
            return {};
        });
        // The combos, flags and stamps are globals of the process. What an earlier test left in
        // them would otherwise decide how the first press of this one is treated.
        ptt::set_configured_key(std::nullopt);
        ptt::set_toggle_configured_key(std::nullopt);
        ptt::IS_PAUSED = false;
        ptt::LISTENER_RUNNING = false;
        // A stamp from an earlier test's clock could hold back this test's first busy notice.
        ptt::LAST_BUSY_EMIT_MS = 0;
        // Preconditions for each test: the registry is idle and no shortcut session is left over,
        // since either would make the first press fail for a reason unrelated to the test.
        ASSERT_TRUE(RECORDING_SESSIONS.accepts_recording());
        ASSERT_EQ(ptt::shortcut_session_id(), std::nullopt);
    }

    void TearDown() override {
        // Frees the session first, so a test may end in the middle of a press.
        finish_session();
        std::vector<std::thread> started;
        {
            std::lock_guard lock(threads_mutex);
            // The threads are moved out under the lock and joined without it, because each one
            // takes threads_mutex to count itself as done; joining with the lock held would
            // deadlock.
            started.swap(threads);
        }
        for (auto &t : started) t.join();
        // The hooks are removed only after the joins: a thread still running could use the clock
        // or the mute restorer.
        ptt::set_thread_spawner_for_testing({});
        commands::audio::set_mute_restorer_for_testing({});
        commands::audio::use_wall_clock(nullptr);
        RECORDING_SESSIONS.use_clock(nullptr);
        // Checked after the joins, so a nonzero count means that some path raised it without
        // lowering it again.
        EXPECT_EQ(audio::capture::ACTIVE_RELEASE_TAILS.load(), 0u);
    }

    void key(std::string_view name, bool pressed) {
        // Handles the key and then runs what it posted, so posted events are recorded when this
        // returns. Tests that call the program's handlers directly must call run_main()
        // themselves.
        ptt::handle_key_change(app, name, pressed);
        app->run_main();
    }
    void tap(std::string_view name) {
        key(name, true);
        key(name, false);
    }

    // What the registry does when the take of the current press ends.
    void finish_session() {
        if (auto id = ptt::shortcut_session_id()) ptt::finish_recording_session(*id);
    }

    // Waits for the release-pause threads started so far to end.
    void wait_for_threads(std::size_t count) {
        std::unique_lock lock(threads_mutex);
        // The count is a total since the test began, not a number of new threads. After ten
        // seconds the wait fails the test instead of hanging it.
        ASSERT_TRUE(threads_cv.wait_for(lock, 10s, [&] { return threads_done >= count; }));
    }
    // A release-pause thread still running takes the registry's lock, and a
    // press that finds the lock taken is refused as busy: a test that
    // presses again after a release waits for the thread first.
    void wait_for_started_threads() {
        std::size_t started = 0;
        {
            // The size is read in a scope of its own because wait_for_threads() locks the same
            // mutex.
            std::lock_guard lock(threads_mutex);
            started = threads.size();
        }
        wait_for_threads(started);
    }

    platform::runtime::ManualClock *clock = nullptr;
    std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
    std::atomic<bool> refuse_threads{false};
    std::mutex threads_mutex;
    std::condition_variable threads_cv;
    std::vector<std::thread> threads;
    // Guarded by threads_mutex, like the list above. It only grows during a test, so it can be
    // compared with the number of threads started.
    std::size_t threads_done = 0;
};

// ---- Key names and combos ---------------------------------------------------------

TEST(PushToTalkNames, ListenerKeysAndButtonsGetTheStateMachinesNames) {
    // Left and right variants fold into one modifier name, and AltGr counts as Alt. Most keypad
    // names change from Kp to Numpad, but a name without a mapping, such as KpEqual or
    // Unknown(255), passes through unchanged.
    const std::pair<std::string_view, std::string_view> keys[] = {
            {"Alt", "Alt"},           {"AltGr", "Alt"},           {"ControlLeft", "Control"},
            {"ControlRight", "Control"}, {"MetaLeft", "Meta"},    {"MetaRight", "Meta"},
            {"ShiftLeft", "Shift"},   {"ShiftRight", "Shift"},    {"CapsLock", "CapsLock"},
            {"Function", "Function"}, {"KpReturn", "NumpadEnter"}, {"KpMinus", "NumpadSubtract"},
            {"KpPlus", "NumpadAdd"},  {"KpMultiply", "NumpadMultiply"}, {"KpDivide", "NumpadDivide"},
            {"KpDecimal", "NumpadDecimal"}, {"Kp0", "Numpad0"},   {"Kp9", "Numpad9"},
            {"KeyA", "KeyA"},         {"Num7", "Num7"},           {"F24", "F24"},
            {"BackSpace", "BackSpace"}, {"BracketLeft", "BracketLeft"}, {"Period", "Period"},
            {"KpEqual", "KpEqual"},   {"Unknown(255)", "Unknown(255)"},
    };
    for (const auto &[listener, name] : keys) EXPECT_EQ(ptt::key_name_of_listener_key(listener), name) << listener;

    // The kind decides before the number: number 3 is Mouse4 when the kind is Unknown, but gives
    // no name when the kind is Right. Two numberings of the side buttons are accepted, 8 and 9 as
    // well as 3 and 4.
    const std::pair<Button, std::optional<std::string_view>> buttons[] = {
            {{ButtonKind::Unknown, 8}, "Mouse4"}, {{ButtonKind::Unknown, 3}, "Mouse4"},
            {{ButtonKind::Unknown, 9}, "Mouse5"}, {{ButtonKind::Unknown, 4}, "Mouse5"},
            {{ButtonKind::Left, 1}, std::nullopt}, {{ButtonKind::Right, 3}, std::nullopt},
            {{ButtonKind::Middle, 2}, std::nullopt}, {{ButtonKind::Unknown, 10}, std::nullopt},
    };
    for (const auto &[button, name] : buttons)
        EXPECT_EQ(ptt::key_name_of_button(button), name) << static_cast<int>(button.kind) << " " << int(button.number);
}

TEST(PushToTalkNames, ComboStringsBecomeSortedCanonicalKeyLists) {
    using V = std::vector<std::string>;
    // Text is split at "+", trimmed, folded to the state machine's names, freed of duplicates and
    // sorted. " AltGr + Control + Alt " folds to Alt, Control, Alt and ends as {Alt, Control}. "+"
    // has only empty parts and gives an empty list, the same as no combo.
    const std::pair<std::optional<std::string>, V> cases[] = {
            {std::nullopt, {}},
            {"", {}},
            {"+", {}},
            {"Control+Alt", {"Alt", "Control"}},
            {" AltGr + Control + Alt ", {"Alt", "Control"}},
            {"CommandOrControl+Shift+Space", {"Control", "Shift", "Space"}},
            {"Super+Esc", {"Escape", "Meta"}},
            {"Fn", {"Function"}},
            {"Control+Backspace", {"BackSpace", "Control"}},
            {"Shift+ArrowUp+Enter", {"Return", "Shift", "UpArrow"}},
            {"Control+`", {"BackQuote", "Control"}},
            {"Ctrl+KeyA", {"Ctrl", "KeyA"}},  // only the listed names fold
            {"Mouse4", {"Mouse4"}},
    };
    for (const auto &[text, keys] : cases) EXPECT_EQ(ptt::build_combo_vec(text), keys) << text.value_or("<none>");
    // The check works on the names after mapping and is case-sensitive, so the listener's own
    // "Kp0" does not count as a keypad key.
    EXPECT_TRUE(ptt::is_keypad_key("NumpadEnter"));
    EXPECT_TRUE(ptt::is_keypad_key("Numpad0"));
    EXPECT_FALSE(ptt::is_keypad_key("Kp0"));
    EXPECT_FALSE(ptt::is_keypad_key("numpad1"));
}

TEST_F(PushToTalk, ArmingTheSameComboAgainMovesNoGenerationAndAChangeClearsHeldKeys) {
    ptt::set_configured_key("Control+Alt");
    // The counter belongs to the process and earlier tests have moved it, so only differences from
    // this reading mean anything.
    const auto generation = ptt::LINUX_HOTKEY_CONFIG_GENERATION.load();
    LogCapture logs;
    ptt::set_configured_key("Control+Alt");
    ptt::set_toggle_configured_key(std::nullopt);
    // A portal listener rebinds when its shortcuts change, so setting the same value again must
    // not move the generation, or every save of unchanged settings would look like a new combo.
    EXPECT_EQ(ptt::LINUX_HOTKEY_CONFIG_GENERATION.load(), generation);
    EXPECT_TRUE(logs.lines.empty());

    key("ControlLeft", true);
    EXPECT_EQ(ptt::pressed_keys(), std::vector<std::string>{"Control"});
    ptt::set_configured_key("Control+Shift+KeyD");
    EXPECT_EQ(ptt::LINUX_HOTKEY_CONFIG_GENERATION.load(), generation + 1);
    // Held keys are dropped on a change, so Control, pressed under the old combo, does not count
    // towards the new one. It has to be pressed again.
    EXPECT_TRUE(ptt::pressed_keys().empty());
    EXPECT_EQ(ptt::configured_combo_keys(), (std::vector<std::string>{"Control", "KeyD", "Shift"}));
    EXPECT_TRUE(logs.has("info Setting push-to-talk key to: Some(\"Control+Shift+KeyD\")"));
    ptt::set_toggle_configured_key("Alt+KeyT");
    EXPECT_EQ(ptt::LINUX_HOTKEY_CONFIG_GENERATION.load(), generation + 2);
    // The display follows the order of the configured text. The sorted key list above would have
    // put D before Shift.
    EXPECT_EQ(ptt::get_key_display(), "Ctrl + Shift + D");
    ptt::set_toggle_configured_key(std::nullopt);
    EXPECT_EQ(ptt::get_toggle_key_display(), "Not configured");
}

TEST(PushToTalkPortal, TriggersFollowTheXdgSyntaxAndTheFixedModifierOrder) {
    using V = std::vector<std::string>;
    struct Case {
        V keys;
        bool kde;
        std::optional<std::string> trigger;
    };
    // A trigger needs exactly one mapped key besides the modifiers. With Delete and KeyX, the
    // unmapped Delete is dropped and "CTRL+x" remains; with Home alone no key remains and there is
    // no trigger. Under KDE a keypad key also gets NUM, which sorts behind SHIFT, as in
    // "CTRL+SHIFT+NUM+KP_Enter".
    const Case cases[] = {
            {{"Alt", "Control"}, false, std::nullopt},  // modifiers only
            {{"Control", "KeyD", "Shift"}, false, "CTRL+SHIFT+d"},
            {{"Alt", "Control", "KeyD"}, false, "CTRL+ALT+d"},
            {{"KeyD", "Meta", "Shift"}, false, "SHIFT+LOGO+d"},
            {{"Alt", "F9"}, false, "ALT+F9"},
            {{"Numpad5"}, true, "NUM+KP_5"},
            {{"Numpad5"}, false, "KP_5"},
            {{"Control", "NumpadEnter", "Shift"}, true, "CTRL+SHIFT+NUM+KP_Enter"},
            {{"BackSpace", "Control"}, false, "CTRL+BackSpace"},
            {{"Control", "Period"}, false, "CTRL+period"},
            {{"BracketLeft", "Control"}, false, "CTRL+bracketleft"},
            {{"Control", "Num7"}, false, "CTRL+7"},
            {{"Control", "Space"}, false, "CTRL+space"},
            {{"Control", "KeyA", "KeyB"}, false, std::nullopt},  // two keys
            {{"Control", "Mouse4"}, false, std::nullopt},
            {{"Control", "Home"}, false, std::nullopt},  // no XDG name
            {{"Control", "Delete", "KeyX"}, false, "CTRL+x"},  // unmapped name dropped
            {{"AltGr", "KeyA"}, false, "a"},                   // not a modifier, not mapped
    };
    for (const auto &c : cases) EXPECT_EQ(ptt::xdg_trigger_for_combo(c.keys, c.kde), c.trigger) << c.keys.size();

    V modifiers{"LOGO", "X", "NUM", "ALT", "SHIFT", "CTRL", "Y"};
    ptt::sort_portal_modifiers(modifiers);
    // The five known modifiers take their fixed order. Names without a rank go behind them and
    // keep their own order, here X before Y.
    EXPECT_EQ(modifiers, (V{"CTRL", "ALT", "SHIFT", "NUM", "LOGO", "X", "Y"}));
}

TEST_F(PushToTalk, PortalDefinitionsOfferWhatThePortalCanBind) {
    struct Case {
        std::optional<std::string> ptt, toggle, desktop;
        std::vector<std::pair<std::string, std::optional<std::string>>> offered;
        std::vector<std::string> warnings;
    };
    const std::string mouse_ptt = "Push-to-talk uses a mouse button, which the Wayland GlobalShortcuts portal does not support.";
    const std::string mouse_toggle =
            "Toggle recording uses a mouse button, which the Wayland GlobalShortcuts portal does not support.";
    // A combo of modifiers only is still offered, just without a preferred trigger, while a mouse
    // combo is left out and gives a warning. The desktop variable is read as a list separated by
    // colons, with spaces and letter case ignored, so "plasma: kde " counts as KDE.
    const Case cases[] = {
            {"Control+Alt", std::nullopt, "GNOME", {{"quillory.push-to-talk", std::nullopt}}, {}},
            {"Control+Shift+KeyD", "Alt+F9", "GNOME",
             {{"quillory.push-to-talk", "CTRL+SHIFT+d"}, {"quillory.toggle-recording", "ALT+F9"}}, {}},
            {"Control+Numpad5", std::nullopt, "ubuntu:GNOME", {{"quillory.push-to-talk", "CTRL+KP_5"}}, {}},
            {"Control+Numpad5", std::nullopt, "plasma: kde ", {{"quillory.push-to-talk", "CTRL+NUM+KP_5"}}, {}},
            {"Control+Numpad5", std::nullopt, "KDE", {{"quillory.push-to-talk", "CTRL+NUM+KP_5"}}, {}},
            {"Mouse4", "Control+KeyT", "GNOME", {{"quillory.toggle-recording", "CTRL+t"}}, {mouse_ptt}},
            {"Mouse4", "Control+Mouse5", "GNOME", {}, {mouse_ptt, mouse_toggle}},
    };
    for (const auto &c : cases) {
        // The desktop is set before the specs are asked for, since it decides whether the keypad
        // trigger carries NUM.
        EnvGuard desktop("XDG_CURRENT_DESKTOP", c.desktop);
        ptt::set_configured_key(c.ptt);
        ptt::set_toggle_configured_key(c.toggle);
        const auto specs = ptt::portal_shortcut_specs();
        std::vector<std::pair<std::string, std::optional<std::string>>> offered;
        for (const auto &s : specs.shortcuts) offered.emplace_back(s.id, s.preferred_trigger);
        // Comparing whole lists also fixes the order, push-to-talk before toggle, and catches a
        // shortcut that should have been left out.
        EXPECT_EQ(offered, c.offered) << *c.desktop << " " << c.ptt.value_or("");
        EXPECT_EQ(specs.warnings, c.warnings);
        for (const auto &s : specs.shortcuts)
            EXPECT_EQ(s.description, s.id == "quillory.push-to-talk" ? "Hold to record with Quillory"
                                                                      : "Toggle Quillory recording");
    }
}

TEST(PushToTalkPortal, TheAppImageEntryQuotesItsPathAndRefusesWhatAQuoteCannotCarry) {
    namespace pi = ptt::linux::portal_identity;
    // The path must be absolute, valid UTF-8 and free of characters that are special inside a
    // quoted Exec value or are control characters. A space is fine because the value is quoted.
    // The bytes C2 85 are well-formed UTF-8 and are refused for the control character they encode.
    const std::pair<std::string, bool> paths[] = {
            {"/opt/My Apps/Quillory.AppImage", true}, {"/home/ana/Quillory-1.2.AppImage", true},
            {"relative/Quillory.AppImage", false},     {"", false},
            {"/opt/$HOME/q.AppImage", false},          {"/opt/100%/q.AppImage", false},
            {"/opt/`x`/q.AppImage", false},            {"/opt/\"q\"/q.AppImage", false},
            {"/opt/back\\slash/q.AppImage", false},  {"/opt/new\nline/q.AppImage", false},
            {"/opt/\x7f/q.AppImage", false},          {"/opt/\xc2\x85/q.AppImage", false},  // U+0085
            {"/opt/\xff/q.AppImage", false},          // not UTF-8
    };
    for (const auto &[path, accepted] : paths) {
        const auto entry = pi::appimage_entry("/data", "com.tandrel.quillory", "Quillory", path);
        EXPECT_EQ(entry.has_value(), accepted) << path;
        if (!entry) continue;
        EXPECT_EQ(entry->path, "/data/applications/com.tandrel.quillory.desktop");
        // The path is placed between the quotes unchanged; nothing is escaped, which is why the
        // characters above are refused instead.
        EXPECT_EQ(entry->contents, "[Desktop Entry]\nType=Application\nName=Quillory\nExec=\"" + path +
                                           "\"\nTerminal=false\nNoDisplay=true\n");
    }
    // The name goes into the same line-based file, so a control character such as a tab is refused
    // there too.
    EXPECT_FALSE(pi::appimage_entry("/data", "com.tandrel.quillory", "Quill\tory", "/opt/q.AppImage"));

    // An id needs at least two parts separated by dots, none of them empty or starting with a
    // digit. A hyphen is accepted in the last part only: "org.example.my-app" is valid,
    // "com.tan-drel.quillory" is not.
    const std::pair<std::string, bool> ids[] = {
            {"com.tandrel.quillory", true}, {"org.example.my-app", true}, {"a_b.c_d", true},
            {"quillory", false},            {"com..quillory", false},     {"com.1tandrel.quillory", false},
            {"com.tan-drel.quillory", false}, {"com.tandrel.quill ory", false}, {std::string(256, 'a'), false},
            {"", false},
    };
    for (const auto &[id, valid] : ids) EXPECT_EQ(pi::is_valid_app_id(id), valid) << id;
}

TEST(PushToTalkPortal, TheDesktopEntryIsWrittenOnlyWhenItChangesAndAFailedWriteLeavesNothing) {
    namespace pi = ptt::linux::portal_identity;
    namespace fs = std::filesystem;
    test_support::ScratchDir data("portal-entry");
    auto entry = pi::appimage_entry(data.path(), "com.tandrel.quillory", "Quillory", "/opt/Quillory.AppImage");
    ASSERT_TRUE(entry);
    ASSERT_TRUE(pi::install(*entry));
    const auto written = fs::last_write_time(entry->path) - std::chrono::hours(1);
    // The file is made an hour old, so that a second install that rewrote it would give it a
    // clearly different time.
    fs::last_write_time(entry->path, written);
    ASSERT_TRUE(pi::install(*entry));
    EXPECT_EQ(fs::last_write_time(entry->path), written);  // unchanged: not touched

    entry->contents += "X-Changed=true\n";
    ASSERT_TRUE(pi::install(*entry));
    // One changed line is enough for a rewrite, and the new time shows that it happened.
    EXPECT_NE(fs::last_write_time(entry->path), written);
    // The text is first written to a ".partial" file beside the entry and then renamed over it;
    // after a success that name must be gone.
    EXPECT_FALSE(fs::exists(entry->path.string() + ".partial"));

    // A folder where the entry should go: the rename fails (root can write
    // anywhere, so the failure is made with the file system's own rules).
    pi::DesktopEntry blocked{data.path() / "blocked" / "com.tandrel.quillory.desktop", entry->contents};
    // Creates a folder at the entry's own path, with another folder inside. A file cannot be
    // renamed over a directory, whoever runs the test.
    fs::create_directories(blocked.path / "inside");
    auto failed = pi::install(blocked);
    ASSERT_FALSE(failed);
    // After the failed rename the temporary file has to be removed, and the folder that stood in
    // the way must be left as it was.
    EXPECT_FALSE(fs::exists(blocked.path.string() + ".partial"));
    EXPECT_TRUE(fs::is_directory(blocked.path));
}

// ---- The state machine --------------------------------------------------------------

TEST_F(PushToTalk, CombosStartAndStopAsTheirKeysAreHeld) {
    // One key change as the listener would report it, with the listener's names (ControlLeft, Kp5)
    // and not those of the combo.
    struct Step {
        std::string_view key;
        bool pressed;
    };
    struct Case {
        const char *what;
        std::optional<std::string> ptt, toggle;
        std::vector<Step> steps;
        std::vector<std::string> events;
    };
    // Worked through for the two Control keys: both fold to one "Control", so releasing the right
    // one removes it although the left is still down, and the hold stops. In the auto-repeat case
    // the second and third KeyT press arrive without a release and are ignored; the press after
    // the release toggles the recording off.
    const Case cases[] = {
            {"an extra key neither restarts nor stops a hold", "Control+Alt", std::nullopt,
             {{"ControlLeft", true}, {"Alt", true}, {"KeyA", true}, {"KeyA", false}, {"Alt", false}},
             {"push-to-talk-start", "push-to-talk-stop"}},
            {"releasing either Control key removes Control", "Control+Alt", std::nullopt,
             {{"ControlLeft", true}, {"ControlRight", true}, {"Alt", true}, {"ControlRight", false}},
             {"push-to-talk-start", "push-to-talk-stop"}},
            {"AltGr counts as Alt", "Control+Alt", std::nullopt,
             {{"ControlRight", true}, {"AltGr", true}, {"AltGr", false}},
             {"push-to-talk-start", "push-to-talk-stop"}},
            {"auto-repeat toggles once; a new press toggles again", std::nullopt, "Control+KeyT",
             {{"ControlLeft", true}, {"KeyT", true}, {"KeyT", true}, {"KeyT", true}, {"KeyT", false}, {"KeyT", true}},
             {"toggle-recording-start", "toggle-recording-stop"}},
            {"a release never toggles", std::nullopt, "Control+KeyT",
             {{"KeyT", true}, {"ControlLeft", true}, {"ControlLeft", false}, {"KeyT", false}},
             {"toggle-recording-start"}},
            {"keypad keys by their keypad names", "Control+Numpad5", std::nullopt,
             {{"ControlLeft", true}, {"Kp5", true}, {"Kp5", false}}, {"push-to-talk-start", "push-to-talk-stop"}},
            {"the stored BackSpace fires", "Control+Backspace", std::nullopt,
             {{"ControlLeft", true}, {"BackSpace", true}}, {"push-to-talk-start"}},
            {"the page's punctuation names fire", std::nullopt, "Control+BracketLeft",
             {{"ControlLeft", true}, {"BracketLeft", true}}, {"toggle-recording-start"}},
            {"nothing armed: keys are not even tracked", std::nullopt, std::nullopt,
             {{"ControlLeft", true}, {"Alt", true}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        app->events.clear();
        // Setting the combos also clears keys still held from the case before, for instance
        // ControlLeft, which several cases do not release.
        ptt::set_configured_key(c.ptt);
        ptt::set_toggle_configured_key(c.toggle);
        for (const auto &step : c.steps) key(step.key, step.pressed);
        EXPECT_EQ(app->names(), c.events);
        // Every event of one press carries the same session id.
        const auto id = ptt::shortcut_session_id();
        // The id can still be read here because a stop event does not end the session. Only
        // finish_session() below does, so the comparison has to come before it.
        for (const auto &e : app->events.events()) {
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(e.payload, (Json{{"sessionId", *id}}));
            EXPECT_EQ(id->size(), 36u);
        }
        if (c.events.empty()) {
            // With no combo armed the keys are not recorded at all, so a combo armed while they
            // are down does not start from them.
            EXPECT_TRUE(ptt::pressed_keys().empty());
        }
        finish_session();
        // Ending the session clears the held keys and both mode flags together, even for cases
        // that left keys down. The next press has to build its combo from nothing.
        EXPECT_TRUE(ptt::pressed_keys().empty());
        EXPECT_FALSE(ptt::IS_KEY_HELD.load());
        EXPECT_FALSE(ptt::IS_TOGGLE_RECORDING.load());
        // The next case presses at once, and a pause thread of this one could still hold the
        // registry's lock.
        wait_for_started_threads();
    }
}

TEST_F(PushToTalk, MouseButtonsHoldCombosAndTheWheelDoesNothing) {
    ptt::set_configured_key("Mouse4");
    ptt::handle_mouse_button_change(app, {ButtonKind::Unknown, 8}, true);
    // The left button has no name in the state machine, so pressing it during the hold changes
    // nothing.
    ptt::handle_mouse_button_change(app, {ButtonKind::Left, 1}, true);
    app->run_main();
    ptt::handle_mouse_button_change(app, {ButtonKind::Unknown, 8}, false);
    // The stop is expected without another run_main(): unlike the start, it does not wait in the
    // main queue.
    EXPECT_EQ(app->names(), (std::vector<std::string>{"push-to-talk-start", "push-to-talk-stop"}));
}

TEST_F(PushToTalk, ARefusedPressSaysWhyAtMostOnceEveryThreeSeconds) {
    ptt::set_configured_key("Control+Alt");
    // A take past its capture: the page stopped it and it is finishing.
    auto take = RECORDING_SESSIONS.admit("finishing-take");
    ASSERT_TRUE(take) << take.error();
    // The take goes through the same steps as a real one: admitted, capturing, then asked to stop.
    // Its lease stays in a local variable, so the registry remains busy until the test ends.
    ASSERT_TRUE(take->commit_capturing());
    auto stopping = RECORDING_SESSIONS.request_stop("finishing-take");
    ASSERT_TRUE(stopping) << stopping.error();

    auto press = [&] {
        key("ControlLeft", true);
        key("Alt", true);
        key("Alt", false);
        key("ControlLeft", false);
    };
    // The waits add up to presses at 0, 1000, 2999, 3000, 5999 and 6000 ms. Notices go out at 0,
    // 3000 and 6000: a gap of exactly three seconds is enough, one millisecond less is not.
    const std::pair<std::chrono::milliseconds, std::size_t> timeline[] = {
            {0ms, 1}, {1000ms, 1}, {1999ms, 1}, {1ms, 2}, {2999ms, 2}, {1ms, 3}};
    for (const auto &[wait, notices] : timeline) {
        clock->advance(wait);
        press();
        EXPECT_EQ(app->events.count("recording-busy"), notices);
    }
    EXPECT_EQ(app->events.payloads("recording-busy").front(), Json(STILL_FINISHING));
    EXPECT_EQ(app->events.count("push-to-talk-start"), 0u);
    // The pill is surfaced once for each notice sent, so a throttled press does not bring it up
    // either.
    EXPECT_EQ(app->surfaced.load(), 3);

    // No pill: nothing is sent, but the throttle still counts the notice.
    app->window = false;
    clock->advance(3s);
    press();
    EXPECT_EQ(app->events.count("recording-busy"), 3u);
    // The stamp moves although nothing was sent, so a pill window that appears right afterwards
    // does not get a notice until three more seconds have passed.
    EXPECT_EQ(ptt::LAST_BUSY_EMIT_MS.load(), commands::audio::now_ms());
    // Paused for shortcut setup: no notice at all.
    app->window = true;
    // Three seconds have passed again, so the throttle would let a notice through; that none comes
    // is due to the pause alone.
    ptt::IS_PAUSED = true;
    clock->advance(3s);
    press();
    EXPECT_EQ(app->events.count("recording-busy"), 3u);
    ptt::IS_PAUSED = false;
}

TEST_F(PushToTalk, APressThePageNeverAdmitsExpiresAfterFifteenSeconds) {
    ptt::set_configured_key("Control+Alt");
    const std::size_t sleepers = clock->sleepers();
    key("ControlLeft", true);
    key("Alt", true);
    key("Alt", false);
    const auto first = ptt::shortcut_session_id();
    ASSERT_TRUE(first);
    // The expiry task must already be sleeping on the manual clock before the clock moves;
    // otherwise it could start its fifteen seconds after the advance and the test would wait in
    // vain.
    ASSERT_TRUE(clock->wait_for_sleepers(sleepers + 1));

    // Still pending: the next press is refused (no busy sentence: the
    // registry itself is idle).
    key("Alt", true);
    // Control was not released, so pressing Alt completed the combo once more. It was refused
    // because the first session is still waiting for the page.
    key("Alt", false);
    EXPECT_EQ(app->events.count("push-to-talk-start"), 1u);
    EXPECT_EQ(ptt::shortcut_session_id(), first);

    // Checks both sides of the limit: at 14,999 ms the session is still there, and one more
    // millisecond ends it.
    clock->advance(14'999ms);
    EXPECT_EQ(ptt::shortcut_session_id(), first);
    clock->advance(1ms);
    // The expiry task runs on the runtime once its time has come.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (ptt::shortcut_session_id() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(ptt::shortcut_session_id(), std::nullopt);
    // The registry remembers the expired id as cancelled, so a page that answers late is not
    // dealing with an id it has not heard of.
    EXPECT_TRUE(RECORDING_SESSIONS.was_cancelled(*first));

    // The expiry cleared the held keys with the session: a full new press.
    wait_for_started_threads();
    // Control has to be pressed again as well, since the expiry forgot that it was held.
    key("ControlLeft", true);
    key("Alt", true);
    ASSERT_EQ(app->events.count("push-to-talk-start"), 2u);
    EXPECT_NE(app->events.payloads("push-to-talk-start")[1]["sessionId"], *first);
}

TEST_F(PushToTalk, AStartThatNeverReachesThePageFreesTheSessionAtOnce) {
    struct Case {
        const char *what;
        bool window;
        bool emit_fails;
        const char *log;
    };
    // In the first case the missing window is noticed before anything is emitted; in the second
    // the error that emit() returns ends up in the log text.
    const Case cases[] = {
            {"no pill window", false, false, "error Failed to emit push-to-talk-start: widget window not found"},
            {"the emission fails", true, true, "error Failed to emit push-to-talk-start: the page is gone"},
    };
    ptt::set_configured_key("Control+Alt");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        app->window = c.window;
        app->emit_fails = c.emit_fails;
        key("ControlLeft", true);
        key("Alt", true);
        EXPECT_EQ(app->events.count("push-to-talk-start"), 0u);
        // The session is freed within the press itself. Without that the user would be locked out
        // until the fifteen-second expiry.
        EXPECT_EQ(ptt::shortcut_session_id(), std::nullopt);
        EXPECT_FALSE(ptt::IS_KEY_HELD.load());
        EXPECT_TRUE(logs.has(c.log));
        app->window = true;
        app->emit_fails = false;
        // The keys were cleared with the session: the next press is new.
        key("ControlLeft", true);
        key("Alt", true);
        EXPECT_EQ(app->events.count("push-to-talk-start"), 1u);
        // The second press did start a session, so it is ended here; the next case would otherwise
        // be refused.
        finish_session();
        app->events.clear();
    }
}

TEST_F(PushToTalk, ClaimAndFinishOnlyMatchTheSessionTheyName) {
    ptt::set_configured_key("Control+Alt");
    key("ControlLeft", true);
    key("Alt", true);
    const std::string id = *ptt::shortcut_session_id();

    // Claiming is how the page takes up the press it was told about. The same id is accepted,
    // while another is refused as long as this session lasts.
    EXPECT_TRUE(ptt::claim_recording_session(id));
    EXPECT_EQ(ptt::claim_recording_session("another").error(), "The previous shortcut request is still finishing");
    ptt::IS_PAUSED = true;
    // The pause is checked before the id, so even the session's own id is refused during shortcut
    // setup.
    EXPECT_EQ(ptt::claim_recording_session(id).error(), "Recording is paused for shortcut setup");
    ptt::IS_PAUSED = false;

    // A finish with the wrong id must change nothing: the session, the hold flag and the held keys
    // stay. Otherwise the late end of an old take would cut off the current press.
    EXPECT_FALSE(ptt::finish_recording_session("another"));
    EXPECT_EQ(ptt::shortcut_session_id(), id);
    EXPECT_TRUE(ptt::IS_KEY_HELD.load());
    EXPECT_EQ(ptt::pressed_keys(), (std::vector<std::string>{"Alt", "Control"}));

    EXPECT_TRUE(ptt::finish_recording_session(id));
    EXPECT_EQ(ptt::shortcut_session_id(), std::nullopt);
    EXPECT_FALSE(ptt::IS_KEY_HELD.load());
    EXPECT_TRUE(ptt::pressed_keys().empty());
    // The first finish emptied the session, so repeating it is harmless and answers false.
    EXPECT_FALSE(ptt::finish_recording_session(id));

    // A take the page starts without a press occupies the session too.
    EXPECT_TRUE(ptt::claim_recording_session("page-take"));
    key("ControlLeft", true);
    key("Alt", true);
    // The count is still the one from the first press: the combo was complete, but the page's own
    // take held the session.
    EXPECT_EQ(app->events.count("push-to-talk-start"), 1u);
    EXPECT_TRUE(ptt::finish_recording_session("page-take"));
}

// ---- The release tail over a capture ------------------------------------------------

class PushToTalkTail : public PushToTalk {
protected:
    void SetUp() override {
        // The base fixture comes first because it installs the clock and the thread spawner that
        // the release tail depends on.
        PushToTalk::SetUp();
        host = std::make_shared<audio::testing::FakeHost>();
        // The fake host has to be in place before the capture is built, so that the capture finds
        // the fake microphone and not the machine's own. That microphone is mono at 16,000 samples
        // per second.
        audio::set_audio_host(host);
        mic = audio::testing::FakeDevice::input("Mic", {1, 16'000, platform::audio::SampleFormat::F32});
        host->listed.push_back(mic);
        audio::capture::arm_capture_deadline(std::chrono::steady_clock::now() + 120s);
        auto built = audio::capture::AudioCapture::new_excluding(std::nullopt, std::nullopt);
        ASSERT_TRUE(built) << built.error().text();
        app->capture = std::make_shared<commands::audio::ManagedAudioCapture>();
        // The capture moves into the slot that the application's pause works on, so a release in
        // these tests reaches a real capture object.
        app->capture->slot.lock()->capture = std::move(*built);
    }
    void TearDown() override {
        // The order matters: the lease and the active take go first, then the base joins the pause
        // threads, and only then are the capture and the host removed that those threads may still
        // use.
        lease.reset();
        // The page stops the take; the registry ends it with the stop's lease.
        if (auto active = RECORDING_SESSIONS.active_id()) (void)RECORDING_SESSIONS.request_stop(*active);
        PushToTalk::TearDown();
        app->capture->slot.lock()->capture.reset();
        audio::set_audio_host(nullptr);
    }

    // A press whose take the page admitted and whose capture runs.
    void press_and_admit(const std::string &combo, std::vector<std::string_view> keys) {
        // Plays the page's part after a press: it admits the take under the press's own id, starts
        // the capture and commits. From then on a release meets a running recording and not a
        // request still waiting.
        ptt::set_configured_key(combo);
        for (auto k : keys) key(k, true);
        const auto id = ptt::shortcut_session_id();
        ASSERT_TRUE(id);
        auto admitted = RECORDING_SESSIONS.admit(*id);
        ASSERT_TRUE(admitted) << admitted.error();
        {
            // The slot's lock is held only for the start and released before the commit.
            auto slot = app->capture->slot.lock();
            ASSERT_TRUE(admitted->start_capture(*slot->capture));
        }
        ASSERT_TRUE(admitted->commit_capturing());
        ASSERT_TRUE(audio::capture::active_recording_flag_is_set());
        // The lease has to outlive this helper, so it moves into the fixture; dropping it here
        // would end the take before the release under test.
        lease.emplace(std::move(*admitted));
    }

    void speak(float level) {
        // At 16,000 mono samples per second, 1,920 samples are 120 ms of constant level, 0 for
        // silence and 0.5 for speech. A capture must have been started before, or there is no
        // stream to deliver to.
        std::vector<float> samples(1920, level);
        mic->last_stream->deliver(samples.data(), samples.size());
        // Into the take buffer now, not at the collector's next turn.
        app->capture->slot.lock()->capture->drain_pending_samples();
    }

    // Releases the combo and moves the clock in 40 ms steps until the
    // release-pause thread has ended; answers the steps it took.
    int release_and_count_steps(std::string_view last_key) {
        // The press's 15 s expiry sleeps on the clock too: counted first.
        EXPECT_TRUE(clock->wait_for_sleepers(1));
        // Sleepers above this number belong to the release thread, which is how the loop below can
        // tell that thread from the expiry task.
        const std::size_t sleepers = clock->sleepers();
        key(last_key, false);
        int steps = 0;
        while (true) {
            {
                std::lock_guard lock(threads_mutex);
                // The end is checked before the clock moves, so a release without a tail counts
                // zero steps.
                if (threads_done >= 1) break;
            }
            // The clock advances only once the tail is asleep on it, so each step stands for one
            // completed check. The 50 ms are real time and merely bring the loop back to look
            // whether the thread has ended.
            if (clock->wait_for_sleepers(sleepers + 1, 50ms)) {
                clock->advance(40ms);
                ++steps;
            }
        }
        return steps;
    }

    std::shared_ptr<audio::testing::FakeHost> host;
    std::shared_ptr<audio::testing::FakeDevice> mic;
    std::optional<commands::recording::SessionLease> lease;
};

TEST_F(PushToTalkTail, AQuietTailClosesTheIntakeAtTheFirstCheck) {
    LogCapture logs;
    press_and_admit("Control+Alt", {"ControlLeft", "Alt"});
    speak(0.0f);
    // The silence is already in the take buffer when the key is released, so one 40 ms step is
    // enough to find the tail quiet.
    EXPECT_EQ(release_and_count_steps("Alt"), 1);
    EXPECT_FALSE(audio::capture::active_recording_flag_is_set());
    EXPECT_FALSE(app->capture->slot.lock()->capture->intake_open());
    // Two stages are logged: first the intake closes to new samples, then the native capture is
    // paused.
    EXPECT_TRUE(logs.has("info PTT release paused audio intake (shortcut release, immediate: false)"));
    EXPECT_TRUE(logs.has("info PTT release paused native audio capture (shortcut release)"));
    EXPECT_EQ(app->events.count("push-to-talk-stop"), 1u);
}

TEST_F(PushToTalkTail, ALoudTailKeepsTheIntakeOpenForAboutThreeHundredMilliseconds) {
    press_and_admit("Control+Alt", {"ControlLeft", "Alt"});
    speak(0.5f);
    // Eight steps of 40 ms make 320 ms, the first multiple of 40 beyond 300; seven would be 280.
    // The level stays loud throughout, so it is the time limit that ends this tail. Releasing
    // Control ends the hold just as releasing Alt does.
    EXPECT_EQ(release_and_count_steps("ControlLeft"), 8);
    EXPECT_FALSE(audio::capture::active_recording_flag_is_set());
    EXPECT_FALSE(app->capture->slot.lock()->capture->intake_open());
}

TEST_F(PushToTalkTail, AFunctionOnlyComboStopsTheIntakeWithoutATail) {
    LogCapture logs;
    press_and_admit("Fn", {"Function"});
    speak(0.5f);
    // The audio is as loud as in the test before, yet no step is taken: for this combo the sound
    // level is not consulted.
    EXPECT_EQ(release_and_count_steps("Function"), 0);
    // The registry closed the intake flag at the release itself.
    EXPECT_FALSE(audio::capture::active_recording_flag_is_set());
    EXPECT_FALSE(app->capture->slot.lock()->capture->intake_open());
    EXPECT_TRUE(logs.has("info PTT release paused native audio capture (shortcut release)"));
}

// ---- Thread start failures ------------------------------------------------------------

TEST_F(PushToTalk, AReleaseTailThatCannotStartLeavesNoCountBehind) {
    LogCapture logs;
    ptt::set_configured_key("Control+Alt");
    key("ControlLeft", true);
    key("Alt", true);
    // Set only now, so the press itself is unaffected and the release is the first to ask for a
    // thread.
    refuse_threads = true;
    key("Alt", false);
    // The count of running tails must be taken back when the thread fails to start. No thread
    // exists that could lower it later, and TearDown checks it too.
    EXPECT_EQ(audio::capture::ACTIVE_RELEASE_TAILS.load(), 0u);
    EXPECT_TRUE(logs.has("error Failed to pause audio capture for PTT release: failed to spawn thread"));
    // Calling the pause directly returns the same general error; the spawner's own reason is not
    // passed on.
    EXPECT_EQ(ptt::pause_audio_capture_for_ptt_release(app, "shortcut release").error(), "failed to spawn thread");
    EXPECT_EQ(audio::capture::ACTIVE_RELEASE_TAILS.load(), 0u);
    // The stop itself still went out.
    EXPECT_EQ(app->events.count("push-to-talk-stop"), 1u);
}

TEST_F(PushToTalk, AListenerThreadThatCannotStartIsNotResumedLater) {
    EnvGuard session("XDG_SESSION_TYPE", "x11");
    ptt::set_configured_key("Control+Alt");
    refuse_threads = true;
    EXPECT_EQ(ptt::start_listener(app).error(), "failed to spawn thread");
    // The running flag must fall again after the failure, because it is what makes a later start
    // resume a listener instead of creating one.
    EXPECT_FALSE(ptt::LISTENER_RUNNING.load());
    auto status = ptt::get_listener_status();
    EXPECT_EQ(status.state, "failed");
    EXPECT_EQ(status.last_error, "failed to spawn thread");

    // The next start starts a thread instead of "resuming" none.
    refuse_threads = false;
    // This spawner accepts the work and drops it, so no real key listener opens a display. The
    // status therefore stays at "starting".
    ptt::set_thread_spawner_for_testing([](std::function<void()>) -> std::expected<void, std::string> { return {}; });
    LogCapture logs;
    EXPECT_EQ(ptt::start_listener(app), true);
    EXPECT_EQ(ptt::get_listener_status().state, "starting");
    EXPECT_FALSE(logs.has("info Keyboard listener already running — resuming"));
    EXPECT_TRUE(ptt::LISTENER_RUNNING.load());
    // No thread ran that could clear the flag at its end, so the test does it.
    ptt::LISTENER_RUNNING = false;
}

TEST_F(PushToTalk, TheListenerCallbackDropsEverythingWhilePausedOrStopped) {
    using platform::key_listener::Event;
    using platform::key_listener::EventKind;
    ptt::set_configured_key("Control+Alt");
    ptt::set_toggle_configured_key("Mouse5");
    // Together these complete both combos: Control+Alt for push-to-talk, and button 9, which is
    // Mouse5, for the toggle.
    const Event presses[] = {{EventKind::key_press, "ControlLeft", {}},
                             {EventKind::key_press, "Alt", {}},
                             {EventKind::button_press, {}, {ButtonKind::Unknown, 9}}};
    // Each flag is tested alone, so either one must be enough to drop the events.
    for (std::atomic<bool> *flag : {&ptt::IS_PAUSED, &ptt::SHOULD_STOP}) {
        *flag = true;
        for (const auto &e : presses) ptt::linux::handle_listener_event(app, e);
        app->run_main();
        // The keys are not even remembered, so a combo pressed during the pause does not fire when
        // the flag falls.
        EXPECT_TRUE(ptt::pressed_keys().empty());
        EXPECT_TRUE(app->events.events().empty());
        *flag = false;
    }
    for (const auto &e : presses) ptt::linux::handle_listener_event(app, e);
    app->run_main();
    // Mouse5 completes the toggle combo, but the push-to-talk press already holds the session, so
    // one start is sent. The button is still tracked as held.
    EXPECT_EQ(app->names(), (std::vector<std::string>{"push-to-talk-start"}));
    EXPECT_EQ(ptt::pressed_keys(), (std::vector<std::string>{"Alt", "Control", "Mouse5"}));
}

TEST_F(PushToTalk, PortalSignalsOfOtherSessionsOrWhilePausedAreDropped) {
    ptt::set_configured_key("Control+Alt");
    ptt::set_toggle_configured_key("Control+KeyT");
    const std::string mine = "/org/freedesktop/portal/desktop/session/1_1/t";
    auto signal = [&](bool activated, const char *id, std::string session = "") {
        // A signal carries the session it belongs to; when the test names none, the listener's own
        // is used. The main queue is run afterwards, as in key().
        ptt::linux::handle_portal_signal(app, mine, {activated, session.empty() ? mine : session, id});
        app->run_main();
    };
    ptt::IS_PAUSED = true;
    signal(true, "quillory.push-to-talk");
    signal(true, "quillory.toggle-recording");
    ptt::IS_PAUSED = false;
    // One wrong session with a known id and one unknown id on the right session: each must be
    // refused by itself.
    signal(true, "quillory.push-to-talk", "/org/freedesktop/portal/desktop/session/1_1/other");
    signal(true, "quillory.other");
    EXPECT_TRUE(app->events.events().empty());

    signal(true, "quillory.push-to-talk");
    signal(false, "quillory.push-to-talk");
    // The stop left the session occupied, so without this the toggle below would be refused.
    finish_session();
    signal(true, "quillory.toggle-recording");
    signal(false, "quillory.toggle-recording");  // no release for a toggle
    EXPECT_EQ(app->names(), (std::vector<std::string>{"push-to-talk-start", "push-to-talk-stop", "toggle-recording-start"}));
    // The release was ignored: a toggle recording goes on until the shortcut is activated again.
    EXPECT_TRUE(ptt::IS_TOGGLE_RECORDING.load());
}

// ---- Listener control and status ---------------------------------------------------------

TEST_F(PushToTalk, StartingWithNothingArmedStartsNothing) {
    EnvGuard session("XDG_SESSION_TYPE", "x11");
    int spawned = 0;
    // Counts the requests for a thread and runs nothing, so the test sees whether a listener would
    // have been started.
    ptt::set_thread_spawner_for_testing([&](std::function<void()>) -> std::expected<void, std::string> {
        ++spawned;
        return {};
    });
    // Puts an old failure into the status, to show that a start with nothing armed clears it as
    // well.
    ptt::update_listener_status("failed", "old");
    // The answer false is not an error: no combo is set, so there is nothing to listen for.
    EXPECT_EQ(ptt::start_listener(app), false);
    EXPECT_EQ(spawned, 0);
    EXPECT_EQ(ptt::get_listener_status().state, "idle");
    EXPECT_EQ(ptt::get_listener_status().last_error, std::nullopt);

    ptt::set_toggle_configured_key("Control+KeyT");
    EXPECT_EQ(ptt::start_listener(app), true);
    EXPECT_EQ(spawned, 1);
    const auto status = ptt::get_listener_status();
    EXPECT_EQ(status.state, "starting");
    EXPECT_EQ(status.hotkey_backend, "x11-keyhook");
    EXPECT_EQ(status.hotkey_detail, "X11 session detected; using the existing keyhook global listener.");
    // A second start resumes the running listener.
    ptt::IS_KEY_HELD = true;
    EXPECT_EQ(ptt::start_listener(app), true);
    EXPECT_EQ(spawned, 1);
    // Resuming reports "installed" straight away, going by the running flag; no second thread is
    // requested.
    EXPECT_EQ(ptt::get_listener_status().state, "installed");
    EXPECT_FALSE(ptt::IS_KEY_HELD.load());
    ptt::LISTENER_RUNNING = false;
}

TEST_F(PushToTalk, PausingDuringAToggleTakeStopsItOnce) {
    std::atomic<int> cues{0};
    // A cue is counted by the log message that it was dropped, so no sound has to be played to
    // observe it.
    audio::log::set_sink([&](std::string_view target, audio::log::Level, std::string_view message) {
        if (target == audio::log::CUE && message.find("cue dropped") != std::string_view::npos) ++cues;
    });
    ptt::set_toggle_configured_key("Control+KeyT");
    key("ControlLeft", true);
    key("KeyT", true);
    const auto id = ptt::shortcut_session_id();
    ASSERT_EQ(cues.load(), 1);  // the start cue

    ptt::pause_listener(app);
    // One of the cues comes from the release tail's thread, so the count is complete only after
    // that thread has ended.
    wait_for_threads(1);
    EXPECT_EQ(app->names(), (std::vector<std::string>{"toggle-recording-start", "toggle-recording-stop"}));
    EXPECT_EQ(app->events.payloads("toggle-recording-stop").front(), (Json{{"sessionId", *id}}));
    // pause_listener's stop cue and the release tail's own.
    EXPECT_EQ(cues.load(), 3);
    EXPECT_FALSE(ptt::IS_TOGGLE_RECORDING.load());
    EXPECT_TRUE(ptt::pressed_keys().empty());

    // Paused: requests and claims are refused, no notice is sent.
    finish_session();
    key("ControlLeft", true);
    key("KeyT", true);
    EXPECT_EQ(app->events.count("toggle-recording-start"), 1u);
    EXPECT_EQ(ptt::claim_recording_session("x").error(), "Recording is paused for shortcut setup");
    ptt::resume_listener();
    // The keys pressed during the pause must not carry over, or Control and KeyT would count as
    // held from the start.
    EXPECT_TRUE(ptt::pressed_keys().empty());
    // The sink refers to the local counter and must be gone before the counter is.
    audio::log::set_sink({});
}

TEST_F(PushToTalk, TheStatusRecordKeepsItsFixedFieldsAndReadsTheDesktopSession) {
    EnvGuard type("XDG_SESSION_TYPE", "x11");
    // A value of nothing but spaces counts as unset, so the session name is taken from
    // DESKTOP_SESSION.
    EnvGuard current("XDG_CURRENT_DESKTOP", "   ");
    EnvGuard session("DESKTOP_SESSION", "xfce");
    EXPECT_EQ(ptt::linux_desktop_session(), "xfce");
    ptt::set_configured_key("Control+Alt");
    // A thread id of 0 is a value and is written as 0; a missing one would be written as null.
    ptt::update_listener_status("installed", std::nullopt, 0, true);
    ptt::update_hotkey_capability(ptt::default_hotkey_capability());
    const auto json = ptt::get_listener_status().to_json();
    // The text is compared as a whole, so the order of the fields counts too, and unset values
    // must appear as null instead of being left out.
    EXPECT_EQ(json.dump(),
              R"({"state":"installed","last_error":null,"hook_thread_id":0,"hook_handle_present":true,)"
              R"("last_key_event_ms":null,"hotkey_backend":"x11-keyhook","hotkey_supported":true,)"
              R"("hotkey_detail":"X11 session detected; Quillory will use the existing keyhook listener.",)"
              R"("display_server":"x11","desktop_session":"xfce","push_to_talk_key":"Control+Alt",)"
              R"("toggle_recording_key":null,"paused":false,"hook_callback_panics":0})");

    // Without a detail of its own the portal backend gets the standard sentence.
    ptt::mark_linux_wayland_portal_backend(std::nullopt);
    auto capability = ptt::get_hotkey_capability_status();
    EXPECT_EQ(capability.backend, "wayland-portal");
    EXPECT_EQ(capability.detail, "Wayland GlobalShortcuts portal is active for Quillory shortcuts.");
    ptt::mark_linux_wayland_unsupported("no portal");
    capability = ptt::get_hotkey_capability_status();
    EXPECT_FALSE(capability.supported);
    EXPECT_EQ(capability.detail, "no portal");
    // The environment still says x11 here. The recorded capability comes from what the listener
    // reported, not from a new look at the variables.
    EXPECT_EQ(capability.display_server, "wayland");
    EnvGuard wayland("XDG_SESSION_TYPE", "wayland");
    // The default is worked out from the environment at the time of the call. A Wayland session
    // counts as unsupported until a portal listener has bound its shortcuts.
    EXPECT_EQ(ptt::default_hotkey_capability().backend, "unsupported-wayland");
}

}  // namespace
