/*
 * Finds the rules of a vocabulary snapshot in a text and replaces what they match, reporting each
 * change with its offsets. FrozenVocabulary::build() picks the rules that apply to a context,
 * groups them by match mode and case setting, and builds one Matcher per group from their
 * normalized originals. apply() normalizes the text the same way for each group, maps matches back
 * to source offsets, drops those that break a word or touch protected text, and resolves overlaps
 * from left to right. The hint and term lists are read from the same frozen snapshot, so they
 * describe the revision that the matchers were built from.
 */
#include "vocabulary/policy.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "platform/unicode/text.h"
#include "platform/util/text.h"

namespace vocabulary::policy {
namespace {

namespace uni = platform::unicode;

// A match whose edge character lies in these ranges is exempt from the word-edge test in apply()
// on that side, so it may sit directly against other letters.
bool is_cjk(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
           (c >= 0xF900 && c <= 0xFAFF);
}

// The underscore counts as part of a word, so a rule for "bar" leaves "foo_bar" alone.
bool is_word_char(char32_t c) { return c == '_' || uni::is_alphabetic(c) || uni::is_numeric(c); }

bool holds_word_char(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (is_word_char(uni::decode_next(text, pos))) {
            return true;
        }
    }
    return false;
}

// Whitespace that may join a phrase: line breaks never do.
bool is_phrase_space(std::string_view cluster) {
    for (std::size_t pos = 0; pos < cluster.size();) {
        const char32_t c = uni::decode_next(cluster, pos);
        if (c == '\n' || c == '\r' || !uni::is_white_space(c)) {
            return false;
        }
    }
    return !cluster.empty();
}

void straighten_apostrophes(std::string& piece) {
    // U+2018 and U+2019 are E2 80 98 and E2 80 99.
    std::string out;
    out.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
        // 0xE2 can only be a lead byte in UTF-8, so this comparison cannot hit the middle of
        // another character. The bound on i + 2 keeps a cut-off sequence at the end as it is.
        if (i + 2 < piece.size() && static_cast<unsigned char>(piece[i]) == 0xE2 &&
            static_cast<unsigned char>(piece[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(piece[i + 2]) == 0x98 || static_cast<unsigned char>(piece[i + 2]) == 0x99)) {
            out.push_back('\'');
            i += 2;
        } else {
            out.push_back(piece[i]);
        }
    }
    piece = std::move(out);
}

// Builds the normal form cluster by cluster together with a map back to the source. `offsets` has
// one entry more than `normalized` has bytes: entry i is the source offset at which normalized
// byte i begins, and `absent` marks places inside a cluster. For example "e" plus U+0301 takes 3
// source bytes and becomes the 2 bytes of "é", giving offsets 0, absent, 3. `bounds` must be the
// cluster boundaries of this same `text`.
NormalizedText normalize_with(std::string_view text, const std::vector<std::size_t>& bounds, VocabularyMatchMode mode,
                              bool case_sensitive) {
    const bool phrase = mode == VocabularyMatchMode::normalized_phrase;
    NormalizedText out;
    out.normalized.reserve(text.size());
    out.offsets.reserve(text.size() + 1);
    out.offsets.push_back(0);
    bool in_space = false;
    std::string piece;
    for (std::size_t i = 1; i < bounds.size(); ++i) {
        const std::size_t start = bounds[i - 1];
        const std::size_t end = bounds[i];
        const std::string_view cluster = text.substr(start, end - start);
        const unsigned char lead = static_cast<unsigned char>(cluster[0]);
        if (cluster.size() == 1 && lead < 0x80) {
            // The common case: one ASCII character is its own normal form.
            const bool space = lead == ' ' || lead == '\t' || lead == '\v' || lead == '\f';
            if (phrase && space) {
                if (in_space) {
                    // A further space in a run adds no byte and only moves the last offset on. In
                    // phrase mode "a", two spaces, "b" becomes "a b" with offsets 0, 1, 3, 4, so a
                    // match of the whole phrase covers source bytes 0 to 4.
                    out.offsets.back() = end;
                } else {
                    out.normalized.push_back(' ');
                    out.offsets.push_back(end);
                    in_space = true;
                }
                continue;
            }
            in_space = false;
            const char c = static_cast<char>(lead);
            out.normalized.push_back(case_sensitive ? c : platform::util::ascii_lower(c));
            out.offsets.push_back(end);
            continue;
        }
        if (phrase && is_phrase_space(cluster)) {
            if (in_space) {
                out.offsets.back() = end;
            } else {
                out.normalized.push_back(' ');
                out.offsets.push_back(end);
                in_space = true;
            }
            continue;
        }
        in_space = false;
        // Composition comes first because the apostrophe test compares exact bytes and case
        // folding should see one form of each character. Rule originals pass through the same
        // steps, which is what makes the two sides comparable.
        piece = uni::to_nfc(cluster);
        if (phrase) {
            straighten_apostrophes(piece);
        }
        if (!case_sensitive) {
            piece = uni::fold_case(piece);
        }
        if (piece.empty()) {
            continue;
        }
        out.normalized += piece;
        // Only the last byte of the piece gets a source offset. A match that would start or end
        // inside the piece lands on `absent`, and apply() rejects it.
        out.offsets.insert(out.offsets.end(), piece.size() - 1, NormalizedText::absent);
        out.offsets.push_back(end);
    }
    return out;
}

// A half-open byte range in the source text.
struct Span {
    std::size_t start;
    std::size_t end;
};

// Inline code and tokens that look like addresses or paths, in input order.
std::vector<Span> protected_spans(std::string_view text) {
    std::vector<Span> spans;
    std::optional<std::size_t> open;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '`') {
            continue;
        }
        if (open) {
            spans.push_back({*open, i + 1});
            open.reset();
        } else {
            open = i;
        }
    }
    // An unpaired backtick protects everything from it to the end of the text.
    if (open) {
        spans.push_back({*open, text.size()});
    }
    auto structured = [](std::string_view piece) {
        const std::string_view trimmed = uni::trim_white_space(piece);
        return trimmed.find_first_of("@/\\") != std::string_view::npos;
    };
    std::size_t piece_start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = uni::decode_next(text, pos);
        if (uni::is_white_space(c)) {
            // The piece still includes the white space that ended it, and so does its span: in
            // "see a/b now" the token gives the span 4 to 8. A single @, slash or backslash is
            // enough to protect the whole token.
            if (structured(text.substr(piece_start, pos - piece_start))) {
                spans.push_back({piece_start, pos});
            }
            piece_start = pos;
        }
    }
    if (piece_start < text.size() && structured(text.substr(piece_start))) {
        spans.push_back({piece_start, text.size()});
    }
    return spans;
}

