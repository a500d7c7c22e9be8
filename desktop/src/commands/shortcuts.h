// The recording shortcuts: their stored form, the rules a new one must pass
// and the commands that read, set and reset them. A key's display text is
// the key layer's (utils::push_to_talk::key_code_to_display).
//
// A change holds the shortcut-update reservation of the recording registry
// from its first step to its end, validates and stores the new shortcut in
// one settings update, and then arms it in the key listener.
#pragma once

#include "platform/shell/invocation.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace commands::settings {

inline constexpr std::string_view DEFAULT_PUSH_TO_TALK_KEY = "Control+Alt";
inline constexpr std::string_view RECOMMENDED_SINGLE_KEY_PUSH_TO_TALK = "Alt";

// Success, or the one error text of the rule that failed.
using Validation = std::expected<void, std::string>;

// "Control", "Alt", "Shift", "Meta" and "Function", exactly.
bool is_modifier_key(std::string_view key);

// Parts trimmed, empty ones dropped, aliases folded, repeats dropped, order
// kept, joined with "+"; none when nothing remains.
std::optional<std::string> normalize_shortcut_for_storage(const std::optional<std::string> &shortcut);

Validation validate_recording_shortcut_policy(std::string_view label, const std::optional<std::string> &shortcut,
                                              bool allow_modifier_only, bool allow_single_keypad_key);
Validation validate_shortcut_conflicts(std::string_view label, const std::optional<std::string> &shortcut,
                                       std::string_view activate_shortcut, std::string_view other_label,
                                       const std::optional<std::string> &other_shortcut);
Validation validate_shortcut_conflicts_without_activate(std::string_view label,
                                                        const std::optional<std::string> &shortcut,
                                                        std::string_view other_label,
                                                        const std::optional<std::string> &other_shortcut);

// A recording shortcut that is the correction shortcut (the same modifiers
// and key): one press would start a take and open the correction too.
Validation validate_correction_conflict(std::string_view label, const std::optional<std::string> &shortcut,
                                        const std::optional<std::string> &correction);

// The commands, as the command table calls them.
platform::shell::CommandResult get_push_to_talk_key(platform::shell::Invocation &call);
platform::shell::CommandResult set_push_to_talk_key(platform::shell::Invocation &call);
platform::shell::CommandResult reset_push_to_talk_key(platform::shell::Invocation &call);
platform::shell::CommandResult get_toggle_recording_key(platform::shell::Invocation &call);
platform::shell::CommandResult set_toggle_recording_key(platform::shell::Invocation &call);
platform::shell::CommandResult reset_toggle_recording_key(platform::shell::Invocation &call);
platform::shell::CommandResult get_managed_push_to_talk_key(platform::shell::Invocation &call);
platform::shell::CommandResult get_recommended_single_key_push_to_talk(platform::shell::Invocation &call);
platform::shell::CommandResult get_push_to_talk_display(platform::shell::Invocation &call);
platform::shell::CommandResult get_toggle_recording_display(platform::shell::Invocation &call);

}  // namespace commands::settings
