// A library written out as a JSON backup or a CSV file and read back into an
// import preview, on real library databases.

#include <gtest/gtest.h>

#include "platform/json/record.h"
#include "vocabulary/v2.h"
#include "vocabulary_support.h"

namespace {

using namespace vocabulary_test;
using vocabulary::VocabularyV2Repository;

// A library with one profile, a word scoped to it and that word's rule.
std::shared_ptr<VocabularyV2Repository> filled_library() {
    auto library = open_library("filled");
    VocabularyProfile profile;
    profile.id = vocabulary::v2::uuid();
    profile.name = "Editors";
    profile.application_ids = {"org.gnome.TextEditor"};
    auto word = term("Quillory");
    word.id = vocabulary::v2::uuid();
    word.scope.profile_id = profile.id;
    auto correction = rule("quill ory", "Quillory", VocabularyMatchMode::normalized_phrase);
    correction.id = vocabulary::v2::uuid();
    correction.term_id = word.id;
    auto imported = library->mutate(request(0, VocabularyMutation::Import{{word}, {correction}, {profile}}));
    EXPECT_TRUE(imported) << imported.error();
    return library;
}

TEST(VocabularyExchange, JsonBackupRoundTripsWithFreshIds) {
    auto source = filled_library();
    const auto exported = source->export_text("json");
    ASSERT_TRUE(exported) << exported.error();
    const std::string backup = *exported;
    EXPECT_TRUE(backup.starts_with("{\n  \"format\": \"quillory-vocabulary\",\n  \"profiles\": [\n    {\n"))
        << backup.substr(0, 80);
    EXPECT_NE(backup.find("\n  \"version\": 2,\n  \"warnings\": []\n}"), std::string::npos);
    EXPECT_NE(backup.find("\"applicationIds\": [\n"), std::string::npos) << "members in name order at every depth";
    EXPECT_LT(backup.find("\"caseSensitive\""), backup.find("\"createdAt\""));
    EXPECT_NE(backup.back(), '\n');

    auto target = open_library("target");
    const auto read = target->import_preview(backup, "json");
    ASSERT_TRUE(read) << read.error() << "\n" << backup;
    const auto& preview = *read;
    const auto stored = source->snapshot().value();
    ASSERT_EQ(preview.profiles.size(), 1u);
    ASSERT_EQ(preview.terms.size(), 1u);
    ASSERT_EQ(preview.rules.size(), 1u);
    EXPECT_TRUE(preview.warnings.empty());
    EXPECT_NE(preview.profiles[0].id, stored.profiles[0].id);
    EXPECT_NE(preview.terms[0].id, stored.terms[0].id);
    EXPECT_NE(preview.rules[0].id, stored.rules[0].id);
    EXPECT_EQ(preview.terms[0].scope.profile_id, std::optional<std::string>(preview.profiles[0].id));
    EXPECT_EQ(preview.rules[0].term_id, std::optional<std::string>(preview.terms[0].id));
    EXPECT_EQ(preview.rules[0].original, "quill ory");
    EXPECT_TRUE(preview.rules[0].enabled);
    EXPECT_EQ(target->snapshot().value().revision, 0u) << "a preview changes nothing";

    // Into a library that already corrects the phrase: it comes back paused.
    auto holder = open_library("holder");
    auto same = rule("Quill  Ory", "Quillory", VocabularyMatchMode::normalized_phrase);
    same.id = vocabulary::v2::uuid();
    ASSERT_TRUE(holder->mutate(request(0, VocabularyMutation::UpsertRule{same})));
    const auto again = holder->import_preview(backup, "json").value();
    EXPECT_TRUE(again.rules.empty()) << "the same correction is not added twice";
    EXPECT_EQ(again.warnings, std::vector<std::string>{"Skipped 1 duplicate correction."});

    const auto empty = open_library("empty")->export_text("json").value();
    EXPECT_EQ(empty, "{\n  \"format\": \"quillory-vocabulary\",\n  \"profiles\": [],\n  \"rules\": [],\n  \"terms\": [],\n"
                     "  \"version\": 2,\n  \"warnings\": []\n}");
}

TEST(VocabularyExchange, JsonBackupsOfOtherShapesAsATable) {
    auto library = open_library("json-table");
    const std::string lists = R"("terms":[],"rules":[],"warnings":["from file"])";
    struct Case {
        std::string content;
        std::string failure;  // empty: accepted
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"{" + lists + "}", "", {"from file", "Imported an earlier unversioned backup."}},
        {R"({"terms":[],"rules":[],"warnings":[],"profiles":[]})", "", {"Imported an earlier unversioned backup."}},
        {R"({"format":"quillory-vocabulary","version":2,)" + lists + "}", "", {"from file"}},
        {R"({"terms":[],"rules":[]})", "Invalid dictionary JSON backup", {}},
        {"{not json", "Invalid dictionary JSON backup", {}},
        {R"({"format":"quillory-vocabulary","version":3,)" + lists + "}",
         "Unsupported dictionary backup format or version", {}},
        {R"({"format":"quillory-vocabulary","version":2.0,)" + lists + "}",
         "Unsupported dictionary backup format or version", {}},
        {R"({"format":"quillory-vocabulary","version":"2",)" + lists + "}",
         "Unsupported dictionary backup format or version", {}},
        {R"({"format":"other-vocabulary","version":2,)" + lists + "}",
         "Unsupported dictionary backup format or version", {}},
    };
    for (const auto& c : cases) {
        auto preview = library->import_preview(c.content, "json");
        if (c.failure.empty()) {
            ASSERT_TRUE(preview) << c.content << ": " << preview.error();
            EXPECT_EQ(preview->warnings, c.warnings) << c.content;
        } else {
            ASSERT_FALSE(preview) << c.content;
            EXPECT_EQ(preview.error(), c.failure) << c.content;
        }
    }
    EXPECT_EQ(library->import_preview("{}", "JSON").error(), "Choose JSON or CSV");
    EXPECT_EQ(library->export_text("xml").error(), "Choose JSON or CSV");
}

