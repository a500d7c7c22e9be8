// The history, statistics, export and correction commands called by name
// with JSON arguments through the real shell's dispatch (window permissions
// from the generated context), under Xvfb, over real history files and the
// real dictionary store in one private XDG data folder for the whole process
// (the signed-out dictionary is opened once per process, so every check of
// it reads that same library). The live settings are a real "config.json";
// the correction shortcut is grabbed on the X server and pressed with XTEST.
// Events are heard by native listeners; the save and question dialogs
// answer through their test seams, since nobody clicks here; write failures
// come from the storage fault seam.

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "commands/history_correction.h"
#include "commands/recording.h"
#include "commands/statistics.h"
#include "main/invoke_handler.h"
#include "platform/desktop/dialog.h"
#include "platform/global_shortcut/global_shortcuts.h"
#include "platform/json/record.h"
#include "platform/shell/access.h"
#include "platform/shell/shell.h"
#include "platform/util/time.h"
#include "storage/config_state.h"
#include "storage/history.h"
#include "storage/io.h"
#include "support/event_recorder.h"
#include "support/scratch.h"
#include "support/shell_call.h"
#include "support/shell_end.h"
#include "support/x11/session.h"
#include "vocabulary/mod.h"
#include "vocabulary_support.h"

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
namespace gs = platform::global_shortcut;
using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;
using storage::history::HistoryRepository;
using storage::history::TranscriptionRecord;

// Drives the commands against one process-wide shell and checks the answer together with what it
// left behind: files, dictionary rows, events and key grabs. The environment builds the shell,
// settings and shortcut registry once; the base fixture then removes the history and the recorded
// events before each test, and derived fixtures add a scripted save dialog, correction requests or
// shortcut helpers. Dictionary and settings outlive a test, so checks compare with a revision or
// count taken beforehand, or reset the settings first. Hooks and dialog presenters are
// process-wide too and are taken out in teardown.
constexpr const char* EVENTS[] = {"transcription-recorded", "vocabulary-changed", "correct-last-dictation"};

// Members are destroyed in reverse order, so the shortcuts, settings and shell go before the X
// server and the sandbox folders they work on. Keep the sandbox and the desk first when adding a
// member.
struct Process {
    test_support::XdgSandbox xdg;
    test_support::x11::Desk desk;
    std::unique_ptr<platform::shell::Shell> shell;
    std::shared_ptr<storage::ConfigState> config;
    std::shared_ptr<gs::GlobalShortcuts> shortcuts;
    test_support::EventRecorder events;
    // Holds shortcut texts, kept apart from the shell's events so that a key press cannot disturb
    // a check on the exact list of events.
    test_support::EventRecorder presses;
};
Process* process = nullptr;

// One sandbox, X server, shell and settings state for every test of the process.
class ProcessEnvironment : public ::testing::Environment {
public:
    // The global is assigned first because the listeners and the shortcut handler reach the
    // recorders through it rather than through a capture. Creating it also sets up the sandbox and
    // the X server before the shell starts.
    void SetUp() override {
        process = new Process();
        process->shell = std::make_unique<platform::shell::Shell>(platform::shell::generate_context());
        process->shell->set_invoke_handler([](Invocation& call) { return app_main::invoke_handler(call); });
        for (const char* event : EVENTS)
            process->shell->listen_native(event, [](std::string_view name, const Json& payload) {
                process->events.record(std::string(name), payload);
            });
        // These two recording shortcuts are what the refusal tests later collide with, as "shift +
        // ctrl + space" and "Control+Alt+P". A test that changes them has to put them back.
        storage::config::Config config;
        config.hotkeys.activate = "Ctrl+Shift+Space";
        config.hotkeys.push_to_talk = "Ctrl+Alt+P";
        config.hotkeys.toggle_recording = std::nullopt;
        process->config = std::make_shared<storage::ConfigState>(config);
        // The shell's state and the tests share one object, so a setting changed by a command
        // shows up in the tests' snapshots, and the other way round.
        process->shell->states().manage(process->config);
        // The program's facility with a handler that only notes the press.
        process->shortcuts = std::make_shared<gs::GlobalShortcuts>([](const gs::Shortcut& s, gs::ShortcutState state) {
            // The release of the keys also reaches this handler; skipping it makes one keystroke
            // count once.
            if (state == gs::ShortcutState::pressed) process->presses.record(s.text());
        });
        process->shell->states().manage(process->shortcuts);
    }
    // The grabs are given up while the X server and the shell still exist, then the shell is
    // ended, and the rest goes with the object. Deleting first would leave nothing to unregister
    // from.
    void TearDown() override {
        process->shortcuts->unregister_all();
        test_support::end_shell(process->shell);
        delete process;
        process = nullptr;
    }
};
// The variable exists for its initialiser, which registers the environment before main runs the
// tests. GoogleTest owns the object and deletes it, so nothing here may free it.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

std::string uuid() { return vocabulary::v2::uuid(); }

// Word count and duration are fixed whatever the text says, and the default timestamp is the same
// for all records. Tests that speak of the newest record therefore depend on the order of
// appending, not on the time.
TranscriptionRecord dictation(std::string text, std::string timestamp = "2025-03-14T09:00:00+00:00") {
    TranscriptionRecord record;
    record.id = uuid();
    record.text = std::move(text);
    record.word_count = 2;
    record.duration_seconds = 3;
    record.timestamp = std::move(timestamp);
    return record;
}

// Binary mode keeps carriage returns and other bytes as stored, which the byte-for-byte
// comparisons need. A file that cannot be opened reads as an empty string, so an empty result does
// not prove that the file exists.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class HistoryCommands : public ::testing::Test {
protected:
    // Files are picked by the prefix "history", which leaves "vocabulary-v2.sqlite3" in the same
    // folder alone. Recorders are emptied here as well, so counts start at zero in each test, and
    // the account selection goes back to the signed-out library.
    void SetUp() override {
        // A fresh history for each test; the dictionary beside it stays.
        if (fs::exists(data()))
            for (const auto& entry : fs::directory_iterator(data()))
                if (entry.path().filename().string().starts_with("history")) fs::remove(entry.path());
        process->events.clear();
        process->presses.clear();
        ASSERT_TRUE(vocabulary::select_vocabulary_account(std::nullopt));
    }
    // An empty function takes the seam out. The save dialog fixture's presenters capture the
    // fixture itself, so leaving them installed would let a later test call into a destroyed
    // object.
    void TearDown() override {
        platform::desktop::set_save_dialog_presenter({});
        platform::desktop::set_dialog_presenter({});
        storage::io::set_fault_hook({});
    }

    // One call as the page makes it; the main loop runs until the answer.
    static CommandResult call(const std::string& name, Json args = Json::object(),
                              const std::string& window = "dashboard") {
        // The window name decides which permissions apply, so passing "main" instead of the
        // default tests the access list with the same command and arguments.
        return test_support::call_through_shell(*process->shell, name, std::move(args), window);
    }

    static fs::path data() { return process->xdg.data() / "quillory"; }
    static HistoryRepository history() { return HistoryRepository::app().value(); }
    // A fatal assertion in a helper returns from the helper alone; the calling test goes on and
    // fails at its own checks as well.
    static void append(const TranscriptionRecord& record) { ASSERT_TRUE(history().append(record, true).value()); }
    // Asks for a page of one record, since the revision comes with any page whatever its size.
    static std::uint64_t history_revision() { return history().page(0, 1, "").value().revision; }
    static vocabulary::RepositoryRef library() { return vocabulary::v2_repository().value(); }
    static std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& e : process->events.events()) names.push_back(e.name);
        return names;
    }
};

// ---------------------------------------------------------------------------
// Reading, deleting and the permission lists

