#pragma once
// The persisted settings record, its JSON form in "config.json", and loading,
// migrating and saving that file.
//
// Every field is written on every save in a fixed order; the reader is strict
// (exact keys, strict types, duplicates refused) but skips keys it does not
// know, and a damaged file is never overwritten by a load.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace storage::config {

enum class TranscriptionMode { local, cloud };

// default_key: no override; function: the Fn key; control_option: the
// Control+Option fallback.
enum class MacosPttKey { default_key, function, control_option };

enum class PillStyle { logo_and_text, logo_only, logo_only_monochrome };

struct TranscriptionConfig {
    std::string model = "parakeet-v3";
    std::optional<std::string> language;
    bool auto_punctuate = true;
    bool remove_fillers = true;
    TranscriptionMode mode = TranscriptionMode::local;
    std::optional<std::string> cloud_provider = "mai";
    bool operator==(const TranscriptionConfig&) const = default;
};

struct HotkeyConfig {
    std::optional<std::string> correct_last_dictation;
    std::string activate = "Ctrl+Shift+Space";
    std::string cancel = "Escape";
    std::optional<std::string> push_to_talk = "Control+Alt";
    std::optional<std::string> toggle_recording;
    MacosPttKey macos_ptt_override = MacosPttKey::default_key;
    bool operator==(const HotkeyConfig&) const = default;
};

struct AudioSettings {
    std::optional<std::string> preferred_input_device;
    std::optional<std::string> fallback_input_device;
    bool mute_system_audio_while_recording = false;
    bool recording_sound_enabled = true;
    // Always finite: the reader clamps stored values to the 32-bit range and
    // the writer stores a value that is not finite as 1.0.
    float input_gain = 1.0f;
    bool operator==(const AudioSettings&) const = default;
};

// The pill's saved position, physical pixels (see the pill placement code).
struct WidgetPosition {
    std::int32_t center_x = 0;
    std::int32_t center_y = 0;
    std::optional<std::int32_t> monitor_x;
    std::optional<std::int32_t> monitor_y;
    std::optional<std::uint32_t> monitor_width;
    std::optional<std::uint32_t> monitor_height;
    std::optional<std::string> monitor_name;
    std::optional<double> scale_factor;
    std::optional<std::uint64_t> saved_at_ms;
    bool operator==(const WidgetPosition&) const = default;
};

// Positions farther out than this are taken for damage and dropped.
inline constexpr std::int64_t MAX_PLAUSIBLE_CENTER = 1'000'000;
bool is_plausible(const WidgetPosition& position);

struct UiConfig {
    std::string theme = "system";
    bool show_overlay = true;
    std::string overlay_position = "bottom-center";
    PillStyle pill_style = PillStyle::logo_and_text;
    std::optional<WidgetPosition> widget_position;
    bool auto_hide_overlay_when_idle = false;
    bool follow_cursor_to_monitor = true;
    bool lock_position = false;
    bool dashboard_close_notice_shown = false;
    bool autostart_initialized = false;
    bool operator==(const UiConfig&) const = default;
};

struct CloudConfig {
    bool sync_enabled = false;
    bool auto_polish = false;
    bool operator==(const CloudConfig&) const = default;
};

struct DictionaryConfig {
    bool enabled = true;
    bool operator==(const DictionaryConfig&) const = default;
};

struct InstructionsConfig {
    std::string custom_instructions;
    bool operator==(const InstructionsConfig&) const = default;
};

struct OutputConfig {
    bool copy_to_clipboard = false;
    bool auto_enhance_prompt = false;
    bool operator==(const OutputConfig&) const = default;
};

struct AnalyticsConfig {
    bool enabled = true;
    std::optional<std::string> installation_id;
    bool operator==(const AnalyticsConfig&) const = default;
};

// Largest settings file a load reads; anything bigger is left alone as
// damaged (the real file is a few kilobytes).
inline constexpr std::uint64_t MAX_CONFIG_BYTES = 1'048'576;

