/*
 * Rebuilds word timings after normalisation has changed the text, using the alignment's lines of
 * spoken tokens and written words. Spoken pieces are matched to the old timings in order; written
 * forms then take over the time of a similar spoken word, and the leftovers share the remaining
 * time by groups or equal slices. The old list is read throughout and replaced at the end, and it
 * stays untouched if nothing could be rebuilt.
 */
#include "asr/postproc/word_timing_realign.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>

namespace tessaro::asr::postproc {

namespace {

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Trailing marks dropped, ASCII lower case; leading marks stay.
std::string word_key(const std::string& word) {
    size_t end = word.size();
    while (end > 0 && !ascii_alnum(static_cast<unsigned char>(word[end - 1]))) --end;
    std::string key = word.substr(0, end);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return key;
}

// A 32-bit decimal after optional whitespace and sign, read up to the first
// non-digit; nothing when there is no digit or the value does not fit.
std::optional<int32_t> read_index(const std::string& field) {
    size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    const size_t first_digit = i;
    int64_t value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        value = value * 10 + (field[i] - '0');
        // One more than INT32_MAX is let through here so that -2147483648 can still be read; the
        // range check after the sign settles it. Stopping this early also keeps the 64-bit value
        // from overflowing.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) return std::nullopt;
    }
    if (i == first_digit) return std::nullopt;
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

// Empty fields are kept, so "a\t\tb" gives three parts and field numbers stay fixed. An empty line
// gives one empty part.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = line.find(sep, start);
        parts.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

std::vector<std::string> whitespace_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Exact keys, a key inside the other, or a short written form (an
// abbreviation) whose bytes mostly occur in order in the spoken word.
bool near_match(const std::string& ka, const std::string& kb) {
    if (ka == kb) return true;
    // An empty key would be found inside any string by the next test, so it is refused first.
    if (ka.empty()) return false;
    if (kb.find(ka) != std::string::npos) return true;
    if (ka.size() < 2 || kb.empty()) return false;
    // The written key has to be clearly shorter than the spoken one. For "dr" and "doctor" the
    // limit is floor(0.7 * 6) = 4, and 2 is below it; both letters occur in order, so the pair
    // matches.
    if (ka.size() >= static_cast<size_t>(std::floor(0.7 * static_cast<double>(kb.size())))) return false;
    if (ka[0] != kb[0]) return false;
    size_t found = 0, pos = 0;
    for (const char c : ka) {
        const size_t at = kb.find(c, pos);
        if (at == std::string::npos) break;
        ++found;
        pos = at + 1;
    }
    // At least four fifths of the bytes must be found. The search stops at the first miss, so 4 of
    // 5 passes (20 >= 20) and 3 of 4 does not (15 < 16).
    return 5 * found >= 4 * ka.size();
}

}  // namespace

void update_word_timings(std::vector<WordTiming>& words, const std::string& alignment) {
    if (words.empty() || alignment.empty()) return;

    std::vector<std::pair<int32_t, std::string>> tokens;
    std::map<int32_t, std::vector<std::string>> written;
    for (std::string line : split(alignment, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::vector<std::string> fields = split(line, '\t');
        // A token line carries its index in field 1 and the spoken text in field 2; a word line
        // has the written form in field 2 and the token index in field 3. Lines with too few
        // fields or an unreadable index are skipped.
        if (line.starts_with("Token:")) {
            if (fields.size() < 3) continue;
            if (const auto index = read_index(fields[1])) tokens.emplace_back(*index, fields[2]);
        } else if (line.starts_with("Word:")) {
            if (fields.size() < 4) continue;
            if (const auto index = read_index(fields[3])) written[*index].push_back(fields[2]);
        }
    }
    if (tokens.empty()) return;

    std::vector<std::string> keys;
    keys.reserve(words.size());
    for (const auto& w : words) keys.push_back(word_key(w.text));

    std::vector<WordTiming> rebuilt;
    size_t cursor = 0;
    for (const auto& [index, spoken] : tokens) {
        std::vector<size_t> matched;
        for (const std::string& piece : whitespace_words(spoken)) {
            const std::string key = word_key(piece);
            // The search goes forward from the last match, so a repeated word such as "the the"
            // takes two successive timings. A piece that is not found leaves the cursor where it
            // was.
            for (size_t k = cursor; k < words.size(); ++k)
                if (keys[k] == key) {
                    matched.push_back(k);
                    cursor = k + 1;
                    break;
                }
        }
        const auto it = written.find(index);
        // A token without written forms or matched timings adds nothing to the rebuilt list.
        if (it == written.end() || it->second.empty() || matched.empty()) continue;
        const std::vector<std::string>& forms = it->second;

        std::vector<bool> form_paired(forms.size(), false), word_paired(matched.size(), false);
        // Both loops run from the end, so a form that fits several spoken words takes the last
        // free one. A pair uses up both sides, and the form inherits that word's frames and
        // confidence unchanged.
        for (size_t i = forms.size(); i-- > 0;) {
            const std::string form_key = word_key(forms[i]);
            for (size_t j = matched.size(); j-- > 0;) {
                if (word_paired[j] || !near_match(form_key, keys[matched[j]])) continue;
                const WordTiming& source = words[matched[j]];
                rebuilt.push_back({forms[i], source.start_frame, source.end_frame, source.confidence});
                form_paired[i] = word_paired[j] = true;
                break;
            }
        }

        std::vector<const WordTiming*> rest;
        for (size_t j = 0; j < matched.size(); ++j)
            if (!word_paired[j]) rest.push_back(&words[matched[j]]);
        std::vector<const std::string*> unpaired;
        for (size_t i = 0; i < forms.size(); ++i)
            if (!form_paired[i]) unpaired.push_back(&forms[i]);
        const size_t L = rest.size(), u = unpaired.size();
        // With one side used up there is nothing to share out; leftovers on the other side get no
        // entry.
        if (L == 0 || u == 0) continue;
        if (L >= u) {
            // Earlier written words take the larger groups.
            size_t next = 0;
            for (size_t q = 0; q < u; ++q) {
                // Five spoken words for two written ones give groups of 3 and 2. As L >= u, every
                // group has at least one word, which keeps the indexing and the mean below valid.
                // A group spans its first start to its last end.
                const size_t size = L / u + (q < L % u ? 1 : 0);
                float sum = 0;
                for (size_t g = 0; g < size; ++g) sum += rest[next + g]->confidence;
                rebuilt.push_back({*unpaired[q], rest[next]->start_frame, rest[next + size - 1]->end_frame,
                                   sum / static_cast<float>(size)});
                next += size;
            }
        } else {
            // Fewer spoken words than written ones: share their span evenly.
            const int64_t s = rest.front()->start_frame, d = rest.back()->end_frame - s;
            float sum = 0;
            for (const WordTiming* w : rest) sum += w->confidence;
            const float c = sum / static_cast<float>(L);
            const int64_t n = static_cast<int64_t>(u);
            // Multiplying before dividing keeps rounding from adding up: each slice starts where
            // the previous one ends, and the last ends at s + d. For s = 10, d = 10 and three
            // words the slices are 10-13, 13-16 and 16-20.
            for (int64_t j = 0; j < n; ++j)
                rebuilt.push_back({*unpaired[static_cast<size_t>(j)], s + (d * j) / n, s + (d * (j + 1)) / n, c});
        }
    }
    if (rebuilt.empty()) return;
    // Pairs were added back to front and before the shared leftovers, so the list has to be put in
    // time order.
    std::stable_sort(rebuilt.begin(), rebuilt.end(),
                     [](const WordTiming& a, const WordTiming& b) { return a.start_frame < b.start_frame; });
    // Comes last because the pointers and references used above point into the old list. Words
    // that ended up in no pair or group are gone from the result.
    words = std::move(rebuilt);
}

}  // namespace tessaro::asr::postproc