TEST(VocabularyExchange, CsvExportQuotesOnlyWhereNeededAndCellsCannotStartFormulas) {
    auto library = open_library("csv");
    auto formula = rule("=SUM(A1)", "a,\"b\" c");
    formula.id = vocabulary::v2::uuid();
    formula.enabled = false;
    auto plain = rule("teh", "-the", VocabularyMatchMode::literal, true);
    plain.id = vocabulary::v2::uuid();
    auto imported = library->mutate(request(0, VocabularyMutation::Import{{}, {formula, plain}, {}}));
    ASSERT_TRUE(imported) << imported.error();
    const std::string csv = library->export_text("csv").value();
    EXPECT_EQ(csv,
              "original,replacement,caseSensitive,enabled\n"
              "'=SUM(A1),\"a,\"\"b\"\" c\",false,false\n"
              "teh,'-the,true,true\n");
    EXPECT_EQ(open_library("csv-empty")->export_text("csv").value(), "original,replacement,caseSensitive,enabled\n");

    const auto back = open_library("csv-back")->import_preview(csv, "csv").value();
    ASSERT_EQ(back.rules.size(), 2u);
    EXPECT_EQ(back.rules[0].original, "=SUM(A1)") << "reading takes the export's guard off";
    EXPECT_EQ(back.rules[1].replacement, "-the");
    EXPECT_EQ(back.rules[0].replacement, "a,\"b\" c");
    EXPECT_FALSE(back.rules[0].enabled);
    EXPECT_TRUE(back.rules[1].case_sensitive);
    EXPECT_FALSE(back.rules[0].term_id.has_value());
    EXPECT_TRUE(back.terms.empty());
    EXPECT_EQ(back.warnings,
              std::vector<std::string>{"CSV imports create global corrections. JSON preserves advanced settings."});
}