// A match that passed the filters in apply(). `rule` borrows from the group's selected_rules, so a
// candidate must not outlive the vocabulary it came from.
struct Candidate {
    std::size_t start;
    std::size_t end;
    int specificity;
    const VocabularyRule* rule;
};

// Gives 0, 1 or 2: a rule bound to both a language and a profile outranks a rule bound to one of
// them, and that outranks an unbound rule.
int specificity(const VocabularyScope& scope) {
    return (scope.language ? 1 : 0) + (scope.profile_id ? 1 : 0);
}

}  // namespace

NormalizedText normalize(std::string_view text, VocabularyMatchMode mode, bool case_sensitive) {
    return normalize_with(text, uni::grapheme_boundaries(text), mode, case_sensitive);
}

std::string identity(std::string_view text, VocabularyMatchMode mode, bool case_sensitive) {
    return normalize(text, mode, case_sensitive).normalized;
}

bool scope_matches(const VocabularyScope& scope, const VocabularyContext& context,
                   std::span<const VocabularyProfile> profiles) {
    return quillory_contracts::scope_applies(scope, context, profiles);
}

// Builds an Aho-Corasick automaton over bytes: first a trie of the patterns, then failure and
// output links, then a transition table if it stays small enough, and last the sorted edge lists
// that step() searches. Pattern numbers are positions in `patterns`, and callers use them to get
// back to their rules.
std::expected<Matcher, std::string> Matcher::build(const std::vector<std::string>& patterns) {
    try {
        Matcher m;
        std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> children(1);
        m.nodes_.emplace_back();
        auto child_of = [&](std::uint32_t node, unsigned char byte) -> std::uint32_t {
            for (const auto& [b, target] : children[node]) {
                if (b == byte) {
                    return target;
                }
            }
            return none;
        };
        m.next_same_.assign(patterns.size(), none);
        m.lengths_.resize(patterns.size());
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            const std::string& pattern = patterns[i];
            m.lengths_[i] = static_cast<std::uint32_t>(pattern.size());
            // An empty pattern keeps its number but gets no node, so it never matches and the
            // numbers after it do not shift.
            if (pattern.empty()) {
                continue;
            }
            std::uint32_t node = 0;
            for (unsigned char byte : pattern) {
                std::uint32_t next = child_of(node, byte);
                if (next == none) {
                    // Keeps node numbers below `none`, which marks a missing node or pattern.
                    if (m.nodes_.size() >= none - 1) {
                        return std::unexpected(std::string(MATCHER_ERROR));
                    }
                    next = static_cast<std::uint32_t>(m.nodes_.size());
                    m.nodes_.emplace_back();
                    children.emplace_back();
                    children[node].emplace_back(byte, next);
                }
                node = next;
            }
            // Equal patterns share a node and form a chain, newest first. If patterns 0 and 2 are
            // both "ab", the node holds 2, next_same_[2] is 0 and next_same_[0] is `none`, so
            // find_all() reports both.
            m.next_same_[i] = m.nodes_[node].first_pattern;
            m.nodes_[node].first_pattern = static_cast<std::uint32_t>(i);
        }
        // Failure and output links in breadth-first order.
        std::vector<std::uint32_t> queue;
        queue.reserve(m.nodes_.size());
        for (const auto& [byte, target] : children[0]) {
            (void)byte;
            queue.push_back(target);
        }
        // A failure link leads to the longest proper suffix that is also in the trie. It is always
        // shallower than its node, so breadth-first order guarantees that the links followed here
        // are complete. With "he" and "she", the node for "she" fails to the one for "he".
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::uint32_t node = queue[head];
            for (const auto& [byte, target] : children[node]) {
                std::uint32_t fail = m.nodes_[node].fail;
                std::uint32_t next = child_of(fail, byte);
                while (next == none && fail != 0) {
                    fail = m.nodes_[fail].fail;
                    next = child_of(fail, byte);
                }
                m.nodes_[target].fail = next == none ? 0 : next;
                const Node& suffix = m.nodes_[m.nodes_[target].fail];
                // Skips suffixes at which no pattern ends, so find_all() visits only nodes with
                // something to report.
                m.nodes_[target].output_link =
                    suffix.first_pattern != none ? m.nodes_[target].fail : suffix.output_link;
                queue.push_back(target);
            }
        }
        // A table of at most 16 M transitions (64 MiB) replaces the failure walk.
        constexpr std::size_t table_limit = std::size_t{1} << 24;
        // Class 0 is kept for bytes that occur in no pattern; its column stays 0 and leads back to
        // the root. "he" and "she" use three distinct bytes, which makes 4 classes and, with 6
        // nodes, 24 table entries.
        std::uint32_t class_count = 1;
        for (const auto& edges : children) {
            for (const auto& [byte, target] : edges) {
                (void)target;
                if (m.classes_[byte] == 0) {
                    m.classes_[byte] = class_count++;
                }
            }
        }
        if (m.nodes_.size() * class_count <= table_limit) {
            m.class_count_ = class_count;
            m.table_.assign(m.nodes_.size() * class_count, 0);
            std::vector<std::uint32_t> order;
            order.reserve(m.nodes_.size());
            order.push_back(0);
            order.insert(order.end(), queue.begin(), queue.end());
            // Parents of failure links must be filled first: a row starts as a copy of its failure
            // node's finished row, then the node's own edges overwrite their columns. The queue is
            // in breadth-first order, so adding the root in front is enough.
            for (const std::uint32_t node : order) {
                std::uint32_t* row = &m.table_[std::size_t{node} * class_count];
                if (node != 0) {
                    const std::uint32_t* fail_row = &m.table_[std::size_t{m.nodes_[node].fail} * class_count];
                    std::copy(fail_row, fail_row + class_count, row);
                }
                for (const auto& [byte, target] : children[node]) {
                    row[m.classes_[byte]] = target;
                }
            }
        }
        m.root_.assign(256, 0);
        for (const auto& [byte, target] : children[0]) {
            m.root_[byte] = target;
        }
        for (std::size_t node = 0; node < children.size(); ++node) {
            auto& edges = children[node];
            // step() finds an edge by binary search, which needs the bytes of a node in ascending
            // order.
            std::sort(edges.begin(), edges.end());
            m.nodes_[node].edges_begin = static_cast<std::uint32_t>(m.edge_bytes_.size());
            for (const auto& [byte, target] : edges) {
                m.edge_bytes_.push_back(byte);
                m.edge_targets_.push_back(target);
            }
            m.nodes_[node].edges_end = static_cast<std::uint32_t>(m.edge_bytes_.size());
        }
        return m;
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(MATCHER_ERROR));
    } catch (const std::length_error&) {
        return std::unexpected(std::string(MATCHER_ERROR));
    }
}