TEST_F(HistoryCommands, WindowsGetWhatTheAccessListGrants) {
    // Neither window may call these two, so other tests run their handlers directly to check the
    // answers.
    for (const char* denied : {"get_history", "get_statistics"})
        for (const char* window : {"dashboard", "main"})
            EXPECT_EQ(call(denied, Json::object(), window).error(), platform::shell::acl_refusal(denied)) << denied;
    for (const char* dashboard_only :
         {"get_history_page", "get_statistics_snapshot", "delete_history_record", "clear_history", "export_history",
          "save_stats_image", "history_record", "history_correct", "get_correction_shortcut", "set_correction_shortcut"})
        EXPECT_EQ(call(dashboard_only, Json::object(), "main").error(), platform::shell::acl_refusal(dashboard_only));
    // Admitted to the pill as well: this shell has no dashboard window.
    EXPECT_EQ(call("correct_last_dictation", Json::object(), "main").error(), "Dashboard is not available");
    EXPECT_EQ(call("correct_last_dictation").error(), "Dashboard is not available");
    // The refusals above came from the command itself, past the access list. Without a dashboard
    // to show the dictation, the event must not go out either.
    EXPECT_EQ(process->events.count("correct-last-dictation"), 0u);
}

TEST_F(HistoryCommands, PagesUseTheDefaultLimitAndTheRepositorysClamping) {
    // 520 records written as a state file, more than any append leaves.
    storage::history::HistoryDocument document;
    // 520 is chosen to exceed the largest page of 500, so that clamping shows. The file lists the
    // newest record first, which makes "note 0" the newest although it is pushed first.
    for (int i = 0; i < 520; ++i) document.records.push_back(dictation("note " + std::to_string(i)));
    fs::create_directories(data());
    std::ofstream(data() / "history-state.v1.json") << platform::json::to_text(document);

    struct Case {
        std::string command;
        Json args;
        std::size_t records;
        // Json rather than a number, because null is the answer when no further page exists.
        Json next_offset;
    };
    // Out-of-range limits are clamped, not refused: 0 becomes 1 and 1000 becomes 500. The next
    // offset is the offset plus the records returned, as long as some remain: 0 + 50 gives 50,
    // while 510 + 10 reaches 520 and gives null. Starting at the very end is a valid, empty page.
    const Case cases[] = {
        {"get_history_page", Json::object(), 50, 50},
        {"get_history_page", {{"offset", nullptr}, {"limit", nullptr}, {"query", nullptr}}, 50, 50},
        {"get_history_page", {{"limit", 0}}, 1, 1},
        {"get_history_page", {{"limit", 1000}}, 500, 500},
        {"get_history_page", {{"offset", 510}, {"limit", 50}}, 10, nullptr},
        {"get_history_page", {{"offset", 520}}, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const Json page = call(c.command, c.args).value();
        EXPECT_EQ(page["records"].size(), c.records);
        EXPECT_EQ(page["total"], 520);
        EXPECT_EQ(page["nextOffset"], c.next_offset);
        // The state file was written by hand from a fresh document, so no append has moved its
        // revision from 0.
        EXPECT_EQ(page["revision"], 0);
    }
    // get_history answers the records alone, newest first.
    Invocation direct;
    // Built by hand and passed straight to the handler, since the shell would refuse this command
    // to both windows.
    direct.command = "get_history";
    const std::pair<Json, std::size_t> limits[] = {{Json::object(), 50},
                                                   {Json::parse(R"({"limit":null})"), 50},
                                                   {Json::parse(R"({"limit":0})"), 1},
                                                   {Json::parse(R"({"limit":1000})"), 500}};
    for (const auto& [args, expected] : limits) {
        SCOPED_TRACE(args.dump());
        direct.body = args;
        const Json records = commands::statistics::get_history(direct).value();
        ASSERT_EQ(records.size(), expected);
        EXPECT_EQ(records[0]["text"], "note 0");
    }
    // A negative number, a fraction and a string are refused while the arguments are decoded,
    // before the clamping that turns 0 into 1 could apply. The message names the argument and the
    // command.
    for (const char* bad : {R"({"limit":-1})", R"({"limit":1.5})", R"({"limit":"5"})"}) {
        direct.body = Json::parse(bad);
        const auto refused = commands::statistics::get_history(direct);
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(refused.error().get<std::string>().starts_with("invalid args `limit` for command `get_history`"))
            << refused.error();
    }
    EXPECT_FALSE(call("get_history_page", {{"offset", -5}}));
}

TEST_F(HistoryCommands, AnAbsentNullOrEmptyQueryIsTheSameAndSearchIgnoresCase) {
    append(dictation("Buy milk"));
    auto corrected = dictation("teh report");
    append(corrected);
    // The record keeps "teh report" as its text and gains the corrected text beside it. The search
    // for "QUARTERLY" below can match the corrected text alone, so it proves that this field is
    // searched too.
    ASSERT_TRUE(history().correct({corrected.id, uuid(), "teh report", "the quarterly report", std::nullopt},
                                  {}));
    const Json whole = call("get_history_page").value();
    ASSERT_EQ(whole["total"], 2);
    // An offset of 0 with no query stands for the absent case. Whole answers are compared, so
    // records, total, next offset and revision all have to agree.
    for (const Json& args : {Json{{"query", nullptr}}, Json{{"query", ""}}, Json{{"offset", 0}}})
        EXPECT_EQ(call("get_history_page", args).value(), whole) << args.dump();
    EXPECT_EQ(call("get_history_page", {{"query", "MILK"}}).value()["total"], 1);
    EXPECT_EQ(call("get_history_page", {{"query", "QUARTERLY"}}).value()["total"], 1);
    EXPECT_TRUE(call("get_history_page", {{"query", 3}}).error().get<std::string>().starts_with(
        "invalid args `query` for command `get_history_page`"));
}

TEST_F(HistoryCommands, StatisticsAreTheSnapshotsStats) {
    append(dictation("one two", "2025-03-14T09:00:00+00:00"));
    append(dictation("three four", "2025-03-15T09:00:00+00:00"));
    const Json snapshot = call("get_statistics_snapshot").value();
    EXPECT_EQ(snapshot["stats"]["total_sessions"], 2);
    // Each append moves the revision by one, and the history file was removed before the test, so
    // two appends give 2.
    EXPECT_EQ(snapshot["revision"], 2);
    EXPECT_TRUE(snapshot.contains("streak"));
    Invocation direct;
    direct.command = "get_statistics";
    // The window's call returns the statistics inside a snapshot; the direct handler must return
    // the same object without the wrapping.
    EXPECT_EQ(commands::statistics::get_statistics(direct).value(), snapshot["stats"]);
}

TEST_F(HistoryCommands, EverySuccessfulDeletionEmitsOnceAndAFailureNever) {
    const auto kept = dictation("kept");
    const auto gone = dictation("gone");
    append(kept);
    append(gone);
    // Taken after both appends. The deletion of a real record and that of an unknown id each add
    // one, which gives the expected difference of 2 below.
    const auto before = history_revision();
    ASSERT_EQ(call("delete_history_record", {{"id", gone.id}}).value(), nullptr);
    EXPECT_EQ(process->events.payloads("transcription-recorded"), std::vector<Json>{nullptr});
    EXPECT_EQ(call("get_history_page").value()["total"], 1);

    // An id no record has is a deletion like any other.
    ASSERT_EQ(call("delete_history_record", {{"id", "no-such-record"}}).value(), nullptr);
    EXPECT_EQ(history_revision(), before + 2);
    EXPECT_EQ(process->events.count("transcription-recorded"), 2u);
    EXPECT_TRUE(call("delete_history_record").error().get<std::string>().starts_with(
        "invalid args `id` for command `delete_history_record`"));

    // A damaged state file fails both commands and is left as it was.
    const fs::path state = data() / "history-state.v1.json";
    // The exact bytes are kept so that the same history can be put back after the damage. The
    // successful clear at the end then shows that the failures came from the file's content and
    // left no lasting state.
    const std::string intact = read(state);
    std::ofstream(state, std::ios::trunc) << "{damaged";
    EXPECT_EQ(call("delete_history_record", {{"id", kept.id}}).error(),
              "History storage is invalid; existing data has been preserved");
    EXPECT_EQ(call("clear_history").error(), "History storage is invalid; existing data has been preserved");
    EXPECT_EQ(read(state), "{damaged");
    // Still 2, from the two deletions before the damage: a failed command must not tell the page
    // to reload.
    EXPECT_EQ(process->events.count("transcription-recorded"), 2u);

    std::ofstream(state, std::ios::trunc) << intact;
    ASSERT_EQ(call("clear_history").value(), nullptr);
    EXPECT_EQ(call("get_history_page").value()["total"], 0);
    EXPECT_EQ(process->events.count("transcription-recorded"), 3u);
}

TEST_F(HistoryCommands, LatestHistoryTextIsTheCorrectedTextOfTheNewestRecord) {
    // An empty history is a success without a text, not an error, so callers have to tell the two
    // apart.
    EXPECT_EQ(commands::statistics::latest_history_text().value(), std::nullopt);
    append(dictation("older"));
    auto newest = dictation("teh newest");
    append(newest);
    EXPECT_EQ(commands::statistics::latest_history_text().value(), "teh newest");
    ASSERT_TRUE(history().correct({newest.id, uuid(), "teh newest", "the newest", std::nullopt}, {}));
    EXPECT_EQ(commands::statistics::latest_history_text().value(), "the newest");
}

// ---------------------------------------------------------------------------
// Export and the statistics image

TEST(HistoryCsv, EscapesCellsThatCouldStartAFormula) {
    struct Case {
        std::string value;
        std::string escaped;
    };
    // An apostrophe goes in front when the first character is =, +, -, @, a tab or a carriage
    // return. A leading space or newline does not count, nor does a sign after another character.
    // Double quotes are doubled in either case, so ="x" becomes '=""x"". Commas and newlines pass
    // unchanged, and no enclosing quotes are added at this step.
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"=1+1", "'=1+1"},
        {"+44", "'+44"},
        {"-3", "'-3"},
        {"@sum", "'@sum"},
        {"\tindented", "'\tindented"},
        {"\rreturn", "'\rreturn"},
        {" =hidden", " =hidden"},
        {"\n=next line", "\n=next line"},
        {"é=", "é="},
        {"😀=", "😀="},
        {"say \"hi\"", "say \"\"hi\"\""},
        {"=\"x\"", "'=\"\"x\"\""},
        {"a,b\nc", "a,b\nc"},
    };
    for (const auto& c : cases) EXPECT_EQ(commands::statistics::csv_escape(c.value), c.escaped) << c.value;
}

