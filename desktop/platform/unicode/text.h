#pragma once
// Unicode text services over UTF-8: extended grapheme clusters, Normalization
// Form C, full default case folding and the character properties the
// dictionary's matching and field checks rely on.
//
// Ill-formed UTF-8 is read one bad byte at a time as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::unicode {

// The byte offsets where extended grapheme clusters begin and end: 0 first,
// the text's size last (just {0} for an empty text).
std::vector<std::size_t> grapheme_boundaries(std::string_view utf8);

// Normalization Form C.
std::string to_nfc(std::string_view utf8);

// Full default case folding (statuses C and F: "ß" becomes "ss").
std::string fold_case(std::string_view utf8);

// The scalar value starting at `pos`; `pos` moves past it.
char32_t decode_next(std::string_view utf8, std::size_t& pos);

// The scalar value ending at `end` (the one just before it).
char32_t decode_before(std::string_view utf8, std::size_t end);

// The number of scalar values.
std::size_t scalar_count(std::string_view utf8);

bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
bool is_uppercase(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);

// `utf8` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace platform::unicode