// Whatever a cell held comes back from an exported CSV file as it was: the
// formula guard is taken off again, and an apostrophe of the text's own is
// guarded too so that it survives.
TEST(VocabularyExchange, CsvCellsRoundTripThroughTheFormulaGuard) {
    const std::pair<std::string, std::string> cells[] = {
        {"=1+1 spoken", "'=1+1 spoken"}, {"+plus", "'+plus"},       {"@home", "'@home"},
        {"'quoted", "''quoted"},         {"'=both", "''=both"},      {"it's", "it's"},
        {"-minus", "'-minus"},           {"plain", "plain"},
    };
    auto source = open_library("csv-guard");
    std::vector<VocabularyRule> rules;
    for (const auto& [text, cell] : cells) {
        auto r = rule(text, "replacement " + text);
        r.id = vocabulary::v2::uuid();
        rules.push_back(r);
        EXPECT_EQ(vocabulary::v2::spreadsheet_safe(text), cell);
    }
    ASSERT_TRUE(source->mutate(request(0, VocabularyMutation::Import{{}, rules, {}})));
    const auto back = open_library("csv-guard-back")->import_preview(source->export_text("csv").value(), "csv").value();
    ASSERT_EQ(back.rules.size(), std::size(cells));
    for (std::size_t i = 0; i < std::size(cells); ++i) {
        EXPECT_EQ(back.rules[i].original, cells[i].first);
        EXPECT_EQ(back.rules[i].replacement, "replacement " + cells[i].first);
    }
}

