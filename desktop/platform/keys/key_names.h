// The one table of key names. A key has one name wherever the program
// writes or compares it: in the settings, on the page that records
// shortcuts, in the key listener's events and in the global shortcuts the
// desktop grabs ("KeyA", "Num1" for the 1 of the main row, "Numpad1",
// "F5", "Return", "BackSpace", "UpArrow", …). Readers of shortcut texts
// also accept the other spellings people and earlier versions wrote
// ("1", "Digit1", "Enter", "Esc", "ArrowUp"); the listener reports a few
// keys under names of its own ("Kp1" for "Numpad1"), which are listed here
// beside them.
//
// Modifier keys (Control, Alt, Shift, Meta, Function) are not in this
// table: a shortcut holds them as bits, not as its key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::keys {

struct Key {
    std::string name;              // the name the settings and the page store
    std::uint32_t keysym = 0;      // its X11 keysym; 0 when no shortcut can grab it
    std::uint16_t kernel_code = 0; // linux/input-event-codes.h; 0 when the listener does not name it
    std::string reported;          // the listener's name, when it is not `name`
    std::vector<std::string> aliases;  // further spellings accepted when reading
};

// Every key, in no particular order.
const std::vector<Key> &keys();

// The key `name` stands for: its name, the listener's name for it or one of
// its aliases, compared without regard to ASCII case; null for any other
// name (modifiers included).
const Key *find(std::string_view name);

// The key whose stored name is exactly `name`; null when there is none.
const Key *by_name(std::string_view name);

}  // namespace platform::keys
