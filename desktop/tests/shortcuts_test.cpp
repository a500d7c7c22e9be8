// The recording shortcuts: their text rules and display, the commands that
// change them (called by name through the program's shell as the page calls
// them, Xvfb with the test window manager, over a real "config.json" in a
// private configuration folder) and the listener control commands.
//
// The key listener and the recording registry of this build keep their
// state in memory (no key is grabbed, no microphone opened), so the tests
// drive them through their own operations: admitting a take, moving its
// phase, claiming a shortcut session, and reporting a hook as installed.
#include "commands/hotkey_listener.h"
#include "commands/audio.h"
#include "commands/recording.h"
#include "commands/shortcuts.h"
#include "audio/capture.h"
#include "main/invoke_handler.h"
#include "platform/log/log.h"
#include "platform/runtime/clock.h"
#include "storage/config.h"
#include "storage/config_state.h"
#include "storage_fixture.h"
#include "support/command_shell.h"
#include "support/event_recorder.h"
#include "support/shell_call.h"
#include "utils/push_to_talk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace storage_test;
using commands::recording::RECORDING_SESSIONS;
using commands::recording::SessionPhase;
using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;
using storage::ConfigState;
using storage::config::Config;
namespace settings = commands::settings;
namespace ptt = utils::push_to_talk;

using Routine = CommandResult (*)(Invocation &);
using OptText = std::optional<std::string>;

std::string error_of(const settings::Validation &result) { return result ? std::string() : result.error(); }

// Take ids are remembered by the registry for the whole process (cancelled
// and delivered ids), so every run of a test uses new ones.
std::string fresh_id(const std::string &name) {
    static std::atomic<int> counter{0};
    return name + "-" + std::to_string(++counter);
}

constexpr const char *TAKE_ACTIVE = "Finish or cancel the current recording before changing shortcuts.";

// ---- Text rules ------------------------------------------------------------------

TEST(ShortcutText, StoredFormKeyListsAndModifiers) {
    struct Case {
        OptText given;
        OptText stored;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
            {"LControl + AltGr", "Control+Alt", {"Alt", "Control"}},
            {"LControl + AltGr + Space + Control", "Control+Alt+Space", {"Alt", "Control", "Space"}},
            {"Alt+Alt+Space", "Alt+Space", {"Alt", "Space"}},
            {"Space+Control", "Space+Control", {"Control", "Space"}},
            {"Control + Alt", "Control+Alt", {"Alt", "Control"}},
            {"Control++Alt", "Control+Alt", {"Alt", "Control"}},
            {"+Control+Alt+", "Control+Alt", {"Alt", "Control"}},
            {"Option+CommandOrControl", "Alt+Control", {"Alt", "Control"}},
            {"Esc+Enter+Backspace+`", "Escape+Return+BackSpace+BackQuote", {"BackQuote", "BackSpace", "Escape", "Return"}},
            {"Cmd+Super+Globe+fn", "Meta+Function", {"Function", "Meta"}},
            {"ArrowUp+ArrowLeft", "UpArrow+LeftArrow", {"LeftArrow", "UpArrow"}},
            // "Ctrl" is no alias; names are case-sensitive.
            {"Ctrl+alt", "Ctrl+alt", {"Ctrl", "alt"}},
            {"", std::nullopt, {}},
            {"+", std::nullopt, {}},
            {"   ", std::nullopt, {}},
            {" + + ", std::nullopt, {}},
            {std::nullopt, std::nullopt, {}},
    };
    for (const auto &c : cases) {
        const std::string name = c.given.value_or("<none>");
        EXPECT_EQ(settings::normalize_shortcut_for_storage(c.given), c.stored) << name;
        EXPECT_EQ(ptt::build_combo_vec(c.given), c.keys) << name;
    }

    for (const char *name : {"Control", "Alt", "Shift", "Meta", "Function"})
        EXPECT_TRUE(settings::is_modifier_key(name)) << name;
    for (const char *name : {"Ctrl", "alt", "Super", "Fn", "control", " Alt", "Space", ""})
        EXPECT_FALSE(settings::is_modifier_key(name)) << name;

    for (const char *name : {"Numpad0", "Numpad9", "NumpadAdd", "NumpadSubtract", "NumpadMultiply", "NumpadDivide",
                             "NumpadDecimal", "NumpadEnter"})
        EXPECT_TRUE(ptt::is_keypad_key(name)) << name;
    for (const char *name : {"Numpad", "Numpad10", "NumpadEqual", "numpad5", "Digit5", "KeyN"})
        EXPECT_FALSE(ptt::is_keypad_key(name)) << name;
}