// Used by find_all() when no table was built. It follows failure links until a node has an edge
// for `byte`; they only lead to shallower nodes, so the walk ends at the root, whose 256 entries
// cover every byte.
std::uint32_t Matcher::step(std::uint32_t node, unsigned char byte) const {
    while (node != 0) {
        const Node& n = nodes_[node];
        const auto begin = edge_bytes_.begin() + n.edges_begin;
        const auto end = edge_bytes_.begin() + n.edges_end;
        const auto found = std::lower_bound(begin, end, byte);
        if (found != end && *found == byte) {
            return edge_targets_[static_cast<std::size_t>(found - edge_bytes_.begin())];
        }
        node = n.fail;
    }
    return root_[byte];
}

// Reports overlapping matches too, ordered by where they end and, for the same end, longest first.
// With "he" and "she", the text "she" yields 0 to 3 and then 1 to 3. Choosing between them is left
// to apply().
std::vector<Matcher::Occurrence> Matcher::find_all(std::string_view text) const {
    std::vector<Occurrence> found;
    // With nothing beyond a root there is no pattern to find; this also covers a matcher that was
    // never built.
    if (nodes_.size() <= 1) {
        return found;
    }
    std::uint32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        state = class_count_ != 0 ? table_[std::size_t{state} * class_count_ + classes_[byte]] : step(state, byte);
        std::uint32_t node = nodes_[state].first_pattern != none ? state : nodes_[state].output_link;
        while (node != none) {
            for (std::uint32_t p = nodes_[node].first_pattern; p != none; p = next_same_[p]) {
                found.push_back({p, i + 1 - lengths_[p], i + 1});
            }
            node = nodes_[node].output_link;
        }
    }
    return found;
}

