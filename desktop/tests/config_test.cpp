// The settings record's JSON form and the loading, migrating and saving of
// "config.json" in a private XDG configuration folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <limits>

#include "storage/config.h"
#include "storage/io.h"
#include "storage_fixture.h"

namespace {

using namespace storage_test;
using namespace storage::config;
namespace io = storage::io;

// The exact text expected from to_json(Config::defaults()) and from a first-run config.json,
// compared byte for byte. Member order, the two-space indent, `1.0` rather than `1` and the
// absence of a newline after the last brace therefore all count. A changed default, or a member
// added to the written form, has to be changed here in the same place within its section.
const char* const DEFAULT_TEXT = R"({
  "transcription": {
    "model": "parakeet-v3",
    "language": null,
    "auto_punctuate": true,
    "remove_fillers": true,
    "mode": "local",
    "cloud_provider": "mai"
  },
  "hotkeys": {
    "correct_last_dictation": null,
    "activate": "Ctrl+Shift+Space",
    "cancel": "Escape",
    "push_to_talk": "Control+Alt",
    "toggle_recording": null,
    "macos_ptt_override": "default"
  },
  "audio": {
    "preferred_input_device": null,
    "fallback_input_device": null,
    "mute_system_audio_while_recording": false,
    "recording_sound_enabled": true,
    "input_gain": 1.0
  },
  "ui": {
    "theme": "system",
    "show_overlay": true,
    "overlay_position": "bottom-center",
    "pill_style": "logo-and-text",
    "widget_position": null,
    "auto_hide_overlay_when_idle": false,
    "follow_cursor_to_monitor": true,
    "lock_position": false,
    "dashboard_close_notice_shown": false,
    "autostart_initialized": false
  },
  "cloud": {
    "sync_enabled": false,
    "auto_polish": false
  },
  "dictionary": {
    "enabled": true
  },
  "instructions": {
    "custom_instructions": ""
  },
  "output": {
    "copy_to_clipboard": false,
    "auto_enhance_prompt": false
  },
  "analytics": {
    "enabled": true,
    "installation_id": null
  }
})";

// The four required sections; `extra` goes into the top-level object,
// `transcription`, `hotkeys` and `ui` replace the members of those sections.
std::string settings_text(const std::string& extra = "",
                          const std::string& transcription = R"("model": "parakeet-v3", "auto_punctuate": true, "remove_fillers": false)",
                          const std::string& hotkeys = R"("activate": "Ctrl+Shift+Space", "cancel": "Escape", "push_to_talk": "Alt")",
                          const std::string& ui = R"("theme": "dark", "show_overlay": false, "overlay_position": "top-left")") {
    return "{\"transcription\": {" + transcription + "}, \"hotkeys\": {" + hotkeys + "}, \"ui\": {" + ui +
           "}, \"cloud\": {\"sync_enabled\": true, \"auto_polish\": false}" + (extra.empty() ? "" : ", " + extra) + "}";
}

// Both directions are checked against the same constant. Comparing only a round trip would miss a
// renamed or moved member, because writer and reader could change together and still agree.
TEST(ConfigJson, DefaultRecordIsWrittenInOrderAndReadsBack) {
    EXPECT_EQ(to_json(Config::defaults()), DEFAULT_TEXT);
    auto back = from_json(DEFAULT_TEXT);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, Config::defaults());
}

