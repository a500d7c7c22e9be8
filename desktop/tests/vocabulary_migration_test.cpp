// Taking over the dictionary files of earlier versions, blanking their
// learning files, and forgetting deleted history across the libraries of a
// data folder, on real files and databases. No library here is opened
// through the registry, so forgetting opens each database itself.

#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "platform/util/uuid.h"
#include "storage/io.h"
#include "vocabulary/mod.h"
#include "vocabulary_support.h"

namespace {

using namespace vocabulary_test;
using vocabulary::VocabularyV2Repository;
namespace fs = std::filesystem;

// The exact text an open answers when a legacy file cannot be examined. A blanking write that
// fails must answer something else, so the tests compare against it both ways.
constexpr const char* STORAGE_ERROR = "Dictionary storage operation failed; retry or restore a backup";

// Creates missing parent folders and replaces a file that is already there. Binary mode keeps the
// byte count equal to content.size(), which the size-limit cases depend on. The stream is a
// temporary, so the file is closed before the next statement reads or opens it.
void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A file that is missing reads as an empty string, so a comparison with expected content fails
// instead of throwing.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The arguments are pasted in without escaping, so they must already be valid inside a JSON
// string. Text in extra follows the last field directly and has to begin with its own comma.
std::string entry(const std::string& id, const std::string& original, const std::string& replacement,
                  const std::string& extra = "") {
    return R"({"id":")" + id + R"(","original":")" + original + R"(","replacement":")" + replacement +
           R"(","createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-02T00:00:00+00:00")" + extra + "}";
}

// The number makes both the word and, unless an id is given, the id: suggestion(2) has id "s2" and
// word "w2". Each one claims 3 occurrences, so a count of 0 after the takeover shows that the old
// number was not carried over.
std::string suggestion(int i, const std::string& reason = "notInDictionary", bool accepted = false,
                       bool dismissed = false, const std::string& id = "") {
    return R"({"id":")" + (id.empty() ? "s" + std::to_string(i) : id) + R"(","detectedWord":"w)" + std::to_string(i) +
           R"(","suggestedReplacement":"W","confidence":0.5,"reason":")" + reason +
           R"(","occurrenceCount":3,"firstSeen":"2024-01-01","lastSeen":"2024-02-01","dismissed":)" +
           (dismissed ? "true" : "false") + R"(,"accepted":)" + (accepted ? "true" : "false") + "}";
}

// Trailing spaces are allowed after a JSON document, so it still parses and only its size changes.
// The size must not be below the length of the text, because resize would then cut it off.
std::string padded(std::string json, std::size_t size) {
    json.resize(size, ' ');
    return json;
}

// Keeps the folder next to the result of the open, so that a test can inspect the files and the
// database after an open that failed.
struct Opened {
    fs::path folder;
    std::expected<std::shared_ptr<VocabularyV2Repository>, std::string> library;
    // Reads the database file directly and not through the repository, since after a failed open
    // there is no repository to ask.
    std::size_t state_rows() const { return rows(folder / "vocabulary-v2.sqlite3", "SELECT id FROM state").size(); }
};

// The files have to be in place before the open, because the takeover runs inside it. Calls that
// repeat a name, as the table test does, need scratch_dir to hand back a folder without the
// earlier database: a state row left there would make the open ignore the new files.
Opened open_with(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    Opened out;
    out.folder = scratch_dir(name);
    for (const auto& [file, content] : files) write(out.folder / file, content);
    out.library = VocabularyV2Repository::open(out.folder / "vocabulary-v2.sqlite3");
    return out;
}

