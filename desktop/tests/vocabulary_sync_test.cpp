// Dictionary sync against a fake cloud sync service on 127.0.0.1 (HTTPS with
// the test certificate): the state file, staging, reconciliation and the
// wire rules as tables; the run and the six commands through the real
// shell's dispatch (on a private X server) with a real account service
// signed in through its test seams, real SQLite libraries and state files
// in one private XDG data folder; two devices as probe processes of their
// own; and the automatic sync on a manual clock, so its 1.2 s and 60 s waits
// are clock steps, never sleeps.
#include "auth/service.h"
#include "auth/testing.h"
#include "commands/vocabulary_sync.h"
#include "main/invoke_handler.h"
#include "main/managed_state.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/context.h"
#include "platform/shell/shell.h"
#include "platform/util/crypto.h"
#include "platform/util/uuid.h"
#include "storage/io.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/shell_call.h"
#include "support/shell_end.h"
#include "support/test_certificate.h"
#include "support/x11/session.h"
#include "vocabulary/mod.h"
#include "vocabulary_support.h"
#include "vocabulary_sync_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace sync = commands::vocabulary_sync;
using namespace std::chrono_literals;
using platform::shell::Json;
using quillory_contracts::SyncConflict;
using quillory_contracts::SyncEntity;
using sync::OperationResult;
using sync::SyncOperation;
using sync::SyncState;
using vocabulary_sync_test::FakeSyncServer;
using vocabulary_sync_test::Fault;
using vocabulary_sync_test::OrderedJson;

// The automatic sync's clock for the whole run: its periodic task and any
// request still waiting keep sleeping on it after the tests end.
rt::ManualClock &sync_clock() {
    // Allocated with new and never deleted: a function-local static object would be destroyed at
    // exit, while a task still asleep on the clock could go on using it. Every caller gets the
    // same clock, so a step made by one test moves the time for all waiting tasks.
    static auto *clock = new rt::ManualClock();
    return *clock;
}

// Members are built in declaration order, so the private data folders and the X server exist
// before anything below them. The pointers start empty because SetUp has to install the
// certificate and the clock between the steps that fill them. Destruction runs the other way
// round, so the folders and the display outlive the shell.
struct Process {
    test_support::XdgSandbox xdg;
    test_support::x11::Desk desk;
    rt::ManualClock &clock = sync_clock();
    std::unique_ptr<platform::shell::Shell> shell;
    std::shared_ptr<auth::SharedAuthService> auth;
    std::unique_ptr<FakeSyncServer> cloud;
    test_support::EventRecorder events;
};
// Set by SetUp and null again after TearDown. The helpers and tests below use it without a check,
// so they may only run inside the environment's lifetime, not from static initializers.
Process *process = nullptr;

// One sandbox, X server, shell, account service and cloud for every test.
class ProcessEnvironment : public ::testing::Environment {
public:
    // The order matters. The certificate authority is installed before anything connects to the
    // fake cloud, the process object exists before its clock is handed to the sync code, and the
    // cloud is up before the account service and the managed base address, because both are built
    // from its origin.
    void SetUp() override {
        platform::http::testing::set_extra_ca(test_support::test_certificate().certificate);
        process = new Process();
        // Given before the shell exists, so no sync work can start on another clock. TearDown
        // takes it back with a null pointer.
        sync::testing::set_clock(&process->clock);
        process->cloud = std::make_unique<FakeSyncServer>();
        process->shell = std::make_unique<platform::shell::Shell>(platform::shell::generate_context());
        // The real dispatcher answers the commands, so a test that calls one goes through the same
        // routing, argument reading and window rules as the page does.
        process->shell->set_invoke_handler([](platform::shell::Invocation &call) {
            return app_main::invoke_handler(call);
        });
        // The account service gets the cloud's origin for both of its addresses, so whatever it
        // requests stays on the local server. The same shared object is handed to the shell's
        // state two lines down, which is how a test signing in through `process->auth` changes
        // what the commands see.
        process->auth = std::make_shared<auth::SharedAuthService>(process->cloud->origin(), process->cloud->origin());
        process->shell->states().manage(process->auth);
        process->shell->states().manage(std::make_shared<app_main::ApiBaseUrl>(app_main::ApiBaseUrl{process->cloud->origin()}));
        // Listens for the three events the tests assert on and keeps each payload under its
        // event's name. The callback reaches the recorder through the global pointer and not
        // through a capture, so it depends on the shell being ended before `process` is deleted.
        for (const char *event : {"vocabulary-changed", "vocabulary-sync-changed", "vocabulary-sync-error"})
            process->shell->listen_native(event, [](std::string_view name, const Json &payload) {
                process->events.record(std::string(name), payload);
            });
    }
    // The shell is ended first, while the cloud, the account service and the display it may still
    // use exist. Only then is the clock withdrawn and the server stopped. Deleting `process`
    // earlier would leave the native listeners with a dangling recorder.
    void TearDown() override {
        test_support::end_shell(process->shell);
        sync::testing::set_clock(nullptr);
        process->cloud.reset();
        delete process;
        process = nullptr;
    }
};
// The variable exists only so that its initializer runs before main and registers the environment.
// GoogleTest takes ownership of the object, so nothing here deletes it, and the attribute silences
// the warning about a variable that is never read.
[[maybe_unused]] ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

// Each test that needs an account, a word or an operation takes a fresh random id. Since state
// files, libraries and cloud contents are all kept per account, tests in this one process do not
// meet each other's data.
std::string new_id() { return platform::util::new_uuid_v4_string(); }

// The failure text of a result, empty on success.
template <class Expected>
std::string failure(const Expected &result) {
    // Lets one comparison cover both outcomes: a success gives an empty text, so a table can hold
    // "" for "no error" and the failing text otherwise.
    if (result) return {};
    // Command results carry their error as JSON, the sync functions as text. A JSON string is
    // unwrapped, so an error `"x"` compares as x without quotes; another JSON value is dumped so
    // that it still shows in a failure message. The branch is chosen at compile time because the
    // two error types need different conversions.
    if constexpr (std::is_same_v<std::decay_t<decltype(result.error())>, Json>) {
        return result.error().is_string() ? result.error().template get<std::string>() : result.error().dump();
    } else {
        return std::string(result.error());
    }
}

// Reads the bytes unchanged, without newline translation, so comparisons with what was written are
// exact. A path that cannot be opened gives an empty text and not an error, so a test that expects
// content has to compare it.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes straight to the path, past the sync code and whatever it remembers about the file, as
// another program would. The stream is a temporary, so it is flushed and closed at the end of the
// statement and the content is readable as soon as the function returns.
void write_file(const fs::path &path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Builds an entity as the cloud would send it. The time is fixed so that whole texts can be
// compared, and the cursor is the revision as text: revision 3 gets the cursor "3".
SyncEntity server_entity(std::string id, std::string kind, std::uint32_t revision, OrderedJson data,
                         bool deleted = false) {
    SyncEntity e = sync::entity(std::move(id), std::move(kind), std::move(data));
    e.revision = revision;
    e.deleted = deleted;
    e.updated_at = "2026-01-02T03:04:05+00:00";
    e.cursor = std::to_string(revision);
    return e;
}

// The content of a term with every field present and the defaults that the test terms have. It has
// to stay equal to what `sync::desired` makes of `a_term` with the same spelling; otherwise cases
// such as "only updatedAt changed" would see a difference and stage an operation.
OrderedJson term_data(const std::string &spelling) {
    return OrderedJson{{"preferredSpelling", spelling}, {"category", nullptr},
                       {"scope", {{"language", nullptr}, {"profileId", nullptr}}},
                       {"enabled", true}, {"recognitionHint", true}, {"priority", false}};
}

// A rule that belongs to no word carries an explicit null `termId` and does not leave the member
// out. The name repeats the original text, so a test only has to choose what is heard and what
// replaces it.
OrderedJson rule_data(const std::optional<std::string> &term, const std::string &original,
                      const std::string &replacement) {
    return OrderedJson{{"termId", term ? OrderedJson(*term) : OrderedJson(nullptr)},
                       {"name", original},
                       {"original", original},
                       {"replacement", replacement},
                       {"scope", {{"language", nullptr}, {"profileId", nullptr}}},
                       {"matchMode", "literal"},
                       {"caseSensitive", false},
                       {"protectStructuredText", false},
                       {"enabled", true},
                       {"provenance", "manual"}};
}

// ---- state file --------------------------------------------------------------

class SyncStateFile : public ::testing::Test {
protected:
    // `dir` has to stay above `file`, whose initializer uses it. Files that a save puts beside the
    // state, such as the journal and temporaries, land in this folder too, which is why some tests
    // below sweep it.
    fs::path dir = vocabulary_test::scratch_dir("sync-state");
    fs::path file = dir / "sync-state.json";
};

// Each row is written to the same path, loaded, compared with the expected error and then read
// back byte for byte. The last step holds for refused files too: loading must not repair or
// rewrite what it cannot read, because those bytes are all that is left to recover from.
TEST_F(SyncStateFile, LoadingIsLenientOnTopAndStrictInsideAndNeverChangesTheFile) {
    // Leaves out `libraryInitialized` and `lastSyncedAt` on purpose, so loading has to supply
    // their defaults. The cursor is "7" and not the default "0", so a loader that gave up and
    // returned an empty record would be noticed.
    const std::string valid =
        R"({"version":1,"enabled":true,"cursor":"7","acknowledged":{},"pending":[],"conflicts":{}})";
    const std::string op = R"({"opId":"o","entityId":"e","kind":"term","expectedRevision":0,"deleted":true,"data":null})";
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: loads
    };
    // Two different answers: the recovery text is for files refused as a whole, here another
    // format number, a size over the limit or a symbolic link, and the private text is for content
    // that cannot be read as a state.
    const std::string recovery(sync::NEEDS_RECOVERY), unreadable(sync::PRIVATE_ERROR);
    // The entity maps are read entry by entry; each entry is as strict.
    const std::string entity =
        R"({"entityId":"e","kind":"term","revision":1,"deleted":false,"data":{"x":1},"updatedAt":"t","cursor":"1"})";
    // A conflict whose `local` is null is valid: it stands for an entity that does not exist on
    // this device, for instance after it was deleted here.
    const std::string conflict = R"({"entityId":"e","local":null,"remote":)" + entity + "}";
    // Leaves the entity maps to the caller, so a row can repeat a map, give it the wrong type or
    // repeat a key inside it, which a JSON library's object could not express.
    const auto with_maps = [](const std::string &maps) {
        return R"({"version":1,"enabled":true,"cursor":"7","pending":[],)" + maps + "}";
    };
    // Some rows are cut from `valid`: dropping 1 character removes the opening brace, dropping the
    // last removes the closing one, and 13 is the length of `{"version":1,`. A change to the start
    // of `valid` therefore has to be followed here. A repeated key must be refused and not settled
    // by taking the last one, since that would silently lose one of two entries.
    const Case cases[] = {
        {"without libraryInitialized and lastSyncedAt", valid, ""},
        {"an entry in each entity map",
         with_maps(R"("acknowledged":{"e":)" + entity + R"(},"conflicts":{"e":)" + conflict + R"(},"waiting":{"w":)" +
                   entity + "}"),
         ""},
        {"an entity acknowledged twice",
         with_maps(R"("acknowledged":{"e":)" + entity + R"(,"e":)" + entity + R"(},"conflicts":{})"), unreadable},
        {"a conflict twice",
         with_maps(R"("acknowledged":{},"conflicts":{"e":)" + conflict + R"(,"e":)" + conflict + "}"), unreadable},
        {"an entity waiting twice",
         with_maps(R"("acknowledged":{},"conflicts":{},"waiting":{"w":)" + entity + R"(,"w":)" + entity + "}"),
         unreadable},
        {"the acknowledged map twice", with_maps(R"("acknowledged":{},"conflicts":{},"acknowledged":{})"), unreadable},
        {"the acknowledged map as a list", with_maps(R"("acknowledged":[],"conflicts":{})"), unreadable},
        {"an unknown key in an acknowledged entity",
         with_maps(R"("acknowledged":{"e":)" + entity.substr(0, entity.size() - 1) + R"(,"x":1}},"conflicts":{})"),
         unreadable},
        {"an unknown top-level key", R"({"x":[1],)" + valid.substr(1), ""},
        {"lastSyncedAt null", valid.substr(0, valid.size() - 1) + R"(,"lastSyncedAt":null})", ""},
        {"version 2", R"({"version":2,)" + valid.substr(13), recovery},
        {"no cursor", R"({"version":1,"enabled":true,"acknowledged":{},"pending":[],"conflicts":{}})", unreadable},
        {"an unknown key in an operation",
         R"({"version":1,"enabled":true,"cursor":"7","acknowledged":{},"pending":[)" + op.substr(0, op.size() - 1) +
             R"(,"x":1}],"conflicts":{}})",
         unreadable},
        {"an operation without data",
         R"({"version":1,"enabled":true,"cursor":"7","acknowledged":{},"pending":[{"opId":"o","entityId":"e","kind":"term","expectedRevision":0,"deleted":true}],"conflicts":{}})",
         unreadable},
        {"not JSON", "{", unreadable},
    };
    // All rows share one path, so a state remembered from a row that loaded must not be the answer
    // for a broken row after it.
    for (const auto &c : cases) {
        write_file(file, c.text);
        auto loaded = sync::load_state(file);
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
            EXPECT_EQ(loaded->cursor, "7") << c.name;
            EXPECT_FALSE(loaded->library_initialized) << c.name;
            EXPECT_FALSE(loaded->last_synced_at) << c.name;
        } else {
            EXPECT_EQ(failure(loaded), c.error) << c.name;
        }
        EXPECT_EQ(read_file(file), c.text) << c.name;
    }

    // No file, or a dangling link: the default record, and nothing created.
    fs::remove(file);
    // Compares with a default-constructed record, so every field has to have its default, and the
    // check after it shows that asking for a state does not create one.
    EXPECT_EQ(sync::load_state(file).value(), SyncState{});
    EXPECT_FALSE(fs::exists(file));
    // The link points to a name that does not exist, which counts as having no file. Further down
    // the link points to a perfectly valid file and is refused all the same, so the refusal
    // depends on the link and not on the content.
    fs::create_symlink(dir / "missing.json", file);
    EXPECT_EQ(sync::load_state(file).value(), SyncState{});
    fs::remove(file);
    write_file(dir / "real.json", valid);
    fs::create_symlink(dir / "real.json", file);
    EXPECT_EQ(failure(sync::load_state(file)), recovery);
    fs::remove(file);

    // The size limit counts bytes: padding after the object still parses.
    std::string padded = valid + std::string(sync::STATE_FILE_LIMIT - valid.size(), ' ');
    write_file(file, padded);
    EXPECT_TRUE(sync::load_state(file));
    // One byte more than the limit. The text is still valid JSON for the same state, so the
    // refusal can only come from the size.
    padded += ' ';
    write_file(file, padded);
    EXPECT_EQ(failure(sync::load_state(file)), recovery);
}

// A folder at the path or a disk that fails the read is an unreadable state,
// answered with the text for one, never an exception's own text.
TEST_F(SyncStateFile, AFolderOrAFailingReadIsAnUnreadableState) {
    // A folder takes the place of the file. It has to be still there after the failed load, and it
    // is empty, so the plain remove below can clear it for the second half.
    fs::create_directories(file);
    EXPECT_EQ(failure(sync::load_state(file)), sync::PRIVATE_ERROR);
    EXPECT_TRUE(fs::is_directory(file));
    fs::remove(file);

    const std::string valid =
        R"({"version":1,"enabled":true,"cursor":"7","acknowledged":{},"pending":[],"conflicts":{}})";
    write_file(file, valid);
    // The hook is asked at each step of file access. A non-zero answer makes that step fail with
    // this error number and 0 lets it go on, so only reads of this one file fail.
    storage::io::set_fault_hook([this](storage::io::FaultPoint point, const fs::path &path) {
        return point == storage::io::FaultPoint::Read && path == file ? EIO : 0;
    });
    EXPECT_EQ(failure(sync::load_state(file)), sync::PRIVATE_ERROR);
    // The hook is global to the process and this one captures the fixture, so it has to be cleared
    // before the test ends. The load that follows must succeed, which shows that the failed read
    // was not remembered as the state of the file.
    storage::io::set_fault_hook({});
    EXPECT_EQ(sync::load_state(file).value().cursor, "7");
}

// A reader while this process writes the state (the status asked during a
// run's write) gets the state being written from memory instead of reading
// a full library's files again; a write that fails leaves the state the
// files still hold.
TEST_F(SyncStateFile, AReaderDuringAWriteGetsTheStateBeingWritten) {
    SyncState old_state;
    old_state.enabled = true;
    old_state.cursor = "1";
    ASSERT_TRUE(sync::save_state(file, old_state));
    // Built as a shared pointer to a const state because the test later compares identity: the
    // reader must get this very object.
    auto next = std::make_shared<const SyncState>([&] {
        SyncState state = old_state;
        state.cursor = "2";
        return state;
    }());
    std::vector<std::shared_ptr<const SyncState>> seen;
    // The hook runs in the middle of `save_shared`, which cannot go on until the hook returns. If
    // the reader waited for the running save, the two would wait for each other and the test would
    // hang.
    storage::io::set_fault_hook([&](storage::io::FaultPoint point, const fs::path &) {
        // Before the change is on disk, and after, before the write returns.
        if (point == storage::io::FaultPoint::Write || point == storage::io::FaultPoint::SyncDirectory)
            seen.push_back(sync::load_shared(file).value());
        return 0;
    });
    ASSERT_TRUE(sync::save_shared(file, next));
    // Exactly two entries, so the save passed one write and one directory flush. These are the two
    // ends of the window in which the disk and the new state may differ.
    ASSERT_EQ(seen.size(), 2u);
    // Comparing shared pointers compares addresses, so this checks that nothing was parsed or
    // copied, and not merely that the contents agree.
    EXPECT_EQ(seen[0], next);
    EXPECT_EQ(seen[1], next);

    // Fails the flush, after the bytes were written but before the save can count as done. During
    // the save the reader sees cursor "3"; once it has failed, the answer has to go back to "2",
    // because that is what the files still stand for.
    storage::io::set_fault_hook([&](storage::io::FaultPoint point, const fs::path &) {
        if (point == storage::io::FaultPoint::SyncFile) {
            seen.push_back(sync::load_shared(file).value());
            return EIO;
        }
        return 0;
    });
    SyncState failing = *next;
    failing.cursor = "3";
    // `save_state` takes a plain value where `save_shared` takes a pointer. Both announce the
    // state to readers while the write is running, which the cursor "3" seen by the hook confirms.
    EXPECT_EQ(failure(sync::save_state(file, failing)), sync::PRIVATE_ERROR);
    storage::io::set_fault_hook({});
    EXPECT_EQ(seen.back()->cursor, "3");
    EXPECT_EQ(sync::load_state(file).value().cursor, "2");
}

