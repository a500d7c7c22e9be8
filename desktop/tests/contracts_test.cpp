// The shared records: their JSON forms, the refusals of their readers, the
// hashes of correction and mutation requests, scope matching and the
// counters sent to the page.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/account.h"
#include "contracts/analytics.h"
#include "contracts/history.h"
#include "contracts/history_correction.h"
#include "contracts/native_error.h"
#include "contracts/preferences.h"
#include "contracts/transcription.h"
#include "contracts/vocabulary.h"
#include "contracts/vocabulary_mutation.h"
#include "contracts/vocabulary_sync.h"
#include "contracts/vocabulary_views.h"

namespace {

using namespace quillory_contracts;

// Reads `text` as a T and writes it back: the canonical text, or the refusal.
template <class T>
std::string reread(std::string_view text) {
    // Success and refusal share one string, so a table row needs just one expected column. A
    // refusal read from text ends with the line and column where reading stopped.
    auto read = platform::json::from_text<T>(text);
    return read ? platform::json::to_text(*read) : "error: " + read.error();
}

// The same through a generic value, as command arguments arrive.
template <class T>
std::string reread_value(std::string_view text) {
    // Parsing into nlohmann::json first drops the positions, so these refusals carry no line and
    // column, and it keeps the last of several equal keys. The parse throws on malformed text, so
    // rows using this reader must hold well-formed JSON.
    auto read = platform::json::from_value<T>(nlohmann::json::parse(text));
    return read ? platform::json::to_text(*read) : "error: " + read.error();
}

// One row of a table. The plain function pointer lets rows for different record types stand in the
// same vector. Both texts are views: rows built with `+` point into temporary strings that live
// only until the end of the full expression. Such a table must be passed straight to run_cases,
// not stored in a variable first.
struct Case {
    std::string (*reader)(std::string_view);
    std::string_view input;
    std::string_view expected;  // canonical text, or "error: ..." refusal
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the input is
        // printed to identify the row.
        EXPECT_EQ(c.reader(c.input), c.expected) << c.input;
    }
}

// The canonical form of a term: members in writing order, no spaces, and an unset `category`
// written as null. Tests use it both as input and as expected output, so it has to stay exactly
// what the writer produces.
constexpr std::string_view term_text =
    R"({"id":"t1","preferredSpelling":"Quillory","category":null,"scope":{"language":"en","profileId":null},)"
    R"("enabled":true,"recognitionHint":true,"priority":false,"createdAt":"2026-01-02T03:04:05.123+00:00",)"
    R"("updatedAt":"2026-01-02T03:04:05+00:00"})";
// The first null in this text is the value of `termId`; the round-trip test relies on that when it
// searches for "null" to fill in a term.
constexpr std::string_view rule_text =
    R"({"id":"r1","termId":null,"name":"q","original":"quill ory","replacement":"Quillory",)"
    R"("scope":{"language":null,"profileId":"p1"},"matchMode":"normalizedPhrase","caseSensitive":false,)"
    R"("protectStructuredText":true,"enabled":true,"provenance":"manual","createdAt":"a","updatedAt":"b"})";
// The offsets fit the sentence: in "so quill ory is" the phrase starts at 3 and is 9 characters
// long, so `sourceEnd` is 12, one past its last character.
constexpr std::string_view evidence_text =
    R"({"historyId":"h1","sentence":"so quill ory is","original":"quill ory","replacement":"Quillory",)"
    R"("sourceStart":3,"sourceEnd":12,"model":null,"context":{"language":"en","applicationId":"code"},)"
    R"("explicitCorrection":true,"observedAt":"2026-01-02T03:04:05+00:00"})";

TEST(ContractsVocabulary, RecordsRoundTripInTableOrder) {
    const std::string suggestion = std::string(R"({"id":"s1","original":"a","replacement":"b",)") +
        R"("scope":{"language":null,"profileId":null},"state":"snoozed","distinctDictations":2,"occurrences":3,)" +
        R"("explicitCorrections":1,"lastSeen":"x","snoozedUntil":"y","evidence":[)" + std::string(evidence_text) + "]}";
    // Replaces the four characters of the first null, the one after `termId`, with a quoted
    // identifier. This gives the same rule with the optional member set.
    const std::string rule_with_term = std::string(rule_text).replace(rule_text.find("null"), 4, "\"t1\"");
    // Input and expected text are the same in these rows, so a change in member order or in the
    // handling of nulls shows up at once. The deleted item of kind "widget" shows that `kind` is
    // kept as free text rather than checked against a list, and the second profile that an empty
    // name and an empty list are valid.
    run_cases({
        {reread<VocabularyTerm>, term_text, term_text},
        {reread<VocabularyRule>, rule_text, rule_text},
        {reread<VocabularyRule>, rule_with_term, rule_with_term},
        {reread<VocabularyEvidence>, evidence_text, evidence_text},
        {reread<VocabularySuggestion>, suggestion, suggestion},
        {reread<VocabularyProfile>, R"({"id":"p","name":"Editors","applicationIds":["code","vim"]})",
         R"({"id":"p","name":"Editors","applicationIds":["code","vim"]})"},
        {reread<VocabularyProfile>, R"({"id":"p","name":"","applicationIds":[]})", R"({"id":"p","name":"","applicationIds":[]})"},
        {reread<VocabularyPreferences>,
         R"({"correctionsEnabled":true,"syncEnabled":false,"learningEnabled":true,"recognitionHintsEnabled":false,"cloudHintsEnabled":true})",
         R"({"correctionsEnabled":true,"syncEnabled":false,"learningEnabled":true,"recognitionHintsEnabled":false,"cloudHintsEnabled":true})"},
        {reread<VocabularyDeletedItem>, R"({"id":"d","kind":"widget","label":"L","deletedAt":"t"})",
         R"({"id":"d","kind":"widget","label":"L","deletedAt":"t"})"},
        {reread<VocabularyChange>,
         R"({"ruleId":"r","sourceStart":3,"sourceEnd":8,"outputStart":3,"outputEnd":10,"original":"quill","replacement":"Quillory"})",
         R"({"ruleId":"r","sourceStart":3,"sourceEnd":8,"outputStart":3,"outputEnd":10,"original":"quill","replacement":"Quillory"})"},
    });
}

TEST(ContractsVocabulary, ReadersTolerateOrderAbsenceAndUnknownMembers) {
    // A record may also come as an array of its values in writing order, as in `["de",null]`. An
    // enumeration may come as an object with one key and a null value. The shuffled rule combines
    // both forms with an unknown member, which is dropped, and a missing `termId`, which is
    // written as null. An empty `id` is accepted, since the reader checks presence and type rather
    // than content.
    run_cases({
        // Optional members: missing and null read alike and are written as null.
        {reread<VocabularyScope>, R"({"language":"en"})", R"({"language":"en","profileId":null})"},
        {reread<VocabularyScope>, "{}", R"({"language":null,"profileId":null})"},
        {reread<VocabularyContext>, "{}", R"({"language":null,"applicationId":null})"},
        {reread<VocabularyScope>, R"(["de",null])", R"({"language":"de","profileId":null})"},
        {reread<VocabularyRule>,
         R"({"updatedAt":"b","createdAt":"a","provenance":"manual","enabled":true,"protectStructuredText":true,"caseSensitive":false,)"
         R"("matchMode":{"normalizedPhrase":null},"scope":["x",null],"replacement":"Quillory","original":"quill ory","name":"q","id":"r1","future":{"a":[1]}})",
         R"({"id":"r1","termId":null,"name":"q","original":"quill ory","replacement":"Quillory","scope":{"language":"x","profileId":null},)"
         R"("matchMode":"normalizedPhrase","caseSensitive":false,"protectStructuredText":true,"enabled":true,"provenance":"manual","createdAt":"a","updatedAt":"b"})"},
        {reread<VocabularyTerm>,
         R"(["t","Q",null,["en",null],true,false,true,"c","u"])",
         R"({"id":"t","preferredSpelling":"Q","category":null,"scope":{"language":"en","profileId":null},"enabled":true,"recognitionHint":false,"priority":true,"createdAt":"c","updatedAt":"u"})"},
        {reread<VocabularyTerm>,
         R"({"id":"","preferredSpelling":"Q","scope":{},"enabled":true,"recognitionHint":false,"priority":true,"createdAt":"c","updatedAt":"u"})",
         R"({"id":"","preferredSpelling":"Q","category":null,"scope":{"language":null,"profileId":null},"enabled":true,"recognitionHint":false,"priority":true,"createdAt":"c","updatedAt":"u"})"},
        // A command argument has been through a generic value: the last repeat wins.
        {reread_value<VocabularyPreferences>,
         R"({"correctionsEnabled":true,"correctionsEnabled":false,"syncEnabled":false,"learningEnabled":true,"recognitionHintsEnabled":false,"cloudHintsEnabled":true})",
         R"({"correctionsEnabled":false,"syncEnabled":false,"learningEnabled":true,"recognitionHintsEnabled":false,"cloudHintsEnabled":true})"},
    });
}