TEST(ShortcutRules, RecordingShortcutPolicy) {
    struct Case {
        const char *label;
        OptText shortcut;
        bool modifier_only;
        bool keypad;
        std::string error;  // empty: passes
    };
    const std::string ptt_needs_modifier = "Push-to-talk must include at least one modifier key.";
    const std::string toggle_needs_modifier = "Toggle recording must include at least one modifier key.";
    const Case cases[] = {
            {"Push-to-talk", std::nullopt, true, false, ""},
            {"Push-to-talk", "+", true, false, ""},
            {"Push-to-talk", "Alt", true, false, ""},
            {"Push-to-talk", "Control+Alt", true, false, ""},
            {"Toggle recording", "Alt", false, false, "Toggle recording must include a non-modifier key."},
            {"Toggle recording", "Control+Shift", false, false, "Toggle recording must include a non-modifier key."},
            {"Push-to-talk", "Space", true, false, ptt_needs_modifier},
            {"Toggle recording", "Space", false, false, toggle_needs_modifier},
            {"Push-to-talk", "Space+Tab", true, false, ptt_needs_modifier},
            {"Push-to-talk", "Mouse4", true, false, ""},
            {"Toggle recording", "Mouse5", false, false, ""},
            {"Push-to-talk", "Mouse4+Mouse5", true, false, ptt_needs_modifier},
            {"Push-to-talk", "Numpad5", true, true, ""},
            {"Push-to-talk", "Numpad5", true, false,
             "Push-to-talk needs a modifier with a number-pad key here, or the key would also type into the focused app."},
            {"Toggle recording", "NumpadEnter", false, false,
             "Toggle recording needs a modifier with a number-pad key here, or the key would also type into the focused "
             "app."},
            {"Push-to-talk", "Control+Numpad5", true, false, ""},
            {"Push-to-talk", "Ctrl+Space", true, false, ptt_needs_modifier},
            {"Push-to-talk", "Control+Space", true, false, ""},
            // Aliases are folded before the rules look: "AltGr" is a modifier.
            {"Toggle recording", "AltGr+KeyR", false, false, ""},
    };
    for (const auto &c : cases) {
        const auto result = settings::validate_recording_shortcut_policy(c.label, c.shortcut, c.modifier_only, c.keypad);
        const std::string name = std::string(c.label) + " " + c.shortcut.value_or("<none>");
        if (c.error.empty())
            EXPECT_TRUE(result) << name << ": " << result.error();
        else
            EXPECT_EQ(error_of(result), c.error) << name;
    }
}

TEST(ShortcutRules, ConflictsWithActivateAndTheOtherShortcut) {
    struct Case {
        OptText shortcut;
        std::string activate;
        OptText other;
        std::string error;
    };
    const Case with_activate[] = {
            {"Control+Alt", "Ctrl+Shift+Space", "Control+Alt+Space", "Push-to-talk conflicts with toggle recording."},
            {"Control+Alt+Space", "Ctrl+Shift+Space", "Alt+Control", "Push-to-talk conflicts with toggle recording."},
            {"Option+Control", "Ctrl+Shift+Space", "Control+Alt", "Push-to-talk conflicts with toggle recording."},
            {"Shift+Space", "Ctrl+Shift+Space", std::nullopt, "Push-to-talk conflicts with the global activate shortcut."},
            // "Ctrl" and "Control" are different keys in a key list.
            {"Control+Shift+Space", "Ctrl+Shift+Space", std::nullopt, ""},
            // The activate shortcut wins over the other recording shortcut.
            {"Shift+Space", "Ctrl+Shift+Space", "Shift+Space", "Push-to-talk conflicts with the global activate shortcut."},
            {"Control+Space", "Ctrl+Shift+Space", "Alt+Space", ""},
            {std::nullopt, "Ctrl+Shift+Space", "Control+Alt", ""},
            {"+", "+", "+", ""},
    };
    for (const auto &c : with_activate) {
        const auto result =
                settings::validate_shortcut_conflicts("Push-to-talk", c.shortcut, c.activate, "toggle recording", c.other);
        EXPECT_EQ(error_of(result), c.error) << c.shortcut.value_or("<none>") << " / " << c.other.value_or("<none>");
    }
    const Case without_activate[] = {
            {"Control+Alt+Space", "", "Control+Alt", "Toggle recording conflicts with push-to-talk."},
            {"Control+Alt+Space", "", std::nullopt, ""},
            {std::nullopt, "", "Control+Alt", ""},
            // Not checked against the activate shortcut at all.
            {"Ctrl+Shift+Space", "", "Control+Alt", ""},
    };
    for (const auto &c : without_activate) {
        const auto result = settings::validate_shortcut_conflicts_without_activate("Toggle recording", c.shortcut,
                                                                                  "push-to-talk", c.other);
        EXPECT_EQ(error_of(result), c.error) << c.shortcut.value_or("<none>");
    }
}

// A recording shortcut in its stored form against the correction shortcut
// as stored: the same keys under any spelling conflict.
TEST(ShortcutRules, ARecordingShortcutMayNotBeTheCorrectionShortcut) {
    struct Case {
        OptText shortcut;
        OptText correction;
        std::string error;
    };
    const Case cases[] = {
            {"Control+Num1", "CommandOrControl+1", "Toggle recording conflicts with the correction shortcut."},
            {"Shift+Control+Return", "CommandOrControl+Shift+Enter",
             "Toggle recording conflicts with the correction shortcut."},
            {"Control+Numpad1", "CommandOrControl+1", ""},
            {"Control+Alt", "CommandOrControl+Alt+K", ""},
            {"Control+Mouse4", "CommandOrControl+4", ""},
            {"Control+Num1", std::nullopt, ""},
            {std::nullopt, "CommandOrControl+1", ""},
    };
    for (const auto &c : cases) {
        const auto result = settings::validate_correction_conflict("Toggle recording", c.shortcut, c.correction);
        EXPECT_EQ(error_of(result), c.error) << c.shortcut.value_or("<none>") << " / " << c.correction.value_or("<none>");
    }
}