TEST(HistoryCsv, ProposedNamesCarryTodaysUtcDate) {
    // Ten characters for the date and one for the terminating NUL.
    char today[11];
    const std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
    EXPECT_EQ(commands::statistics::default_export_filename("quillory-history", "csv"),
              std::string("quillory-history-") + today + ".csv");
    EXPECT_EQ(commands::statistics::default_export_filename("quillory-stats", "png"),
              std::string("quillory-stats-") + today + ".png");
}

// Answers the save dialog and the replace question from fields that a test sets beforehand. Both
// presenters record what they were asked, so a test can also prove that no dialog opened. With
// nothing set, the user cancels the dialog and declines to replace.
class SaveDialog : public HistoryCommands {
protected:
    void SetUp() override {
        HistoryCommands::SetUp();
        // The sandbox lasts for the whole process, so a running number gives each test an empty
        // folder of its own and the listing shows that test's files alone.
        folder = process->xdg.root() / ("exports-" + std::to_string(counter++));
        fs::create_directories(folder);
        platform::desktop::set_save_dialog_presenter(
            [this](const platform::desktop::SaveDialog& dialog, platform::desktop::SaveAnswer answer) {
                shown.push_back(dialog);
                // Runs after the dialog has opened and before its answer, which lets a test change
                // the disk in between.
                if (before_answer) before_answer();
                if (!choice) return answer(std::nullopt);
                answer(*choice);
            });
        platform::desktop::set_dialog_presenter(
            [this](const platform::desktop::MessageDialog& dialog, platform::desktop::DialogAnswer answer) {
                questions.push_back(dialog.message);
                answer(replace);
            });
    }
    // Fills in both forms of the choice, the URL and the local path. Cases where the two differ or
    // one is absent build the value themselves.
    void choose(const fs::path& path) { choice = platform::desktop::SaveChoice{"file://" + path.string(), path}; }
    // Sorted because directory iteration has no defined order. Every entry counts, so a leftover
    // temporary file makes the comparison fail.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Off the main thread, as the commands call it; the main loop runs the
    // dialog meanwhile.
    std::expected<std::optional<fs::path>, std::string> select() {
        // The selection blocks its thread until the dialog answers, and the dialog needs the main
        // loop. Called on this thread it would wait for a loop that nobody turns.
        auto selected = std::async(std::launch::async, [] {
            return commands::statistics::selected_save_path(*process->shell, "Export Transcription History",
                                                            "quillory-history-2026-12-16.csv", "CSV", "csv");
        });
        // Neither the zero wait nor the iteration with FALSE blocks, so the loop keeps turning and
        // notices the finished future even when no further GLib event arrives.
        while (selected.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            g_main_context_iteration(nullptr, FALSE);
        return selected.get();
    }

    static inline int counter = 0;
    fs::path folder;
    std::optional<platform::desktop::SaveChoice> choice;
    std::function<void()> before_answer;
    bool replace = false;
    std::vector<platform::desktop::SaveDialog> shown;
    std::vector<std::string> questions;
};

TEST_F(SaveDialog, TheExportWritesTheGoldenFile) {
    // Identities and timestamps are given by hand instead of generated, since the result is
    // compared byte for byte with a stored file.
    auto record = [](std::string id, std::string text, std::string timestamp) {
        TranscriptionRecord r;
        r.id = std::move(id);
        r.text = std::move(text);
        r.timestamp = std::move(timestamp);
        return r;
    };
    // The four records cover different cells: optional fields left unset, all of them filled with
    // quotes and a formula, formula starts in several columns including the identity "-rec", and
    // finally an empty text with zero values. The zeros differ from unset fields, so the two must
    // not be confused in the output.
    auto plain = record("rec-plain", "Hello, world", "2025-03-14T09:00:00+00:00");
    plain.word_count = 2;
    plain.duration_seconds = 3;
    auto quotes = record("rec-quotes", "She said \"hi\"", "2025-03-14T09:01:00.5+00:00");
    quotes.word_count = 3;
    quotes.duration_seconds = 2;
    quotes.transcription_ms = 420;
    quotes.model = "whisper-base";
    quotes.raw_text = "she said \"hi\"";
    quotes.corrected_text = "=SUM(\"A1\")";
    quotes.dictionary_revision = 7;
    auto formula = record("-rec", "+1 555\nsecond line, with comma", "2025-03-14T09:02:00+00:00");
    formula.word_count = 5;
    formula.duration_seconds = 4;
    formula.model = "@model";
    formula.raw_text = "😀 =smile";
    formula.corrected_text = "\ttabbed";
    auto empty = record("rec-empty", "", "2025-03-14T09:03:00+00:00");
    empty.transcription_ms = 0;
    empty.model = "é-model";
    empty.raw_text = "\rreturn";
    empty.corrected_text = " =spaced";
    empty.dictionary_revision = 0;
    for (const auto& r : {plain, quotes, formula, empty}) append(r);

    const fs::path target = folder / "history.csv";
    choose(target);
    EXPECT_EQ(call("export_history").value(), (Json{{"path", target.string()}, {"record_count", 4}}));
    EXPECT_EQ(read(target),
              read(fs::path(std::getenv("QUILLORY_SOURCE_DIR")) / "desktop/tests/fixtures/history/export.csv"));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Export Transcription History");
    EXPECT_EQ(shown[0].suggested_name, commands::statistics::default_export_filename("quillory-history", "csv"));
    EXPECT_EQ(shown[0].filter_name, "CSV");
    EXPECT_EQ(shown[0].extension, "csv");
    // The finished export is the folder's sole entry, so the temporary file used for writing is
    // gone.
    EXPECT_EQ(files(), std::vector<std::string>{"history.csv"});
}

TEST_F(SaveDialog, AnEmptyHistoryExportsTheHeaderAndACancelWritesNothing) {
    // No choice has been set, so the dialog is cancelled. That is a success with an empty path and
    // a count of 0; an export of an empty history also counts 0, and the path tells them apart.
    EXPECT_EQ(call("export_history").value(), (Json{{"path", ""}, {"record_count", 0}}));
    EXPECT_TRUE(files().empty());
    choose(folder / "empty");
    EXPECT_EQ(call("export_history").value(), (Json{{"path", (folder / "empty.csv").string()}, {"record_count", 0}}));
    EXPECT_EQ(read(folder / "empty.csv"), std::string(commands::statistics::CSV_HEADER) + "\n");
}

TEST_F(SaveDialog, TheImageMustBeAPngBeforeAnyDialogOpens) {
    // The first eight bytes are the PNG signature; the last three are arbitrary and form no image,
    // so the signature is what decides. The seven-byte copy lacks the final signature byte and
    // must be refused without reading past its end.
    const std::vector<int> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};
    const std::vector<int> seven(png.begin(), png.begin() + 7);
    const std::vector<int> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46};
    for (const auto& bytes : {seven, jpeg})
        EXPECT_EQ(call("save_stats_image", {{"bytes", bytes}}).error(), "Image bytes are not a valid PNG");
    // 300 does not fit in a byte, so decoding the arguments fails before the signature is looked
    // at, hence the different message.
    EXPECT_TRUE(call("save_stats_image", {{"bytes", {0x89, 300}}}).error().get<std::string>().starts_with(
        "invalid args `bytes` for command `save_stats_image`"));
    EXPECT_TRUE(shown.empty());

    // The bytes are accepted and the dialog opens, but no choice is set: a cancel answers with an
    // empty string and writes nothing.
    EXPECT_EQ(call("save_stats_image", {{"bytes", png}}).value(), "");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Save Stats Card");
    EXPECT_EQ(shown[0].suggested_name, commands::statistics::default_export_filename("quillory-stats", "png"));
    EXPECT_EQ(shown[0].filter_name, "PNG Image");
    EXPECT_EQ(shown[0].extension, "png");
    EXPECT_TRUE(files().empty());

    choose(folder / "card.jpg");
    // The chosen ".jpg" is replaced by the format's own extension, and the answer carries the name
    // really written.
    EXPECT_EQ(call("save_stats_image", {{"bytes", png}}).value(), (folder / "card.png").string());
    EXPECT_EQ(read(folder / "card.png"), std::string("\x89PNG\r\n\x1A\n\x01\x02\x03", 11));
}