TEST(ConfigJson, MinimalFileTakesTheMissingValues) {
    auto config = from_json(settings_text());
    ASSERT_TRUE(config) << config.error();
    // A section that is absent as a whole takes the default values of its own type. Sections
    // without a default of this kind are required, as the next test shows for `cloud` and `ui`.
    EXPECT_EQ(config->audio, AudioSettings{});
    EXPECT_TRUE(config->dictionary.enabled);
    EXPECT_EQ(config->instructions.custom_instructions, "");
    EXPECT_EQ(config->output, OutputConfig{});
    EXPECT_EQ(config->analytics, AnalyticsConfig{});
    // Missing keys of present sections: not the record defaults.
    EXPECT_EQ(config->transcription.mode, TranscriptionMode::local);
    // The full default record holds "mai" here, but a file with a `transcription` section and no
    // `cloud_provider` key reads as unset. Filling such gaps from Config::defaults() would change
    // what existing files mean.
    EXPECT_EQ(config->transcription.cloud_provider, std::nullopt);
    EXPECT_EQ(config->transcription.language, std::nullopt);
    EXPECT_EQ(config->hotkeys.correct_last_dictation, std::nullopt);
    EXPECT_EQ(config->hotkeys.toggle_recording, std::nullopt);
    EXPECT_EQ(config->hotkeys.macos_ptt_override, MacosPttKey::default_key);
    // The text says false while the default record says true, so this shows that a stored value
    // wins. The `follow_cursor_to_monitor` check below covers the opposite risk: that key is
    // absent and must read as true, not as a plain zero value.
    EXPECT_FALSE(config->transcription.remove_fillers);
    EXPECT_EQ(config->ui.theme, "dark");
    EXPECT_EQ(config->ui.pill_style, PillStyle::logo_and_text);
    EXPECT_EQ(config->ui.widget_position, std::nullopt);
    EXPECT_TRUE(config->ui.follow_cursor_to_monitor);
    EXPECT_FALSE(config->ui.auto_hide_overlay_when_idle);
    EXPECT_FALSE(config->ui.autostart_initialized);

    // For these three sections an empty object means the same as no section at all. That is not a
    // general rule: an empty `dictionary` or `instructions` object is refused for its missing
    // member.
    auto empty_sections = from_json(settings_text(R"("audio": {}, "analytics": {}, "output": {})"));
    ASSERT_TRUE(empty_sections) << empty_sections.error();
    EXPECT_EQ(empty_sections->audio, AudioSettings{});
    EXPECT_EQ(empty_sections->analytics, AnalyticsConfig{});
    EXPECT_EQ(empty_sections->output, OutputConfig{});
}

TEST(ConfigJson, RefusedTextsNameTheirFault) {
    // These bases are complete sections, so a case can append one bad member and have that member
    // as its only fault. Appending a key that the base already holds, such as `"model": "y"`, is
    // how the duplicate cases are made.
    const std::string base_ui = R"("theme": "dark", "show_overlay": false, "overlay_position": "top-left")";
    const std::string base_hotkeys = R"("activate": "A", "cancel": "Escape")";
    const std::string base_transcription = R"("model": "x", "auto_punctuate": true, "remove_fillers": true)";
    // Each pair holds a text and a fragment of the expected error. The repeated `show_overlay`
    // with a null value must be reported as a duplicate, not as a wrong type. In the
    // `widget_position` case the brace meant for `ui` closes the position instead, and the last
    // brace closes `ui`, so the top-level object stays open. Broken syntax refuses the whole file
    // even inside that leniently read member.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"transcription": {"model": "x", "auto_punctuate": true, "remove_fillers": true}, "hotkeys": {"activate": "A", "cancel": "B"}, "ui": {"theme": "a", "show_overlay": true, "overlay_position": "b"}})",
         "missing field `cloud`"},
        {R"({"transcription": {"model": "x", "auto_punctuate": true, "remove_fillers": true}, "hotkeys": {"activate": "A", "cancel": "B"}, "cloud": {"sync_enabled": true, "auto_polish": true}})",
         "missing field `ui`"},
        {settings_text(R"("dictionary": {})"), "missing field `enabled`"},
        {settings_text(R"("instructions": {})"), "missing field `custom_instructions`"},
        {settings_text("", base_transcription + R"(, "mode": "Cloud")"), "unknown variant `Cloud`, expected `local` or `cloud`"},
        {settings_text("", base_transcription, base_hotkeys + R"(, "macos_ptt_override": "fn")"),
         "unknown variant `fn`, expected one of `default`, `function`, `control_option`"},
        {settings_text("", base_transcription, R"("activate": null, "cancel": "Escape")"), "invalid type: null"},
        {settings_text(R"("audio": {"input_gain": null})"), "invalid type: null"},
        {settings_text(R"("audio": {"input_gain": "2"})"), "invalid type: string"},
        {settings_text("", base_transcription + R"(, "model": "y")"), "duplicate field `model`"},
        {settings_text("", base_transcription, base_hotkeys, base_ui + R"(, "pill_style": "Logo-Only")"),
         "unknown variant `Logo-Only`"},
        {settings_text("", base_transcription, base_hotkeys, base_ui + R"(, "show_overlay": null)"),
         "duplicate field `show_overlay`"},
        {settings_text("", base_transcription, base_hotkeys, R"("theme": "a", "show_overlay": null, "overlay_position": "b")"),
         "invalid type: null"},
        {settings_text("", base_transcription, base_hotkeys, base_ui + R"(, "widget_position": {"center_x": 1)"), "line 1"},
        {"[1, 2", "line 1"},
        // Values the reader cannot hold are refused where they are read.
        {settings_text(R"("audio": {"input_gain": 1e400})"), "number out of range"},
    };
    for (const auto& [text, fault] : cases) {
        auto result = from_json(text);
        ASSERT_FALSE(result) << text;
        EXPECT_NE(result.error().find(fault), std::string::npos) << result.error();
        EXPECT_NE(result.error().find(" at line "), std::string::npos) << result.error();
    }
}

