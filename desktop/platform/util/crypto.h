// Hashing, secure random bytes and Base64 over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::util {

// Fills `out` from the system's secure random source; throws
// std::runtime_error if it cannot (a broken system, not a user error).
void random_bytes(std::span<std::uint8_t> out);

// SHA-256 of the bytes of `data`, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);
std::array<std::uint8_t, 32> sha256(std::string_view data);

std::string hex_lower(std::span<const std::uint8_t> bytes);

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet, padding required, no white space.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_") without padding, as tokens and PKCE use.
std::string base64url_encode(std::string_view bytes);
// Accepts the URL-safe alphabet with or without trailing padding.
std::optional<std::string> base64url_decode(std::string_view text);
// Strict: the URL-safe alphabet, no padding, no non-zero trailing bits, so
// every value has exactly one text.
std::optional<std::string> base64url_decode_unpadded(std::string_view text);

// SHA-256 fed piece by piece, for data too large to hold at once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(std::string_view data);
    // The digest; the hasher starts over afterwards.
    std::array<std::uint8_t, 32> finish();
    // The same as 64 lower-case hexadecimal digits.
    std::string finish_hex();

private:
    void *context_;
};

}  // namespace platform::util
