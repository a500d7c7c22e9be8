/*
 * Turns text into token ids in two stages: split_words cuts it at whitespace, then tokenize looks
 * each word up piece by piece in a map the constructor builds once. Nothing changes after
 * construction, and a word that cannot be covered completely still yields one token, so each word
 * index appears in the result.
 */
#include "asr/postproc/wordpiece.h"

#include <algorithm>

namespace tessaro::asr::pnc {

std::vector<std::string> split_words(const std::string& text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        size_t j = i;
        while (j < text.size() && !space(text[j])) ++j;
        // Trailing whitespace leaves j equal to i; without this test it would add an empty word.
        if (j > i) words.emplace_back(text, i, j - i);
        i = j;
    }
    return words;
}

WordPieceTokenizer::WordPieceTokenizer(std::vector<std::string> vocab, int cls_id, int sep_id, int pad_id, int unk_id,
                                       int max_input_chars_per_word)
    : vocab_(std::move(vocab)),
      cls_id_(cls_id),
      sep_id_(sep_id),
      pad_id_(pad_id),
      unk_id_(unk_id),
      max_input_chars_per_word_(max_input_chars_per_word) {
    token_to_id_.reserve(vocab_.size() * 2);
    // emplace keeps the first entry, so a text listed twice in the vocabulary maps to its lower
    // index.
    for (size_t i = 0; i < vocab_.size(); ++i) token_to_id_.emplace(vocab_[i], static_cast<int32_t>(i));
}

std::vector<WordPieceTokenizer::Token> WordPieceTokenizer::tokenize(const std::string& text) const {
    std::vector<Token> tokens;
    const std::vector<std::string> words = split_words(text);
    for (size_t k = 0; k < words.size(); ++k) {
        const std::string& word = words[k];
        const int32_t index = static_cast<int32_t>(k);
        // The length is in bytes, not characters, and a negative limit acts as 0, which makes
        // every word unknown.
        if (word.size() > static_cast<size_t>(std::max(max_input_chars_per_word_, 0))) {
            tokens.push_back({unk_id_, index, false});
            continue;
        }
        std::vector<Token> pieces;
        bool unknown = false;
        for (size_t start = 0; start < word.size() && !unknown;) {
            size_t end = word.size();
            int32_t found = -1;
            // If the vocabulary has "play" and "##ing" but nothing longer that fits, "playing"
            // shrinks to "play", then the search restarts at byte 4 with "##ing".
            for (; end > start; --end) {
                const std::string candidate = (start > 0 ? "##" : "") + word.substr(start, end - start);
                const auto it = token_to_id_.find(candidate);
                if (it != token_to_id_.end()) {
                    found = it->second;
                    break;
                }
            }
            if (found < 0) {
                unknown = true;
                break;
            }
            pieces.push_back({found, index, start > 0});
            start = end;
        }
        // One unmatched stretch discards the pieces already found for the word.
        if (unknown)
            tokens.push_back({unk_id_, index, false});
        else
            tokens.insert(tokens.end(), pieces.begin(), pieces.end());
    }
    return tokens;
}

}  // namespace tessaro::asr::pnc
