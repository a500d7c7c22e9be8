#pragma once
// The history and statistics commands' shared save-path step. For now only
// the part other modules use: asking the user where to save an export.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace commands::statistics {

// Shows the native save dialog and blocks the calling thread (never the
// main thread) until the user closes it. None when the user cancels;
// otherwise the chosen path with `extension` set unless its name already
// ends in it (any letter case), after the checks that keep an export out of
// start-up and key folders and off symbolic links. When setting the
// extension names another file that already exists, the user is asked
// before it is replaced (declining counts as cancelling), since the dialog
// never showed that file.
std::expected<std::optional<std::filesystem::path>, std::string> selected_save_path(
    platform::shell::Shell &app, std::string_view title, std::string_view suggested_name,
    std::string_view filter_name, std::string_view extension);

}  // namespace commands::statistics