TEST(ConfigJson, AcceptedFormsAndDroppedKeys) {
    const std::string transcription = R"("model": "x", "auto_punctuate": true, "remove_fillers": true, "mode": {"cloud": null}, "future_key": [1, {"a": null}])";
    const std::string hotkeys = R"("activate": "A", "cancel": "B", "push_to_talk": null, "macos_ptt_override": {"function": null})";
    const std::string ui = R"("theme": "a", "show_overlay": true, "overlay_position": "b", "pill_style": {"logo-only": null}, "unknown": 1)";
    // Skipped values need only be well-formed: beyond a double, or nested
    // far deeper than anything is read (skipped without recursion).
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // The unknown `extra` object mixes numbers beyond a double with arrays nested 100,000 levels
    // deep, once directly and once inside `y`. A reader that converted skipped numbers would
    // refuse 1e400, and one that used a call per level could exhaust the stack. The same 1e400 is
    // refused in `input_gain`, because that value is really read.
    auto config = from_json(settings_text(R"("audio": {"input_gain": 2}, "extra": {"x": 1, "huge": 1e400, "deep": )" +
                                              deep + R"(, "y": [-1e999, {"z": )" + deep + "}]}",
                                          transcription, hotkeys, ui));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->transcription.mode, TranscriptionMode::cloud);
    EXPECT_EQ(config->hotkeys.push_to_talk, std::nullopt);
    EXPECT_EQ(config->hotkeys.macos_ptt_override, MacosPttKey::function);
    EXPECT_EQ(config->ui.pill_style, PillStyle::logo_only);
    EXPECT_EQ(config->audio.input_gain, 2.0f);

    std::string written = to_json(*config);
    for (const char* gone : {"future_key", "\"unknown\"", "\"extra\""}) {
        EXPECT_EQ(written.find(gone), std::string::npos) << gone;
    }
    // Reading keeps an explicit null as it is. Replacing a null `push_to_talk` with "Control+Alt"
    // is a migration step of Config::load, not of from_json.
    EXPECT_NE(written.find("\"push_to_talk\": null"), std::string::npos);
    EXPECT_NE(written.find("\"input_gain\": 2.0"), std::string::npos);
}

