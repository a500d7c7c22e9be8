// The history commands' reading side, as far as the rest of the program
// needs it.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace commands::statistics {

// The newest history record's corrected text, else its text; none while the
// history is empty; the history's failure text when it cannot be read.
// Blocking.
std::expected<std::optional<std::string>, std::string> latest_history_text();

}  // namespace commands::statistics