TEST(ShortcutText, EquivalenceFoldsOnlyModifiers) {
    struct Case {
        const char *a;
        const char *b;
        bool equivalent;
    };
    const Case cases[] = {
            {"", "", false},         {"+", " + ", false},          {"Ctrl+Alt", "Alt+Control", true},
            {"Ctrl+Alt", "Control+Alt", true}, {"Alt + Control", "Control+Alt", true}, {"ControlLeft+Option", "Control+Alt", true},
            {"Esc", "Escape", false}, {"Enter", "Return", false},  {"Control+Alt", "Control+Alt+Space", false},
            {"Control+Control+Alt", "Alt+Control", true}, {"Super+Fn", "Meta+Function", true}, {"alt", "Alt", false},
    };
    for (const auto &c : cases) EXPECT_EQ(storage::config::shortcuts_equivalent(c.a, c.b), c.equivalent) << c.a << " / " << c.b;
    EXPECT_EQ(storage::config::normalize_shortcut_parts_for_conflict(" RControl + Esc +Ctrl"),
              (std::vector<std::string>{"Control", "Esc"}));
}

TEST(ShortcutText, DisplayNames) {
    struct Case {
        const char *given;
        const char *shown;
    };
    const Case cases[] = {
            {"Control+Alt", "Ctrl + Alt"},
            {"Control+Option", "Ctrl + Option"},
            {" Control +  KeyA ", "Ctrl + A"},
            {"LControl+RShift+AltGr+Super", "Left Ctrl + Right Shift + Right Alt + Left Super"},
            {"Meta", "Super"},
            {"RMeta", "Right Super"},
            {"Function", "Fn"},
            {"Globe", "Fn"},
            {"GlobeKey", "GlobeKey"},
            {"KeyA", "A"},
            {"Key", ""},
            {"KeyKeyB", "B"},
            {"Numpad7", "Num 7"},
            {"NumpadEnter", "Num Enter"},
            {"Numpad", "Num "},
            {"NumpadAdd", "Num +"},
            {"NumpadDecimal", "Num ."},
            {"Backslash", "\\"},
            {"Backquote", "`"},
            {"BracketLeft", "["},
            {"Quote", "'"},
            {"CapsLock", "Caps Lock"},
            {"Escape", "Esc"},
            {"Mouse4", "Mouse 4"},
            {"Return", "Return"},
            {"F5", "F5"},
            {"Esc", "Esc"},
            {"Cmd", "Cmd"},
            // One part or none: the whole text, untrimmed, as one name.
            {" Alt ", " Alt "},
            {"+Alt+", "+Alt+"},
            {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(ptt::key_code_to_display(c.given), c.shown) << '"' << c.given << '"';
    // A single name is compared whole, without trimming.
    EXPECT_EQ(ptt::key_code_to_display_single(" Control"), " Control");
}

// ---- Commands --------------------------------------------------------------------

// Collects the log lines of the settings and listener modules.
struct LogLines {
    int id = 0;
    std::mutex mutex;
    std::vector<std::string> lines;
    LogLines() {
        id = platform::log::add_observer([this](const platform::log::Record &r) {
            if (r.level != platform::log::Level::info) return;
            std::lock_guard lock(mutex);
            lines.push_back(r.target + " | " + r.message);
        });
    }
    ~LogLines() { platform::log::remove_observer(id); }
    bool has(const std::string &line) {
        std::lock_guard lock(mutex);
        return std::ranges::find(lines, line) != lines.end();
    }
};

class ShortcutCommands : public StorageTest {
protected:
    void SetUp() override {
        shell = &test_support::command_shell();
        StorageTest::SetUp();
        ptt::link_sessions();
        ::setenv("XDG_SESSION_TYPE", "x11", 1);
        auto loaded = Config::load();
        ASSERT_TRUE(loaded) << loaded.error();
        config = std::make_shared<ConfigState>(std::move(*loaded));
        shell->states().manage(config);
        shell->states().manage(capture);

        // The listener starts each test disarmed, not running, not paused.
        ptt::set_configured_key(std::nullopt);
        ptt::set_toggle_configured_key(std::nullopt);
        ptt::IS_PAUSED.store(false);
        ptt::LISTENER_RUNNING.store(false);
        ptt::update_listener_status("idle");
        // No listener thread runs here: the commands only see its status.
        ptt::set_thread_spawner_for_testing([](std::function<void()>) -> std::expected<void, std::string> { return {}; });
        if (auto id = ptt::shortcut_session_id()) ptt::finish_recording_session(*id);
        ASSERT_TRUE(RECORDING_SESSIONS.accepts_recording());

        settings::set_listener_event_sink([this](std::string_view event, const Json &payload) {
            events.record(std::string(event), payload);
        });
        settings::set_listener_clock(&clock);
    }

    void TearDown() override {
        settings::set_listener_event_sink({});
        settings::set_listener_clock(nullptr);
        ptt::set_thread_spawner_for_testing({});
        ::unsetenv("XDG_SESSION_TYPE");
        StorageTest::TearDown();
    }

    // A call as the dashboard's page makes it; the shell has no windows.
    CommandResult invoke(const std::string &command, Json args = Json::object()) {
        return test_support::call_through_shell(*shell, command, std::move(args), "dashboard");
    }
    // A command every page is refused, by the command table's own road.
    CommandResult invoke_refused_to_pages(const std::string &command, Json args = Json::object()) {
        return test_support::call_past_access_check(*shell, command, std::move(args), "dashboard");
    }

    CommandResult set_ptt(const Json &key) { return invoke("set_push_to_talk_key", {{"key", key}}); }
    CommandResult set_toggle(const Json &key) { return invoke("set_toggle_recording_key", {{"key", key}}); }

    Config stored() {
        auto read = storage::config::from_json(read_bytes(config_file()));
        EXPECT_TRUE(read) << read.error();
        return read.value_or(Config{});
    }

    void store(const std::function<void(Config &)> &edit) {
        ASSERT_TRUE(config->update([&edit](Config &c) -> std::expected<void, std::string> {
            edit(c);
            return {};
        }));
    }

    std::string state() { return ptt::get_listener_status().state; }

    platform::shell::Shell *shell = nullptr;
    std::shared_ptr<ConfigState> config;
    std::shared_ptr<commands::audio::ManagedAudioCapture> capture = std::make_shared<commands::audio::ManagedAudioCapture>();
    test_support::EventRecorder events;
    platform::runtime::ManualClock clock;
};

TEST_F(ShortcutCommands, EveryCommandIsWiredIntoTheTable) {
    const std::pair<const char *, Routine> wired[] = {
            {"get_push_to_talk_key", &settings::get_push_to_talk_key},
            {"set_push_to_talk_key", &settings::set_push_to_talk_key},
            {"reset_push_to_talk_key", &settings::reset_push_to_talk_key},
            {"get_toggle_recording_key", &settings::get_toggle_recording_key},
            {"set_toggle_recording_key", &settings::set_toggle_recording_key},
            {"reset_toggle_recording_key", &settings::reset_toggle_recording_key},
            {"get_managed_push_to_talk_key", &settings::get_managed_push_to_talk_key},
            {"get_recommended_single_key_push_to_talk", &settings::get_recommended_single_key_push_to_talk},
            {"get_push_to_talk_display", &settings::get_push_to_talk_display},
            {"get_toggle_recording_display", &settings::get_toggle_recording_display},
            {"start_push_to_talk_listener", &settings::start_push_to_talk_listener},
            {"pause_hotkey_listener", &settings::pause_hotkey_listener},
            {"resume_hotkey_listener", &settings::resume_hotkey_listener},
            {"is_push_to_talk_configured", &settings::is_push_to_talk_configured},
            {"is_push_to_talk_ready", &settings::is_push_to_talk_ready},
            {"is_push_to_talk_running", &settings::is_push_to_talk_running},
            {"get_ptt_listener_status", &settings::get_ptt_listener_status},
            {"retry_macos_ptt_fn", &settings::retry_macos_ptt_fn},
            {"fallback_macos_ptt_to_control_option", &settings::fallback_macos_ptt_to_control_option},
            {"ensure_fn_key_do_nothing", &settings::ensure_fn_key_do_nothing},
            {"restore_fn_key_setting", &settings::restore_fn_key_setting},
    };
    for (const auto &[name, routine] : wired) {
        const auto *command = app_main::find_command(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->routine, routine) << name;
    }

    // Through the table's entry point: the pause runs as a task, the rest
    // answer before returning.
    std::vector<std::function<void()>> tasks;
    std::vector<CommandResult> answers;
    auto call_of = [&](const char *name) {
        Invocation call;
        call.command = name;
        call.window_label = "dashboard";
        call.states = &shell->states();
        call.reply = platform::shell::Reply([&answers](const CommandResult &r) { answers.push_back(r); });
        return call;
    };
    Invocation pause = call_of("pause_hotkey_listener");
    ASSERT_TRUE(app_main::invoke_handler(pause, [&](std::function<void()> task) { tasks.push_back(std::move(task)); }));
    EXPECT_TRUE(answers.empty());
    ASSERT_EQ(tasks.size(), 1u);
    tasks[0]();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].value(), nullptr);
    EXPECT_TRUE(ptt::IS_PAUSED.load());
    Invocation recommended = call_of("get_recommended_single_key_push_to_talk");
    ASSERT_TRUE(app_main::invoke_handler(recommended, [](std::function<void()>) { FAIL(); }));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].value(), "Alt");
}