TEST_F(SaveDialog, EveryRefusalOfTheChosenPathHasItsText) {
    const fs::path home = folder / "home";
    // The odd capitals are deliberate: folder names are matched without regard to case. These
    // folders exist, so a refusal cannot be put down to a missing folder.
    for (const char* sub : {"home/.ssh", "home/.GnuPG", "home/.config/Autostart", "home/Library/LaunchAgents", "plain"})
        fs::create_directories(folder / sub);
    std::ofstream(folder / "plain" / "regular.csv") << "target";
    std::ofstream(folder / "a-file") << "not a folder";
    fs::create_symlink(folder / "plain" / "regular.csv", folder / "plain" / "link.csv");
    fs::create_symlink(folder / "plain", folder / "linked-folder");

    struct Case {
        std::string label;
        platform::desktop::SaveChoice choice;
        std::expected<fs::path, std::string> expected;
    };
    auto local = [](const fs::path& p) { return platform::desktop::SaveChoice{"file://" + p.string(), p}; };
    const std::string allowed = "Selected save folder is not allowed for exports";
    const std::string missing = "Selected save folder does not exist";
    // Forbidden names are checked before existence: ".SSH" was not created, yet it gets the
    // refusal and not the missing-folder text. On Linux a backslash is an ordinary character, so
    // the Windows path is one long file name and still refused. A link is refused as the file but
    // accepted as the folder, with the path returned unresolved. ".csv" counts as a name without
    // an extension and becomes ".csv.csv". With the path left empty, the URL is decoded, so "%20"
    // becomes a space.
    const Case cases[] = {
        {"ssh folder", local(home / ".ssh" / "x.csv"), std::unexpected(allowed)},
        {"SSH in capitals", local(home / ".SSH" / "x.csv"), std::unexpected(allowed)},
        {"gnupg", local(home / ".GnuPG" / "x.csv"), std::unexpected(allowed)},
        {"autostart", local(home / ".config" / "Autostart" / "x.csv"), std::unexpected(allowed)},
        {"launch agents", local(home / "Library" / "LaunchAgents" / "x.csv"), std::unexpected(allowed)},
        {"backslash startup path",
         local(folder / "C:\\Users\\me\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\run.csv"),
         std::unexpected(allowed)},
        {"relative path", {"", fs::path("x.csv")}, std::unexpected("Selected path must include a parent directory")},
        {"missing folder", local(folder / "missing" / "x.csv"), std::unexpected(missing)},
        {"a file as the folder", local(folder / "a-file" / "x.csv"), std::unexpected(missing)},
        {"link to a regular file", local(folder / "plain" / "link.csv"),
         std::unexpected("Refusing to overwrite a symbolic link")},
        {"link on the way", local(folder / "linked-folder" / "x.csv"), folder / "linked-folder" / "x.csv"},
        {"existing regular file", local(folder / "plain" / "regular.csv"), folder / "plain" / "regular.csv"},
        {"other extension", local(folder / "plain" / "notes.txt"), folder / "plain" / "notes.csv"},
        {"no extension", local(folder / "plain" / "notes"), folder / "plain" / "notes.csv"},
        {"capital extension", local(folder / "plain" / "Notes.CSV"), folder / "plain" / "Notes.CSV"},
        {"hidden name", local(folder / "plain" / ".csv"), folder / "plain" / ".csv.csv"},
        {"trailing dot", local(folder / "plain" / "notes."), folder / "plain" / "notes.csv"},
        {"file URL only", {"file:///" + (folder / "plain").relative_path().string() + "/with%20space.csv", {}},
         folder / "plain" / "with space.csv"},
        {"localhost URL", {"file://localhost" + (folder / "plain").string() + "/x.csv", {}}, folder / "plain" / "x.csv"},
        {"another host", {"file://elsewhere/x.csv", {}},
         std::unexpected("Selected save path is not a local filesystem path")},
        {"web URL", {"https://example.com/x.csv", {}},
         std::unexpected("Selected save path is not a local filesystem path")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        choice = c.choice;
        const auto selected = select();
        if (c.expected) {
            ASSERT_TRUE(selected) << selected.error();
            EXPECT_EQ(*selected, std::optional<fs::path>(*c.expected));
        } else {
            // On an unexpected success the chosen path is printed, or "none" for a cancel.
            ASSERT_FALSE(selected) << selected->value_or("none");
            EXPECT_EQ(selected.error(), c.expected.error());
        }
    }
    // The existing "regular.csv" was returned under its own name, and the corrected names such as
    // "notes.csv" did not exist, so no case had a reason to ask.
    EXPECT_TRUE(questions.empty());

    // The folder goes while the dialog is open.
    fs::create_directories(folder / "going");
    choose(folder / "going" / "x.csv");
    // The folder exists when the dialog opens and is gone when it answers, so the existence check
    // has to come after the answer. The hook stays set for the command below, where removing the
    // absent folder again does nothing.
    before_answer = [&] { fs::remove_all(folder / "going"); };
    EXPECT_EQ(select().error(), missing);
    EXPECT_EQ(call("export_history").error(), missing);
}

TEST_F(SaveDialog, AFileTheDialogNeverShowedIsReplacedOnlyWithConsent) {
    const fs::path existing = folder / "notes.csv";
    std::ofstream(existing) << "the user's own notes";
    append(dictation("exported"));
    // The extension is changed to ".csv" after the dialog closes, which makes the target the
    // existing "notes.csv", a name the user was not asked about.
    choose(folder / "notes.txt");

    // The question is answered with no, which gives the same result as a cancelled dialog even
    // though the history holds a record.
    EXPECT_EQ(call("export_history").value(), (Json{{"path", ""}, {"record_count", 0}}));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], "\u201cnotes.csv\u201d already exists in this folder. Replace it?");
    EXPECT_EQ(read(existing), "the user's own notes");
    EXPECT_EQ(files(), std::vector<std::string>{"notes.csv"});

    // The file the dialog returned itself was confirmed there: no question.
    choose(existing);
    questions.clear();
    ASSERT_EQ(call("export_history").value()["record_count"], 1);
    EXPECT_TRUE(questions.empty());

    std::ofstream(existing, std::ios::trunc) << "the user's own notes";
    choose(folder / "notes.txt");
    replace = true;
    // Same choice as in the first round, but the question is now answered with yes; that answer
    // alone separates a kept file from a replaced one.
    EXPECT_EQ(call("export_history").value(), (Json{{"path", existing.string()}, {"record_count", 1}}));
    EXPECT_NE(read(existing), "the user's own notes");
}

