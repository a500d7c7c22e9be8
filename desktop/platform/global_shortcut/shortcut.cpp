/*
 * Turns shortcut text such as "Ctrl+Shift+K" into modifier bits plus one key name, and back into
 * text. parse splits the text with shortcut_parts and tries each part as a modifier from the
 * table, then as a key from platform::keys. The same table drives the output, so modifiers come
 * out in its order, whatever order was typed.
 */
#include "platform/global_shortcut/shortcut.h"

#include "platform/keys/key_names.h"
#include "platform/unicode/text.h"
#include "platform/util/text.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace platform::global_shortcut {
namespace {

using platform::util::ascii_lower;

// name is the spelling written out, aliases those read in. find_modifier folds its input to lower
// case, so an alias with a capital would not match.
struct ModifierName {
    Modifier bit;
    const char *name;
    std::initializer_list<const char *> aliases;  // lower case
};

const std::array<ModifierName, 5> MODIFIERS{{
    {CONTROL, "Control",
     {"control", "ctrl", "lcontrol", "rcontrol", "controlleft", "controlright", "commandorcontrol", "commandorctrl",
      "cmdorctrl", "cmdorcontrol"}},
    {ALT, "Alt", {"alt", "lalt", "ralt", "altgr", "option", "altleft", "altright", "rightalt"}},
    {SHIFT, "Shift", {"shift", "lshift", "rshift", "shiftleft", "shiftright"}},
    {META, "Meta", {"meta", "super", "cmd", "command", "lmeta", "rmeta", "metaleft", "metaright"}},
    {FUNCTION, "Function", {"function", "fn", "globe", "globekey"}},
}};

// Left and right forms share one bit, so "lalt" and "ralt" are the same. 0 means the word is no
// modifier, and parse then looks for a key.
std::uint8_t find_modifier(std::string_view name) {
    const std::string folded = ascii_lower(name);
    for (const auto &m : MODIFIERS)
        if (std::ranges::find(m.aliases, folded) != m.aliases.end()) return m.bit;
    return 0;
}

std::string modifier_names(std::uint8_t modifiers, std::string_view separator) {
    std::string out;
    for (const auto &m : MODIFIERS)
        if (modifiers & m.bit) {
            if (!out.empty()) out += separator;
            out += m.name;
        }
    return out;
}

}  // namespace

std::string Shortcut::text() const {
    std::string out = modifier_names(modifiers, "+");
    if (!out.empty()) out += "+";
    // Letters and digits as people write them: "K", not "KeyK"; "7", not "Num7".
    if (key.size() == 4 && (key.starts_with("Key") || key.starts_with("Num"))) return out + key.substr(3);
    return out + key;
}

std::string Shortcut::debug_form() const {
    const std::string names = modifier_names(modifiers, "|");
    return "Shortcut { modifiers: " + (names.empty() ? std::string("none") : names) + ", key: " + key + " }";
}

// Empty pieces are dropped: "Ctrl++K" gives Ctrl and K, and "Ctrl++" gives Ctrl alone, which parse
// refuses for want of a key. The parts point into the given text, which must outlive them.
std::vector<std::string_view> shortcut_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        const size_t plus = text.find('+');
        const std::string_view part = platform::unicode::trim_white_space(text.substr(0, plus));
        if (!part.empty()) parts.push_back(part);
        if (plus == std::string_view::npos) return parts;
        text.remove_prefix(plus + 1);
    }
}

std::expected<Shortcut, std::string> parse(std::string_view text) {
    Shortcut shortcut;
    std::string key_given;
    const auto parts = shortcut_parts(text);
    for (const std::string_view part : parts) {
        if (const std::uint8_t bit = find_modifier(part)) {
            shortcut.modifiers |= bit;
            continue;
        }
        const platform::keys::Key *key = platform::keys::find(part);
        if (!key || key->keysym == 0) return std::unexpected("unknown key name '" + std::string(part) + "'");
        // A repeated modifier is accepted above, but a second key is refused even when it is the
        // same one, as in "K+K".
        if (!key_given.empty())
            return std::unexpected("more than one key besides the modifiers ('" + key_given + "' and '" +
                                   std::string(part) + "')");
        key_given = part;
        // The key table's own name is stored, not the spelling given, which is kept for the error
        // text.
        shortcut.key = key->name;
    }
    if (parts.empty()) return std::unexpected(std::string("the shortcut is empty"));
    if (shortcut.key.empty()) return std::unexpected(std::string("the shortcut has no key besides its modifiers"));
    return shortcut;
}

// 0 stands for both an unknown name and a key without a keysym; register_shortcut treats either as
// unknown.
std::uint32_t keysym_of(std::string_view key) {
    const platform::keys::Key *found = platform::keys::by_name(key);
    return found ? found->keysym : 0;
}

}  // namespace platform::global_shortcut