inline constexpr std::string_view NO_CONFIG_DIR_TEXT = "Could not find config directory";
inline constexpr std::string_view NO_PARENT_TEXT = "Invalid config path: no parent directory";
inline constexpr std::string_view DEFAULT_PUSH_TO_TALK = "Control+Alt";

struct Config {
    TranscriptionConfig transcription;
    HotkeyConfig hotkeys;
    AudioSettings audio;
    UiConfig ui;
    CloudConfig cloud;
    DictionaryConfig dictionary;
    InstructionsConfig instructions;
    OutputConfig output;
    AnalyticsConfig analytics;

    bool operator==(const Config&) const = default;

    // The record written on a first run.
    static Config defaults() { return Config{}; }
    Config clone() const { return *this; }

    // "$XDG_CONFIG_HOME/quillory/config.json" (or ~/.config/…).
    static std::expected<std::filesystem::path, std::string> config_path();
    // Restores a leftover "config.bak", creates the file from defaults when
    // (and only when) it does not exist, migrates retired model names and a
    // missing push-to-talk shortcut. A file that cannot be read or parsed is
    // left untouched and the error ends in "(original preserved)".
    static std::expected<Config, std::string> load();
    // Writes the whole record durably; the error is the durable write's text
    // (beginning with "STORAGE_FULL" on a full disk).
    static std::expected<void, std::string> save(const Config& config);
};

// The pretty-printed JSON text of the file (two-space indent, no final
// newline) and its strict reader.
std::string to_json(const Config& config);
std::expected<Config, std::string> from_json(std::string_view text);

// Reads the value of "widget_position": absent for null, for any defect of a
// well-formed value and for an implausible position; an error only for text
// that is not well-formed JSON.
std::expected<std::optional<WidgetPosition>, std::string> deserialize_widget_position(std::string_view text);

std::string_view text_of(TranscriptionMode mode);
std::string_view text_of(MacosPttKey key);
std::string_view text_of(PillStyle style);

// The key-name aliases of shortcut texts, each with its canonical name.
struct KeyAlias {
    std::string_view alias;
    std::string_view canonical;
};
inline constexpr KeyAlias SHORTCUT_KEY_ALIASES[] = {
        {"LAlt", "Alt"},
        {"RAlt", "Alt"},
        {"AltGr", "Alt"},
        {"Option", "Alt"},
        {"AltLeft", "Alt"},
        {"AltRight", "Alt"},
        {"RightAlt", "Alt"},
        {"LControl", "Control"},
        {"RControl", "Control"},
        {"ControlLeft", "Control"},
        {"ControlRight", "Control"},
        {"CommandOrControl", "Control"},
        {"LShift", "Shift"},
        {"RShift", "Shift"},
        {"ShiftLeft", "Shift"},
        {"ShiftRight", "Shift"},
        {"Cmd", "Meta"},
        {"Command", "Meta"},
        {"LMeta", "Meta"},
        {"RMeta", "Meta"},
        {"Super", "Meta"},
        {"MetaLeft", "Meta"},
        {"MetaRight", "Meta"},
        {"Fn", "Function"},
        {"fn", "Function"},
        {"Globe", "Function"},
        {"GlobeKey", "Function"},
        {"Esc", "Escape"},
        {"Enter", "Return"},
        {"Backspace", "BackSpace"},
        {"Backquote", "BackQuote"},
        {"`", "BackQuote"},
        {"ArrowUp", "UpArrow"},
        {"ArrowDown", "DownArrow"},
        {"ArrowLeft", "LeftArrow"},
        {"ArrowRight", "RightArrow"},
};
// The canonical name of `name`, or `name` itself when it is no alias.
std::string_view fold_key_alias(std::string_view name);

// Shortcut equivalence: parts trimmed, empty ones dropped, only modifier
// names folded ("Ctrl" included), sorted by bytes and without duplicates.
std::vector<std::string> normalize_shortcut_parts_for_conflict(std::string_view shortcut);
// Both texts name the same non-empty set of keys after that folding.
bool shortcuts_equivalent(std::string_view first, std::string_view second);

}  // namespace storage::config