std::expected<FrozenVocabulary, std::string> FrozenVocabulary::build(VocabularySnapshot snapshot,
                                                                     VocabularyContext context) {
    FrozenVocabulary frozen;
    // Lets a rule that belongs to a term follow that term: if the term is disabled or not in the
    // snapshot, its id is missing here and the rule is left out below.
    std::unordered_set<std::string> enabled_terms;
    for (const auto& term : snapshot.terms) {
        if (term.enabled) {
            enabled_terms.insert(term.id);
        }
    }
    // A matcher sees one normal form only, so each combination of mode and case setting needs its
    // own group. A rule fits at most one of them.
    static constexpr std::pair<VocabularyMatchMode, bool> settings[] = {
        {VocabularyMatchMode::literal, false},
        {VocabularyMatchMode::literal, true},
        {VocabularyMatchMode::normalized_phrase, false},
        {VocabularyMatchMode::normalized_phrase, true},
    };
    if (snapshot.preferences.corrections_enabled) {
        for (const auto& [mode, case_sensitive] : settings) {
            Group group;
            group.match_mode = mode;
            group.case_sensitive = case_sensitive;
            std::vector<std::string> patterns;
            for (const auto& rule : snapshot.rules) {
                if (!rule.enabled || rule.match_mode != mode || rule.case_sensitive != case_sensitive ||
                    !scope_matches(rule.scope, context, snapshot.profiles) ||
                    (rule.term_id && !enabled_terms.contains(*rule.term_id))) {
                    continue;
                }
                // Both lists grow together, so the pattern number in an occurrence is also the
                // index of its rule.
                group.selected_rules.push_back(rule);
                patterns.push_back(identity(rule.original, mode, case_sensitive));
            }
            if (group.selected_rules.empty()) {
                continue;
            }
            auto matcher = Matcher::build(patterns);
            if (!matcher) {
                return std::unexpected(matcher.error());
            }
            group.matcher = std::move(*matcher);
            frozen.groups.push_back(std::move(group));
        }
    }
    frozen.built_revision = snapshot.revision;
    // Moved only now, because the loop above still reads the rules and profiles, and the revision
    // is taken just before.
    frozen.snapshot = std::move(snapshot);
    frozen.context = std::move(context);
    return frozen;
}

