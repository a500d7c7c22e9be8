// The log target the files of commands::settings write under: one module, one name in
// the log.
#pragma once

#include <string_view>

namespace commands::settings::detail {

inline constexpr std::string_view TARGET = "quillory_desktop_lib::commands::settings";

}  // namespace commands::settings::detail