TEST_F(SaveDialog, AFailedWriteLeavesTheEarlierFileWholeAndNoTemporaryFile) {
    const fs::path target = folder / "history.csv";
    std::ofstream(target) << "the user's earlier export";
    append(dictation("new text"));
    choose(target);
    using storage::io::FaultPoint;
    // These are the steps up to and including the rename, so a failure at any of them has to leave
    // the target's old content. The later ones fail with a temporary file already created, which
    // must then be removed.
    for (auto point : {FaultPoint::OpenTemporary, FaultPoint::Write, FaultPoint::SyncFile, FaultPoint::Rename}) {
        // The returned value is the errno that the step reports; 0 lets it run for real, so the
        // steps before the chosen one do their work.
        storage::io::set_fault_hook([point](FaultPoint at, const fs::path&) { return at == point ? EIO : 0; });
        EXPECT_EQ(call("export_history").error(), "Input/output error (os error 5)");
        // The same choice "history.csv" would become "history.png" here, a new file; the listing
        // below shows that it was not created.
        EXPECT_EQ(call("save_stats_image", {{"bytes", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}}}).error(),
                  "Input/output error (os error 5)");
        EXPECT_EQ(read(target), "the user's earlier export");
        EXPECT_EQ(files(), std::vector<std::string>{"history.csv"});
    }
}

TEST_F(SaveDialog, AReplacedFileKeepsItsPermissionsAndALinkPlantedLateIsReplaced) {
    const fs::path target = folder / "history.csv";
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0640);
    append(dictation("kept mode"));
    choose(target);
    ASSERT_TRUE(call("export_history"));
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // The mask removes the file type from the mode and keeps the permission and special bits.
    EXPECT_EQ(status.st_mode & 07777, 0640u);

    // The umask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    choose(folder / "new.csv");
    ASSERT_TRUE(call("export_history"));
    ASSERT_EQ(::stat((folder / "new.csv").c_str(), &status), 0);
    // A new file gets the usual default permissions. With a umask of 022, for example, 0666 & ~022
    // is 0644.
    EXPECT_EQ(status.st_mode & 07777, 0666u & ~mask);

    // A link put in place after the checks: the export replaces the link
    // and leaves what it pointed at alone.
    const fs::path elsewhere = folder / "elsewhere.txt";
    std::ofstream(elsewhere) << "not to be touched";
    choose(folder / "late.csv");
    // Opening the temporary file happens after the path was checked, so the link appears too late
    // for the refusal of symbolic links. The guard creates it once, since a second attempt on an
    // existing name would throw. Returning 0 lets the export go on.
    storage::io::set_fault_hook([&](storage::io::FaultPoint at, const fs::path&) {
        if (at == storage::io::FaultPoint::OpenTemporary && !fs::is_symlink(folder / "late.csv"))
            fs::create_symlink(elsewhere, folder / "late.csv");
        return 0;
    });
    ASSERT_TRUE(call("export_history"));
    // Renaming onto a link replaces the link itself and does not follow it, which is why the write
    // goes through a temporary file rather than opening the target.
    EXPECT_FALSE(fs::is_symlink(folder / "late.csv"));
    EXPECT_TRUE(read(folder / "late.csv").starts_with("timestamp,"));
    EXPECT_EQ(read(elsewhere), "not to be touched");
}

// ---------------------------------------------------------------------------
// Corrections

class Corrections : public HistoryCommands {
protected:
    // Builds the page's request from the test's own copy of the record. A correction does not
    // update that copy, so a second request built from it still expects the old text. The default
    // operation identity is generated anew for each call; pass one explicitly to repeat an
    // operation or to find its rule.
    static Json request(const TranscriptionRecord& record, std::string corrected, Json remember = nullptr,
                        std::string operation = uuid()) {
        return {{"id", record.id},
                {"operationId", std::move(operation)},
                {"expectedText", record.corrected_text.value_or(record.text)},
                {"correctedText", std::move(corrected)},
                {"remember", std::move(remember)}};
    }
    // The snapshot is kept in a local: a range-for over a member of the
    // temporary would read freed memory.
    static std::optional<quillory_contracts::VocabularyRule> rule(const std::string& id) {
        // A remembered rule takes the operation's identity as its own, so tests look it up by the
        // operation they sent.
        const auto snapshot = library()->snapshot().value();
        for (const auto& r : snapshot.rules)
            if (r.id == id) return r;
        return std::nullopt;
    }
    // Counts rather than looks for one, because other tests in the process add rules for the same
    // misspelling to the shared library. Compare with a count taken earlier.
    static std::size_t rules_with(const std::string& original) {
        const auto snapshot = library()->snapshot().value();
        std::size_t n = 0;
        for (const auto& r : snapshot.rules) n += r.original == original;
        return n;
    }
    // Reads the dictionary's database file directly. The identity goes into the SQL as it is,
    // which works because the tests use generated identities without quotes.
    static std::vector<Json> evidence(const std::string& history_id) {
        std::vector<Json> found;
        for (const auto& row : vocabulary_test::rows(data() / "vocabulary-v2.sqlite3",
                                                     "SELECT data FROM evidence WHERE history_id='" + history_id + "'"))
            found.push_back(Json::parse(row));
        return found;
    }
};

TEST_F(Corrections, HistoryRecordChecksTheIdentityFirst) {
    const auto record = dictation("read me");
    append(record);
    EXPECT_EQ(call("history_record", {{"id", record.id}}).value()["text"], "read me");
    EXPECT_EQ(call("history_record", {{"id", ""}}).error(), "Invalid history identity");
    // 129 characters are too many, while 128 pass the check and fail at the lookup instead. The
    // different messages mark the limit.
    EXPECT_EQ(call("history_record", {{"id", std::string(129, 'x')}}).error(), "Invalid history identity");
    EXPECT_EQ(call("history_record", {{"id", std::string(128, 'x')}}).error(), "This dictation is no longer in history");
}

