// The frozen dictionary: normalisation with its byte-offset map, matching
// with word boundaries and protected text, candidate order, limits, hints.

#include "vocabulary/policy.h"
#include "vocabulary_support.h"

namespace {

using namespace vocabulary_test;
using vocabulary::policy::FrozenVocabulary;
using vocabulary::policy::NormalizedText;
namespace policy = vocabulary::policy;
constexpr auto literal = VocabularyMatchMode::literal;
constexpr auto phrase = VocabularyMatchMode::normalized_phrase;
constexpr std::uint64_t X = NormalizedText::absent;

TEST(VocabularyPolicy, NormalizeKeepsAByteOffsetMapBackToTheInput) {
    struct Case {
        const char* name;
        std::string input;
        VocabularyMatchMode mode;
        bool case_sensitive;
        std::string normalized;
        std::vector<std::uint64_t> offsets;
    };
    const Case cases[] = {
        {"empty", "", phrase, false, "", {0}},
        {"sharp s folds to two bytes", "Stra\u00dfe", literal, false, "strasse", {0, 1, 2, 3, 4, X, 6, 7}},
        {"case kept", "AbC", literal, true, "AbC", {0, 1, 2, 3}},
        {"no-break spaces collapse", "a\u00a0\u00a0b", phrase, false, "a b", {0, 1, 5, 6}},
        {"tab and spaces collapse", "A \t B", phrase, true, "A B", {0, 1, 4, 5}},
        {"literal keeps whitespace", "a  b", literal, false, "a  b", {0, 1, 2, 3, 4}},
        {"line feed breaks a run", "a \n b", phrase, false, "a \n b", {0, 1, 2, 3, 4, 5}},
        {"CR LF is one cluster", "a\r\nb", phrase, false, "a\r\nb", {0, 1, X, 3, 4}},
        {"combining mark composes", "e\u0301", literal, false, "\u00e9", {0, X, 3}},
        {"curly apostrophe in phrases", "don\u2019t", phrase, false, "don't", {0, 1, 2, 3, 6, 7}},
        {"curly apostrophe kept literally", "don\u2019t", literal, false, "don\u2019t", {0, 1, 2, 3, X, X, 6, 7}},
        {"ideographs", "\u6771\u4eac", literal, false, "\u6771\u4eac", {0, X, X, 3, X, X, 6}},
        {"leading space kept", "  a", phrase, false, " a", {0, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NormalizedText out = policy::normalize(c.input, c.mode, c.case_sensitive);
        EXPECT_EQ(out.normalized, c.normalized);
        EXPECT_EQ(out.offsets, c.offsets);
        EXPECT_EQ(policy::identity(c.input, c.mode, c.case_sensitive), c.normalized);
    }
}

struct Applied {
    std::string text;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sources;
};

VocabularySnapshot snapshot_of(std::vector<VocabularyRule> rules) {
    VocabularySnapshot snapshot = vocabulary::v2::initial_state();
    int n = 0;
    for (auto& r : rules) {
        if (r.id.empty()) {
            r.id = "rule-" + std::to_string(n);
        }
        ++n;
    }
    snapshot.rules = std::move(rules);
    snapshot.revision = 5;
    return snapshot;
}

// Every change must point at its original in the input and at its
// replacement in the output.
void expect_consistent(std::string_view input, const VocabularyPreview& preview) {
    for (const auto& change : preview.changes) {
        EXPECT_EQ(input.substr(change.source_start, change.source_end - change.source_start), change.original);
        EXPECT_EQ(std::string_view(preview.text).substr(change.output_start, change.output_end - change.output_start),
                  change.replacement);
    }
}

VocabularyRule with(VocabularyRule r, auto change) {
    change(r);
    return r;
}

TEST(VocabularyPolicy, ApplyMatchesWholeWordsAcrossUnicodeAndReportsByteOffsets) {
    const auto unprotected = [](VocabularyRule& r) { r.protect_structured_text = false; };
    const auto protect = [](VocabularyRule& r) { r.protect_structured_text = true; };
    const std::string structured = "teh `teh` x@teh.com path/teh teh";
    struct Case {
        const char* name;
        std::vector<VocabularyRule> rules;
        VocabularyContext context;
        std::string input;
        Applied expected;
    };
    const std::vector<Case> cases = {
        {"two-letter word alone only", {rule("ok", "OK")}, {}, "ok, Ok? book ok_ ok1 ok",
         {"OK, OK? book ok_ ok1 OK", {{0, 2}, {4, 6}, {21, 23}}}},
        {"ideographs inside a run", {rule("\u6771\u4eac", "Tokyo")}, {}, "\u79c1\u306f\u6771\u4eac\u306b",
         {"\u79c1\u306fTokyo\u306b", {{6, 12}}}},
        {"phrase across spaces and tab, not line feed", {rule("new york", "New York", phrase)}, {},
         "new   york, new\tyork, new\nyork", {"New York, New York, new\nyork", {{0, 10}, {12, 20}}}},
        {"no-break space joins a phrase", {rule("new york", "NYC", phrase)}, {}, "new\u00a0york", {"NYC", {{0, 9}}}},
        {"curly apostrophe only in phrase mode", {rule("don't", "do not", phrase), rule("can't", "cannot")}, {},
         "don\u2019t can\u2019t can't", {"do not can\u2019t cannot", {{0, 7}, {16, 21}}}},
        {"sharp s matches ss", {rule("strasse", "Street")}, {}, "Stra\u00dfe strasse", {"Street Street", {{0, 7}, {8, 15}}}},
        {"no match inside a folded cluster", {rule("stras", "X")}, {}, "Stra\u00dfe", {"Stra\u00dfe", {}}},
        {"combining marks compose before matching", {rule("caf\u00e9", "coffee"), rule("cafe", "bistro")}, {},
         "cafe\u0301 caf\u00e9", {"coffee coffee", {{0, 6}, {7, 12}}}},
        {"case-sensitive rule", {rule("AI", "A.I.", phrase, true)}, {}, "AI ai Ai", {"A.I. ai Ai", {{0, 2}}}},
        {"protected code, addresses and paths", {with(rule("teh", "the"), protect)}, {}, structured,
         {"the `teh` x@teh.com path/teh the", {{0, 3}, {29, 32}}}},
        {"same rule unprotected", {with(rule("teh", "the"), unprotected)}, {}, structured,
         {"the `the` x@the.com path/the the", {{0, 3}, {5, 8}, {12, 15}, {25, 28}, {29, 32}}}},
        {"unclosed backtick protects to the end", {with(rule("teh", "the"), protect)}, {}, "teh `teh teh",
         {"the `teh teh", {{0, 3}}}},
        {"longer match at the same start", {rule("new", "NEW"), rule("new york", "NYC")}, {}, "new york new",
         {"NYC NEW", {{0, 8}, {9, 12}}}},
        {"narrower scope wins",
         {with(rule("teh", "global"), [](auto& r) { r.id = "a"; }),
          with(rule("teh", "english"), [](auto& r) { r.id = "b", r.scope.language = "EN"; })},
         {"en", std::nullopt}, "teh", {"english", {{0, 3}}}},
        {"smaller id wins", {with(rule("teh", "tea"), [](auto& r) { r.id = "b"; }),
                             with(rule("teh", "ten"), [](auto& r) { r.id = "a"; })},
         {}, "teh", {"ten", {{0, 3}}}},
        {"language scope needs the exact language", {with(rule("teh", "the"), [](auto& r) { r.scope.language = "en"; })},
         {"en-US", std::nullopt}, "teh", {"teh", {}}},
        {"disabled rule", {with(rule("teh", "the"), [](auto& r) { r.enabled = false; })}, {}, "teh", {"teh", {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto frozen = FrozenVocabulary::build(snapshot_of(c.rules), c.context);
        ASSERT_TRUE(frozen) << frozen.error();
        const VocabularyPreview out = frozen->apply(c.input);
        EXPECT_EQ(out.text, c.expected.text);
        EXPECT_EQ(out.revision, 5u);
        EXPECT_TRUE(out.warnings.empty());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> sources;
        for (const auto& change : out.changes) sources.emplace_back(change.source_start, change.source_end);
        EXPECT_EQ(sources, c.expected.sources);
        expect_consistent(c.input, out);
    }
}

TEST(VocabularyPolicy, ProfilesTermsAndTheCorrectionsSwitchSelectRules) {
    auto snapshot = snapshot_of({with(rule("teh", "the"), [](auto& r) { r.scope.profile_id = "p"; }),
                                 with(rule("adn", "and"), [](auto& r) { r.term_id = "off"; }),
                                 with(rule("recieve", "receive"), [](auto& r) { r.term_id = "on"; })});
    snapshot.profiles = {VocabularyProfile{"p", "Editors", {"org.gnome.TextEditor"}}};
    auto off = term("Off");
    off.id = "off";
    off.enabled = false;
    auto on = term("On");
    on.id = "on";
    snapshot.terms = {off, on};
    const std::string input = "teh adn recieve";

    auto in_editor = FrozenVocabulary::build(snapshot, {std::nullopt, "org.gnome.TextEditor"});
    EXPECT_EQ(in_editor->apply(input).text, "the adn receive");
    auto elsewhere = FrozenVocabulary::build(snapshot, {std::nullopt, "org.gnome.texteditor"});
    EXPECT_EQ(elsewhere->apply(input).text, "teh adn receive");

    snapshot.preferences.corrections_enabled = false;
    auto switched_off = FrozenVocabulary::build(snapshot, {std::nullopt, "org.gnome.TextEditor"});
    const auto unchanged = switched_off->apply(input);
    EXPECT_EQ(unchanged.text, input);
    EXPECT_TRUE(unchanged.changes.empty());
    EXPECT_TRUE(unchanged.warnings.empty());
    EXPECT_EQ(switched_off->protected_terms(), (std::vector<std::string>{"On", "the", "and", "receive"}));
}

TEST(VocabularyPolicy, InputAndOutputLimits) {
    auto frozen = FrozenVocabulary::build(snapshot_of({rule("x", std::string(1000, 'y'))}), {});
    ASSERT_TRUE(frozen);
    std::string at_limit;
    while (at_limit.size() < policy::INPUT_LIMIT) at_limit += "x ";
    at_limit.resize(policy::INPUT_LIMIT);

    const std::string over = at_limit + " ";
    const auto refused = frozen->apply(over);
    EXPECT_EQ(refused.text, over);
    EXPECT_TRUE(refused.changes.empty());
    EXPECT_EQ(refused.warnings, std::vector<std::string>{"Text exceeds the dictionary preview limit"});

    const auto capped = frozen->apply(at_limit);
    EXPECT_EQ(capped.warnings, std::vector<std::string>{"Correction output limit reached"});
    ASSERT_FALSE(capped.changes.empty());
    EXPECT_LT(capped.changes.size(), 60'000u);
    EXPECT_LE(capped.text.size(), policy::OUTPUT_LIMIT);
    const auto& last = capped.changes.back();
    EXPECT_EQ(capped.text.substr(last.output_end), at_limit.substr(last.source_end));
    expect_consistent(at_limit, capped);
}

TEST(VocabularyPolicy, HintsArePrioritisedDeduplicatedAndCapped) {
    VocabularySnapshot snapshot = vocabulary::v2::initial_state();
    const auto hint = [](std::string id, std::string spelling, bool priority, std::string updated) {
        auto t = term(std::move(spelling));
        t.id = std::move(id);
        t.priority = priority;
        t.updated_at = std::move(updated);
        return t;
    };
    snapshot.terms = {hint("1", "Old", false, "2025-01-01T00:00:00+00:00"),
                      hint("2", "New", false, "2025-02-01T00:00:00+00:00"),
                      hint("3", "Top", true, "2024-01-01T00:00:00+00:00"),
                      hint("4", "New", true, "2023-01-01T00:00:00+00:00")};
    auto muted = hint("5", "Muted", true, "2026-01-01T00:00:00+00:00");
    muted.recognition_hint = false;
    snapshot.terms.push_back(muted);
    for (int i = 0; i < 300; ++i) snapshot.terms.push_back(hint("x" + std::to_string(i), "w" + std::to_string(i), false, "2000-01-01T00:00:00+00:00"));
    auto frozen = FrozenVocabulary::build(snapshot, {});
    EXPECT_TRUE(frozen->hint_candidates(0).empty());
    EXPECT_EQ(frozen->hint_candidates(3), (std::vector<std::string>{"Top", "New", "Old"}));
    EXPECT_EQ(frozen->hint_candidates(1'000).size(), 256u);
}

TEST(VocabularyPolicy, MatcherFindsOverlappingAndNestedOccurrences) {
    auto matcher = policy::Matcher::build({"he", "she", "his", "hers", "", "he"});
    ASSERT_TRUE(matcher);
    std::vector<std::tuple<std::uint32_t, std::size_t, std::size_t>> found;
    for (const auto& o : matcher->find_all("ushers")) found.emplace_back(o.pattern, o.start, o.end);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::tuple<std::uint32_t, std::size_t, std::size_t>>{
                         {0, 2, 4}, {1, 1, 4}, {3, 2, 6}, {5, 2, 4}}));
}

}  // namespace