TEST_F(ShortcutCommands, SetPushToTalkStoresTheNormalFormAndArmsIt) {
    LogLines logs;
    ptt::IS_PAUSED.store(true);  // a setter ends shortcut setup
    auto answer = set_ptt("LControl + AltGr + Space");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Control+Alt+Space");
    EXPECT_EQ(stored().hotkeys.push_to_talk, "Control+Alt+Space");
    EXPECT_EQ(invoke("get_push_to_talk_key").value(), "Control+Alt+Space");
    EXPECT_EQ(ptt::get_configured_key(), "Control+Alt+Space");
    EXPECT_EQ(ptt::configured_combo_keys(), (std::vector<std::string>{"Alt", "Control", "Space"}));
    EXPECT_EQ(invoke_refused_to_pages("get_push_to_talk_display").value(), "Ctrl + Alt + Space");
    EXPECT_FALSE(ptt::IS_PAUSED.load());
    EXPECT_TRUE(ptt::LISTENER_RUNNING.load());
    EXPECT_EQ(state(), "starting");
    EXPECT_TRUE(logs.has("quillory_desktop_lib::commands::settings | Set push-to-talk key command called: "
                         "Some(\"LControl + AltGr + Space\")"));
    EXPECT_TRUE(logs.has("quillory_desktop_lib::commands::settings | Get push-to-talk key command called"));
    EXPECT_TRUE(logs.has("quillory_desktop_lib::utils::push_to_talk | Resuming push-to-talk listener"));

    // Blanks clear it; with no toggle shortcut the listener stops.
    for (const Json &key : {Json("  "), Json("+"), Json(""), Json(nullptr)}) {
        auto cleared = set_ptt(key);
        ASSERT_TRUE(cleared) << cleared.error();
        EXPECT_EQ(*cleared, nullptr) << key;
        EXPECT_EQ(stored().hotkeys.push_to_talk, std::nullopt) << key;
        EXPECT_EQ(ptt::get_configured_key(), std::nullopt);
        EXPECT_EQ(state(), "stopped");
    }
    EXPECT_EQ(invoke_refused_to_pages("get_push_to_talk_display").value(), "Not configured");
    EXPECT_TRUE(logs.has("quillory_desktop_lib::commands::settings | Set push-to-talk key command called: None"));

    // An argument of the wrong type never reaches the command body.
    auto wrong = set_ptt(5);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().get<std::string>().starts_with("invalid args `key` for command `set_push_to_talk_key`: "))
            << wrong.error();
    EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording());
}