TEST(ContractsVocabulary, ReadersRefuseWithExactTexts) {
    // Columns count from 1 and point at the last character read. In `{"id":null}` the null ends at
    // column 10; a missing member is noticed at the closing brace, column 14 for `{"termId":"x"}`.
    // A duplicate is reported at the end of the second value, so the repeated `enabled` gives 31.
    // The missing member named is the first required one in writing order: without `scope` and
    // `category` the text names `scope`, as `category` is optional.
    run_cases({
        {reread<VocabularyTerm>, R"({"id":"t","preferredSpelling":"Q","scope":null,"enabled":true})",
         "error: invalid type: null, expected struct VocabularyScope at line 1 column 46"},
        {reread<VocabularyTerm>, R"({"preferredSpelling":"Q","scope":{}})", "error: missing field `id` at line 1 column 36"},
        {reread<VocabularyTerm>, R"({"id":"t","preferredSpelling":"Q","enabled":true})", "error: missing field `scope` at line 1 column 49"},
        {reread<VocabularyTerm>, R"({"id":null})", "error: invalid type: null, expected a string at line 1 column 10"},
        {reread<VocabularyRule>, R"({"matchMode":"Literal"})",
         "error: unknown variant `Literal`, expected `literal` or `normalizedPhrase` at line 1 column 22"},
        {reread<VocabularyRule>, R"({"matchMode":{"literal":null,"normalizedPhrase":null}})",
         "error: invalid value: map, expected map with a single key at line 1 column 53"},
        {reread<VocabularyRule>, R"({"enabled":1})", "error: invalid type: integer `1`, expected a boolean at line 1 column 12"},
        {reread<VocabularyRule>, R"({"enabled":"true"})", "error: invalid type: string \"true\", expected a boolean at line 1 column 17"},
        {reread<VocabularyRule>, R"({"enabled":true,"enabled":false})", "error: duplicate field `enabled` at line 1 column 31"},
        {reread<VocabularyRule>, R"({"termId":"x"})", "error: missing field `id` at line 1 column 14"},
        {reread<VocabularyRule>, R"(["r",null,"n","o","r",{},"literal",false,false,true,"manual","a"])",
         "error: invalid length 12, expected struct VocabularyRule with 13 elements at line 1 column 65"},
        {reread<VocabularyScope>, R"(["en"])", "error: invalid length 1, expected struct VocabularyScope with 2 elements at line 1 column 6"},
        {reread<VocabularyScope>, R"(["en",null,null])", "error: invalid length 3, expected struct VocabularyScope with 2 elements at line 1 column 16"},
        {reread<VocabularyScope>, R"({"language":"en","language":"de"})", "error: duplicate field `language` at line 1 column 32"},
        {reread<VocabularyProfile>, R"({"id":"p","name":"n","applicationIds":["a",null]})",
         "error: invalid type: null, expected a string at line 1 column 47"},
        {reread<VocabularyPreferences>,
         R"({"correctionsEnabled":true,"learningEnabled":true,"recognitionHintsEnabled":false,"cloudHintsEnabled":true})",
         "error: missing field `syncEnabled` at line 1 column 107"},
        {reread<VocabularyEvidence>, R"({"sourceStart":-1})", "error: invalid value: integer `-1`, expected u64 at line 1 column 17"},
        {reread<VocabularyEvidence>, R"({"sourceStart":1.5})", "error: invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
        {reread<VocabularySuggestion>, R"({"distinctDictations":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 24"},
        {reread<VocabularySuggestion>,
         R"({"id":"s","original":"a","replacement":"b","scope":{},"state":"x","distinctDictations":0,"occurrences":0,"explicitCorrections":0,"lastSeen":"l"})",
         "error: missing field `evidence` at line 1 column 144"},
        {reread<VocabularySuggestion>,
         R"({"id":"s","original":"a","replacement":"b","scope":{},"state":"x","distinctDictations":0,"occurrences":0,"explicitCorrections":0,"lastSeen":"l","evidence":[{}]})",
         "error: missing field `historyId` at line 1 column 158"},
        {reread<VocabularyEvidence>,
         R"({"historyId":"h","sentence":"s","original":"o","replacement":"r","sourceStart":0,"sourceEnd":1,"context":null,"explicitCorrection":true,"observedAt":"t"})",
         "error: invalid type: null, expected struct VocabularyContext at line 1 column 109"},
        {reread<VocabularyContext>, "7", "error: invalid type: integer `7`, expected struct VocabularyContext at line 1 column 1"},
    });
}

TEST(ContractsVocabulary, WritersEscapeMinimallyAndGenericValuesSortMembers) {
    VocabularyRule rule;
    rule.replacement = "line\nbreak";
    rule.original = "\tcaf\xc3\xa9\x1f/";
    std::string text = platform::json::to_text(rule);
    EXPECT_NE(text.find(R"("original":"\tcaf)" "\xc3\xa9" R"(\u001f/")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("replacement":"line\nbreak")"), std::string::npos);
    // None of the values in this rule contains a space, so any space found would be layout added
    // by the writer.
    EXPECT_EQ(text.find(' '), std::string::npos);

    auto term = platform::json::from_text<VocabularyTerm>(term_text);
    ASSERT_TRUE(term);
    // to_value returns the generic type that keeps its members sorted by name, so `category` comes
    // first instead of `id`. Code that needs the writing order has to use to_text or
    // to_ordered_value.
    EXPECT_EQ(platform::json::to_value(*term).dump(),
              R"({"category":null,"createdAt":"2026-01-02T03:04:05.123+00:00","enabled":true,"id":"t1",)"
              R"("preferredSpelling":"Quillory","priority":false,"recognitionHint":true,)"
              R"("scope":{"language":"en","profileId":null},"updatedAt":"2026-01-02T03:04:05+00:00"})");
    VocabularyProfile profile{"p", "n", {"a"}};
    EXPECT_EQ(platform::json::to_value(profile).dump(), R"({"applicationIds":["a"],"id":"p","name":"n"})");
}

TEST(ContractsVocabulary, ScopeMatching) {
    // Two profiles are enough to tell the cases apart: one with applications, and one that exists
    // but lists none. The second must match nothing, rather than being taken as unrestricted.
    const std::vector<VocabularyProfile> profiles = {{"editors", "Editors", {"code", "vim"}}, {"empty", "Empty", {}}};
    struct ScopeCase {
        VocabularyScope scope;
        VocabularyContext context;
        bool applies;
    };
    // An unset scope member places no condition, and when both are set both must hold. Languages
    // are compared as whole tags, so "en" does not cover "en-US" in either direction, and ASCII
    // letter case is ignored. Application identifiers must match exactly, as "Code" shows. A
    // condition also fails when the context lacks the value or when the profile identifier is
    // unknown.
    const ScopeCase cases[] = {
        {{}, {}, true},
        {{}, {"en", "code"}, true},
        {{"en", {}}, {"EN", {}}, true},
        {{"pt-BR", {}}, {"PT-br", {}}, true},
        {{"en", {}}, {"en-US", {}}, false},
        {{"en-US", {}}, {"en", {}}, false},
        {{"en", {}}, {}, false},
        {{"\xc3\xa9n", {}}, {"\xc3\x89n", {}}, false},  // only A to Z fold
        {{{}, "editors"}, {{}, "code"}, true},
        {{{}, "editors"}, {{}, "Code"}, false},
        {{{}, "editors"}, {"en", {}}, false},
        {{{}, "missing"}, {{}, "code"}, false},
        {{{}, "empty"}, {{}, "code"}, false},
        {{"en", "editors"}, {"de", "code"}, false},
        {{"en", "editors"}, {"en", "vim"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scope_applies(c.scope, c.context, profiles), c.applies)
            << platform::json::to_text(c.scope) << " in " << platform::json::to_text(c.context);
    }
}

TEST(ContractsVocabulary, DeletedItemLabels) {
    struct LabelCase {
        const char* data;
        const char* label;
    };
    // The label comes from `preferredSpelling` or `original` before `name`. A member that is
    // present but not a string ends the search: with `preferredSpelling` 5 the result is the
    // fallback text, although `name` holds a usable string. Data that is not an object gets the
    // same fallback instead of an error.
    const LabelCase cases[] = {
        {R"({"preferredSpelling":"Quillory","name":"n"})", "Quillory"},
        {R"({"original":"quill","name":"n"})", "quill"},
        {R"({"name":"Editors"})", "Editors"},
        {R"({"preferredSpelling":5,"name":"n"})", "Deleted item"},
        {R"({"id":"x"})", "Deleted item"},
        {R"(["preferredSpelling"])", "Deleted item"},
        {"null", "Deleted item"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deleted_item_label(nlohmann::json::parse(c.data)), c.label) << c.data;
    }
}

// Shared by the snapshot and mutation tests, in writing order and with a mix of true and false, so
// that two swapped flags could be noticed.
constexpr std::string_view preferences_text =
    R"({"correctionsEnabled":true,"syncEnabled":false,"learningEnabled":true,"recognitionHintsEnabled":true,"cloudHintsEnabled":false})";

TEST(ContractsVocabularyViews, SnapshotQueryPageImportPreview) {
    // A snapshot with a filled term, rule, deleted item and warning. The nested records are the
    // canonical constants, so the whole text can serve as its own expected output.
    const std::string snapshot = std::string(R"({"libraryId":"local","revision":7,"terms":[)") + std::string(term_text) +
        R"(],"rules":[)" + std::string(rule_text) +
        R"(],"suggestions":[],"profiles":[],"deletedItems":[{"id":"d","kind":"rule","label":"x","deletedAt":"t"}],"migrationWarnings":["w"],"preferences":)" +
        std::string(preferences_text) + "}";
    // Everything that follows `revision` in a snapshot with empty lists. Input and expected output
    // share this tail, so the row that uses it differs in one point only: a missing `libraryId` is
    // read as an empty string.
    const std::string empty_snapshot_tail = std::string(R"("terms":[],"rules":[],"suggestions":[],"profiles":[],"deletedItems":[],"migrationWarnings":[],"preferences":)") +
        std::string(preferences_text) + "}";
    // Being optional does not mean the same in every form. An object query may leave out
    // `enabled`, but the array form needs all 6 places, with null for an unset one. The import
    // preview is different: its array may have 3 or 4 elements, because a missing `profiles`
    // becomes an empty list. The snapshot shows the strict side, since `migrationWarnings` and
    // `preferences` are required even when they would be empty or default.
    run_cases({
        {reread<VocabularySnapshot>, snapshot, snapshot},
        {reread<VocabularySnapshot>, R"({"revision":1,)" + empty_snapshot_tail, R"({"libraryId":"","revision":1,)" + empty_snapshot_tail},
        {reread<VocabularySnapshot>,
         R"({"libraryId":"local","revision":1,"terms":[],"rules":[],"suggestions":[],"profiles":[],"deletedItems":[],"preferences":{}})",
         "error: missing field `correctionsEnabled` at line 1 column 121"},
        {reread<VocabularySnapshot>,
         std::string(R"({"libraryId":"local","revision":1,"terms":[],"rules":[],"suggestions":[],"profiles":[],"deletedItems":[],"preferences":)") + std::string(preferences_text) + "}",
         "error: missing field `migrationWarnings` at line 1 column 247"},
        {reread<VocabularySnapshot>, R"({"libraryId":"local","revision":1,"terms":[],"rules":[],"suggestions":[],"profiles":[],"deletedItems":[],"migrationWarnings":[]})",
         "error: missing field `preferences` at line 1 column 128"},
        {reread_value<VocabularyQuery>, R"({"view":"words","sort":"name","search":"","offset":0,"limit":10})",
         R"({"view":"words","sort":"name","search":"","offset":0,"limit":10,"enabled":null})"},
        {reread_value<VocabularyQuery>, R"({"view":"words","sort":"name","search":"q","offset":20,"limit":10,"enabled":false})",
         R"({"view":"words","sort":"name","search":"q","offset":20,"limit":10,"enabled":false})"},
        {reread_value<VocabularyQuery>, R"(["deleted","recent","",20000,100,null])",
         R"({"view":"deleted","sort":"recent","search":"","offset":20000,"limit":100,"enabled":null})"},
        {reread_value<VocabularyQuery>, R"(["deleted","recent","",20000,100])",
         "error: invalid length 5, expected struct VocabularyQuery with 6 elements"},
        {reread_value<VocabularyQuery>, R"({"view":"words","sort":"name","search":"","offset":0,"limit":10,"enabled":"yes"})",
         "error: invalid type: string \"yes\", expected a boolean"},
        {reread_value<VocabularyQuery>, R"({"view":"words","sort":"name","search":"","offset":-1,"limit":10})",
         "error: invalid value: integer `-1`, expected u64"},
        {reread_value<VocabularyQuery>, R"({"view":"words","sort":"name","search":"","offset":0,"limit":2.5})",
         "error: invalid type: floating point `2.5`, expected u64"},
        {reread_value<VocabularyQuery>, R"({"sort":"name"})", "error: missing field `view`"},
        {reread_value<VocabularyImportPreview>, R"({"format":"quillory-dictionary","version":2,"terms":[],"rules":[],"warnings":["w"]})",
         R"({"terms":[],"rules":[],"warnings":["w"],"profiles":[]})"},
        {reread_value<VocabularyImportPreview>, R"([[],[],[]])", R"({"terms":[],"rules":[],"warnings":[],"profiles":[]})"},
        {reread_value<VocabularyImportPreview>, R"([[],[],[],[{"id":"p","name":"n","applicationIds":[]}]])",
         R"({"terms":[],"rules":[],"warnings":[],"profiles":[{"id":"p","name":"n","applicationIds":[]}]})"},
        {reread_value<VocabularyImportPreview>, R"([[],[],[],[],[]])",
         "error: invalid length 5, expected struct VocabularyImportPreview with 4 elements"},
        {reread_value<VocabularyImportPreview>, R"({"terms":[],"rules":[]})", "error: missing field `warnings`"},
        {reread_value<VocabularyImportPreview>, R"({"terms":[],"rules":[],"warnings":[],"profiles":[["p","n"]]})",
         "error: invalid length 2, expected struct VocabularyProfile with 3 elements"},
    });
}

TEST(ContractsVocabularyViews, PagesAndPreviewsWriteEveryList) {
    struct PageCase {
        std::uint64_t offset, limit, total;
        std::optional<std::uint64_t> next;
    };
    // The next offset is offset plus limit, given only when it lies below the total: 20 + 10 = 30
    // is given for 31 records but not for 25, and 0 + 10 is not given for exactly 10. In the row
    // near UINT64_MAX the plain sum would wrap round to 4, which is below the total, so a wrapped
    // sum must not be taken for another page.
    const PageCase pages[] = {
        {0, 10, 25, 10}, {20, 10, 25, std::nullopt}, {20, 10, 31, 30}, {0, 10, 10, std::nullopt},
        {0, 10, 0, std::nullopt}, {UINT64_MAX - 5, 10, UINT64_MAX, std::nullopt}, {5, 10, 16, 15},
    };
    for (const auto& p : pages) {
        EXPECT_EQ(next_page_offset(p.offset, p.limit, p.total), p.next) << p.offset << "+" << p.limit << " of " << p.total;
    }
    // Empty lists are written as `[]` and an unset next offset as null, so each member is present
    // in the output whatever the record holds.
    VocabularyPage review{"local", 3, 1, std::nullopt, {}, {}, {}, {}};
    EXPECT_EQ(platform::json::to_text(review),
              R"({"libraryId":"local","revision":3,"total":1,"nextOffset":null,"terms":[],"rules":[],"suggestions":[],"deletedItems":[]})");
    VocabularyPreview preview{"Quillory", 4, {}, {"Correction output limit reached"}};
    EXPECT_EQ(platform::json::to_text(preview), R"({"text":"Quillory","revision":4,"changes":[],"warnings":["Correction output limit reached"]})");
    // A default-constructed snapshot has all its numbers at 0 and its flags at false. The text
    // would expose a member that was left without an initial value.
    VocabularySnapshot empty;
    EXPECT_EQ(platform::json::to_text(empty),
              R"({"libraryId":"","revision":0,"terms":[],"rules":[],"suggestions":[],"profiles":[],"deletedItems":[],"migrationWarnings":[],)"
              R"("preferences":{"correctionsEnabled":false,"syncEnabled":false,"learningEnabled":false,"recognitionHintsEnabled":false,"cloudHintsEnabled":false}})");
}

TEST(ContractsVocabularyMutation, ReadsEveryVariantAndWritesKindFirst) {
    const std::string term(term_text);
    const std::string rule(rule_text);
    // `kind` may stand anywhere in the input and decides which other members count; it is written
    // first. Members that belong to another kind are not looked at: the empty `term` in the
    // `setEnabled` row would be refused as a term but is ignored here. In the array form the kind
    // comes first and its members follow. The order of `ids` is kept, and an import without
    // `profiles` gets an empty list in both forms.
    run_cases({
        {reread_value<VocabularyMutation>, R"({"aliases":["quill ory"],"term":)" + term + R"(,"kind":"saveWord"})",
         R"({"kind":"saveWord","term":)" + term + R"(,"aliases":["quill ory"]})"},
        {reread_value<VocabularyMutation>, R"({"kind":"upsertTerm","term":)" + term + "}", R"({"kind":"upsertTerm","term":)" + term + "}"},
        {reread_value<VocabularyMutation>, R"({"kind":"upsertRule","rule":)" + rule + "}", R"({"kind":"upsertRule","rule":)" + rule + "}"},
        {reread_value<VocabularyMutation>, R"({"kind":"upsertProfile","profile":{"applicationIds":["a"],"name":"n","id":"p"}})",
         R"({"kind":"upsertProfile","profile":{"id":"p","name":"n","applicationIds":["a"]}})"},
        {reread_value<VocabularyMutation>, R"({"enabled":false,"ids":["a"],"kind":"setEnabled","term":{}})",
         R"({"kind":"setEnabled","ids":["a"],"enabled":false})"},
        {reread_value<VocabularyMutation>, R"({"ids":["b","a"],"kind":"restore"})", R"({"kind":"restore","ids":["b","a"]})"},
        {reread_value<VocabularyMutation>, R"({"kind":"delete","ids":[]})", R"({"kind":"delete","ids":[]})"},
        {reread_value<VocabularyMutation>, R"({"kind":"reviewSuggestion","id":"s","action":"snooze"})",
         R"({"kind":"reviewSuggestion","id":"s","action":"snooze","replacement":null})"},
        {reread_value<VocabularyMutation>, R"({"kind":"clearLearnedData","resetDismissals":true})",
         R"({"kind":"clearLearnedData","resetDismissals":true})"},
        {reread_value<VocabularyMutation>, R"({"kind":"setPreferences","preferences":)" + std::string(preferences_text) + "}",
         R"({"kind":"setPreferences","preferences":)" + std::string(preferences_text) + "}"},
        {reread_value<VocabularyMutation>, R"({"kind":"import","terms":[],"rules":[)" + rule + "]}",
         R"({"kind":"import","terms":[],"rules":[)" + rule + R"(],"profiles":[]})"},
        {reread_value<VocabularyMutation>, R"(["setEnabled",["a","b"],true])", R"({"kind":"setEnabled","ids":["a","b"],"enabled":true})"},
        {reread_value<VocabularyMutation>, R"(["import",[],[]])", R"({"kind":"import","terms":[],"rules":[],"profiles":[]})"},
    });
}

TEST(ContractsVocabularyMutation, RefusalsNameTheMemberOrShape) {
    // In the array form the kind is taken off before counting, so `["setEnabled",["a"]]` is
    // reported as length 1 of 2, and an empty array as a missing `kind`. The two duplicate rows
    // read from text, because a generic value has already merged equal keys and could not show the
    // fault.
    run_cases({
        {reread_value<VocabularyMutation>, R"({"kind":"upsertTerm"})", "error: missing field `term`"},
        {reread_value<VocabularyMutation>, R"({"ids":["a"]})", "error: missing field `kind`"},
        {reread_value<VocabularyMutation>, R"({"kind":5})", "error: invalid type: integer `5`, expected variant identifier"},
        {reread_value<VocabularyMutation>, R"({"kind":"UpsertTerm"})",
         "error: unknown variant `UpsertTerm`, expected one of `saveWord`, `upsertTerm`, `upsertRule`, `upsertProfile`, "
         "`setEnabled`, `delete`, `restore`, `reviewSuggestion`, `clearLearnedData`, `setPreferences`, `import`"},
        {reread_value<VocabularyMutation>, R"({"kind":"setEnabled","ids":["a"],"enabled":"true"})",
         "error: invalid type: string \"true\", expected a boolean"},
        {reread_value<VocabularyMutation>, R"({"kind":"setEnabled","ids":["a"]})", "error: missing field `enabled`"},
        {reread_value<VocabularyMutation>, R"({"kind":"clearLearnedData","resetDismissals":1})",
         "error: invalid type: integer `1`, expected a boolean"},
        {reread_value<VocabularyMutation>, R"({"kind":"import","terms":[]})", "error: missing field `rules`"},
        {reread_value<VocabularyMutation>, R"({"kind":"delete","ids":"a"})", "error: invalid type: string \"a\", expected a sequence"},
        {reread_value<VocabularyMutation>, R"(["setEnabled",["a"]])",
         "error: invalid length 1, expected struct variant VocabularyMutation::SetEnabled with 2 elements"},
        {reread_value<VocabularyMutation>, R"(["delete",["a"],true])",
         "error: invalid length 2, expected struct variant VocabularyMutation::Delete with 1 element"},
        {reread_value<VocabularyMutation>, R"([])", "error: missing field `kind`"},
        {reread_value<VocabularyMutation>, R"("delete")", "error: invalid type: string \"delete\", expected internally tagged enum VocabularyMutation"},
        {reread_value<VocabularyMutation>, "null", "error: invalid type: null, expected internally tagged enum VocabularyMutation"},
        {reread<VocabularyMutation>, R"({"kind":"delete","kind":"delete","ids":[]})", "error: duplicate field `kind` at line 1 column 32"},
        {reread<VocabularyMutation>, R"({"kind":"delete","ids":[],"ids":[]})", "error: duplicate field `ids` at line 1 column 34"},
    });
}

TEST(ContractsVocabularyMutation, RequestEnvelope) {
    // Already canonical, so it can be placed unchanged in both the input and the expected text,
    // and any difference in a row comes from the envelope around it.
    const std::string mutation = R"({"kind":"delete","ids":["a"]})";
    // `expectedLibraryId` may be missing from an object and is then written as null, but it keeps
    // its place in the array form, so three elements are refused. The largest 64-bit value passes
    // unchanged, which would fail if the number went through a double on its way. Negative,
    // fractional and quoted revisions are refused rather than converted.
    run_cases({
        {reread_value<VocabularyMutationRequest>, R"({"operationId":"op","expectedRevision":3,"mutation":)" + mutation + "}",
         R"({"expectedLibraryId":null,"operationId":"op","expectedRevision":3,"mutation":)" + mutation + "}"},
        {reread_value<VocabularyMutationRequest>, R"({"expectedLibraryId":null,"operationId":"op","expectedRevision":3,"mutation":)" + mutation + R"(,"x":1})",
         R"({"expectedLibraryId":null,"operationId":"op","expectedRevision":3,"mutation":)" + mutation + "}"},
        {reread_value<VocabularyMutationRequest>, R"(["local","op",18446744073709551615,)" + mutation + "]",
         R"({"expectedLibraryId":"local","operationId":"op","expectedRevision":18446744073709551615,"mutation":)" + mutation + "}"},
        {reread_value<VocabularyMutationRequest>, R"(["op",3,)" + mutation + "]",
         "error: invalid length 3, expected struct VocabularyMutationRequest with 4 elements"},
        {reread_value<VocabularyMutationRequest>, R"({"expectedLibraryId":5,"operationId":"op","expectedRevision":3,"mutation":)" + mutation + "}",
         "error: invalid type: integer `5`, expected a string"},
        {reread_value<VocabularyMutationRequest>, R"({"operationId":"op","expectedRevision":-1,"mutation":)" + mutation + "}",
         "error: invalid value: integer `-1`, expected u64"},
        {reread_value<VocabularyMutationRequest>, R"({"operationId":"op","expectedRevision":1.5,"mutation":)" + mutation + "}",
         "error: invalid type: floating point `1.5`, expected u64"},
        {reread_value<VocabularyMutationRequest>, R"({"operationId":"op","expectedRevision":"3","mutation":)" + mutation + "}",
         "error: invalid type: string \"3\", expected u64"},
        {reread_value<VocabularyMutationRequest>, R"({"mutation":)" + mutation + "}", "error: missing field `operationId`"},
        {reread_value<VocabularyMutationRequest>, R"({"operationId":"op","mutation":)" + mutation + "}", "error: missing field `expectedRevision`"},
        {reread_value<VocabularyMutationRequest>, R"({"operationId":"op","expectedRevision":1})", "error: missing field `mutation`"},
        {reread_value<VocabularyMutationRequest>, R"("op")", "error: invalid type: string \"op\", expected struct VocabularyMutationRequest"},
    });
}

TEST(ContractsVocabularyMutation, HashDependsOnContentOnly) {
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns a string. A failed read yields an empty string, which keeps the test going
    // after the failure has been recorded.
    auto hash_of = [](std::string_view text) {
        auto mutation = platform::json::from_value<VocabularyMutation>(nlohmann::json::parse(text));
        EXPECT_TRUE(mutation) << text;
        return mutation ? vocabulary_mutation_hash(*mutation) : std::string();
    };
    // The canonical text and its digest are pinned: stored digests must keep matching.
    EXPECT_EQ(hash_of(R"({"kind":"delete","ids":["a","b"]})"), "df672a87e39bd7a49769d029027f8e60510911bc05acf672fc32f5ad351aef46");
    struct Same {
        const char* a;
        const char* b;
        bool same;
    };
    // The hash is taken from what was read, not from the text received. Spacing, member order,
    // unknown members, the array form, a null instead of a missing `replacement` and an empty
    // instead of a missing `profiles` all give the same digest. A different kind, another order of
    // `ids`, or an empty string in place of null give a different one.
    const Same cases[] = {
        {R"({"kind":"delete","ids":["a","b"]})", R"( { "ids" : [ "a", "b" ], "kind" : "delete", "extra": {"x": 1} } )", true},
        {R"({"kind":"delete","ids":["a","b"]})", R"(["delete",["a","b"]])", true},
        {R"({"kind":"delete","ids":["a","b"]})", R"({"kind":"delete","ids":["b","a"]})", false},
        {R"({"kind":"delete","ids":["a"]})", R"({"kind":"restore","ids":["a"]})", false},
        {R"({"kind":"reviewSuggestion","id":"s","action":"remember"})",
         R"({"kind":"reviewSuggestion","replacement":null,"action":"remember","id":"s"})", true},
        {R"({"kind":"reviewSuggestion","id":"s","action":"remember"})",
         R"({"kind":"reviewSuggestion","id":"s","action":"remember","replacement":""})", false},
        {R"({"kind":"import","terms":[],"rules":[]})", R"({"kind":"import","terms":[],"rules":[],"profiles":[]})", true},
        {R"({"kind":"setEnabled","ids":["a"],"enabled":true})", R"({"enabled":true,"kind":"setEnabled","ids":["a"],"term":{"id":1}})", true},
        {R"({"kind":"upsertProfile","profile":{"id":"p","name":"n","applicationIds":[]}})",
         R"({"kind":"upsertProfile","profile":{"applicationIds":[],"name":"n","id":"p","colour":"red"}})", true},
        {R"({"kind":"upsertProfile","profile":{"id":"p","name":"n","applicationIds":[]}})",
         R"({"kind":"upsertProfile","profile":["p","n",[]]})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hash_of(c.a) == hash_of(c.b), c.same) << c.a << " vs " << c.b;
    }
}

// A record with every optional member set. The record's own members use snake_case while the
// nested context and trace use camelCase. The trace fits the texts: the replacement starts at 3
// and has 8 characters, so `outputEnd` is 11. The revision 0 must be written, since zero is a
// value and not the same as unset.
constexpr std::string_view full_record_text =
    R"({"id":"h1","text":"so Quillory","raw_text":"so quill ory","corrected_text":"so Quillory!","corrected_at":"2026-01-02T03:04:05+00:00",)"
    R"("correction_operation_id":"op","correction_request_hash":"ab","dictionary_context":{"language":"en","applicationId":null},)"
    R"("dictionary_library":"local","dictionary_revision":0,"dictionary_trace":[{"ruleId":"r","sourceStart":3,"sourceEnd":12,"outputStart":3,)"
    R"("outputEnd":11,"original":"quill ory","replacement":"Quillory"}],"word_count":2,"duration_seconds":3,"transcription_ms":420,)"
    R"("model":"parakeet-v3","timestamp":"2026-01-02T03:04:00+00:00"})";

TEST(ContractsHistory, TranscriptionRecordKeepsItsWrittenShape) {
    // Optional members are written in two ways. `raw_text`, `transcription_ms` and `model` appear
    // as null when unset, while the correction and dictionary members are left out. The third row
    // shows the edge: an empty `dictionary_trace` is a value and stays, but a null
    // `corrected_text` counts as unset and disappears. Writing those as null would change the
    // shape of records that have no correction.
    run_cases({
        {reread<TranscriptionRecord>, full_record_text, full_record_text},
        {reread<TranscriptionRecord>, R"({"timestamp":"t","duration_seconds":3,"word_count":2,"text":"x","id":"h","future":[1]})",
         R"({"id":"h","text":"x","raw_text":null,"word_count":2,"duration_seconds":3,"transcription_ms":null,"model":null,"timestamp":"t"})"},
        {reread<TranscriptionRecord>, R"({"id":"h","text":"x","word_count":2,"duration_seconds":3,"timestamp":"t","dictionary_trace":[],"corrected_text":null})",
         R"({"id":"h","text":"x","raw_text":null,"dictionary_trace":[],"word_count":2,"duration_seconds":3,"transcription_ms":null,"model":null,"timestamp":"t"})"},
        {reread<TranscriptionRecord>, R"({"id":"h","text":"x","word_count":2,"duration_seconds":12.5,"timestamp":"t"})",
         "error: invalid type: floating point `12.5`, expected u64 at line 1 column 59"},
        {reread<TranscriptionRecord>, R"({"id":"h","text":"x","word_count":-1,"duration_seconds":3,"timestamp":"t"})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 36"},
        {reread<TranscriptionRecord>, R"({"id":"h","text":"x","duration_seconds":3,"timestamp":"t"})",
         "error: missing field `word_count` at line 1 column 58"},
        {reread<UsageStats>, R"({"total_words":0,"total_seconds":0,"total_sessions":0})",
         R"({"total_words":0,"total_seconds":0,"total_sessions":0,"first_used":null,"last_used":null})"},
        {reread<UsageStats>, R"({"total_words":1,"total_seconds":0})", "error: missing field `total_sessions` at line 1 column 35"},
    });
    EXPECT_EQ(platform::json::to_text(HistoryPage{}), R"({"records":[],"total":0,"nextOffset":null,"revision":0})");
    // The inner braces fill the usage totals, and the two numbers after them are the revision and
    // the streak, in that order.
    StatisticsSnapshot statistics{{10, 20, 2, "a", "b"}, 5, 3};
    EXPECT_EQ(platform::json::to_text(statistics),
              R"({"stats":{"total_words":10,"total_seconds":20,"total_sessions":2,"first_used":"a","last_used":"b"},"revision":5,"streak":3})");
}

TEST(ContractsHistoryCorrection, ReadingAndHashStability) {
    // This text is in writing order and has `remember` filled, so its digest also covers the
    // nested record. It is the reference for the variants below.
    const std::string canonical =
        R"({"id":"h1","operationId":"6f1c2a4e-0b8d-4c53-9a61-2f0e8d7b3c15","expectedText":"so quill ory","correctedText":"so Quillory",)"
        R"("remember":{"source":"quill ory","replacement":"Quillory","sourceStart":3}})";
    auto hash_of = [](std::string_view text) {
        auto request = platform::json::from_value<HistoryCorrectionRequest>(nlohmann::json::parse(text));
        EXPECT_TRUE(request) << text << ": " << request.error();
        return request ? history_correction_request_hash(*request) : std::string();
    };
    // The digest is compared with a fixed value, not just with a second run. A change to the
    // canonical text, such as a reordered or added member, would keep all the comparisons between
    // variants true and still be caught here.
    EXPECT_EQ(hash_of(canonical), "e5077e10db5b1a5c44f3e99d8a545643988d6adfd872f9c359ff91793b40fc88");
    // The first variant changes order and spacing and adds unknown members on both levels; the
    // second gives both records as arrays. Neither may change the hash, because the same
    // correction can arrive in different spellings.
    const char* same_as_canonical[] = {
        R"({ "remember" : { "sourceStart" : 3, "replacement" : "Quillory", "source" : "quill ory", "note": 1 },
             "correctedText" : "so Quillory", "expectedText" : "so quill ory",
             "operationId" : "6f1c2a4e-0b8d-4c53-9a61-2f0e8d7b3c15", "id" : "h1", "client" : "web" })",
        R"(["h1","6f1c2a4e-0b8d-4c53-9a61-2f0e8d7b3c15","so quill ory","so Quillory",["quill ory","Quillory",3]])",
    };
    for (const char* text : same_as_canonical) {
        EXPECT_EQ(hash_of(text), hash_of(canonical)) << text;
    }
    const std::string without = R"({"id":"h1","operationId":"op","expectedText":"a","correctedText":"b"})";
    // A second fixed digest covers the form without `remember`. A missing member and an explicit
    // null must hash alike, as the next check shows, while a single changed letter in the
    // corrected text must not.
    EXPECT_EQ(hash_of(without), "dbe44b6146248974695acd49b5c81a32db695c0f4504de07a8ca3136958c1499");
    EXPECT_EQ(hash_of(R"({"id":"h1","operationId":"op","expectedText":"a","correctedText":"b","remember":null})"), hash_of(without));
    EXPECT_NE(hash_of(R"({"id":"h1","operationId":"op","expectedText":"a","correctedText":"c"})"), hash_of(without));

    // A wrong `remember` is refused and not treated as absent, so a request cannot lose part of
    // its meaning unnoticed. `4.0` is refused as a floating point number although its value is
    // whole; the reader goes by how the number is written.
    run_cases({
        {reread_value<HistoryCorrectionRequest>, without, R"({"id":"h1","operationId":"op","expectedText":"a","correctedText":"b","remember":null})"},
        {reread_value<HistoryCorrectionRequest>, R"({"id":"h1","operationId":"op","expectedText":"a","correctedText":"b","remember":["a","b"]})",
         "error: invalid length 2, expected struct RememberCorrection with 3 elements"},
        {reread_value<HistoryCorrectionRequest>, R"({"id":"h1","operationId":"op","expectedText":"a","correctedText":"b","remember":"a"})",
         "error: invalid type: string \"a\", expected struct RememberCorrection"},
        {reread_value<HistoryCorrectionRequest>,
         R"({"id":"h1","operationId":"op","expectedText":"a","correctedText":"b","remember":{"source":"a","replacement":"b","sourceStart":4.0}})",
         "error: invalid type: floating point `4.0`, expected u64"},
        {reread_value<HistoryCorrectionRequest>,
         R"({"id":"h1","operationId":"op","expectedText":"a","correctedText":"b","remember":{"source":"a","replacement":"b","sourceStart":-1}})",
         "error: invalid value: integer `-1`, expected u64"},
        {reread_value<HistoryCorrectionRequest>,
         R"({"id":"h1","operationId":"op","expectedText":"a","correctedText":"b","remember":{"source":"a","sourceStart":1}})",
         "error: missing field `replacement`"},
        {reread_value<HistoryCorrectionRequest>, R"({"id":"h1","operationId":7,"expectedText":"a","correctedText":"b"})",
         "error: invalid type: integer `7`, expected a string"},
        {reread_value<HistoryCorrectionRequest>, R"({"id":"h1","operationId":"op","expectedText":"a"})", "error: missing field `correctedText`"},
    });
}

TEST(ContractsTranscription, TargetsRequestsAndSnapshots) {
    // As with the mutations, `kind` selects the members: a `modelId` beside "cloud" is ignored,
    // and a missing `language` becomes null. In the array form the language needs its place, so
    // `["cloud"]` fails with length 0 of 1.
    run_cases({
        {reread_value<TranscriptionTarget>, R"({"modelId":"parakeet-v3","kind":"local"})", R"({"kind":"local","modelId":"parakeet-v3"})"},
        {reread_value<TranscriptionTarget>, R"({"kind":"cloud"})", R"({"kind":"cloud","language":null})"},
        {reread_value<TranscriptionTarget>, R"({"language":"de","kind":"cloud","modelId":"x"})", R"({"kind":"cloud","language":"de"})"},
        {reread_value<TranscriptionTarget>, R"(["local","whisper-small"])", R"({"kind":"local","modelId":"whisper-small"})"},
        {reread_value<TranscriptionTarget>, R"({"kind":"local"})", "error: missing field `modelId`"},
        {reread_value<TranscriptionTarget>, R"({"modelId":"x"})", "error: missing field `kind`"},
        {reread_value<TranscriptionTarget>, R"({"kind":"remote","modelId":"x"})", "error: unknown variant `remote`, expected `local` or `cloud`"},
        {reread_value<TranscriptionTarget>, R"({"kind":true})", "error: invalid type: boolean `true`, expected variant identifier"},
        {reread_value<TranscriptionTarget>, R"(["cloud"])", "error: invalid length 0, expected struct variant TranscriptionTarget::Cloud with 1 element"},
        {reread_value<SelectTranscriptionRequest>, R"({"requestId":"r1","target":{"kind":"cloud","language":"fr"}})",
         R"({"requestId":"r1","target":{"kind":"cloud","language":"fr"}})"},
        {reread_value<SelectTranscriptionRequest>, R"({"requestId":5,"target":{"kind":"cloud"}})", "error: invalid type: integer `5`, expected a string"},
        {reread_value<SelectTranscriptionRequest>, R"({"requestId":"r"})", "error: missing field `target`"},
    });
    TranscriptionSnapshot idle{3, TranscriptionTarget::local("parakeet-v3"), "parakeet-v3", std::nullopt, std::nullopt, false,
                               TranscriptionReadiness::unavailable, std::nullopt};
    // Unset values are written as null instead of being left out, so a reader of the snapshot
    // finds the same members in each state.
    EXPECT_EQ(platform::json::to_text(idle),
              R"({"revision":3,"configuredTarget":{"kind":"local","modelId":"parakeet-v3"},"preferredLocalModelId":"parakeet-v3",)"
              R"("preferredCloudLanguage":null,"activeTarget":null,"setupComplete":false,"readiness":"unavailable","operation":null})");
    // A failed operation with all its optional parts present. In the text, states and phases are
    // spelled with underscores but the recovery with a hyphen, "resolve-locally", so the spellings
    // cannot be derived by one common rule.
    ModelOperation failed{"op", "r1", ModelOperationState::failed, ModelOperationPhase::waiting_for_recording,
                          TranscriptionTarget::cloud("en"), ModelProgress{5, 10},
                          NativeError{"MODEL_UNKNOWN", "Unknown model", Recovery::resolve_locally}};
    const std::string failed_text =
        R"({"id":"op","requestId":"r1","state":"failed","phase":"waiting_for_recording","target":{"kind":"cloud","language":"en"},)"
        R"("progress":{"downloaded":5,"total":10},"error":{"code":"MODEL_UNKNOWN","message":"Unknown model","recovery":"resolve-locally"}})";
    EXPECT_EQ(platform::json::to_text(failed), failed_text);
    // Comparing the read result directly with the record holds only if the read succeeded and the
    // value is equal, so no separate check for success is needed.
    EXPECT_EQ(platform::json::from_text<ModelOperation>(failed_text), failed);
    TranscriptionSnapshot busy = idle;
    // A cloud target without a language is still a target. It must be written as an object with a
    // null language and read back as such, not as a missing `activeTarget`.
    busy.active_target = TranscriptionTarget::cloud(std::nullopt);
    busy.operation = failed;
    EXPECT_EQ(platform::json::from_text<TranscriptionSnapshot>(platform::json::to_text(busy)), busy);

    struct CatalogCase {
        double size;
        const char* text;
    };
    // A whole number keeps its decimal part, so 640 is written as `640.0`. NaN and infinity have
    // no JSON form and become null, which keeps the rest of the entry valid JSON.
    const CatalogCase catalog[] = {{640.0, "640.0"}, {1.5, "1.5"}, {std::nan(""), "null"},
                                   {std::numeric_limits<double>::infinity(), "null"}};
    for (const auto& c : catalog) {
        EXPECT_EQ(platform::json::to_text(ModelCatalogEntry{"parakeet-v3", "Parakeet V3", c.size, true}),
                  std::string(R"({"name":"parakeet-v3","display_name":"Parakeet V3","size_mb":)") + c.text + R"(,"downloaded":true})");
    }
}

TEST(ContractsAccountAndPreferences, WritersAndEnumerationReaders) {
    AuthSnapshot signed_out{4, 9, AuthStatus::session_expired, false, std::nullopt, std::nullopt, std::nullopt, false};
    EXPECT_EQ(platform::json::to_text(signed_out),
              R"({"sessionGeneration":4,"stateRevision":9,"status":"session_expired","isAuthenticated":false,"user":null,"error":null,"tokenExpiryMs":null,"hasRefreshToken":false})");
    // The counterpart of the signed-out snapshot, with each optional member set. The negative
    // expiry shows that this time is signed, unlike the two counters at the start.
    AuthSnapshot signed_in{5, 10, AuthStatus::authenticated, true, AuthUser{"u1", "a@b.c", true, {"user", "beta"}}, "x", -1500, true};
    const std::string signed_in_text =
        R"({"sessionGeneration":5,"stateRevision":10,"status":"authenticated","isAuthenticated":true,)"
        R"("user":{"id":"u1","email":"a@b.c","emailVerified":true,"roles":["user","beta"]},"error":"x","tokenExpiryMs":-1500,"hasRefreshToken":true})";
    EXPECT_EQ(platform::json::to_text(signed_in), signed_in_text);
    EXPECT_EQ(platform::json::from_text<AuthSnapshot>(signed_in_text), signed_in);

    NativeError error{"POLISH_FAILED", "Polish failed", Recovery::resolve_locally};
    EXPECT_EQ(platform::json::to_text(error), R"({"code":"POLISH_FAILED","message":"Polish failed","recovery":"resolve-locally"})");
    // The ordered value keeps the writing order, so its dump equals the direct text. For the
    // sorted value of to_value this holds only where the writing order happens to be alphabetical.
    EXPECT_EQ(platform::json::to_ordered_value(error).dump(), platform::json::to_text(error));

    // The flags are a run of unnamed booleans, so the expected text also guards against two of
    // them changing places.
    PreferencesSnapshot preferences{2, PillStyle::logo_only_monochrome, WidgetVisibility::recording, true, false, false, true};
    EXPECT_EQ(platform::json::to_text(preferences),
              R"({"revision":2,"pillStyle":"logo-only-monochrome","widgetVisibility":"recording","widgetLocked":true,"followCursor":false,"cursorFollowSupported":false,"analyticsEnabled":true})");

    // An enumeration is read from its exact spelling or from an object with that spelling as its
    // one key and null as the value. A value other than null or a second key is refused. Letter
    // case and hyphens count: "resolve_locally" is not accepted for "resolve-locally".
    run_cases({
        {reread_value<PillStyle>, R"("logo-only")", R"("logo-only")"},
        {reread_value<PillStyle>, R"({"logo-only":null})", R"("logo-only")"},
        {reread_value<PillStyle>, R"("Logo-Only")",
         "error: unknown variant `Logo-Only`, expected one of `logo-and-text`, `logo-only`, `logo-only-monochrome`"},
        {reread_value<PillStyle>, R"({"logo-only":true})", "error: invalid type: boolean `true`, expected null"},
        {reread_value<PillStyle>, R"({"logo-only":null,"logo-and-text":null})", "error: invalid value: map, expected map with a single key"},
        {reread_value<PillStyle>, "2", "error: invalid type: integer `2`, expected enum PillStyle"},
        {reread_value<WidgetVisibility>, R"("always")", R"("always")"},
        {reread_value<WidgetVisibility>, R"("never")", "error: unknown variant `never`, expected one of `hidden`, `recording`, `always`"},
        {reread_value<Recovery>, R"("resolve_locally")",
         "error: unknown variant `resolve_locally`, expected one of `retry`, `reauthenticate`, `resolve-locally`, `none`"},
    });
}

TEST(ContractsAnalytics, CaptureReportsAreStrict) {
    // Unknown members are refused here, whereas vocabulary and history records drop them. A report
    // therefore cannot carry more than the three listed members, and `event` and `screen` accept
    // only the listed names. Leaving out `screen` or `succeeded` is allowed and is written as
    // null.
    run_cases({
        {reread_value<AnalyticsCapture>, R"({"event":"screen_viewed","screen":"history"})",
         R"({"event":"screen_viewed","screen":"history","succeeded":null})"},
        {reread_value<AnalyticsCapture>, R"({"event":"update_failed","succeeded":false})",
         R"({"event":"update_failed","screen":null,"succeeded":false})"},
        {reread_value<AnalyticsCapture>, R"(["update_installed",null,true])", R"({"event":"update_installed","screen":null,"succeeded":true})"},
        {reread_value<AnalyticsCapture>, R"(["update_installed",null])", "error: invalid length 2, expected struct AnalyticsCapture with 3 elements"},
        {reread_value<AnalyticsCapture>, R"({"screen":"home"})", "error: missing field `event`"},
        {reread_value<AnalyticsCapture>, R"({"event":"screen_viewed","extra":null})",
         "error: unknown field `extra`, expected one of `event`, `screen`, `succeeded`"},
        {reread_value<AnalyticsCapture>, R"({"event":"screen_viewed","screen":"profile"})",
         "error: unknown variant `profile`, expected one of `home`, `history`, `dictionary`, `shortcuts`, `settings`"},
        {reread_value<AnalyticsCapture>, R"({"event":"app_opened"})",
         "error: unknown variant `app_opened`, expected one of `screen_viewed`, `onboarding_completed`, `model_selection`, "
         "`dictionary_changed`, `history_corrected`, `update_available`, `update_install_started`, `update_installed`, `update_failed`"},
        {reread_value<AnalyticsCapture>, R"({"event":"update_failed","succeeded":"no"})",
         "error: invalid type: string \"no\", expected a boolean"},
    });
}

// `revision` is the largest unsigned 32-bit value, so one more must fail. In `data` the member `b`
// stands before `a` on purpose: the free-form part has to keep the order it arrived in, and a
// sorted value would swap the two.
constexpr std::string_view entity_text =
    R"({"entityId":"t1","kind":"term","revision":4294967295,"deleted":false,"data":{"id":"t1","nested":[1,{"b":null,"a":2.5}]},)"
    R"("updatedAt":"2026-01-02T03:04:05+00:00","cursor":"c9"})";

TEST(ContractsVocabularySync, EntitiesConflictsAndStatus) {
    const std::string entity(entity_text);
    // Makes a variant of the entity by replacing the first occurrence of `from`. That text must
    // occur in the constant: otherwise find returns npos and replace throws std::out_of_range, so
    // a changed constant shows up as a failing test rather than as an unmodified row.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string text = entity;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // `data` may be null but must be present, so a deleted or empty entity has to say so. An
    // unknown `kind` is carried through, while an unknown member is refused. The revision is
    // checked against 32 bits: 4294967296 is out of range, as is -1. In a conflict either side may
    // be missing and is written as null, but a side that is present must be a complete entity.
    run_cases({
        {reread<SyncEntity>, entity, entity},
        {reread<SyncEntity>, with(R"({"id":"t1","nested":[1,{"b":null,"a":2.5}]})", "null"), with(R"({"id":"t1","nested":[1,{"b":null,"a":2.5}]})", "null")},
        {reread<SyncEntity>, with(R"("kind":"term")", R"("kind":"widget")"), with(R"("kind":"term")", R"("kind":"widget")")},
        {reread<SyncEntity>, with(R"("cursor":"c9")", R"("cursor":"c9","extra":1)"),
         "error: unknown field `extra`, expected one of `entityId`, `kind`, `revision`, `deleted`, `data`, `updatedAt`, `cursor` at line 1 column 183"},
        {reread<SyncEntity>, with("4294967295", "4294967296"), "error: invalid value: integer `4294967296`, expected u32 at line 1 column 52"},
        {reread<SyncEntity>, with("4294967295", "-1"), "error: invalid value: integer `-1`, expected u32 at line 1 column 44"},
        {reread<SyncEntity>, with(R"(,"cursor":"c9")", ""), "error: missing field `cursor` at line 1 column 160"},
        {reread<SyncEntity>, with(R"("data":{"id":"t1","nested":[1,{"b":null,"a":2.5}]},)", ""), "error: missing field `data` at line 1 column 123"},
        {reread<SyncEntity>, with(R"("deleted":false)", R"("deleted":"false")"),
         "error: invalid type: string \"false\", expected a boolean at line 1 column 70"},
        {reread<SyncConflict>, R"({"entityId":"t1","remote":)" + entity + "}", R"({"entityId":"t1","local":null,"remote":)" + entity + "}"},
        {reread<SyncConflict>, R"({"entityId":"t1","local":{"entityId":"t1"}})", "error: missing field `kind` at line 1 column 42"},
        {reread<SyncConflict>, R"({"local":null})", "error: missing field `entityId` at line 1 column 14"},
    });
    // The default status writes nulls for the account, the time and the error, and an empty list
    // for the conflicts, so all eight members are present before any sync has run.
    EXPECT_EQ(platform::json::to_text(VocabularySyncStatus{}),
              R"({"authenticated":false,"accountId":null,"enabled":false,"pending":0,"conflicts":[],"lastSyncedAt":null,"error":null,"setAside":0})");
    EXPECT_EQ(platform::json::to_text(VocabularySyncEnablePreview{3, 2, 1}), R"({"localTermCount":3,"localRuleCount":2,"localProfileCount":1})");
}

TEST(ContractsPage, CountersSaturateOnlyForThePage) {
    // The page reads numbers as doubles, which hold every integer exactly only up to 2^53 - 1 =
    // 9007199254740991. ipc_body caps larger counters at that value, while to_text writes them in
    // full.
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // The three counters are the 64-bit maximum, one below it, and 2^53, which is just one above
    // the cap. All three must be capped for the page and stay distinct in the stored text.
    HistoryPage page{{}, huge, huge - 1, (std::uint64_t{1} << 53)};
    EXPECT_EQ(platform::json::ipc_body(page),
              R"({"records":[],"total":9007199254740991,"nextOffset":9007199254740991,"revision":9007199254740991})");
    EXPECT_EQ(platform::json::to_text(page),
              R"({"records":[],"total":18446744073709551615,"nextOffset":18446744073709551614,"revision":9007199254740992})");
    // Covers the edge from the other side: the cap itself and the value one below it pass
    // unchanged. It also shows that the capping reaches counters in a nested record.
    StatisticsSnapshot statistics{{huge, 9007199254740991ULL, 9007199254740990ULL, std::nullopt, std::nullopt}, 1, huge};
    EXPECT_EQ(platform::json::ipc_body(statistics),
              R"({"stats":{"total_words":9007199254740991,"total_seconds":9007199254740991,"total_sessions":9007199254740990,)"
              R"("first_used":null,"last_used":null},"revision":1,"streak":9007199254740991})");
    // The signed expiry is written as it is, even at the lowest 64-bit value. The cap applies to
    // the unsigned counters, so a large negative time still reaches the page with all its digits.
    AuthSnapshot auth{huge, 2, AuthStatus::idle, false, std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::min(), false};
    EXPECT_EQ(platform::json::ipc_body(auth),
              R"({"sessionGeneration":9007199254740991,"stateRevision":2,"status":"idle","isAuthenticated":false,"user":null,"error":null,)"
              R"("tokenExpiryMs":-9223372036854775808,"hasRefreshToken":false})");
    // A stored record keeps its exact values and reads back identically.
    TranscriptionRecord stored{.id = "h", .text = "t", .dictionary_revision = huge, .word_count = huge, .timestamp = "x"};
    auto back = platform::json::from_text<TranscriptionRecord>(platform::json::to_text(stored));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, stored);
}