TEST_F(Corrections, ARememberedCorrectionBecomesARuleAndEvidence) {
    // "We met at " is ten characters, so "teh" covers 10 to 13. The accent and the emoji come
    // after it and do not shift the start, but they have to survive the replacement.
    auto record = dictation("We met at teh café 😀 today");
    record.model = "whisper-base";
    record.dictionary_context = quillory_contracts::VocabularyContext{"en", "org.gnome.TextEditor"};
    record.dictionary_library = "local";
    append(record);
    const auto revision = library()->snapshot().value().revision;
    const std::string op = uuid();

    const Json answered = call("history_correct", {{"request", request(record, "We met at the café 😀 today",
                                                                       {{"source", "teh"}, {"replacement", "the"},
                                                                        {"sourceStart", 10}}, op)}})
                              .value();
    EXPECT_EQ(answered["corrected_text"], "We met at the café 😀 today");
    EXPECT_EQ(answered["text"], "We met at teh café 😀 today");
    EXPECT_EQ(answered["correction_operation_id"], op);

    const auto stored = rule(op);
    ASSERT_TRUE(stored) << "the remembered rule is in the active library";
    EXPECT_EQ(stored->name, "teh");
    EXPECT_EQ(stored->original, "teh");
    EXPECT_EQ(stored->replacement, "the");
    // The rule takes the language from the dictation's context and leaves the application out, so
    // it applies beyond the program in which it was learnt. The evidence below keeps both.
    EXPECT_EQ(stored->scope, (quillory_contracts::VocabularyScope{"en", std::nullopt}));
    EXPECT_EQ(stored->match_mode, quillory_contracts::VocabularyMatchMode::normalized_phrase);
    EXPECT_FALSE(stored->case_sensitive);
    EXPECT_TRUE(stored->protect_structured_text);
    EXPECT_TRUE(stored->enabled);
    EXPECT_EQ(stored->provenance, "explicit-correction");
    // The creation time is the dictation's timestamp and not the current time, so repeating the
    // operation builds the same rule.
    EXPECT_EQ(stored->created_at, record.timestamp);
    EXPECT_EQ(stored->term_id, std::nullopt);
    // The rule, then the evidence's suggestions, each move the dictionary on.
    const auto snapshot = library()->snapshot().value();
    EXPECT_GT(snapshot.revision, revision);

    const auto found = evidence(record.id);
    ASSERT_EQ(found.size(), 1u);
    const Json& item = found[0];
    EXPECT_EQ(item["historyId"], record.id);
    // The evidence keeps the sentence as it was before the correction, which is the text its start
    // and end refer to.
    EXPECT_EQ(item["sentence"], "We met at teh café 😀 today");
    EXPECT_EQ(item["original"], "teh");
    EXPECT_EQ(item["replacement"], "the");
    EXPECT_EQ(item["sourceStart"], 10);
    EXPECT_EQ(item["sourceEnd"], 13);
    EXPECT_EQ(item["model"], "whisper-base");
    EXPECT_EQ(item["context"], (Json{{"language", "en"}, {"applicationId", "org.gnome.TextEditor"}}));
    EXPECT_EQ(item["explicitCorrection"], true);
    // The time of observation comes from the clock, so the test can check its form but not its
    // value.
    EXPECT_TRUE(platform::util::parse_rfc3339(item["observedAt"].get<std::string>()));

    // Both events, history first, the dictionary's revision after the rule.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"transcription-recorded", "vocabulary-changed"}));
    EXPECT_EQ(process->events.payloads("vocabulary-changed"), (std::vector<Json>{Json{{"revision", snapshot.revision}}}));
}

TEST_F(Corrections, AStartCountedInUtf16UnitsAfterAnEmojiAndOneInsideIt) {
    auto record = dictation("😀 teh cat");
    append(record);
    const std::string op = uuid();
    // The page counts UTF-16 units: two for the emoji and one for the space put "teh" at 3. The
    // evidence counts UTF-8 bytes: four and one put it at 5, and three letters end it at 8.
    ASSERT_TRUE(call("history_correct",
                     {{"request", request(record, "😀 the cat",
                                          {{"source", "teh"}, {"replacement", "the"}, {"sourceStart", 3}}, op)}}));
    const auto found = evidence(record.id);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["sourceStart"], 5);
    EXPECT_EQ(found[0]["sourceEnd"], 8);

    // Between the halves of the emoji: the page's request is refused before
    // the dictionary is touched; the remember step on its own names the span.
    auto other = dictation("😀 teh dog");
    append(other);
    const auto revision = library()->snapshot().value().revision;
    // Unit 1 falls between the two surrogates of the emoji, so it matches no character boundary
    // and cannot be converted to a byte position.
    EXPECT_EQ(call("history_correct", {{"request", request(other, "😀 the dog",
                                                           {{"source", "teh"}, {"replacement", "the"},
                                                            {"sourceStart", 1}})}})
                  .error(),
              "Select a complete phrase to remember");
    EXPECT_EQ(library()->snapshot().value().revision, revision);
    // Called directly to get past the check on the request. This step has a refusal of its own,
    // with a different text, and does not depend on its caller having checked the span.
    EXPECT_EQ(commands::history_correction::remember_correction(
                  uuid(), "😀 teh dog", quillory_contracts::RememberCorrection{"teh", "the", 1}, other)
                  .error(),
              "Invalid correction span");
}

TEST(RememberedRules, CaseSensitiveOnlyForShortPhrasesWithCapitals) {
    struct Case {
        std::string source;
        bool sensitive;
    };
    // A rule is case-sensitive when the phrase has at most three characters and at least one
    // capital: "a1B" qualifies, "abcD" is one too long and "123" has no capital. Length is counted
    // in characters, not bytes, as "ÆØÅ" takes six bytes and still qualifies, and capitals outside
    // ASCII count too.
    const Case cases[] = {{"AI", true},        {"ai", false},        {"Go", true},   {"a1B", true},
                          {"ChatGPT", false},  {"Kubernetes", false}, {"abcD", false}, {"É", true},
                          {"ÆØÅ", true},       {"", false},          {"123", false}, {"Δx", true}};
    for (const auto& c : cases)
        EXPECT_EQ(commands::history_correction::remembered_rule_is_case_sensitive(c.source), c.sensitive) << c.source;
}

TEST_F(Corrections, ACapitalisedShortSourceGivesACaseSensitiveRule) {
    auto record = dictation("ask the ai now");
    append(record);
    const std::string op = uuid();
    ASSERT_TRUE(call("history_correct", {{"request", request(record, "ask the AI now",
                                                             {{"source", "ai"}, {"replacement", "AI"},
                                                              {"sourceStart", 8}}, op)}}));
    ASSERT_TRUE(rule(op));
    // The source "ai" decides, not the capitals in the replacement: a case-sensitive rule is made
    // when the heard phrase itself has them.
    EXPECT_FALSE(rule(op)->case_sensitive);

    auto shouted = dictation("use QL here");
    append(shouted);
    const std::string loud = uuid();
    ASSERT_TRUE(call("history_correct", {{"request", request(shouted, "use SQL here",
                                                             {{"source", "QL"}, {"replacement", "SQL"},
                                                              {"sourceStart", 4}}, loud)}}));
    ASSERT_TRUE(rule(loud));
    EXPECT_TRUE(rule(loud)->case_sensitive);
}

TEST_F(Corrections, AnotherLibrarysDictationIsRefusedAndTheRecordStaysAsItWas) {
    auto record = dictation("sent teh file");
    // The active library is the local one, so a record marked with any other library name has to
    // be refused.
    record.dictionary_library = std::string(64, 'a');
    append(record);
    const auto revision = library()->snapshot().value().revision;
    const auto before = call("history_record", {{"id", record.id}}).value();
    EXPECT_EQ(call("history_correct", {{"request", request(record, "sent the file",
                                                           {{"source", "teh"}, {"replacement", "the"},
                                                            {"sourceStart", 5}})}})
                  .error(),
              "Switch to this dictation's dictionary library before remembering its correction");
    // Nothing may be half done: the record, the dictionary's revision, the evidence and the events
    // are each compared with the state before the call.
    EXPECT_EQ(call("history_record", {{"id", record.id}}).value(), before);
    EXPECT_EQ(library()->snapshot().value().revision, revision);
    EXPECT_TRUE(evidence(record.id).empty());
    EXPECT_TRUE(process->events.events().empty());
}

