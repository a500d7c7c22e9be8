#pragma once
// The page's commands on the dictionary of the active library, and the
// "vocabulary-changed" event some of them emit.

#include "platform/shell/invocation.h"

namespace commands::vocabulary {

using platform::shell::CommandResult;
using platform::shell::Invocation;

// The legacy entry commands.
CommandResult vocabulary_list(Invocation &call);
CommandResult vocabulary_auto_detected_entries(Invocation &call);
CommandResult vocabulary_suspicious_entries(Invocation &call);
CommandResult vocabulary_suspicious_summary(Invocation &call);
CommandResult vocabulary_upsert(Invocation &call);
CommandResult vocabulary_remove(Invocation &call);
CommandResult vocabulary_remove_auto_detected_entries(Invocation &call);
CommandResult vocabulary_mark_suspicious_entries_reviewed(Invocation &call);
CommandResult vocabulary_remove_suspicious_entries(Invocation &call);

// The dictionary switch.
CommandResult get_dictionary_enabled(Invocation &call);
CommandResult set_dictionary_enabled(Invocation &call);

// Suggestions.
CommandResult vocabulary_suggestions(Invocation &call);
CommandResult vocabulary_accept_suggestion(Invocation &call);
CommandResult vocabulary_dismiss_suggestion(Invocation &call);
CommandResult vocabulary_dismiss_all_suggestions(Invocation &call);

// The library itself.
CommandResult vocabulary_snapshot(Invocation &call);
CommandResult vocabulary_mutate(Invocation &call);
CommandResult vocabulary_preview(Invocation &call);
CommandResult vocabulary_import_preview(Invocation &call);
CommandResult vocabulary_export(Invocation &call);
CommandResult vocabulary_export_file(Invocation &call);
CommandResult vocabulary_query(Invocation &call);

}  // namespace commands::vocabulary