// What is set aside from the cloud is written after every member earlier
// versions read, and only when there is something: they read the file
// (ignoring it), and this version reads theirs.
TEST_F(SyncStateFile, TheSetAsideListIsAnOptionalLastMember) {
    SyncState state;
    state.enabled = true;
    // Pins the exact text of an otherwise empty state, including the order of the members. Neither
    // `setAside` nor `waiting` may appear while they are empty.
    EXPECT_EQ(sync::state_text(state).value(),
              R"({"version":1,"enabled":true,"libraryInitialized":false,"cursor":"0","acknowledged":{},"pending":[],"conflicts":{},"lastSyncedAt":null})");
    state.set_aside["not-a-uuid"] = 3;
    EXPECT_TRUE(sync::state_text(state).value().ends_with(R"("lastSyncedAt":null,"setAside":{"not-a-uuid":3}})"));
    ASSERT_TRUE(sync::save_state(file, state));
    // `forget_state` drops what this process remembers about the file, so the load after it really
    // reads the disk. Without it the comparison could be answered from memory and would prove
    // nothing about the text.
    sync::forget_state(file);
    EXPECT_EQ(sync::load_state(file).value(), state);
    // What waits for a set-aside entity is kept whole, last.
    state.set_aside["r"] = 1;
    // The waiting entity is stored with all its members, not just by id, because it has to be
    // merged later without the cloud sending it again.
    state.waiting["r"] = server_entity("r", "rule", 1, OrderedJson::object());
    EXPECT_TRUE(sync::state_text(state).value().ends_with(R"("setAside":{"not-a-uuid":3,"r":1},"waiting":{"r":{"entityId":"r","kind":"rule","revision":1,"deleted":false,"data":{},"updatedAt":"2026-01-02T03:04:05+00:00","cursor":"1"}}})"));
    ASSERT_TRUE(sync::save_state(file, state));
    sync::forget_state(file);
    EXPECT_EQ(sync::load_state(file).value(), state);
    // The same round trip through text alone, without files or a journal.
    EXPECT_EQ(sync::parse_state(sync::state_text(state).value()).value(), state);
}

TEST_F(SyncStateFile, SavingWritesCompactOrderedTextThatReadsBackEqual) {
    SyncState state;
    state.enabled = true;
    state.cursor = "12";
    // "b" is inserted before "a", yet the text must list "a" first: the map orders by id, so equal
    // states give equal texts whatever order they were filled in.
    state.acknowledged["b"] = server_entity("b", "profile", 2, {{"name", "B"}});
    state.acknowledged["a"] = server_entity("a", "term", 1, term_data("A"));
    state.pending.push_back({"op-1", "c", "rule", 0, true, nullptr});
    state.conflicts["a"] = SyncConflict{"a", std::nullopt, state.acknowledged["a"]};
    state.last_synced_at = "2026-01-02T03:04:05+00:00";
    ASSERT_TRUE(sync::save_state(file, state));
    const std::string text = read_file(file);
    // Works as a test for compact output only because no name or value in this state contains a
    // space. A spelling such as "word 1" would break it without anything being wrong.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_TRUE(text.starts_with(
        R"({"version":1,"enabled":true,"libraryInitialized":false,"cursor":"12","acknowledged":{"a":{"entityId":"a")"));
    // Completes the order check: the line above pinned "a" as the first entry, this one finds "b"
    // later in the text.
    EXPECT_LT(text.find(R"("acknowledged")"), text.find(R"("b":{"entityId":"b")"));
    // Last, the journal that may follow.
    EXPECT_NE(text.find(R"("lastSyncedAt":"2026-01-02T03:04:05+00:00","journal":")"), std::string::npos);
    sync::forget_state(file);
    EXPECT_EQ(sync::load_state(file).value(), state);
}

// A save writes what changed into the journal beside the file; the file
// alone still reads as the state it last held whole (as earlier versions
// read it), and a journal that follows another file is never applied.
TEST_F(SyncStateFile, ASaveAppendsWhatChangedAndTheFileAloneStaysReadable) {
    // Two thousand entities make the whole file large in comparison with the edits below, so that
    // a save of a few changes goes to the journal and does not rewrite the file.
    SyncState state;
    state.enabled = true;
    for (int i = 0; i < 2'000; ++i) {
        const std::string id = "entity-" + std::to_string(i);
        state.acknowledged.emplace(id, server_entity(id, "term", 1, term_data("word " + std::to_string(i))));
    }
    ASSERT_TRUE(sync::save_state(file, state));
    const std::string whole = read_file(file);
    const fs::path journal = sync::journal_path(file);
    EXPECT_FALSE(fs::exists(journal));

    // Touches each kind of change the journal has to express: a plain member, an entity replaced,
    // an entity removed, an operation added and a time that was null before.
    SyncState edited = state;
    edited.cursor = "7";
    edited.acknowledged.at("entity-5").data = term_data("edited");
    edited.acknowledged.erase("entity-6");
    edited.pending.push_back({new_id(), "entity-7", "term", 1, true, nullptr});
    edited.last_synced_at = "2026-01-02T03:04:05+00:00";
    ASSERT_TRUE(sync::save_state(file, edited));
    EXPECT_EQ(read_file(file), whole);
    // The limit is an absolute number of bytes, far below what two thousand entities take. A
    // journal that repeated the whole state would miss it at once.
    EXPECT_LT(fs::file_size(journal), 2'000u);
    // Parses the file's bytes on their own, without looking at the journal beside it, and must get
    // the state of the first save, with none of the edits.
    EXPECT_EQ(sync::parse_state(whole).value(), state);
    sync::forget_state(file);
    EXPECT_EQ(sync::load_state(file).value(), edited);

    // Operations answered and staged: the journal says which.
    SyncState answered = edited;
    answered.pending.clear();
    answered.pending.push_back({new_id(), "entity-8", "term", 1, true, nullptr});
    // Inserted at the front, so the new list is neither the old one shortened nor the old one with
    // more at its end. The order of pending operations is part of the state, and the journal has
    // to bring it back.
    answered.pending.insert(answered.pending.begin(), {new_id(), "p", "profile", 0, false, OrderedJson{{"name", "P"}}});
    ASSERT_TRUE(sync::save_state(file, answered));
    sync::forget_state(file);
    EXPECT_EQ(sync::load_state(file).value(), answered);

    // A file written whole by a version without the journal: the journal
    // beside it is not its own and is left unread.
    SyncState earlier = state;
    // The cursor "3" belongs to no state saved before. If the old journal were applied on top of
    // this file, the cursor would come out as "7" from its lines.
    earlier.cursor = "3";
    write_file(file, sync::state_text(earlier).value());
    sync::forget_state(file);
    EXPECT_EQ(sync::load_state(file).value(), earlier);
    // The next save writes the file whole again, with a journal of its own.
    ASSERT_TRUE(sync::save_state(file, answered));
    // After a whole write the old journal must be gone, since its lines describe changes to a file
    // that has just been replaced.
    EXPECT_FALSE(fs::exists(journal));
    sync::forget_state(file);
    EXPECT_EQ(sync::load_state(file).value(), answered);

    // A journal grown past half the file is folded into it.
    SyncState grown = answered;
    std::uintmax_t largest = 0;
    // Starts without a journal, so `round == 0` lets the first pass in. After that the loop runs
    // for as long as the journal exists and ends with the save that folded it into the file. The
    // bound of 200 rounds turns a journal that grows for ever into a failure and not an endless
    // loop.
    for (int round = 0; fs::exists(journal) || round == 0; ++round) {
        ASSERT_LT(round, 200) << "the journal is never folded in";
        for (int i = 100; i < 200; ++i) {
            const std::string id = "entity-" + std::to_string(i);
            // The round number is part of every spelling, so each of the hundred entities really
            // differs from the round before. Unchanged data would add nothing to the journal and
            // the loop would not get closer to its end.
            grown.acknowledged.at(id).data = term_data("round " + std::to_string(round) + " " + std::to_string(i));
        }
        ASSERT_TRUE(sync::save_state(file, grown));
        // Measured only while the journal is there, so `largest` ends as the size just before the
        // fold.
        if (fs::exists(journal)) largest = std::max(largest, fs::file_size(journal));
    }
    // The journal may reach the larger of 1 MiB and half the file. For a file of 600,000 bytes the
    // bound is 1,048,576, for one of 4,000,000 bytes it is 2,000,000.
    EXPECT_LE(largest, std::max<std::uintmax_t>(1'048'576, fs::file_size(file) / 2));
    // The file alone, without a journal, now has to hold the last state. This shows that the fold
    // lost no round.
    EXPECT_EQ(sync::parse_state(read_file(file)).value(), grown);
}

// The process dies at each step of a save, or the step fails: the state
// read afterwards is the one before or the one after the save, whole, and
// the next save and load go on from it. The same for a journal whose last
// line was torn, while damage before the last line needs recovery.
TEST_F(SyncStateFile, KilledOrFailingAtEveryStepOfASaveLoadsTheOldOrNewState) {
    using storage::io::FaultPoint;
    // The test works from three states: the old one, a successor small enough for a journal line
    // and one so large that the file is rewritten. Each table row picks a successor and the step
    // of the save at which the process dies or the step fails.
    SyncState old_state;
    old_state.enabled = true;
    for (int i = 0; i < 200; ++i) {
        const std::string id = "entity-" + std::to_string(i);
        old_state.acknowledged.emplace(id, server_entity(id, "term", 1, term_data("word " + std::to_string(i))));
    }
    // A small change goes to the journal; a large one rewrites the file.
    SyncState small = old_state;
    small.cursor = "9";
    small.acknowledged.at("entity-1").data = term_data("changed");
    // Four thousand more entities with 200-character spellings add at least 800,000 bytes to a
    // file of two hundred short ones, so this change is too large to be worth a journal line.
    SyncState large = old_state;
    for (int i = 0; i < 4'000; ++i) {
        const std::string id = "large-" + std::to_string(i);
        large.acknowledged.emplace(id, server_entity(id, "term", 1, term_data(std::string(200, 'x'))));
    }
    // `next` points at `small` or `large` above, so both have to outlive the table.
    struct Step {
        std::string name;
        const SyncState *next;
        bool journal_first;  // the old state has a journal of one change already
        FaultPoint point;
    };
    // The first append has more to lose than a later one, because the journal itself is being
    // created, which is why only its rows include the flush of the folder. The rows for the whole
    // file follow the replacement through a temporary file up to the rename and beyond.
    const Step steps[] = {
        {"first append, open", &small, false, FaultPoint::OpenForAppend},
        {"first append, write", &small, false, FaultPoint::Write},
        {"first append, flush", &small, false, FaultPoint::SyncFile},
        {"first append, folder", &small, false, FaultPoint::SyncDirectory},
        {"append, open", &small, true, FaultPoint::OpenForAppend},
        {"append, write", &small, true, FaultPoint::Write},
        {"append, flush", &small, true, FaultPoint::SyncFile},
        {"whole file, temporary", &large, true, FaultPoint::OpenTemporary},
        {"whole file, write", &large, true, FaultPoint::Write},
        {"whole file, flush", &large, true, FaultPoint::SyncFile},
        {"whole file, rename", &large, true, FaultPoint::Rename},
        {"whole file, backup", &large, true, FaultPoint::RemoveBackup},
        {"whole file, folder", &large, true, FaultPoint::SyncDirectory},
    };
    // Puts the files into a known state before each attempt. The memory of the process is dropped
    // after the files are removed, so the first save writes a whole file; the optional second one,
    // which changes only the cursor, then leaves a journal with one change.
    const auto prepare = [&](bool journal_first) {
        fs::remove(file);
        fs::remove(sync::journal_path(file));
        sync::forget_state(file);
        SyncState before = old_state;
        ASSERT_TRUE(sync::save_state(file, before));
        if (journal_first) {
            before.cursor = "5";
            ASSERT_TRUE(sync::save_state(file, before));
        }
    };
    for (const auto &step : steps) {
        // Both ways of stopping are needed: after a kill no clean-up code runs at all, while after
        // an error the save goes through its own failure path and may undo or keep things.
        for (const bool kill : {true, false}) {
            const std::string name = step.name + (kill ? ", killed" : ", failing");
            prepare(step.journal_first);
            SyncState before = sync::load_state(file).value();
            if (kill) {
                // The save runs in a child process, so that dying in the middle leaves only what
                // reached the files, as a real crash would. The parent keeps its own memory and
                // reads the result afterwards.
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    storage::io::set_fault_hook([&](FaultPoint point, const fs::path &) {
                        // SIGKILL cannot be caught, so no destructor, buffer flush or clean-up of
                        // a temporary file runs in the child.
                        if (point == step.point) ::raise(SIGKILL);
                        return 0;
                    });
                    (void)sync::save_state(file, *step.next);
                    // Reached only if the save never came to the step in question. The child then
                    // exits normally and the parent's check for a signal fails, so a row naming a
                    // step that the save no longer takes is noticed. `_Exit` skips the exit
                    // handlers that belong to the parent.
                    std::_Exit(0);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFSIGNALED(status)) << name;
            } else {
                storage::io::set_fault_hook([&](FaultPoint point, const fs::path &) { return point == step.point ? EIO : 0; });
                const auto saved = sync::save_state(file, *step.next);
                // Cleared before anything is judged, because the hook refers to the loop's `step`
                // and would also break the load and the save that follow.
                storage::io::set_fault_hook({});
                // A failure after the new state was in place is reported, but
                // the state is the new one.
                if (saved) continue;
                EXPECT_EQ(failure(saved), sync::PRIVATE_ERROR) << name;
            }
            // The parent still remembers the state it saved in `prepare`. Forgetting it makes the
            // load see what the child or the failed save left on disk.
            sync::forget_state(file);
            const auto loaded = sync::load_state(file);
            ASSERT_TRUE(loaded) << name << ": " << loaded.error();
            // The comparison is against whole states, so a mixture, for instance the new cursor
            // with the old entities, fails even though each part by itself would look right.
            EXPECT_TRUE(*loaded == before || *loaded == *step.next) << name;
            // Whatever was left, the next save and load go on from it.
            SyncState after = *step.next;
            after.cursor = "11";
            ASSERT_TRUE(sync::save_state(file, after)) << name;
            sync::forget_state(file);
            EXPECT_EQ(sync::load_state(file).value(), after) << name;
            // A killed save can leave its temporary file behind, since nobody was left to remove
            // it. These names start with a dot and are swept here, so the next attempt starts from
            // the same folder contents.
            for (const auto &entry : fs::directory_iterator(dir))
                if (entry.path().filename().string().starts_with(".")) fs::remove(entry.path());
        }
    }

    // A torn last line is the save that did not finish.
    const fs::path journal = sync::journal_path(file);
    // 1 and 20 keep that many bytes of the second change's line, and 0 stands for all of it but
    // the last byte. If the journal grows from 300 to 500 bytes, it is cut to 301, 320 and 499.
    // The last cut is the subtle one: only the line's end is lost, and the change still may not
    // count.
    for (const std::size_t cut : {1u, 20u, 0u}) {
        prepare(true);
        const auto before = sync::load_state(file).value();
        // The size with only the first change in it, taken before the second save. Cuts are
        // counted from here, so the first change always stays whole and has to be found by the
        // load.
        const auto kept = fs::file_size(journal);
        ASSERT_TRUE(sync::save_state(file, small));
        const auto full = fs::file_size(journal);
        fs::resize_file(journal, cut == 0 ? full - 1 : kept + cut);
        sync::forget_state(file);
        EXPECT_EQ(sync::load_state(file).value(), before) << cut;
        // Saving again after the cut shows that the torn tail does not get in the way of the next
        // append: a line glued to the leftover bytes would make the new change unreadable.
        ASSERT_TRUE(sync::save_state(file, small)) << cut;
        sync::forget_state(file);
        EXPECT_EQ(sync::load_state(file).value(), small) << cut;
    }
    // Damage with more after it is no torn save: the files are kept as
    // they are, for recovery.
    prepare(true);
    ASSERT_TRUE(sync::save_state(file, small));
    std::string text = read_file(journal);
    // The start of the journal's second line. The byte 30 places into it is changed by one bit, so
    // the length stays the same and only a check of the content can notice it.
    const std::size_t second = text.find('\n') + 1;
    text[second + 30] ^= 1;
    write_file(journal, text);
    sync::forget_state(file);
    EXPECT_EQ(failure(sync::load_state(file)), sync::NEEDS_RECOVERY);
    // Refused, but left byte for byte as it was. Cutting the journal at the damaged line, as is
    // done for a torn end, would throw away the later change, which had been saved completely.
    EXPECT_EQ(read_file(journal), text);
}

TEST_F(SyncStateFile, PathsDigestTheAccountTextAsGiven) {
    // Text that is no account id is refused before any path is made from it.
    EXPECT_EQ(failure(sync::state_path("abc")), sync::INVALID_ACCOUNT);
    const std::string lower = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    std::string upper = lower;
    // The cast to unsigned char is needed because passing a negative char to toupper is undefined.
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto a = sync::state_path(lower).value();
    const auto b = sync::state_path(upper).value();
    // The same id in capitals gives a different folder, because the text is digested as it stands
    // and not normalized. Callers therefore have to pass an account id in one spelling, or they
    // will find an empty state.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.filename(), "sync-state.json");
    // The state file lives in the same folder as the account's library, so both can be found from
    // one account id.
    EXPECT_EQ(a.parent_path().filename(), vocabulary::account_folder_name(lower));
    EXPECT_EQ(a.parent_path().parent_path().filename(), "vocabulary-accounts");
}

// A save never writes a file the next load refuses: one entry limit serves
// both, and it holds a whole library at capacity.
TEST_F(SyncStateFile, WhatIsSavedAlwaysLoadsAndAFullLibraryFits) {
    SyncState full;
    full.enabled = true;
    // The largest library the repository allows: terms, rules and profiles together. If one of
    // these limits is raised, this test shows whether the state's entry limit and size limit still
    // have room for it.
    const std::size_t library = vocabulary::v2::MAX_TERMS + vocabulary::v2::MAX_RULES + vocabulary::v2::MAX_PROFILES;
    for (std::size_t i = 0; i < library; ++i) {
        std::string id = "entity-" + std::to_string(i);
        full.acknowledged.emplace(id, server_entity(id, "term", 1, term_data("word " + std::to_string(i))));
    }
    ASSERT_TRUE(sync::save_state(file, full));
    EXPECT_EQ(sync::load_state(file).value().acknowledged.size(), library);

    const std::string before = read_file(file);
    // Overfills one list at a time, in turn the acknowledged entities, the pending operations and
    // the conflicts, so that each has to be checked by itself.
    for (const auto which : {0, 1, 2}) {
        SyncState over;
        // Runs up to and including the limit, which makes one entry too many. The entries are
        // deletions or empty conflicts, as small as they can be, so that the number of entries is
        // exceeded and the text stays short.
        for (std::size_t i = 0; i <= sync::STATE_ENTRY_LIMIT; ++i) {
            const std::string id = "e" + std::to_string(i);
            if (which == 0) over.acknowledged.emplace(id, server_entity(id, "term", 1, nullptr, true));
            if (which == 1) over.pending.push_back({id, id, "term", 0, true, nullptr});
            if (which == 2) over.conflicts.emplace(id, SyncConflict{id, std::nullopt, std::nullopt});
        }
        EXPECT_EQ(failure(sync::save_state(file, over)), sync::CAPACITY_REACHED) << which;
        // The refusal comes before anything is written, so the full library saved above is still
        // there unchanged.
        EXPECT_EQ(read_file(file), before);
        // The reader refuses the same file, written by hand.
        write_file(dir / "over.json", sync::state_text(over).value());
        // `state_text` puts the oversized state into words without complaint, which is how the
        // test gets a file that `save_state` refuses to write. Loading it fails with the recovery
        // text, while saving it names the capacity.
        EXPECT_EQ(failure(sync::load_state(dir / "over.json")), sync::NEEDS_RECOVERY) << which;
    }
}

