#include "auth/pkce.h"

#include "platform/util/crypto.h"

#include <array>
#include <cstdint>

namespace auth::pkce {

std::string generate_state() {
    std::array<std::uint8_t, 16> bytes{};
    platform::util::random_bytes(bytes);
    return platform::util::base64url_encode(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

}  // namespace auth::pkce
