// Byte-wise text tests shared by the classifiers of this module: they match
// plain substrings after lower-casing the ASCII letters only.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/util/text.h"

namespace observability {

using platform::util::ascii_lower;

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (auto part : parts)
        if (contains(text, part)) return true;
    return false;
}

}  // namespace observability