// ---- staging -------------------------------------------------------------------

quillory_contracts::VocabularySnapshot library_of(std::vector<quillory_contracts::VocabularyTerm> terms,
                                                  std::vector<quillory_contracts::VocabularyRule> rules = {},
                                                  std::vector<quillory_contracts::VocabularyProfile> profiles = {}) {
    // Leaves the rest of the snapshot at its defaults, since staging is tested here on the three
    // lists alone.
    quillory_contracts::VocabularySnapshot s;
    s.terms = std::move(terms);
    s.rules = std::move(rules);
    s.profiles = std::move(profiles);
    return s;
}

// The fixed time makes two terms with the same arguments equal, and lets a test change only the
// time to show that it does not count as an edit.
quillory_contracts::VocabularyTerm a_term(std::string id, std::string spelling, bool enabled = true) {
    auto t = vocabulary_test::term(std::move(spelling));
    t.id = std::move(id);
    t.enabled = enabled;
    t.updated_at = "2026-01-01T00:00:00+00:00";
    return t;
}

// Each rule replaces "teh" by "the", because the staging tests depend only on the id, the linked
// term, the enabled switch and the provenance.
quillory_contracts::VocabularyRule a_rule(std::string id, std::optional<std::string> term, bool enabled,
                                          std::string provenance) {
    auto r = vocabulary_test::rule("teh", "the");
    r.id = std::move(id);
    r.term_id = std::move(term);
    r.enabled = enabled;
    r.provenance = std::move(provenance);
    return r;
}

// Of nine entries six remain. `r-legacy` and `r-legacy2` are paused and legacy, so they stay home,
// and `t-paused` goes with the only rule that names it. `t-shared` stays because `r-other` is
// manual, though paused. `r-on-legacy` stays because it is enabled, and `t-free` because no rule
// names it.
TEST(SyncStaging, DesiredEntitiesLeaveOutPausedLegacyRulesAndTheTermsOnlyTheyName) {
    const auto snapshot = library_of(
        {a_term("t-paused", "A", false), a_term("t-shared", "B", false), a_term("t-on", "C"), a_term("t-free", "D", false)},
        {a_rule("r-legacy", "t-paused", false, "legacy-unreviewed"), a_rule("r-legacy2", "t-shared", false, "legacy-x"),
         a_rule("r-other", "t-shared", false, "manual"), a_rule("r-on-legacy", "t-on", true, "legacy-unreviewed")},
        {quillory_contracts::VocabularyProfile{"p", "Work", {"org.app"}}});
    const auto wanted = sync::desired(snapshot);
    std::vector<std::string> ids;
    for (const auto &[id, e] : wanted) ids.push_back(id);
    // The ids come out sorted, since the result is a map from id to entity. This gives staging and
    // counting a stable order to work through.
    EXPECT_EQ(ids, (std::vector<std::string>{"p", "r-on-legacy", "r-other", "t-free", "t-on", "t-shared"}));
    // A local entity has revision 0, an empty time and the cursor "0", because these belong to the
    // cloud. Comparing content therefore has to leave them out.
    EXPECT_EQ(platform::json::to_text(wanted.at("t-on")),
              R"({"entityId":"t-on","kind":"term","revision":0,"deleted":false,"data":{"preferredSpelling":"C","category":null,"scope":{"language":null,"profileId":null},"enabled":true,"recognitionHint":true,"priority":false},"updatedAt":"","cursor":"0"})");
    // The profile has the application "org.app", but only its name is sent. Which programs a
    // profile applies to stays on the device.
    EXPECT_EQ(wanted.at("p").data, OrderedJson({{"name", "Work"}}));
    EXPECT_EQ(wanted.at("r-other").data.at("matchMode"), "literal");
}

// Each row gives a library and a state, stages once and lists the operations found. The expected
// revision in an operation is the one last acknowledged, or 0 for an entity the cloud has never
// shown: a word known at revision 7 and deleted here gives "a term 7 true".
TEST(SyncStaging, OnlyDifferencesFromTheCloudStageAndPendingOrConflictedEntitiesWait) {
    const auto term_a = a_term("a", "Alpha");
    struct Case {
        std::string name;
        quillory_contracts::VocabularySnapshot library;
        SyncState state;
        std::vector<std::string> staged;  // "id kind expected deleted"
    };
    // The states below are the ones a single word can be in: known to the cloud, deleted there,
    // waiting to be sent, or in conflict. They all use the id "a", so one library can be combined
    // with each of them.
    SyncState acknowledged_7;
    acknowledged_7.acknowledged["a"] = server_entity("a", "term", 7, term_data("Alpha"));
    SyncState deleted_on_server;
    deleted_on_server.acknowledged["a"] = server_entity("a", "term", 3, nullptr, true);
    SyncState pending_a;
    // The planted operation has the id "op", which no generated one can have, so the loop below
    // can tell it from the new ones. Its spelling differs from the library's, and it is still not
    // joined by a second operation for the same word.
    pending_a.pending.push_back({"op", "a", "term", 0, false, term_data("Old")});
    SyncState conflict_a;
    conflict_a.conflicts["a"] = SyncConflict{"a", std::nullopt, std::nullopt};
    auto changed = term_a;
    changed.updated_at = "2030-01-01T00:00:00+00:00";
    const Case cases[] = {
        {"empty", library_of({}), {}, {}},
        {"a new term", library_of({term_a}), {}, {"a term 0 false"}},
        {"deleted locally, known at 7", library_of({}), acknowledged_7, {"a term 7 true"}},
        {"only updatedAt changed", library_of({changed}), acknowledged_7, {}},
        {"deleted on both sides", library_of({}), deleted_on_server, {}},
        {"deleted on the server, live here", library_of({term_a}), deleted_on_server, {"a term 3 false"}},
        {"already pending", library_of({a_term("a", "Newer")}), pending_a, {"a term 0 false"}},
        {"in conflict", library_of({a_term("a", "Newer")}), conflict_a, {}},
    };
    for (const auto &c : cases) {
        SyncState state = c.state;
        sync::stage_pending(state, sync::desired(c.library));
        std::vector<std::string> staged;
        for (const auto &op : state.pending)
            staged.push_back(op.entity_id + " " + op.kind + " " + std::to_string(op.expected_revision) + " " +
                             (op.deleted ? "true" : "false"));
        EXPECT_EQ(staged, c.staged) << c.name;
        for (const auto &op : state.pending) {
            if (op.op_id != "op") {
                // The length of a UUID in text form. The id identifies the operation when it has
                // to be sent again, so it has to be there from the moment of staging.
                EXPECT_EQ(op.op_id.size(), 36u) << c.name;
            }
            // A deletion carries no data and everything else does. This is the same pairing the
            // state file and the request rely on.
            EXPECT_EQ(op.data.is_null(), op.deleted) << c.name;
        }
        // Staging again adds nothing.
        auto again = state;
        // Compared as whole states, operation ids included, so a second staging may neither add
        // operations nor give waiting ones a new id. A run that stages before each pass depends on
        // this.
        sync::stage_pending(again, sync::desired(c.library));
        EXPECT_EQ(again, state) << c.name;
    }

    // Profiles first, then terms, then the rest; earlier operations first.
    SyncState state;
    // The word "a" already waits when the profile "b" and the rule "c" are staged. The result is
    // b, a, c: a profile has to reach the cloud before a word scoped to it, and a word before a
    // rule that names it.
    state.pending.push_back({"op-a", "a", "term", 0, false, term_data("A")});
    sync::stage_pending(state, sync::desired(library_of({}, {a_rule("c", std::nullopt, true, "manual")},
                                                        {quillory_contracts::VocabularyProfile{"b", "B", {}}})));
    std::vector<std::string> order;
    for (const auto &op : state.pending) order.push_back(op.entity_id);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
}

// The status counts what an edit or a commit changed from its last count;
// after every step, that must be what counting everything gives.
TEST(SyncStaging, ACountFromTheLastCountAgreesWithCountingEverything) {
    using Snapshot = quillory_contracts::VocabularySnapshot;
    // The library holds one of each situation that matters: words in use, a paused word with only
    // a legacy rule (`t3`, left out of the sync) and a paused word kept by one manual rule (`t4`).
    auto library = library_of({a_term("t1", "One"), a_term("t2", "Two"), a_term("t3", "Three", false),
                               a_term("t4", "Four", false)},
                              {a_rule("r1", "t1", true, "manual"), a_rule("r3", "t3", false, "legacy-unreviewed"),
                               a_rule("r4", "t4", true, "manual")},
                              {quillory_contracts::VocabularyProfile{"p", "Work", {}}});
    SyncState state;
    // Acknowledges just what the library wants to send, so the first step starts from a count of
    // zero. The pair is taken by value because the revision is changed before it is stored.
    for (auto [id, local] : sync::desired(library)) {
        local.revision = 1;
        state.acknowledged.emplace(id, local);
    }
    struct Step {
        std::string name;
        std::function<void(Snapshot &, SyncState &)> change;
    };
    // The steps build on each other, as the library and the state are carried on from one to the
    // next. Positions such as `s.rules[2]` therefore depend on the steps before, and a new step
    // has to be checked against all that follow it.
    const Step steps[] = {
        {"nothing", [](Snapshot &, SyncState &) {}},
        {"a word renamed", [](Snapshot &s, SyncState &) { s.terms[1].preferred_spelling = "Zwei"; }},
        {"a word added", [](Snapshot &s, SyncState &) { s.terms.push_back(a_term("t5", "Five")); }},
        {"a word deleted in the middle", [](Snapshot &s, SyncState &) { s.terms.erase(s.terms.begin()); }},
        {"the one other rule of a paused word paused too",
         [](Snapshot &s, SyncState &) {
             // Pausing `r4` as a legacy rule changes more than one entry: with it goes `t4`, which
             // only this rule kept. Both are known to the cloud, so a change to one rule raises
             // the count by two.
             s.rules[2].enabled = false;
             s.rules[2].provenance = "legacy-unreviewed";
         }},
        {"a profile renamed", [](Snapshot &s, SyncState &) { s.profiles[0].name = "Home"; }},
        {"the cloud's version of a word changed",
         [](Snapshot &, SyncState &st) { st.acknowledged.at("t2").data["priority"] = true; }},
        {"the cloud's version of a rule listing its members backwards",
         [](Snapshot &, SyncState &st) {
             // Rebuilds the same data with its members in reverse order. As the values are equal,
             // the count may not change, which catches a shortcut that compares texts or digests
             // of texts.
             auto &data = st.acknowledged.at("r1").data;
             std::vector<std::string> keys;
             for (auto member = data.begin(); member != data.end(); ++member) keys.push_back(member.key());
             OrderedJson backwards = OrderedJson::object();
             for (auto key = keys.rbegin(); key != keys.rend(); ++key) backwards[*key] = data[*key];
             data = std::move(backwards);
         }},
        {"the cloud's version of a word with a member more",
         [](Snapshot &, SyncState &st) { st.acknowledged.at("t1").data["color"] = "blue"; }},
        {"the cloud's version of a word with a scope of another shape",
         [](Snapshot &, SyncState &st) { st.acknowledged.at("t4").data["scope"] = OrderedJson::object(); }},
        {"an edited word in conflict",
         [](Snapshot &, SyncState &st) { st.conflicts["t2"] = SyncConflict{"t2", std::nullopt, std::nullopt}; }},
        {"an operation pending for the new word",
         [](Snapshot &, SyncState &st) { st.pending.push_back({"op", "t5", "term", 0, false, nullptr}); }},
        {"both at once",
         [](Snapshot &s, SyncState &st) {
             st.pending.clear();
             st.conflicts.clear();
             s.rules.push_back(a_rule("r6", std::nullopt, true, "manual"));
         }},
        {"most of the state", [](Snapshot &, SyncState &st) {
             // Three thousand entities known to the cloud that the library does not have, each of
             // which counts as a deletion to send. So large a change is where a count that only
             // follows differences has the most to get wrong.
             for (int i = 0; i < 3'000; ++i) {
                 const std::string id = "cloud-" + std::to_string(i);
                 st.acknowledged.emplace(id, server_entity(id, "term", 1, term_data(id)));
             }
         }},
    };
    for (const auto &step : steps) {
        step.change(library, state);
        // Fresh shared pointers for each step, as a commit or an edit would produce. `status` can
        // then only relate them to its last count by their contents or by what it kept, not by
        // finding the old object changed.
        auto shared_state = std::make_shared<const SyncState>(state);
        auto shared_library = std::make_shared<const Snapshot>(library);
        const auto counted = sync::status(std::nullopt, shared_state, shared_library);
        // The reference value: the whole library is turned into entities and compared one by one.
        // The three checks below hold the faster ways to it.
        const std::size_t everything = sync::unstaged_count(state, sync::desired(library));
        // The status adds the operations that already wait to the entries that would be staged. An
        // entity that is pending or in conflict is not counted a second time.
        EXPECT_EQ(counted.pending, state.pending.size() + everything) << step.name;
        EXPECT_EQ(sync::unstaged_count(state, library), everything) << step.name;
        // Counts from the fingerprints of the cloud's versions and without their data, which is
        // what a new process does when it answers from the kept summary.
        EXPECT_EQ(sync::unstaged_count(sync::cloud_fingerprints(state), library), everything) << step.name;
    }
}

TEST(SyncStaging, ContentComparesJsonValuesNotTheirSpelling) {
    const auto with = [](OrderedJson data) { return sync::entity("x", "term", std::move(data)); };
    // Member order does not matter, but 1 and 1.0 differ, as do -1 and 1. Being strict about
    // numbers errs towards sending an entity again and not towards overlooking a change.
    EXPECT_TRUE(sync::same_content(with(OrderedJson::parse(R"({"a":1,"b":2})")), with(OrderedJson::parse(R"({"b":2,"a":1})"))));
    EXPECT_FALSE(sync::same_content(with(OrderedJson::parse("1")), with(OrderedJson::parse("1.0"))));
    EXPECT_FALSE(sync::same_content(with(OrderedJson::parse("-1")), with(OrderedJson::parse("1"))));
    auto gone_rule = server_entity("x", "rule", 1, nullptr, true);
    auto gone_term = server_entity("x", "term", 4, nullptr, true);
    // Two deletions are equal whatever their kind or revision, and a missing entity equals a
    // deleted one. So a word that is gone on both sides gives no operation and no conflict.
    EXPECT_TRUE(sync::same_content(gone_rule, gone_term));
    EXPECT_TRUE(sync::same_content(std::nullopt, gone_term));
    EXPECT_FALSE(sync::same_content(with(term_data("A")), std::nullopt));
}

// ---- reconciliation ----------------------------------------------------------------

TEST(SyncReconciliation, ResultsMustAnswerEveryOperationOnce) {
    // Two operations go out in one batch. The rows vary only the answers, so each refusal can be
    // put down to one defect in the reply.
    const std::vector<SyncOperation> batch = {{"op-1", "a", "term", 0, false, term_data("A")},
                                             {"op-2", "b", "term", 0, false, term_data("B")}};
    const auto applied = [](std::string op, std::string id, std::string kind = "term") {
        return OperationResult{std::move(op), "applied", server_entity(std::move(id), std::move(kind), 1, term_data("A"))};
    };
    struct Case {
        std::string name;
        std::vector<OperationResult> results;
        std::string error;
    };
    // The reply is checked as a whole: an answer must name an operation of the batch, none may be
    // named twice, none may be left out, and an applied one must carry the entity it was for, with
    // the same id and kind. Only a conflict may come without an entity, which means that the cloud
    // has no version to show.
    const Case cases[] = {
        {"one missing", {applied("op-1", "a")}, std::string(sync::OMITTED_OPERATION)},
        {"repeated opId", {applied("op-1", "a"), applied("op-1", "a")}, std::string(sync::INVALID_OPERATION)},
        {"unknown opId", {applied("op-1", "a"), applied("op-9", "b")}, std::string(sync::INVALID_OPERATION)},
        {"capital status", {applied("op-1", "a"), {"op-2", "Applied", std::nullopt}}, std::string(sync::INVALID_OPERATION)},
        {"applied without entity", {applied("op-1", "a"), {"op-2", "applied", std::nullopt}},
         std::string(sync::INCOMPLETE_RESULT)},
        {"another entity", {applied("op-1", "a"), applied("op-2", "a")}, std::string(sync::DIFFERENT_ENTITY)},
        {"another kind", {applied("op-1", "a"), applied("op-2", "b", "rule")}, std::string(sync::DIFFERENT_ENTITY)},
        {"conflict without entity", {applied("op-1", "a"), {"op-2", "conflict", std::nullopt}}, ""},
    };
    for (const auto &c : cases) {
        SyncState next;
        next.pending = batch;
        // A third operation that was not part of the batch. It has to stay pending whatever the
        // reply says about the other two.
        next.pending.push_back({"op-3", "c", "term", 0, false, term_data("C")});
        sync::EntityMap remote;
        auto done = sync::reconcile_results(next, batch, c.results, remote);
        EXPECT_EQ(done ? std::string() : done.error(), c.error) << c.name;
        if (done) {
            // Three were pending and two were answered, so one is left. A conflict counts as an
            // answer too: its operation leaves the list and the entity continues as a conflict.
            EXPECT_EQ(next.pending.size(), 1u) << c.name;
        }
    }

    // The newer revision wins between a page and a result.
    SyncState next;
    // The same entity can come in a page and in a result of one reply. A page with revision 7
    // beats a result with 5, and a page with 5 gives way to a result with 7. Taking whichever came
    // last would let the older one win in one of the two.
    sync::EntityMap remote{{"a", server_entity("a", "term", 7, term_data("Page"))}};
    ASSERT_TRUE(sync::reconcile_results(next, {batch[0]}, {{"op-1", "applied", server_entity("a", "term", 5, term_data("R"))}}, remote));
    EXPECT_EQ(remote.at("a").revision, 7u);
    remote = {{"a", server_entity("a", "term", 5, term_data("Page"))}};
    ASSERT_TRUE(sync::reconcile_results(next, {batch[0]}, {{"op-1", "applied", server_entity("a", "term", 7, term_data("R"))}}, remote));
    EXPECT_EQ(remote.at("a").revision, 7u);
    // An empty batch with no results is in order: this is a pass that only fetches.
    EXPECT_TRUE(sync::reconcile_results(next, {}, {}, remote));
}

