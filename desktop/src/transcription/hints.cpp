#include "transcription/hints.h"

#include "platform/unicode/case.h"
#include "platform/unicode/text.h"
#include "platform/util/crypto.h"
#include "platform/util/uuid.h"

#include <algorithm>
#include <unordered_set>

namespace transcription::hints {
namespace {

namespace unicode = platform::unicode;

constexpr std::size_t MAX_HINTS = 100;
constexpr std::size_t MAX_HINT_CHARACTERS = 255;
constexpr std::size_t WHISPER_PROMPT_HINTS = 32;
constexpr std::size_t WHISPER_PROMPT_BUDGET = 512;

constexpr const char *TERM_CHANGED = "Enhancement changed a protected dictionary term";
constexpr const char *INVALID_MARKER = "Enhancement returned an invalid dictionary marker";

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (is_control(unicode::decode_next(text, pos))) return true;
    }
    return false;
}

// Bytes of the text as a JSON string literal, quotes included. Control
// characters never get here, so only '"' and '\' need an escape.
std::size_t json_literal_bytes(std::string_view text) {
    const auto escaped = std::ranges::count_if(text, [](char c) { return c == '"' || c == '\\'; });
    return text.size() + static_cast<std::size_t>(escaped) + 2;
}

bool is_word_character(char32_t c) { return c == U'_' || unicode::is_alphabetic(c) || unicode::is_numeric(c); }

bool is_cjk(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
           (c >= 0xF900 && c <= 0xFAFF);
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

struct Match {
    std::size_t start;
    std::size_t end;
};

}  // namespace

std::vector<std::string> bounded_hints(std::span<const std::string> candidates, std::size_t max_count,
                                       std::size_t byte_budget) {
    std::vector<std::string> accepted;
    if (max_count == 0) return accepted;
    const std::size_t limit = std::min(max_count, MAX_HINTS);
    std::unordered_set<std::string> seen;
    std::size_t remaining = byte_budget;
    for (const std::string &candidate : candidates) {
        const std::string_view hint = unicode::trim_white_space(candidate);
        if (hint.empty() || unicode::scalar_count(hint) > MAX_HINT_CHARACTERS || has_control(hint)) continue;
        // The key stays seen even when its hint does not fit the budget, so a
        // later spelling of the same word cannot take its place.
        if (!seen.insert(unicode::to_lower(hint)).second) continue;
        const std::size_t cost = json_literal_bytes(hint) + 1;
        if (cost > remaining) continue;
        remaining -= cost;
        accepted.emplace_back(hint);
        if (accepted.size() == limit) break;
    }
    return accepted;
}

std::string whisper_prompt(std::span<const std::string> candidates) {
    std::string prompt;
    for (const std::string &hint : bounded_hints(candidates, WHISPER_PROMPT_HINTS, WHISPER_PROMPT_BUDGET)) {
        if (!prompt.empty()) prompt += ", ";
        prompt += hint;
    }
    return prompt;
}

ProtectedTranscript::ProtectedTranscript(std::string_view text, std::span<const std::string> terms) {
    const platform::util::Uuid uuid = platform::util::Uuid::new_v4();
    token_ = "QLTERM" + platform::util::hex_lower(uuid.bytes);

    // Byte offsets where a grapheme cluster begins or ends: a term that ends
    // on a base letter followed by a combining mark is part of another word.
    std::vector<bool> boundary(text.size() + 1, false);
    for (std::size_t at : unicode::grapheme_boundaries(text)) boundary[at] = true;

    std::vector<Match> matches;
    for (const std::string &term : terms) {
        if (term.empty()) continue;
        std::size_t first_end = 0;
        const bool check_before = !is_cjk(unicode::decode_next(term, first_end));
        const bool check_after = !is_cjk(unicode::decode_before(term, term.size()));
        for (std::size_t start = text.find(term); start != std::string_view::npos;
             start = text.find(term, start + term.size())) {
            const std::size_t end = start + term.size();
            if (!boundary[start] || !boundary[end]) continue;
            if (check_before && start > 0 && is_word_character(unicode::decode_before(text, start))) continue;
            if (check_after && end < text.size()) {
                std::size_t pos = end;
                if (is_word_character(unicode::decode_next(text, pos))) continue;
            }
            matches.push_back({start, end});
        }
    }
    std::ranges::stable_sort(matches, [](const Match &a, const Match &b) {
        return a.start != b.start ? a.start < b.start : a.end - a.start > b.end - b.start;
    });

    std::size_t cursor = 0;
    for (const Match &match : matches) {
        if (match.start < cursor) continue;
        std::string placeholder = "[[" + token_ + "X" + std::to_string(replacements_.size()) + "]]";
        text_.append(text.substr(cursor, match.start - cursor));
        text_ += placeholder;
        replacements_.emplace_back(std::move(placeholder), std::string(text.substr(match.start, match.end - match.start)));
        cursor = match.end;
    }
    text_.append(text.substr(cursor));
}

std::expected<std::string, std::string> ProtectedTranscript::restore(std::string_view enhanced) const {
    std::string restored(enhanced);
    for (const auto &[placeholder, original] : replacements_) {
        if (count_occurrences(restored, placeholder) != 1) return std::unexpected(std::string(TERM_CHANGED));
        restored.replace(restored.find(placeholder), placeholder.size(), original);
    }
    if (restored.find(token_) != std::string::npos) return std::unexpected(std::string(INVALID_MARKER));
    return restored;
}

}  // namespace transcription::hints
