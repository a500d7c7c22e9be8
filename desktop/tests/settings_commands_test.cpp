// The settings and preference commands over a real "config.json" in a
// private XDG folder, called by name through the program's shell as the
// page calls them (Xvfb with the test window manager). Where a test looks
// at what a command asked of the application, it calls the command's body
// with a recorder of events and pill requests, one ordered list, so the
// tests can see what left in which order; the same commands through the
// real page are in settings_gui_test.cpp.
#include "commands/preferences.h"
#include "commands/settings.h"
#include "audio/seams.h"
#include "platform/log/log.h"
#include "platform/util/uuid.h"
#include "storage/config.h"
#include "storage/config_state.h"
#include "storage_fixture.h"
#include "support/command_shell.h"
#include "support/shell_call.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace storage_test;
using commands::settings::AppSettings;
using commands::settings::SettingsAppHandle;
using nlohmann::json;
using platform::shell::CommandResult;
using quillory_contracts::PillStyle;
using quillory_contracts::WidgetVisibility;
using storage::ConfigState;
using storage::config::Config;

// One entry per thing the commands asked of the application, in order:
// {"event", name, payload}, {"pill", "show" | "hide" | "surface"} or
// {"hotkeys"}.
class RecordingApp final : public SettingsAppHandle {
public:
    // Keeps the payload as the third element of the entry, so a test can read single keys as
    // steps[0][2]["pillStyle"]. It answers success in every case, so a failure seen by a test does
    // not come from sending an event.
    std::expected<void, std::string> emit(std::string_view event, const json &payload) override {
        add({"event", event, payload});
        return {};
    }
    // The order of the checks matters. A missing pill answers false before hide_error is looked
    // at, and neither that nor a refused hide leaves an entry, so a recorded "hide" means the
    // window did accept it. Showing ignores hide_error.
    std::expected<bool, std::string> set_pill_visible(bool visible) override {
        if (!pill_exists) return false;
        if (!visible && hide_error) return std::unexpected(*hide_error);
        add({"pill", visible ? "show" : "hide"});
        return true;
    }
    void surface_pill() override { add({"pill", "surface"}); }
    void place_locked_pill() override { add({"pill", "place"}); }
    // The attempt is recorded before the error is returned, so a test can see that registration
    // was tried even when hotkey_error makes it fail.
    std::expected<void, std::string> register_hotkeys() override {
        add({"hotkeys"});
        if (hotkey_error) return std::unexpected(*hotkey_error);
        return {};
    }

    // Hands over the list and empties it under one lock, so each call returns just the steps since
    // the previous call. Tests use this to separate one command from the next, and sometimes call
    // it merely to discard steps they caused while preparing.
    std::vector<json> taken() {
        std::lock_guard lock(mutex_);
        return std::exchange(steps_, {});
    }
    // Copies the payloads of one event and leaves the list as it is, unlike taken(). The test of
    // s[0] has to come first: a {"hotkeys"} entry has a single element, so s[1] must not be read
    // on it.
    std::vector<json> events(std::string_view name) {
        std::lock_guard lock(mutex_);
        std::vector<json> found;
        for (const auto &s : steps_)
            if (s[0] == "event" && s[1] == name) found.push_back(s[2]);
        return found;
    }

