/*
 * Reads, checks, updates and writes the settings file, and compares keyboard shortcuts for
 * conflicts. Schemas describe the JSON form of each section, while audio settings and widget
 * positions go through codecs that repair or refuse values. Config::load recovers an older backup,
 * then either creates defaults on a first run or reads, parses and migrates the file, saving it
 * again only when something changed. Errors travel as text in std::expected, and load stops at the
 * first one, so a file it could not read is not replaced by defaults.
 */
#include "storage/config.h"

#include "platform/global_shortcut/shortcut.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "platform/json/record.h"
#include "platform/util/text.h"
#include "platform/util/xdg.h"
#include "storage/io.h"
#include "transcription/models.h"

namespace storage::config {

namespace fs = std::filesystem;

// The Tag argument only selects the overload, and its template argument lets argument-dependent
// lookup find it in this namespace. The quoted texts are the stored form: an enumerator can be
// renamed freely, a text cannot without losing the meaning of existing files.
inline auto json_schema(platform::json::Tag<TranscriptionMode>) {
    return platform::json::enumeration<TranscriptionMode>(
        "TranscriptionMode", {{TranscriptionMode::local, "local"}, {TranscriptionMode::cloud, "cloud"}});
}

inline auto json_schema(platform::json::Tag<MacosPttKey>) {
    return platform::json::enumeration<MacosPttKey>("MacosPttKey",
                                                    {{MacosPttKey::default_key, "default"},
                                                     {MacosPttKey::function, "function"},
                                                     {MacosPttKey::control_option, "control_option"}});
}

inline auto json_schema(platform::json::Tag<PillStyle>) {
    return platform::json::enumeration<PillStyle>("PillStyle",
                                                  {{PillStyle::logo_and_text, "logo-and-text"},
                                                   {PillStyle::logo_only, "logo-only"},
                                                   {PillStyle::logo_only_monochrome, "logo-only-monochrome"}});
}

namespace {

const std::optional<std::string> none{};

// Not a json_schema overload, because the Codec below wraps it to add the plausibility check. The
// two center coordinates are the only members that are not nullable.
inline auto widget_position_schema() {
    using namespace platform::json;
    return record<WidgetPosition>("WidgetPosition",
        field("center_x", &WidgetPosition::center_x),
        field("center_y", &WidgetPosition::center_y),
        nullable("monitor_x", &WidgetPosition::monitor_x),
        nullable("monitor_y", &WidgetPosition::monitor_y),
        nullable("monitor_width", &WidgetPosition::monitor_width),
        nullable("monitor_height", &WidgetPosition::monitor_height),
        nullable("monitor_name", &WidgetPosition::monitor_name),
        nullable("scale_factor", &WidgetPosition::scale_factor),
        nullable("saved_at_ms", &WidgetPosition::saved_at_ms));
}

// The stored gain: any JSON number. A number beyond the 32-bit range is
// clamped to the largest finite value of its sign, and a gain that is not
// finite is written as 1.0, so that every written file reads back.
struct StoredGain {
    float value = 1.0f;
};

// The audio section as stored, with the gain read through StoredGain.
struct StoredAudio {
    std::optional<std::string> preferred_input_device;
    std::optional<std::string> fallback_input_device;
    bool mute_system_audio_while_recording = false;
    bool recording_sound_enabled = true;
    StoredGain input_gain;
};

// Carries the name of the public type, AudioSettings; StoredAudio exists only so that the gain
// gets its own codec.
inline auto stored_audio_schema() {
    using namespace platform::json;
    return record<StoredAudio>("AudioSettings",
        defaulted("preferred_input_device", &StoredAudio::preferred_input_device, none),
        defaulted("fallback_input_device", &StoredAudio::fallback_input_device, none),
        defaulted("mute_system_audio_while_recording", &StoredAudio::mute_system_audio_while_recording, false),
        defaulted("recording_sound_enabled", &StoredAudio::recording_sound_enabled, true),
        defaulted("input_gain", &StoredAudio::input_gain, StoredGain{1.0f}));
}

}  // namespace
}  // namespace storage::config

