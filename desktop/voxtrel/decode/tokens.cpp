/*
 * Turns a vocabulary file into a table of token texts indexed by id. load_vocab reads the whole
 * file, refuses text that is not valid UTF-8 and passes the rest to parse_vocab. That walks the
 * lines and skips the unusable ones, so only I/O and encoding problems are errors; a missing blank
 * id is left for the caller to notice.
 */
#include "voxtrel/decode/tokens.h"

#include "platform/log/log.h"
#include "platform/util/text.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace voxtrel::decode::tokens {
namespace {

constexpr std::string_view TARGET = "voxtrel::decode::tokens";
constexpr std::string_view WORD_START = "\u2581";
// Ids beyond this would make the vocabulary itself larger than any real
// model's; a line naming one is treated like any other unusable line.
constexpr std::uint64_t MAX_ID = std::numeric_limits<std::int32_t>::max() / 16;

// std::from_chars takes no plus sign, so one is stripped first: "+12" gives 12, while "-1", "12x"
// and a number too large for 64 bits give nothing.
std::optional<std::uint64_t> parse_id(std::string_view field) {
    if (field.starts_with('+')) field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), id);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return id;
}

std::string without_word_marks(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        // The mark is consumed as a whole; other bytes are copied singly, which leaves multi-byte
        // characters intact.
        if (text.substr(at).starts_with(WORD_START)) {
            out += ' ';
            at += WORD_START.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

}  // namespace

Vocabulary parse_vocab(std::string_view text) {
    Vocabulary vocab;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        while (!line.empty() && platform::util::ASCII_WHITE_SPACE.find(line.back()) != std::string_view::npos) {
            line.remove_suffix(1);
        }
        // Split at single blanks: "a  1" gives the fields "a", "" and "1".
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        const std::string_view token = line.substr(0, blank);
        std::string_view rest = line.substr(blank + 1);
        // Fields after the id are ignored: "a 1 x" still gives id 1.
        const std::string_view id_field = rest.substr(0, rest.find(' '));
        const std::optional<std::uint64_t> id = parse_id(id_field);
        if (!id || *id > MAX_ID) continue;
        // Ids may come in any order; id 5 in an empty table makes six entries.
        if (*id >= vocab.tokens.size()) vocab.tokens.resize(*id + 1);
        vocab.tokens[*id] = without_word_marks(token);
        if (token == "<blk>") vocab.blank_id = static_cast<std::int32_t>(*id);
    }
    return vocab;
}

std::expected<Vocabulary, std::string> load_vocab(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    // A stream need not set errno, hence the fallback code.
    if (!in) return std::unexpected(std::string(std::strerror(errno ? errno : ENOENT)));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
    const std::string text = std::move(content).str();
    if (!platform::util::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    Vocabulary vocab = parse_vocab(text);
    platform::log::info(TARGET, "Loaded {} vocab tokens from {}", vocab.tokens.size(),
                        platform::util::debug_quoted(path.string()));
    return vocab;
}

}  // namespace voxtrel::decode::tokens