TEST_F(ShortcutCommands, RefusedShortcutsChangeNothing) {
    ASSERT_TRUE(set_toggle("Control+Shift+KeyR"));
    const auto generation = config->snapshot().generation;
    const std::string file = read_bytes(config_file());

    struct Case {
        const char *command;
        Json key;
        std::string error;
    };
    const Case cases[] = {
            {"set_push_to_talk_key", "Control+Shift", "Push-to-talk conflicts with toggle recording."},
            {"set_push_to_talk_key", "Shift+Space", "Push-to-talk conflicts with the global activate shortcut."},
            {"set_push_to_talk_key", "Ctrl+KeyP", "Push-to-talk must include at least one modifier key."},
            // The conflicts are looked at first: the default activate
            // shortcut "Ctrl+Shift+Space" holds both keys.
            {"set_push_to_talk_key", "Ctrl+Space", "Push-to-talk conflicts with the global activate shortcut."},
            {"set_push_to_talk_key", "Numpad5",
             "Push-to-talk needs a modifier with a number-pad key here, or the key would also type into the focused app."},
            {"set_toggle_recording_key", "Shift", "Toggle recording must include a non-modifier key."},
            // The conflict is looked at before the key rules.
            {"set_toggle_recording_key", "Alt", "Toggle recording conflicts with push-to-talk."},
            {"set_toggle_recording_key", "Control+Alt+Space", "Toggle recording conflicts with push-to-talk."},
            {"set_toggle_recording_key", "Mouse4+Mouse5", "Toggle recording must include at least one modifier key."},
    };
    for (const auto &c : cases) {
        auto answer = invoke(c.command, {{"key", c.key}});
        ASSERT_FALSE(answer) << c.key;
        EXPECT_EQ(answer.error(), c.error) << c.key;
        EXPECT_EQ(config->snapshot().generation, generation) << c.key;
        EXPECT_EQ(read_bytes(config_file()), file) << c.key;
        EXPECT_EQ(ptt::get_configured_key(), "Control+Alt") << c.key;
        EXPECT_EQ(ptt::get_toggle_configured_key(), "Control+Shift+KeyR") << c.key;
        // The reservation went with the refusal.
        EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording()) << c.key;
    }
}

TEST_F(ShortcutCommands, SingleNumberPadKeysOnlyOnWayland) {
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    auto answer = set_ptt("Numpad5");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Numpad5");
    ::setenv("XDG_SESSION_TYPE", "X11", 1);
    EXPECT_EQ(set_toggle("NumpadEnter").error(),
              "Toggle recording needs a modifier with a number-pad key here, or the key would also type into the focused "
              "app.");
    EXPECT_EQ(set_toggle("Control+NumpadEnter").value(), "Control+NumpadEnter");
}

TEST_F(ShortcutCommands, ResetsAndFixedShortcutsSkipTheRules) {
    store([](Config &c) { c.hotkeys.toggle_recording = "Control+Alt+Space"; });
    ptt::set_toggle_configured_key("Control+Alt+Space");

    EXPECT_EQ(invoke("reset_push_to_talk_key").value(), "Control+Alt");
    EXPECT_EQ(stored().hotkeys.push_to_talk, "Control+Alt");
    EXPECT_EQ(ptt::get_configured_key(), "Control+Alt");

    EXPECT_EQ(invoke("fallback_macos_ptt_to_control_option").value(),
              "Control+Option");
    EXPECT_EQ(stored().hotkeys.push_to_talk, "Control+Option");
    EXPECT_EQ(stored().hotkeys.macos_ptt_override, storage::config::MacosPttKey::control_option);
    // Stored as written, matched as Control+Alt.
    EXPECT_EQ(ptt::configured_combo_keys(), (std::vector<std::string>{"Alt", "Control"}));
    EXPECT_EQ(invoke_refused_to_pages("get_push_to_talk_display").value(), "Ctrl + Option");

    EXPECT_EQ(invoke("retry_macos_ptt_fn").value(), "Control+Alt");
    EXPECT_EQ(stored().hotkeys.push_to_talk, "Control+Alt");
    EXPECT_EQ(stored().hotkeys.macos_ptt_override, storage::config::MacosPttKey::default_key);

    // Clearing the toggle shortcut with push-to-talk armed keeps the
    // listener, which resumes.
    EXPECT_EQ(invoke_refused_to_pages("reset_toggle_recording_key").value(), nullptr);
    EXPECT_EQ(stored().hotkeys.toggle_recording, std::nullopt);
    EXPECT_EQ(state(), "installed");
    EXPECT_EQ(invoke_refused_to_pages("get_toggle_recording_display").value(), "Not configured");

    // With neither armed, clearing the toggle shortcut stops the listener.
    ASSERT_TRUE(set_ptt(nullptr));
    ASSERT_TRUE(set_toggle("Control+KeyT"));
    EXPECT_EQ(state(), "installed");
    EXPECT_EQ(invoke_refused_to_pages("get_toggle_recording_key").value(), "Control+KeyT");
    EXPECT_EQ(invoke_refused_to_pages("get_toggle_recording_display").value(), "Ctrl + T");
    EXPECT_EQ(invoke_refused_to_pages("reset_toggle_recording_key").value(), nullptr);
    EXPECT_EQ(state(), "stopped");
    EXPECT_EQ(ptt::get_toggle_configured_key(), std::nullopt);

    // Fixed answers, whatever is configured.
    EXPECT_EQ(invoke("get_managed_push_to_talk_key").value(), "Control+Alt");
    EXPECT_EQ(invoke("get_recommended_single_key_push_to_talk").value(), "Alt");
    EXPECT_EQ(invoke_refused_to_pages("ensure_fn_key_do_nothing").value(), false);
    EXPECT_EQ(invoke_refused_to_pages("restore_fn_key_setting").value(), nullptr);
}

