// The program's two global shortcuts: the activate shortcut from the
// settings and, when the user has set one, the correction shortcut. What a
// press does is the shell's handler (main/global_shortcut.h).
#pragma once

#include "platform/global_shortcut/global_shortcuts.h"
#include "platform/shell/shell.h"
#include "storage/config_state.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace utils::hotkey {

inline constexpr std::string_view CORRECTION_UNAVAILABLE =
    "Correction shortcut is unavailable; history correction remains available";

// The stored activate text in the form the global-shortcut parser reads:
// pieces between "+" trimmed, empty ones dropped, each normalised, joined
// with "+"; "Empty hotkey string" when nothing is left.
std::expected<std::string, std::string> normalize_activate_hotkey(std::string_view text);
// One piece: white space removed, the Control names as "CommandOrControl",
// "space" as "Space", other names in upper camel case ("page_up": "PageUp").
std::string normalize_single_segment(std::string_view segment);

// The key and modifiers a stored shortcut stands for; none when it does not
// parse (a combo of modifiers only, a mouse button). Two stored texts are
// the same shortcut when both give the same. The activate text is read as
// the desktop registers it (normalised as above, "Meta" being Control); the
// push-to-talk and toggle-recording combos are stored in the key names the
// page and the listener share ("Meta" being the Super key) and are read as
// they are.
// The correction shortcut is stored normalised already and is read as it is
// too.
std::optional<platform::global_shortcut::Shortcut> activate_shortcut(const std::string &text);
std::optional<platform::global_shortcut::Shortcut> stored_shortcut(const std::optional<std::string> &text);

// Replaces the program's global shortcuts with the activate shortcut and the
// correction shortcut of the live settings.
std::expected<void, std::string> register_hotkeys(platform::shell::Shell &app);
// The same against a given facility and settings state.
std::expected<void, std::string> register_hotkeys(platform::global_shortcut::GlobalShortcuts &shortcuts,
                                                  const storage::ConfigState &config);

}  // namespace utils::hotkey
