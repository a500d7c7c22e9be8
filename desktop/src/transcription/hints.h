// The user's dictionary adapted to the engines and to text enhancement.
//
// Recognition hints: dictionary words the engines should favour, cleaned and
// cut to a count and a byte budget (the cloud upload and the streaming engine
// take 100 within 7,000 bytes, the Whisper prompt 32 within 512).
//
// Protected terms: before a text goes to the cloud to be rewritten, each
// dictionary word that must keep its spelling is swapped for an opaque
// placeholder; `restore` puts the words back and refuses a rewrite that
// damaged, dropped or repeated a placeholder, so a protected word comes back
// exactly as written or not at all.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace transcription::hints {

// The accepted candidates, trimmed, in their original order: at most
// min(max_count, 100) of them, each at most 255 characters without control
// characters, none repeating an earlier one ignoring case, and together
// within `byte_budget` counted as JSON string literals plus one separator
// each. A candidate that does not fit is skipped and the next one tried.
std::vector<std::string> bounded_hints(std::span<const std::string> candidates, std::size_t max_count,
                                       std::size_t byte_budget);

// Up to 32 hints within 512 bytes, joined with ", "; empty when none.
std::string whisper_prompt(std::span<const std::string> candidates);

class ProtectedTranscript {
public:
    // Replaces every whole-word, case-exact occurrence of a term (terms in
    // the dictionary's order; at one place the longest term wins) that
    // starts and ends on grapheme boundaries. Never fails.
    ProtectedTranscript(std::string_view text, std::span<const std::string> terms);

    // The text to send, with placeholders.
    const std::string &text() const { return text_; }
    // "QLTERM" and 32 lower-case hexadecimal digits, new for every transcript.
    const std::string &token() const { return token_; }
    // (placeholder, original text), in the order they occur.
    const std::vector<std::pair<std::string, std::string>> &replacements() const { return replacements_; }

    // The rewritten text with every placeholder put back; an error text when
    // a placeholder is not there exactly once or a stray token remains.
    std::expected<std::string, std::string> restore(std::string_view enhanced) const;

private:
    std::string text_;
    std::string token_;
    std::vector<std::pair<std::string, std::string>> replacements_;
};

}  // namespace transcription::hints
