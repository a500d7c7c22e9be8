// The dictionary commands called by name with JSON arguments through the
// real shell's dispatch (window permissions from the generated context),
// under Xvfb, over real libraries and history files in one private XDG data
// folder for the whole process (the signed-out library is opened once per
// process). Events are heard by a native listener; the save and question
// dialogs answer through their test seams, since nobody clicks here; write
// failures come from the storage fault seam. Also the learning passes and
// the forgetting of deleted history with the libraries this process holds.

#include <glib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "application/vocabulary_learning.h"
#include "main/invoke_handler.h"
#include "platform/desktop/dialog.h"
#include "platform/shell/access.h"
#include "platform/shell/shell.h"
#include "storage/history.h"
#include "storage/io.h"
#include "support/event_recorder.h"
#include "support/scratch.h"
#include "support/shell_call.h"
#include "support/shell_end.h"
#include "support/x11/session.h"
#include "vocabulary/mod.h"
#include "vocabulary_support.h"

namespace {

namespace fs = std::filesystem;
using namespace vocabulary_test;
using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;

// Members are built top to bottom and destroyed in reverse, so the private data folder and the X
// display exist before the shell and outlast it. The shell starts out null and is filled in by the
// environment's SetUp.
struct Process {
    test_support::XdgSandbox xdg;
    test_support::x11::Desk desk;
    std::unique_ptr<platform::shell::Shell> shell;
    test_support::EventRecorder events;
};
// Null outside the environment's SetUp and TearDown. The fixtures dereference it without a check,
// so nothing may use it during static initialization.
Process* process = nullptr;

// One sandbox, X server and shell for every test of the process.
class ProcessEnvironment : public ::testing::Environment {
public:
    // The global is set before the shell is made because the listener below records through it.
    // Handler and listener are both in place before the first test makes a call.
    void SetUp() override {
        process = new Process();
        process->shell = std::make_unique<platform::shell::Shell>(platform::shell::generate_context());
        process->shell->set_invoke_handler([](Invocation& call) { return app_main::invoke_handler(call); });
        process->shell->listen_native("vocabulary-changed", [](std::string_view event, const Json& payload) {
            process->events.record(std::string(event), payload);
        });
    }
    // The shell is ended while the sandbox and the display still exist; deleting Process first
    // would pull both from under it.
    void TearDown() override {
        test_support::end_shell(process->shell);
        delete process;
        process = nullptr;
    }
};
// Runs during static initialization, so the environment is registered before the tests are run.
// GoogleTest takes ownership of the object and deletes it; the variable exists just to make the
// call happen.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

// Libraries outlive a single test because the process is shared. Tests therefore compare with a
// revision they read themselves, or select an account id of their own when they need an empty
// library.
class VocabularyCommands : public ::testing::Test {
protected:
    void SetUp() override {
        process->events.clear();
        // No account selects the signed-out library, whose id is "local". Without this a test
        // would inherit the account chosen by the one before it.
        ASSERT_TRUE(vocabulary::select_vocabulary_account(std::nullopt));
    }
    // The seams are process-wide, and some hold callbacks that capture a fixture or a test's local
    // variables. Emptying them here keeps a later test from calling into objects that are gone.
    void TearDown() override {
        platform::desktop::set_save_dialog_presenter({});
        platform::desktop::set_dialog_presenter({});
        storage::io::set_fault_hook({});
        application::vocabulary_learning::set_task_spawner_for_testing({});
        application::vocabulary_learning::set_pass_hook_for_testing({});
    }

    // One call as the page makes it; the main loop runs until the answer.
    static CommandResult call(const std::string& name, Json args = Json::object(),
                              const std::string& window = "dashboard") {
        return test_support::call_through_shell(*process->shell, name, std::move(args), window);
    }