// Each row is a three-way comparison: what the cloud last had, what is here now and what the cloud
// has now. If this device did not change the entity, or both sides agree, the cloud's version is
// taken. Otherwise the local edit is kept and the entity becomes a conflict.
TEST(SyncReconciliation, CloudVersionsAreAcceptedUnlessTheyWouldOverwriteALocalEdit) {
    const auto cloud = server_entity("a", "term", 4, term_data("Cloud"));
    const auto base = server_entity("a", "term", 3, term_data("Base"));
    // What the last pass uploaded. When the cloud applied it and the local content is still the
    // one sent, the word counts as unedited; if it was edited after sending, the newer edit must
    // not be overwritten.
    const SyncOperation sent{"op", "a", "term", 3, false, term_data("Sent")};
    const auto gone = server_entity("a", "term", 4, nullptr, true);
    struct Case {
        std::string name;
        std::optional<SyncEntity> acknowledged;
        std::optional<SyncEntity> local;
        SyncEntity remote;
        std::vector<SyncOperation> batch;
        std::vector<OperationResult> results;
        bool conflicted_before;
        bool accepted;
    };
    // The last row is the exception to "both sides agree": an entity that was already in conflict
    // stays there until the user settles it, even when the contents have become equal.
    const Case cases[] = {
        {"never seen anywhere", std::nullopt, std::nullopt, cloud, {}, {}, false, true},
        {"unchanged here", base, sync::entity("a", "term", term_data("Base")), cloud, {}, {}, false, true},
        {"same edit on both sides", base, sync::entity("a", "term", term_data("Cloud")), cloud, {}, {}, false, true},
        {"edited here and there", base, sync::entity("a", "term", term_data("Mine")), cloud, {}, {}, false, false},
        {"deleted here, edited there", base, std::nullopt, cloud, {}, {}, false, false},
        {"deleted on both sides", base, std::nullopt, gone, {}, {}, false, true},
        {"sent and applied", base, sync::entity("a", "term", term_data("Sent")), cloud, {sent}, {{"op", "applied", cloud}}, false, true},
        {"sent, then edited again", base, sync::entity("a", "term", term_data("Again")), cloud, {sent}, {{"op", "applied", cloud}}, false, false},
        {"sent and refused", base, sync::entity("a", "term", term_data("Sent")), cloud, {sent}, {{"op", "conflict", cloud}}, false, false},
        {"already in conflict, now agreeing", base, sync::entity("a", "term", term_data("Cloud")), cloud, {}, {}, true, false},
    };
    for (const auto &c : cases) {
        // `state` is what was true before the pass and is only read. `candidate` collects what
        // will be committed, so a pass that fails later can drop it whole.
        SyncState state;
        if (c.acknowledged) state.acknowledged["a"] = *c.acknowledged;
        if (c.conflicted_before) state.conflicts["a"] = SyncConflict{"a", std::nullopt, std::nullopt};
        SyncState candidate = state;
        sync::EntityMap local;
        if (c.local) local["a"] = *c.local;
        const sync::EntityMap remote{{"a", c.remote}};
        const auto merge = sync::reconcile_changes(state, candidate, local, c.batch, c.results, remote);
        // The returned list is what still has to be merged into the library. A conflict is not in
        // it, so the library keeps the local content.
        EXPECT_EQ(merge, c.accepted ? std::vector<SyncEntity>{c.remote} : std::vector<SyncEntity>{}) << c.name;
        // The cloud's version is recorded as acknowledged in both outcomes. In a conflict this
        // gives the next operation the right expected revision once the user keeps the local
        // version.
        EXPECT_EQ(candidate.acknowledged.at("a"), c.remote) << c.name;
        if (c.accepted) {
            EXPECT_FALSE(candidate.conflicts.contains("a")) << c.name;
        } else {
            // The conflict holds both sides as they were at this moment, so the page can show them
            // next to each other. An entity deleted here has no local side.
            EXPECT_EQ(candidate.conflicts.at("a"), (SyncConflict{"a", c.local, c.remote})) << c.name;
        }
    }

    // A refused operation without a cloud version: no acknowledged entry,
    // a conflict whose remote is absent.
    SyncState state;
    // The cloud refused an operation based on revision 3 but has nothing to show for the entity.
    // The old acknowledged entry has to go, or the next operation would expect a revision that the
    // cloud does not have.
    state.acknowledged["a"] = base;
    SyncState candidate = state;
    const sync::EntityMap local{{"a", sync::entity("a", "term", term_data("Sent"))}};
    EXPECT_TRUE(sync::reconcile_changes(state, candidate, local, {sent}, {{"op", "conflict", std::nullopt}}, {}).empty());
    EXPECT_FALSE(candidate.acknowledged.contains("a"));
    EXPECT_EQ(candidate.conflicts.at("a"), (SyncConflict{"a", local.at("a"), std::nullopt}));
}

TEST(SyncReconciliation, MergeTurnsCloudDataIntoRecordsOrRefusesIt) {
    // A real database, because the merge has to pass the repository's own checks and its revision
    // counter.
    auto library = vocabulary::VocabularyV2Repository::open(vocabulary_test::scratch_dir("merge") / "vocabulary-v2.sqlite3").value();
    auto snapshot = library->snapshot().value();
    const std::string term_id = new_id(), profile_id = new_id();
    struct Case {
        std::string name;
        SyncEntity entity;
        std::string error;
    };
    // A term whose time is empty. It must be accepted, and the library has to end up with a
    // creation time of its own.
    auto no_time = server_entity(term_id, "term", 1, term_data("Cloud"));
    no_time.updated_at = "";
    // The rows run against one library in order. The four refused ones must leave nothing behind,
    // which the counts after the loop confirm: one term and one profile from the last two rows. A
    // bad id is refused even for a deletion, before its data are looked at.
    const Case cases[] = {
        {"not a UUID, even deleted", server_entity("abc", "term", 1, nullptr, true), std::string(sync::INVALID_IDENTIFIER)},
        {"data not an object", server_entity(term_id, "term", 1, OrderedJson::array()), std::string(sync::INVALID_DATA)},
        {"another kind", server_entity(term_id, "widget", 1, OrderedJson::object()), std::string(sync::UNSUPPORTED_ENTITY)},
        {"unreadable term", server_entity(term_id, "term", 1, {{"preferredSpelling", 5}}), std::string(sync::PRIVATE_ERROR)},
        {"a term without a time", no_time, ""},
        {"a profile with applications from the cloud",
         server_entity(profile_id, "profile", 1, {{"name", "Work"}, {"applicationIds", {"evil.app"}}}), ""},
    };
    for (const auto &c : cases) {
        // Read again for every row, since a merge raises the library's revision and the next one
        // is refused when it brings an older snapshot.
        snapshot = library->snapshot().value();
        auto merged = sync::merge_entities(*library, snapshot, {c.entity});
        EXPECT_EQ(merged ? std::string() : merged.error(), c.error) << c.name;
    }
    snapshot = library->snapshot().value();
    ASSERT_EQ(snapshot.terms.size(), 1u);
    EXPECT_FALSE(snapshot.terms[0].created_at.empty());
    ASSERT_EQ(snapshot.profiles.size(), 1u);
    // The cloud's profile named an application, but the list stays empty. Another device must not
    // decide which programs a profile applies to here.
    EXPECT_TRUE(snapshot.profiles[0].application_ids.empty());
    // A stale snapshot is refused for the run to retry.
    auto stale = snapshot;
    // One revision behind the library. The merge must refuse it although its change, a deletion,
    // would be valid, because an edit may have come in between.
    stale.revision -= 1;
    EXPECT_TRUE(failure(sync::merge_entities(*library, stale, {server_entity(term_id, "term", 2, nullptr, true)}))
                    .starts_with("VOCABULARY_REVISION_CONFLICT"));
}

// ---- wire --------------------------------------------------------------------------

TEST(SyncWire, TheEndpointHangsBelowAnHttpsOrigin) {
    // Slashes at the end are dropped before the path is added, and a base path is kept. An address
    // that is malformed in other ways, with a query, a user name or a fragment, is reported as
    // invalid even when it also lacks HTTPS, as the row with `?x` shows.
    const std::pair<std::string, std::string> cases[] = {
        {"https://api.example.com", "https://api.example.com/vocabulary/v2/sync"},
        {"https://api.example.com/", "https://api.example.com/vocabulary/v2/sync"},
        {"https://api.example.com///", "https://api.example.com/vocabulary/v2/sync"},
        {"https://api.example.com:8443/base", "https://api.example.com:8443/base/vocabulary/v2/sync"},
        {"https://api.example.com/api/", "https://api.example.com/api/vocabulary/v2/sync"},
        {"http://api.example.com", std::string(sync::HTTPS_REQUIRED)},
        {"http://api.example.com/?x", std::string(sync::INVALID_ORIGIN)},
        {"https://user@api.example.com", std::string(sync::INVALID_ORIGIN)},
        {"https://api.example.com/#", std::string(sync::INVALID_ORIGIN)},
        {"not a url", std::string(sync::PRIVATE_ERROR)},
    };
    for (const auto &[origin, expected] : cases) {
        auto url = sync::sync_url(origin);
        EXPECT_EQ(url ? *url : url.error(), expected) << origin;
    }
}

TEST(SyncWire, RequestsListMembersInByteOrderAndRepliesAreReadStrictly) {
    // The members are sorted by their bytes, so `data` comes before `deleted` and `entityId`,
    // unlike in the state file, which has an order of its own. Fixing the whole text here shows
    // any change to what goes over the wire.
    EXPECT_EQ(sync::request_body("0", {}), R"({"cursor":"0","limit":200,"operations":[]})");
    EXPECT_EQ(sync::request_body("5", {{"op", "a", "term", 3, false, term_data("A")}}),
              R"({"cursor":"5","limit":200,"operations":[{"data":{"category":null,"enabled":true,"preferredSpelling":"A","priority":false,"recognitionHint":true,"scope":{"language":null,"profileId":null}},"deleted":false,"entityId":"a","expectedRevision":3,"kind":"term","opId":"op"}]})");

    const std::string entity = R"({"entityId":"a","kind":"term","revision":1,"deleted":false,"data":null,"updatedAt":"","cursor":"1"})";
    // Builds the inner object of a reply with room for one more member at its end, so a row can
    // add something the reader does not know.
    const auto data = [](std::string results, std::string changes, std::string extra = "") {
        return R"({"results":)" + results + R"(,"changes":)" + changes + R"(,"cursor":"1","hasMore":false)" + extra + "}";
    };
    const auto page = [&](std::string results, std::string changes, std::string extra = "") {
        return R"({"success":true,"data":)" + data(results, changes, extra) + "}";
    };
    // 201 changes, one more than the limit of 200 that the request asks for. Each is valid by
    // itself, so only the number can be the reason for the refusal.
    std::string many = "[";
    for (int i = 0; i < 201; ++i) many += (i ? "," : "") + entity;
    many += "]";
    const std::string unreadable(sync::PRIVATE_ERROR), invalid(sync::INVALID_RESPONSE);
    // Two kinds of refusal: the private text when the body does not have the expected shape, and
    // the invalid text when it does but breaks a rule, such as `success` being false, too many
    // changes or more results than operations sent. 4294967296 is one more than a 32-bit revision
    // can hold.
    const std::pair<std::string, std::string> cases[] = {
        {page("[]", "[" + entity + "]"), ""},
        {page(R"([{"opId":"o","status":"conflict"}])", "[]"), ""},
        {page("[]", "[]", R"(,"total":1)"), unreadable},
        {R"({"success":true,"error":null,"data":)" + data("[]", "[]") + "}", unreadable},
        {page("[]", R"([{"entityId":"a","kind":"term","revision":1,"data":null,"updatedAt":"","cursor":"1"}])"), unreadable},
        {page("[]", R"([{"entityId":"a","kind":"term","revision":-1,"deleted":false,"data":null,"updatedAt":"","cursor":"1"}])"), unreadable},
        {page("[]", R"([{"entityId":"a","kind":"term","revision":1.5,"deleted":false,"data":null,"updatedAt":"","cursor":"1"}])"), unreadable},
        {page("[]", R"([{"entityId":"a","kind":"term","revision":4294967296,"deleted":false,"data":null,"updatedAt":"","cursor":"1"}])"), unreadable},
        {"", unreadable},
        {R"({"success":false,"data":)" + data("[]", "[]") + "}", invalid},
        {page("[]", many), invalid},
        {page(R"([{"opId":"o","status":"applied","entity":)" + entity + R"(},{"opId":"p","status":"applied","entity":)" + entity + "}]", "[]"), invalid},
    };
    for (const auto &[body, error] : cases) {
        // The second argument is the number of operations sent, here 1. That is why one result
        // passes and the two results in the last row are refused.
        auto read = sync::parse_response(body, 1);
        EXPECT_EQ(read ? std::string() : read.error(), error) << body.substr(0, 160);
    }

    // A cursor is a decimal number of 64 bits with an optional plus sign. 18446744073709551615 is
    // the largest that fits; one more has to be refused and not wrap round to 0, which would start
    // the sync from the beginning.
    const std::pair<std::string, std::optional<std::uint64_t>> cursors[] = {
        {"0", 0}, {"+7", 7}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"1a", std::nullopt}};
    for (const auto &[text, value] : cursors) EXPECT_EQ(sync::parse_cursor(text), value) << text;
}

TEST(SyncWire, RepliesAreBoundedAndStatusesBecomeTheirTexts) {
    test_support::FakeServer cloud(true);
    // Lacks its closing brace on purpose. Each use adds it, with or without padding after it.
    const std::string small = R"({"success":true,"data":{"results":[],"changes":[],"cursor":"0","hasMore":false})";
    // Padded with white space after the object to exactly the limit.
    const std::string exact = small + "}" + std::string(sync::RESPONSE_LIMIT - small.size() - 1, ' ');
    // The same bytes sent in pieces. A chunked reply does not announce its length, so the limit
    // has to be enforced while the body is being read and cannot rest on a header.
    test_support::Reply chunked;
    chunked.chunks = {exact.substr(0, 1'000'000), exact.substr(1'000'000)};
    test_support::Reply chunked_over;
    // One space over the limit, in the second piece, so the reader has to keep its count across
    // pieces.
    chunked_over.chunks = {exact.substr(0, 1'000'000), exact.substr(1'000'000) + " "};
    test_support::Reply lost = test_support::Reply::json(small + "}");
    lost.drop = true;
    const std::pair<test_support::Reply, std::string> cases[] = {
        {test_support::Reply::json(exact), ""},
        {chunked, ""},
        {test_support::Reply::json(exact + " "), std::string(sync::TOO_LARGE)},
        {chunked_over, std::string(sync::TOO_LARGE)},
        {test_support::Reply::json("{}", 401), std::string(sync::SIGN_IN_AGAIN)},
        {test_support::Reply::json("{}", 500), "Dictionary sync is unavailable (HTTP 500). Local edits are preserved."},
        {test_support::Reply::json("", 204), std::string(sync::PRIVATE_ERROR)},
        {lost, std::string(sync::PRIVATE_ERROR)},
    };
    // The server's handler captures this variable by reference, so each row only has to assign its
    // reply before sending the request. The requests run one after the other, so the assignment
    // does not meet a running handler.
    test_support::Reply current;
    cloud.on("POST", "/vocabulary/v2/sync", [&](const test_support::RecordedRequest &) { return current; });
    for (const auto &[reply, error] : cases) {
        current = reply;
        // The outer `value()` belongs to the runtime that ran the task, and the inner result is
        // the page or its error text. An empty 204 is a success by its status but has no body to
        // read, so it ends as unreadable.
        auto page = rt::block_on(rt::process_runtime(), sync::request_page(cloud.base_url(), "tok", "0", {})).value();
        EXPECT_EQ(page ? std::string() : page.error(), error) << reply.status << " " << reply.body.size();
    }
    // Every row sent the same request, so looking at the last one is enough for the headers and
    // the body.
    const auto request = cloud.requests().back();
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"cursor":"0","limit":200,"operations":[]})");
}

// ---- account changes -----------------------------------------------------------------

TEST(SyncAccountChanges, OnlyANewSignedInNamespaceCancelsAndFallsBackToTheLocalLibrary) {
    const std::string a = new_id(), b = new_id();
    // Builds a snapshot in which `is_authenticated` can only be true when there is a user, while
    // the reverse, a user who is not authenticated, can be asked for.
    const auto snap = [](std::uint64_t generation, std::optional<std::string> user, bool authenticated = true) {
        quillory_contracts::AuthSnapshot s;
        s.session_generation = generation;
        s.is_authenticated = authenticated && user;
        if (user) s.user = quillory_contracts::AuthUser{*user, "e@x", true, {}};
        return s;
    };
    struct Step {
        std::string name;
        quillory_contracts::AuthSnapshot snapshot;
        bool changed;
    };
    // What counts is the pair of generation and user. The same pair again, as after a token
    // refresh, must not cancel a run, while the same user in generation 4 and not 3 must. Signing
    // out gives false here: this function then neither cancels nor changes the library.
    const Step steps[] = {
        {"signed out", snap(1, std::nullopt), false},
        {"still signed out", snap(1, std::nullopt), false},
        {"sign in as a", snap(2, a), true},
        {"the same again (a token refresh)", snap(2, a), false},
        {"switch to b", snap(3, b), true},
        {"b in a new generation", snap(4, b), true},
        {"b with a user but not authenticated", snap(4, b, false), true},
        {"sign out", snap(5, std::nullopt), false},
    };
    // Puts the remembered session into a known signed-out state, as another test in this process
    // may have left an account behind.
    sync::auth_changed(snap(0, std::nullopt));
    // The counter is shared by the whole process, so the test looks at how far it has moved and
    // not at its value.
    const std::uint64_t start = sync::CANCEL_VERSION.load();
    std::uint64_t raised = 0;
    for (const auto &step : steps) {
        ASSERT_TRUE(vocabulary::v2_repository_for_account(a));
        // Selects the library of `a` before every step, so a step that falls back to the local
        // library can be told from one that leaves the selection alone.
        ASSERT_TRUE(vocabulary::select_vocabulary_account(a));
        EXPECT_EQ(sync::auth_changed(step.snapshot), step.changed) << step.name;
        // The flag adds 1 or 0, so after the fourth step, where only the third one changed
        // anything, the counter must have moved by exactly 1.
        raised += step.changed;
        EXPECT_EQ(sync::CANCEL_VERSION.load() - start, raised) << step.name;
        EXPECT_EQ(vocabulary::selected_vocabulary_account().value(),
                  step.changed ? std::nullopt : std::optional<std::string>(a))
            << step.name;
    }
}

// ---- the run and the commands ------------------------------------------------------------

class SyncRun : public ::testing::Test {
protected:
    // A new account for every test. The cloud keeps its contents per token, so deriving the token
    // from the account gives each test an empty cloud as well as an empty library and no state
    // file.
    std::string account = new_id();
    std::string token = "token-" + account;

    void SetUp() override {
        process->events.clear();
        // Set back because one test lowers it to 1, which would otherwise slow down all that
        // follow and could take them over the page limit.
        process->cloud->set_page_size(200);
        auth::testing::sign_in(service(), account);
        auth::testing::set_access_token(service(), token);
    }
    // Runs even when an assertion has ended the test early, so a fault hook that captured the
    // test's locals cannot stay installed.
    void TearDown() override { storage::io::set_fault_hook({}); }

