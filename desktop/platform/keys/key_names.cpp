/*
 * Builds the key table once, on first use, and answers lookups from two hash maps that point into
 * it. One map is keyed by the exact stored name, the other by every accepted spelling in ASCII
 * lower case. The table never changes after it is built, and the maps rely on that because they
 * hold addresses of its elements. Each lookup goes through index(), so no separate set-up call is
 * needed.
 */
#include "platform/keys/key_names.h"

#include "platform/util/text.h"

#include <X11/keysym.h>

#include <array>
#include <initializer_list>
#include <unordered_map>

namespace platform::keys {
namespace {

using platform::util::ascii_lower;

std::vector<Key> build() {
    std::vector<Key> t;
    // The reported name stays empty when the caller gives none, which means the listener uses the
    // same name as the table.
    const auto add = [&t](std::string name, std::uint32_t keysym, std::uint16_t code,
                          std::initializer_list<const char *> aliases = {}, std::string reported = {}) {
        Key key{std::move(name), keysym, code, std::move(reported), {}};
        for (const char *alias : aliases) key.aliases.emplace_back(alias);
        t.push_back(std::move(key));
    };

    // Kernel codes of the letters, A to Z, in the keyboard's own order.
    constexpr std::array<std::uint16_t, 26> LETTER_CODES = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                            49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
    for (int i = 0; i < 26; ++i) {
        const char letter = static_cast<char>('A' + i);
        // For i = 1 this gives "KeyB", XK_a + 1 = XK_b, code 48 and alias "B". The lower-case "b"
        // needs no alias, as lookups ignore case.
        t.push_back({std::string("Key") + letter, static_cast<std::uint32_t>(XK_a + i), LETTER_CODES[i], {},
                     {std::string(1, letter)}});
    }
    // The digits of the main row: 1 to 9 are codes 2 to 10, 0 is 11.
    for (int d = 0; d <= 9; ++d) {
        const char digit = static_cast<char>('0' + d);
        t.push_back({std::string("Num") + digit, static_cast<std::uint32_t>(XK_0 + d),
                     static_cast<std::uint16_t>(d == 0 ? 11 : d + 1), {},
                     {std::string("Digit") + digit, std::string(1, digit)}});
    }
    for (int n = 1; n <= 24; ++n) {
        // The function keys lie in three runs of codes: F10 is 58 + 10 = 68, F11 is 76 + 11 = 87,
        // and F13 to F24 are 183 to 194.
        const std::uint16_t code = n <= 10 ? 58 + n : n <= 12 ? 76 + n : 170 + n;
        add("F" + std::to_string(n), static_cast<std::uint32_t>(XK_F1 + n - 1), code);
    }
    // Indexed by digit, because keypad codes follow the rows of the pad: 7 is 71, while 0 is 82.
    constexpr std::array<std::uint16_t, 10> KEYPAD_CODES = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};
    for (int n = 0; n <= 9; ++n)
        add("Numpad" + std::to_string(n), static_cast<std::uint32_t>(XK_KP_0 + n), KEYPAD_CODES[n], {},
            "Kp" + std::to_string(n));
    add("NumpadAdd", XK_KP_Add, 78, {}, "KpPlus");
    add("NumpadSubtract", XK_KP_Subtract, 74, {}, "KpMinus");
    add("NumpadMultiply", XK_KP_Multiply, 55, {}, "KpMultiply");
    add("NumpadDivide", XK_KP_Divide, 98, {}, "KpDivide");
    add("NumpadDecimal", XK_KP_Decimal, 83, {}, "KpDecimal");
    add("NumpadEnter", XK_KP_Enter, 96, {}, "KpReturn");
    add("KpEqual", XK_KP_Equal, 117);
    add("KpComma", XK_KP_Separator, 121);

    add("Space", XK_space, 57);
    add("Return", XK_Return, 28, {"Enter"});
    add("Escape", XK_Escape, 1, {"Esc"});
    add("Tab", XK_Tab, 15);
    add("BackSpace", XK_BackSpace, 14);
    add("Delete", XK_Delete, 111, {"Del"});
    add("Insert", XK_Insert, 110, {"Ins"});
    add("Home", XK_Home, 102);
    add("End", XK_End, 107);
    add("PageUp", XK_Prior, 104, {"PgUp"});
    add("PageDown", XK_Next, 109, {"PgDn"});
    add("UpArrow", XK_Up, 103, {"ArrowUp", "Up"});
    add("DownArrow", XK_Down, 108, {"ArrowDown", "Down"});
    add("LeftArrow", XK_Left, 105, {"ArrowLeft", "Left"});
    add("RightArrow", XK_Right, 106, {"ArrowRight", "Right"});
    add("Minus", XK_minus, 12, {"-"});
    add("Equal", XK_equal, 13, {"="});
    add("BracketLeft", XK_bracketleft, 26, {"[", "LeftBracket"});
    add("BracketRight", XK_bracketright, 27, {"]", "RightBracket"});
    add("Backslash", XK_backslash, 43, {"\\"});
    add("Semicolon", XK_semicolon, 39, {";"});
    add("Quote", XK_apostrophe, 40, {"'"});
    add("Comma", XK_comma, 51, {","});
    add("Period", XK_period, 52, {".", "Dot"});
    add("Slash", XK_slash, 53, {"/"});
    add("BackQuote", XK_grave, 41, {"`"});
    add("CapsLock", XK_Caps_Lock, 58);
    add("NumLock", XK_Num_Lock, 69);
    add("ScrollLock", XK_Scroll_Lock, 70);
    add("PrintScreen", XK_Print, 99, {"Print"});
    add("Pause", XK_Pause, 119);
    // This key can be grabbed by its keysym but has no kernel code here.
    add("ContextMenu", XK_Menu, 0, {"Menu"});
    // The extra key of 102-key keyboards: it types "<" on some layouts and
    // nothing on others, so no keysym grabs it reliably.
    add("IntlBackslash", 0, 86);
    return t;
}

// Member order matters: the table is initialised before the constructor body fills the maps.
// Copying an Index would leave the copy's maps pointing into the first one's table, so the single
// instance is handed out by reference only.
struct Index {
    std::vector<Key> table = build();
    std::unordered_map<std::string, const Key *> spellings;  // ASCII lower case
    // The views refer to the name strings inside the table, so a name must not be altered once it
    // is indexed.
    std::unordered_map<std::string_view, const Key *> names;

    Index() {
        for (const Key &key : table) {
            names.emplace(key.name, &key);
            spellings.emplace(ascii_lower(key.name), &key);
            // Without this test the empty text would become a spelling, and find("") would return
            // a key. As emplace keeps an existing entry, a spelling shared by two keys belongs to
            // the one earlier in the table.
            if (!key.reported.empty()) spellings.emplace(ascii_lower(key.reported), &key);
            for (const auto &alias : key.aliases) spellings.emplace(ascii_lower(alias), &key);
        }
    }
};

const Index &index() {
    // The language makes the first call build this exactly once, even when several threads arrive
    // together.
    static const Index built;
    return built;
}

}  // namespace

const std::vector<Key> &keys() { return index().table; }

// "ENTER" is lowered to "enter", an alias of Return, so the result is the Return key.
const Key *find(std::string_view name) {
    const auto &spellings = index().spellings;
    const auto found = spellings.find(ascii_lower(name));
    return found == spellings.end() ? nullptr : found->second;
}

// Case and aliases count here: "Return" is found, "return" and "Enter" are not.
const Key *by_name(std::string_view name) {
    const auto &names = index().names;
    const auto found = names.find(name);
    return found == names.end() ? nullptr : found->second;
}

}  // namespace platform::keys
