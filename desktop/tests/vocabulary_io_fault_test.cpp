// The dictionary's databases on a failing disk, tried the way SQLite's own
// suite tries SQLite: a VFS over the default one fails the Nth read, write,
// sync or truncate, and likewise the Nth size query, open, delete or
// existence check of a file (the rollback journal is opened, looked for and
// deleted on every commit), that call alone or every one from it on, for
// N = 1, 2, … until the operation no longer meets a failure. After each failure
// the operation answers the storage failure text; the library shows what a
// restart would show; the files a crash at that moment would leave open
// with the state before or after the operation, never one between; and the
// same operation tried again in the same process succeeds.
//
// The disk itself cannot be made to fail here (the tests run as root on an
// ordinary file system), so the failures come from the VFS; every call it
// does not fail reaches the real files through SQLite's own VFS.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/vocabulary_learning.h"
#include "platform/json/record.h"
#include "platform/util/time.h"
#include "platform/util/uuid.h"
#include "storage/history.h"
#include "vocabulary/v2.h"
#include "vocabulary_support.h"

namespace {

using namespace vocabulary_test;
using vocabulary::VocabularyV2Repository;
using M = VocabularyMutation;
namespace fs = std::filesystem;
namespace v2 = vocabulary::v2;

// ---------------------------------------------------------------------------
// The failing VFS

enum class Io { read, write, sync, truncate, size, open, remove, access };
constexpr Io EVERY_IO[] = {Io::read, Io::write, Io::sync, Io::truncate, Io::size, Io::open, Io::remove, Io::access};

const char* name_of(Io io) {
    switch (io) {
    case Io::read: return "read";
    case Io::write: return "write";
    case Io::sync: return "sync";
    case Io::truncate: return "truncate";
    case Io::size: return "size";
    case Io::open: return "open";
    case Io::remove: return "delete";
    case Io::access: return "access";
    }
    return "?";
}

// Which call fails. The repository runs SQLite on its caller's thread, which
// is the test's, so nothing else touches this.
struct Fault {
    Io io = Io::read;
    int nth = 0;  // 0: no call fails
    bool persistent = false;
    int calls = 0;
    bool fired = false;