namespace platform::json {

// An explicit specialization must be declared before anything instantiates it, so these codecs
// stand ahead of the UiConfig and Config schemas that contain their types.
template <>
struct Codec<storage::config::StoredGain> {
    static storage::config::StoredGain read(const Node& node) {
        double number = read_number(node, "f32");
        // The narrowing can overflow: 1e39 becomes infinity and is then replaced by the largest
        // float, about 3.4e38, while -1e39 gives its negative.
        auto value = static_cast<float>(number);
        if (!std::isfinite(value)) {
            value = std::copysign(std::numeric_limits<float>::max(), static_cast<float>(number));
        }
        return {value};
    }
    static void write(Writer& out, storage::config::StoredGain gain) {
        // JSON has no way to write infinity or NaN.
        out.float32(std::isfinite(gain.value) ? gain.value : 1.0f);
    }
};

template <>
struct Codec<storage::config::StoredAudio> {
    static storage::config::StoredAudio read(const Node& node) { return storage::config::stored_audio_schema().read(node); }
    static void write(Writer& out, const storage::config::StoredAudio& audio) {
        storage::config::stored_audio_schema().write(out, audio);
    }
};

template <>
struct Codec<storage::config::AudioSettings> {
    static storage::config::AudioSettings read(const Node& node) {
        auto stored = Codec<storage::config::StoredAudio>::read(node);
        // Filled by position: two strings and then two booleans stand side by side, so swapping a
        // pair would still compile. Keep this order, and the one in write, in step with the
        // structs.
        return {std::move(stored.preferred_input_device), std::move(stored.fallback_input_device),
                stored.mute_system_audio_while_recording, stored.recording_sound_enabled, stored.input_gain.value};
    }
    static void write(Writer& out, const storage::config::AudioSettings& audio) {
        Codec<storage::config::StoredAudio>::write(
            out, {audio.preferred_input_device, audio.fallback_input_device, audio.mute_system_audio_while_recording,
                  audio.recording_sound_enabled, {audio.input_gain}});
    }
};

// A saved position that is not plausible reads as a failure, which the
// lenient "widget_position" member turns into no position.
template <>
struct Codec<storage::config::WidgetPosition> {
    static storage::config::WidgetPosition read(const Node& node) {
        auto position = storage::config::widget_position_schema().read(node);
        if (!storage::config::is_plausible(position)) {
            fail_invalid_value(node, "a plausible widget position");
        }
        return position;
    }
    // Writing does not check: an implausible position can reach the file and is then dropped on
    // the next read.
    static void write(Writer& out, const storage::config::WidgetPosition& position) {
        storage::config::widget_position_schema().write(out, position);
    }
};

}  // namespace platform::json

