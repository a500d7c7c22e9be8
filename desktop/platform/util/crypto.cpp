/*
 * Wraps OpenSSL for random bytes and SHA-256, and does hex and Base64 by hand. Both Base64
 * variants share one encode and one decode that take the alphabet as an argument; the public
 * functions differ only in alphabet and in how they treat padding. A failing OpenSSL call throws,
 * whereas malformed Base64 gives nullopt, so callers can tell a broken system from bad input.
 */
#include "platform/util/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace platform::util {

void random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw std::runtime_error("secure random source unavailable");
    }
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    // OpenSSL reports the digest length through size; anything but 32 would leave the array partly
    // filled or wrong, so it counts as failure.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32) {
        throw std::runtime_error("SHA-256 unavailable");
    }
    return digest;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // High half first, so 0x4D is written as "4d".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

namespace {

// A character's position is its 6-bit value, so the order is part of the format. The two alphabets
// differ only at 62 and 63.
constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns each three bytes into four 6-bit indexes: "Man" becomes "TWFu". The casts to uint8_t stop
// bytes from 0x80 up being widened as negative numbers and spoiling their neighbours.
std::string encode(std::string_view bytes, const char *alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                                std::uint8_t(bytes[i + 2]);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One byte fills two characters, the second ending in four zero bits: "M" gives "TQ", plus
    // "==" if padded. Two bytes fill three, with two zero bits left over.
    if (rest == 1) {
        const std::uint32_t n = std::uint8_t(bytes[i]) << 16;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

// Decodes unpadded text in `alphabet`; refuses stray characters and
// non-zero trailing bits, so every text has one meaning.
std::optional<std::string> decode(std::string_view text, const char *alphabet) {
    int table[256];
    for (int &v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    // A single left-over character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // Old bits fall off the top of acc, which does no harm: fewer than 8 are still pending
        // when a character is read.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // "TQ" leaves 0000 and decodes to "M"; "TR" would give the same byte but leaves 0001 and is
    // refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, STANDARD, true); }

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" are stripped. A third stays in the text and decode refuses it, as it is not
    // in the alphabet.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    return decode(text.substr(0, text.size() - padding), STANDARD);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, URL_SAFE, false); }

std::optional<std::string> base64url_decode(std::string_view text) {
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // Padding is optional, but where present it must bring the length to a multiple of four:
    // "TQ==" passes and "TQ=" does not.
    if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
    return decode(text.substr(0, text.size() - padding), URL_SAFE);
}

std::optional<std::string> base64url_decode_unpadded(std::string_view text) {
    if (text.find('=') != std::string_view::npos) return std::nullopt;
    return decode(text, URL_SAFE);
}

// Leaves the context ready for update at once; finish restores the same state, so one object can
// hash many texts in turn.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(context_), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

// The object is the context's only owner, and copying is deleted, so it is freed once.
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(context_)); }

void Sha256::update(std::string_view data) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context_), data.data(), data.size()) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

// Resets the hasher just as finish does, so call one or the other for a given text.
std::string Sha256::finish_hex() { return hex_lower(finish()); }

std::array<std::uint8_t, 32> Sha256::finish() {
    auto *context = static_cast<EVP_MD_CTX *>(context_);
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    // Starting over with the digest the context holds: looking it up again
    // costs more than hashing a short text.
    if (EVP_DigestFinal_ex(context, digest.data(), &size) != 1 || size != 32 ||
        EVP_DigestInit_ex2(context, nullptr, nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
    return digest;
}

}  // namespace platform::util
