// Paged queries, previews with a candidate rule, and the field checks.

#include "vocabulary/v2.h"
#include "vocabulary_support.h"

#include <set>

namespace {

using namespace vocabulary_test;
using vocabulary::VocabularyV2Repository;
namespace v2 = vocabulary::v2;
using M = VocabularyMutation;

VocabularyQuery query(std::string view, std::uint64_t offset = 0, std::uint64_t limit = 10, std::string search = "") {
    return VocabularyQuery{std::move(view), "name", std::move(search), offset, limit, std::nullopt};
}

TEST(VocabularyQuery, PagesCountAndOffsets) {
    auto library = open_library("paging");
    M::Import import;
    for (int i = 0; i < 25; ++i) {
        import.terms.push_back(term((i < 10 ? "Word 0" : "Word ") + std::to_string(i)));
    }
    ASSERT_TRUE(library->mutate(request(0, import)));
    struct Case {
        std::uint64_t offset;
        std::size_t items;
        std::optional<std::uint64_t> next;
    };
    for (const Case& c : {Case{0, 10, 10}, Case{20, 5, std::nullopt}, Case{30, 0, std::nullopt}}) {
        auto page = library->query(query("words", c.offset));
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->total, 25u);
        EXPECT_EQ(page->terms.size(), c.items);
        EXPECT_EQ(page->next_offset, c.next);
        EXPECT_EQ(page->library_id, "local");
        EXPECT_EQ(page->revision, 1u);
    }
    EXPECT_EQ(library->query(query("words", 0, 10))->terms[0].preferred_spelling, "Word 00");
    EXPECT_EQ(library->query(query("words", 0, 10, "   "))->total, 25u);
    EXPECT_EQ(library->query(query("words", 0, 10, " WORD 1"))->total, 10u);
}

