/*
 * Loads a word list into a set and masks matching words, comparing them without their surrounding
 * ASCII punctuation. The set is filled in the constructor and only read afterwards, so several
 * threads may call mask at the same time.
 */
#include "asr/postproc/profanity.h"

#include <fstream>

namespace tessaro::asr::postproc {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string s) {
    for (char& c : s) c = ascii_lower(c);
    return s;
}

bool ascii_punct(unsigned char c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A stray continuation byte or invalid lead counts as one byte, so a caller stepping by this
// length always moves forward.
size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

}  // namespace

Profanity::Profanity(const std::string& path) {
    if (path.empty()) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        const auto trim = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        size_t a = 0, b = line.size();
        while (a < b && trim(line[a])) ++a;
        while (b > a && trim(line[b - 1])) --b;
        // Blank lines add no entry, and entries differing only in ASCII case become one.
        if (a < b) words_.insert(ascii_lower(line.substr(a, b - a)));
    }
}

std::string Profanity::mask(const std::string& text) const {
    if (words_.empty()) return text;
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        if (i == text.size()) break;
        size_t j = i;
        while (j < text.size() && !space(text[j])) ++j;
        const std::string_view word(text.data() + i, j - i);
        i = j;
        if (!out.empty()) out.push_back(' ');

        // Punctuation at both ends is set aside and put back around the masked core: with "darn"
        // listed, "(Darn!)" becomes "(D***!)". A word made up of punctuation alone is copied as it
        // is.
        size_t off = 0;
        while (off < word.size() && ascii_punct(static_cast<unsigned char>(word[off]))) ++off;
        if (off == word.size()) {
            out.append(word);
            continue;
        }
        size_t end = word.size();
        while (end > off && ascii_punct(static_cast<unsigned char>(word[end - 1]))) --end;
        const std::string_view core = word.substr(off, end - off);
        if (!words_.contains(ascii_lower(std::string(core)))) {
            out.append(word);
            continue;
        }
        out.append(word.substr(0, off));
        // The clamp to the core's size guards against a UTF-8 character cut off at the end. One
        // star stands for a whole character, not for each of its bytes.
        size_t pos = std::min(utf8_length(static_cast<unsigned char>(core[0])), core.size());
        out.append(core.substr(0, pos));
        while (pos < core.size()) {
            pos = std::min(pos + utf8_length(static_cast<unsigned char>(core[pos])), core.size());
            out.push_back('*');
        }
        out.append(word.substr(end));
    }
    return out;
}

}  // namespace tessaro::asr::postproc