    void arm(Io kind, int n, bool from_then_on) { *this = Fault{kind, n, from_then_on, 0, false}; }
    void disarm() { nth = 0; }
    bool fails(Io kind) {
        if (nth == 0 || kind != io) return false;
        ++calls;
        if (calls == nth || (persistent && calls > nth)) {
            fired = true;
            return true;
        }
        return false;
    }
};
Fault fault;
sqlite3_vfs* real_vfs = nullptr;
// Called before every write reaches the disk: a disk that is slow to write.
std::function<void()> before_write;

struct File {
    sqlite3_file base;
    sqlite3_file* real;  // SQLite's own file, in the same allocation, after this
};
sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

int file_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int file_read(sqlite3_file* f, void* out, int size, sqlite3_int64 at) {
    if (fault.fails(Io::read)) return SQLITE_IOERR_READ;
    return real_of(f)->pMethods->xRead(real_of(f), out, size, at);
}
int file_write(sqlite3_file* f, const void* data, int size, sqlite3_int64 at) {
    if (before_write) before_write();
    if (fault.fails(Io::write)) return SQLITE_IOERR_WRITE;
    return real_of(f)->pMethods->xWrite(real_of(f), data, size, at);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (fault.fails(Io::truncate)) return SQLITE_IOERR_TRUNCATE;
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int file_sync(sqlite3_file* f, int flags) {
    if (fault.fails(Io::sync)) return SQLITE_IOERR_FSYNC;
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int file_size(sqlite3_file* f, sqlite3_int64* size) {
    if (fault.fails(Io::size)) return SQLITE_IOERR_FSTAT;
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int file_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int file_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int file_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int file_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int file_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int file_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }

// Version 1: no shared memory and no memory mapping, so every page passes
// through xRead and xWrite (the databases use the rollback journal anyway).
const sqlite3_io_methods file_methods = {
    .iVersion = 1,
    .xClose = file_close,
    .xRead = file_read,
    .xWrite = file_write,
    .xTruncate = file_truncate,
    .xSync = file_sync,
    .xFileSize = file_size,
    .xLock = file_lock,
    .xUnlock = file_unlock,
    .xCheckReservedLock = file_reserved,
    .xFileControl = file_control,
    .xSectorSize = file_sector,
    .xDeviceCharacteristics = file_device,
};

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* wrapper = reinterpret_cast<File*>(file);
    wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
    if (fault.fails(Io::open)) {
        wrapper->base.pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    const int rc = real_vfs->xOpen(real_vfs, name, wrapper->real, flags, out_flags);
    wrapper->base.pMethods = wrapper->real->pMethods ? &file_methods : nullptr;
    return rc;
}
int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    if (fault.fails(Io::remove)) return SQLITE_IOERR_DELETE;
    return real_vfs->xDelete(real_vfs, name, sync_dir);
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    if (fault.fails(Io::access)) return SQLITE_IOERR_ACCESS;
    return real_vfs->xAccess(real_vfs, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return real_vfs->xFullPathname(real_vfs, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { real_vfs->xDlError(real_vfs, size, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* library, const char* symbol))(void) {
    return real_vfs->xDlSym(real_vfs, library, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* library) { real_vfs->xDlClose(real_vfs, library); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) { return real_vfs->xRandomness(real_vfs, size, out); }
int vfs_sleep(sqlite3_vfs*, int micros) { return real_vfs->xSleep(real_vfs, micros); }
int vfs_current_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int vfs_last_error(sqlite3_vfs*, int size, char* out) { return real_vfs->xGetLastError(real_vfs, size, out); }
int vfs_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }

// Made the default VFS for the life of the test, so the repository's own
// connections go through it unchanged.
class FailingVfs {
public:
    FailingVfs() {
        real_vfs = sqlite3_vfs_find(nullptr);
        vfs_ = sqlite3_vfs{
            .iVersion = 2,
            .szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile,
            .mxPathname = real_vfs->mxPathname,
            .zName = "quillory-failing",
            .xOpen = vfs_open,
            .xDelete = vfs_delete,
            .xAccess = vfs_access,
            .xFullPathname = vfs_full_pathname,
            .xDlOpen = vfs_dl_open,
            .xDlError = vfs_dl_error,
            .xDlSym = vfs_dl_sym,
            .xDlClose = vfs_dl_close,
            .xRandomness = vfs_randomness,
            .xSleep = vfs_sleep,
            .xCurrentTime = vfs_current_time,
            .xGetLastError = vfs_last_error,
            .xCurrentTimeInt64 = vfs_current_time64,
        };
        EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
    }
    ~FailingVfs() {
        fault.disarm();
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_vfs, 1);
    }
    FailingVfs(const FailingVfs&) = delete;
    FailingVfs& operator=(const FailingVfs&) = delete;

private:
    sqlite3_vfs vfs_{};
};

// ---------------------------------------------------------------------------
// What a library holds

// A text with what no two runs repeat masked: times, fresh identifiers and
// the hashes of requests that hold them.
std::string masked_text(const std::string& text) {
    if (platform::util::parse_rfc3339_instant(text)) return "<time>";
    if (text.size() == 36 && platform::util::Uuid::parse(text)) return "<id>";
    if (text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos) return "<hash>";
    return text;
}

void mask(nlohmann::ordered_json& value) {
    if (value.is_string()) {
        value = masked_text(value.get<std::string>());
    } else if (value.is_structured()) {
        for (auto& item : value) mask(item);
    }
}

std::string masked(const std::string& text) {
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_structured()) return masked_text(text);
    mask(value);
    return value.dump();
}

// Every row of every table, masked, in an order that does not depend on
// where SQLite placed them.
std::string disk_contents(const fs::path& db) {
    sqlite3* connection = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string out;
    for (const char* table : {"state", "entities", "operations", "evidence", "deleted", "learning_state"}) {
        sqlite3_stmt* select = nullptr;
        const std::string sql = std::string("SELECT * FROM ") + table;
        EXPECT_EQ(sqlite3_prepare_v2(connection, sql.c_str(), -1, &select, nullptr), SQLITE_OK)
            << sqlite3_errmsg(connection);
        std::vector<std::string> lines;
        while (select && sqlite3_step(select) == SQLITE_ROW) {
            std::string line;
            for (int c = 0; c < sqlite3_column_count(select); ++c) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, c));
                line += masked(text ? text : "NULL") + "\x1f";
            }
            lines.push_back(std::move(line));
        }
        sqlite3_finalize(select);
        std::sort(lines.begin(), lines.end());
        out += std::string(table) + ":\n";
        for (const auto& line : lines) out += "  " + line + "\n";
    }
    sqlite3_close(connection);
    return out;
}