    static auth::AuthService &service() { return process->auth->service(); }
    // Goes through the shell as the page's call would. The window defaults to the dashboard, the
    // only one allowed to use these commands.
    static platform::shell::CommandResult call(const std::string &name, Json args = Json::object(),
                                               const std::string &window = "dashboard") {
        return test_support::call_through_shell(*process->shell, name, std::move(args), window);
    }
    // Reports a failure with its text and goes on with a null value, so the checks after it fail
    // by themselves and do not end the whole program.
    Json expect_ok(const std::string &name, Json args = Json::object()) {
        auto result = call(name, std::move(args));
        EXPECT_TRUE(result) << name << ": " << failure(result);
        return result.value_or(Json());
    }
    std::string expect_error(const std::string &name, Json args = Json::object()) {
        auto result = call(name, std::move(args));
        EXPECT_FALSE(result) << name;
        return result ? std::string() : result.error().get<std::string>();
    }
    // The commands are told which account the page believes it is acting for, so that a click made
    // before an account switch is refused and not applied to the new account.
    Json mine(Json more = Json::object()) {
        more["expectedAccountId"] = account;
        return more;
    }
    // Asks for the repository on every call and does not keep it, so a test that moves to another
    // account gets that account's library.
    vocabulary::RepositoryRef library() { return vocabulary::v2_repository_for_account(account).value(); }
    // `value()` throws on an unreadable state, which GoogleTest reports as a failure of the test.
    // Tests that expect such a state have to call `load_state` themselves.
    SyncState state() { return sync::load_state(sync::state_path(account).value()).value(); }
    // Edits the library directly, without a command, at the revision read just before. The id is
    // looked up by spelling afterwards, so a test should not use the same spelling twice.
    std::string add_term(const std::string &spelling) {
        auto snapshot = library()->snapshot().value();
        auto applied = library()->mutate(vocabulary_test::request(
            snapshot.revision, quillory_contracts::VocabularyMutation::UpsertTerm{vocabulary_test::term(spelling)}));
        EXPECT_TRUE(applied) << failure(applied);
        for (const auto &t : applied->terms)
            if (t.preferred_spelling == spelling) return t.id;
        return {};
    }
    std::vector<std::string> spellings() {
        std::vector<std::string> out;
        const auto snapshot = library()->snapshot().value();
        for (const auto &t : snapshot.terms) out.push_back(t.preferred_spelling);
        // Sorted so that a comparison does not depend on the order in which the library lists its
        // words.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The library holds the rule "teh" under `id`, and the word "Tandrel"
    // under an id of its own with its spoken form "tan drel" linked to it.
    void expect_word_moved_aside(const std::string &id, const std::string &context) {
        const auto snapshot = library()->snapshot().value();
        ASSERT_EQ(snapshot.terms.size(), 1u) << context;
        ASSERT_EQ(snapshot.rules.size(), 2u) << context;
        const auto &word = snapshot.terms[0];
        EXPECT_EQ(word.preferred_spelling, "Tandrel") << context;
        EXPECT_NE(word.id, id) << context;
        // Keyed by the original text, because the ids are what is being checked. A rule that is
        // not there would come out as an empty record and fail the comparison of its id.
        std::map<std::string, quillory_contracts::VocabularyRule> rules;
        for (const auto &r : snapshot.rules) rules[r.original] = r;
        EXPECT_EQ(rules["teh"].id, id) << context;
        EXPECT_EQ(rules["tan drel"].term_id, word.id) << context;
    }
    // Every word, rule and profile of the library is in the cloud under its
    // own id with its content, and the cloud holds nothing else live.
    void expect_cloud_holds_library(const std::string &context) {
        const auto snapshot = library()->snapshot().value();
        const auto wanted = sync::desired(snapshot);
        // `desired` keeps one entity per id, so a smaller number than the library's entries means
        // that two of them share an id or that one is left out of the sync. The later checks would
        // not notice this, as they only look at what is wanted.
        EXPECT_EQ(wanted.size(), snapshot.terms.size() + snapshot.rules.size() + snapshot.profiles.size()) << context;
        std::size_t live = 0;
        const auto cloud = process->cloud->account(token);
        // Every live entity in the cloud must be wanted here, and their number must equal the
        // number wanted. Together this means that the two sets are the same, without a second loop
        // from the library's side.
        for (const auto &[id, entity] : cloud.entities) {
            if (entity.deleted) continue;
            ++live;
            const auto local = wanted.find(id);
            ASSERT_NE(local, wanted.end()) << context << ": only in the cloud: " << id;
            EXPECT_EQ(entity.kind, local->second.kind) << context << ": " << id;
            EXPECT_TRUE(sync::same_json(entity.data, local->second.data)) << context << ": " << id;
        }
        EXPECT_EQ(live, wanted.size()) << context;
    }
    std::expected<Json, std::string> run() {
        // Runs the sync itself and waits for it, without a command in between. Two results are
        // nested: the outer one belongs to the runtime, the inner one to the sync, and both are
        // reduced to a text or the status that the page would get.
        auto outcome = rt::block_on(rt::process_runtime(),
                                    sync::sync_account(process->shell.get(), process->auth, process->cloud->origin(), account));
        if (!outcome) return std::unexpected(outcome.error());
        if (!*outcome) return std::unexpected(outcome->error());
        return Json::parse(platform::json::ipc_body(**outcome));
    }
};

TEST_F(SyncRun, EveryCommandRefusesAnyWindowButTheDashboard) {
    for (const char *name : {"vocabulary_sync_status", "vocabulary_sync_enable_preview", "vocabulary_sync_enable",
                             "vocabulary_sync_now", "vocabulary_sync_disable", "vocabulary_sync_resolve"}) {
        // Carries the arguments of all six commands at once, so none can be refused for lack of
        // one. The window "main" is the only thing wrong.
        auto refused = call(name, mine({{"copyLocal", true}, {"entityId", "x"}, {"choice", "local"}}), "main");
        ASSERT_FALSE(refused) << name;
    }
    // The command checks the window itself, before anything else.
    platform::shell::Invocation pill;
    pill.command = "vocabulary_sync_status";
    // The call is made by hand and given straight to the function, so the shell's own window rules
    // play no part.
    pill.window_label = "main";
    EXPECT_EQ(sync::vocabulary_sync_status(pill).error(), sync::DASHBOARD_ONLY);
    EXPECT_FALSE(fs::exists(sync::state_path(account).value()));
}

TEST_F(SyncRun, SignedOutStatusIsEmptyAndMakesTheLocalLibraryActive) {
    // Selects the account's library first, so the later check can see that asking for the status
    // while signed out moved the selection back to the local one.
    ASSERT_TRUE(vocabulary::select_vocabulary_account(account));
    auth::testing::sign_out(service());
    // The whole answer is compared, so a member added to the status has to be added here, and no
    // detail of the last account may remain in it.
    EXPECT_EQ(expect_ok("vocabulary_sync_status"),
              Json::parse(R"({"authenticated":false,"accountId":null,"enabled":false,"pending":0,"conflicts":[],"lastSyncedAt":null,"error":null,"setAside":0})"));
    EXPECT_EQ(vocabulary::selected_vocabulary_account().value(), std::nullopt);
    EXPECT_EQ(expect_error("vocabulary_sync_now", mine()), sync::SIGN_IN);
}

TEST_F(SyncRun, EnablingCopiesTheLocalLibraryAndTheFirstRunUploadsIt) {
    // The local library is shared by all tests of this process and may already hold entries. For
    // this reason the word carries a part of the account id, and the counts below are computed
    // from the snapshot and not written as numbers.
    auto local = vocabulary::local_v2_repository().value();
    auto local_snapshot = local->snapshot().value();
    auto copied = local->mutate(vocabulary_test::request(
        local_snapshot.revision, quillory_contracts::VocabularyMutation::UpsertTerm{vocabulary_test::term("Quillory-" + account.substr(0, 8))}));
    ASSERT_TRUE(copied);
    std::size_t local_terms = 0;
    // Counts the terms that would be sent, not those in the library, since a paused word named
    // only by paused legacy rules stays here.
    for (const auto &[id, entity] : sync::desired(*copied)) local_terms += entity.kind == "term";
    const auto preview = expect_ok("vocabulary_sync_enable_preview");
    EXPECT_EQ(preview["localTermCount"], local_terms);
    EXPECT_EQ(preview["localProfileCount"], copied->profiles.size());

    // The account is signed in but sync was never turned on. The refusal must not leave a state
    // file, which would look like an account that had been set up.
    EXPECT_EQ(expect_error("vocabulary_sync_now", mine()), sync::NOT_ENABLED);
    EXPECT_FALSE(fs::exists(sync::state_path(account).value()));

    const auto enabled = expect_ok("vocabulary_sync_enable", mine({{"copyLocal", true}}));
    EXPECT_EQ(enabled["enabled"], true);
    // Everything copied is new to the cloud, so all of it is reported as pending before the first
    // run.
    EXPECT_EQ(enabled["pending"], sync::desired(*copied).size());
    EXPECT_EQ(vocabulary::selected_vocabulary_account().value(), account);
    EXPECT_TRUE(library()->snapshot().value().preferences.sync_enabled);
    // Turning sync on changes which library is active, and the event names it by its folder so
    // that the page can load the other one.
    EXPECT_EQ(process->events.payloads("vocabulary-changed").back(),
              (Json{{"libraryChanged", true}, {"libraryId", vocabulary::account_folder_name(account)}}));

    const std::size_t before = process->cloud->sync_requests();
    const auto synced = run().value();
    EXPECT_EQ(synced["pending"], 0);
    EXPECT_TRUE(synced["lastSyncedAt"].is_string());
    const auto bodies = process->cloud->bodies();
    // One request is enough: its operations, its results and the page of changes share a single
    // exchange.
    ASSERT_EQ(bodies.size(), before + 1);
    EXPECT_EQ(bodies.back()["cursor"], "0");
    EXPECT_EQ(bodies.back()["limit"], 200);
    EXPECT_EQ(bodies.back()["operations"].size(), sync::desired(*copied).size());
    const auto cloud = process->cloud->account(token);
    EXPECT_EQ(cloud.entities.size(), sync::desired(*copied).size());
    const auto saved = state();
    EXPECT_EQ(saved.cursor, std::to_string(cloud.cursor));
    EXPECT_TRUE(saved.pending.empty());
    // Every entity in the cloud is acknowledged with the same commit that moves the cursor, so the
    // next run neither sends nor fetches them again.
    EXPECT_EQ(saved.acknowledged.size(), cloud.entities.size());

    // Enabled already: no set-up, no copy; the status counts unstaged edits.
    add_term("Unsent");
    // The word has not been staged yet, since that happens in a run. The status has to compare the
    // library with what is acknowledged to find it, and the empty list below shows that asking did
    // not write anything.
    EXPECT_EQ(expect_ok("vocabulary_sync_status")["pending"], 1);
    EXPECT_TRUE(state().pending.empty());

    // Disable keeps everything but the switch and falls back to the local library.
    const auto disabled = expect_ok("vocabulary_sync_disable", mine());
    EXPECT_EQ(disabled["enabled"], false);
    EXPECT_EQ(disabled["pending"], 0);
    EXPECT_EQ(vocabulary::selected_vocabulary_account().value(), std::nullopt);
    auto off = state();
    EXPECT_FALSE(off.enabled);
    EXPECT_TRUE(off.library_initialized);
    // The cursor and the initialized mark are kept, so turning sync on again continues from here
    // and does not repeat the set-up. The pending count is 0 while sync is off, though the word is
    // still unsent.
    EXPECT_EQ(off.cursor, saved.cursor);
    EXPECT_EQ(expect_error("vocabulary_sync_disable", Json{{"expectedAccountId", new_id()}}), sync::ACCOUNT_CHANGED);
}

TEST_F(SyncRun, ASessionChangeOrCancellationDuringARunCommitsNothing) {
    ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}})));
    ASSERT_TRUE(run());
    const std::string other = new_id();
    // Gives the run something to fetch, and the word after it something to send, so a pass that
    // committed in spite of the interruption would show in both directions.
    process->cloud->put(token, new_id(), "term", term_data("From elsewhere"));
    add_term("Local edit");

    struct Case {
        std::string name;
        std::function<void()> during;
        std::string error;
    };
    const Case cases[] = {
        {"a new sign-in", [&] { auth::testing::sign_in(service(), other); }, "Auth operation superseded by a session change"},
        {"sign-out", [&] { auth::testing::sign_out(service()); }, "Auth operation superseded by a session change"},
        {"cancellation", [] { sync::CANCEL_VERSION.fetch_add(1); }, std::string(sync::CANCELLED)},
    };
    for (const auto &c : cases) {
        // Signs in again for every row, because the row before left the session or the account
        // changed. The token has to be set anew with it.
        auth::testing::sign_in(service(), account);
        auth::testing::set_access_token(service(), token);
        const auto before = state();
        const auto terms = spellings();
        Fault fault;
        // The edit runs in the cloud while the reply is being made, so the session changes when
        // the request is already on its way and its results have still to come.
        fault.edit = [&](OrderedJson &) { c.during(); };
        process->cloud->push_fault(std::move(fault));
        EXPECT_EQ(failure(run()), c.error) << c.name;
        auto after = state();
        // Staging survives; the pass's results and changes do not.
        EXPECT_EQ(after.cursor, before.cursor) << c.name;
        EXPECT_EQ(after.acknowledged, before.acknowledged) << c.name;
        // The operation was saved before the request went out. It has to survive, with its id, or
        // the cloud could not recognize it when it is sent again.
        EXPECT_EQ(after.pending.size(), 1u) << c.name;
        EXPECT_EQ(spellings(), terms) << c.name;
    }
    auth::testing::sign_in(service(), account);
    auth::testing::set_access_token(service(), token);
    // Raised while the run waits for the lock: that run is not cancelled.
    std::optional<std::expected<Json, std::string>> outcome;
    {
        std::optional<rt::RwLock<std::monostate>::WriteGuard> held;
        // Holding the lock makes the run stop at its very beginning. The loop below waits until
        // the lock reports a waiting writer, so the cancellation is raised while the run is queued
        // and not before it has started.
        held.emplace(sync::SYNC_LOCK.write());
        std::thread runner([&] { outcome = run(); });
        while (sync::SYNC_LOCK.waiting_writers() == 0) std::this_thread::yield();
        sync::CANCEL_VERSION.fetch_add(1);
        // Released after the cancellation. The run may only take note of the counter once it has
        // the lock, otherwise it would count the earlier cancellation as its own.
        held.reset();
        runner.join();
    }
    ASSERT_TRUE(*outcome) << outcome->error();
    // The uninterrupted run brings both sides together: the word from the cloud that three runs
    // did not commit, and the local one that had been waiting.
    EXPECT_EQ(spellings(), (std::vector<std::string>{"From elsewhere", "Local edit"}));
    EXPECT_EQ(process->cloud->account(token).entities.size(), 2u);
}

// A sync waits minutes for a slow cloud. Four of them once held every thread
// of the shell's command pool, and push-to-talk's start_recording queued
// behind them. Here four wait on a cloud that holds the first request until
// the test lets it go; the recording commands (refused at once in this
// process, which has no microphone, but dispatched like any task command)
// must be answered while the four still wait.
TEST_F(SyncRun, HeldSyncsLeaveTheCommandPoolFreeForTheRecordingCommands) {
    ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}})));
    std::promise<void> release;
    // The callback keeps its own copy of the shared future, so it does not depend on a local
    // variable of the test and may be copied freely.
    std::shared_future<void> released = release.get_future().share();
    Fault hold;
    hold.edit = [released](OrderedJson &) { released.wait(); };
    process->cloud->push_fault(std::move(hold));

    // Filled by the answers' callbacks and read by the test under the mutex. The time belongs to
    // the answer, so a slow loop in the test does not lengthen it by more than its own turn.
    struct Answers {
        std::mutex mutex;
        std::map<std::string, std::pair<std::chrono::steady_clock::duration, platform::shell::CommandResult>> by_name;
    };
    // Shared with every callback, so an answer that arrives after an assertion has ended the test
    // still finds its record.
    auto answers = std::make_shared<Answers>();
    const auto dispatch = [&](const std::string &label, const std::string &command, Json args) {
        const auto sent = std::chrono::steady_clock::now();
        test_support::dispatch_through_shell(
                *process->shell, command, std::move(args), "dashboard",
                [answers, label, sent](const platform::shell::CommandResult &result) {
                    std::lock_guard lock(answers->mutex);
                    answers->by_name.emplace(label, std::pair(std::chrono::steady_clock::now() - sent, result));
                });
    };
    // Turns the main loop (answers and events go through it) until `labels`
    // are answered or `limit` has passed.
    const auto answered = [&](const std::vector<std::string> &labels, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(answers->mutex);
                if (std::ranges::all_of(labels, [&](const auto &l) { return answers->by_name.contains(l); }))
                    return true;
            }
            // Takes one turn without blocking. A blocking turn could sleep past the deadline when
            // no answer comes, which is the very case that the limit is for.
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };

    const std::size_t before = process->cloud->sync_requests();
    const std::vector<std::string> syncs = {"sync 1", "sync 2", "sync 3", "sync 4"};
    for (const auto &label : syncs) dispatch(label, "vocabulary_sync_now", mine());
    // Waits until the cloud really has the first request. Sent earlier, the recording commands
    // could be answered before any sync was holding anything.
    ASSERT_TRUE(process->cloud->http().wait_for_requests(before + 1));

    dispatch("start", "start_recording", Json{{"sessionId", new_id()}});
    dispatch("state", "get_audio_input_state", Json::object());
    // The result is kept and judged only further down, after the cloud has been let go, so an
    // early return cannot leave the four syncs held.
    const bool short_ones = answered({"start", "state"}, 10s);
    {
        std::lock_guard lock(answers->mutex);
        // Shows that the syncs were still waiting when the short commands were answered. Without
        // it the test would also pass if the cloud had held nothing back.
        for (const auto &label : syncs) EXPECT_FALSE(answers->by_name.contains(label)) << label << " was not held";
    }
    release.set_value();
    ASSERT_TRUE(short_ones) << "a recording command waited for the held syncs";
    // A "never waits" property, not a speed goal: the bound only has to sit
    // far below the time the syncs were held.
    for (const char *label : {"start", "state"}) {
        std::lock_guard lock(answers->mutex);
        EXPECT_LT(answers->by_name.at(label).first, 2s) << label;
        // These commands are expected to fail in this process. Being answered at all is what
        // counts, not how.
        EXPECT_FALSE(answers->by_name.at(label).second) << label << " answered without its microphone";
    }

    ASSERT_TRUE(answered(syncs, 30s));
    std::lock_guard lock(answers->mutex);
    for (const auto &label : syncs) EXPECT_TRUE(answers->by_name.at(label).second) << label;
}