// Each case plants its files and opens a library once. With an expected switch value the open must
// succeed with no rules and no warnings; without one it must fail with the exact text, write no
// state row and leave the planted files byte for byte as they were.
TEST(VocabularyMigration, SettingsSwitchAndRefusedFilesAsATable) {
    const std::string upper = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<bool> corrections;  // none: the open fails
        std::string failure;
    };
    // The size limit is inclusive: a dictionary of 8'000'000 bytes opens and one of 8'000'001 is
    // refused, and as the padding keeps both readable, size alone decides. A missing dictionary
    // object or enabled key leaves corrections on, while an enabled value of the wrong type fails
    // the open and does not fall back to that default.
    const std::vector<Case> cases = {
        {"nothing", {}, true, ""},
        {"switch off", {{"config.json", R"({"dictionary":{"enabled":false},"other":1})"}}, false, ""},
        {"switch without enabled", {{"config.json", R"({"dictionary":{}})"}}, true, ""},
        {"no switch", {{"config.json", R"({"theme":"dark"})"}}, true, ""},
        {"settings unreadable", {{"config.json", R"({"dictionary":{"enabled":"no"}})"}}, std::nullopt,
         "Configuration unreadable; original dictionary preserved"},
        {"settings too large", {{"config.json", padded("{}", 8'000'001)}}, std::nullopt,
         "Configuration exceeds migration limit"},
        {"dictionary of exactly the limit", {{"vocabulary.json", padded(R"({"entries":[]})", 8'000'000)}}, true, ""},
        {"dictionary one byte over", {{"vocabulary.json", padded(R"({"entries":[]})", 8'000'001)}}, std::nullopt,
         "Legacy dictionary exceeds migration limit; original preserved"},
        {"dictionary unreadable", {{"vocabulary.json", R"({"entries":[{"id":"x"}]})"}}, std::nullopt,
         "Legacy dictionary is unreadable. Original preserved; restore a valid backup to migrate."},
        {"metadata without reviewedAt",
         {{"vocabulary.json",
           "{\"entries\":[" +
               entry(upper, "a", "b",
                     R"(,"autoDetectedMetadata":{"sourceReason":"notInDictionary","sourceConfidence":1.0,"sourceOccurrenceCount":1})") +
               "]}"}},
         std::nullopt, "Legacy dictionary is unreadable. Original preserved; restore a valid backup to migrate."},
        {"suggestion of an unknown reason",
         {{"suggestions.json", "{\"suggestions\":[" + suggestion(1, "guessed") + "]}"}}, std::nullopt,
         "Legacy suggestion data needs recovery; original preserved"},
        {"suggestions too large", {{"suggestions.json", padded(R"({"suggestions":[]})", 8'000'001)}}, std::nullopt,
         "Legacy suggestion data exceeds migration limit; original preserved"},
    };
    for (const auto& c : cases) {
        auto opened = open_with("table", c.files);
        if (!c.corrections) {
            ASSERT_FALSE(opened.library) << c.name;
            EXPECT_EQ(opened.library.error(), c.failure) << c.name;
            EXPECT_EQ(opened.state_rows(), 0u) << c.name << ": a failed takeover writes no state";
            for (const auto& [file, content] : c.files) EXPECT_EQ(read(opened.folder / file), content) << c.name;
            continue;
        }
        // A failed ASSERT leaves the whole test, not just this case, which keeps the lines below
        // from dereferencing a failed result.
        ASSERT_TRUE(opened.library) << c.name << ": " << opened.library.error();
        const auto state = (*opened.library)->snapshot().value();
        EXPECT_EQ(state.preferences.corrections_enabled, *c.corrections) << c.name;
        // The old switch carries over to corrections alone: learning stays on even in the case
        // that turns the dictionary off.
        EXPECT_TRUE(state.preferences.learning_enabled) << c.name;
        EXPECT_TRUE(state.rules.empty() && state.migration_warnings.empty()) << c.name;
    }
}

