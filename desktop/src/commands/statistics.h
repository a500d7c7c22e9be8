#pragma once
// The history and statistics commands of the page (reading, searching,
// deleting and exporting the history, the statistics and their image), and
// what other modules need of them: asking the user where to save a file, and
// the newest history text.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/history.h"
#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"

namespace commands::statistics {

using platform::shell::CommandResult;
using platform::shell::Invocation;

// The six history commands. Deleting and clearing tell every window
// "transcription-recorded" (null payload) once they succeeded.
CommandResult get_history(Invocation &call);
CommandResult get_history_page(Invocation &call);
CommandResult get_statistics(Invocation &call);
CommandResult get_statistics_snapshot(Invocation &call);
CommandResult delete_history_record(Invocation &call);
CommandResult clear_history(Invocation &call);

// The whole history as a CSV file the user chooses: {"path", "record_count"},
// with the empty path and 0 when the dialog was cancelled.
CommandResult export_history(Invocation &call);
// The statistics card the page rendered (PNG bytes) saved where the user
// chooses: the path, or the empty text when cancelled.
CommandResult save_stats_image(Invocation &call);

inline constexpr std::string_view CSV_HEADER =
    "timestamp,text,word_count,duration_seconds,transcription_ms,model,id,corrected_text,raw_text,dictionary_revision";

// A cell's text for the CSV file, without its surrounding quotes: a value
// whose first character could start a spreadsheet formula (=, +, -, @, tab,
// carriage return) is prefixed with an apostrophe, and quotes are doubled.
std::string csv_escape(std::string_view value);
// The header line and one line per record, each ended by a line feed.
std::string history_csv(const std::vector<quillory_contracts::TranscriptionRecord> &records);
// PREFIX-YYYY-MM-DD.EXTENSION with today's date in UTC.
std::string default_export_filename(std::string_view prefix, std::string_view extension);

// Shows the native save dialog and blocks the calling thread (never the
// main thread) until the user closes it. None when the user cancels;
// otherwise the chosen path with `extension` set unless its name already
// has it (any letter case), after the checks that keep an export out of
// start-up and key folders and off symbolic links. When setting the
// extension names another file that already exists, the user is asked
// before it is replaced (declining counts as cancelling), since the dialog
// never showed that file.
std::expected<std::optional<std::filesystem::path>, std::string> selected_save_path(
    platform::shell::Shell &app, std::string_view title, std::string_view suggested_name,
    std::string_view filter_name, std::string_view extension);

// The newest history record's corrected text, else its text; none while the
// history is empty; the history's failure text when it cannot be read.
// Blocking.
std::expected<std::optional<std::string>, std::string> latest_history_text();

}  // namespace commands::statistics