// A device far behind, or a slow cloud, still makes progress: a pass stopped
// by its page or time limit commits what it accepted before it fails.
TEST_F(SyncRun, APassStoppedByItsLimitsCommitsWhatItAcceptedAndTheNextRunGoesOn) {
    ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}})));
    ASSERT_TRUE(run());
    for (int i = 0; i < 200; ++i) process->cloud->put(token, new_id(), "term", term_data("word " + std::to_string(i)));
    // One change per page, so the number of pages equals the number of changes and the limit can
    // be reached with 200 words.
    process->cloud->set_page_size(1);
    // Cursors are compared relative to this one, as each change in the cloud moves its cursor by
    // one.
    const std::uint64_t base = std::stoull(state().cursor);

    EXPECT_EQ(failure(run()), sync::PAGE_LIMIT);
    // 128 pages of one change each were accepted before the limit stopped the pass. The remaining
    // 72 fit into the next run, which ends at base + 200.
    EXPECT_EQ(state().cursor, std::to_string(base + 128));
    EXPECT_EQ(library()->snapshot().value().terms.size(), 128u);
    ASSERT_TRUE(run());
    EXPECT_EQ(state().cursor, std::to_string(base + 200));
    EXPECT_EQ(library()->snapshot().value().terms.size(), 200u);

    // Out of time after the second page: both pages are kept.
    for (int i = 0; i < 5; ++i) process->cloud->put(token, new_id(), "term", term_data("late " + std::to_string(i)));
    // An empty fault, so the first request is answered normally and the slow one applies to the
    // second.
    process->cloud->push_fault({});
    Fault slow;
    slow.edit = [](OrderedJson &) {
        // Automatic requests still waiting on the clock must not wake into
        // this test.
        sync::SCHEDULE_VERSION.fetch_add(1);
        // Moves the clock past the time a run may take while the second page is being answered. No
        // real time passes. The page had already been on its way, so it still counts, and the
        // cursor ends at 200 + 2.
        process->clock.advance(181s);
    };
    process->cloud->push_fault(std::move(slow));
    EXPECT_EQ(failure(run()), sync::TIME_LIMIT);
    EXPECT_EQ(state().cursor, std::to_string(base + 202));
    EXPECT_EQ(library()->snapshot().value().terms.size(), 202u);
    ASSERT_TRUE(run());
    // Three of the five late words were left, and the run after the time-out brings them without
    // starting over.
    EXPECT_EQ(library()->snapshot().value().terms.size(), 205u);
}

// Entities deleted in the cloud and gone here are forgotten at the commit,
// so a long-used account's state file does not grow for ever.
TEST_F(SyncRun, DeletedEntitiesGoneFromTheLibraryLeaveTheAcknowledgedMap) {
    ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}})));
    const std::string kept = add_term("Kept"), trashed = add_term("Trashed");
    ASSERT_TRUE(run());
    const std::string remote_gone = new_id();
    process->cloud->put(token, remote_gone, "term", term_data("Short-lived"));
    ASSERT_TRUE(run());
    // The entity has to be acknowledged first, otherwise its absence at the end would show
    // nothing.
    ASSERT_TRUE(state().acknowledged.contains(remote_gone));

    // Deleted in the cloud by another device; deleted here into the trash.
    process->cloud->put(token, remote_gone, "term", nullptr, true);
    auto snapshot = library()->snapshot().value();
    // A deletion in the library moves the word to the trash, from where it can be restored. That
    // is why its acknowledged entry is kept: a restored word needs the cloud's revision to be sent
    // with.
    ASSERT_TRUE(library()->mutate(vocabulary_test::request(snapshot.revision, quillory_contracts::VocabularyMutation::Delete{{trashed}})));
    ASSERT_TRUE(run());
    const auto after = state();
    EXPECT_FALSE(after.acknowledged.contains(remote_gone));
    ASSERT_TRUE(after.acknowledged.contains(trashed));  // still in the trash here
    EXPECT_TRUE(after.acknowledged.at(trashed).deleted);
    EXPECT_FALSE(after.acknowledged.at(kept).deleted);
    // An entity missing from both the library and the acknowledged map is no difference, so
    // forgetting it creates no new work.
    EXPECT_EQ(expect_ok("vocabulary_sync_status")["pending"], 0);
}

TEST_F(SyncRun, CloudFailuresEndTheRunWithTheirTextsAndKeepLocalEdits) {
    ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}})));
    ASSERT_TRUE(run());
    add_term("Edit");
    // Says that there is more to fetch but points back to the start. Following it would read the
    // same pages again and again, so the run has to stop.
    const auto cursor_back = [](OrderedJson &reply) { reply["data"]["cursor"] = "0"; reply["data"]["hasMore"] = true; };
    const auto extra = [](OrderedJson &reply) { reply["data"]["total"] = 1; };
    const auto plus = [](OrderedJson &reply) { reply["data"]["cursor"] = "+" + reply["data"]["cursor"].get<std::string>(); };
    struct Case {
        std::string name;
        Fault fault;
        std::string error;
    };
    // The rows fail at different places: at the status, while reading the body, in the check of
    // the reply, and after the cloud has already applied the operation. For the device the outcome
    // has to be the same each time: the edit stays pending.
    Case cases[] = {
        {"401", {401, {}, false, 0ms, {}}, std::string(sync::SIGN_IN_AGAIN)},
        {"500", {500, {}, false, 0ms, {}}, "Dictionary sync is unavailable (HTTP 500). Local edits are preserved."},
        {"an extra member", {{}, {}, false, 0ms, extra}, std::string(sync::PRIVATE_ERROR)},
        {"a cursor going back", {{}, {}, false, 0ms, cursor_back}, std::string(sync::INVALID_CURSOR)},
        {"oversized", {{}, std::string(sync::RESPONSE_LIMIT + 1, ' '), false, 0ms, {}}, std::string(sync::TOO_LARGE)},
        {"the reply lost after applying", {{}, {}, true, 0ms, {}}, std::string(sync::PRIVATE_ERROR)},
    };
    for (auto &c : cases) {
        const auto pending = state().pending;
        process->cloud->push_fault(std::move(c.fault));
        EXPECT_EQ(failure(run()), c.error) << c.name;
        ASSERT_EQ(state().pending.size(), 1u) << c.name;
        // The same operation waits, with the same opId.
        if (!pending.empty()) {
            // The first row finds nothing pending, as the edit is only staged by its run. From the
            // second row on the operation must be identical, because a new id would make the cloud
            // take a repeated sending for another edit.
            EXPECT_EQ(state().pending, pending) << c.name;
        }
    }
    // Sent again, the lost operation is applied once; "+N" is a cursor too.
    Fault signed_cursor;
    signed_cursor.edit = plus;
    process->cloud->push_fault(std::move(signed_cursor));
    ASSERT_TRUE(run());
    // The cursor is stored just as the cloud wrote it, plus sign included, and is not turned into
    // a number and back.
    EXPECT_TRUE(state().cursor.starts_with("+"));
    const auto cloud = process->cloud->account(token);
    ASSERT_EQ(cloud.entities.size(), 1u);
    // The cloud still has revision 1, although the operation reached it more than once. Applying
    // it again would have raised the revision.
    EXPECT_EQ(cloud.entities.begin()->second.revision, 1u);
    EXPECT_EQ(spellings(), (std::vector<std::string>{"Edit"}));
}

// Earlier versions took a rule saved under a word's id; their sync then sent
// only the rule (the desired entities keep one entity per id), and runs
// answered ok with nothing pending while the word never reached the cloud.
// The library gives the word an id of its own when it is opened, and the
// next run sends it, whichever of the two the cloud held.
TEST_F(SyncRun, AWordAndARuleThatShareAnIdFromAnEarlierVersionBothReachTheCloud) {
    struct Case {
        const char *name;
        bool rule_sent;  // the earlier version synced after the rule took the id
    };
    // The account is replaced in every round, so each case starts with its own database, cloud and
    // state file.
    for (const Case c : {Case{"the cloud holds the rule that replaced the word", true},
                         Case{"the cloud holds the word, sent before the rule took its id", false}}) {
        account = new_id();
        token = "token-" + account;
        auth::testing::sign_in(service(), account);
        auth::testing::set_access_token(service(), token);
        const fs::path database = vocabulary::account_database_path(process->xdg.data(), account);
        quillory_contracts::VocabularySnapshot before;
        {
            // Opened and closed in a block of its own, so that the repository the run uses later
            // opens the file afresh and meets the double id at that moment.
            auto earlier = vocabulary::VocabularyV2Repository::open(database).value();
            auto word = vocabulary_test::term("Tandrel");
            auto saved = earlier->mutate(
                vocabulary_test::request(0, quillory_contracts::VocabularyMutation::SaveWord{word, {"tan drel"}}));
            ASSERT_TRUE(saved) << failure(saved);
            before = *saved;
        }
        const std::string word = before.terms.at(0).id;
        auto shared = vocabulary_test::rule("teh", "the");
        shared.id = word;
        // Inserted with SQL and not through the repository, since the point is a database in which
        // a rule and a word have the same id.
        vocabulary_test::execute(database, "INSERT INTO entities(kind,id,data) VALUES('rule','" + word + "','" +
                                               platform::json::to_text(shared) + "')");
        // With the rule in the snapshot `desired` yields the rule for the shared id, without it
        // the word. This one line decides which of the two the cloud is given below.
        if (c.rule_sent) before.rules.push_back(shared);
        // What that version's last run left in the cloud and the state file.
        SyncState earlier_state;
        earlier_state.enabled = earlier_state.library_initialized = true;
        for (const auto &[id, entity] : sync::desired(before)) process->cloud->put(token, id, entity.kind, entity.data);
        const auto uploaded = process->cloud->account(token);
        // The acknowledged map is copied from the cloud with its revisions and cursors, so the run
        // starts as if it had just finished one and nothing but the shared id needs attention.
        for (const auto &[id, entity] : uploaded.entities) {
            earlier_state.acknowledged[id] = server_entity(id, entity.kind, entity.revision, entity.data);
            earlier_state.acknowledged[id].cursor = std::to_string(entity.cursor);
        }
        earlier_state.cursor = std::to_string(uploaded.cursor);
        ASSERT_TRUE(sync::save_state(sync::state_path(account).value(), earlier_state));

        const auto synced = run();
        ASSERT_TRUE(synced) << c.name << ": " << failure(synced);
        EXPECT_EQ((*synced)["pending"], 0) << c.name;
        EXPECT_TRUE((*synced)["conflicts"].empty()) << c.name;
        expect_word_moved_aside(word, c.name);
        // The rule has to be there under the old id and the word under a new one, together with
        // the spoken form that points to it.
        expect_cloud_holds_library(c.name);

        // A run afterwards finds nothing to send and changes nothing.
        const auto settled = process->cloud->account(token).entities;
        const auto again = run();
        ASSERT_TRUE(again) << c.name << ": " << failure(again);
        EXPECT_EQ((*again)["pending"], 0) << c.name;
        EXPECT_EQ(process->cloud->account(token).entities.size(), settled.size()) << c.name;
        // Compares revisions and not just the number of entities, so a second run that sent the
        // same content again would be noticed.
        for (const auto &[id, entity] : process->cloud->account(token).entities)
            EXPECT_EQ(entity.revision, settled.at(id).revision) << c.name;
        expect_cloud_holds_library(c.name);
    }
}

// The other way round: another device's earlier version replaced a word in
// the cloud with a rule under its id. The rule comes in under that id and
// the word here moves to an id of its own, which the same run sends.
TEST_F(SyncRun, ACloudEntityUnderTheIdOfAnEntryOfAnotherKindMovesThatEntryAside) {
    ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}})));
    auto snapshot = library()->snapshot().value();
    auto saved = library()->mutate(vocabulary_test::request(
        snapshot.revision, quillory_contracts::VocabularyMutation::SaveWord{vocabulary_test::term("Tandrel"), {"tan drel"}}));
    ASSERT_TRUE(saved) << failure(saved);
    // The word keeps this id in the cloud until another entity of a different kind is put under
    // it. The local word has not been edited, so there is no conflict to ask about.
    const std::string word = saved->terms.at(0).id;
    ASSERT_TRUE(run());
    process->cloud->put(token, word, "rule", rule_data(std::nullopt, "teh", "the"));

    const auto synced = run();
    ASSERT_TRUE(synced) << failure(synced);
    // The word moved aside is new to the cloud. Nothing may be left pending, so it was staged and
    // sent within the same run that brought the rule.
    EXPECT_EQ((*synced)["pending"], 0);
    EXPECT_TRUE((*synced)["conflicts"].empty());
    expect_word_moved_aside(word, "after the merge");
    expect_cloud_holds_library("after the merge");
    ASSERT_TRUE(run());
    expect_cloud_holds_library("a run later");
}

// A cloud version the library cannot take (a rule for a word it does not
// have) becomes a conflict; the pass still commits and the run succeeds.
TEST_F(SyncRun, CloudChangesTheLibraryRefusesBecomeConflicts) {
    ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}})));
    const std::string rule = new_id();
    // A complete and well-formed rule whose `termId` belongs to no word, here or in the cloud. It
    // passes every check of the reply and is only refused by the library.
    process->cloud->put(token, rule, "rule",
                        {{"caseSensitive", false}, {"enabled", true}, {"matchMode", "literal"}, {"name", "teh"},
                         {"original", "teh"}, {"protectStructuredText", false}, {"provenance", "manual"},
                         {"replacement", "the"}, {"scope", {{"language", nullptr}, {"profileId", nullptr}}},
                         {"termId", new_id()}});
    const auto synced = run();
    ASSERT_TRUE(synced) << synced.error();
    ASSERT_EQ((*synced)["conflicts"].size(), 1u);
    EXPECT_EQ((*synced)["conflicts"][0]["entityId"], rule);
    EXPECT_TRUE((*synced)["conflicts"][0]["local"].is_null());
    EXPECT_TRUE(library()->snapshot().value().rules.empty());
    // The cursor moves past the refused change. If it stood still, every later run would fetch the
    // same rule and get no further.
    EXPECT_EQ(state().cursor, std::to_string(process->cloud->account(token).cursor));

    // Taking the cloud's version fails as the merge did, and the conflict
    // stays; keeping the local one (none) deletes it in the cloud.
    const Json take{{"expectedAccountId", account}, {"entityId", rule}, {"choice", "remote"}, {"expectedRemoteRevision", 1}};
    EXPECT_EQ(expect_error("vocabulary_sync_resolve", take), "The preferred word no longer exists");
    EXPECT_EQ(expect_error("vocabulary_sync_resolve", mine({{"entityId", rule}, {"choice", "cloud"}})), sync::CHOOSE_VERSION);
    EXPECT_EQ(expect_error("vocabulary_sync_resolve", mine({{"entityId", rule}, {"choice", "local"}})), sync::CONFLICT_CHANGED);
    const auto kept = expect_ok("vocabulary_sync_resolve", mine({{"entityId", rule}, {"choice", "local"}, {"expectedRemoteRevision", 1}}));
    EXPECT_TRUE(kept["conflicts"].empty());
    // Keeping the local side means keeping nothing, as this device never had the rule. That
    // becomes one pending deletion, sent by the next run.
    EXPECT_EQ(kept["pending"], 1);
    // The conflict left the list when it was settled, so the same request now gets a different
    // answer from the one before.
    EXPECT_EQ(expect_error("vocabulary_sync_resolve", take), sync::CONFLICT_GONE);
    ASSERT_TRUE(run());
    EXPECT_TRUE(process->cloud->account(token).entities.at(rule).deleted);
}

// One cloud entity this device cannot take blocks nothing: it is set aside
// (logged once, counted) with whatever needs it (a rule of its word, a word
// of its profile), the cursor moves past them, the rest arrives, and the
// user's own edit that the cloud applied leaves the pending list.
TEST_F(SyncRun, CloudEntitiesThisDeviceCannotTakeAreSetAsideAndTheRestCommits) {
    ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}})));
    ASSERT_TRUE(run());
    OrderedJson no_priority = term_data("No priority");
    no_priority.erase("priority");
    struct Entity {
        std::string id;
        std::string kind;
        OrderedJson data;
    };
    struct Case {
        std::string name;
        Entity bad;
        std::vector<Entity> dependants;  // set aside with it
        // Valid words that arrive in the same run, each with a rule that names it. 2,500 of them
        // make 5,000 entities and so many pages, and the unusable word and its rule come before
        // them.
        std::size_t beside = 0;          // valid words, each with a rule, that arrive
    };
    const std::string tabbed_word = new_id(), bad_profile = new_id(), linked_word = new_id();
    const std::string linked_rule = new_id(), scoped_word = new_id();
    OrderedJson scoped = term_data("Scoped");
    // The word itself is faultless but is scoped to the profile with a tab in its name. It cannot
    // be taken before the profile is.
    scoped["scope"]["profileId"] = bad_profile;
    const Case cases[] = {
        {"an id that is no UUID", {"not-a-uuid", "term", term_data("Fine")}},
        {"a tab in a spelling", {tabbed_word, "term", term_data("tab\there")}},
        {"a 300-character spelling", {new_id(), "term", term_data(std::string(300, 'x'))}},
        {"an unknown kind", {new_id(), "widget", {{"name", "W"}}}},
        {"a missing field", {new_id(), "term", no_priority}},
        {"data that is no object", {new_id(), "rule", OrderedJson::array()}},
        {"a rule linked to a word with a tab, beside 5,000 valid entities",
         {linked_word, "term", term_data("linked\tword")},
         {{linked_rule, "rule", rule_data(linked_word, "linked spoken", "Linked")}},
         2'500},
        {"a word scoped to a profile with a tab", {bad_profile, "profile", {{"name", "Tab\tprofile"}}},
         {{scoped_word, "term", scoped}}},
    };
    // A running total, as entities stay set aside from one case to the next: six cases add one
    // each and the last two add two each, which makes 10 at the end of the loop.
    std::size_t set_aside = 0;
    for (const auto &c : cases) {
        test_support::LogCapture logs;
        const std::string good = new_id();
        // The unusable entity is put into the cloud first and the good word last, so the good one
        // only arrives if the run gets past the other.
        process->cloud->put(token, c.bad.id, c.bad.kind, c.bad.data);
        for (const auto &dependant : c.dependants)
            process->cloud->put(token, dependant.id, dependant.kind, dependant.data);
        for (std::size_t i = 0; i < c.beside; ++i) {
            const std::string word = new_id(), spelling = "Beside " + std::to_string(i);
            process->cloud->put(token, word, "term", term_data(spelling));
            process->cloud->put(token, new_id(), "rule", rule_data(word, "beside spoken " + std::to_string(i), spelling));
        }
        process->cloud->put(token, good, "term", term_data("Good " + c.name));
        // Added before the snapshot below, so the later count of words grows by the good one and
        // those beside it, but not by this edit.
        const std::string edit = add_term("Mine " + c.name);
        const auto before = library()->snapshot().value();
        const auto synced = run();
        ASSERT_TRUE(synced) << c.name << ": " << synced.error();
        set_aside += 1 + c.dependants.size();
        EXPECT_EQ((*synced)["setAside"], set_aside) << c.name;
        EXPECT_EQ((*synced)["pending"], 0) << c.name;
        EXPECT_TRUE((*synced)["conflicts"].empty()) << c.name;
        const auto cloud = process->cloud->account(token);
        EXPECT_EQ(state().cursor, std::to_string(cloud.cursor)) << c.name;
        EXPECT_TRUE(cloud.entities.contains(edit)) << c.name;
        EXPECT_TRUE(std::ranges::count(spellings(), "Good " + c.name)) << c.name;
        const auto after = library()->snapshot().value();
        EXPECT_EQ(after.terms.size(), before.terms.size() + 1 + c.beside) << c.name;
        EXPECT_EQ(after.rules.size(), before.rules.size() + c.beside) << c.name;
        // An entity that was not taken may not count as acknowledged. If it did, its absence from
        // the library would look like a local deletion, and the next run would delete it in the
        // cloud.
        EXPECT_FALSE(state().acknowledged.contains(c.bad.id)) << c.name;
        for (const auto &dependant : c.dependants) EXPECT_FALSE(state().acknowledged.contains(dependant.id)) << c.name;
        // Logged once, not at every run.
        ASSERT_TRUE(run()) << c.name;
        // The lines are written by other threads too, so they are read under the capture's lock.
        std::lock_guard lines(logs.lock);
        EXPECT_EQ(std::ranges::count_if(logs.lines,
                                        [](const std::string &line) {
                                            return line.starts_with("warn ") &&
                                                   line.find("set aside a cloud entity") != std::string::npos;
                                        }),
                  static_cast<std::ptrdiff_t>(1 + c.dependants.size()))
            << c.name;
    }
    // A usable version of a set-aside entity later arrives like any other,
    // and brings what waited for it.
    struct Fix {
        std::string name;
        Entity fixed;
        std::size_t waited;
        std::function<bool(const quillory_contracts::VocabularySnapshot &)> arrived;
    };
    // The first row has nothing waiting for it, so its check is always true and the new spelling
    // is looked up after the loop. In the other two the entity that waited must arrive without
    // being sent again, linked to the word or profile that was repaired.
    const Fix fixes[] = {
        {"the word with a tab", {tabbed_word, "term", term_data("Tab no more")}, 0,
         [](const auto &) { return true; }},
        {"the word a rule is linked to", {linked_word, "term", term_data("Linked")}, 1,
         [&](const quillory_contracts::VocabularySnapshot &library) {
             return std::ranges::any_of(library.rules, [&](const auto &rule) {
                 return rule.id == linked_rule && rule.term_id == linked_word;
             });
         }},
        {"the profile a word is scoped to", {bad_profile, "profile", {{"name", "Work"}}}, 1,
         [&](const quillory_contracts::VocabularySnapshot &library) {
             return std::ranges::any_of(library.terms, [&](const auto &term) {
                 return term.id == scoped_word && term.scope.profile_id == bad_profile;
             });
         }},
    };
    for (const auto &fix : fixes) {
        process->cloud->put(token, fix.fixed.id, fix.fixed.kind, fix.fixed.data);
        const auto synced = run();
        ASSERT_TRUE(synced) << fix.name << ": " << synced.error();
        // Repairing one entity also releases what waited for it: the total goes from 10 to 9, then
        // to 7 and to 5.
        set_aside -= 1 + fix.waited;
        EXPECT_EQ((*synced)["setAside"], set_aside) << fix.name;
        EXPECT_TRUE((*synced)["conflicts"].empty()) << fix.name;
        const auto library_now = library()->snapshot().value();
        EXPECT_TRUE(fix.arrived(library_now)) << fix.name;
        EXPECT_TRUE(state().acknowledged.contains(fix.fixed.id)) << fix.name;
    }
    EXPECT_TRUE(std::ranges::count(spellings(), "Tab no more"));
    // Five entities are still set aside, but none of them has anything waiting for it.
    EXPECT_TRUE(state().waiting.empty());
}