// One takeover with eight entries and 600 suggestions, followed by checks on ids, pausing, shared
// terms, warnings and the cap on suggestions. Rules come out in the order of the file, so
// state.rules[i] belongs to the i-th entry.
TEST(VocabularyMigration, EntriesBecomeRulesAndTermsWithTheirReviewKept) {
    const std::string upper = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
    // An auto-detected entry counts as reviewed in either of two ways: through auditReviewedAt on
    // the entry itself, as here, or through reviewedAt inside its metadata, as in the next string.
    const std::string reviewed_at = R"(,"category":"auto-detected","auditReviewedAt":"2024-03-01T00:00:00+00:00")";
    const std::string metadata =
        R"(,"category":"auto-detected","autoDetectedMetadata":{"sourceReason":"possibleAcronym","sourceConfidence":0.9,"sourceOccurrenceCount":4,"reviewedAt":"2024-03-01"})";
    std::string entries = "{\"entries\":[" + entry(upper, "teh", "the") + "," + entry("legacy-1", "TEH", "tea") + "," +
                          entry("legacy-2", "Teh", "the") + "," +
                          entry("legacy-3", "recieve", "receive", R"(,"category":"auto-detected")") + "," +
                          entry("legacy-4", "adress", "address", reviewed_at) + "," +
                          entry("legacy-5", "seperate", "separate", metadata) + "," +
                          entry("legacy-6", "x\\u0001y", "z") + "," + entry("legacy-7", "acomodate", "accommodate",
                                                                          R"(,"category":"auto-detected")") +
                          "]}";
    // Number 0 is marked both accepted and dismissed and must come out as accepted, so acceptance
    // wins. The 600 suggestions exceed the 500 that are kept.
    std::string suggestions = "{\"suggestions\":[" + suggestion(0, "whisperKnownFailure", true, true);
    for (int i = 1; i < 600; ++i) suggestions += "," + suggestion(i, "possibleProperNoun", false, i == 1);
    suggestions += "]}";
    auto opened = open_with("entries", {{"vocabulary.json", entries}, {"suggestions.json", suggestions}});
    ASSERT_TRUE(opened.library) << opened.library.error();
    const auto state = (*opened.library)->snapshot().value();

    ASSERT_EQ(state.rules.size(), 8u);
    const auto& first = state.rules[0];
    EXPECT_EQ(first.id, upper) << "a UUID id is kept exactly as written";
    // An id that is not a UUID, such as "legacy-1", is replaced by a freshly made one.
    EXPECT_TRUE(platform::util::Uuid::parse(state.rules[1].id));
    EXPECT_NE(state.rules[1].id, "legacy-1");
    // Legacy rules become literal matches that ignore case. That is why "teh", "TEH" and "Teh"
    // count as the same phrase in the expectations below.
    EXPECT_EQ(first.match_mode, VocabularyMatchMode::literal);
    EXPECT_FALSE(first.case_sensitive || first.protect_structured_text);
    EXPECT_EQ(first.created_at, "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(first.updated_at, "2024-01-02T00:00:00+00:00");

    struct Expect {
        bool enabled;
        const char* provenance;
    };
    // In file order: "teh" is the first for its phrase and stays on; "TEH" wants "tea" instead of
    // "the" and is paused as a conflict; "Teh" agrees with the first and stays on. "recieve" and
    // "acomodate" are auto-detected without a review, so they are paused as unreviewed. "adress"
    // and "seperate" carry a review and stay on. The control character pauses the seventh, though
    // it still counts as reviewed.
    const Expect expected[] = {{true, "legacy-reviewed"},   {false, "legacy-reviewed"},   {true, "legacy-reviewed"},
                               {false, "legacy-unreviewed"}, {true, "legacy-reviewed"},    {true, "legacy-reviewed"},
                               {false, "legacy-reviewed"},   {false, "legacy-unreviewed"}};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(state.rules[i].enabled, expected[i].enabled) << state.rules[i].original;
        EXPECT_EQ(state.rules[i].provenance, expected[i].provenance) << state.rules[i].original;
    }
    // "teh" and "Teh" share the term "the"; the rule with a control
    // character keeps its term only when its replacement is valid.
    EXPECT_EQ(state.rules[0].term_id, state.rules[2].term_id);
    // "TEH" is paused, yet it gets a term of its own for "tea" and does not share the one for
    // "the".
    EXPECT_NE(state.rules[0].term_id, state.rules[1].term_id);
    EXPECT_TRUE(state.rules[6].term_id.has_value());
    const auto the = std::find_if(state.terms.begin(), state.terms.end(),
                                  [](const VocabularyTerm& t) { return t.preferred_spelling == "the"; });
    ASSERT_NE(the, state.terms.end());
    EXPECT_TRUE(the->enabled);
    EXPECT_TRUE(the->recognition_hint);
    const auto receive = std::find_if(state.terms.begin(), state.terms.end(),
                                      [](const VocabularyTerm& t) { return t.preferred_spelling == "receive"; });
    ASSERT_NE(receive, state.terms.end());
    EXPECT_FALSE(receive->enabled) << "the term of a paused rule starts paused";

    // The whole list is compared, so order matters, and each text appears once however many
    // entries cause it: two unreviewed corrections were paused, but there is one warning about
    // them.
    EXPECT_EQ(state.migration_warnings,
              (std::vector<std::string>{
                  "An unsupported legacy rule was retained paused for review.",
                  "Conflicting legacy corrections were retained paused for review.",
                  "Legacy suggestion decisions were retained; counts will be rebuilt from retained history.",
                  "Unreviewed automatic corrections were paused. Review them before enabling.",
              }));
    // The cap keeps the first 500 in file order, w0 to w499; w500 to w599 are dropped.
    ASSERT_EQ(state.suggestions.size(), 500u);
    EXPECT_EQ(state.suggestions[0].state, "accepted");
    EXPECT_EQ(state.suggestions[1].state, "dismissed");
    EXPECT_EQ(state.suggestions[2].state, "pending");
    EXPECT_EQ(state.suggestions[2].original, "w2");
    EXPECT_EQ(state.suggestions[2].last_seen, "2024-02-01");
    // The file said 3 occurrences. The decision and the last-seen date are taken over, but the
    // count starts again at zero.
    EXPECT_EQ(state.suggestions[2].occurrences, 0u);
    EXPECT_EQ(state.suggestions[499].original, "w499");

    // Once the state row exists the legacy files are never read again.
    const fs::path folder = opened.folder;
    // Lets go of the repository before the files change, so that what follows comes from the
    // database and not from memory. Reading the new files would show: the dictionary now has no
    // entries and the settings are not JSON.
    opened.library->reset();
    write(folder / "vocabulary.json", "{\"entries\":[]}");
    write(folder / "config.json", "not json");
    auto again = VocabularyV2Repository::open(folder / "vocabulary-v2.sqlite3");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->snapshot().value().rules.size(), 8u);
}

