// Byte-level text helpers every module shares: UTF-8 well-formedness, ASCII
// case and white space, and the quoted form the log shows for a value.
// Unicode-aware services (case folding, White_Space, graphemes) live in
// platform/unicode.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::util {

// Length (1 to 4) of the well-formed UTF-8 sequence starting at `at`, or 0:
// no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut short.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// The text with every byte that does not belong to a well-formed sequence
// replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

char ascii_lower(char c);
// Only the letters A to Z change; every other byte stays.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Space, tab, line feed, vertical tab, form feed and carriage return.
inline constexpr std::string_view ASCII_WHITE_SPACE = " \t\n\v\f\r";

// `text` without any of `characters` at either end.
std::string_view trim(std::string_view text, std::string_view characters = ASCII_WHITE_SPACE);

// The text in double quotes as the log shows a value: backslash and double
// quote escaped, "\t", "\r", "\n" and "\0" by name, other control characters
// (C0, DEL and C1) as "\u{hex}"; everything else as it is.
std::string debug_quoted(std::string_view text);

}  // namespace platform::util
