// The shared records: their JSON forms, the refusals of their readers, the
// hashes of correction and mutation requests, scope matching and the
// counters sent to the page.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "contracts/vocabulary.h"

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

}  // namespace