// The database keeps one row per id: an id the legacy files repeat would
// keep only one of its entries once the library is opened again.
TEST(VocabularyMigration, RepeatedLegacyIdsKeepEveryEntryAcrossAReopen) {
    // Three entries for different words share one valid UUID, so replacing ids that are not UUIDs
    // would not be enough to keep them apart.
    const std::string id = "0b8bd5a5-7e2c-4e0f-9c6a-2f0b7a3e9d11";
    const std::string entries = "{\"entries\":[" + entry(id, "teh", "the") + "," + entry(id, "recieve", "receive") +
                                "," + entry(id, "adress", "address") + "]}";
    // The suggestions repeat the id that the entries use. The first of each kind still keeps it as
    // written, so an id needs to be unique only within its own kind.
    const std::string suggestions = "{\"suggestions\":[" + suggestion(0, "notInDictionary", false, false, id) + "," +
                                    suggestion(1, "notInDictionary", false, false, id) + "," +
                                    suggestion(2, "notInDictionary", false, false, id) + "]}";
    auto opened = open_with("repeated-ids", {{"vocabulary.json", entries}, {"suggestions.json", suggestions}});
    ASSERT_TRUE(opened.library) << opened.library.error();
    const fs::path folder = opened.folder;
    // The check has to go through a reopen: in memory all the entries could still be present, and
    // rows that overwrote each other would show only when read back.
    opened.library->reset();
    auto again = VocabularyV2Repository::open(folder / "vocabulary-v2.sqlite3");
    ASSERT_TRUE(again) << again.error();
    const auto state = (*again)->snapshot().value();

    std::vector<std::string> originals, words, rule_ids, suggestion_ids;
    for (const auto& rule : state.rules) {
        originals.push_back(rule.original);
        rule_ids.push_back(rule.id);
    }
    for (const auto& s : state.suggestions) {
        words.push_back(s.original);
        suggestion_ids.push_back(s.id);
    }
    // Sorted because the test fixes which entries survive, not the order in which the database
    // returns them.
    std::sort(originals.begin(), originals.end());
    std::sort(words.begin(), words.end());
    EXPECT_EQ(originals, (std::vector<std::string>{"adress", "recieve", "teh"}));
    EXPECT_EQ(words, (std::vector<std::string>{"w0", "w1", "w2"}));
    EXPECT_EQ(state.terms.size(), 3u);
    // The first keeps the id as written; the others get fresh ones.
    EXPECT_EQ(std::count(rule_ids.begin(), rule_ids.end(), id), 1);
    // A set drops repeats, so a size of 3 proves that the three ids differ from one another.
    EXPECT_EQ(std::set<std::string>(rule_ids.begin(), rule_ids.end()).size(), 3u);
    EXPECT_EQ(std::count(suggestion_ids.begin(), suggestion_ids.end(), id), 1);
    EXPECT_EQ(std::set<std::string>(suggestion_ids.begin(), suggestion_ids.end()).size(), 3u);
}

