// A global shortcut as the desktop sees it: one key and the modifiers held
// with it, read from a shortcut text such as "Control+Shift+Space".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::global_shortcut {

// Modifier bits, in the order the canonical text lists them.
enum Modifier : std::uint8_t {
    CONTROL = 1 << 0,
    ALT = 1 << 1,
    SHIFT = 1 << 2,
    META = 1 << 3,
    FUNCTION = 1 << 4,
};

struct Shortcut {
    std::uint8_t modifiers = 0;  // Modifier bits
    std::string key;             // the key's stored name (platform/keys: "KeyK", "Num1", "Numpad7", "Return", …)

    bool operator==(const Shortcut &) const = default;

    // "Control+Shift+Space", "Control+Alt+K": the modifiers in the order
    // Control, Alt, Shift, Meta, Function, then the key (letters and the
    // digits of the main row bare); parse() reads it back to an equal
    // shortcut.
    std::string text() const;
    // What logs print: Shortcut { modifiers: Control|Shift, key: Space }.
    std::string debug_form() const;
};

// The parts of a shortcut text: split on "+", each trimmed of white space,
// empty parts dropped. Every reader of shortcut texts (the settings, the key
// listener, the shortcut commands, parse below) takes its parts this way.
std::vector<std::string_view> shortcut_parts(std::string_view text);

// Reads a shortcut text: names joined by "+", each part trimmed and empty
// parts ignored, names compared without regard to case. Modifiers are
// "Control" (also "Ctrl", "CommandOrControl", "CmdOrCtrl" and the left/right
// names), "Alt" ("Option", "AltGr", …), "Shift", "Meta" ("Super", "Cmd",
// "Command", …) and "Function" ("Fn"); exactly one other name must be a
// key of the shared key table that a shortcut can grab, under its stored
// name or any spelling the table accepts ("Num1", "Digit1" and "1" alike).
// The error text says what is wrong.
std::expected<Shortcut, std::string> parse(std::string_view text);

// The X11 keysym of a canonical key name; 0 when the name is not a key.
std::uint32_t keysym_of(std::string_view key);

}  // namespace platform::global_shortcut
