// The vocabulary of a Parakeet bundle ("vocab.txt"): one "text id" per line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtrel::decode::tokens {

struct Vocabulary {
    // Token texts by id, U+2581 (the word-start mark) written as a blank.
    // As many entries as the largest id + 1; ids no line names are empty.
    std::vector<std::string> tokens;
    // The id of "<blk>" (the last line giving it wins).
    std::optional<std::int32_t> blank_id;
};

// Lines without two fields or without an unsigned decimal id are skipped;
// a later line with the same id wins.
Vocabulary parse_vocab(std::string_view text);

// The I/O error's own text on failure.
std::expected<Vocabulary, std::string> load_vocab(const std::filesystem::path &path);

}  // namespace voxtrel::decode::tokens