// If a file that cannot be examined counted as missing, the open would write its state row and the
// dictionary would never be read again. The open must fail without that row, so that the next one
// still takes the entry over.
TEST(VocabularyMigration, AFileThatCannotBeExaminedIsRetriedNotSkipped) {
    const fs::path folder = scratch_dir("fault");
    write(folder / "vocabulary.json", "{\"entries\":[" + entry(vocabulary::v2::uuid(), "teh", "the") + "]}");
    // The hook answers the error number to inject, or 0 to let the operation go ahead. Only the
    // status check of this one file fails; the other file operations run normally.
    storage::io::set_fault_hook([](storage::io::FaultPoint point, const fs::path& path) {
        return point == storage::io::FaultPoint::Status && path.filename() == "vocabulary.json" ? EIO : 0;
    });
    auto failed = VocabularyV2Repository::open(folder / "vocabulary-v2.sqlite3");
    // Cleared before the first ASSERT, which could leave the test early and let the fault reach
    // later tests. The retry below needs it gone as well.
    storage::io::set_fault_hook({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), STORAGE_ERROR);
    EXPECT_TRUE(rows(folder / "vocabulary-v2.sqlite3", "SELECT id FROM state").empty());

    auto retried = VocabularyV2Repository::open(folder / "vocabulary-v2.sqlite3");
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ((*retried)->snapshot().value().rules.size(), 1u);
}

// The legacy learning names: which are blanked (with their kind) and which
// are left alone.
struct LegacyName {
    const char* name;
    const char* blanked_to;  // null: left alone
};
// Blanked files hold exactly this text or the next one, chosen by the file's name. The planted
// content is not JSON, so blanking cannot depend on being able to parse what was there.
constexpr const char* SUGGESTIONS_EMPTY = R"({"suggestions":[]})";
constexpr const char* WORDS_EMPTY = R"({"words":{},"transcription_count":0,"writes_pending":0})";
// A leading dot, a .bak, .tmp or .corrupt ending and further suffixes after .json are still
// recognised in these forms. A hyphen straight after the stem, as in "suggestions-old.json", is
// not, and neither is ".word_stats.bak.old".
const LegacyName LEGACY_NAMES[] = {
    {"suggestions.json", SUGGESTIONS_EMPTY},
    {"word_stats.json", WORDS_EMPTY},
    {"suggestions.bak", SUGGESTIONS_EMPTY},  // or removed as the backup of suggestions.json
    {"word_stats.tmp", WORDS_EMPTY},
    {"word_stats.corrupt-20240101", WORDS_EMPTY},
    {"suggestions.json.old", SUGGESTIONS_EMPTY},
    {".suggestions.json.0123abcd.tmp", SUGGESTIONS_EMPTY},
    {".word_stats.json.tmp", WORDS_EMPTY},
    {"suggestions-old.json", nullptr},
    {".word_stats.bak.old", nullptr},
    {"notes.json", nullptr},
};

// Plants the names of the table plus a folder and a symbolic link with legacy names, which must
// survive. Call it only once the library has been opened: the first open would read
// suggestions.json and refuse this text.
void plant_legacy_files(const fs::path& folder) {
    for (const auto& item : LEGACY_NAMES) write(folder / item.name, "learned words");
    fs::create_directories(folder / "word_stats.json.d");
    fs::create_directory(folder / "suggestions.tmp");  // a folder of a legacy name
    write(folder / "elsewhere.txt", "kept");
    // A write that followed this link would land in elsewhere.txt, so expect_blanked checks the
    // link and also the text of its target.
    fs::create_symlink(folder / "elsewhere.txt", folder / ".word_stats.tmp");
}

void expect_blanked(const fs::path& folder) {
    for (const auto& item : LEGACY_NAMES) {
        // Blanking a file removes its backup sibling, which may come first.
        if (std::string(item.name) == "suggestions.bak" && !fs::exists(folder / item.name)) continue;
        // Names without a blank text must still hold what was planted, so blanking too much fails
        // here just as blanking too little does.
        EXPECT_EQ(read(folder / item.name), item.blanked_to ? item.blanked_to : "learned words") << item.name;
    }
    EXPECT_TRUE(fs::is_directory(folder / "suggestions.tmp"));
    EXPECT_TRUE(fs::is_symlink(folder / ".word_stats.tmp"));
    EXPECT_EQ(read(folder / "elsewhere.txt"), "kept");
}