namespace storage::config {

// Members with a default let a file written without them still load: a missing "mode" reads as
// local and a missing "language" as none. A new member needs a default too, since existing files
// do not have it.
inline auto json_schema(platform::json::Tag<TranscriptionConfig>) {
    using namespace platform::json;
    return record<TranscriptionConfig>("TranscriptionConfig",
        field("model", &TranscriptionConfig::model),
        defaulted("language", &TranscriptionConfig::language, none),
        field("auto_punctuate", &TranscriptionConfig::auto_punctuate),
        field("remove_fillers", &TranscriptionConfig::remove_fillers),
        defaulted("mode", &TranscriptionConfig::mode, TranscriptionMode::local),
        defaulted("cloud_provider", &TranscriptionConfig::cloud_provider, none));
}

// A missing push_to_talk reads as none here, and migrate fills it during load. The other optional
// shortcuts stay none, so from_json alone can give a config without push-to-talk.
inline auto json_schema(platform::json::Tag<HotkeyConfig>) {
    using namespace platform::json;
    return record<HotkeyConfig>("HotkeyConfig",
        defaulted("correct_last_dictation", &HotkeyConfig::correct_last_dictation, none),
        field("activate", &HotkeyConfig::activate),
        field("cancel", &HotkeyConfig::cancel),
        defaulted("push_to_talk", &HotkeyConfig::push_to_talk, none),
        defaulted("toggle_recording", &HotkeyConfig::toggle_recording, none),
        defaulted("macos_ptt_override", &HotkeyConfig::macos_ptt_override, MacosPttKey::default_key));
}

// Of the defaulted switches, only follow_cursor_to_monitor is on when missing. widget_position is
// lenient so that one bad position does not cost the user all the other settings.
inline auto json_schema(platform::json::Tag<UiConfig>) {
    using namespace platform::json;
    return record<UiConfig>("UiConfig",
        field("theme", &UiConfig::theme),
        field("show_overlay", &UiConfig::show_overlay),
        field("overlay_position", &UiConfig::overlay_position),
        defaulted("pill_style", &UiConfig::pill_style, PillStyle::logo_and_text),
        lenient("widget_position", &UiConfig::widget_position),
        defaulted("auto_hide_overlay_when_idle", &UiConfig::auto_hide_overlay_when_idle, false),
        defaulted("follow_cursor_to_monitor", &UiConfig::follow_cursor_to_monitor, true),
        defaulted("lock_position", &UiConfig::lock_position, false),
        defaulted("dashboard_close_notice_shown", &UiConfig::dashboard_close_notice_shown, false),
        defaulted("autostart_initialized", &UiConfig::autostart_initialized, false));
}

inline auto json_schema(platform::json::Tag<CloudConfig>) {
    using namespace platform::json;
    return record<CloudConfig>("CloudConfig",
        field("sync_enabled", &CloudConfig::sync_enabled),
        field("auto_polish", &CloudConfig::auto_polish));
}

inline auto json_schema(platform::json::Tag<DictionaryConfig>) {
    using namespace platform::json;
    return record<DictionaryConfig>("DictionaryConfig", field("enabled", &DictionaryConfig::enabled));
}

inline auto json_schema(platform::json::Tag<InstructionsConfig>) {
    using namespace platform::json;
    return record<InstructionsConfig>("InstructionsConfig",
        field("custom_instructions", &InstructionsConfig::custom_instructions));
}

inline auto json_schema(platform::json::Tag<OutputConfig>) {
    using namespace platform::json;
    return record<OutputConfig>("OutputConfig",
        defaulted("copy_to_clipboard", &OutputConfig::copy_to_clipboard, false),
        defaulted("auto_enhance_prompt", &OutputConfig::auto_enhance_prompt, false));
}

inline auto json_schema(platform::json::Tag<AnalyticsConfig>) {
    using namespace platform::json;
    return record<AnalyticsConfig>("AnalyticsConfig",
        defaulted("enabled", &AnalyticsConfig::enabled, true),
        defaulted("installation_id", &AnalyticsConfig::installation_id, none));
}

// A missing section takes the struct's own initial values, while a section that is present but
// lacks a member takes the default in that section's schema. Keep the two the same, or a setting
// changes depending on how much of its section is missing.
inline auto json_schema(platform::json::Tag<Config>) {
    using namespace platform::json;
    return record<Config>("Config",
        field("transcription", &Config::transcription),
        field("hotkeys", &Config::hotkeys),
        defaulted("audio", &Config::audio, AudioSettings{}),
        field("ui", &Config::ui),
        field("cloud", &Config::cloud),
        defaulted("dictionary", &Config::dictionary, DictionaryConfig{}),
        defaulted("instructions", &Config::instructions, InstructionsConfig{}),
        defaulted("output", &Config::output, OutputConfig{}),
        defaulted("analytics", &Config::analytics, AnalyticsConfig{}));
}

namespace {

// Added to load errors that are returned before load writes anything over the settings file,
// telling the user that it is still there.
std::string preserved(std::string detail) { return detail + " (original preserved)"; }

// Brings a retired model name and a missing push-to-talk shortcut up to
// date; true when anything changed.
bool migrate(Config& config) {
    using transcription::models::LocalModel;
    bool changed = false;
    std::string& name = config.transcription.model;
    // Retired names are looked up first, since they have to map to a successor; only otherwise is
    // the name taken as a current one. A name neither lookup knows is left as it stands, without
    // an error.
    auto model = LocalModel::replacement_for_retired(name);
    if (!model) {
        model = LocalModel::from_name(name);
    }
    if (model) {
        std::string current = model->config_name();
        // Compared by text, so a name that is already current causes no change and no write on
        // each load.
        if (current != name) {
            name = std::move(current);
            changed = true;
        }
    }
    // Tests for a missing value, not an empty one: a shortcut stored as "" is kept, but none is
    // replaced by the default, so none does not last past a load.
    if (!config.hotkeys.push_to_talk) {
        config.hotkeys.push_to_talk = std::string(DEFAULT_PUSH_TO_TALK);
        changed = true;
    }
    return changed;
}

}  // namespace

bool is_plausible(const WidgetPosition& position) {
    // Widened to 64 bits before negating, because the lowest 32-bit value, -2147483648, has no
    // positive counterpart in 32 bits.
    auto magnitude = [](std::int32_t v) { return v < 0 ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v); };
    return magnitude(position.center_x) <= MAX_PLAUSIBLE_CENTER && magnitude(position.center_y) <= MAX_PLAUSIBLE_CENTER;
}

std::string to_json(const Config& config) { return platform::json::to_pretty_text(config); }

std::expected<Config, std::string> from_json(std::string_view text) { return platform::json::from_text<Config>(text); }

// Three results: an error for text that is not JSON, an empty optional for null or for a position
// that cannot be used, and otherwise the position.
std::expected<std::optional<WidgetPosition>, std::string> deserialize_widget_position(std::string_view text) {
    // Read as leniently as inside the settings: a value it cannot hold is
    // an unreadable position, not unreadable text.
    auto node = platform::json::parse(text, platform::json::Unreadable::keep_in_place);
    if (!node) {
        return std::unexpected(node.error());
    }
    if (node->is_null()) {
        return std::optional<WidgetPosition>{};
    }
    // Goes through the codec above, so a well-formed but implausible position also ends as none.
    auto position = platform::json::read<WidgetPosition>(*node);
    if (!position) {
        return std::optional<WidgetPosition>{};
    }
    return std::optional<WidgetPosition>(std::move(*position));
}