TEST_F(Corrections, ARepeatedOperationAddsNoSecondRule) {
    auto record = dictation("install teh package");
    append(record);
    const std::string op = uuid();
    // Kept as one value so that the retries send the same operation with the same content;
    // building it anew with the default would create a new identity.
    const Json asked = request(record, "install the package",
                               {{"source", "teh"}, {"replacement", "the"}, {"sourceStart", 8}}, op);
    const std::size_t rules_before = rules_with("teh");

    // The history save fails after the dictionary learnt the rule.
    storage::io::set_fault_hook([](storage::io::FaultPoint at, const fs::path& path) {
        return at == storage::io::FaultPoint::Rename && path.filename() == "history-state.v1.json" ? EIO : 0;
    });
    EXPECT_EQ(call("history_correct", {{"request", asked}}).error(), "Input/output error (os error 5)");
    storage::io::set_fault_hook({});
    EXPECT_EQ(call("history_record", {{"id", record.id}}).value().count("corrected_text"), 0u);
    EXPECT_TRUE(rule(op));
    EXPECT_TRUE(process->events.events().empty());
    // Taken after the failed attempt, when the rule and its evidence are already stored. The two
    // retries must leave this number as it is.
    const auto revision = library()->snapshot().value().revision;

    // The same correction again: stored, the rule met again and not added.
    ASSERT_TRUE(call("history_correct", {{"request", asked}}));
    // By now the record carries the corrected text and the request still expects the old one. It
    // is accepted all the same, because the operation and its content are recognised before the
    // expected text could count as stale.
    ASSERT_TRUE(call("history_correct", {{"request", asked}}));
    EXPECT_EQ(rules_with("teh"), rules_before + 1);
    EXPECT_EQ(library()->snapshot().value().revision, revision);
    EXPECT_EQ(evidence(record.id).size(), 1u);
    EXPECT_EQ(call("history_record", {{"id", record.id}}).value()["corrected_text"], "install the package");

    // The same operation with other content is refused by the history.
    EXPECT_EQ(call("history_correct", {{"request", request(record, "install the packages", nullptr, op)}}).error(),
              "Correction operation was reused with different content");
}

TEST_F(Corrections, ACorrectionWithoutRememberAnnouncesBothAndLeavesTheDictionary) {
    auto record = dictation("plain words");
    append(record);
    const auto revision = library()->snapshot().value().revision;
    ASSERT_TRUE(call("history_correct", {{"request", request(record, "plainer words")}}));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"transcription-recorded", "vocabulary-changed"}));
    // The dictionary event goes out although nothing was learnt, so its revision is the unchanged
    // one. Listeners cannot take the event as proof of a new rule.
    EXPECT_EQ(process->events.payloads("vocabulary-changed"), (std::vector<Json>{Json{{"revision", revision}}}));
    EXPECT_EQ(library()->snapshot().value().revision, revision);
    EXPECT_TRUE(evidence(record.id).empty());

    // A stale text is the page's cue to reload; nothing is announced.
    process->events.clear();
    // The first correction made the current text "plainer words", so expecting "plain words" is
    // out of date. The operation is new, which keeps this from being taken for a repeat.
    EXPECT_EQ(call("history_correct", {{"request", {{"id", record.id},
                                                    {"operationId", uuid()},
                                                    {"expectedText", "plain words"},
                                                    {"correctedText", "other"},
                                                    {"remember", nullptr}}}})
                  .error(),
              "HISTORY_CONFLICT: This dictation changed. Refresh before saving your correction.");
    EXPECT_TRUE(process->events.events().empty());
    EXPECT_TRUE(call("history_correct").error().get<std::string>().starts_with(
        "invalid args `request` for command `history_correct`"));
}

// ---------------------------------------------------------------------------
// The correction shortcut

class CorrectionShortcut : public HistoryCommands {
protected:
    // Settings and grabs outlive a test, so both are reset: the stored shortcut by an update whose
    // empty result means success, the grabs by unregistering them all. Clearing just one would
    // start the test with the two out of step.
    void SetUp() override {
        HistoryCommands::SetUp();
        ASSERT_TRUE(process->config->update([](storage::config::Config& c) -> std::expected<void, std::string> {
            c.hotkeys.correct_last_dictation = std::nullopt;
            return {};
        }));
        process->shortcuts->unregister_all();
    }
    static std::optional<std::string> stored() {
        return process->config->snapshot().config.hotkeys.correct_last_dictation;
    }
    // The registry writes the keys in its own form, "Control+Alt+K", where the setting holds
    // "CommandOrControl+Alt+K". Tests compare each with its own spelling.
    static std::vector<std::string> grabbed() {
        std::vector<std::string> texts;
        for (const auto& s : process->shortcuts->registered()) texts.push_back(s.text());
        return texts;
    }
    // Types modifiers and key with XTEST, as a user would.
    static void press(const std::vector<KeySym>& keys) {
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        for (KeySym k : keys) XTestFakeKeyEvent(display, XKeysymToKeycode(display, k), True, 0);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, *it), False, 0);
        XSync(display, False);
        XCloseDisplay(display);
    }
};

TEST_F(CorrectionShortcut, SettingChangingAndClearingKeepTheGrabInStepWithTheSetting) {
    EXPECT_EQ(call("get_correction_shortcut").value(), nullptr);
    EXPECT_EQ(call("set_correction_shortcut", {{"shortcut", nullptr}}).value(), nullptr);
    // A missing argument means the same as null: the shortcut is cleared, which also succeeds when
    // none was set.
    EXPECT_EQ(call("set_correction_shortcut", Json::object()).value(), nullptr);

    // Spaces and letter case are normalised before storing, and the answer is the stored text
    // rather than the one typed.
    EXPECT_EQ(call("set_correction_shortcut", {{"shortcut", "Ctrl + Alt + k"}}).value(), "CommandOrControl+Alt+K");
    EXPECT_EQ(stored(), "CommandOrControl+Alt+K");
    EXPECT_EQ(call("get_correction_shortcut").value(), "CommandOrControl+Alt+K");
    EXPECT_EQ(grabbed(), std::vector<std::string>{"Control+Alt+K"});
    press({XK_Control_L, XK_Alt_L, XK_k});
    ASSERT_TRUE(process->presses.wait_for("Control+Alt+K"));

    // The stored text again: nothing registered anew.
    process->shortcuts->unregister_all();
    EXPECT_EQ(call("set_correction_shortcut", {{"shortcut", "CommandOrControl+Alt+K"}}).value(),
              "CommandOrControl+Alt+K");
    EXPECT_TRUE(grabbed().empty());
    // Puts the grab back so that registry and setting agree again for the next steps.
    ASSERT_TRUE(process->shortcuts->register_shortcut(*gs::parse("Control+Alt+K")));

    // The same keys spelt otherwise: stored, and still grabbed once.
    EXPECT_EQ(call("set_correction_shortcut", {{"shortcut", "Control+Alt+K"}}).value(), "CommandOrControl+Alt+K");
    // Writes another spelling into the setting directly, which the command itself would have
    // normalised. The texts now differ while the keys are the same, so the command has to rewrite
    // the text without grabbing the keys a second time.
    ASSERT_TRUE(process->config->update([](storage::config::Config& c) -> std::expected<void, std::string> {
        c.hotkeys.correct_last_dictation = "Control+Alt+K";
        return {};
    }));
    EXPECT_EQ(call("set_correction_shortcut", {{"shortcut", "Ctrl+Alt+K"}}).value(), "CommandOrControl+Alt+K");
    EXPECT_EQ(grabbed(), std::vector<std::string>{"Control+Alt+K"});

    // Another shortcut replaces the grab.
    EXPECT_EQ(call("set_correction_shortcut", {{"shortcut", "Alt+Shift+J"}}).value(), "Alt+Shift+J");
    EXPECT_EQ(grabbed(), std::vector<std::string>{"Alt+Shift+J"});

    // Blanks clear it.
    EXPECT_EQ(call("set_correction_shortcut", {{"shortcut", " \t "}}).value(), nullptr);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_TRUE(grabbed().empty());
    EXPECT_EQ(call("get_correction_shortcut").value(), nullptr);
}