TEST(VocabularyQuery, RequestBoundsAndViews) {
    auto library = open_library("bounds");
    for (const auto& bad : {query("words", 0, 0), query("words", 0, 101), query("words", 10'001),
                            query("words", 0, 10, std::string(1025, 'a')),
                            VocabularyQuery{"words", "newest", "", 0, 10, std::nullopt}}) {
        EXPECT_EQ(library->query(bad).error(), "Invalid dictionary page request");
    }
    EXPECT_TRUE(library->query(query("deleted", 20'000)));
    EXPECT_EQ(library->query(query("trash")).error(), "Unknown dictionary view");
}

TEST(VocabularyQuery, WordsAreFoundByAliasAndCarryTheirRules) {
    auto library = open_library("aliases");
    auto saved = library->mutate(request(0, M::SaveWord{term("Quillory"), {"quill ory", "kwill"}}));
    ASSERT_TRUE(saved);
    auto other = library->mutate(request(1, M::UpsertTerm{term("apple")}));
    auto upper = library->mutate(request(2, M::UpsertTerm{term("Apple")}));
    auto loose = rule("teh", "the");
    loose.enabled = false;
    ASSERT_TRUE(library->mutate(request(3, M::UpsertRule{loose})));

    auto by_alias = library->query(query("words", 0, 10, "KWILL"));
    ASSERT_EQ(by_alias->terms.size(), 1u);
    EXPECT_EQ(by_alias->terms[0].preferred_spelling, "Quillory");
    EXPECT_EQ(by_alias->rules.size(), 2u);
    EXPECT_TRUE(by_alias->suggestions.empty());

    auto apples = library->query(query("words", 0, 10, "apple"));
    ASSERT_EQ(apples->terms.size(), 2u);
    EXPECT_LT(apples->terms[0].id, apples->terms[1].id);

    auto paused = library->query(VocabularyQuery{"corrections", "recent", "", 0, 10, false});
    ASSERT_EQ(paused->rules.size(), 1u);
    EXPECT_EQ(paused->rules[0].original, "teh");
    EXPECT_EQ(library->query(VocabularyQuery{"corrections", "recent", "", 0, 10, true})->total, 2u);
}

TEST(VocabularyQuery, ReviewListsPendingAndDueSnoozes) {
    const auto dir = scratch_dir("review");
    const auto db = dir / "vocabulary-v2.sqlite3";
    { ASSERT_TRUE(VocabularyV2Repository::open(db)); }
    const auto seed = [&](std::string id, std::string state, std::optional<std::string> until) {
        VocabularySuggestion s;
        s.id = id;
        s.original = "teh";
        s.replacement = "the";
        s.state = std::move(state);
        s.snoozed_until = std::move(until);
        s.last_seen = v2::now();
        execute(db, "INSERT INTO entities VALUES('suggestion','" + id + "','" + platform::json::to_text(s) + "')");
    };
    seed("pending", "pending", std::nullopt);
    seed("due", "snoozed", v2::now_plus_seconds(-86'400));
    seed("later", "snoozed", v2::now_plus_seconds(86'400));
    seed("dismissed", "dismissed", std::nullopt);
    seed("accepted", "accepted", std::nullopt);
    auto library = VocabularyV2Repository::open(db);
    ASSERT_TRUE(library) << library.error();
    auto page = (*library)->query(VocabularyQuery{"review", "name", "", 0, 10, false});
    ASSERT_TRUE(page);
    std::set<std::string> ids;
    for (const auto& s : page->suggestions) ids.insert(s.id);
    EXPECT_EQ(ids, (std::set<std::string>{"pending", "due"}));
}

TEST(VocabularyQuery, PreviewAppliesACandidateOrReportsItsConflict) {
    auto library = open_library("preview");
    auto stored = library->mutate(request(0, M::UpsertRule{rule("teh", "the")}));
    ASSERT_TRUE(stored);

    auto plain = library->preview("teh cat", {}, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->text, "the cat");
    EXPECT_EQ(plain->revision, 1u);

    auto conflicting = library->preview("teh cat", {}, rule("teh", "then"));
    ASSERT_FALSE(conflicting);
    EXPECT_EQ(conflicting.error(), "Conflicting correction at this scope; pause or edit the existing rule");

    auto replacing = rule("teh", "then");
    replacing.id = stored->rules[0].id;
    auto replaced = library->preview("teh cat", {}, replacing);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(replaced->text, "then cat");
    EXPECT_EQ(library->snapshot()->rules[0].replacement, "the");

    const std::string huge(120'001, 'a');
    EXPECT_EQ(library->preview(huge, {}, std::nullopt)->warnings,
              std::vector<std::string>{"Text exceeds the dictionary preview limit"});
}

TEST(VocabularyValidation, FieldChecks) {
    const std::string invalid = "Enter 1\u2013256 characters without control characters";
    const std::string too_long = "Dictionary text is limited to 256 characters";
    std::string three_byte;
    for (int i = 0; i < 256; ++i) three_byte += "\u20ac";
    struct Case {
        std::string text;
        std::string expected;  // empty: passes
    };
    const Case texts[] = {
        {std::string(256, 'a'), ""},   {std::string(257, 'a'), too_long}, {std::string(300, 'a'), too_long},
        {std::string(1025, 'a'), invalid}, {three_byte, ""},            {"  ", invalid},
        {"a\tb", invalid},            {"word\n", invalid},            {"  word  ", ""},
        {"a\u0085b", invalid},
    };
    for (const Case& c : texts) {
        auto result = v2::validate_text(c.text);
        EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.text.substr(0, 20);
    }
    const std::vector<VocabularyProfile> none;
    for (std::string good : {std::string("en-US"), std::string("zh-Hant-TW"), std::string(35, 'a')}) {
        EXPECT_TRUE(v2::validate_scope({good, std::nullopt}, none)) << good;
    }
    for (std::string bad : {std::string(), std::string("en_US"), std::string(36, 'a')}) {
        EXPECT_EQ(v2::validate_scope({bad, std::nullopt}, none).error(), "Invalid language code");
    }
    EXPECT_EQ(v2::validate_scope({std::nullopt, "gone"}, none).error(), "Application profile no longer exists");
}

TEST(VocabularyValidation, UpsertsAndTheWholeStateCheck) {
    VocabularySnapshot state = v2::initial_state();
    auto stored = v2::upsert_term(state, term("  Quillory "));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id.size(), 36u);
    EXPECT_EQ(stored->preferred_spelling, "Quillory");
    EXPECT_EQ(stored->created_at, stored->updated_at);
    state.rules.push_back(v2::rule_from_alias(*stored, "quill ory"));
    auto renamed = *stored;
    renamed.preferred_spelling = "Quillory Two";
    renamed.created_at = "1999-01-01T00:00:00+00:00";
    renamed.scope.language = "de";
    ASSERT_TRUE(v2::upsert_term(state, renamed));
    EXPECT_EQ(state.terms[0].created_at, stored->created_at);
    EXPECT_EQ(state.rules[0].replacement, "Quillory Two");
    EXPECT_EQ(state.rules[0].scope.language, std::optional<std::string>("de"));

    auto blank_name = rule(" teh ", "the");
    blank_name.name = "  ";
    ASSERT_TRUE(v2::upsert_rule(state, blank_name));
    EXPECT_EQ(state.rules.back().name, "teh");

    for (auto [alias, expected] : {std::pair{"AI", true}, {"SQL", true}, {"HTML", false}, {"Ai", false}, {"42", false}}) {
        EXPECT_EQ(v2::rule_from_alias(*stored, alias).case_sensitive, expected) << alias;
    }

    const auto conflict = "Conflicting correction at this scope; pause or edit the existing rule";
    const auto check = [&](std::vector<VocabularyRule> rules) {
        VocabularySnapshot s = v2::initial_state();
        s.profiles = {{"p1", "One", {"a"}}, {"p2", "Two", {"b"}}};
        s.rules = std::move(rules);
        auto result = v2::validate_rules(s);
        return result ? std::string() : result.error();
    };
    const auto in = [](VocabularyRule r, const char* profile) {
        r.scope.profile_id = profile;
        return r;
    };
    const auto paused = [](VocabularyRule r) {
        r.enabled = false;
        return r;
    };
    EXPECT_EQ(check({rule("teh", "the"), rule("teh", "then")}), conflict);
    EXPECT_EQ(check({in(rule("teh", "the"), "p1"), in(rule("teh", "then"), "p2")}), "");
    EXPECT_EQ(check({rule("teh", "the"), paused(rule("teh", "then"))}), "");
    // Case-sensitive rules whose originals differ only in case have different keys
    // anyway; two rules with one key and different originals need case folding.
    EXPECT_EQ(check({rule("US", "United States", VocabularyMatchMode::literal, true),
                     rule("us", "we", VocabularyMatchMode::literal, true)}), "");
    EXPECT_EQ(check({rule("new  york", "NY", VocabularyMatchMode::normalized_phrase, true),
                     rule("new york", "NYC", VocabularyMatchMode::normalized_phrase, true)}), "");
    EXPECT_EQ(check({rule("new  york", "NY", VocabularyMatchMode::normalized_phrase, false),
                     rule("new york", "NYC", VocabularyMatchMode::normalized_phrase, true)}), conflict);
    auto legacy = paused(rule("\t", "x"));
    legacy.provenance = "legacy-unreviewed";
    EXPECT_EQ(check({legacy}), "");
    auto linked = rule("a", "b");
    linked.term_id = "missing";
    EXPECT_EQ(check({linked}), "The preferred word no longer exists");

    VocabularySnapshot crowded = v2::initial_state();
    crowded.profiles.resize(128);
    for (std::size_t i = 0; i < crowded.profiles.size(); ++i) crowded.profiles[i].id = std::to_string(i);
    EXPECT_TRUE(v2::validate_rules(crowded));
    crowded.profiles.push_back({"x", "X", {}});
    EXPECT_EQ(v2::validate_rules(crowded).error(), "Dictionary capacity reached");
    VocabularySnapshot shared_app = v2::initial_state();
    shared_app.profiles = {{"p1", "One", {"a", "a"}}, {"p2", "Two", {"a"}}};
    EXPECT_EQ(v2::validate_rules(shared_app).error(), "An application can belong to only one dictionary profile");
}

}  // namespace