TEST_F(ShortcutCommands, ATakeOrAPendingPressRefusesEveryShortcutChange) {
    const std::string refuse_take_1 = fresh_id("refuse-take"), refuse_press_1 = fresh_id("refuse-press");
    const Config before = config->snapshot().config;
    // (command, refused to every page)
    const std::pair<const char *, bool> changes[] = {
            {"set_push_to_talk_key", false},     {"reset_push_to_talk_key", false},
            {"set_toggle_recording_key", false}, {"reset_toggle_recording_key", true},
            {"retry_macos_ptt_fn", false},       {"fallback_macos_ptt_to_control_option", false},
    };
    auto all_refused = [&](const std::string &why) {
        for (const auto &[name, refused_to_pages] : changes) {
            const Json args = {{"key", "Control+KeyQ"}};
            auto answer = refused_to_pages ? invoke_refused_to_pages(name, args) : invoke(name, args);
            ASSERT_FALSE(answer) << why << ": " << name;
            EXPECT_EQ(answer.error(), TAKE_ACTIVE) << why << ": " << name;
        }
        EXPECT_EQ(config->snapshot().config, before) << why;
        EXPECT_EQ(stored(), before) << why;
    };

    {
        auto take = RECORDING_SESSIONS.admit(refuse_take_1);
        ASSERT_TRUE(take) << take.error();
        ASSERT_TRUE(RECORDING_SESSIONS.transition(refuse_take_1, SessionPhase::Admitted, SessionPhase::Capturing));
        all_refused("a take records");
    }
    ASSERT_TRUE(RECORDING_SESSIONS.accepts_recording());

    ASSERT_TRUE(ptt::claim_recording_session(refuse_press_1));
    all_refused("a press waits for its take");
    ASSERT_TRUE(ptt::finish_recording_session(refuse_press_1));

    EXPECT_EQ(set_ptt("Control+KeyQ").value(), "Control+KeyQ");
}

TEST_F(ShortcutCommands, TheReservationKeepsTakesOutWhileAShortcutChanges) {
    const std::string during_change_1 = fresh_id("during-change");
    std::vector<std::string> seen;
    config->set_listener([&seen, &during_change_1](const storage::ConfigSnapshot &) {
        // The change is saved; the command has not returned yet.
        seen.push_back(RECORDING_SESSIONS.accepts_recording() ? "accepts" : "refuses");
        auto take = RECORDING_SESSIONS.admit(during_change_1);
        seen.push_back(take ? "admitted" : take.error());
        auto second = RECORDING_SESSIONS.reserve_shortcut_update();
        seen.push_back(second ? "reserved" : second.error());
    });
    ASSERT_TRUE(set_ptt("Control+KeyW"));
    EXPECT_EQ(seen, (std::vector<std::string>{"refuses", "Recording settings are being updated. Try again shortly.",
                                              "Another settings change is finishing. Try again shortly."}));
    config->set_listener({});

    // Released at the end: a take is admitted again, and while it stands
    // no shortcut changes.
    auto take = RECORDING_SESSIONS.admit(during_change_1);
    ASSERT_TRUE(take) << take.error();
    EXPECT_EQ(set_toggle("Control+KeyE").error(), TAKE_ACTIVE);
}

TEST_F(ShortcutCommands, FailuresAfterTheReservationStillReleaseIt) {
    // The listener cannot start: the value stays saved and armed.
    ptt::set_thread_spawner_for_testing(
            [](std::function<void()>) -> std::expected<void, std::string> { return std::unexpected(std::string("no threads")); });
    auto answer = set_ptt("Control+Space");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Failed to start shortcut listener: failed to spawn thread");
    EXPECT_EQ(stored().hotkeys.push_to_talk, "Control+Space");
    EXPECT_EQ(ptt::get_configured_key(), "Control+Space");
    EXPECT_EQ(invoke_refused_to_pages("start_push_to_talk_listener").error(),
              "Failed to start shortcut listener: failed to spawn thread");
    EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording());
    ptt::set_thread_spawner_for_testing(
            [](std::function<void()>) -> std::expected<void, std::string> { return {}; });

    // The settings file cannot be written: the old value stays, nothing armed.
    storage::io::set_fault_hook([](storage::io::FaultPoint point, const fs::path &) {
        return point == storage::io::FaultPoint::Write ? ENOSPC : 0;
    });
    for (const char *change : {"set_push_to_talk_key", "reset_push_to_talk_key", "set_toggle_recording_key",
                               "fallback_macos_ptt_to_control_option"}) {
        auto full = invoke(change, {{"key", "Control+KeyZ"}});
        ASSERT_FALSE(full) << change;
        EXPECT_TRUE(full.error().get<std::string>().starts_with("STORAGE_FULL")) << full.error();
        EXPECT_EQ(config->snapshot().config.hotkeys.push_to_talk, "Control+Space");
        EXPECT_EQ(config->snapshot().config.hotkeys.toggle_recording, std::nullopt);
        EXPECT_EQ(ptt::get_configured_key(), "Control+Space");
        EXPECT_EQ(ptt::get_toggle_configured_key(), std::nullopt);
        EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording());
    }
    storage::io::set_fault_hook({});
}

