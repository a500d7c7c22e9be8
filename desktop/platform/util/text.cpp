/*
 * Helpers for UTF-8 checking and repair, ASCII case, trimming and quoting for debug output.
 * utf8_sequence_length holds the rules for well-formed UTF-8, and both the check and the repair
 * walk a text by the lengths it returns. The case functions work byte by byte without the locale.
 */
#include "platform/util/text.h"

#include <cstdio>

namespace platform::util {

// Returns the length of the sequence starting at a byte, or 0 if it is malformed or cut off. The
// index must lie inside the text, as it is read unchecked.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    // The second byte's range rules out overlong forms (E0, F0), surrogates
    // (ED) and code points above U+10FFFF (F4).
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and leads
        // above F4 end here.
        return 0;
    }
    // The length test must come first, since it keeps byte(at + 1) within the text.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) {
            return 0;
        }
    }
    return length;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Steps one byte, not a whole sequence, so a cut-off E2 82 becomes two replacement
            // characters and the valid text after it survives.
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

// Bytes from 0x80 up are left alone, so lowering cannot damage UTF-8.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The characters form a set, not a prefix or suffix. The result is a view into text and lives no
// longer than it.
std::string_view trim(std::string_view text, std::string_view characters) {
    const std::size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) {
        return {};
    }
    // Cannot be npos, because a character to keep was found above.
    const std::size_t last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Each continue moves on to the next byte of the loop; only default falls through to the
        // code below.
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        unsigned code = 0;
        if (c < 0x20 || c == 0x7f) {
            code = c;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            code = static_cast<unsigned char>(text[++i]);  // a C1 control, U+0080 to U+009F
        } else {
            // Other bytes are copied unchecked, so the result is valid UTF-8 only if the input
            // was.
            out += static_cast<char>(c);
            continue;
        }
        char escaped[12];
        std::snprintf(escaped, sizeof escaped, "\\u{%x}", code);
        out += escaped;
    }
    return out + "\"";
}

}  // namespace platform::util