std::string memory_contents(VocabularyV2Repository& library) {
    auto snapshot = library.snapshot();
    if (!snapshot) return "snapshot failed: " + snapshot.error();
    return masked(platform::json::to_text(*snapshot));
}

// ---------------------------------------------------------------------------
// The sweep

const std::string STORAGE_FAILURE = "Dictionary storage operation failed; retry or restore a backup";

std::string fixed_id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// The library every attempt starts from: a profile, two words with one
// spoken form each and a correction of its own.
void write_start(const fs::path& db) {
    auto library = VocabularyV2Repository::open(db).value();
    VocabularyProfile editors;
    editors.id = fixed_id(1);
    editors.name = "Editors";
    editors.application_ids = {"org.gnome.TextEditor"};
    auto quillory = term("Quillory");
    quillory.id = fixed_id(2);
    auto tessaro = term("Tessaro");
    tessaro.id = fixed_id(3);
    tessaro.scope.profile_id = editors.id;
    auto spoken = [](int id, std::string original, const VocabularyTerm& word) {
        auto r = rule(std::move(original), word.preferred_spelling, VocabularyMatchMode::normalized_phrase);
        r.id = fixed_id(id);
        r.term_id = word.id;
        r.scope = word.scope;
        return r;
    };
    auto teh = rule("teh", "the");
    teh.id = fixed_id(6);
    auto filled = library->mutate(request(0, M::Import{{quillory, tessaro},
                                                       {spoken(4, "quill ory", quillory), spoken(5, "tess arrow", tessaro), teh},
                                                       {editors}}));
    ASSERT_TRUE(filled) << filled.error();
}

// One operation on a library; an attempt calls it again to retry, so it
// keeps whatever it must send the same way twice (an operation id, a
// preview).
using Operation = std::function<v2::Result<void>(VocabularyV2Repository&)>;
using OperationFactory = std::function<Operation()>;

struct Sweep {
    fs::path start;  // the database every attempt copies
    OperationFactory make;
    std::string before_disk, before_memory, after_disk, after_memory;
};

fs::path fresh_copy(const fs::path& from, const std::string& name) {
    const fs::path db = scratch_dir(name) / "vocabulary-v2.sqlite3";
    fs::copy_file(from, db);
    return db;
}

// The files a crash right now would leave behind, in a folder of their own.
fs::path crash_image(const fs::path& db) {
    const fs::path image = scratch_dir("crash-image") / db.filename();
    fs::copy_file(db, image);
    const fs::path journal = db.string() + "-journal";
    if (fs::exists(journal)) fs::copy_file(journal, image.string() + "-journal");
    return image;
}

void prepare(Sweep& sweep, const std::string& name) {
    sweep.start = scratch_dir(name) / "vocabulary-v2.sqlite3";
    write_start(sweep.start);
    sweep.before_disk = disk_contents(sweep.start);
    {
        auto library = VocabularyV2Repository::open(sweep.start).value();
        sweep.before_memory = memory_contents(*library);
    }
    const fs::path reference = fresh_copy(sweep.start, name + "-reference");
    auto library = VocabularyV2Repository::open(reference).value();
    auto done = sweep.make()(*library);
    ASSERT_TRUE(done) << done.error();
    sweep.after_memory = memory_contents(*library);
    library.reset();
    sweep.after_disk = disk_contents(reference);
    ASSERT_NE(sweep.after_disk, sweep.before_disk) << "the operation changes the library";
}