TEST_F(ShortcutCommands, StartQueryAndStatusOfTheListener) {
    LogLines logs;
    // No push-to-talk shortcut: false, even with a toggle shortcut armed.
    store([](Config &c) { c.hotkeys.push_to_talk = std::nullopt; });
    ptt::set_toggle_configured_key("Control+KeyT");
    ptt::IS_PAUSED.store(true);
    EXPECT_EQ(invoke_refused_to_pages("start_push_to_talk_listener").value(), false);
    EXPECT_EQ(state(), "idle");
    EXPECT_TRUE(ptt::IS_PAUSED.load());  // not touched
    EXPECT_EQ(invoke_refused_to_pages("is_push_to_talk_configured").value(), false);
    EXPECT_EQ(invoke_refused_to_pages("is_push_to_talk_ready").value(), false);
    EXPECT_TRUE(logs.has("quillory_desktop_lib::commands::settings | Push-to-talk key is not configured"));
    EXPECT_TRUE(logs.has("quillory_desktop_lib::commands::settings | Start push-to-talk listener command called"));
    EXPECT_TRUE(logs.has("quillory_desktop_lib::commands::settings | Is push-to-talk configured command called"));
    ptt::IS_PAUSED.store(false);

    // A present empty text counts as configured.
    store([](Config &c) { c.hotkeys.push_to_talk = ""; });
    EXPECT_EQ(invoke_refused_to_pages("is_push_to_talk_ready").value(), true);

    store([](Config &c) { c.hotkeys.push_to_talk = "Control+Alt"; });
    EXPECT_EQ(invoke_refused_to_pages("start_push_to_talk_listener").value(), true);
    EXPECT_EQ(state(), "starting");
    EXPECT_EQ(invoke_refused_to_pages("is_push_to_talk_running").value(), false);

    // Once a hook reports itself installed the listener runs; pausing and
    // resuming turn that off and on.
    ptt::update_listener_status("installed", std::nullopt, 0, true);
    EXPECT_EQ(invoke_refused_to_pages("is_push_to_talk_running").value(), true);
    EXPECT_EQ(invoke("pause_hotkey_listener").value(), nullptr);
    EXPECT_EQ(invoke_refused_to_pages("is_push_to_talk_running").value(), false);
    EXPECT_EQ(invoke("resume_hotkey_listener").value(), nullptr);
    EXPECT_EQ(invoke_refused_to_pages("is_push_to_talk_running").value(), true);
    // Starting again resumes the running listener.
    EXPECT_EQ(invoke_refused_to_pages("start_push_to_talk_listener").value(), true);
    EXPECT_EQ(state(), "installed");
    EXPECT_TRUE(logs.has("quillory_desktop_lib::utils::push_to_talk | Keyboard listener already running — resuming"));

    // A listener that serves only the toggle shortcut is not push-to-talk.
    ptt::set_configured_key(std::nullopt);
    EXPECT_EQ(invoke_refused_to_pages("is_push_to_talk_running").value(), false);
    ptt::set_configured_key("Control+Alt");

    ::setenv("XDG_CURRENT_DESKTOP", "   ", 1);
    ::setenv("DESKTOP_SESSION", "plasma", 1);
    auto status = invoke("get_ptt_listener_status");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["state"], "installed");
    EXPECT_EQ((*status)["last_error"], nullptr);
    EXPECT_EQ((*status)["hook_thread_id"], 0);
    EXPECT_EQ((*status)["last_key_event_ms"], nullptr);
    EXPECT_EQ((*status)["hotkey_supported"], true);
    EXPECT_EQ((*status)["hotkey_backend"], "x11-keyhook");
    EXPECT_EQ((*status)["display_server"], "x11");
    EXPECT_EQ((*status)["desktop_session"], "plasma");
    EXPECT_EQ((*status)["push_to_talk_key"], "Control+Alt");
    EXPECT_EQ((*status)["toggle_recording_key"], "Control+KeyT");
    EXPECT_EQ((*status)["paused"], false);
    EXPECT_EQ((*status)["hook_callback_panics"], 0);
    std::vector<std::string> keys;
    const auto ordered = ptt::get_listener_status().to_json();
    for (const auto &[key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "last_error", "hook_thread_id", "hook_handle_present",
                                              "last_key_event_ms", "hotkey_backend", "hotkey_supported",
                                              "hotkey_detail", "display_server", "desktop_session", "push_to_talk_key",
                                              "toggle_recording_key", "paused", "hook_callback_panics"}));
}

