/*
 * Turns the shortcut texts of the settings into global shortcuts and registers them. The activate
 * text is split into parts, each part is brought to one spelling, and the joined result is parsed;
 * the correction text is parsed exactly as stored. Registration drops the old shortcuts first,
 * then takes the activate shortcut, whose failure is returned as an error. The correction shortcut
 * comes last and is optional, so its failure does not undo the first.
 */
#include "utils/hotkey.h"

#include "platform/global_shortcut/shortcut.h"
#include "platform/log/log.h"
#include "platform/unicode/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <vector>

namespace utils::hotkey {
namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::utils::hotkey";

// Returns a string because one character can become several: "ß" gives "SS". The root locale keeps
// the result independent of the user's language; under Turkish rules "i" would become a dotted
// capital.
std::string upper(char32_t c) {
    const auto scalar = static_cast<UChar32>(c);
    std::string out;
    icu::UnicodeString::fromUTF32(&scalar, 1).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string encode(char32_t c) {
    std::string out;
    const auto scalar = static_cast<UChar32>(c);
    icu::UnicodeString::fromUTF32(&scalar, 1).toUTF8String(out);
    return out;
}

}  // namespace

// White space is dropped everywhere, also inside the name, so "Control Left" is matched as
// "ControlLeft". Matching respects case: "ctrl" is in neither list and comes out of the loop below
// as "Ctrl".
std::string normalize_single_segment(std::string_view segment) {
    std::string compact;
    for (size_t pos = 0; pos < segment.size();) {
        const size_t start = pos;
        const char32_t c = platform::unicode::decode_next(segment, pos);
        if (!platform::unicode::is_white_space(c)) compact.append(segment.substr(start, pos - start));
    }
    static constexpr std::array<std::string_view, 7> CONTROL_NAMES{"Ctrl", "Control", "ControlLeft", "ControlRight",
                                                                   "Meta", "Cmd", "\u2318"};
    static constexpr std::array<std::string_view, 11> KEPT{"Alt",    "AltGr",  "Shift",     "Super",
                                                           "Tab",    "Enter",  "Space",     "Escape",
                                                           "Delete", "Backspace", "CommandOrControl"};
    // Left, right and Meta spellings all end as the same modifier, so the side that was written is
    // lost here.
    if (std::ranges::find(CONTROL_NAMES, compact) != CONTROL_NAMES.end()) return "CommandOrControl";
    // The loop below lowers no letters, so "SPACE" would pass through it unchanged.
    if (compact == "space" || compact == "SPACE") return "Space";
    if (std::ranges::find(KEPT, compact) != KEPT.end()) return compact;
    std::string out;
    bool capital = true;
    // Removes underscores and capitalises the first letter and each letter after an underscore:
    // "page_up" becomes "PageUp" and "a" becomes "A". Other letters keep their case, so "KEY_A"
    // becomes "KEYA".
    for (size_t pos = 0; pos < compact.size();) {
        const char32_t c = platform::unicode::decode_next(compact, pos);
        if (c == U'_') {
            capital = true;
            continue;
        }
        out += capital ? upper(c) : encode(c);
        capital = false;
    }
    return out;
}

// The parts "Ctrl", "Shift" and "a" give "CommandOrControl+Shift+A". Order and duplicates are
// kept, and only a text without parts is an error here; whether the result is a valid shortcut is
// left to the parser.
std::expected<std::string, std::string> normalize_activate_hotkey(std::string_view text) {
    std::vector<std::string> pieces;
    for (const std::string_view piece : platform::global_shortcut::shortcut_parts(text))
        pieces.push_back(normalize_single_segment(piece));
    if (pieces.empty()) return std::unexpected(std::string("Empty hotkey string"));
    std::string joined;
    for (const auto &piece : pieces) joined += (joined.empty() ? "" : "+") + piece;
    return joined;
}

// An empty text and one that the parser rejects both give nothing, so the caller cannot tell them
// apart.
std::optional<platform::global_shortcut::Shortcut> activate_shortcut(const std::string &text) {
    auto normalized = normalize_activate_hotkey(text);
    if (!normalized) return std::nullopt;
    auto parsed = platform::global_shortcut::parse(*normalized);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// Parses without normalizing, as register_hotkeys does for the correction shortcut, so both read
// the same stored text alike.
std::optional<platform::global_shortcut::Shortcut> stored_shortcut(const std::optional<std::string> &text) {
    if (!text) return std::nullopt;
    auto parsed = platform::global_shortcut::parse(*text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

std::expected<void, std::string> register_hotkeys(platform::global_shortcut::GlobalShortcuts &shortcuts,
                                                  const storage::ConfigState &config) {
    // One snapshot, so both shortcuts come from the same settings.
    const storage::config::HotkeyConfig hotkeys = config.snapshot().config.hotkeys;
    const std::string &stored = hotkeys.activate;
    auto normalized = normalize_activate_hotkey(stored);
    // Leaves before unregister_all, so an empty setting does not touch the shortcuts registered
    // earlier. The errors further down return after the old ones were dropped.
    if (!normalized) return std::unexpected(normalized.error());
    platform::log::info(TARGET, "Registering global hotkey from config: '{}' -> '{}'", stored, *normalized);
    // Every call starts from nothing, so a changed shortcut leaves no old grab behind.
    shortcuts.unregister_all();
    auto activate = platform::global_shortcut::parse(*normalized);
    if (!activate)
        return std::unexpected("Failed to parse normalized hotkey '" + *normalized + "': " + activate.error());
    if (auto registered = shortcuts.register_shortcut(*activate); !registered)
        return std::unexpected(registered.error());

    if (const auto &correction_text = hotkeys.correct_last_dictation) {
        const auto correction = platform::global_shortcut::parse(*correction_text);
        // Compares the parsed shortcuts, not their texts, so another spelling of the activate
        // shortcut is also recognised and not registered twice. A text that does not parse is
        // skipped without a message.
        if (correction && *correction != *activate) {
            // A refusal here still ends in success, because dictation can be started without the
            // correction shortcut. The warning carries the general message; the shortcut and the
            // cause go to the debug log.
            if (auto registered = shortcuts.register_shortcut(*correction); !registered) {
                platform::log::warn(TARGET, "{}", CORRECTION_UNAVAILABLE);
                platform::log::debug(TARGET, "Correction shortcut '{}' not registered: {}", *correction_text,
                                     registered.error());
            }
        }
    }
    platform::log::info(TARGET, "Global hotkey registered successfully");
    return {};
}

// Both states are looked up before anything changes, so a missing one returns its error with the
// registered shortcuts untouched.
std::expected<void, std::string> register_hotkeys(platform::shell::Shell &app) {
    auto shortcuts = app.states().find<platform::global_shortcut::GlobalShortcuts>();
    if (!shortcuts) return std::unexpected(std::string("the global-shortcut facility is not installed"));
    auto config = app.states().find<storage::ConfigState>();
    if (!config) return std::unexpected(std::string("the settings are not loaded"));
    return register_hotkeys(*shortcuts, *config);
}

}  // namespace utils::hotkey