// A gain outside the 32-bit range used to read as an infinity, be written
// as null and then refuse every later load.
TEST(ConfigJson, GainAlwaysWritesWhatReadsBack) {
    // Numbers that fit a double but not a float are clamped to the nearest finite float: 1e39 lies
    // above FLT_MAX, about 3.4e38, and becomes FLT_MAX. 1e-50 is smaller than the smallest float
    // and becomes 0. This differs from 1e400, which does not even fit a double and is refused.
    const std::pair<std::string, float> stored[] = {
        {"1e39", FLT_MAX}, {"-1e39", -FLT_MAX}, {"3.5", 3.5f}, {"12", 12.0f}, {"1e-50", 0.0f},
    };
    for (const auto& [number, expected] : stored) {
        auto config = from_json(settings_text(R"("audio": {"input_gain": )" + number + "}"));
        ASSERT_TRUE(config) << number << ": " << config.error();
        EXPECT_EQ(config->audio.input_gain, expected) << number;
        auto again = from_json(to_json(*config));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *config);
    }
    // JSON has no form for these values, and a null gain is refused on reading, so the writer must
    // not produce null. All three come back as 1.0. An infinity held in memory therefore ends as
    // 1.0, while an oversized number in the text ends as FLT_MAX.
    for (float held : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()}) {
        Config config;
        config.audio.input_gain = held;
        auto back = from_json(to_json(config));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->audio.input_gain, 1.0f);
    }
    Config fractional;
    fractional.audio.input_gain = 1.1f;
    // 1.1f widened to a double is about 1.1000000238, so the number has to be written from the
    // float in its short form. The newline in the searched text pins the end of the number; no
    // comma follows because the gain is the last member of `audio`.
    EXPECT_NE(to_json(fractional).find("\"input_gain\": 1.1\n"), std::string::npos);
}

TEST(ConfigJson, SavedWidgetPositionIsReadLeniently) {
    // The flag says whether the position is kept. Centres are accepted up to and including
    // 1,000,000 either way, so 1000001 drops the position. Integer members refuse `10.0`, a
    // repeated or missing centre drops the record, and so does a negative width. An unknown member
    // is skipped even when it holds 1e400, but the same number in `scale_factor` counts as a bad
    // value.
    const std::pair<std::string, bool> cases[] = {
        {R"({"center_x": 1000000, "center_y": -1000000})", true},
        {R"({"center_x": 1000001, "center_y": 0})", false},
        {R"({"center_x": -1000001, "center_y": 0})", false},
        {R"({"center_x": -2147483648, "center_y": 0})", false},
        {R"({"center_x": 10.0, "center_y": 5})", false},
        {R"({"center_x": 10})", false},
        {R"({"center_x": 1, "center_y": 2, "center_y": 3})", false},
        {R"({"center_x": 1, "center_y": 2, "monitor_width": -1})", false},
        {R"({"center_x": 1, "center_y": 2, "saved_at_ms": 10.0})", false},
        {R"({"center_x": 1, "center_y": 2, "future": true})", true},
        {R"({"center_x": 1, "center_y": 2, "future": 1e400})", true},
        {R"({"center_x": 1, "center_y": 2, "scale_factor": 1e400})", false},
        {R"({"center_x": 1, "center_y": 2, "monitor_name": )" + std::string(300, '[') + std::string(300, ']') + "}",
         false},
        {R"([1, 2, null, null, null, null, null, null, null, 7])", false},
        {R"("somewhere")", false},
        {R"(42)", false},
        {R"(null)", false},
    };
    const std::string ui_base = R"("theme": "a", "show_overlay": true, "overlay_position": "b", "widget_position": )";
    for (const auto& [value, kept] : cases) {
        auto config = from_json(settings_text("", R"("model": "x", "auto_punctuate": true, "remove_fillers": true)",
                                              R"("activate": "A", "cancel": "B")", ui_base + value));
        // A bad position must cost only the position, not the other settings, so the load succeeds
        // for every row. The direct call below has to reach the same verdict as the path through
        // the whole file.
        ASSERT_TRUE(config) << value << ": " << config.error();
        EXPECT_EQ(config->ui.widget_position.has_value(), kept) << value;
        auto direct = deserialize_widget_position(value);
        ASSERT_TRUE(direct);
        EXPECT_EQ(direct->has_value(), kept) << value;
    }

    auto sparse = deserialize_widget_position(R"({"center_x": 10, "center_y": 5})");
    // The result has two layers: the outer one fails when the text is not well-formed JSON, the
    // inner one is empty when the JSON holds no usable position. Both have to be checked before
    // `**sparse`.
    ASSERT_TRUE(sparse && *sparse);
    Config config;
    config.ui.widget_position = **sparse;
    EXPECT_NE(to_json(config).find(R"("widget_position": {
      "center_x": 10,
      "center_y": 5,
      "monitor_x": null,
      "monitor_y": null,
      "monitor_width": null,
      "monitor_height": null,
      "monitor_name": null,
      "scale_factor": null,
      "saved_at_ms": null
    },)"), std::string::npos);

    // The values exercise signs and widths: negative coordinates as on a monitor left of the main
    // one, a fractional scale, and a time of 1.7 trillion that does not fit in 32 bits.
    WidgetPosition full{-5, 7, -1920, 0, 1920, 1080, "HDMI-1", 1.5, 1'700'000'000'000};
    config.ui.widget_position = full;
    auto back = from_json(to_json(config));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->ui.widget_position, full);

    // An unfinished object is an error in the outer layer, whereas a null, even after leading
    // spaces, is a successful read without a position.
    EXPECT_FALSE(deserialize_widget_position("{\"center_x\": 1"));
    auto spaced = deserialize_widget_position("  null");
    ASSERT_TRUE(spaced);
    EXPECT_FALSE(spaced->has_value());
}