// Deleting evidence also empties the legacy learning files beside the database. The second half
// makes that file step fail and checks that the caller is told.
TEST(VocabularyMigration, LegacyLearningFilesAreBlankedWhenEvidenceIsDeleted) {
    auto opened = open_with("blank", {});
    ASSERT_TRUE(opened.library);
    plant_legacy_files(opened.folder);
    auto deleted = (*opened.library)->delete_evidence(std::nullopt);
    ASSERT_TRUE(deleted) << deleted.error();
    expect_blanked(opened.folder);

    // A write that fails answers its own text; the deletion stays.
    write(opened.folder / "suggestions.json", "learned again");
    // Fails the rename on any path. The new content cannot take the place of the file, so
    // suggestions.json must still hold its old text afterwards.
    storage::io::set_fault_hook([](storage::io::FaultPoint point, const fs::path&) {
        return point == storage::io::FaultPoint::Rename ? EIO : 0;
    });
    auto failed = (*opened.library)->delete_evidence(std::nullopt);
    storage::io::set_fault_hook({});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error(), STORAGE_ERROR);
    EXPECT_EQ(read(opened.folder / "suggestions.json"), "learned again");
}

// Two libraries, one in the data folder and one in an account folder below it, each learn from the
// same two history ids. Forgetting one id must reach both databases and blank the legacy files of
// the data folder.
TEST(VocabularyForgetting, ReachesEveryLibraryOnDiskAndTheLegacyFiles) {
    const fs::path folder = scratch_dir("forget") / "quillory";
    const fs::path account = folder / "vocabulary-accounts" / vocabulary::account_folder_name("someone");
    const std::string gone = vocabulary::v2::uuid();
    const std::string kept = vocabulary::v2::uuid();
    // The repository lives for one turn of the loop, so neither library is held open by the test
    // when forgetting opens the databases.
    for (const fs::path& library_folder : {folder, account}) {
        auto library = VocabularyV2Repository::open(library_folder / "vocabulary-v2.sqlite3").value();
        ASSERT_TRUE(library->observe_at_epoch(gone, "chat G P T", std::nullopt, {}, 0));
        ASSERT_TRUE(library->observe_at_epoch(kept, "open A I", std::nullopt, {}, 0));
    }
    // A plain file among the account folders must be passed over and must not make the call fail.
    write(folder / "vocabulary-accounts" / "stray-file", "skipped");
    plant_legacy_files(folder);

    auto forgotten = vocabulary::forget_history_in(folder, gone);
    ASSERT_TRUE(forgotten) << forgotten.error();
    for (const fs::path& library_folder : {folder, account}) {
        const auto db = library_folder / "vocabulary-v2.sqlite3";
        EXPECT_EQ(rows(db, "SELECT history_id FROM evidence"), std::vector<std::string>{kept}) << library_folder;
        auto library = VocabularyV2Repository::open(db).value();
        // The suggestion learned from the forgotten id has to go along with its evidence. Only
        // "OpenAI", which comes from the kept id, may remain.
        const auto suggestions = library->snapshot().value().suggestions;
        ASSERT_EQ(suggestions.size(), 1u);
        EXPECT_EQ(suggestions[0].replacement, "OpenAI");
    }
    expect_blanked(folder);

    // Without an id, the evidence of every history goes, including the row that the first call
    // kept.
    ASSERT_TRUE(vocabulary::forget_history_in(folder, std::nullopt));
    EXPECT_TRUE(rows(account / "vocabulary-v2.sqlite3", "SELECT id FROM evidence").empty());

    // Nothing there, or no folder at all: nothing to do.
    const fs::path empty = scratch_dir("forget-empty");
    // Forgetting must not create a database or a folder on the way: the empty folder stays empty
    // and the missing one stays missing.
    EXPECT_TRUE(vocabulary::forget_history_in(empty, gone));
    EXPECT_TRUE(fs::is_empty(empty));
    EXPECT_TRUE(vocabulary::forget_history_in(empty / "missing", gone));
    EXPECT_FALSE(fs::exists(empty / "missing"));
}

}  // namespace
