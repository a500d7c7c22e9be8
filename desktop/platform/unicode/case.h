#pragma once

#include <string>
#include <string_view>

namespace platform::unicode {

// Full Unicode lower-casing of UTF-8 text, independent of the user's
// locale (so "İ" becomes "i̇", two code points, as everywhere else).
// Ill-formed UTF-8 comes back with each bad sequence as U+FFFD.
std::string to_lower(std::string_view utf8);

}  // namespace platform::unicode
