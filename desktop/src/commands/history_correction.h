#pragma once
// Corrections of past dictations from the page: reading one history entry,
// storing a correction (and, when asked, teaching the replaced phrase to the
// active dictionary), opening the correction of the newest dictation, and
// the global shortcut that does so.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/history.h"
#include "contracts/history_correction.h"
#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"

namespace commands::history_correction {

using platform::shell::CommandResult;
using platform::shell::Invocation;

inline constexpr std::string_view OTHER_LIBRARY =
    "Switch to this dictation's dictionary library before remembering its correction";
inline constexpr std::string_view INVALID_SPAN = "Invalid correction span";
inline constexpr std::string_view NO_DASHBOARD = "Dashboard is not available";
inline constexpr std::string_view NEEDS_MODIFIER = "Use a modifier with your correction shortcut";
inline constexpr std::string_view INVALID_SHORTCUT = "Invalid correction shortcut";
inline constexpr std::string_view ALREADY_ASSIGNED = "This shortcut is already assigned to a recording action";
inline constexpr std::string_view UNAVAILABLE = "This shortcut is unavailable";

CommandResult history_record(Invocation &call);
// Stores the correction; afterwards every window hears
// "transcription-recorded" (null) and "vocabulary-changed" ({"revision"}).
CommandResult history_correct(Invocation &call);
CommandResult correct_last_dictation(Invocation &call);
CommandResult get_correction_shortcut(Invocation &call);
CommandResult set_correction_shortcut(Invocation &call);

// The remember step of a correction, run by the history store under its
// lock with the record as stored: adds the remembered phrase to the active
// dictionary as a rule whose id is the correction's operation id (so a
// repeated correction meets its own operation and adds nothing), then
// records the correction as learning evidence. Nothing to do without
// `remember`.
std::expected<void, std::string> remember_correction(
    std::string_view operation_id, std::string_view expected_text,
    const std::optional<quillory_contracts::RememberCorrection> &remember,
    const quillory_contracts::TranscriptionRecord &record);

// Whether the rule for a remembered `source` matches letter case: only for
// short phrases (at most 3 characters) holding an upper-case letter, such as
// "AI" or "Go".
bool remembered_rule_is_case_sensitive(std::string_view source);

// Shows and focuses the dashboard, then asks the page to open the correction
// of the newest dictation ("correct-last-dictation"). Main thread.
std::expected<void, std::string> correct_last_dictation(platform::shell::Shell &app);

}  // namespace commands::history_correction
