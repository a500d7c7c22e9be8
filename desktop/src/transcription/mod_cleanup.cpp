#include "transcription/mod_cleanup.h"

#include "platform/unicode/text.h"

#include <utility>

namespace transcription {
namespace {

// The run of `c` at the end of `text`: where it starts, and how many it holds.
std::pair<std::size_t, std::size_t> trailing_run(std::string_view text, char32_t c) {
    std::size_t start = text.size();
    std::size_t count = 0;
    while (start > 0) {
        // Back to the lead byte of the scalar value that ends at `start`.
        std::size_t before = start - 1;
        while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80 && start - before < 4) {
            --before;
        }
        std::size_t pos = before;
        if (platform::unicode::decode_next(text, pos) != c || pos != start) break;
        start = before;
        ++count;
    }
    return {start, count};
}

}  // namespace

std::optional<std::string> strip_trailing_run(std::string_view text, char32_t c, std::size_t minimum) {
    if (text.empty()) return std::nullopt;
    const auto [start, count] = trailing_run(text, c);
    if (count < minimum) return std::nullopt;
    return std::string(text.substr(0, start));
}

std::string clean_transcript(std::string_view text) {
    std::string cleaned(platform::unicode::trim_white_space(text));
    for (;;) {
        // The start is trimmed already, so this only trims the end.
        cleaned = std::string(platform::unicode::trim_white_space(cleaned));
        std::optional<std::string> stripped = strip_trailing_run(cleaned, U'\u2026', 1);
        if (!stripped) stripped = strip_trailing_run(cleaned, U'.', 2);
        if (!stripped) stripped = strip_trailing_run(cleaned, U'\u3002', 2);
        if (!stripped) return cleaned;
        cleaned = std::move(*stripped);
    }
}

}  // namespace transcription