class ConfigFileTest : public StorageTest {
protected:
    // Counts the durable writes that reach the temporary-file step.
    void count_writes() {
        // The hook is asked at each fault point and returns the error number to inject; 0 lets the
        // operation go on. Installing it does not reset the counter, so a test that loads several
        // files must set `writes_` to zero itself.
        io::set_fault_hook([this](io::FaultPoint point, const fs::path&) {
            if (point == io::FaultPoint::OpenTemporary) ++writes_;
            return 0;
        });
    }
    std::atomic<int> writes_{0};
};

TEST_F(ConfigFileTest, FirstRunWritesThePrettyDefaults) {
    count_writes();
    auto config = Config::load();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, Config::defaults());
    EXPECT_EQ(read_bytes(config_file()), DEFAULT_TEXT);
    EXPECT_EQ(mode_of(config_file()), 0600u);
    EXPECT_EQ(mode_of(config_folder()), 0700u);
    // The exact listing shows that the temporary file was renamed or removed and that no backup
    // stays behind.
    EXPECT_EQ(names_in(config_folder()), std::vector<std::string>{"config.json"});
    EXPECT_EQ(writes_, 1);

    // The second start reads what the first wrote and writes nothing.
    auto again = Config::load();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, Config::defaults());
    EXPECT_EQ(writes_, 1);
}

TEST_F(ConfigFileTest, LeftoverBackupIsRestoredNotReplacedByDefaults) {
    std::string stored = settings_text(R"("instructions": {"custom_instructions": "be brief"})");
    write_bytes(config_folder() / "config.bak", stored);
    count_writes();
    auto config = Config::load();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->instructions.custom_instructions, "be brief");
    EXPECT_EQ(read_bytes(config_file()), stored);
    EXPECT_FALSE(fs::exists(config_folder() / "config.bak"));
    // Zero temporary files means the backup was put in place without being written anew. Together
    // with the byte comparison this rules out a detour through to_json, which would have
    // reformatted the one-line text.
    EXPECT_EQ(writes_, 0);
}

TEST_F(ConfigFileTest, MigrationWritesOnceAndOnlyWhenSomethingChanged) {
    struct Case {
        std::string model;
        std::string push_to_talk;  // JSON value
        std::string expected_model;
        std::optional<std::string> expected_push_to_talk;
        int writes;
    };
    // A known older name is replaced, also in mixed case, while an unknown name such as
    // "my-own-model" belongs to the user and stays. A null `push_to_talk` gets the default, but
    // "Alt+Control" is not reordered to "Control+Alt". The last number is the count of writes that
    // the first load may cause.
    const Case cases[] = {
        {"small.en", R"("Alt")", "parakeet-v3", "Alt", 1},
        {"distil-large-v3", R"("Alt")", "distil-large-v3.5", "Alt", 1},
        {"Parakeet-TDT-0.6b-v3", R"("Alt")", "parakeet-v3", "Alt", 1},
        {"my-own-model", R"("Alt")", "my-own-model", "Alt", 0},
        {"parakeet-v3", "null", "parakeet-v3", "Control+Alt", 1},
        {"parakeet-v3", R"("Alt+Control")", "parakeet-v3", "Alt+Control", 0},
    };
    for (const auto& c : cases) {
        std::string stored = settings_text("", R"("model": ")" + c.model + R"(", "auto_punctuate": true, "remove_fillers": true)",
                                           R"("activate": "A", "cancel": "B", "push_to_talk": )" + c.push_to_talk);
        write_bytes(config_file(), stored);
        writes_ = 0;
        count_writes();
        auto config = Config::load();
        ASSERT_TRUE(config) << config.error();
        EXPECT_EQ(config->transcription.model, c.expected_model);
        EXPECT_EQ(config->hotkeys.push_to_talk, c.expected_push_to_talk);
        EXPECT_EQ(writes_, c.writes) << c.model;
        // The stored text is a single line while to_json indents, so the two outcomes can be told
        // apart: an unchanged record must not be rewritten merely to tidy its layout.
        if (c.writes == 0) {
            EXPECT_EQ(read_bytes(config_file()), stored);
        } else {
            EXPECT_EQ(read_bytes(config_file()), to_json(*config));
        }
        auto again = Config::load();  // already migrated: nothing more to write
        ASSERT_TRUE(again);
        EXPECT_EQ(writes_, c.writes);
    }
}