// One attempt: the Nth call of `io` fails. False once no call failed.
bool attempt(const Sweep& sweep, Io io, int n, bool persistent) {
    const fs::path db = fresh_copy(sweep.start, "attempt");
    auto library = VocabularyV2Repository::open(db).value();
    Operation operation = sweep.make();
    fault.arm(io, n, persistent);
    const auto outcome = operation(*library);
    const bool fired = fault.fired;
    fault.disarm();
    const std::string shown = memory_contents(*library);
    if (!fired) {
        EXPECT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(shown, sweep.after_memory);
        library.reset();
        EXPECT_EQ(disk_contents(db), sweep.after_disk);
        fs::remove_all(db.parent_path());
        return false;
    }
    if (outcome) {
        // SQLite got past the failure on its own: the operation is whole.
        EXPECT_EQ(shown, sweep.after_memory);
    } else {
        EXPECT_EQ(outcome.error(), STORAGE_FAILURE);
        EXPECT_TRUE(shown == sweep.before_memory || shown == sweep.after_memory) << shown;
    }

    // A crash now: the files open with the state before or after, and that
    // is what the library showed.
    {
        const fs::path image = crash_image(db);
        auto reopened = VocabularyV2Repository::open(image);
        EXPECT_TRUE(reopened) << reopened.error();
        if (reopened) {
            EXPECT_EQ(memory_contents(**reopened), shown) << "what the library shows is what a restart shows";
            reopened->reset();
            const std::string stored = disk_contents(image);
            EXPECT_TRUE(stored == sweep.before_disk || stored == sweep.after_disk) << stored;
            EXPECT_EQ(rows(image, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        }
        fs::remove_all(image.parent_path());
    }

    // No crash: the same operation again succeeds and leaves the state after.
    const auto retried = operation(*library);
    EXPECT_TRUE(retried) << retried.error();
    EXPECT_EQ(memory_contents(*library), sweep.after_memory);
    library.reset();
    EXPECT_EQ(disk_contents(db), sweep.after_disk);
    fs::remove_all(db.parent_path());
    return true;
}

void sweep_every_failure(const std::string& name, OperationFactory make) {
    FailingVfs vfs;
    Sweep sweep{{}, std::move(make), {}, {}, {}, {}};
    ASSERT_NO_FATAL_FAILURE(prepare(sweep, name));
    for (Io io : EVERY_IO) {
        for (bool persistent : {false, true}) {
            int n = 1;
            for (;; ++n) {
                SCOPED_TRACE(testing::Message() << name_of(io) << " " << n << (persistent ? " and after" : ""));
                const bool failed = attempt(sweep, io, n, persistent);
                if (testing::Test::HasFailure()) return;
                if (!failed) break;
                ASSERT_LT(n, 5000) << "the operation never gets past its failures";
            }
            std::printf("%s: %d %s call(s) tried%s\n", name.c_str(), n - 1, name_of(io),
                        persistent ? ", failing from then on" : "");
        }
    }
}

// A page of the history with one dictation that holds known
// misrecognitions, which a learning pass turns into evidence.
storage::history::HistoryRepository dictation_history() {
    storage::history::HistoryRepository history(scratch_dir("history") / "quillory");
    quillory_contracts::TranscriptionRecord record;
    record.id = fixed_id(20);
    record.text = record.raw_text.emplace("we ported it from java script to type script and put it on get hub");
    record.word_count = 15;
    record.duration_seconds = 5;
    record.timestamp = platform::util::rfc3339_utc(std::chrono::system_clock::now());
    EXPECT_TRUE(history.append(std::move(record), true).has_value());
    return history;
}

TEST(VocabularyIoFaults, AMutationIsWholeOrAbsentAfterEveryFailedCall) {
    sweep_every_failure("mutation", [] {
        const auto edit = request(1, M::Delete{{fixed_id(2), fixed_id(6)}});
        return [edit](VocabularyV2Repository& library) -> v2::Result<void> {
            auto done = library.mutate(edit);
            if (!done) return std::unexpected(done.error());
            return {};
        };
    });
}

TEST(VocabularyIoFaults, AnImportIsWholeOrAbsentAfterEveryFailedCall) {
    sweep_every_failure("import", [] {
        auto prepared = std::make_shared<std::optional<VocabularyMutationRequest>>();
        return [prepared](VocabularyV2Repository& library) -> v2::Result<void> {
            if (!*prepared) {
                auto preview = library.import_preview(
                    "original,replacement,enabled\nkube nettis,Kubernetes,true\nadn,and,false\n", "csv");
                if (!preview) return std::unexpected(preview.error());
                *prepared = request(1, M::Import{preview->terms, preview->rules, preview->profiles});
            }
            auto done = library.mutate(**prepared);
            if (!done) return std::unexpected(done.error());
            return {};
        };
    });
}

TEST(VocabularyIoFaults, ALearningPassIsWholeOrAbsentAfterEveryFailedCall) {
    auto history = std::make_shared<storage::history::HistoryRepository>(dictation_history());
    sweep_every_failure("learning", [history] {
        return [history](VocabularyV2Repository& library) {
            return application::vocabulary_learning::analyze_retained(library, *history);
        };
    });
}

TEST(VocabularyIoFaults, ASyncMergeIsWholeOrAbsentAfterEveryFailedCall) {
    sweep_every_failure("merge", [] {
        return [](VocabularyV2Repository& library) -> v2::Result<void> {
            auto nemotron = term("Nemotron");
            nemotron.id = fixed_id(7);
            nemotron.created_at = nemotron.updated_at = "2026-01-01T00:00:00+00:00";
            auto teh = rule("teh", "then");
            teh.id = fixed_id(6);
            teh.created_at = teh.updated_at = "2026-01-01T00:00:00+00:00";
            auto merged = library.merge_synced_entities({nemotron}, {teh}, {}, {fixed_id(5)}, 1);
            if (!merged) return std::unexpected(merged.error());
            return {};
        };
    });
}

// A change holds the library's lock through its transaction, which a slow
// disk makes long: meanwhile every reader gets the library as last
// committed at once (a reader that waited for the lock would never return
// here, since the disk goes on only after the readers did), and the change
// publishes a new library without touching the one the readers hold.
TEST(VocabularyIoFaults, ReadersAreAnsweredWhileAChangeWaitsOnTheDisk) {
    FailingVfs vfs;
    const fs::path db = scratch_dir("slow-disk") / "vocabulary-v2.sqlite3";
    write_start(db);
    auto library = VocabularyV2Repository::open(db).value();
    const auto before = library->shared_snapshot().value();
    const VocabularySnapshot kept = *before;

    std::promise<void> writing;
    std::promise<void> go_on;
    std::shared_future<void> go = go_on.get_future().share();
    std::once_flag first;
    before_write = [&] {
        std::call_once(first, [&] {
            writing.set_value();
            go.wait();
        });
    };
    std::optional<v2::Result<VocabularySnapshot>> edited;
    std::thread change([&] { edited = library->mutate(request(before->revision, M::Delete{{fixed_id(6)}})); });
    writing.get_future().wait();

    EXPECT_EQ(library->revision().value(), before->revision);
    EXPECT_EQ(library->shared_snapshot().value(), before);
    EXPECT_EQ(library->snapshot().value(), kept);
    VocabularyQuery words;
    words.view = "words";
    words.sort = "recent";
    words.limit = 10;
    EXPECT_EQ(library->query(words).value().revision, before->revision);
    EXPECT_TRUE(library->export_text("csv").value().find("teh") != std::string::npos);

    go_on.set_value();
    change.join();
    before_write = nullptr;
    ASSERT_TRUE(edited && *edited) << (edited ? edited->error() : "no result");
    const auto after = library->shared_snapshot().value();
    EXPECT_EQ(after->revision, before->revision + 1);
    EXPECT_EQ(**edited, *after);
    EXPECT_EQ(after->rules.size() + 1, before->rules.size());
    EXPECT_EQ(*before, kept);
}

}  // namespace