// Matches are searched in the input only, so text that a replacement brings in is not corrected
// again by another rule. Text over the input limit comes back unchanged with a warning.
VocabularyPreview FrozenVocabulary::apply(std::string_view text) const {
    VocabularyPreview preview;
    preview.revision = built_revision;
    if (text.size() > INPUT_LIMIT) {
        preview.text = std::string(text);
        preview.warnings.emplace_back(INPUT_LIMIT_WARNING);
        return preview;
    }
    if (groups.empty()) {
        preview.text = std::string(text);
        return preview;
    }
    const std::vector<std::size_t> bounds = uni::grapheme_boundaries(text);
    const std::vector<Span> spans = protected_spans(text);
    auto cluster_index = [&](std::size_t offset) {
        return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), offset) - bounds.begin());
    };

    std::vector<Candidate> candidates;
    for (const Group& group : groups) {
        const NormalizedText normalized = normalize_with(text, bounds, group.match_mode, group.case_sensitive);
        for (const auto& occurrence : group.matcher.find_all(normalized.normalized)) {
            const std::uint64_t start = normalized.offsets[occurrence.start];
            const std::uint64_t end = normalized.offsets[occurrence.end];
            // Drops matches that cut through a cluster. "x" followed by U+0301 has no composed
            // form and gives offsets 0, absent, absent, 3, so a rule for plain "x" ends on
            // `absent` and leaves the accented letter alone.
            if (start == NormalizedText::absent || end == NormalizedText::absent || start >= end) {
                continue;
            }
            std::size_t pos = start;
            // The match must not continue a word on its left: a rule for "cat" is skipped in
            // "concat" because "n" comes before it. The whole preceding cluster is examined, and
            // the start of the text always passes.
            if (start != 0 && !is_cjk(uni::decode_next(text, pos))) {
                const std::size_t index = cluster_index(start);
                if (index > 0 && holds_word_char(text.substr(bounds[index - 1], start - bounds[index - 1]))) {
                    continue;
                }
            }
            // The same test on the right, which looks at the last character of the match and the
            // cluster after it, so "cat" is skipped in "cats".
            if (end != text.size() && !is_cjk(uni::decode_before(text, end))) {
                const std::size_t index = cluster_index(end);
                if (index + 1 < bounds.size() && holds_word_char(text.substr(end, bounds[index + 1] - end))) {
                    continue;
                }
            }
            const VocabularyRule& rule = group.selected_rules[occurrence.pattern];
            if (rule.protect_structured_text &&
                std::any_of(spans.begin(), spans.end(),
                            [&](const Span& span) { return start < span.end && span.start < end; })) {
                continue;
            }
            candidates.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(end),
                                  specificity(rule.scope), &rule});
        }
    }
    // The earliest start wins, even over a more specific rule that begins later. At the same start
    // the more specific scope goes before the longer match, and the rule id settles what is left
    // so that the result does not depend on the order of the groups.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.start != b.start) {
            return a.start < b.start;
        }
        if (a.specificity != b.specificity) {
            return a.specificity > b.specificity;
        }
        if (a.end != b.end) {
            return a.end > b.end;
        }
        return a.rule->id < b.rule->id;
    });

    std::string& out = preview.text;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (const Candidate& candidate : candidates) {
        // Overlaps an accepted match. After 0 to 3 a candidate from 2 to 5 is dropped, while one
        // from 3 to 5 is still used.
        if (candidate.start < pos) {
            continue;
        }
        const std::string& replacement = candidate.rule->replacement;
        if (out.size() + replacement.size() + (text.size() - candidate.end) > OUTPUT_LIMIT) {
            preview.warnings.emplace_back(OUTPUT_LIMIT_WARNING);
            break;
        }
        out.append(text.substr(pos, candidate.start - pos));
        const std::size_t output_start = out.size();
        out += replacement;
        // Records the range in the input and the range in the output. Replacing "btw" by "by the
        // way" at the start of a text gives input 0 to 3 and output 0 to 10.
        preview.changes.push_back({candidate.rule->id, candidate.start, candidate.end, output_start, out.size(),
                                   std::string(text.substr(candidate.start, candidate.end - candidate.start)),
                                   replacement});
        pos = candidate.end;
    }
    out.append(text.substr(pos));
    return preview;
}