    // Looked up afresh on each call, so it follows whatever account the test has selected. A
    // failed lookup throws from value() and fails the test.
    static vocabulary::RepositoryRef active() { return vocabulary::v2_repository().value(); }
    // Mutations carry the revision they expect to change, so tests read it again right before
    // building a request.
    static std::uint64_t revision() { return active()->snapshot().value().revision; }
    static fs::path data() { return process->xdg.data() / "quillory"; }
};

// The same command is refused to "main" and answered for "dashboard", which shows that the window
// decides. Suggestions are the one call here that "main" is granted.
TEST_F(VocabularyCommands, WindowsGetWhatTheAccessListGrants) {
    EXPECT_TRUE(call("vocabulary_suggestions", Json::object(), "main").has_value());
    EXPECT_EQ(call("vocabulary_snapshot", Json::object(), "main").error(),
              platform::shell::acl_refusal("vocabulary_snapshot"));
    EXPECT_EQ(call("vocabulary_snapshot").value()["libraryId"], "local");
}

TEST_F(VocabularyCommands, TheDictionarySwitchChangesOnlyItsPreference) {
    ASSERT_EQ(call("get_dictionary_enabled").value(), true);
    // Kept as a full copy so that the comparison below covers the other preferences too, not just
    // the switch.
    const auto before = active()->snapshot().value();
    ASSERT_EQ(call("set_dictionary_enabled", {{"enabled", false}}).value(), nullptr);
    const auto after = active()->snapshot().value();
    EXPECT_EQ(call("get_dictionary_enabled").value(), false);
    EXPECT_EQ(after.revision, before.revision + 1);
    auto preferences = before.preferences;
    preferences.corrections_enabled = false;
    EXPECT_EQ(after.preferences, preferences);
    // Comparing the whole list checks the number of events as well as the payload: one change, one
    // event, carrying the new revision.
    EXPECT_EQ(process->events.payloads("vocabulary-changed"), (std::vector<Json>{Json{{"revision", after.revision}}}));

    // Submitted even when nothing changes; a missing argument never reaches it.
    ASSERT_EQ(call("set_dictionary_enabled", {{"enabled", false}}).value(), nullptr);
    EXPECT_EQ(revision(), after.revision + 1);
    EXPECT_TRUE(call("set_dictionary_enabled").error().get<std::string>().starts_with("invalid args `enabled`"));
    EXPECT_EQ(process->events.count("vocabulary-changed"), 2u);
    // Puts the switch back on, since later tests share this signed-out library.
    ASSERT_EQ(call("set_dictionary_enabled", {{"enabled", true}}).value(), nullptr);
}

// A request without a library id and one with the wrong id get the same refusal, and neither may
// touch the library.
TEST_F(VocabularyCommands, MutationsMustNameTheActiveLibrary) {
    auto word = term("Tandrel");
    word.id = vocabulary::v2::uuid();
    const auto before = revision();
    // Built as JSON rather than passed as a struct so that the library id can be taken out and
    // altered between calls.
    Json request = platform::json::to_value(vocabulary_test::request(before, VocabularyMutation::UpsertTerm{word}));
    request.erase("expectedLibraryId");
    EXPECT_EQ(call("vocabulary_mutate", {{"request", request}}).error(),
              "VOCABULARY_LIBRARY_CONFLICT: The selected dictionary changed; refresh before saving");
    request["expectedLibraryId"] = "0000";
    EXPECT_EQ(call("vocabulary_mutate", {{"request", request}}).error(),
              "VOCABULARY_LIBRARY_CONFLICT: The selected dictionary changed; refresh before saving");
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(process->events.count("vocabulary-changed"), 0u);

    // The same request now succeeds with the revision it was built with, because the two refusals
    // did not advance it.
    request["expectedLibraryId"] = "local";
    const auto mutated = call("vocabulary_mutate", {{"request", request}});
    ASSERT_TRUE(mutated) << mutated.error();
    const Json snapshot = *mutated;
    EXPECT_EQ(snapshot["revision"], before + 1);
    EXPECT_EQ(snapshot["terms"].back()["preferredSpelling"], "Tandrel");
    EXPECT_EQ(process->events.payloads("vocabulary-changed"), (std::vector<Json>{Json{{"revision", before + 1}}}));

    // The search text is lower case and the stored word is "Tandrel", so a total of 1 also shows
    // that case is ignored.
    const auto queried = call("vocabulary_query", {{"request", {{"view", "words"}, {"sort", "recent"}, {"search", "tandrel"},
                                                             {"offset", 0}, {"limit", 10}, {"enabled", nullptr}}}});
    ASSERT_TRUE(queried) << queried.error();
    EXPECT_EQ((*queried)["total"], 1);
    // The context must be present, yet both of its fields may be null. Leaving the object out
    // fails while the arguments are read.
    const auto preview =
        call("vocabulary_preview", {{"text", "hello"}, {"context", {{"language", nullptr}, {"applicationId", nullptr}}}});
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ((*preview)["text"], "hello");
    EXPECT_TRUE(call("vocabulary_preview", {{"text", "hello"}}).error().get<std::string>().starts_with(
        "invalid args `context`"));
}

// Earlier versions took a rule or profile saved under a word's id, and the
// sync then sent only one of the two to the cloud.
TEST_F(VocabularyCommands, AnIdThatNamesAnEntryOfAnotherKindIsRefusedAndChangesNothing) {
    // An account of its own gives the test an empty library, which the exact counts and the [0]
    // lookups below rely on.
    ASSERT_TRUE(vocabulary::select_vocabulary_account("shared-id-account"));
    auto word = term("Tandrel");
    word.id = vocabulary::v2::uuid();
    // Added and then deleted, so that its id belongs to a word the library no longer shows. The
    // table below checks that such an id still cannot be used for a rule.
    auto gone = term("Kestrin");
    gone.id = vocabulary::v2::uuid();
    // Saving a word with a spoken form also creates a rule for "tan drel". That is the one rule
    // found below, and its id is read from the snapshot because the test did not choose it.
    ASSERT_TRUE(active()->mutate(request(revision(), VocabularyMutation::SaveWord{word, {"tan drel"}})));
    ASSERT_TRUE(active()->mutate(request(revision(), VocabularyMutation::UpsertTerm{gone})));
    ASSERT_TRUE(active()->mutate(request(revision(), VocabularyMutation::Delete{{gone.id}})));
    ASSERT_TRUE(active()->mutate(
        request(revision(), VocabularyMutation::UpsertProfile{VocabularyProfile{vocabulary::v2::uuid(), "Editors", {}}})));
    const auto held = active()->snapshot().value();
    ASSERT_EQ(held.rules.size(), 1u);
    const std::string rule_id = held.rules[0].id;
    const std::string profile_id = held.profiles[0].id;

    // Takes the entity by value and returns the changed copy, so one helper serves words and rules
    // alike.
    const auto with_id = [](auto entity, const std::string& id) {
        entity.id = id;
        return entity;
    };
    // Unknown to the library, so in the import case the clash lies inside the request itself: a
    // word and a rule arrive with the same new id.
    const std::string fresh = vocabulary::v2::uuid();
    struct Case {
        const char* name;
        VocabularyMutation::Variant mutation;
    };
    // The cases cross the kinds in both directions, then add a deleted owner and a clash within
    // one import. A new kind of entry would need rows of its own here.
    const Case cases[] = {
        {"a rule under a word's id", VocabularyMutation::UpsertRule{with_id(rule("teh", "the"), word.id)}},
        {"a profile under a word's id", VocabularyMutation::UpsertProfile{VocabularyProfile{word.id, "Mail", {}}}},
        {"a word under a rule's id", VocabularyMutation::UpsertTerm{with_id(term("Velbrook"), rule_id)}},
        {"a word with spoken forms under a profile's id",
         VocabularyMutation::SaveWord{with_id(term("Corvane"), profile_id), {"cor vane"}}},
        {"a rule under a deleted word's id", VocabularyMutation::UpsertRule{with_id(rule("adn", "and"), gone.id)}},
        {"an import giving a word and a rule one new id",
         VocabularyMutation::Import{{with_id(term("Orvalia"), fresh)}, {with_id(rule("recieve", "receive"), fresh)}, {}}},
    };
    // The whole snapshot, revision included, is compared after each case, so a partly applied
    // import would show up too.
    const Json before = call("vocabulary_snapshot").value();
    for (const auto& c : cases) {
        // One held revision serves all the cases because each refusal leaves the library as it
        // was. If one were applied, the following cases would carry an outdated revision.
        Json request = platform::json::to_value(vocabulary_test::request(held.revision, c.mutation));
        request["expectedLibraryId"] = held.library_id;
        EXPECT_EQ(call("vocabulary_mutate", {{"request", request}}).error(),
                  "This identifier already names a dictionary entry of another kind")
            << c.name;
        EXPECT_EQ(call("vocabulary_snapshot").value(), before) << c.name;
    }
    EXPECT_EQ(process->events.count("vocabulary-changed"), 0u);

    // An id of the same kind is still an edit of that entry.
    Json edit = platform::json::to_value(vocabulary_test::request(
        held.revision, VocabularyMutation::UpsertRule{with_id(rule("tan drell", "Tandrel"), rule_id)}));
    edit["expectedLibraryId"] = held.library_id;
    const auto edited = call("vocabulary_mutate", {{"request", edit}});
    ASSERT_TRUE(edited) << edited.error();
    // Still at index 0 with new text: the id matched an existing rule, which was changed in place.
    EXPECT_EQ((*edited)["rules"][0]["original"], "tan drell");
}

TEST_F(VocabularyCommands, SuggestionsInTheLegacyShapeAndTheirReview) {
    // An account library prepared on disk before it is first opened: one
    // suggestion counted beyond 32 bits.
    const std::string account = "suggestions-account";
    const auto db = vocabulary::account_database_path(process->xdg.data(), account);
    {
        // The inner scope lets go of this handle before the file is edited with plain SQL and
        // opened again through the account.
        auto library = vocabulary::VocabularyV2Repository::open(db).value();
        // One text with two unknown phrases gives two suggestions, each seen once. Epoch 0 is what
        // a newly created library expects.
        ASSERT_TRUE(library->observe_at_epoch(vocabulary::v2::uuid(), "net life eye and vel brook", std::nullopt, {}, 0));
    }
    // 5000000000 does not fit in 32 bits. The legacy shape must report the limit, 4294967295,
    // where a plain cast would wrap around to 705032704.
    execute(db, "UPDATE entities SET data=json_set(data,'$.occurrences',5000000000) WHERE kind='suggestion' AND "
                "data LIKE '%Netlify%'");
    // Selected after the edit, so the library is read with the raised count already in it.
    ASSERT_TRUE(vocabulary::select_vocabulary_account(account));

    Json listed = call("vocabulary_suggestions", Json::object(), "main").value();
    ASSERT_EQ(listed.size(), 2u);
    // The old shape has fields that are constant for pending suggestions. First and last seen
    // agree because each phrase was observed in a single text.
    for (const auto& item : listed) {
        EXPECT_EQ(item["confidence"], 0.0);
        EXPECT_EQ(item["reason"], "frequentUnknownTerm");
        EXPECT_EQ(item["firstSeen"], item["lastSeen"]);
        EXPECT_EQ(item["dismissed"], false);
        EXPECT_EQ(item["accepted"], false);
        EXPECT_EQ(item["occurrenceCount"], item["suggestedReplacement"] == "Netlify" ? 4294967295u : 1u);
    }
    // The order of the list is not promised, so the ids are told apart by their replacement text.
    const std::string netlify = listed[0]["suggestedReplacement"] == "Netlify" ? listed[0]["id"] : listed[1]["id"];
    const std::string velbrook = listed[0]["suggestedReplacement"] == "Netlify" ? listed[1]["id"] : listed[0]["id"];

    // Accepting turns the suggestion into a correction in the old entry shape. It already carries
    // a review time, so the audit does not treat it as unreviewed.
    const Json accepted = call("vocabulary_accept_suggestion", {{"id", velbrook}, {"replacement", "Velbrook"}}).value();
    EXPECT_EQ(accepted["original"], "vel brook");
    EXPECT_EQ(accepted["category"], "auto-detected");
    EXPECT_FALSE(accepted["auditReviewedAt"].is_null());
    EXPECT_EQ(call("vocabulary_accept_suggestion", {{"id", "nope"}, {"replacement", "x"}}).error(),
              "Suggestion no longer exists");
    EXPECT_EQ(call("vocabulary_dismiss_suggestion", {{"id", "nope"}}).error(), "Suggestion no longer exists");

    // One suggestion is already accepted, so this settles just the Netlify one. The list then
    // comes back empty because it shows pending suggestions alone.
    ASSERT_EQ(call("vocabulary_dismiss_all_suggestions").value(), nullptr);
    EXPECT_TRUE(call("vocabulary_suggestions").value().empty());
    const auto settled = revision();
    ASSERT_EQ(call("vocabulary_dismiss_all_suggestions").value(), nullptr);
    EXPECT_EQ(revision(), settled) << "nothing pending: no mutation";
    // Settled suggestions remain in the snapshot with their state, which is why two are still
    // found after the list went empty.
    const auto states = active()->snapshot().value().suggestions;
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].id == netlify ? states[0].state : states[1].state, "dismissed");
    EXPECT_EQ(process->events.count("vocabulary-changed"), 0u) << "these commands emit nothing";

    // The account library's accepted suggestion is an auto-detected entry.
    EXPECT_EQ(call("vocabulary_auto_detected_entries").value().size(), 1u);
    // The answer is the number of entries removed, here the one accepted above.
    EXPECT_EQ(call("vocabulary_remove_auto_detected_entries").value(), 1);
    EXPECT_TRUE(call("vocabulary_list").value().empty());
}

