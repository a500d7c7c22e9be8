// The target the shell's own log records carry (SPDLOG_LEVEL filters on it).
#pragma once

#include <string_view>

namespace platform::shell {

inline constexpr std::string_view LOG_TARGET = "quillory::shell";

}  // namespace platform::shell
