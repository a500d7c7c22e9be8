#include "platform/global_shortcut/shortcut.h"

#include "platform/unicode/text.h"
#include "platform/util/text.h"

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace platform::global_shortcut {
namespace {

struct KeyEntry {
    std::string name;                  // canonical
    std::uint32_t keysym = 0;
    std::vector<std::string> aliases;  // lower case, the canonical name among them
};

using platform::util::ascii_lower;

const std::vector<KeyEntry> &keys() {
    static const std::vector<KeyEntry> table = [] {
        std::vector<KeyEntry> t;
        auto add = [&t](std::string name, std::uint32_t keysym, std::initializer_list<const char *> more = {}) {
            KeyEntry entry{name, keysym, {ascii_lower(name)}};
            for (const char *alias : more) entry.aliases.push_back(ascii_lower(alias));
            t.push_back(std::move(entry));
        };
        for (char c = 'A'; c <= 'Z'; ++c)
            t.push_back({std::string("Key") + c, static_cast<std::uint32_t>(XK_a + (c - 'A')),
                         {ascii_lower(std::string("Key") + c), ascii_lower(std::string(1, c))}});
        for (char c = '0'; c <= '9'; ++c)
            t.push_back({std::string("Digit") + c, static_cast<std::uint32_t>(XK_0 + (c - '0')),
                         {ascii_lower(std::string("Digit") + c), std::string(1, c)}});
        for (int n = 1; n <= 24; ++n) add("F" + std::to_string(n), static_cast<std::uint32_t>(XK_F1 + n - 1));
        for (int n = 0; n <= 9; ++n) add("Numpad" + std::to_string(n), static_cast<std::uint32_t>(XK_KP_0 + n));
        add("NumpadAdd", XK_KP_Add);
        add("NumpadSubtract", XK_KP_Subtract);
        add("NumpadMultiply", XK_KP_Multiply);
        add("NumpadDivide", XK_KP_Divide);
        add("NumpadDecimal", XK_KP_Decimal);
        add("NumpadEnter", XK_KP_Enter);
        add("Space", XK_space);
        add("Enter", XK_Return, {"Return"});
        add("Escape", XK_Escape, {"Esc"});
        add("Tab", XK_Tab);
        add("Backspace", XK_BackSpace);
        add("Delete", XK_Delete, {"Del"});
        add("Insert", XK_Insert, {"Ins"});
        add("Home", XK_Home);
        add("End", XK_End);
        add("PageUp", XK_Prior, {"PgUp"});
        add("PageDown", XK_Next, {"PgDn"});
        add("ArrowUp", XK_Up, {"Up", "UpArrow"});
        add("ArrowDown", XK_Down, {"Down", "DownArrow"});
        add("ArrowLeft", XK_Left, {"Left", "LeftArrow"});
        add("ArrowRight", XK_Right, {"Right", "RightArrow"});
        add("Minus", XK_minus, {"-"});
        add("Equal", XK_equal, {"="});
        add("BracketLeft", XK_bracketleft, {"["});
        add("BracketRight", XK_bracketright, {"]"});
        add("Backslash", XK_backslash, {"\\"});
        add("Semicolon", XK_semicolon, {";"});
        add("Quote", XK_apostrophe, {"'"});
        add("Comma", XK_comma, {","});
        add("Period", XK_period, {"."});
        add("Slash", XK_slash, {"/"});
        add("Backquote", XK_grave, {"`"});
        add("CapsLock", XK_Caps_Lock);
        add("ScrollLock", XK_Scroll_Lock);
        add("PrintScreen", XK_Print, {"Print"});
        add("Pause", XK_Pause);
        add("ContextMenu", XK_Menu, {"Menu"});
        return t;
    }();
    return table;
}

const KeyEntry *find_key(std::string_view name) {
    const std::string folded = ascii_lower(name);
    for (const auto &entry : keys())
        if (std::ranges::find(entry.aliases, folded) != entry.aliases.end()) return &entry;
    return nullptr;
}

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
    // Letters and digits as people write them: "K", not "KeyK".
    if (key.size() == 4 && key.starts_with("Key")) return out + key.substr(3);
    if (key.size() == 6 && key.starts_with("Digit")) return out + key.substr(5);
    return out + key;
}

std::string Shortcut::debug_form() const {
    const std::string names = modifier_names(modifiers, "|");
    return "Shortcut { modifiers: " + (names.empty() ? std::string("none") : names) + ", key: " + key + " }";
}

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
        const KeyEntry *key = find_key(part);
        if (!key) return std::unexpected("unknown key name '" + std::string(part) + "'");
        if (!key_given.empty())
            return std::unexpected("more than one key besides the modifiers ('" + key_given + "' and '" +
                                   std::string(part) + "')");
        key_given = part;
        shortcut.key = key->name;
    }
    if (parts.empty()) return std::unexpected(std::string("the shortcut is empty"));
    if (shortcut.key.empty()) return std::unexpected(std::string("the shortcut has no key besides its modifiers"));
    return shortcut;
}

std::uint32_t keysym_of(std::string_view key) {
    for (const auto &entry : keys())
        if (entry.name == key) return entry.keysym;
    return 0;
}

}  // namespace platform::global_shortcut
