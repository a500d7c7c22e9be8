// The log target the files of observability write under: one module, one name in
// the log.
#pragma once

#include <string_view>

namespace observability::detail {

inline constexpr std::string_view TARGET = "quillory_desktop_lib::observability";

}  // namespace observability::detail
