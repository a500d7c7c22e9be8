#pragma once
// Internal stand-in until the shared utilities offer SHA-256 hex; swap for
// the utility when it lands.

#include <string>
#include <string_view>

namespace quillory_contracts::detail {

// Lower-case hexadecimal SHA-256 digest of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace quillory_contracts::detail