    // These three switches choose how the application answers: no pill window, a pill that refuses
    // to hide, and a desktop that refuses the shortcuts. With the defaults each request succeeds.
    bool pill_exists = true;
    std::optional<std::string> hide_error;
    std::optional<std::string> hotkey_error;

private:
    // Every entry goes through here under the mutex, because a preference listener may call emit
    // from whichever thread changed the settings, as the concurrent test at the end does with six
    // of them.
    void add(json step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    std::mutex mutex_;
    std::vector<json> steps_;
};

// Log lines of one level, collected while the object lives.
class LogLines {
public:
    // The level must match exactly; a higher level is not collected. The observer holds this, so
    // the registration must not outlive the object, which is why the destructor removes it. The
    // mutex and the list are constructed before this body runs and are therefore ready for the
    // first record.
    explicit LogLines(platform::log::Level level) {
        id_ = platform::log::add_observer([this, level](const platform::log::Record &record) {
            if (record.level != level) return;
            std::lock_guard lock(mutex_);
            lines_.push_back(record.message);
        });
    }
    ~LogLines() { platform::log::remove_observer(id_); }
    // Compares whole messages, not parts of them, so callers must give the full text of the
    // expected line, including any error text appended to it.
    bool has(const std::string &line) const {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

private:
    int id_ = 0;
    // Mutable so that the const lookup can lock it while another thread may still be logging.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Gives each test a freshly loaded ConfigState, registered with the shell and also held here. A
// value set through invoke() can therefore be checked on config, and a value set by calling a
// command's body can be read back through invoke(). The session type starts as x11, where
// following the cursor is supported; tests that need Wayland change the variable themselves.
class SettingsCommandsTest : public StorageTest {
protected:
    void SetUp() override {
        shell = &test_support::command_shell();
        StorageTest::SetUp();
        ::setenv("XDG_SESSION_TYPE", "x11", 1);
        // If the load fails, the assertion ends the set-up here and GoogleTest does not run the
        // test body, so no test meets an empty config pointer.
        auto loaded = Config::load();
        ASSERT_TRUE(loaded) << loaded.error();
        config = std::make_shared<ConfigState>(std::move(*loaded));
        shell->states().manage(config);
        // The recorder is not registered with the shell. It sees a command's requests when a test
        // passes it to the command's body, and preference events once a test has attached it to
        // the configuration.
        app = std::make_shared<RecordingApp>();
    }
    void TearDown() override {
        ::unsetenv("XDG_SESSION_TYPE");
        StorageTest::TearDown();
    }

    // A call as a page makes it; the shell has no windows.
    CommandResult invoke(const std::string &command, json args = json::object(),
                         const std::string &window = "dashboard") {
        // The window name is part of the call because access depends on the page: the cue test,
        // for instance, calls as "main" instead of the default "dashboard".
        return test_support::call_through_shell(*shell, command, std::move(args), window);
    }
    // A command every page is refused, by the command table's own road.
    CommandResult invoke_refused_to_pages(const std::string &command, json args = json::object()) {
        // Used for update_settings and get_pill_style. Their arguments and answers still go
        // through the command table, so the error texts of the argument reader can be tested as
        // well.
        return test_support::call_past_access_check(*shell, command, std::move(args), "dashboard");
    }

    // Reads the file from disk rather than asking config, so a match proves that the change was
    // saved and not merely held in memory. Unreadable content marks the test as failed and yields
    // a default Config, letting the remaining checks run without an invalid access.
    Config stored() {
        auto read = storage::config::from_json(read_bytes(config_file()));
        EXPECT_TRUE(read) << read.error();
        return read.value_or(Config{});
    }

    // Goes through the same update as the commands, so each call saves, raises the generation by
    // one and notifies an attached listener. Tests that compare revisions have to count these
    // calls too. A failed assertion here leaves this helper, not the calling test.
    void change(const std::function<void(Config &)> &edit) {
        ASSERT_TRUE(config->update([&edit](Config &c) -> std::expected<void, std::string> {
            edit(c);
            return {};
        }));
    }

    // Every durable write of "config.json" fails as on a full disk.
    void fill_disk() {
        // The hook answers an errno value for the fault point it wants to fail and 0 to let the
        // operation go on. Only writing is hit; ENOSPC is the error that later appears as
        // "STORAGE_FULL".
        storage::io::set_fault_hook([](storage::io::FaultPoint point, const fs::path &) {
            return point == storage::io::FaultPoint::Write ? ENOSPC : 0;
        });
    }

    platform::shell::Shell *shell = nullptr;
    std::shared_ptr<ConfigState> config;
    std::shared_ptr<RecordingApp> app;
};

TEST_F(SettingsCommandsTest, InputGainIsStoredFiniteAndWithinOneToTwelve) {
    using commands::settings::get_input_gain;
    using commands::settings::set_input_gain;
    // The given value is kept as JSON because the page may send a whole number such as -4 as well
    // as a fraction; the expected one is a 32-bit float, as stored.
    struct Case {
        json given;
        float stored;
    };
    // Values outside the range move to the nearest bound: 0.5 and -4 become 1.0, 12.5 becomes
    // 12.0, and 12.0 itself stays. The value 2.3 has no exact float form, so it shows that reading
    // back gives 2.3 and not a longer run of digits.
    const Case cases[] = {{0.5, 1.0f},    {12.5, 12.0f}, {12.0, 12.0f}, {2.3, 2.3f}, {-4, 1.0f},
                          // Beyond the 32-bit range a number is an infinity, which stores 1.0.
                          {1e39, 1.0f}, {-1e39, 1.0f}};
    for (const auto &c : cases) {
        auto answer = invoke("set_input_gain", {{"gain", c.given}});
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->is_null());
        // The page reads the stored 32-bit value by its shortest text.
        EXPECT_EQ(invoke("get_input_gain")->dump(), platform::json::format_float(c.stored))
                << c.given;
        EXPECT_EQ(stored().audio.input_gain, c.stored) << c.given;
    }
    // Values no JSON number can carry, through the command body.
    for (float given : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity()}) {
        // Storing 7.0 first makes the check meaningful: the 1.0 found afterwards must come from
        // the given value and cannot be left over from the previous round. Positive infinity also
        // becomes 1.0, not the upper bound of 12.0.
        ASSERT_TRUE(set_input_gain(7.0f, *config));
        ASSERT_TRUE(set_input_gain(given, *config));
        EXPECT_EQ(config->snapshot().config.audio.input_gain, 1.0f) << given;
    }
    // A boolean is no gain: refused before anything is stored.
    ASSERT_TRUE(set_input_gain(5.0f, *config));
    // An unchanged generation shows that nothing was saved or published, which comparing the value
    // alone would not: saving 5.0 again would leave the same value but raise the generation.
    const auto generation = config->snapshot().generation;
    auto refused = invoke("set_input_gain", {{"gain", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "invalid args `gain` for command `set_input_gain`: invalid type: boolean `true`, expected f64");
    EXPECT_EQ(config->snapshot().generation, generation);
    EXPECT_EQ(stored().audio.input_gain, 5.0f);
}

TEST_F(SettingsCommandsTest, SingleFieldSettersStoreTheirFieldAndGettersReadIt) {
    using namespace commands::settings;
    // One row drives a whole round trip: set by name, get by name, then read the same field out of
    // the saved file through the field function.
    struct Case {
        std::string setter, getter, key;
        json value;
        std::function<json(const Config &)> field;
    };
    // The first text for the custom instructions has accents, quotation marks and a line break,
    // which must survive both the call and the file. The empty text comes after it, so it proves
    // that stored instructions can be cleared.
    const Case cases[] = {
            {"set_auto_enhance_prompt", "get_auto_enhance_prompt", "enabled", true,
             [](const Config &c) { return c.output.auto_enhance_prompt; }},
            {"set_copy_to_clipboard", "get_copy_to_clipboard", "enabled", true,
             [](const Config &c) { return c.output.copy_to_clipboard; }},
            {"set_mute_system_audio_while_recording", "get_mute_system_audio_while_recording", "enabled", true,
             [](const Config &c) { return c.audio.mute_system_audio_while_recording; }},
            {"set_recording_sound_enabled", "get_recording_sound_enabled", "enabled", false,
             [](const Config &c) { return c.audio.recording_sound_enabled; }},
            {"set_custom_instructions", "get_custom_instructions", "instructions", "Écris «proprement»\nsans fautes",
             [](const Config &c) { return c.instructions.custom_instructions; }},
            {"set_custom_instructions", "get_custom_instructions", "instructions", "",
             [](const Config &c) { return c.instructions.custom_instructions; }},
    };
    for (const auto &c : cases) {
        // Taken before the two identical calls below, each of which adds one. A setter that
        // skipped unchanged values would end at before + 1.
        const auto before = config->snapshot().generation;
        ASSERT_TRUE(invoke(c.setter, {{c.key, c.value}})->is_null()) << c.setter;
        EXPECT_EQ(*invoke(c.getter), c.value) << c.setter;
        EXPECT_EQ(c.field(stored()), c.value) << c.setter;
        // The same value again still saves and publishes.
        ASSERT_TRUE(invoke(c.setter, {{c.key, c.value}}));
        EXPECT_EQ(config->snapshot().generation, before + 2) << c.setter;
    }
    // A wrongly typed argument never reaches the settings.
    auto refused = invoke("set_copy_to_clipboard", {{"enabled", "yes"}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().get<std::string>().starts_with(
            "invalid args `enabled` for command `set_copy_to_clipboard`: "))
            << refused.error();
    // Leaving the argument out is refused as well; there is no default for it.
    EXPECT_FALSE(invoke("set_copy_to_clipboard"));
}

TEST_F(SettingsCommandsTest, CustomInstructionsAreCountedInCharactersAndNeverLogged) {
    LogLines info(platform::log::Level::info);
    ASSERT_TRUE(commands::settings::set_custom_instructions("ééééé", *config));
    // Each é takes two bytes in UTF-8, so a count of bytes would log 10 here instead of 5.
    EXPECT_TRUE(info.has("Set custom instructions called (5 chars)"));
    EXPECT_FALSE(info.has("ééééé"));
}

TEST_F(SettingsCommandsTest, SettingsSummaryRoundTripStoresOnlyItsFourFields) {
    using commands::settings::get_settings;
    using commands::settings::update_settings;
    // Sets some of the fields that update_settings must leave alone, so that a wrongful overwrite
    // by the edited summary further down would show.
    change([](Config &c) {
        c.transcription.mode = storage::config::TranscriptionMode::cloud;
        c.transcription.language = "de";
        c.audio.preferred_input_device = "USB Mic";
    });
    auto summary = invoke("get_settings");
    ASSERT_TRUE(summary);
    // Fields that are not set appear as null rather than being left out, and the transcription
    // mode is given as text.
    EXPECT_EQ(*summary, (json{{"model", "parakeet-v3"},
                              {"language", "de"},
                              {"hotkey", "Ctrl+Shift+Space"},
                              {"auto_punctuation", true},
                              {"push_to_talk_key", "Control+Alt"},
                              {"toggle_recording_key", nullptr},
                              {"preferred_input_device", "USB Mic"},
                              {"fallback_input_device", nullptr},
                              {"transcription_mode", "cloud"},
                              {"show_overlay", true},
                              {"auto_hide_overlay_when_idle", false}}));

    // Changes nearly every field and adds an unknown key. The call must succeed all the same: the
    // model, language, push-to-talk key, input device and transcription mode are accepted but not
    // stored, even with a mode as odd as "anything", and the unknown key is ignored.
    json edited = *summary;
    edited["model"] = "large-v3";
    edited["language"] = "fr";
    edited["push_to_talk_key"] = "Shift";
    edited["preferred_input_device"] = nullptr;
    edited["transcription_mode"] = "anything";
    edited["hotkey"] = "not a shortcut at all";  // stored as given
    edited["auto_punctuation"] = false;
    edited["show_overlay"] = false;
    edited["auto_hide_overlay_when_idle"] = true;
    edited["unknown"] = 1;
    ASSERT_TRUE(invoke_refused_to_pages("update_settings", {{"settings", edited}}));

    auto after = invoke("get_settings");
    ASSERT_TRUE(after);
    // Built from the first summary plus the four stored fields, so comparing the whole object also
    // proves that everything else kept its earlier value.
    json expected = *summary;
    expected["hotkey"] = "not a shortcut at all";
    expected["auto_punctuation"] = false;
    expected["show_overlay"] = false;
    expected["auto_hide_overlay_when_idle"] = true;
    EXPECT_EQ(*after, expected);
    const Config file = stored();
    EXPECT_EQ(file.hotkeys.activate, "not a shortcut at all");
    EXPECT_EQ(file.transcription.model, "parakeet-v3");
    EXPECT_EQ(file.hotkeys.push_to_talk, "Control+Alt");
}

TEST_F(SettingsCommandsTest, SettingsSummaryArgumentIsReadStrictly) {
    using commands::settings::update_settings;
    // Just the three required fields. The others fall back to their defaults: mode "local",
    // overlay on, auto-hide off, and no value for the optional texts.
    const json minimal = {{"model", "m"}, {"hotkey", "Ctrl+K"}, {"auto_punctuation", true}};
    auto read = platform::json::from_value<AppSettings>(minimal);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->transcription_mode, "local");
    EXPECT_TRUE(read->show_overlay);
    EXPECT_FALSE(read->auto_hide_overlay_when_idle);
    EXPECT_FALSE(read->language || read->push_to_talk_key || read->toggle_recording_key ||
                 read->preferred_input_device || read->fallback_input_device);

    struct Case {
        json settings;
        std::string error;
    };
    const std::string prefix = "invalid args `settings` for command `update_settings`: ";
    // The first three rows each leave out one required field. The others give a wrong type: the
    // number 1 is not taken as true, an optional field still has to be a string when it is
    // present, and a plain string cannot stand for the whole record.
    const Case cases[] = {
            {{{"hotkey", "Ctrl+K"}, {"auto_punctuation", true}}, prefix + "missing field `model`"},
            {{{"model", "m"}, {"auto_punctuation", true}}, prefix + "missing field `hotkey`"},
            {{{"model", "m"}, {"hotkey", "Ctrl+K"}}, prefix + "missing field `auto_punctuation`"},
            {{{"model", "m"}, {"hotkey", "Ctrl+K"}, {"auto_punctuation", 1}},
             prefix + "invalid type: integer `1`, expected a boolean"},
            {{{"model", "m"}, {"hotkey", "Ctrl+K"}, {"auto_punctuation", true}, {"language", 5}},
             prefix + "invalid type: integer `5`, expected a string"},
            {"settings", prefix + "invalid type: string \"settings\", expected struct AppSettings"},
    };
    for (const auto &c : cases) {
        auto refused = invoke_refused_to_pages("update_settings", {{"settings", c.settings}});
        ASSERT_FALSE(refused) << c.settings;
        EXPECT_EQ(refused.error(), c.error);
    }
    // When the argument itself is missing, the text names the command and the key, unlike the
    // message for a field missing inside the record.
    EXPECT_EQ(invoke_refused_to_pages("update_settings").error(),
              "invalid args `settings` for command `update_settings`: command update_settings missing required key "
              "settings");
    // All these calls failed while their arguments were read, so the configuration is still at the
    // generation it had after loading.
    EXPECT_EQ(config->snapshot().generation, 0u);
}

TEST_F(SettingsCommandsTest, UpdateSettingsShowsThePillOnlyWhenAlwaysVisibleAndRegistersShortcuts) {
    // The pill is shown for one combination out of four, overlay on with auto-hide off. With the
    // overlay off, the auto-hide value makes no difference.
    struct Case {
        bool show, auto_hide;
        const char *pill;
    };
    for (const auto &c : {Case{false, false, "hide"}, Case{false, true, "hide"}, Case{true, true, "hide"},
                          Case{true, false, "show"}}) {
        AppSettings settings;
        settings.model = "m";
        settings.hotkey = "Ctrl+K";
        settings.show_overlay = c.show;
        settings.auto_hide_overlay_when_idle = c.auto_hide;
        // Decided on every call, even when nothing changed.
        for (int twice = 0; twice < 2; ++twice) {
            ASSERT_TRUE(commands::settings::update_settings(*app, settings, *config));
            // Comparing the complete list fixes the order, window first and shortcuts second, and
            // also shows that update_settings sends no event of its own.
            EXPECT_EQ(app->taken(), (std::vector<json>{{"pill", c.pill}, {"hotkeys"}}));
        }
    }

    // A shortcut the desktop refuses still leaves the command successful.
    LogLines warnings(platform::log::Level::warn);
    // Registration happens after the save, so its failure can no longer undo the settings. The
    // command logs a warning and answers success, and the unusable shortcut "Ctrl+" stays in the
    // file.
    app->hotkey_error = "Failed to parse normalized hotkey 'Ctrl+' : empty key";
    AppSettings settings;
    settings.hotkey = "Ctrl+";
    ASSERT_TRUE(commands::settings::update_settings(*app, settings, *config));
    EXPECT_EQ(stored().hotkeys.activate, "Ctrl+");
    EXPECT_TRUE(warnings.has("Failed to re-register global hotkey after settings update: Failed to parse "
                             "normalized hotkey 'Ctrl+' : empty key"));
}

TEST_F(SettingsCommandsTest, AutoHideTogglesThePillOnlyWhenTheOverlayIsOnAndTheValueChanged) {
    using commands::settings::set_auto_hide_overlay_when_idle;
    const json off_event = {"event", "auto-hide-overlay-when-idle-changed", false};
    const json on_event = {"event", "auto-hide-overlay-when-idle-changed", true};

    // A fresh configuration has the overlay on and auto-hide off, so this first call is a real
    // change and hides the pill, after the event has gone out.
    ASSERT_TRUE(set_auto_hide_overlay_when_idle(*app, true, *config));
    EXPECT_EQ(app->taken(), (std::vector<json>{on_event, {"pill", "hide"}}));
    // The same value again: saved and announced, no window change.
    const auto generation = config->snapshot().generation;
    ASSERT_TRUE(set_auto_hide_overlay_when_idle(*app, true, *config));
    EXPECT_EQ(app->taken(), std::vector<json>{on_event});
    EXPECT_EQ(config->snapshot().generation, generation + 1);
    ASSERT_TRUE(set_auto_hide_overlay_when_idle(*app, false, *config));
    EXPECT_EQ(app->taken(), (std::vector<json>{off_event, {"pill", "show"}}));

    // Overlay off: the pill stays as it is.
    change([](Config &c) { c.ui.show_overlay = false; });
    // Auto-hide was false after the call before, so this is a change of value; the overlay being
    // off is the one reason the window is left alone.
    ASSERT_TRUE(set_auto_hide_overlay_when_idle(*app, true, *config));
    EXPECT_EQ(app->taken(), std::vector<json>{on_event});
    EXPECT_TRUE(stored().ui.auto_hide_overlay_when_idle);

    // No pill window: still a success.
    change([](Config &c) { c.ui.show_overlay = true; });
    // The overlay is on again and the value changes from true to false, so the command does ask
    // for the pill. The recorder answers false without an entry, and the command must not take
    // that for an error.
    app->pill_exists = false;
    ASSERT_TRUE(set_auto_hide_overlay_when_idle(*app, false, *config));
    EXPECT_EQ(app->taken(), std::vector<json>{off_event});
}

TEST_F(SettingsCommandsTest, PillStyleIsExactAndItsEventFollowsThePreferenceEvent) {
    // From here on the listener sends "preferences-changed" through the recorder. It has to be
    // attached before the change, or the first of the two expected steps would be missing.
    commands::preferences::attach(app, *config);
    // The capital L is enough to be refused, as names are matched exactly. The refusal comes
    // before the save: the generation stays 0 and no event leaves.
    auto refused = commands::settings::set_pill_style(*app, "Logo-only", *config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid pill style: Logo-only");
    EXPECT_EQ(config->snapshot().generation, 0u);
    EXPECT_TRUE(app->taken().empty());

    auto done = commands::settings::set_pill_style(*app, "logo-only", *config);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "logo-only");
    auto steps = app->taken();
    // The listener is notified while the setting is being updated, and the command sends its own
    // event after that, so the preference event comes first. Its revision is 1 because this is the
    // first change since loading.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0][1], "preferences-changed");
    EXPECT_EQ(steps[0][2]["pillStyle"], "logo-only");
    EXPECT_EQ(steps[0][2]["revision"], 1);
    EXPECT_EQ(steps[1], (json{"event", "pill-style-changed", "logo-only"}));
    EXPECT_EQ(stored().ui.pill_style, storage::config::PillStyle::logo_only);

    // Through the bridge: the page's getter reads the text back.
    EXPECT_EQ(*invoke_refused_to_pages("get_pill_style"), "logo-only");
    // Unchanged style: no preference event, the style event still goes out.
    ASSERT_TRUE(commands::settings::set_pill_style(*app, "logo-only", *config));
    EXPECT_EQ(app->taken(), (std::vector<json>{{"event", "pill-style-changed", "logo-only"}}));
}

TEST_F(SettingsCommandsTest, AFailedSaveAnswersItsTextAndChangesNothing) {
    commands::preferences::attach(app, *config);
    fill_disk();
    // Kept to compare with memory and file at the end: a failed save must not leave the new value
    // in either of them.
    const Config before = config->snapshot().config;
    using namespace commands::settings;
    // Each body runs as the list is built and meets the same full disk. All of them must pass on
    // the storage error's text unchanged, so they are compared with the text from set_pill_style
    // below.
    auto texts = std::vector<std::expected<void, std::string>>{
            set_auto_hide_overlay_when_idle(*app, true, *config), update_settings(*app, AppSettings{}, *config),
            set_input_gain(4.0f, *config), set_copy_to_clipboard(true, *config)};
    auto style = set_pill_style(*app, "logo-only", *config);
    ASSERT_FALSE(style);
    EXPECT_TRUE(style.error().starts_with("STORAGE_FULL")) << style.error();
    for (const auto &t : texts) {
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error(), style.error());
    }
    // Preference commands answer the generic record; the detail is logged.
    LogLines warnings(platform::log::Level::warn);
    auto visibility = invoke("set_widget_visibility",
                             {{"visibility", "hidden"}});
    ASSERT_FALSE(visibility);
    EXPECT_EQ(visibility.error(), (json{{"code", "PREFERENCE_UPDATE_FAILED"},
                                        {"message", "Could not update this preference. Check available storage and "
                                                    "try again."},
                                        {"recovery", "resolve-locally"}}));
    EXPECT_TRUE(warnings.has("Preference update failed: " + style.error()));
    // The session type is x11 here, so set_preference_follow_cursor gets past its check for
    // Wayland and fails at the save like the others.
    for (const char *setter :
         {"set_preference_analytics", "set_preference_widget_locked", "set_preference_follow_cursor"})
        EXPECT_EQ(invoke(setter, {{"enabled", true}}).error()["code"], "PREFERENCE_UPDATE_FAILED") << setter;

    // Memory, generation and file are all as before and the recorder is empty: events and window
    // requests come after a successful save, so a failed one causes none.
    EXPECT_EQ(config->snapshot().config, before);
    EXPECT_EQ(config->snapshot().generation, 0u);
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(app->taken().empty());
}

TEST_F(SettingsCommandsTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
    // The path contains a space on purpose; the Exec line must put quotes around it or the desktop
    // would split it into two words. The id becomes the file name, with ".desktop" added.
    const commands::settings::LaunchEntry entry{"com.quillory.test", "Quillory", "/opt/Quillory App/quillory"};
    const fs::path file = config_home() / "autostart" / "com.quillory.test.desktop";
    EXPECT_FALSE(commands::settings::get_launch_at_login(entry.id));

    ASSERT_TRUE(commands::settings::set_launch_at_login(entry, true));
    EXPECT_TRUE(commands::settings::get_launch_at_login(entry.id));
    const std::string text = read_bytes(file);
    EXPECT_NE(text.find("Exec=\"/opt/Quillory App/quillory\" \"--autostart\""), std::string::npos) << text;
    // Enabling twice keeps one entry.
    ASSERT_TRUE(commands::settings::set_launch_at_login(entry, true));
    EXPECT_EQ(names_in(config_home() / "autostart"), std::vector<std::string>{"com.quillory.test.desktop"});

    ASSERT_TRUE(commands::settings::set_launch_at_login(entry, false));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(commands::settings::get_launch_at_login(entry.id));
    ASSERT_TRUE(commands::settings::set_launch_at_login(entry, false)) << "disabling twice is no failure";

    // The facility's own error text reaches the page: here the autostart
    // folder is a file.
    fs::remove_all(config_home() / "autostart");
    write_bytes(config_home() / "autostart", "not a folder");
    // No entry can be created below a plain file, so enabling fails with a text of its own. Asking
    // for the state in the same situation answers false rather than an error.
    auto failed = commands::settings::set_launch_at_login(entry, true);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
    EXPECT_FALSE(commands::settings::get_launch_at_login(entry.id));
    // Nothing of the settings is touched either way.
    EXPECT_EQ(config->snapshot().generation, 0u);
}

TEST_F(SettingsCommandsTest, CueCommandsAnswerAtOnceAndLeaveUnknownPhasesToTheCueModule) {
    std::mutex mutex;
    std::vector<std::string> warnings;
    // The sink refers to local variables, so it must be taken off before they go. Up to that point
    // the test uses only EXPECT checks, which do not return early and so cannot skip the reset.
    audio::log::set_sink([&](std::string_view, audio::log::Level level, std::string_view message) {
        std::lock_guard lock(mutex);
        if (level == audio::log::Level::Warn) warnings.emplace_back(message);
    });
    // The pill asks for cues, the dashboard for the preview.
    EXPECT_TRUE(invoke("play_recording_cue", {{"phase", "pause"}}, "main")->is_null());
    // No cue thread in this process: the preview is dropped with a warning.
    EXPECT_TRUE(invoke("play_recording_sound_preview")->is_null());
    // Without a phase the call is refused while its arguments are read. The cue module is not
    // reached, which is why the list below has two warnings and not three.
    EXPECT_FALSE(invoke("play_recording_cue", json::object(), "main"));
    audio::log::set_sink({});
    EXPECT_EQ(warnings, (std::vector<std::string>{"recording-cue: unknown phase \"pause\"",
                                                  "recording-cue: not initialized; cue dropped"}));
}

// ---- Preferences -------------------------------------------------------------

TEST_F(SettingsCommandsTest, SnapshotMapsTheStoredPairToOneVisibility) {
    struct Case {
        bool show, auto_hide;
        WidgetVisibility visibility;
    };
    // Two stored pairs mean hidden, since auto-hide has no effect while the overlay is off.
    // Writing "hidden" back therefore does not always restore the same pair, as the next test
    // shows.
    for (const auto &c : {Case{false, false, WidgetVisibility::hidden}, Case{false, true, WidgetVisibility::hidden},
                          Case{true, true, WidgetVisibility::recording}, Case{true, false, WidgetVisibility::always}}) {
        change([&c](Config &cfg) {
            cfg.ui.show_overlay = c.show;
            cfg.ui.auto_hide_overlay_when_idle = c.auto_hide;
        });
        EXPECT_EQ(commands::preferences::get_preferences_snapshot(*config).widget_visibility, c.visibility);
    }
    change([](Config &c) {
        c.ui.lock_position = true;
        c.ui.follow_cursor_to_monitor = false;
        c.analytics.enabled = false;
        c.ui.pill_style = storage::config::PillStyle::logo_only_monochrome;
    });
    ::setenv("XDG_SESSION_TYPE", "Wayland", 1);
    auto answer = invoke("get_preferences_snapshot");
    ASSERT_TRUE(answer);
    // Revision 5 is the four changes of the loop plus the one after it. The visibility is "always"
    // because the last row of the loop left the overlay on and auto-hide off. The session name was
    // set with a capital W and still counts as Wayland.
    EXPECT_EQ(*answer, (json{{"revision", 5},
                             {"pillStyle", "logo-only-monochrome"},
                             {"widgetVisibility", "always"},
                             {"widgetLocked", true},
                             {"followCursor", false},
                             {"cursorFollowSupported", false},
                             {"analyticsEnabled", false}}));
}

TEST_F(SettingsCommandsTest, WidgetVisibilityStoresThePairAnnouncesItThenMovesThePill) {
    using commands::preferences::set_widget_visibility;
    // Done before attaching, so this change is not announced and the listener starts from a hidden
    // widget. Setting "always" is then a visible change.
    change([](Config &c) { c.ui.show_overlay = false; });
    commands::preferences::attach(app, *config);

    auto always = set_widget_visibility(*app, WidgetVisibility::always, *config);
    ASSERT_TRUE(always);
    EXPECT_EQ(always->widget_visibility, WidgetVisibility::always);
    auto steps = app->taken();
    // The order is the saved preference, then the window, then the older auto-hide event. The pill
    // is asked to surface here, not merely to show, which is a separate request in
    // SettingsAppHandle.
    ASSERT_EQ(steps.size(), 3u) << json(steps);
    EXPECT_EQ(steps[0][1], "preferences-changed");
    EXPECT_EQ(steps[0][2]["widgetVisibility"], "always");
    EXPECT_EQ(steps[1], (json{"pill", "surface"}));
    EXPECT_EQ(steps[2], (json{"event", "auto-hide-overlay-when-idle-changed", false}));

    ASSERT_TRUE(set_widget_visibility(*app, WidgetVisibility::recording, *config));
    steps = app->taken();
    ASSERT_EQ(steps.size(), 3u) << json(steps);
    EXPECT_EQ(steps[0][2]["widgetVisibility"], "recording");
    // In the "recording" state the overlay is on but the idle pill is hidden, so the stored
    // overlay flag alone does not tell whether the window is visible.
    EXPECT_EQ(steps[1], (json{"pill", "hide"}));
    EXPECT_EQ(steps[2], (json{"event", "auto-hide-overlay-when-idle-changed", true}));
    EXPECT_TRUE(stored().ui.show_overlay && stored().ui.auto_hide_overlay_when_idle);

    // Hidden before and after (overlay off, auto-hide on): no preference
    // event, but the pair is stored as false and false.
    change([](Config &c) {
        c.ui.show_overlay = false;
        c.ui.auto_hide_overlay_when_idle = true;
    });
    // Drops the event caused by the preparation just above, which went from "recording" to
    // "hidden", so that the next check sees the command's own steps.
    app->taken();
    ASSERT_TRUE(set_widget_visibility(*app, WidgetVisibility::hidden, *config));
    EXPECT_EQ(app->taken(),
              (std::vector<json>{{"pill", "hide"}, {"event", "auto-hide-overlay-when-idle-changed", false}}));
    EXPECT_FALSE(stored().ui.show_overlay || stored().ui.auto_hide_overlay_when_idle);

    // A pill that refuses to hide: the setting stays saved, no event after.
    app->hide_error = "window is gone";
    // The save and the listener's event come before the window request, so they have already
    // happened when hiding fails. The command stops there, answers the generic error and does not
    // send the auto-hide event.
    auto failed = set_widget_visibility(*app, WidgetVisibility::recording, *config);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "PREFERENCE_UPDATE_FAILED");
    EXPECT_EQ(app->events("auto-hide-overlay-when-idle-changed").size(), 0u);
    EXPECT_TRUE(stored().ui.auto_hide_overlay_when_idle);

