// The log target the files of app_main write under: one module, one name in
// the log.
#pragma once

#include <string_view>

namespace app_main::detail {

inline constexpr std::string_view TARGET = "quillory_desktop_lib";

}  // namespace app_main::detail
