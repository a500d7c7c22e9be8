// UUIDs: identifiers the program creates are random version-4 UUIDs written
// in lower-case hyphenated form (36 characters); stored identifiers are
// accepted in any of the usual textual forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::util {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A new random version-4 UUID from the system's secure random source.
    static Uuid new_v4();
    // Accepts the hyphenated form ("67e55044-10b1-426f-9247-bb680e5fe0c8"),
    // the simple form (32 hexadecimal digits), the braced form ("{…}") and the
    // URN form ("urn:uuid:…"), hexadecimal digits in either case. Any version.
    static std::optional<Uuid> parse(std::string_view text);

    // Lower-case hyphenated, 36 characters.
    std::string to_string() const;
    int version() const { return bytes[6] >> 4; }

    bool operator==(const Uuid &) const = default;
};

// Shorthand for the text of a new identifier.
std::string new_uuid_v4_string();

}  // namespace platform::util