std::vector<std::string> FrozenVocabulary::hint_candidates(std::size_t limit) const {
    std::vector<const quillory_contracts::VocabularyTerm*> terms;
    for (const auto& term : snapshot.terms) {
        if (term.enabled && term.recognition_hint && scope_matches(term.scope, context, snapshot.profiles)) {
            terms.push_back(&term);
        }
    }
    // Sorting before the cut below means that the cap drops the lowest ranks: priority terms come
    // first, then the greatest updated_at, then the smallest id.
    std::stable_sort(terms.begin(), terms.end(), [](const auto* a, const auto* b) {
        if (a->priority != b->priority) {
            return a->priority;
        }
        if (a->updated_at != b->updated_at) {
            return a->updated_at > b->updated_at;
        }
        return a->id < b->id;
    });
    const std::size_t cap = std::min(limit, HINT_CAP);
    std::vector<std::string> hints;
    // Holds views into the snapshot's terms, which stay put while this const method runs.
    // Spellings are compared byte for byte, so two that differ only in case are both kept.
    std::unordered_set<std::string_view> seen;
    for (const auto* term : terms) {
        if (hints.size() >= cap) {
            break;
        }
        if (seen.insert(term->preferred_spelling).second) {
            hints.push_back(term->preferred_spelling);
        }
    }
    return hints;
}

// Takes enabled terms and the replacements of enabled rules without looking at scope or context,
// unlike hint_candidates(). Duplicates are kept, with terms before rules in snapshot order.
std::vector<std::string> FrozenVocabulary::protected_terms() const {
    std::vector<std::string> terms;
    for (const auto& term : snapshot.terms) {
        if (term.enabled) {
            terms.push_back(term.preferred_spelling);
        }
    }
    for (const auto& rule : snapshot.rules) {
        if (rule.enabled) {
            terms.push_back(rule.replacement);
        }
    }
    return terms;
}

}  // namespace vocabulary::policy
