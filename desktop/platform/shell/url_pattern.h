#pragma once

#include <string_view>

namespace platform::shell {

// Whether `text` as a whole matches the regular expression `pattern`
// (anchored at both ends). A pattern that does not compile, or text that
// is not UTF-8, matches nothing.
bool matches_whole(std::string_view pattern, std::string_view text);

}  // namespace platform::shell