// Every reader: what this library writes reads back identically (compact,
// pretty and through a generic value), and truncated, garbage or corrupted
// input is refused with an error, never a crash.
template <class T>
void check_reader(const T& sample) {
    // The trace adds the sample's text to each failure below, since the same lines run for many
    // types. A failing ASSERT leaves only this function, so the caller goes on to the next sample.
    SCOPED_TRACE(platform::json::to_text(sample));
    const std::string text = platform::json::to_text(sample);
    // The page form is included, so counters in a sample must not exceed 2^53 - 1. A larger one
    // would be capped in that form, and the comparison with the sample would fail.
    for (const std::string& written : {text, platform::json::to_pretty_text(sample), platform::json::ipc_body(sample)}) {
        auto back = platform::json::from_text<T>(written);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, sample);
    }
    // The ordered generic value: the sorted one would reorder the members of
    // a sync entity's free-form data.
    auto generic = platform::json::from_value<T>(platform::json::to_ordered_value(sample));
    ASSERT_TRUE(generic) << generic.error();
    EXPECT_EQ(*generic, sample);

    // Cuts the text at each length from 0 to one short of the end. This works because the samples
    // are written as objects or quoted strings, which are incomplete until their last character. A
    // type written as a bare number could not be used here, since the first digit of `12` is
    // itself valid.
    for (std::size_t length = 0; length < text.size(); ++length) {
        auto read = platform::json::from_text<T>(std::string_view(text).substr(0, length));
        ASSERT_FALSE(read) << text.substr(0, length);
        EXPECT_FALSE(read.error().empty());
    }
    // The list covers broken syntax, a zero byte, bytes that are not UTF-8, unclosed deep nesting
    // and extra characters after a complete text. The last few are valid JSON that fits no sample
    // type, so they test the type checks and not the parser. A new type that accepts `0`, `true`
    // or "x" would need another list.
    const std::string garbage[] = {"", " ", "nul", "{", "}", "[", "]", "{\"", "{}}", "[[]", "\"\\u12\"", "tru", "01", "-",
                                   std::string(1, '\0'), "\xff\xfe\xfd", std::string(300, '['), text + ",", text + "x", "{,}",
                                   "0", "true", "\"x\"", "[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]"};
    for (const auto& input : garbage) {
        auto read = platform::json::from_text<T>(input);
        EXPECT_FALSE(read) << input;
    }
    // The same idea without a parser in front: these values are well-formed, so from_value itself
    // has to refuse the wrong type or the wrong number of elements.
    for (const nlohmann::json& value : {nlohmann::json(), nlohmann::json(1.5), nlohmann::json("x"), nlohmann::json::array({1, "a"}),
                                        nlohmann::json::array()}) {
        EXPECT_FALSE(platform::json::from_value<T>(value)) << value.dump();
    }
    // Corrupted copies: whatever still reads must write a text that reads
    // back to the same record.
    std::mt19937 random(12345);
    // The characters are those that carry structure, numbers and literals in JSON, so an edit
    // often reaches the reader's special cases. The generator starts from a fixed seed, and its
    // sequence is defined by the C++ standard, so a failing round fails again on the next run.
    const char replacements[] = "{}[]\",:0-1.e nulltrfa\\";
    for (int round = 0; round < 300; ++round) {
        std::string corrupted = text;
        int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            // One to three positions are overwritten, so the length stays the same; a position may
            // be hit twice. The `- 1` leaves out the zero byte that ends the array of
            // replacements.
            corrupted[random() % corrupted.size()] = replacements[random() % (sizeof replacements - 1)];
        }
        auto read = platform::json::from_text<T>(corrupted);
        // Some edits give another valid record: turning "p1" into "p0" in the scope sample merely
        // names a different profile. No fixed result can be expected then, so the check is that
        // writing and reading again gives the same record. Otherwise the edit must lead to an
        // error with a text.
        if (read) {
            auto again = platform::json::from_text<T>(platform::json::to_text(*read));
            ASSERT_TRUE(again) << corrupted;
            EXPECT_EQ(*again, *read) << corrupted;
        } else {
            EXPECT_FALSE(read.error().empty());
        }
    }
}