// The recording shortcuts as the dashboard stores them ("Num1" for the 1 of
// the main row, "Return", "BackQuote", …) against correction shortcuts as
// people type them: the same keys are refused, other keys are not.
TEST_F(CorrectionShortcut, RecordingShortcutsInTheirStoredFormAreCompared) {
    ASSERT_EQ(call("set_correction_shortcut", {{"shortcut", "Ctrl+Alt+K"}}).value(), "CommandOrControl+Alt+K");
    struct Case {
        std::optional<std::string> push_to_talk;
        std::optional<std::string> toggle;
        std::string requested;
        bool refused;
    };
    // Names are compared by the key they mean: "Num1" is the 1 of the main row, "Return" is Enter
    // and "Meta" is Super. The numeric keypad's 5 differs from the main row's, in both directions.
    // A mouse button does not clash with a digit, and the modifiers "Control+Alt" alone do not
    // block a shortcut that adds a key to them.
    const Case cases[] = {
        {std::nullopt, "Control+Num1", "Ctrl+1", true},
        {std::nullopt, "Control+Shift+Num7", "Ctrl+Shift+7", true},
        {"Alt+Num0", std::nullopt, "Alt+Digit0", true},
        {std::nullopt, "Control+Return", "Ctrl+Enter", true},
        {std::nullopt, "Alt+BackQuote", "Alt+`", true},
        {std::nullopt, "Control+UpArrow", "Ctrl+ArrowUp", true},
        {std::nullopt, "Control+BackSpace", "Ctrl+Backspace", true},
        {"Meta+Period", std::nullopt, "Super+.", true},
        {"Meta+Period", std::nullopt, "Ctrl+.", false},
        {std::nullopt, "Control+Numpad5", "Ctrl+Numpad5", true},
        {std::nullopt, "Control+Numpad5", "Ctrl+5", false},
        {std::nullopt, "Control+Num5", "Ctrl+Numpad5", false},
        {std::nullopt, "Control+Mouse4", "Ctrl+4", false},
        {"Control+Alt", std::nullopt, "Ctrl+Alt+A", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(process->config->update([&c](storage::config::Config& config) -> std::expected<void, std::string> {
            config.hotkeys.push_to_talk = c.push_to_talk;
            config.hotkeys.toggle_recording = c.toggle;
            return {};
        }));
        const auto answer = call("set_correction_shortcut", {{"shortcut", c.requested}});
        const std::string label = c.requested + " against " + c.push_to_talk.value_or("") + c.toggle.value_or("");
        if (c.refused) {
            EXPECT_EQ(answer.error(), "This shortcut is already assigned to a recording action") << label;
            EXPECT_EQ(stored(), "CommandOrControl+Alt+K") << label;
            EXPECT_EQ(grabbed(), std::vector<std::string>{"Control+Alt+K"}) << label;
        } else {
            EXPECT_TRUE(answer) << label << ": " << answer.error();
            // An accepted shortcut has replaced the starting one, so it is set again; the refused
            // cases check that exactly this one is still stored and grabbed.
            ASSERT_EQ(call("set_correction_shortcut", {{"shortcut", "Ctrl+Alt+K"}}).value(), "CommandOrControl+Alt+K");
        }
    }
    // The recording shortcuts go back to the environment's values, since the settings are shared
    // with the tests that follow.
    ASSERT_TRUE(process->config->update([](storage::config::Config& config) -> std::expected<void, std::string> {
        config.hotkeys.push_to_talk = "Ctrl+Alt+P";
        config.hotkeys.toggle_recording = std::nullopt;
        return {};
    }));
}

TEST_F(CorrectionShortcut, RefusalsChangeNothing) {
    ASSERT_EQ(call("set_correction_shortcut", {{"shortcut", "Ctrl+Alt+K"}}).value(), "CommandOrControl+Alt+K");
    struct Case {
        Json shortcut;
        std::string error;
    };
    // The overlong text has a modifier and still gets the message about modifiers, so that message
    // covers the length as well. "Ctrl+Alt" names no key and is invalid. The last two mean the
    // recording shortcuts set up for the process, which shows that order, case and spacing do not
    // hide a clash.
    const Case cases[] = {
        {"K", "Use a modifier with your correction shortcut"},
        {"F5", "Use a modifier with your correction shortcut"},
        {"Ctrl+" + std::string(100, 'A'), "Use a modifier with your correction shortcut"},
        {"Ctrl+Nope", "Invalid correction shortcut"},
        {"Ctrl+Alt", "Invalid correction shortcut"},
        {"Control+Alt+P", "This shortcut is already assigned to a recording action"},
        {"shift + ctrl + space", "This shortcut is already assigned to a recording action"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("set_correction_shortcut", {{"shortcut", c.shortcut}}).error(), c.error) << c.shortcut;
        EXPECT_EQ(stored(), "CommandOrControl+Alt+K");
        EXPECT_EQ(grabbed(), std::vector<std::string>{"Control+Alt+K"});
    }

    // A take in progress, then another settings change holding the registry.
    {
        // The admitted take lives until the end of the block, and while it is held shortcuts may
        // not change. The block's braces matter: without them it would still be held in the next
        // check.
        auto take = commands::recording::RECORDING_SESSIONS.admit(uuid());
        ASSERT_TRUE(take) << take.error();
        EXPECT_EQ(call("set_correction_shortcut", {{"shortcut", "Alt+Shift+L"}}).error(),
                  "Finish or cancel the current recording before changing shortcuts.");
    }
    {
        // Stands in for a second settings command that has not finished. It is refused with its
        // own message, which asks for another try rather than for the end of a recording.
        auto other = commands::recording::RECORDING_SESSIONS.reserve_shortcut_update();
        ASSERT_TRUE(other);
        EXPECT_EQ(call("set_correction_shortcut", {{"shortcut", "Alt+Shift+L"}}).error(),
                  "Another settings change is finishing. Try again shortly.");
    }
    EXPECT_EQ(stored(), "CommandOrControl+Alt+K");
    EXPECT_EQ(grabbed(), std::vector<std::string>{"Control+Alt+K"});
    // The reservation was given back on every path.
    EXPECT_EQ(call("set_correction_shortcut", {{"shortcut", "Alt+Shift+L"}}).value(), "Alt+Shift+L");
}

TEST_F(CorrectionShortcut, AFailedSaveUnregistersTheNewShortcutAndTheOldOneKeepsWorking) {
    ASSERT_EQ(call("set_correction_shortcut", {{"shortcut", "Ctrl+Alt+K"}}).value(), "CommandOrControl+Alt+K");
    // Lets everything up to the rename of the settings file succeed, so the save fails at its last
    // step. The earlier shortcut has to be the one left in place.
    storage::io::set_fault_hook([](storage::io::FaultPoint at, const fs::path& path) {
        return at == storage::io::FaultPoint::Rename && path.filename() == "config.json" ? EIO : 0;
    });
    const auto failed = call("set_correction_shortcut", {{"shortcut", "Alt+Shift+J"}});
    storage::io::set_fault_hook({});
    EXPECT_EQ(failed.error(), "Input/output error (os error 5)");
    EXPECT_EQ(stored(), "CommandOrControl+Alt+K");
    EXPECT_EQ(grabbed(), std::vector<std::string>{"Control+Alt+K"});
    EXPECT_EQ(read(process->xdg.config() / "quillory" / "config.json").find("Alt+Shift+J"), std::string::npos);

    // The new shortcut is pressed first and the old one second. Once the old one has been heard, a
    // press of the new one would have arrived before it, so its count of 0 means something without
    // a fixed wait.
    press({XK_Alt_L, XK_Shift_L, XK_j});
    press({XK_Control_L, XK_Alt_L, XK_k});
    ASSERT_TRUE(process->presses.wait_for("Control+Alt+K"));
    EXPECT_EQ(process->presses.count("Alt+Shift+J"), 0u);
}

}  // namespace