// Conflicts that must neither lose a rule nor let an older version win, and
// a run that never makes the page's edits fail.
TEST_F(SyncRun, ConflictsKeepEveryRuleAndTheNewerVersionAndPageEditsGoOn) {
    ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}})));
    const std::string word = add_term("Kubernetes");
    ASSERT_TRUE(run());
    // Saves the word with its complete list of spoken forms and returns the id of the rule made
    // for the last one. The caller has to repeat the forms it wants to keep, as the second use
    // below does.
    const auto save_word = [&](const std::vector<std::string> &aliases) {
        auto snapshot = library()->snapshot().value();
        quillory_contracts::VocabularyTerm term;
        for (const auto &t : snapshot.terms)
            if (t.id == word) term = t;
        auto saved = library()->mutate(
            vocabulary_test::request(snapshot.revision, quillory_contracts::VocabularyMutation::SaveWord{term, aliases}));
        EXPECT_TRUE(saved) << failure(saved);
        // A failed save falls back to the snapshot read before, so the test goes on to report its
        // own failures.
        for (const auto &rule : saved.value_or(snapshot).rules)
            if (rule.term_id == word && rule.original == aliases.back()) return rule.id;
        return std::string();
    };

    // Another device deleted the word while this one added a spoken form:
    // the cloud refuses the rule, and the deletion waits as a conflict.
    process->cloud->put(token, word, "term", nullptr, true);
    const std::string spoken = save_word({"cube nets"});
    auto synced = run();
    ASSERT_TRUE(synced) << synced.error();
    std::set<std::string> conflicted;
    for (const auto &conflict : (*synced)["conflicts"]) conflicted.insert(conflict["entityId"].get<std::string>());
    // Two conflicts from one event: the word, deleted there and extended here, and the rule, which
    // the cloud refuses because its word is deleted. Neither may be dropped silently.
    EXPECT_EQ(conflicted, (std::set<std::string>{word, spoken}));
    auto snapshot = library()->snapshot().value();
    ASSERT_EQ(snapshot.terms.size(), 1u);
    ASSERT_EQ(snapshot.rules.size(), 1u);
    // Keeping this device's versions sends both again.
    ASSERT_TRUE(call("vocabulary_sync_resolve", mine({{"entityId", spoken}, {"choice", "local"}})));
    const auto cloud_deletion = process->cloud->account(token).entities.at(word).revision;
    const auto kept = expect_ok("vocabulary_sync_resolve", mine({{"entityId", word},
                                                                 {"choice", "local"},
                                                                 {"expectedRemoteRevision", cloud_deletion}}));
    // Both choices leave an operation behind. Words go before rules, so the word is live again in
    // the cloud by the time its rule arrives.
    EXPECT_EQ(kept["pending"], 2);
    synced = run();
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_TRUE((*synced)["conflicts"].empty());
    auto cloud = process->cloud->account(token);
    EXPECT_FALSE(cloud.entities.at(word).deleted);
    EXPECT_FALSE(cloud.entities.at(spoken).deleted);

    // The same again, settled with the cloud's deletion: the word and its
    // new spoken form go to the trash, where restoring the word brings both.
    process->cloud->put(token, word, "term", nullptr, true);
    const std::string second = save_word({"cube nets", "kates"});
    ASSERT_TRUE(run());
    const auto deletion = process->cloud->account(token).entities.at(word).revision;
    // Taking the cloud's side means deleting the word here. Its rules may not vanish with it, so
    // they have to be found in the trash next to it.
    ASSERT_TRUE(call("vocabulary_sync_resolve",
                     mine({{"entityId", word}, {"choice", "remote"}, {"expectedRemoteRevision", deletion}})));
    snapshot = library()->snapshot().value();
    EXPECT_TRUE(snapshot.terms.empty());
    std::set<std::string> trashed;
    for (const auto &item : snapshot.deleted_items) trashed.insert(item.id);
    EXPECT_TRUE(trashed.contains(word) && trashed.contains(second)) << platform::json::to_text(snapshot.deleted_items);
    // Only the word is named, yet both of its rules come back with it.
    ASSERT_TRUE(library()->mutate(
        vocabulary_test::request(snapshot.revision, quillory_contracts::VocabularyMutation::Restore{{word}})));
    snapshot = library()->snapshot().value();
    EXPECT_EQ(snapshot.terms.size(), 1u);
    EXPECT_EQ(snapshot.rules.size(), 2u);
    const Json left = expect_ok("vocabulary_sync_status")["conflicts"];
    // The rule for "kates" is still in conflict, as settling the word did not decide about it. It
    // has to be settled by itself before everything can be sent again.
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(call("vocabulary_sync_resolve", mine({{"entityId", left[0]["entityId"]}, {"choice", "local"}})));
    ASSERT_TRUE(run());
    ASSERT_TRUE(run());
    cloud = process->cloud->account(token);
    EXPECT_FALSE(cloud.entities.at(word).deleted);
    EXPECT_FALSE(cloud.entities.at(second).deleted);
    EXPECT_TRUE(expect_ok("vocabulary_sync_status")["conflicts"].empty());

    // An older page never replaces what this device already has.
    process->cloud->put(token, word, "term", term_data("Kubernetes v7"));
    ASSERT_TRUE(run());
    const auto newer = state().acknowledged.at(word);
    Fault replay;
    replay.edit = [&](OrderedJson &reply) {
        // A version two revisions behind, slipped into an otherwise correct page. The library and
        // the acknowledged entry both have to keep the newer one; accepting it would look like an
        // edit made elsewhere.
        SyncEntity stale = server_entity(word, "term", newer.revision - 2, term_data("Kubernetes v5"));
        reply["data"]["changes"].push_back(OrderedJson::parse(platform::json::to_text(stale)));
    };
    process->cloud->push_fault(std::move(replay));
    ASSERT_TRUE(run());
    EXPECT_TRUE(std::ranges::count(spellings(), "Kubernetes v7"));
    EXPECT_EQ(state().acknowledged.at(word).revision, newer.revision);

    // A run that only uploads changes nothing here: an edit the page built
    // on the revision it read before a pass still saves, and is uploaded
    // later in the same run; so is an edit of a word already sent.
    for (int i = 0; i < 250; ++i) add_term("bulk " + std::to_string(i));
    const auto before = library()->snapshot().value().revision;
    std::uint64_t read_revision = 0;
    std::vector<std::string> page_edits;
    int replies = 0;
    std::string sent_word;
    Fault first, second_reply;
    // Runs during the first reply: notes the revision a page would have read at that point, and
    // the id of a word the cloud has just received.
    first.edit = [&](OrderedJson &reply) {
        read_revision = library()->snapshot().value().revision;
        sent_word = reply["data"]["results"][0]["entity"]["entityId"];
        ++replies;
    };
    // Uses the revision noted one reply earlier. The edit can only be saved if committing the
    // first part of the upload did not touch the library's revision.
    second_reply.edit = [&](OrderedJson &) {
        auto added = library()->mutate(vocabulary_test::request(
            read_revision, quillory_contracts::VocabularyMutation::UpsertTerm{vocabulary_test::term("During the run")}));
        page_edits.push_back(failure(added));
        auto snapshot_now = library()->snapshot().value();
        // Renames a word whose first version is already in the cloud. The run has to see that it
        // differs from what was sent and upload it again, without calling it a conflict.
        quillory_contracts::VocabularyTerm renamed;
        for (const auto &t : snapshot_now.terms)
            if (t.id == sent_word) renamed = t;
        renamed.preferred_spelling = "Renamed while sent";
        page_edits.push_back(failure(library()->mutate(vocabulary_test::request(
            snapshot_now.revision, quillory_contracts::VocabularyMutation::UpsertTerm{renamed}))));
        ++replies;
    };
    process->cloud->push_fault(std::move(first));
    process->cloud->push_fault(std::move(second_reply));
    synced = run();
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(replies, 2);
    // Two empty texts mean that both edits were accepted. They were made in a callback, so their
    // results are collected there and judged here.
    EXPECT_EQ(page_edits, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(library()->snapshot().value().revision, before + 2) << "only the page's edits move the revision";
    EXPECT_EQ((*synced)["pending"], 0);
    EXPECT_TRUE((*synced)["conflicts"].empty());
    std::set<std::string> in_cloud;
    for (const auto &[id, entity] : process->cloud->account(token).entities)
        if (!entity.deleted) in_cloud.insert(entity.data.value("preferredSpelling", ""));
    EXPECT_TRUE(in_cloud.contains("During the run"));
    EXPECT_TRUE(in_cloud.contains("Renamed while sent"));
}

// A run writes in proportion to what it changed: one edit, or nothing but
// its time, is a line of the journal, never the whole state file, and the
// time of the last run survives a restart.
TEST_F(SyncRun, ARunWritesOnlyWhatItChangedAndItsTimeSurvivesARestart) {
    ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}})));
    add_term("Written");
    ASSERT_TRUE(run());
    const fs::path path = sync::state_path(account).value();
    const fs::path journal = sync::journal_path(path);
    const std::string before = read_file(path);
    // A file replaced through a temporary and a rename gets a new inode even if its bytes are the
    // same. Comparing content alone would not notice such a needless rewrite.
    const auto inode = [&] {
        struct stat status {};
        ::stat(path.c_str(), &status);
        return status.st_ino;
    };
    const auto written_inode = inode();
    // Zero when there is no journal, so the first measurement works whether one exists or not.
    const auto journal_size = [&] { return fs::exists(journal) ? fs::file_size(journal) : 0; };

    std::uintmax_t size = journal_size();
    add_term("Edited");
    ASSERT_TRUE(run());
    // The sizes are unsigned, so a journal that had been folded away would make the difference
    // wrap round to a huge number and fail the check as well.
    EXPECT_LT(journal_size() - size, 4'096u);
    size = journal_size();
    const auto idle = run().value();
    // Nothing but the time changed, so even the few hundred bytes allowed here are generous
    // compared with an edit.
    EXPECT_LT(journal_size() - size, 512u);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(inode(), written_inode);
    EXPECT_EQ(expect_ok("vocabulary_sync_status")["lastSyncedAt"], idle["lastSyncedAt"]);

    // A new process reads the time from the files.
    sync::forget_state(path);
    // Read from the files after the memory was dropped, so the time must have been written by the
    // idle run itself.
    EXPECT_EQ(Json(state().last_synced_at.value()), idle["lastSyncedAt"]);
    EXPECT_EQ(expect_ok("vocabulary_sync_status")["lastSyncedAt"], idle["lastSyncedAt"]);
    EXPECT_EQ(state().acknowledged.size(), 2u);
    // The next write of the state carries it, whoever writes.
    const auto disabled = expect_ok("vocabulary_sync_disable", mine());
    // Turning sync off writes the state for another reason. It has to start from the state with
    // the latest time and not from an older copy.
    EXPECT_EQ(disabled["lastSyncedAt"], idle["lastSyncedAt"]);
    sync::forget_state(path);
    EXPECT_EQ(Json(state().last_synced_at.value()), idle["lastSyncedAt"]);
}

// A new process answers its first status from the summary the last count
// left beside the state only while the state files and the library are the
// ones it was counted from. The summary planted here says 777 pending, so a
// status that answers 777 believed it; any change to either, by this
// version or an earlier one, or a damaged summary, makes the status count.
TEST_F(SyncRun, ANewProcessBelievesTheStatusSummaryOnlyWhileStateAndLibraryMatchIt) {
    ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}})));
    add_term("Summarized");
    ASSERT_TRUE(run());
    const fs::path path = sync::state_path(account).value();
    const fs::path summary = path.parent_path() / "sync-state.summary";
    ASSERT_TRUE(fs::exists(summary));
    // Makes the true count different from zero, so an answer of 0 would be noticed as well as one
    // of 777.
    add_term("Not uploaded yet");
    // Counts directly from the state and the library, without the summary, as the value to compare
    // with.
    const auto counted = [&] {
        return sync::status(account, state(), library()->snapshot().value()).pending;
    };
    // Waits for background work first, because a summary written late would replace the planted
    // one. The planted summary is then tied to exactly the state and the library present at this
    // moment.
    const auto plant = [&] {
        sync::testing::wait_for_status_work();
        sync::forget_state(path);
        // Written by this process, so it knows what the files hold.
        ASSERT_TRUE(sync::save_state(path, state()));
        const auto held = sync::load_shared(path).value();
        // Takes a real status and changes only its count, so everything else in the summary is
        // genuine and belief depends on the match alone.
        auto marked = sync::status(account, *held, std::nullopt);
        marked.pending = 777;
        sync::summarize_status(path, held, sync::library_digest(library()->snapshot().value()), marked);
    };
    struct Case {
        std::string name;
        std::function<void()> change;
        bool believed;
    };
    // Only the first row leaves everything as it was. In the last one a single digit differs and
    // the text is otherwise well formed, so the summary has to be checked as a whole and not just
    // parsed.
    const Case cases[] = {
        {"nothing changed", [] {}, true},
        {"a word added", [&] { add_term("Added in the new process"); }, false},
        {"a change appended to the state",
         [&] {
             auto next = state();
             next.cursor = "elsewhere";
             ASSERT_TRUE(sync::save_state(path, next));
         },
         false},
        {"the state written whole by an earlier version",
         [&] { write_file(path, sync::state_text(state()).value()); }, false},
        {"the summary torn", [&] { fs::resize_file(summary, fs::file_size(summary) - 3); }, false},
        {"the summary's count altered",
         [&] {
             std::string text = read_file(summary);
             const auto at = text.find("777");
             ASSERT_NE(at, std::string::npos);
             text.replace(at, 3, "778");
             write_file(summary, text);
         },
         false},
    };
    for (const auto &c : cases) {
        plant();
        c.change();
        // Stands in for a new process: without its memory the command has to go by the files.
        sync::forget_state(path);
        const auto pending = expect_ok("vocabulary_sync_status")["pending"].get<std::size_t>();
        sync::testing::wait_for_status_work();
        if (c.believed) {
            EXPECT_EQ(pending, 777u) << c.name;
        } else {
            EXPECT_EQ(pending, counted()) << c.name;
            // Belongs to the check above: should the true count ever happen to be 777, the test
            // could not tell counting from believing.
            EXPECT_NE(pending, 777u) << c.name;
        }
    }
}