TEST(ContractsReaders, EveryRecordRoundTripsAndRefusesBadInput) {
    // The small records are built first and reused inside the larger ones, so nested reading is
    // tested with filled members instead of defaults.
    const VocabularyScope scope{"en", "p1"};
    const VocabularyContext context{"en", "org.example.Editor"};
    const VocabularyTerm term{"t1", "Quillory", "product", scope, true, true, false, "2026-01-02T03:04:05.123+00:00", "u"};
    // The replacement contains a quotation mark and a newline, which forces escapes into the text.
    // The prefix and corruption checks then also cut and damage escape sequences.
    const VocabularyRule rule{"r1", "t1", "quill", "quill ory", "Quil\"lory\n", {}, VocabularyMatchMode::normalized_phrase,
                              true, false, true, "reviewed-suggestion", "c", "u"};
    const VocabularyProfile profile{"p1", "Editors", {"code", "vim"}};
    const VocabularyPreferences preferences{true, false, true, false, true};
    const VocabularyEvidence evidence{"h1", "so quill ory", "quill ory", "Quillory", 3, 12, "parakeet-v3", context, true, "o"};
    // The list holds two equal entries, so the separator between array elements is covered and
    // duplicates must survive the round trip.
    const VocabularySuggestion suggestion{"s1", "a", "b", scope, "snoozed", 1, 2, 3, "l", "2026-02-01T00:00:00+00:00", {evidence, evidence}};
    const VocabularyDeletedItem deleted{"d1", "rule", "quill ory", "t"};
    const VocabularyChange change{"r1", 3, 12, 3, 11, "quill ory", "Quillory"};
    // The result is used without a check, so this constant must stay readable. The history test
    // reads the same text and names the reason if it is not.
    const TranscriptionRecord history_entry = *platform::json::from_text<TranscriptionRecord>(full_record_text);
    const SyncEntity entity = *platform::json::from_text<SyncEntity>(entity_text);
    const NativeError error{"MODEL_UNKNOWN", "Unknown model", Recovery::reauthenticate};
    // All optional parts are set at once, including an error beside a running state. The reader
    // checks the members one by one and does not judge whether the combination makes sense.
    const ModelOperation operation{"op", "r1", ModelOperationState::running, ModelOperationPhase::downloading,
                                   TranscriptionTarget::local("parakeet-v3"), ModelProgress{1, 2}, error};

    check_reader(scope);
    check_reader(context);
    check_reader(term);
    check_reader(rule);
    check_reader(profile);
    check_reader(preferences);
    check_reader(evidence);
    check_reader(suggestion);
    check_reader(deleted);
    check_reader(change);
    // Enumerations go through the same checks as records. Their text is a quoted name, so a cut
    // text lacks its closing quote and is refused.
    check_reader(VocabularyMatchMode::literal);
    check_reader(VocabularySnapshot{"local", 7, {term}, {rule}, {suggestion}, {profile}, {deleted}, {"w"}, preferences});
    check_reader(VocabularyQuery{"words", "name", "q", 20, 10, false});
    check_reader(VocabularyPage{"local", 7, 25, 10, {term}, {rule}, {suggestion}, {deleted}});
    check_reader(VocabularyPreview{"so Quillory", 7, {change}, {"w"}});
    check_reader(VocabularyImportPreview{{term}, {rule}, {"w"}, {profile}});
    // One sample for each of the eleven kinds. The list is written by hand, so a new kind is not
    // covered until it gets a line here. The review sample uses an empty replacement, which must
    // come back as an empty string and not as unset.
    for (const auto& mutation : std::vector<VocabularyMutation>{
             {VocabularyMutation::SaveWord{term, {"quill ory", "quilory"}}},
             {VocabularyMutation::UpsertTerm{term}},
             {VocabularyMutation::UpsertRule{rule}},
             {VocabularyMutation::UpsertProfile{profile}},
             {VocabularyMutation::SetEnabled{{"t1", "r1"}, true}},
             {VocabularyMutation::Delete{{"t1"}}},
             {VocabularyMutation::Restore{{"t1"}}},
             {VocabularyMutation::ReviewSuggestion{"s1", "remember", ""}},
             {VocabularyMutation::ClearLearnedData{true}},
             {VocabularyMutation::SetPreferences{preferences}},
             {VocabularyMutation::Import{{term}, {rule}, {profile}}},
         }) {
        check_reader(mutation);
    }
    check_reader(VocabularyMutationRequest{"local", "6f1c2a4e-0b8d-4c53-9a61-2f0e8d7b3c15", 7, {VocabularyMutation::Delete{{"t1"}}}});
    check_reader(history_entry);
    // `first_used` is set and `last_used` is not, so one record covers both states of an optional
    // text.
    check_reader(UsageStats{10, 20, 2, "a", std::nullopt});
    check_reader(HistoryPage{{history_entry, history_entry}, 2, std::nullopt, 4});
    check_reader(StatisticsSnapshot{{10, 20, 2, "a", "b"}, 5, 3});
    check_reader(RememberCorrection{"quill ory", "Quillory", 3});
    check_reader(HistoryCorrectionRequest{"h1", "op", "so quill ory", "so Quillory", RememberCorrection{"quill ory", "Quillory", 3}});
    check_reader(TranscriptionTarget::cloud("de"));
    check_reader(SelectTranscriptionRequest{"r1", TranscriptionTarget::local("whisper-small")});
    check_reader(ModelProgress{5, 10});
    check_reader(operation);
    // The active target is a cloud target without a language, nested in an optional member. It
    // must read back as a present target and not collapse into an empty one.
    check_reader(TranscriptionSnapshot{3, TranscriptionTarget::local("a"), "a", "en", TranscriptionTarget::cloud(std::nullopt), true,
                                       TranscriptionReadiness::ready, operation});
    // The size has a fraction that a double holds exactly and is finite. NaN would not do as a
    // sample: it is written as null and is not equal to itself.
    check_reader(ModelCatalogEntry{"parakeet-v3", "Parakeet V3", 640.5, false});
    check_reader(error);
    check_reader(AuthUser{"u1", "a@b.c", false, {}});
    // The expiry of 1.7 trillion lies far below 2^53 - 1, and the two counters are small, so the
    // page form reads back to the same record.
    check_reader(AuthSnapshot{5, 10, AuthStatus::authenticated, true, AuthUser{"u1", "a@b.c", true, {"user"}}, "x", 1700000000000, true});
    check_reader(PreferencesSnapshot{2, PillStyle::logo_only, WidgetVisibility::hidden, true, true, false, true});
    check_reader(PillStyle::logo_and_text);
    check_reader(WidgetVisibility::always);
    check_reader(AnalyticsCapture{AnalyticsEvent::screen_viewed, AnalyticsScreen::dictionary, true});
    check_reader(entity);
    // This conflict has only the local side and the one in the status below only the remote side,
    // so each optional entity is tested both set and unset.
    check_reader(SyncConflict{"t1", entity, std::nullopt});
    // The last member, `setAside`, is not given and keeps its default of 0; the other seven are
    // filled.
    check_reader(VocabularySyncStatus{true, "acc", true, 3, {SyncConflict{"t1", std::nullopt, entity}}, "t", "boom"});
    check_reader(VocabularySyncEnablePreview{3, 2, 1});
}

}  // namespace
