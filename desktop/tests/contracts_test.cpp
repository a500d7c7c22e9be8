// The shared records: their JSON forms, the refusals of their readers, the
// hashes of correction and mutation requests, scope matching and the
// counters sent to the page.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "contracts/vocabulary.h"
#include "contracts/vocabulary_mutation.h"
#include "contracts/vocabulary_views.h"

namespace {

using namespace quillory_contracts;

// Reads `text` as a T and writes it back: the canonical text, or the refusal.
template <class T>
std::string reread(std::string_view text) {
    auto read = platform::json::from_text<T>(text);
    return read ? platform::json::to_text(*read) : "error: " + read.error();
}

// The same through a generic value, as command arguments arrive.
template <class T>
std::string reread_value(std::string_view text) {
    auto read = platform::json::from_value<T>(nlohmann::json::parse(text));
    return read ? platform::json::to_text(*read) : "error: " + read.error();
}

struct Case {
    std::string (*reader)(std::string_view);
    std::string_view input;
    std::string_view expected;  // canonical text, or "error: ..." refusal
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(c.reader(c.input), c.expected) << c.input;
    }
}

constexpr std::string_view term_text =
    R"({"id":"t1","preferredSpelling":"Quillory","category":null,"scope":{"language":"en","profileId":null},)"
    R"("enabled":true,"recognitionHint":true,"priority":false,"createdAt":"2026-01-02T03:04:05.123+00:00",)"
    R"("updatedAt":"2026-01-02T03:04:05+00:00"})";
constexpr std::string_view rule_text =
    R"({"id":"r1","termId":null,"name":"q","original":"quill ory","replacement":"Quillory",)"
    R"("scope":{"language":null,"profileId":"p1"},"matchMode":"normalizedPhrase","caseSensitive":false,)"
    R"("protectStructuredText":true,"enabled":true,"provenance":"manual","createdAt":"a","updatedAt":"b"})";
constexpr std::string_view evidence_text =
    R"({"historyId":"h1","sentence":"so quill ory is","original":"quill ory","replacement":"Quillory",)"
    R"("sourceStart":3,"sourceEnd":12,"model":null,"context":{"language":"en","applicationId":"code"},)"
    R"("explicitCorrection":true,"observedAt":"2026-01-02T03:04:05+00:00"})";

TEST(ContractsVocabulary, RecordsRoundTripInTableOrder) {
    const std::string suggestion = std::string(R"({"id":"s1","original":"a","replacement":"b",)") +
        R"("scope":{"language":null,"profileId":null},"state":"snoozed","distinctDictations":2,"occurrences":3,)" +
        R"("explicitCorrections":1,"lastSeen":"x","snoozedUntil":"y","evidence":[)" + std::string(evidence_text) + "]}";
    const std::string rule_with_term = std::string(rule_text).replace(rule_text.find("null"), 4, "\"t1\"");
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
    EXPECT_EQ(text.find(' '), std::string::npos);

    auto term = platform::json::from_text<VocabularyTerm>(term_text);
    ASSERT_TRUE(term);
    EXPECT_EQ(platform::json::to_value(*term).dump(),
              R"({"category":null,"createdAt":"2026-01-02T03:04:05.123+00:00","enabled":true,"id":"t1",)"
              R"("preferredSpelling":"Quillory","priority":false,"recognitionHint":true,)"
              R"("scope":{"language":"en","profileId":null},"updatedAt":"2026-01-02T03:04:05+00:00"})");
    VocabularyProfile profile{"p", "n", {"a"}};
    EXPECT_EQ(platform::json::to_value(profile).dump(), R"({"applicationIds":["a"],"id":"p","name":"n"})");
}

TEST(ContractsVocabulary, ScopeMatching) {
    const std::vector<VocabularyProfile> profiles = {{"editors", "Editors", {"code", "vim"}}, {"empty", "Empty", {}}};
    struct ScopeCase {
        VocabularyScope scope;
        VocabularyContext context;
        bool applies;
    };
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

constexpr std::string_view preferences_text =
    R"({"correctionsEnabled":true,"syncEnabled":false,"learningEnabled":true,"recognitionHintsEnabled":true,"cloudHintsEnabled":false})";

TEST(ContractsVocabularyViews, SnapshotQueryPageImportPreview) {
    const std::string snapshot = std::string(R"({"libraryId":"local","revision":7,"terms":[)") + std::string(term_text) +
        R"(],"rules":[)" + std::string(rule_text) +
        R"(],"suggestions":[],"profiles":[],"deletedItems":[{"id":"d","kind":"rule","label":"x","deletedAt":"t"}],"migrationWarnings":["w"],"preferences":)" +
        std::string(preferences_text) + "}";
    const std::string empty_snapshot_tail = std::string(R"("terms":[],"rules":[],"suggestions":[],"profiles":[],"deletedItems":[],"migrationWarnings":[],"preferences":)") +
        std::string(preferences_text) + "}";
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
    const PageCase pages[] = {
        {0, 10, 25, 10}, {20, 10, 25, std::nullopt}, {20, 10, 31, 30}, {0, 10, 10, std::nullopt},
        {0, 10, 0, std::nullopt}, {UINT64_MAX - 5, 10, UINT64_MAX, std::nullopt}, {5, 10, 16, 15},
    };
    for (const auto& p : pages) {
        EXPECT_EQ(next_page_offset(p.offset, p.limit, p.total), p.next) << p.offset << "+" << p.limit << " of " << p.total;
    }
    VocabularyPage review{"local", 3, 1, std::nullopt, {}, {}, {}, {}};
    EXPECT_EQ(platform::json::to_text(review),
              R"({"libraryId":"local","revision":3,"total":1,"nextOffset":null,"terms":[],"rules":[],"suggestions":[],"deletedItems":[]})");
    VocabularyPreview preview{"Quillory", 4, {}, {"Correction output limit reached"}};
    EXPECT_EQ(platform::json::to_text(preview), R"({"text":"Quillory","revision":4,"changes":[],"warnings":["Correction output limit reached"]})");
    VocabularySnapshot empty;
    EXPECT_EQ(platform::json::to_text(empty),
              R"({"libraryId":"","revision":0,"terms":[],"rules":[],"suggestions":[],"profiles":[],"deletedItems":[],"migrationWarnings":[],)"
              R"("preferences":{"correctionsEnabled":false,"syncEnabled":false,"learningEnabled":false,"recognitionHintsEnabled":false,"cloudHintsEnabled":false}})");
}

TEST(ContractsVocabularyMutation, ReadsEveryVariantAndWritesKindFirst) {
    const std::string term(term_text);
    const std::string rule(rule_text);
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
    const std::string mutation = R"({"kind":"delete","ids":["a"]})";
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

}  // namespace
