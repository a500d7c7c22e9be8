/*
 * Converts between UUID text and its sixteen bytes, and makes random version-4 UUIDs. Parsing
 * picks the form by length, strips any wrapper and leaves the digits to one shared reader, so the
 * accepted forms differ only in wrapping and hyphens.
 */
#include "platform/util/uuid.h"

#include "platform/util/crypto.h"

namespace platform::util {

namespace {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 32 hex digits, with hyphens exactly at the hyphenated positions when
// `hyphens` is set.
std::optional<Uuid> read_digits(std::string_view text, bool hyphens) {
    if (text.size() != (hyphens ? 36u : 32u)) return std::nullopt;
    Uuid uuid;
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_digit_value(text[i]);
        if (v < 0) return std::nullopt;
        // The bytes start at zero, so the first digit of a pair fills the high half and the second
        // is OR-ed in below it: "6" then "7" gives 0x60, then 0x67.
        uuid.bytes[nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : v);
        ++nibble;
    }
    return uuid;
}

}  // namespace

Uuid Uuid::new_v4() {
    Uuid uuid;
    random_bytes(uuid.bytes);
    // Byte 6 gets the version 4 in its high half and byte 8 the bits 10 on top, the RFC variant:
    // 0xFF becomes 0x4F and 0xBF.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    // 45 is the nine-character prefix plus 36; the prefix matches in lower case only.
    if (text.size() == 45 && text.substr(0, urn.size()) == urn) return read_digits(text.substr(urn.size()), true);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return read_digits(text.substr(1, 36), true);
    if (text.size() == 36) return read_digits(text, true);
    if (text.size() == 32) return read_digits(text, false);
    return std::nullopt;
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string new_uuid_v4_string() { return Uuid::new_v4().to_string(); }

}  // namespace platform::util