TEST_F(VocabularyCommands, LegacyEntriesAndTheirAudit) {
    const std::string account = "legacy-account";
    ASSERT_TRUE(vocabulary::select_vocabulary_account(account));
    EXPECT_TRUE(call("vocabulary_list").value().empty());
    EXPECT_TRUE(call("vocabulary_suspicious_summary").value().empty());
    EXPECT_EQ(call("vocabulary_mark_suspicious_entries_reviewed").value(), 0);

    // Spaces around the original are trimmed, so " Teh " is stored as "Teh". The category sent by
    // the caller is dropped, and a correction entered by hand counts as reviewed at the moment it
    // is saved.
    const Json saved = call("vocabulary_upsert", {{"input", {{"original", " Teh "}, {"replacement", "the"},
                                                             {"category", "auto-detected"}}}})
                           .value();
    EXPECT_EQ(saved["original"], "Teh");
    EXPECT_TRUE(saved["category"].is_null());
    EXPECT_EQ(saved["auditReviewedAt"], saved["updatedAt"]);
    // The input may also be an array of original, replacement and category. "TEH" matches "Teh"
    // regardless of case, so the entry is updated and keeps its id and creation time.
    const Json replaced = call("vocabulary_upsert", {{"input", Json::array({"TEH", "the", nullptr})}}).value();
    EXPECT_EQ(replaced["id"], saved["id"]);
    EXPECT_EQ(replaced["createdAt"], saved["createdAt"]);
    // The array form needs all three items; a category that is not wanted must be given as null,
    // as in the call above.
    EXPECT_TRUE(call("vocabulary_upsert", {{"input", Json::array({"a", "b"})}})
                    .error()
                    .get<std::string>()
                    .starts_with("invalid args `input`"));

    // Two unreviewed corrections as the takeover of old files leaves them.
    auto paused = rule("recieve", "receive");
    paused.id = vocabulary::v2::uuid();
    paused.provenance = "legacy-unreviewed";
    paused.enabled = false;
    // Copies the provenance and the disabled state, so just the id and the texts have to differ.
    auto other = paused;
    other.id = vocabulary::v2::uuid();
    other.original = other.name = "adress";
    ASSERT_TRUE(active()->mutate(request(revision(), VocabularyMutation::Import{{}, {paused, other}, {}})));

    // Two findings, although the library holds three rules: "Teh" was saved by hand and is not
    // suspicious.
    const Json findings = call("vocabulary_suspicious_entries").value();
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0]["risk"], "high");
    EXPECT_TRUE(findings[0]["entry"]["auditReviewedAt"].is_null());
    // Findings with the same reason and risk are folded into one row with a count.
    EXPECT_EQ(call("vocabulary_suspicious_summary").value(),
              Json::array({{{"count", 2},
                            {"reason", "Legacy auto-detected entry with no review metadata; likely created by the old "
                                       "widget auto-accept flow"},
                            {"risk", "high"}}}));
    // Both findings are high risk, so the filter "low" removes nothing and answers 0.
    EXPECT_EQ(call("vocabulary_remove_suspicious_entries", {{"risk", "low"}}).value(), 0);
    // The risk is matched without regard to case. The answer counts the entries marked, and
    // marking also switches the paused corrections back on, as checked below.
    EXPECT_EQ(call("vocabulary_mark_suspicious_entries_reviewed", {{"risk", "HIGH"}}).value(), 2);
    EXPECT_EQ(call("vocabulary_suspicious_entries").value().size(), 2u) << "marking keeps the provenance";
    const auto rules = active()->snapshot().value().rules;
    EXPECT_TRUE(std::all_of(rules.begin(), rules.end(), [](const VocabularyRule& r) { return r.enabled; }));
    // A null risk means no filter, so both findings go and "Teh" stays for the ordinary removal
    // that follows.
    EXPECT_EQ(call("vocabulary_remove_suspicious_entries", {{"risk", nullptr}}).value(), 2);
    ASSERT_EQ(call("vocabulary_remove", {{"id", saved["id"]}}).value(), nullptr);
    EXPECT_TRUE(call("vocabulary_list").value().empty());
    EXPECT_EQ(process->events.count("vocabulary-changed"), 0u);
}