std::string_view text_of(TranscriptionMode mode) { return platform::json::text_of(mode); }
std::string_view text_of(MacosPttKey key) { return platform::json::text_of(key); }
std::string_view text_of(PillStyle style) { return platform::json::text_of(style); }

std::expected<fs::path, std::string> Config::config_path() {
    auto folder = platform::util::xdg::config_dir();
    if (!folder) {
        return std::unexpected(std::string(NO_CONFIG_DIR_TEXT));
    }
    return *folder / "quillory" / "config.json";
}

std::expected<Config, std::string> Config::load() {
    auto path = config_path();
    if (!path) {
        return std::unexpected(path.error());
    }
    // Has to precede the existence check: otherwise a settings file that survives only as a backup
    // would look like a first run, and defaults would be written.
    if (auto restored = io::recover_legacy_backup(*path); !restored) {
        return std::unexpected(restored.error().text);
    }
    // Only a file that is really not there means a first run; any other
    // failure to look at it must not lead to defaults over the user's file.
    auto exists = io::path_exists(*path);
    // Two layers: an expected without a value means the check itself failed, a contained false
    // means the file is absent.
    if (!exists) {
        return std::unexpected(preserved("Could not read settings file status: " + exists.error().text));
    }
    if (!*exists) {
        Config config = defaults();
        // Defaults are written at once, so the next load finds a file; if that fails, the load
        // fails too.
        if (auto saved = save(config); !saved) {
            return std::unexpected(saved.error());
        }
        return config;
    }
    auto text = io::read_file_capped(*path, MAX_CONFIG_BYTES);
    if (!text) {
        return std::unexpected(preserved("Could not read settings file: " + text.error().text));
    }
    if (!platform::util::is_valid_utf8(*text)) {
        return std::unexpected(preserved("Could not read settings file: stream did not contain valid UTF-8"));
    }
    auto config = from_json(*text);
    if (!config) {
        return std::unexpected(preserved("Invalid settings file: " + config.error()));
    }
    // A failed save is returned as an error even though the settings themselves were read.
    if (migrate(*config)) {
        if (auto saved = save(*config); !saved) {
            return std::unexpected(saved.error());
        }
    }
    return std::move(*config);
}

std::expected<void, std::string> Config::save(const Config& config) {
    auto path = config_path();
    if (!path) {
        return std::unexpected(path.error());
    }
    fs::path parent = path->parent_path();
    if (parent.empty()) {
        return std::unexpected(std::string(NO_PARENT_TEXT));
    }
    std::error_code ec;
    // Reports no error when the folder already exists, so this can run on each save.
    fs::create_directories(parent, ec);
    if (ec) {
        return std::unexpected(io::SystemError::from_os(ec.value()).text);
    }
    return io::write_atomic(*path, to_json(config), true);
}

// Matches names exactly, including case. An unknown name comes back as the same view, so the
// result must not outlive the caller's text.
std::string_view fold_key_alias(std::string_view name) {
    for (const auto& [alias, canonical] : SHORTCUT_KEY_ALIASES)
        if (alias == name) return canonical;
    return name;
}

// Makes the order of parts, repeats and the spelling of modifiers irrelevant: the parts "D" and
// "Ctrl" give {"Control", "D"}, the same as "Ctrl" and "D".
std::vector<std::string> normalize_shortcut_parts_for_conflict(std::string_view shortcut) {
    std::vector<std::string> parts;
    for (const std::string_view part : platform::global_shortcut::shortcut_parts(shortcut)) {
        // Only modifier names fold here ("Ctrl" included); other aliases,
        // such as "Esc", stay as written.
        const std::string_view folded = part == "Ctrl" ? std::string_view("Control") : fold_key_alias(part);
        const bool modifier = folded == "Control" || folded == "Alt" || folded == "Shift" || folded == "Meta" ||
                              folded == "Function";
        parts.emplace_back(modifier ? folded : part);
    }
    std::sort(parts.begin(), parts.end());
    // std::unique removes only neighbouring repeats, so the sort must come first.
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    return parts;
}

bool shortcuts_equivalent(std::string_view first, std::string_view second) {
    const auto a = normalize_shortcut_parts_for_conflict(first);
    // Shortcuts without parts would compare equal to each other; the empty test keeps them from
    // counting as a match.
    return !a.empty() && a == normalize_shortcut_parts_for_conflict(second);
}

}  // namespace storage::config
