/*
 * Compiles the pattern afresh for each call, runs it once over the text and frees both PCRE2
 * objects, so nothing is kept between calls.
 */
#include "platform/shell/url_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace platform::shell {

bool matches_whole(std::string_view pattern, std::string_view text) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    // Anchoring by option binds every alternative: "a|ab" still matches "ab", by backtracking to
    // the second.
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_UTF, &code, &offset, nullptr);
    if (!re) return false;
    pcre2_match_data *match = pcre2_match_data_create_from_pattern(re, nullptr);
    const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match, nullptr);
    pcre2_match_data_free(match);
    pcre2_code_free(re);
    // No match and errors, such as invalid UTF-8 or an exceeded match limit, are all negative.
    return rc >= 0;
}

}  // namespace platform::shell