TEST_F(ConfigFileTest, DamagedOrUnreadableFileIsLeftByteForByte) {
    struct Case {
        const char* name;
        std::string content;
        io::FaultPoint point;
        int error;
        const char* fault;
        int let_through = 0;  // matching calls that pass before the fault
    };
    // The text is valid JSON followed by the full limit in spaces, so it exceeds the limit by
    // exactly the length of the settings. Nothing but the size check can refuse it.
    std::string oversized = settings_text() + std::string(MAX_CONFIG_BYTES, ' ');
    // Rows with error 0 inject nothing, so their fault point has no effect and the content alone
    // causes the refusal. The status and read rows use valid content, so only the injected error
    // can fail them. The lone byte 0xE9 is added from an ordinary literal because a raw string
    // would keep the escape as four characters.
    const Case cases[] = {
        {"syntax", "{\"transcription\": ", io::FaultPoint::Write, 0, "line 1"},
        {"missing ui", R"({"transcription": {"model": "x", "auto_punctuate": true, "remove_fillers": true}, "hotkeys": {"activate": "A", "cancel": "B"}, "cloud": {"sync_enabled": true, "auto_polish": true}})",
         io::FaultPoint::Write, 0, "missing field `ui`"},
        {"empty", "", io::FaultPoint::Write, 0, "line 1"},
        {"oversized", oversized, io::FaultPoint::Write, 0, "larger than 1048576 bytes"},
        {"not utf-8", settings_text(R"("instructions": {"custom_instructions": "caf)" + std::string("\xe9") + "\"}"),
         io::FaultPoint::Write, 0, "valid UTF-8"},
                // The backup check looks first; the fault hits the first-run check.
        {"status EIO", settings_text(), io::FaultPoint::Status, EIO, "Input/output error (os error 5)", 1},
        {"status EACCES", settings_text(), io::FaultPoint::Status, EACCES, "Permission denied (os error 13)", 1},
        {"read EIO", settings_text(), io::FaultPoint::Read, EIO, "Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        write_bytes(config_file(), c.content);
        writes_ = 0;
        int matched = 0;
        // Faults are limited to config.json itself, so calls on other paths pass untouched. With
        // `let_through` 1 the first matching call sees 0 >= 1 and passes, and the second sees 1 >=
        // 1 and fails.
        io::set_fault_hook([&](io::FaultPoint point, const fs::path& path) {
            if (point == io::FaultPoint::OpenTemporary) ++writes_;
            if (point != c.point || path != config_file()) return 0;
            return matched++ >= c.let_through ? c.error : 0;
        });
        auto config = Config::load();
        ASSERT_FALSE(config) << c.name;
        EXPECT_NE(config.error().find(c.fault), std::string::npos) << c.name << ": " << config.error();
        EXPECT_TRUE(config.error().ends_with("(original preserved)")) << config.error();
        // Comparing inside EXPECT_TRUE keeps a failure in the oversized row from printing more
        // than a megabyte of text.
        EXPECT_TRUE(read_bytes(config_file()) == c.content) << c.name;
        EXPECT_EQ(names_in(config_folder()), std::vector<std::string>{"config.json"}) << c.name;
        EXPECT_EQ(writes_, 0) << c.name;
    }
}