TEST_F(ShortcutCommands, PauseCancelsTheRecordingTakeOnceAndClosesItsCapture) {
    const std::string pause_take_1 = fresh_id("pause-take"), pause_take_2 = fresh_id("pause-take"),
                      pause_press_1 = fresh_id("pause-press");
    auto take = RECORDING_SESSIONS.admit(pause_take_1);
    ASSERT_TRUE(take) << take.error();
    ASSERT_TRUE(take->commit_capturing());
    // The take's id is also the pending shortcut session: handled once.
    ASSERT_EQ(ptt::shortcut_session_id(), pause_take_1);

    EXPECT_EQ(invoke("pause_hotkey_listener").value(), nullptr);
    EXPECT_EQ(events.payloads("recording-cancelled"), (std::vector<Json>{{{"sessionId", pause_take_1}}}));
    EXPECT_EQ(RECORDING_SESSIONS.active_id(), std::nullopt);
    EXPECT_EQ(ptt::shortcut_session_id(), std::nullopt);
    EXPECT_TRUE(ptt::IS_PAUSED.load());
    // Cancelled for good: a late start of it is refused; paused presses
    // claim no take either.
    EXPECT_EQ(RECORDING_SESSIONS.admit(pause_take_1).error(), "Recording cancelled");
    EXPECT_EQ(RECORDING_SESSIONS.admit(pause_take_2).error(), "Recording is paused for shortcut setup");

    // With nothing to cancel it answers at once and sends nothing.
    events.clear();
    EXPECT_EQ(invoke("pause_hotkey_listener").value(), nullptr);
    EXPECT_EQ(events.count("recording-cancelled"), 0u);
    ptt::resume_listener();

    // A press still waiting for its take is cancelled in advance.
    ASSERT_TRUE(ptt::claim_recording_session(pause_press_1));
    EXPECT_EQ(invoke("pause_hotkey_listener").value(), nullptr);
    EXPECT_EQ(events.payloads("recording-cancelled"), (std::vector<Json>{{{"sessionId", pause_press_1}}}));
    EXPECT_EQ(ptt::shortcut_session_id(), std::nullopt);
    ptt::resume_listener();
    EXPECT_EQ(RECORDING_SESSIONS.admit(pause_press_1).error(), "Recording cancelled");
}

TEST_F(ShortcutCommands, PauseWaitsForTheCaptureAtMostFifteenSeconds) {
    const std::string pause_wait_1 = fresh_id("pause-wait"), pause_wait_2 = fresh_id("pause-wait");
    // A take whose start is still running (phase 0): the cancel only closes
    // the intake, and the start cleans up itself when it sees the cancel.
    // On the shell's pool, as the page's call runs: the test's thread stays
    // free to move the clock.
    auto run_pause = [this] {
        return test_support::start_through_shell(*shell, "pause_hotkey_listener", Json::object(), "dashboard");
    };
    {
        auto starting = RECORDING_SESSIONS.admit(pause_wait_1);
        ASSERT_TRUE(starting) << starting.error();
        auto pause = run_pause();
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        EXPECT_EQ(events.count("recording-cancelled"), 1u);
        clock.advance(std::chrono::milliseconds(14'990));
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        EXPECT_FALSE(pause.ready());
        // The start's lease goes: the capture is no longer pending.
        { auto ended = std::move(*starting); }
        clock.advance(settings::CAPTURE_CLEANUP_POLL);
        EXPECT_EQ(pause.wait().value(), nullptr);
    }
    ptt::resume_listener();
    events.clear();

    auto stuck = RECORDING_SESSIONS.admit(pause_wait_2);
    ASSERT_TRUE(stuck) << stuck.error();
    auto pause = run_pause();
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(settings::CAPTURE_CLEANUP_LIMIT);
    const auto answer = pause.wait();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), settings::MICROPHONE_STILL_STOPPING);
    EXPECT_EQ(events.count("recording-cancelled"), 1u);
    // The paused flag stays set until the setup ends.
    EXPECT_TRUE(ptt::IS_PAUSED.load());
    EXPECT_EQ(invoke("resume_hotkey_listener").value(), nullptr);
    EXPECT_FALSE(ptt::IS_PAUSED.load());
}

TEST_F(ShortcutCommands, PauseRefusedByADeliveringTakeLeavesThePausedFlag) {
    const std::string pause_deliver_1 = fresh_id("pause-deliver");
    auto take = RECORDING_SESSIONS.admit(pause_deliver_1);
    ASSERT_TRUE(take) << take.error();
    const SessionPhase path[] = {SessionPhase::Admitted, SessionPhase::Capturing, SessionPhase::StopRequested,
                                 SessionPhase::AudioClosed, SessionPhase::Transcribing, SessionPhase::Delivering};
    for (std::size_t i = 0; i + 1 < std::size(path); ++i)
        ASSERT_TRUE(RECORDING_SESSIONS.transition(pause_deliver_1, path[i], path[i + 1]));

    auto answer = invoke("pause_hotkey_listener");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Text delivery has already started; wait for this take to finish.");
    EXPECT_TRUE(ptt::IS_PAUSED.load());
    EXPECT_EQ(events.count("recording-cancelled"), 0u);
    EXPECT_EQ(RECORDING_SESSIONS.active_id(), pause_deliver_1);
    { auto delivered = std::move(*take); }
    EXPECT_EQ(RECORDING_SESSIONS.cancel(pause_deliver_1).error(), "Text delivery already completed.");
    EXPECT_EQ(invoke("resume_hotkey_listener").value(), nullptr);
    EXPECT_FALSE(ptt::IS_PAUSED.load());
}

}  // namespace
