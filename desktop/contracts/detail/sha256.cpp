/*
 * Computes a SHA-256 digest with OpenSSL and writes it as hexadecimal text.
 */
#include "contracts/detail/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quillory_contracts::detail {

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success and sets length, 32 for SHA-256.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, leading zero kept: 0x0a gives "0a".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace quillory_contracts::detail