// A real status failure other than "not found": a link that points at
// itself. It used to count as a first run and be replaced by defaults.
TEST_F(ConfigFileTest, SymlinkLoopIsAnErrorNotAFirstRun) {
    fs::create_directories(config_folder());
    // The relative target is resolved in the link's own folder, so the link leads back to itself
    // and following it fails with ELOOP, number 40 on Linux.
    fs::create_symlink("config.json", config_file());
    auto config = Config::load();
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().find("(os error 40)"), std::string::npos) << config.error();
    EXPECT_TRUE(fs::is_symlink(config_file()));
    EXPECT_EQ(fs::read_symlink(config_file()), fs::path("config.json"));
}

// A FIFO in the file's place used to hang start-up in the read, before any
// window; it is unreadable like any other file that cannot be read.
TEST_F(ConfigFileTest, AFifoIsUnreadableNotAHang) {
    fs::create_directories(config_folder());
    // Opening a FIFO for reading normally blocks until some process opens it for writing, and none
    // does here. The file type has to be found out without waiting for that.
    ASSERT_EQ(::mkfifo(config_file().c_str(), 0600), 0);
    auto config = Config::load();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), "Could not read settings file: not a regular file (original preserved)");
    EXPECT_TRUE(fs::is_fifo(config_file()));
}

TEST_F(ConfigFileTest, SaveReplacesTheFileAndDeletesTheBackup) {
    // This first load creates the folder and a valid file, so the save below replaces something.
    // The old backup must go with it, because a leftover config.bak is restored when config.json
    // is absent and would bring back outdated settings.
    ASSERT_TRUE(Config::load());
    write_bytes(config_folder() / "config.bak", "stale");
    Config config = Config::defaults();
    config.ui.theme = "dark";
    ASSERT_TRUE(Config::save(config));
    EXPECT_EQ(read_bytes(config_file()), to_json(config));
    EXPECT_EQ(names_in(config_folder()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFileTest, FullDiskKeepsThePreviousFile) {
    ASSERT_TRUE(Config::load());
    // The fault comes when the temporary file is synced, after it was created and before it could
    // replace config.json. The old bytes must survive and the temporary file must be cleaned up.
    io::set_fault_hook([](io::FaultPoint point, const fs::path&) { return point == io::FaultPoint::SyncFile ? ENOSPC : 0; });
    Config config = Config::defaults();
    config.ui.theme = "dark";
    auto saved = Config::save(config);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "STORAGE_FULL: Your disk is full. Free up space and try again. (No space left on device (os error 28))");
    EXPECT_EQ(read_bytes(config_file()), DEFAULT_TEXT);
    EXPECT_EQ(names_in(config_folder()), std::vector<std::string>{"config.json"});
    EXPECT_EQ(recorded().ux_failures, std::vector<std::string>{"storage.no_space|storage|storage.operation=config"});
    EXPECT_EQ(recorded().notifier_calls, 1);

    // On a first run the failed save is the load's error and no file exists.
    fs::remove(config_file());
    auto loaded = Config::load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("STORAGE_FULL: "));
    EXPECT_TRUE(names_in(config_folder()).empty());
}

TEST_F(ConfigFileTest, ConfigPathFollowsTheEnvironment) {
    auto path = Config::config_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, config_file());

    std::optional<std::string> home;
    // The value is copied because the pointer from getenv may no longer be valid after setenv
    // changes the variable.
    if (const char* h = std::getenv("HOME")) home = h;
    ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    auto fallback = Config::config_path();
    // HOME is put back before the assertions, since a failing ASSERT leaves the test at once and
    // later tests would run with the changed folder. The relative XDG_CONFIG_HOME must have been
    // ignored, as the XDG rules demand absolute paths, leaving `.config` under HOME.
    if (home) ::setenv("HOME", home->c_str(), 1);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, root_ / "home" / ".config" / "quillory" / "config.json");
}

}  // namespace