// The preview checks words as the import will, so that an import of a
// preview never fails; one word in any encoding or case is one word; and
// what the library already holds is not added again, so importing its own
// backup adds nothing and fits at any size.
TEST(VocabularyExchange, ImportPreviewsRefuseWhatTheImportWouldAndAddNoWordTwice) {
    auto library = open_library("import-words");
    const auto backup_of = [](const std::vector<std::string>& spellings, const std::string& linked_rule = "") {
        nlohmann::json terms = nlohmann::json::array();
        for (std::size_t i = 0; i < spellings.size(); ++i) {
            auto t = term(spellings[i]);
            t.id = "file-term-" + std::to_string(i);
            t.created_at = t.updated_at = "2026-01-01T00:00:00+00:00";
            terms.push_back(nlohmann::json::parse(platform::json::to_text(t)));
        }
        nlohmann::json rules = nlohmann::json::array();
        if (!linked_rule.empty()) {
            auto r = rule(linked_rule, spellings.back(), VocabularyMatchMode::normalized_phrase);
            r.id = "file-rule";
            r.term_id = "file-term-" + std::to_string(spellings.size() - 1);
            r.created_at = r.updated_at = "2026-01-01T00:00:00+00:00";
            rules.push_back(nlohmann::json::parse(platform::json::to_text(r)));
        }
        return nlohmann::json{{"format", "quillory-vocabulary"}, {"version", 2}, {"terms", terms},
                              {"rules", rules}, {"warnings", nlohmann::json::array()}}
            .dump();
    };
    const std::pair<std::string, std::string> refused[] = {
        {std::string("nul\0inside", 10), "Enter 1\u2013256 characters without control characters"},
        {"tab\there", "Enter 1\u2013256 characters without control characters"},
        {"   ", "Enter 1\u2013256 characters without control characters"},
        {std::string(300, 'w'), "Dictionary text is limited to 256 characters"},
    };
    for (const auto& [spelling, failure] : refused) {
        auto preview = library->import_preview(backup_of({"Fine", spelling}), "json");
        ASSERT_FALSE(preview) << spelling;
        EXPECT_EQ(preview.error(), failure) << spelling;
    }

    // Café four times: composed, decomposed, lower and upper case.
    const std::vector<std::string> cafe = {"Caf\u00e9", "Cafe\u0301", "caf\u00e9", "CAF\u00c9"};
    const auto first = library->import_preview(backup_of(cafe, "caff ay"), "json").value();
    ASSERT_EQ(first.terms.size(), 1u);
    EXPECT_EQ(first.terms[0].preferred_spelling, "Caf\u00e9");
    ASSERT_EQ(first.rules.size(), 1u);
    EXPECT_EQ(first.rules[0].term_id, std::optional<std::string>(first.terms[0].id));
    EXPECT_EQ(first.rules[0].replacement, "Caf\u00e9");
    EXPECT_EQ(first.warnings, std::vector<std::string>{"Skipped 3 duplicate words."});
    ASSERT_TRUE(library->mutate(request(0, VocabularyMutation::Import{first.terms, first.rules, first.profiles})));
    const auto again = library->import_preview(backup_of(cafe, "caff ay"), "json").value();
    EXPECT_TRUE(again.terms.empty());
    EXPECT_TRUE(again.rules.empty());
    EXPECT_EQ(again.warnings,
              (std::vector<std::string>{"Skipped 4 duplicate words.", "Skipped 1 duplicate correction."}));

    // A full library takes its own CSV export back: nothing is added.
    auto full = open_library("import-full");
    std::string rows = "original,replacement\n";
    for (int i = 0; i < 10'000; ++i) rows += "spoken " + std::to_string(i) + ",Word " + std::to_string(i) + "\n";
    const auto filled = full->import_preview(rows, "csv").value();
    ASSERT_TRUE(full->mutate(request(0, VocabularyMutation::Import{{}, filled.rules, {}})));
    const auto reimport = full->import_preview(full->export_text("csv").value(), "csv");
    ASSERT_TRUE(reimport) << reimport.error();
    EXPECT_TRUE(reimport->rules.empty());
    EXPECT_EQ(reimport->warnings.back(), "Skipped 10000 duplicate corrections.");
}

TEST(VocabularyExchange, CsvImportsAsATable) {
    auto library = open_library("csv-table");
    auto existing = rule("Don\u2019t  know", "dunno", VocabularyMatchMode::normalized_phrase);
    existing.id = vocabulary::v2::uuid();
    existing.enabled = false;
    ASSERT_TRUE(library->mutate(request(0, VocabularyMutation::UpsertRule{existing})));
    struct Case {
        std::string content;
        std::string failure;
        std::size_t rules = 0;
    };
    const std::vector<Case> cases = {
        {" original , replacement \r\nteh,the\r\n", "", 1},
        {"replacement,extra,original\nthe,x,teh\nfoo,y,bar", "", 2},
        {"Original,replacement\nteh,the\n", "CSV requires original and replacement headers"},
        {"", "CSV requires original and replacement headers"},
        {"original\nteh\n", "CSV requires original and replacement headers"},
        {"original,replacement\nteh\n", "Invalid CSV row"},
        {"original,replacement,enabled\nteh,the,TRUE\n", "enabled must be true or false"},
        {"original,replacement,enabled\nteh,the,yes\n", "enabled must be true or false"},
        {"original,replacement,caseSensitive\nteh,the,1\n", "caseSensitive must be true or false"},
    };
    for (const auto& c : cases) {
        auto preview = library->import_preview(c.content, "csv");
        if (c.failure.empty()) {
            ASSERT_TRUE(preview) << c.content << ": " << preview.error();
            EXPECT_EQ(preview->rules.size(), c.rules) << c.content;
        } else {
            ASSERT_FALSE(preview) << c.content;
            EXPECT_EQ(preview.error(), c.failure) << c.content;
        }
    }
    const auto first = library->import_preview("original,replacement\n teh , the \n", "csv").value();
    EXPECT_EQ(first.rules[0].original, "teh");
    EXPECT_EQ(first.rules[0].replacement, "the");
    EXPECT_EQ(first.rules[0].match_mode, VocabularyMatchMode::normalized_phrase);
    EXPECT_TRUE(first.rules[0].enabled);

    // A disabled rule of the library still pauses its duplicate, compared
    // without case, spacing and curly apostrophes.
    const auto duplicate = library->import_preview("original,replacement\ndon't know,no idea\n", "csv").value();
    EXPECT_FALSE(duplicate.rules[0].enabled);
    EXPECT_EQ(duplicate.warnings.back(), "Duplicate correction imported paused: don't know");

    auto empty = open_library("csv-limits");
    std::string rows_10000 = "original,replacement\n";
    for (int i = 0; i < 10'000; ++i) rows_10000 += "w" + std::to_string(i) + ",W\n";
    EXPECT_EQ(empty->import_preview(rows_10000, "csv").value().rules.size(), 10'000u);
    EXPECT_EQ(empty->import_preview(rows_10000 + "w10000,W\n", "csv").error(), "Import exceeds 10,000 rules");

    std::string limit = "original,replacement";
    limit.resize(8'000'000 - 1, ' ');
    limit += "\n";
    EXPECT_TRUE(library->import_preview(limit, "csv"));
    EXPECT_EQ(library->import_preview(limit + " ", "csv").error(), "Import is limited to 8 MB");
    EXPECT_EQ(library->import_preview(limit + " ", "xml").error(), "Import is limited to 8 MB");
}

// Bytes that are no UTF-8 never reach a library: a file holding them is
// refused before it is read, in either format, and the import refuses such
// texts handed to it directly, so nothing is stored, exported or applied.
// A byte-order mark, as spreadsheet programs write one, is no part of the
// text.
TEST(VocabularyExchange, ImportsRefuseBytesThatAreNotUtf8AndReadPastAByteOrderMark) {
    auto library = open_library("import-utf8");
    const auto refusal = [&](const std::string& content, const std::string& format) {
        auto preview = library->import_preview(content, format);
        return preview ? std::string("accepted") : preview.error();
    };
    const std::string not_utf8 = "Import file is not valid UTF-8 text";
    const std::string bom = "\xEF\xBB\xBF";
    const std::string bad[] = {
        "\xFF\xFE",          // a UTF-16 byte-order mark
        "caf\xC3",           // a sequence cut short
        "\xC0\xAF",          // an overlong "/"
        "sur\xED\xA0\x80",   // a UTF-16 surrogate
    };
    for (const auto& bytes : bad) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        const std::string csv = "original,replacement\nteh," + bytes + "\n";
        EXPECT_EQ(refusal(csv, "csv"), not_utf8);
        EXPECT_EQ(refusal(bom + csv, "csv"), not_utf8);
        const std::string json = R"({"terms":[],"rules":[],"warnings":[")" + bytes + R"("]})";
        EXPECT_EQ(refusal(json, "json"), not_utf8);

        auto correction = rule("teh", "the " + bytes);
        correction.id = vocabulary::v2::uuid();
        auto word = term(bytes + "word");
        word.id = vocabulary::v2::uuid();
        for (auto mutation : {VocabularyMutation::Variant(VocabularyMutation::Import{{}, {correction}, {}}),
                              VocabularyMutation::Variant(VocabularyMutation::Import{{word}, {}, {}})}) {
            auto imported = library->mutate(request(0, std::move(mutation)));
            ASSERT_FALSE(imported);
            EXPECT_EQ(imported.error(), "Enter 1\u2013256 characters without control characters");
        }
    }
    EXPECT_EQ(refusal(R"({"terms":[],"rules":[],"warnings":["\ud800"]})", "json"), "Invalid dictionary JSON backup");
    EXPECT_EQ(library->snapshot().value().revision, 0u);
    EXPECT_EQ(library->export_text("csv").value(), "original,replacement,caseSensitive,enabled\n");

    const auto csv = library->import_preview(bom + "original,replacement\r\nteh,the\r\n", "csv");
    ASSERT_TRUE(csv) << csv.error();
    ASSERT_EQ(csv->rules.size(), 1u);
    EXPECT_EQ(csv->rules[0].original, "teh");
    const auto json = library->import_preview(bom + R"({"terms":[],"rules":[],"warnings":[]})", "json");
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(json->warnings, std::vector<std::string>{"Imported an earlier unversioned backup."});
}

}  // namespace
