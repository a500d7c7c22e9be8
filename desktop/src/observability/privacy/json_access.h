// Readers of the JSON that the privacy rules rebuild, shared by their parts.
#pragma once

#include "observability/privacy/privacy.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace observability::privacy::detail {

// The member `key` of `object`; null when absent or when `object` is no
// object.
inline const Json *find(const Json &object, const char *key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N> &list, std::string_view text) {
    for (auto entry : list)
        if (entry == text) return true;
    return false;
}

}  // namespace observability::privacy::detail
