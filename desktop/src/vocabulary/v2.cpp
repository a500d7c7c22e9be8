/*
 * Keeps the dictionary library in a SQLite database and serves it to readers as immutable shared
 * snapshots. Opening prepares the file, refuses unsupported versions, converts older data, and
 * loads the entities and the trash before the first snapshot is published. Writes compare the new
 * state with the stored rows and belong inside in_transaction, so a failure leaves the previous
 * library intact. Readers normally take the published pointer under a short lock; publishing and
 * freezing work under the lock on the inner state, which is taken before the other two.
 */
#include "vocabulary/v2.h"

#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/util/time.h"
#include "platform/util/uuid.h"
#include "storage/io.h"

namespace vocabulary::v2 {
namespace {

// Runs at each open, so every CREATE has IF NOT EXISTS and existing tables keep their shape. The
// CHECK on id limits state to a single row, which persist_domain overwrites in place.
constexpr const char* SCHEMA_BATCH =
    "PRAGMA secure_delete=ON; PRAGMA journal_mode=DELETE; PRAGMA foreign_keys=ON; CREATE TABLE IF NOT EXISTS state "
    "(id INTEGER PRIMARY KEY CHECK(id=1), schema_version INTEGER NOT NULL, data TEXT NOT NULL); CREATE TABLE IF NOT "
    "EXISTS operations (id TEXT PRIMARY KEY, revision INTEGER NOT NULL, created_at TEXT NOT NULL,request_hash TEXT "
    "NOT NULL DEFAULT ''); CREATE TABLE IF NOT EXISTS evidence (id TEXT PRIMARY KEY, history_id TEXT NOT NULL, "
    "observed_at TEXT NOT NULL, data TEXT NOT NULL); CREATE INDEX IF NOT EXISTS evidence_history ON "
    "evidence(history_id); CREATE TABLE IF NOT EXISTS deleted (id TEXT PRIMARY KEY,data TEXT NOT NULL); CREATE TABLE "
    "IF NOT EXISTS entities (kind TEXT NOT NULL,id TEXT NOT NULL,data TEXT NOT NULL,PRIMARY KEY(kind,id)); CREATE "
    "TABLE IF NOT EXISTS learning_state (id INTEGER PRIMARY KEY CHECK(id=1),reset_at TEXT NOT NULL);";

// Fails when the database holds a state row of a version other than 2 and
// 3; reads nothing but the schema and that row.
Result<void> refuse_other_version(sqlite::Connection& connection) {
    auto table = connection.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='state'");
    if (!table) {
        return std::unexpected(error());
    }
    auto found = table->step();
    if (!found) {
        return std::unexpected(error());
    }
    // A database without a state table is new or empty, and passes; so does one whose state table
    // has no row yet.
    if (!*found) {
        return {};
    }
    auto read = connection.prepare("SELECT schema_version FROM state WHERE id=1");
    if (!read) {
        return std::unexpected(error());
    }
    auto row = read->step();
    if (!row) {
        return std::unexpected(error());
    }
    if (*row && read->integer(0) != SCHEMA_VERSION && read->integer(0) != 2) {
        return std::unexpected(std::string(SCHEMA_VERSION_NEWER));
    }
    return {};
}

bool is_hex_name(const std::string& name) {
    if (name.size() != 64) {
        return false;
    }
    for (char c : name) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

// Writes one kind of entity and crosses each item off `rows`, which starts as everything stored.
// With A and B stored and A (unchanged) and C given, A is skipped, C is inserted, and B stays in
// `rows` for persist_domain to delete. The upsert updates a changed row in place, so it keeps its
// rowid and thereby its place in the load order.
template <class T>
Result<void> write_entities(sqlite::Connection& connection, std::map<std::pair<std::string, std::string>, std::string>& rows,
                            std::string_view kind, const std::vector<T>& items) {
    for (const auto& item : items) {
        const std::string text = platform::json::to_text(item);
        const auto found = rows.find({std::string(kind), item.id});
        if (found != rows.end()) {
            const bool same = found->second == text;
            rows.erase(found);
            if (same) {
                continue;
            }
        }
        auto write = connection.prepare(
            "INSERT INTO entities(kind,id,data) VALUES(?1,?2,?3) ON CONFLICT(kind,id) DO UPDATE SET "
            "data=excluded.data");
        // step() yields expected<bool, int>, so `!` tests for an error here, not for the bool: a
        // finished INSERT returns false inside a successful result.
        if (!write || !write->bind(1, kind) || !write->bind(2, item.id) || !write->bind(3, text) || !write->step()) {
            return std::unexpected(error());
        }
    }
    return {};
}

template <class T>
bool decode_into(std::vector<T>& list, const std::string& data) {
    auto item = platform::json::from_text<T>(data);
    if (!item) {
        return false;
    }
    list.push_back(std::move(*item));
    return true;
}

// Reads the whole trash, keyed by id. An entry that cannot be decoded is reported as an error
// instead of being left out, because persist() rewrites the table from this map and would drop it
// for good.
Result<Trash> load_trash(sqlite::Connection& connection) {
    auto select = connection.prepare("SELECT id,data FROM deleted");
    if (!select) {
        return std::unexpected(error());
    }
    Trash trash;
    Result<void> read = each_row(*select, [&](const sqlite::Statement& row) -> Result<void> {
        auto entry = platform::json::from_text<Deleted>(row.text(1));
        if (!entry) {
            return std::unexpected(error());
        }
        trash[row.text(0)] = std::move(*entry);
        return {};
    });
    if (!read) {
        return std::unexpected(read.error());
    }
    return trash;
}

}  // namespace

std::string now() { return now_plus_seconds(0); }

// A negative value gives a time in the past, as the trash cutoffs use it. Those cutoffs compare
// the results as plain strings, so the format must keep text order equal to time order.
std::string now_plus_seconds(std::int64_t seconds) {
    return platform::util::rfc3339_utc(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

std::string uuid() { return platform::util::new_uuid_v4_string(); }

VocabularySnapshot initial_state() {
    VocabularySnapshot state;
    state.preferences.corrections_enabled = true;
    state.preferences.sync_enabled = false;
    state.preferences.learning_enabled = true;
    state.preferences.recognition_hints_enabled = false;
    state.preferences.cloud_hints_enabled = false;
    return state;
}

// Runs `body` between BEGIN and COMMIT and undoes everything if it returns an error or throws.
// SQLite does not nest BEGIN, so `body` must not call this again on the same connection. DEFERRED
// takes no database lock until the first statement that reads or writes.
Result<void> in_transaction(sqlite::Connection& connection, const std::function<Result<void>()>& body) {
    if (!connection.execute("BEGIN DEFERRED")) {
        return std::unexpected(error());
    }
    Result<void> outcome;
    try {
        outcome = body();
    } catch (...) {
        connection.execute("ROLLBACK");
        // The exception goes on to the caller, but only after the rollback; otherwise the
        // connection would stay inside the open transaction.
        throw;
    }
    // COMMIT is tried only when the body succeeded. A COMMIT that fails, for instance on a busy
    // database, can leave the transaction open, so that case also reaches the ROLLBACK below.
    if (outcome && connection.execute("COMMIT")) {
        return {};
    }
    connection.execute("ROLLBACK");
    // A successful outcome here means that COMMIT itself failed, which gets the general error;
    // otherwise the body's own error is kept.
    return outcome ? std::unexpected(error()) : outcome;
}

// Rebuilds the library from two places: revision, preferences and warnings come from the JSON in
// the state row, the entities from their own table. The library id and the deleted items are not
// stored here and are filled in when the snapshot is published.
Result<VocabularySnapshot> load_domain(sqlite::Connection& connection, std::string_view state_data) {
    auto metadata = platform::json::from_text<Metadata>(state_data);
    if (!metadata) {
        return std::unexpected(std::string(METADATA_NEEDS_RECOVERY));
    }
    VocabularySnapshot state;
    state.revision = metadata->revision;
    state.preferences = metadata->preferences;
    state.migration_warnings = std::move(metadata->migration_warnings);
    // Rowid order returns the items of each kind in the order in which they were first inserted.
    auto select = connection.prepare("SELECT kind,data FROM entities ORDER BY rowid");
    if (!select) {
        return std::unexpected(error());
    }
    Result<void> read = each_row(*select, [&](const sqlite::Statement& row) -> Result<void> {
        const std::string kind = row.text(0);
        const std::string data = row.text(1);
        bool decoded = false;
        if (kind == "term") {
            decoded = decode_into(state.terms, data);
        } else if (kind == "rule") {
            decoded = decode_into(state.rules, data);
        } else if (kind == "profile") {
            decoded = decode_into(state.profiles, data);
        } else if (kind == "suggestion") {
            decoded = decode_into(state.suggestions, data);
        } else {
            // An unknown kind must fail the load. If it were skipped, the next persist_domain
            // would find its row missing from the snapshot and delete it.
            return std::unexpected(std::string(UNSUPPORTED_ENTITY));
        }
        if (!decoded) {
            return std::unexpected(error());
        }
        return {};
    });
    if (!read) {
        return std::unexpected(read.error());
    }
    return state;
}

// Makes the stored library equal to `state` while touching only entity rows that differ. It issues
// many separate statements and opens no transaction itself, so callers wrap it in in_transaction.
Result<void> persist_domain(sqlite::Connection& connection, const VocabularySnapshot& state) {
    const std::string metadata =
        platform::json::to_text(Metadata{state.revision, state.preferences, state.migration_warnings});
    auto write_state = connection.prepare(
        "INSERT INTO state(id,schema_version,data) VALUES(1,3,?1) ON CONFLICT(id) DO UPDATE SET "
        "schema_version=3,data=excluded.data");
    if (!write_state || !write_state->bind(1, metadata) || !write_state->step()) {
        return std::unexpected(error());
    }
    // Starts as all stored entities by kind and id; the write_entities calls remove what `state`
    // still holds, and the remainder is deleted at the end.
    std::map<std::pair<std::string, std::string>, std::string> rows;
    auto select = connection.prepare("SELECT kind,id,data FROM entities");
    if (!select) {
        return std::unexpected(error());
    }
    Result<void> read =
        each_row(*select, [&](const sqlite::Statement& row) { rows[{row.text(0), row.text(1)}] = row.text(2); });
    if (!read) {
        return read;
    }
    Result<void> written = write_entities(connection, rows, "term", state.terms);
    // Each step runs only if the one before it succeeded, so the first error is the one returned.
    written = written ? write_entities(connection, rows, "rule", state.rules) : written;
    written = written ? write_entities(connection, rows, "profile", state.profiles) : written;
    written = written ? write_entities(connection, rows, "suggestion", state.suggestions) : written;
    if (!written) {
        return written;
    }
    // What is left was stored but is no longer in `state`. A new entity kind therefore needs its
    // own write_entities call above, or its rows would be removed here.
    for (const auto& [key, data] : rows) {
        (void)data;
        auto remove = connection.prepare("DELETE FROM entities WHERE kind=?1 AND id=?2");
        if (!remove || !remove->bind(1, key.first) || !remove->bind(2, key.second) || !remove->step()) {
            return std::unexpected(error());
        }
    }
    return {};
}

// Saves the library and the trash together. The trash table is emptied and refilled instead of
// compared, so this too must run in a transaction: an error halfway would otherwise lose deleted
// items.
Result<void> persist(sqlite::Connection& connection, const VocabularySnapshot& state, const Trash& trash) {
    if (auto domain = persist_domain(connection, state); !domain) {
        return domain;
    }
    if (!connection.execute("DELETE FROM deleted")) {
        return std::unexpected(error());
    }
    for (const auto& [id, entry] : trash) {
        auto insert = connection.prepare("INSERT INTO deleted(id,data) VALUES(?1,?2)");
        if (!insert || !insert->bind(1, id) || !insert->bind(2, platform::json::to_text(entry)) || !insert->step()) {
            return std::unexpected(error());
        }
    }
    return {};
}

// Drops entries deleted more than 30 days ago (30 * 86,400 = 2,592,000 seconds), then the oldest
// ones beyond MAX_TRASH. It changes only the map; storing the result is left to the caller.
void prune_deleted(Trash& trash) {
    const std::string cutoff = now_plus_seconds(-30 * 86'400);
    std::erase_if(trash, [&](const auto& entry) { return entry.second.deleted_at < cutoff; });
    if (trash.size() <= MAX_TRASH) {
        return;
    }
    // Pairs sort by deletion time and then by id, so the oldest come first and equal times still
    // have a fixed order. The set holds copies of the ids, which keeps its iterator valid while
    // entries leave the map.
    std::set<std::pair<std::string, std::string>> order;
    for (const auto& [id, entry] : trash) {
        order.emplace(entry.deleted_at, id);
    }
    // With two entries too many, the first two in `order` go. The excess is always smaller than or
    // equal to the set's size, so the loop cannot run past its end.
    std::size_t excess = trash.size() - MAX_TRASH;
    for (auto it = order.begin(); excess > 0; ++it, --excess) {
        trash.erase(it->second);
    }
}

// Lists the entries still within 30 days without removing the others from the trash. `oldest`
// receives the earliest deletion time among those listed, or stays empty when none is;
// shared_snapshot uses it to tell when the list has gone stale.
std::vector<VocabularyDeletedItem> shown_deleted(const Trash& trash, std::string& oldest) {
    const std::string cutoff = now_plus_seconds(-30 * 86'400);
    std::vector<VocabularyDeletedItem> shown;
    oldest.clear();
    for (const auto& [id, entry] : trash) {
        if (entry.deleted_at < cutoff) {
            continue;
        }
        if (oldest.empty() || entry.deleted_at < oldest) {
            oldest = entry.deleted_at;
        }
        shown.push_back({id, entry.kind, quillory_contracts::deleted_item_label(entry.data), entry.deleted_at});
    }
    return shown;
}

Result<void> trash(Trash& trash, const std::string& id, const VocabularyRule& rule) {
    try {
        // The right side is evaluated before `trash[id]`, so a conversion that throws leaves no
        // empty entry behind. An entry already under this id is replaced.
        trash[id] = Deleted{"rule", platform::json::to_ordered_value(rule), now()};
    } catch (const std::exception&) {
        return std::unexpected(error());
    }
    return {};
}

}  // namespace vocabulary::v2

namespace vocabulary {

using namespace v2;

// Publishes at once, so published_ is set before anyone can hold the repository. The id is taken
// after legacy_path_ is initialised, because library_id() reads the folder name from it.
VocabularyV2Repository::VocabularyV2Repository(std::filesystem::path legacy_path, v2::Inner inner,
                                               VocabularySnapshot state)
    : legacy_path_(std::move(legacy_path)), inner_(std::move(inner)) {
    state.library_id = library_id();
    publish(*inner_.lock(), std::move(state));
}

// Makes `state` the current library in memory; it writes nothing to the database. The caller must
// hold the inner lock and have updated inner.deleted already, since the deleted items are computed
// from it. Readers holding an earlier snapshot keep it unchanged.
std::shared_ptr<const VocabularySnapshot> VocabularyV2Repository::publish(Inner& inner, VocabularySnapshot state) {
    std::string oldest;
    state.deleted_items = shown_deleted(inner.deleted, oldest);
    auto shared = std::make_shared<const VocabularySnapshot>(std::move(state));
    inner.domain = shared;
    // Taken only for the two assignments, after the costly work is done. The snapshot and its
    // oldest deletion time must change together, or a reader could judge one by the other's age.
    std::lock_guard lock(published_mutex_);
    published_ = shared;
    oldest_shown_ = std::move(oldest);
    return shared;
}

// Uses the folder's name as the id when it consists of 64 hex digits; a file in a folder named
// "data" belongs to "local".
std::string VocabularyV2Repository::library_id() const {
    const std::string folder = legacy_path_.parent_path().filename().string();
    return is_hex_name(folder) ? folder : std::string("local");
}

// Brings the database from whatever state it is in to the current schema and returns a repository
// with a published snapshot. The order matters: file checks and permissions come before SQLite
// opens the file, and the version check before anything is written to it.
Result<std::shared_ptr<VocabularyV2Repository>> VocabularyV2Repository::open(const std::filesystem::path& database) {
    const std::filesystem::path folder = database.parent_path();
    // A bare file name has an empty parent path, so there is no folder to create or restrict.
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec || !storage::io::restrict_dir_to_owner(folder)) {
            return std::unexpected(error());
        }
    }
    struct stat info {};
    // lstat looks at the link itself, so a dangling link is refused too; stat below would report
    // it as a missing file.
    if (::lstat(database.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        return std::unexpected(std::string(SYMLINK_DATABASE));
    }
    if (::stat(database.c_str(), &info) != 0) {
        // Creating the file here gives it mode 0600 from the start instead of leaving the mode to
        // SQLite. O_EXCL fails if something has appeared under the name since the check.
        const int fd = ::open(database.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            return std::unexpected(error());
        }
        ::close(fd);
    }
    int rc = 0;
    do {
        // Also narrows a file that existed before with wider permissions.
        rc = ::chmod(database.c_str(), 0600);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return std::unexpected(error());
    }
    auto connection = sqlite::Connection::open(database);
    // Lets a statement wait up to 5,000 ms for another connection's lock before it fails as busy.
    if (!connection || !connection->busy_timeout(5000)) {
        return std::unexpected(error());
    }
    // A database of a version this build refuses must stay as it was, so its
    // version is read before the schema batch adds tables or switches the
    // journal mode.
    if (auto refused = refuse_other_version(*connection); !refused) {
        return std::unexpected(refused.error());
    }
    if (!connection->execute(SCHEMA_BATCH)) {
        return std::unexpected(error());
    }
    {
        // CREATE TABLE IF NOT EXISTS does not add columns to an operations table that already
        // exists, so request_hash is looked up and added separately. Column 1 of table_info is the
        // column name.
        auto columns = connection->prepare("PRAGMA table_info(operations)");
        if (!columns) {
            return std::unexpected(error());
        }
        bool has_hash = false;
        Result<void> read = each_row(*columns, [&](const sqlite::Statement& row) {
            has_hash = has_hash || row.text(1) == "request_hash";
        });
        if (!read) {
            return std::unexpected(read.error());
        }
        if (!has_hash &&
            !connection->execute("ALTER TABLE operations ADD COLUMN request_hash TEXT NOT NULL DEFAULT ''")) {
            return std::unexpected(error());
        }
    }
    std::filesystem::path legacy_path = database;
    legacy_path.replace_filename("vocabulary.json");

    VocabularySnapshot state;
    {
        auto read = connection->prepare("SELECT schema_version,data FROM state WHERE id=1");
        if (!read) {
            return std::unexpected(error());
        }
        auto row = read->step();
        if (!row) {
            return std::unexpected(error());
        }
        if (!*row) {
            // No state row means that nothing has been stored yet, so the library comes from
            // migrate() with the path of vocabulary.json beside the database. Writing it at once
            // means the next open finds a row and skips this step.
            auto migrated = migrate(legacy_path);
            if (!migrated) {
                return std::unexpected(migrated.error());
            }
            state = std::move(*migrated);
            read.reset();
            if (auto written = in_transaction(*connection, [&] { return persist_domain(*connection, state); });
                !written) {
                return std::unexpected(written.error());
            }
        } else {
            // Both values are copied out before the statement is released. Left on its row, it
            // would keep a read open during the writes below.
            const std::int64_t version = read->integer(0);
            const std::string data = read->text(1);
            read.reset();
            if (version == SCHEMA_VERSION) {
                auto loaded = load_domain(*connection, data);
                if (!loaded) {
                    return std::unexpected(loaded.error());
                }
                state = std::move(*loaded);
            } else if (version == 2) {
                // Version 2 keeps the whole snapshot as JSON in the state row. persist_domain
                // splits it into metadata and entity rows and sets the version to 3 in the same
                // transaction, so an interrupted conversion leaves version 2 readable.
                auto whole = platform::json::from_text<VocabularySnapshot>(data);
                if (!whole) {
                    return std::unexpected(std::string(DATA_NEEDS_RECOVERY));
                }
                state = std::move(*whole);
                // Both fields are set again on publishing, from the folder name and the trash.
                state.library_id.clear();
                state.deleted_items.clear();
                if (auto written = in_transaction(*connection, [&] { return persist_domain(*connection, state); });
                    !written) {
                    return std::unexpected(written.error());
                }
            } else {
                return std::unexpected(std::string(SCHEMA_VERSION_NEWER));
            }
        }
    }
    auto deleted = load_trash(*connection);
    if (!deleted) {
        return std::unexpected(deleted.error());
    }
    // Earlier versions accepted an entity under the id of one of another
    // kind, and the sync then sent only one of them. Each gets an id of its
    // own before anyone reads the library, so no page holds the old one.
    if (separate_shared_ids(state, *deleted) > 0) {
        // Changed ids make this a different library, so it gets a new revision. The library and
        // the trash are saved in one transaction, because the ids are separated across both.
        state.revision += 1;
        if (auto written = in_transaction(*connection, [&] { return persist(*connection, state, *deleted); });
            !written) {
            return std::unexpected(written.error());
        }
    }
    // The domain pointer is null only until the constructor publishes `state`.
    Inner inner{std::move(*connection), nullptr, std::move(*deleted)};
    std::shared_ptr<VocabularyV2Repository> repository(
        new VocabularyV2Repository(std::move(legacy_path), std::move(inner), std::move(state)));
    return repository;
}

// Returns a full copy that the caller may change; shared_snapshot() avoids the copy.
Result<VocabularySnapshot> VocabularyV2Repository::snapshot() {
    auto shared = shared_snapshot();
    if (!shared) {
        return std::unexpected(shared.error());
    }
    return **shared;
}

// Returns the published snapshot without taking the inner lock unless a listed deletion has passed
// 30 days. A poisoned inner lock refuses even this read, although published_ still holds a
// snapshot.
Result<std::shared_ptr<const VocabularySnapshot>> VocabularyV2Repository::shared_snapshot() {
    if (inner_.is_poisoned()) {
        return std::unexpected(error());
    }
    {
        // The block ends this lock before with_inner is called. publish() takes the same mutex
        // while the inner lock is held, so keeping it here could deadlock.
        std::lock_guard lock(published_mutex_);
        if (oldest_shown_.empty() || oldest_shown_ >= now_plus_seconds(-30 * 86'400)) {
            return published_;
        }
    }
    // A deletion shown since the last change has aged out of the trash's
    // 30 days: the same library, published again without it.
    using Shared = std::shared_ptr<const VocabularySnapshot>;
    // Copies the current library and recomputes its deleted items; the revision stays the same
    // because no entity has changed.
    return with_inner<Shared>([&](Inner& inner) -> Result<Shared> { return publish(inner, *inner.domain); });
}

Result<std::uint64_t> VocabularyV2Repository::revision() {
    auto shared = shared_snapshot();
    if (!shared) {
        return std::unexpected(shared.error());
    }
    return (*shared)->revision;
}

// Returns the frozen dictionary for `context`, reusing the last one built if revision and context
// both match. There is one cache entry, so two contexts used in turn rebuild it each time. The
// inner lock is held throughout, which keeps the revision and the library consistent with each
// other.
Result<std::shared_ptr<const FrozenVocabulary>> VocabularyV2Repository::freeze(const VocabularyContext& context) {
    using Frozen = std::shared_ptr<const FrozenVocabulary>;
    return with_inner<Frozen>([&](Inner& inner) -> Result<Frozen> {
        auto cache = frozen_cache_.lock();
        if (cache.poisoned()) {
            return std::unexpected(error());
        }
        if (*cache && (*cache)->revision == inner.domain->revision && (*cache)->context == context) {
            return (*cache)->frozen;
        }
        auto built = FrozenVocabulary::build(*inner.domain, context);
        // A failed build leaves the previous cache entry in place.
        if (!built) {
            return std::unexpected(built.error());
        }
        // Must be set before the object becomes const and shared; build() is not given the
        // library's folder.
        built->library_id = library_id();
        auto shared = std::make_shared<const FrozenVocabulary>(std::move(*built));
        *cache = FrozenEntry{inner.domain->revision, context, shared};
        return shared;
    });
}

}  // namespace vocabulary