// Answers the dialogs from its own fields: a test sets choice and replace before the call, then
// reads shown and questions to see what was asked.
class ExportFile : public VocabularyCommands {
protected:
    void SetUp() override {
        VocabularyCommands::SetUp();
        // The sandbox is shared by the whole process, so a running number gives each test an empty
        // folder and the exact file lists hold.
        folder = process->xdg.root() / ("exports-" + std::to_string(counter++));
        fs::create_directories(folder);
        platform::desktop::set_save_dialog_presenter(
            [this](const platform::desktop::SaveDialog& dialog, platform::desktop::SaveAnswer answer) {
                shown.push_back(dialog);
                // No choice stands for a cancelled dialog. The answer is given at once, inside the
                // presenter, rather than later from the main loop.
                if (!choice) return answer(std::nullopt);
                answer(platform::desktop::SaveChoice{"file://" + choice->string(), *choice});
            });
        platform::desktop::set_dialog_presenter(
            [this](const platform::desktop::MessageDialog& dialog, platform::desktop::DialogAnswer answer) {
                questions.push_back(dialog.message);
                // The reply to the replace question, which is no unless the test says otherwise.
                answer(replace);
            });
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted before they are compared.
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static inline int counter = 0;
    fs::path folder;
    std::optional<fs::path> choice;
    bool replace = false;
    std::vector<platform::desktop::SaveDialog> shown;
    std::vector<std::string> questions;
};

TEST_F(ExportFile, FormatsOtherThanLowerCaseCsvAndJsonOpenNoDialog) {
    for (const char* format : {"CSV", "JSON", "xml", ""})
        EXPECT_EQ(call("vocabulary_export_file", {{"format", format}}).error(), "Unsupported export format") << format;
    // The format is checked before the dialog opens, so the user is not asked for a place for a
    // file that cannot be written.
    EXPECT_TRUE(shown.empty());
}

TEST_F(ExportFile, CancellingWritesNothing) {
    EXPECT_EQ(call("vocabulary_export_file", {{"format", "json"}}).value(), nullptr);
    ASSERT_EQ(shown.size(), 1u);
    // Ten characters for a date such as 2000-01-31, plus the closing zero. The date is taken in
    // UTC, as in the suggested name.
    char today[11];
    const std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
    EXPECT_EQ(shown[0].title, "Export dictionary");
    EXPECT_EQ(shown[0].suggested_name, std::string("quillory-dictionary-") + today + ".json");
    EXPECT_EQ(shown[0].filter_name, "Dictionary");
    EXPECT_EQ(shown[0].extension, "json");
    EXPECT_TRUE(files().empty());
}

TEST_F(ExportFile, ASaveReplacesTheFileWholeWithOwnerOnlyAccess) {
    const fs::path target = folder / "dictionary.csv";
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the export starts.
    std::ofstream(target) << "old content";
    ::chmod(target.c_str(), 0644);
    choice = target;
    EXPECT_EQ(call("vocabulary_export_file", {{"format", "csv"}}).value(), target.string());
    EXPECT_EQ(read(target), call("vocabulary_export", {{"format", "csv"}}).value().get<std::string>());
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // The file was 0644 before the save. Ending at 0600 shows that the new file does not take over
    // the old one's wider access.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The target is alone in the folder, so no temporary file was left beside it.
    EXPECT_EQ(files(), std::vector<std::string>{"dictionary.csv"});
}

TEST_F(ExportFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    const fs::path target = folder / "dictionary.json";
    std::ofstream(target) << "the user's earlier export";
    choice = target;
    // One run for each stage of a save: opening the temporary file, writing it, syncing it and
    // renaming it over the target. The target must survive a failure at the last stage as well as
    // the first.
    for (auto point : {storage::io::FaultPoint::OpenTemporary, storage::io::FaultPoint::Write,
                       storage::io::FaultPoint::SyncFile, storage::io::FaultPoint::Rename}) {
        // The hook returns an error number to make a stage fail and 0 to let it go ahead, so
        // earlier stages really run before the chosen one fails.
        storage::io::set_fault_hook([point](storage::io::FaultPoint at, const fs::path&) { return at == point ? EIO : 0; });
        EXPECT_EQ(call("vocabulary_export_file", {{"format", "json"}}).error(),
                  "Could not save dictionary export. Existing file preserved.");
        EXPECT_EQ(read(target), "the user's earlier export");
        EXPECT_EQ(files(), std::vector<std::string>{"dictionary.json"});
    }
}

TEST_F(ExportFile, AnotherFileNamedByTheAddedExtensionIsReplacedOnlyWhenTheUserAgrees) {
    const fs::path other = folder / "notes.json";
    std::ofstream(other) << "notes";
    // The export adds its extension, which turns notes.txt into notes.json. The save dialog was
    // answered for another name, so the existing file needs a question of its own.
    choice = folder / "notes.txt";
    // Declining answers null, the same as cancelling the save dialog.
    EXPECT_EQ(call("vocabulary_export_file", {{"format", "json"}}).value(), nullptr);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(read(other), "notes");
    replace = true;
    EXPECT_EQ(call("vocabulary_export_file", {{"format", "json"}}).value(), other.string());
    EXPECT_NE(read(other), "notes");

    // The refusals of the save path reach the page as they are.
    fs::create_directories(folder / ".SSH");
    // Spelled in capitals on purpose: the refusal of this folder does not depend on case.
    choice = folder / ".SSH" / "keys.json";
    EXPECT_EQ(call("vocabulary_export_file", {{"format", "json"}}).error(),
              "Selected save folder is not allowed for exports");
    choice = folder / "missing" / "x.json";
    EXPECT_EQ(call("vocabulary_export_file", {{"format", "json"}}).error(), "Selected save folder does not exist");
    // The link points to a file that was replaced without trouble above, so it is the link itself
    // that is refused, not its target.
    fs::create_symlink(other, folder / "link.json");
    choice = folder / "link.json";
    EXPECT_EQ(call("vocabulary_export_file", {{"format", "json"}}).error(), "Refusing to overwrite a symbolic link");
}

// ---------------------------------------------------------------------------
// Learning passes

storage::history::TranscriptionRecord dictation(std::string raw_text, std::string timestamp,
                                                std::optional<std::string> library = std::nullopt) {
    // The fixed text differs from the raw text, so any suggestion a test finds must have come from
    // the raw text.
    storage::history::TranscriptionRecord record;
    record.id = vocabulary::v2::uuid();
    record.text = "dictated";
    record.raw_text = std::move(raw_text);
    record.timestamp = std::move(timestamp);
    record.dictionary_library = std::move(library);
    record.model = "whisper";
    return record;
}

// Runs what is waiting on the main loop (the learning task posts its event
// there), without waiting for more.
void run_posted_work() {
    // FALSE means the call does not block; the loop ends once nothing is ready to run.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// The learning task on a thread the test owns, and joins.
struct HeldPool {
    // The spawner captures this object, so no pass may be scheduled after the pool has gone. The
    // fixture's TearDown clears the seam afterwards.
    HeldPool() {
        application::vocabulary_learning::set_task_spawner_for_testing(
            [this](std::function<void()> task) { threads.emplace_back(std::move(task)); });
    }
    void join() {
        for (auto& thread : threads) thread.join();
        // Emptied so that the pool can take another pass and join again, and so that the
        // destructor does not join a thread twice.
        threads.clear();
    }
    // Destroying a thread that was not joined would end the process, so the join is repeated here
    // in case a test leaves early.
    ~HeldPool() { join(); }
    std::vector<std::thread> threads;
};

TEST_F(VocabularyCommands, PassesObserveEligibleDictationsOldestFirstAndAnnounceEveryPass) {
    auto history = storage::history::HistoryRepository::app().value();
    const auto recent = vocabulary::v2::now_plus_seconds(-60);
    const auto older = vocabulary::v2::now_plus_seconds(-120);
    // One record for each reason to be passed over: another library, a time that cannot be read,
    // an age one minute past 90 days (7,776,000 seconds), and blank text. The first three share a
    // phrase that would suggest Postgres if they were read.
    const std::vector<storage::history::TranscriptionRecord> skipped = {
        dictation("post gras elsewhere", recent, std::string(64, 'a')),
        dictation("post gras unreadable time", "yesterday"),
        dictation("post gras long ago", vocabulary::v2::now_plus_seconds(-7'776'000 - 60)),
        dictation("   ", recent),
    };
    for (const auto& record : skipped) ASSERT_TRUE(history.append(record, true));
    const auto first = dictation("answer bull first", older);
    const auto second = dictation("answer bull again", recent);
    ASSERT_TRUE(history.append(first, true));
    ASSERT_TRUE(history.append(second, true));

    HeldPool pool;
    // Together the two promises hold the first pass in the middle: started tells the test that it
    // has begun, and released keeps it there until the further requests are in.
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    int passes = 0;
    application::vocabulary_learning::set_pass_hook_for_testing([&] {
        // Just the first pass waits. A promise can be set once, so the second pass must not reach
        // set_value again.
        if (passes++ == 0) {
            started.set_value();
            released.wait();
        }
    });
    application::vocabulary_learning::schedule(*process->shell);
    started.get_future().wait();
    // Two requests during a pass: exactly one further pass.
    application::vocabulary_learning::schedule(*process->shell);
    application::vocabulary_learning::schedule(*process->shell);
    release.set_value();
    // Joined before passes is read, because the hook counts on the pool's thread. The posted
    // events are delivered after that, by running the main loop here.
    pool.join();
    run_posted_work();
    EXPECT_EQ(passes, 2);
    EXPECT_FALSE(application::vocabulary_learning::RUNNING.load());
    const auto snapshot = active()->snapshot().value();
    EXPECT_EQ(process->events.payloads("vocabulary-changed"),
              (std::vector<Json>{Json{{"revision", snapshot.revision}}, Json{{"revision", snapshot.revision}}}));

    const auto ansible = std::find_if(snapshot.suggestions.begin(), snapshot.suggestions.end(),
                                      [](const VocabularySuggestion& s) { return s.replacement == "Ansible"; });
    ASSERT_NE(ansible, snapshot.suggestions.end());
    // Still 2 after two passes over the same history: the second pass does not count a dictation
    // again.
    EXPECT_EQ(ansible->distinct_dictations, 2u);
    EXPECT_TRUE(std::none_of(snapshot.suggestions.begin(), snapshot.suggestions.end(),
                             [](const VocabularySuggestion& s) { return s.replacement == "Postgres"; }));
    // The row ids follow the order of insertion, so sorting by them shows which dictation was
    // observed first.
    const auto order = rows(data() / "vocabulary-v2.sqlite3",
                            "SELECT history_id FROM evidence WHERE history_id IN ('" + first.id + "','" + second.id +
                                "') ORDER BY rowid");
    EXPECT_EQ(order, (std::vector<std::string>{first.id, second.id})) << "oldest dictation first";

    // With learning off a pass still forgets the evidence of vanished
    // history, and is still announced.
    auto preferences = snapshot.preferences;
    preferences.learning_enabled = false;
    ASSERT_TRUE(active()->mutate(request(snapshot.revision, VocabularyMutation::SetPreferences{preferences})));
    // This process keeps the stand-in forgetter, so the pass is what drops
    // the evidence of the removed record.
    ASSERT_TRUE(history.remove(first.id));
    process->events.clear();
    // The old hook refers to the promises and the counter above; this pass needs neither holding
    // nor counting.
    application::vocabulary_learning::set_pass_hook_for_testing({});
    application::vocabulary_learning::schedule(*process->shell);
    pool.join();
    run_posted_work();
    EXPECT_TRUE(rows(data() / "vocabulary-v2.sqlite3", "SELECT id FROM evidence WHERE history_id='" + first.id + "'")
                    .empty());
    EXPECT_EQ(process->events.payloads("vocabulary-changed"), (std::vector<Json>{Json{{"revision", revision()}}}));
    // Learning is switched on again because the signed-out library is shared with the other tests.
    preferences.learning_enabled = true;
    ASSERT_TRUE(active()->mutate(request(revision(), VocabularyMutation::SetPreferences{preferences})));
    ASSERT_TRUE(history.remove(std::nullopt));
}

TEST_F(VocabularyCommands, DeletingHistoryForgetsItsEvidenceInTheLibrariesThisProcessHolds) {
    // Links the history's deletion to the vocabulary code, so that removing a record also drops
    // what was learned from it.
    class Forgetter final : public storage::history::EvidenceForgetter {
    public:
        std::expected<void, std::string> forget_history_in(const fs::path& folder,
                                                           const std::optional<std::string>& id) override {
            return vocabulary::forget_history_in(folder, id);
        }
    };
    storage::history::set_evidence_forgetter(std::make_shared<Forgetter>());
    auto history = storage::history::HistoryRepository::app().value();
    const auto record = dictation("super base", vocabulary::v2::now());
    ASSERT_TRUE(history.append(record, true));
    // Both libraries are opened before the removal and kept, so the test can see whether these
    // very objects notice it.
    auto local = vocabulary::local_v2_repository().value();
    auto account = vocabulary::v2_repository_for_account("forget-account").value();
    for (const auto& library : {local, account})
        ASSERT_TRUE(library->observe_at_epoch(record.id, "super base", std::nullopt, {}, library->learning_epoch()));
    // Read after the observation and just before the removal, so a rise of exactly one can be put
    // down to the removal.
    const auto local_epoch = local->learning_epoch();
    const auto account_epoch = account->learning_epoch();

    ASSERT_TRUE(history.remove(record.id));
    // The fixture's TearDown does not reset this seam, so the test takes its forgetter out itself.
    storage::history::set_evidence_forgetter(nullptr);
    // The phrase was the sole evidence for Supabase in either library, so the suggestion must
    // vanish along with it.
    for (const auto& library : {local, account}) {
        const auto suggestions = library->snapshot().value().suggestions;
        EXPECT_TRUE(std::none_of(suggestions.begin(), suggestions.end(),
                                 [](const VocabularySuggestion& s) { return s.replacement == "Supabase"; }))
            << library->library_id();
    }
    // The cached repositories did the work: their epochs moved.
    EXPECT_EQ(local->learning_epoch(), local_epoch + 1);
    EXPECT_EQ(account->learning_epoch(), account_epoch + 1);
}

}  // namespace