// A new process whose library changed since the summary was kept counts
// from the fingerprints of the cloud's versions the summary names, without
// reading the state: the state's reads fail here, so a status that answers
// did not read it, and its count is the one of counting everything. A
// fingerprints file that is missing, damaged or another makes the status
// read the state.
TEST_F(SyncRun, ANewProcessCountsAChangedLibraryFromTheSummaryWithoutReadingTheState) {
    using storage::io::FaultPoint;
    ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}})));
    const std::string kept = add_term("Kept");
    const std::string renamed = add_term("Renamed");
    const std::string deleted = add_term("Deleted");
    ASSERT_TRUE(run());
    // The second run's summary tells its word as a change of the
    // fingerprints the first one wrote.
    add_term("Uploaded later");
    ASSERT_TRUE(run());
    const fs::path path = sync::state_path(account).value();
    const fs::path fingerprints = path.parent_path() / "sync-state.fingerprints";
    ASSERT_TRUE(fs::exists(fingerprints));
    const std::string written = read_file(fingerprints);
    const auto spell = [&](const std::string &id, const std::string &spelling) {
        auto snapshot = library()->snapshot().value();
        // The word must exist, as the result of the search is used without a check. The cases
        // below only rename words that are still in the library.
        auto term = *std::ranges::find(snapshot.terms, id, &quillory_contracts::VocabularyTerm::id);
        term.preferred_spelling = spelling;
        ASSERT_TRUE(library()->mutate(vocabulary_test::request(
            snapshot.revision, quillory_contracts::VocabularyMutation::UpsertTerm{term})));
    };
    struct Case {
        std::string name;
        std::function<void()> change;
        bool from_summary;
    };
    // The rows share one library and build on each other: a rename made in one is undone in a
    // later one. The last column says whether the answer can come from the summary and the
    // fingerprints, or needs the state.
    const Case cases[] = {
        {"nothing changed", [] {}, true},
        {"a word renamed", [&] { spell(renamed, "Renamed again"); }, true},
        {"a word added", [&] { add_term("Added in the new process"); }, true},
        {"a word deleted",
         [&] {
             const auto revision = library()->snapshot().value().revision;
             ASSERT_TRUE(library()->mutate(
                 vocabulary_test::request(revision, quillory_contracts::VocabularyMutation::Delete{{deleted}})));
         },
         true},
        {"the renamed word changed back to the cloud's version", [&] { spell(renamed, "Renamed"); }, true},
        {"a word edited and changed back", [&] {
             spell(kept, "Kept for a moment");
             spell(kept, "Kept");
         }, true},
        {"the fingerprints file missing", [&] { fs::remove(fingerprints); }, false},
        {"the fingerprints file damaged",
         [&] {
             std::string text = written;
             // Changes one bit in the middle, so the length and the first line stay as they were.
             text[text.size() / 2] ^= 1;
             write_file(fingerprints, text);
         },
         false},
        {"the fingerprints file of another state",
         [&] {
             // Whole and checked, but not the one the summary names.
             const std::size_t line = written.find('\n') + 1;
             const std::string header = written.substr(16, line - 16);
             const std::string body = written.substr(line) + "pending zz-another\n";
             write_file(fingerprints, platform::util::sha256_hex(body).substr(0, 16) + header + body);
         },
         false},
        {"the same fingerprints in the form an earlier version wrote",
         [&] {
             // An earlier version's digests are of another stream:
             // believed, they would count unchanged words as changed.
             const std::string body = written.substr(written.find('\n') + 1);
             // The body and its checksum are the original ones and only the form named in the
             // first line differs.
             write_file(fingerprints, written.substr(0, 16) + " fingerprints 1\n" + body);
         },
         false},
    };
    for (const auto &c : cases) {
        sync::testing::wait_for_status_work();
        c.change();
        sync::forget_state(path);
        // Computed while the state can still be read, and the memory it leaves behind is dropped
        // again below. Otherwise the command could answer from memory and its count would prove
        // nothing.
        const auto counted = sync::status(account, state(), library()->snapshot().value()).pending;
        sync::forget_state(path);
        // Only reads of the state file and its journal fail. The summary, the fingerprints and the
        // library stay readable, so an answer shows that these were enough.
        storage::io::set_fault_hook([&](FaultPoint at, const fs::path &read) {
            return at == FaultPoint::Read && (read == path || read == sync::journal_path(path)) ? EIO : 0;
        });
        const auto answered = call("vocabulary_sync_status");
        // Background work started by the command has to finish under the same hook. Clearing it
        // first would let that work read the state after all.
        sync::testing::wait_for_status_work();
        storage::io::set_fault_hook({});
        if (c.from_summary) {
            ASSERT_TRUE(answered) << c.name << ": " << failure(answered);
            EXPECT_EQ((*answered)["pending"].get<std::size_t>(), counted) << c.name;
        } else {
            // A failed command is the expected outcome here: the status refused the fingerprints
            // and turned to the state, whose reads do not succeed.
            EXPECT_FALSE(answered) << c.name;
        }
    }
}

// The process dies at each step of keeping a new summary, or the step
// fails: the summary left is the old one or none, and the next process's
// first status is the counted one.
TEST_F(SyncRun, KilledOrFailingWhileKeepingTheSummaryLeavesAStatusThatCounts) {
    using storage::io::FaultPoint;
    ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}})));
    add_term("Summarized");
    ASSERT_TRUE(run());
    // Makes the true count 1, so a summary wrongly believed could be told from a right one.
    add_term("Not uploaded yet");
    const fs::path path = sync::state_path(account).value();
    const std::pair<const char *, FaultPoint> steps[] = {
        {"temporary", FaultPoint::OpenTemporary}, {"write", FaultPoint::Write}, {"rename", FaultPoint::Rename}};
    for (const auto &[step, point] : steps) {
        for (const bool kill : {true, false}) {
            const std::string name = std::string(step) + (kill ? ", killed" : ", failing");
            sync::testing::wait_for_status_work();
            sync::forget_state(path);
            // Gives this process a state that it has written and knows to match the files, as a
            // run would have it just before keeping its summary.
            ASSERT_TRUE(sync::save_state(path, state())) << name;
            const auto held = sync::load_shared(path).value();
            // What the interrupted write would have said: never believed.
            auto marked = sync::status(account, *held, std::nullopt);
            // The count is deliberately wrong. If any part of the interrupted summary were
            // believed, the status would show 777.
            marked.pending = 777;
            const std::string digest = sync::library_digest(library()->snapshot().value());
            if (kill) {
                // The child of a process with threads must not wait on what
                // another thread may have held at the fork, the runtime's
                // pool among them (the fingerprints of a new state free the
                // old ones there). Asked for here, they are the kept ones
                // the child's summary finds.
                (void)sync::cloud_fingerprints(held);
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    storage::io::set_fault_hook([&](FaultPoint at, const fs::path &) {
                        if (at == point) ::raise(SIGKILL);
                        return 0;
                    });
                    // Either this call dies at the chosen step or the child exits normally after
                    // it, and then the parent's check for a signal reports that the step was never
                    // reached.
                    sync::summarize_status(path, held, digest, marked);
                    std::_Exit(0);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFSIGNALED(status)) << name;
            } else {
                storage::io::set_fault_hook([&](FaultPoint at, const fs::path &) { return at == point ? EIO : 0; });
                // Returns nothing, so a failure while keeping the summary is not reported here.
                // The summary only saves work, and a status must be possible without it.
                sync::summarize_status(path, held, digest, marked);
                storage::io::set_fault_hook({});
            }
            sync::forget_state(path);
            const auto pending = expect_ok("vocabulary_sync_status")["pending"].get<std::size_t>();
            sync::testing::wait_for_status_work();
            // The reference is computed from the state and the library after background work has
            // ended, so nothing is written while it is read.
            EXPECT_EQ(pending, sync::status(account, state(), library()->snapshot().value()).pending) << name;
            EXPECT_NE(pending, 777u) << name;
        }
    }
}

// A state file that cannot be read locks nobody out: status and sync say
// so, turning sync off always works, and turning it on again starts from a
// fresh file with the damaged one kept beside it.
TEST_F(SyncRun, ADamagedStateFileIsSetAsideWhenSyncIsTurnedOffOrOn) {
    const fs::path path = sync::state_path(account).value();
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string error;
        bool enable;  // else disable
    };
    // Makes a function that writes the given content. The content is copied into it, while the
    // path is referred to and has to outlive the table.
    const auto text = [&](std::string content) { return [&path, content] { write_file(path, content); }; };
    // Covers both error texts and both ways out, turning sync off and on. The folder is given a
    // folder of its own, so it is not empty and cannot be got rid of by a plain remove.
    const Case cases[] = {
        {"not JSON", text("{"), std::string(sync::PRIVATE_ERROR), false},
        {"version 2", text(R"({"version":2,"enabled":true,"cursor":"0","acknowledged":{},"pending":[],"conflicts":{}})"),
         std::string(sync::NEEDS_RECOVERY), true},
        {"a folder", [&] { fs::create_directories(path / "inside"); }, std::string(sync::PRIVATE_ERROR), true},
        {"a link", [&] {
             write_file(path.parent_path() / "elsewhere.json", "{}");
             fs::create_symlink(path.parent_path() / "elsewhere.json", path);
         }, std::string(sync::NEEDS_RECOVERY), false},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}}))) << c.name;
        ASSERT_TRUE(run()) << c.name;
        // Removes the good file that the run has just left, so the damage, which may be a folder
        // or a link, can take its place.
        fs::remove(path);
        c.damage();
        // The two commands have to report the damage and not treat it as an account without sync,
        // which would invite the user to start over without knowing.
        EXPECT_EQ(expect_error("vocabulary_sync_status"), c.error) << c.name;
        EXPECT_EQ(expect_error("vocabulary_sync_now", mine()), c.error) << c.name;
        const auto reply = expect_ok(c.enable ? "vocabulary_sync_enable" : "vocabulary_sync_disable",
                                     mine({{"copyLocal", false}}));
        // The switch ends as asked for in either direction, and the status after it reads a state
        // again without an error.
        EXPECT_EQ(reply["enabled"], c.enable) << c.name;
        EXPECT_EQ(expect_ok("vocabulary_sync_status")["enabled"], c.enable) << c.name;
        std::size_t damaged = 0;
        for (const auto &entry : fs::directory_iterator(path.parent_path()))
            damaged += entry.path().filename().string().starts_with("sync-state.damaged-") &&
                       entry.path().extension() == ".json";
        // Exactly one item was put aside, so the commands that only reported the damage did not
        // move anything.
        EXPECT_EQ(damaged, 1u) << c.name;
        if (c.enable) {
            EXPECT_TRUE(run()) << c.name;
        }
        // Cleared for the next row, whose count starts from zero. The item can be a folder with
        // content, so it has to be removed with everything in it.
        for (const auto &entry : fs::directory_iterator(path.parent_path()))
            if (entry.path().filename().string().starts_with("sync-state.damaged-")) fs::remove_all(entry.path());
    }
}

// ---- two devices -------------------------------------------------------------------

// One run of the probe as device `folder`: one JSON line per step.
std::vector<Json> device(const fs::path &folder, const std::string &account, const std::string &token,
                         const std::vector<std::string> &steps) {
    // The two folders in the environment are what makes the probe a device of its own: same
    // account and token, but its own library, state file and settings.
    std::string command = "env XDG_DATA_HOME=" + (folder / "data").string() +
                          " XDG_CONFIG_HOME=" + (folder / "config").string() + " " + QUILLORY_SYNC_PROBE + " " +
                          test_support::test_certificate().certificate.string() + " " + process->cloud->origin() +
                          " " + account + " " + token;
    // The steps are joined with spaces and read by a shell, so a step must be a single word
    // without characters that have a meaning there.
    for (const auto &step : steps) command += " " + step;
    std::vector<Json> lines;
    FILE *out = ::popen(command.c_str(), "r");
    if (!out) return lines;
    // Each step answers with one line of JSON, which has to fit into this buffer. A longer one
    // would be split and no longer parse.
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, out)) lines.push_back(Json::parse(buffer));
    // The probe must end normally and have answered every step, so a crash after the last step is
    // noticed too.
    EXPECT_EQ(::pclose(out), 0);
    EXPECT_EQ(lines.size(), steps.size()) << command;
    return lines;
}

TEST(SyncTwoDevices, EditsConflictsTheirResolutionAndAResentOperationConverge) {
    const std::string account = new_id(), token = "token-" + account;
    const fs::path a = vocabulary_test::scratch_dir("device-a"), b = vocabulary_test::scratch_dir("device-b");
    const auto ok = [](const std::vector<Json> &lines) {
        for (const auto &line : lines) EXPECT_TRUE(line["ok"].get<bool>()) << line.dump();
    };
    // Syncs before it lists the words, so each call also brings that device up to date. Where a
    // test needs to see a device as it is, it has to ask for "dump" alone.
    const auto terms = [&](const fs::path &folder) {
        return device(folder, account, token, {"sync", "dump"}).back()["value"]["terms"];
    };

    // An edit on A reaches B.
    auto first = device(a, account, token, {"term:Alpha", "enable", "sync", "dump"});
    ok(first);
    ASSERT_EQ(first.back()["value"]["terms"].size(), 1u);
    // The words are listed as an object from id to spelling, so the key is the id that the later
    // steps name.
    const std::string alpha = first.back()["value"]["terms"].begin().key();
    ok(device(b, account, token, {"enable", "sync"}));
    EXPECT_EQ(terms(b), (Json{{alpha, "Alpha"}}));

    // Both edit Alpha; the later device gets the conflict and keeps its own
    // edit; "local" sends it after all.
    ok(device(a, account, token, {"edit:" + alpha + ":Alpha-A", "sync"}));
    // B edits without having fetched A's change, so its operation still expects the older revision
    // and the cloud refuses it.
    auto clash = device(b, account, token, {"edit:" + alpha + ":Alpha-B", "sync", "dump"});
    ok(clash);
    const Json conflicts = clash.back()["value"]["status"]["value"]["conflicts"];
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0]["entityId"], alpha);
    EXPECT_EQ(conflicts[0]["remote"]["data"]["preferredSpelling"], "Alpha-A");
    EXPECT_EQ(conflicts[0]["local"]["data"]["preferredSpelling"], "Alpha-B");
    EXPECT_EQ(clash.back()["value"]["terms"], (Json{{alpha, "Alpha-B"}}));
    const std::string revision = std::to_string(conflicts[0]["remote"]["revision"].get<int>());
    // Revision 1 is the version before A's edit and no longer the one in conflict, so the choice
    // is refused and the conflict stays for the next step.
    auto stale = device(b, account, token, {"resolve:" + alpha + ":local:1"});
    EXPECT_EQ(stale[0]["error"], sync::CONFLICT_CHANGED);
    ok(device(b, account, token, {"resolve:" + alpha + ":local:" + revision, "sync"}));
    // A did nothing but sync and has to take B's version, since A's own edit had been applied and
    // nothing was changed there afterwards.
    EXPECT_EQ(terms(a), (Json{{alpha, "Alpha-B"}}));
    EXPECT_EQ(terms(b), (Json{{alpha, "Alpha-B"}}));

    // Again, settled with the cloud's version.
    ok(device(a, account, token, {"edit:" + alpha + ":Alpha-A2", "sync"}));
    clash = device(b, account, token, {"edit:" + alpha + ":Alpha-B2", "sync", "dump"});
    const Json again = clash.back()["value"]["status"]["value"]["conflicts"];
    ASSERT_EQ(again.size(), 1u);
    // Taking the cloud's version gives up B's edit, so the sync after it has nothing to send and A
    // sees no change.
    ok(device(b, account, token,
              {"resolve:" + alpha + ":remote:" + std::to_string(again[0]["remote"]["revision"].get<int>()), "sync"}));
    EXPECT_EQ(terms(a), (Json{{alpha, "Alpha-A2"}}));
    EXPECT_EQ(terms(b), (Json{{alpha, "Alpha-A2"}}));

    // A reply lost after the cloud applied it: sent again with the same
    // opId, applied once.
    process->cloud->push_fault({{}, {}, true, 0ms, {}});
    auto lost = device(a, account, token, {"term:Beta", "sync"});
    EXPECT_EQ(lost.back()["error"], sync::PRIVATE_ERROR);
    ok(device(a, account, token, {"sync"}));
    std::string beta;
    for (const auto &[id, entity] : process->cloud->account(token).entities)
        if (entity.data.value("preferredSpelling", "") == "Beta") {
            beta = id;
            // Revision 1 shows that the second sending was recognized. Applied twice, the word
            // would be at revision 2.
            EXPECT_EQ(entity.revision, 1u);
        }
    ASSERT_FALSE(beta.empty());
    EXPECT_EQ(terms(b), (Json{{alpha, "Alpha-A2"}, {beta, "Beta"}}));
    EXPECT_EQ(terms(a), terms(b));
}

// ---- automatic sync ------------------------------------------------------------------

// Last in this file: it installs the listeners and the periodic scheduler
// for the rest of the process.
TEST_F(SyncRun, ABurstOfEditsGivesOneAutomaticRunAndFailuresAreReported) {
    ASSERT_TRUE(call("vocabulary_sync_enable", mine({{"copyLocal", false}})));
    // Atomic because the automatic run, and the hook with it, is not bound to the thread of the
    // test.
    std::atomic<int> runs{0};
    sync::testing::set_auto_run_hook([&] { ++runs; });
    sync::install_auto_sync(*process->shell);
    // Installed twice on purpose. A second set of listeners would raise the schedule version by 2
    // for each event and could start two runs, and both are checked below.
    sync::install_auto_sync(*process->shell);

    // Which events make a request.
    const std::tuple<std::string, Json, bool> events[] = {
        {"vocabulary-changed", {{"libraryChanged", true}, {"libraryId", "local"}}, false},
        {"vocabulary-changed", {{"revision", 7}}, true},
        {"vocabulary-changed", {{"libraryChanged", false}}, true},
        {"vocabulary-changed", "not an object", true},
        {"auth-state-changed", nullptr, true},
    };
    // Waits until the request just made sleeps on the clock, so the next
    // clock step counts for it.
    const auto settled = [](std::size_t sleepers) { ASSERT_TRUE(process->clock.wait_for_sleepers(sleepers)); };
    for (const auto &[name, payload, requests] : events) {
        const auto version = sync::SCHEDULE_VERSION.load();
        // Read before the event, so that the new request can be recognized as one sleeper more.
        // Advancing the clock before it sleeps would let the step go by without counting towards
        // its wait.
        const auto sleepers = process->clock.sleepers();
        ASSERT_TRUE(process->shell->emit(name, payload));
        EXPECT_EQ(sync::SCHEDULE_VERSION.load() - version, requests ? 1u : 0u) << payload.dump();
        if (requests) settled(sleepers + 1);
    }

    const std::size_t requests = process->cloud->sync_requests();
    const std::size_t finished = process->events.count("vocabulary-sync-changed");
    // Ten edits 100 ms apart take 1.0 s of clock time, less than the 1.2 s that a request waits.
    // Each raises the schedule version, so the requests before it find themselves outdated when
    // they wake.
    for (int i = 0; i < 10; ++i) {
        const auto sleepers = process->clock.sleepers();
        ASSERT_TRUE(process->shell->emit("vocabulary-changed", Json{{"revision", i}}));
        settled(sleepers + 1);
        process->clock.advance(100ms);
    }
    EXPECT_EQ(runs.load(), 0);
    // Steps the clock by the full wait counted from the last edit. All sleeping requests may wake
    // now, but only the newest still has the current version and starts a run.
    process->clock.advance(sync::REQUEST_WAIT);
    ASSERT_TRUE(process->events.wait_for("vocabulary-sync-changed", finished + 1));
    EXPECT_EQ(runs.load(), 1);
    // One run for ten edits and one request to the cloud for that run, so the outdated requests
    // have not gone out unnoticed.
    EXPECT_EQ(process->cloud->sync_requests(), requests + 1);

    // A failed automatic run is reported to the page.
    process->cloud->push_fault({401, {}, false, 0ms, {}});
    const auto sleepers = process->clock.sleepers();
    ASSERT_TRUE(process->shell->emit("vocabulary-changed", Json{{"revision", 99}}));
    settled(sleepers + 1);
    process->clock.advance(sync::REQUEST_WAIT);
    const auto error = process->events.wait_for_payload("vocabulary-sync-error");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (Json{{"message", sync::SIGN_IN_AGAIN}}));
    // The failed run counts too, and there is still only one per request.
    EXPECT_EQ(runs.load(), 2);

    // The hook refers to the local counter, while the listeners and the periodic task stay
    // installed for the rest of the process. Left in place, a later run would write to a variable
    // that no longer exists.
    sync::testing::set_auto_run_hook({});
}

}  // namespace
