// The log target the files of commands::window write under: one module, one name in
// the log.
#pragma once

#include <string_view>

namespace commands::window::detail {

inline constexpr std::string_view TARGET = "quillory_desktop_lib::commands::window";

}  // namespace commands::window::detail
