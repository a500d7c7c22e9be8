#pragma once

// Splits text into WordPiece tokens by greedy longest match against the
// punctuation model's vocabulary, remembering for every token the
// whitespace word it came from. No normalisation: lookups compare bytes.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaro::asr::pnc {

class WordPieceTokenizer {
public:
    struct Token {
        int32_t id = 0;
        int32_t word_index = 0;
        bool continuation = false;  // a "##" piece after the first of its word
    };

    WordPieceTokenizer(std::vector<std::string> vocab, int cls_id, int sep_id, int pad_id, int unk_id,
                       int max_input_chars_per_word);

    // Without the framing ids.
    std::vector<Token> tokenize(const std::string& text) const;

private:
    std::vector<std::string> vocab_;
    std::unordered_map<std::string, int32_t> token_to_id_;
    int32_t cls_id_, sep_id_, pad_id_, unk_id_;
    int32_t max_input_chars_per_word_;
};

// Maximal runs of bytes other than space, tab, line feed, vertical tab,
// form feed and carriage return.
std::vector<std::string> split_words(const std::string& text);

}  // namespace tessaro::asr::pnc