    // A text outside the enumeration is refused by the argument reader.
    auto refused = invoke("set_widget_visibility",
                          {{"visibility", "sometimes"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "invalid args `visibility` for command `set_widget_visibility`: unknown variant `sometimes`, expected "
              "one of `hidden`, `recording`, `always`");
}

TEST_F(SettingsCommandsTest, AnalyticsSwitchReplacesTheInstallationIdOnlyWhenItChanges) {
    using commands::preferences::set_preference_analytics;
    commands::preferences::attach(app, *config);
    // The id is not part of the preference record, so this moves the revision to 1 without an
    // event.
    change([](Config &c) { c.analytics.installation_id = "67e55044-10b1-426f-9247-bb680e5fe0c8"; });

    auto same = set_preference_analytics(true, *config);
    ASSERT_TRUE(same);
    // One for storing the id above and one for this call, which saves even though the switch was
    // already on. The id must survive such a call.
    EXPECT_EQ(same->revision, 2u);
    EXPECT_EQ(stored().analytics.installation_id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_TRUE(app->taken().empty());

    auto off = set_preference_analytics(false, *config);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->analytics_enabled);
    // Switching off removes the id altogether, so switching on again has to create a new one and
    // the two periods share no identifier.
    EXPECT_FALSE(stored().analytics.installation_id.has_value());
    auto on = set_preference_analytics(true, *config);
    ASSERT_TRUE(on);
    const auto id = stored().analytics.installation_id;
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    // The new id must parse as a random UUID, version 4, in the usual form of 36 characters: 32
    // hexadecimal digits and 4 hyphens.
    EXPECT_EQ(platform::util::Uuid::parse(*id)->version(), 4);
    EXPECT_NE(*id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
    const auto events = app->events("preferences-changed");
    // One event for off and one for on. Neither storing the id nor repeating the current value
    // counts as a change of the record.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["analyticsEnabled"], false);
    EXPECT_EQ(events[1]["analyticsEnabled"], true);
}

TEST_F(SettingsCommandsTest, FollowCursorAndLockGoThroughThePillSettings) {
    change([](Config &c) { c.ui.follow_cursor_to_monitor = false; });
    commands::preferences::attach(app, *config);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    LogLines warnings(platform::log::Level::warn);
    // The page gets the same generic message as for a failed save; the real reason, the Wayland
    // session, is found only in the log.
    auto refused = commands::preferences::set_preference_follow_cursor(true, *config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Could not update this preference. Check available storage and try again.");
    EXPECT_TRUE(warnings.has("Preference update failed: Following the cursor is unavailable on Wayland. Use an X11 "
                             "session to follow across monitors."));
    EXPECT_FALSE(stored().ui.follow_cursor_to_monitor);
    // Switching it off is always accepted.
    ASSERT_TRUE(commands::preferences::set_preference_follow_cursor(false, *config));

    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    auto followed = commands::preferences::set_preference_follow_cursor(true, *config);
    ASSERT_TRUE(followed);
    EXPECT_TRUE(followed->follow_cursor && followed->cursor_follow_supported);

    auto locked = commands::preferences::set_preference_widget_locked(*app, true, *config);
    ASSERT_TRUE(locked);
    EXPECT_TRUE(locked->widget_locked);
    EXPECT_TRUE(stored().ui.lock_position);
    auto steps = app->taken();
    // Two steps come from switching cursor following on under x11 being announced and the lock
    // being announced, and two more from the lock command itself. The refused call and the one
    // that set false over false added none.
    ASSERT_EQ(steps.size(), 4u) << json(steps);
    EXPECT_EQ(steps[0][2]["followCursor"], true);
    EXPECT_EQ(steps[1][2]["widgetLocked"], true);
    EXPECT_EQ(steps[2], (json{"event", "lock-position-changed", true}));
    // A newly locked pill moves to its default spot.
    EXPECT_EQ(steps[3], (json{"pill", "place"}));
}

TEST_F(SettingsCommandsTest, ListenerIgnoresStaleAndIrrelevantChanges) {
    commands::preferences::attach(app, *config);
    // A field outside the record moves the revision without an event.
    ASSERT_TRUE(commands::settings::set_copy_to_clipboard(true, *config));
    // The listener compares the fields of the record, not the generation, so an unrelated setting
    // is silent. It must still note the generation it has seen, which the stale notifications
    // below depend on.
    EXPECT_TRUE(app->taken().empty());
    EXPECT_EQ(commands::preferences::get_preferences_snapshot(*config).revision, 1u);
    // Only the session changed: cursorFollowSupported alone is no change.
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ASSERT_TRUE(commands::settings::set_copy_to_clipboard(false, *config));
    EXPECT_TRUE(app->taken().empty());

    // A notification not newer than the recorded one emits nothing, even
    // with different fields.
    storage::ConfigSnapshot old = config->snapshot();
    // This snapshot differs from the recorded state, so being silent can only be due to its
    // generation. The two saves above brought the listener to 2: generation 2 is equal and 1 is
    // older, so both are dropped, while 3 is newer and gets through. Calling notify directly
    // informs the listeners without saving anything.
    old.config.ui.lock_position = true;
    old.generation = 2;
    config->notify(old);
    old.generation = 1;
    config->notify(old);
    EXPECT_TRUE(app->taken().empty());
    old.generation = 3;
    config->notify(old);
    EXPECT_EQ(app->events("preferences-changed").size(), 1u);
}

TEST_F(SettingsCommandsTest, PreferenceEventsLeaveInRevisionOrderUnderConcurrentChanges) {
    commands::preferences::attach(app, *config);
    constexpr int THREADS = 6;
    constexpr int CHANGES = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < CHANGES; ++i) {
                // Every change flips a preference, so only stale
                // notifications can stay silent.
                auto done = config->update([t](Config &c) -> std::expected<void, std::string> {
                    // Threads with an odd number flip the lock and the even ones flip the style,
                    // three threads each, so two different fields change in a mixed order.
                    if (t % 2)
                        c.ui.lock_position = !c.ui.lock_position;
                    else
                        c.ui.pill_style = c.ui.pill_style == storage::config::PillStyle::logo_only
                                                  ? storage::config::PillStyle::logo_and_text
                                                  : storage::config::PillStyle::logo_only;
                    return {};
                });
                // Inside a thread a failed assertion ends that thread's function only; the test
                // still joins it and is marked as failed.
                ASSERT_TRUE(done) << done.error();
            }
        });
    // All threads must be finished before the events are read, or the last event and the final
    // snapshot could belong to different moments.
    for (auto &thread : threads) thread.join();

    const auto events = app->events("preferences-changed");
    ASSERT_FALSE(events.empty());
    // Revisions must rise strictly but may have gaps, because a notification overtaken by a newer
    // one is dropped.
    for (std::size_t i = 1; i < events.size(); ++i)
        ASSERT_LT(events[i - 1]["revision"].get<std::uint64_t>(), events[i]["revision"].get<std::uint64_t>());
    // Whatever was dropped as stale, the page ends with the final values.
    json last = events.back();
    json now = platform::json::to_value(commands::preferences::get_preferences_snapshot(*config));
    // Six threads with twenty changes each make 120 updates, and each must have raised the
    // generation exactly once, with none lost between threads.
    EXPECT_EQ(now["revision"], THREADS * CHANGES);
    last.erase("revision");
    now.erase("revision");
    EXPECT_EQ(last, now);
}

}  // namespace
