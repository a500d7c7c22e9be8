// The sync state file, its journal and this process's memory of each file
// it read or wrote.
#include "commands/vocabulary_sync.h"

#include "platform/json/document.h"
#include "platform/json/errors.h"
#include "platform/json/writer.h"
#include "platform/runtime/runtime.h"
#include "platform/util/crypto.h"
#include "platform/util/uuid.h"
#include "platform/util/xdg.h"
#include "storage/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace commands::vocabulary_sync {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using json::Node;

template <class V>
void write_map(json::Writer &out, const std::map<std::string, V> &entries) {
    out.begin_object();
    for (const auto &[key, value] : entries) {
        out.key(key);
        json::write(out, value);
    }
    out.end_object();
}

template <class V>
std::map<std::string, V> read_map(const Node &node) {
    if (!node.is_object()) json::fail_invalid_type(node, "a map");
    std::map<std::string, V> out;
    for (const auto &[key, value] : node.members) {
        if (!out.emplace(key, json::Codec<V>::read(value)).second) json::fail_duplicate_field(key, node);
    }
    return out;
}

const Node &member(const Node &object, std::string_view key) {
    for (const auto &[name, value] : object.members)
        if (name == key) return value;
    json::fail_missing_field(key, object);
}

const Node *optional_member(const Node &object, std::string_view key) {
    for (const auto &[name, value] : object.members)
        if (name == key) return &value;
    return nullptr;
}

SyncState read_state(const Node &node) {
    if (!node.is_object()) json::fail_invalid_type(node, "struct SyncState");
    std::set<std::string_view> seen;
    for (const auto &[name, value] : node.members) {
        (void)value;
        if (!seen.insert(name).second) json::fail_duplicate_field(name, node);
    }
    SyncState state;
    state.version = json::Codec<std::uint32_t>::read(member(node, "version"));
    state.enabled = json::Codec<bool>::read(member(node, "enabled"));
    if (const Node *initialized = optional_member(node, "libraryInitialized"))
        state.library_initialized = json::Codec<bool>::read(*initialized);
    state.cursor = json::Codec<std::string>::read(member(node, "cursor"));
    state.acknowledged = read_map<SyncEntity>(member(node, "acknowledged"));
    state.pending = json::Codec<std::vector<SyncOperation>>::read(member(node, "pending"));
    state.conflicts = read_map<SyncConflict>(member(node, "conflicts"));
    if (const Node *synced = optional_member(node, "lastSyncedAt"))
        state.last_synced_at = json::Codec<std::optional<std::string>>::read(*synced);
    if (const Node *aside = optional_member(node, "setAside")) state.set_aside = read_map<std::uint32_t>(*aside);
    if (const Node *waiting = optional_member(node, "waiting")) state.waiting = read_map<SyncEntity>(*waiting);
    return state;
}

bool within_entry_limit(const SyncState &state) {
    return state.acknowledged.size() <= STATE_ENTRY_LIMIT && state.pending.size() <= STATE_ENTRY_LIMIT &&
           state.conflicts.size() <= STATE_ENTRY_LIMIT && state.set_aside.size() <= STATE_ENTRY_LIMIT &&
           state.waiting.size() <= STATE_ENTRY_LIMIT;
}

// What tells one version of a file from another: a durable write renames a
// new file over the old one, so its inode changes even when size and times
// do not; an append changes the size.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileStamp &other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

FileStamp stamp_of(const struct stat &status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

std::optional<FileStamp> current_stamp(const fs::path &path) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) return std::nullopt;
    return stamp_of(own);
}

// ---- the journal -------------------------------------------------------------
//
// "sync-state.json" is the whole state in the form every version reads,
// plus the id of the journal that may follow it. "sync-state.journal"
// beside it holds the changes made since, one line each: 16 hexadecimal
// digits of the SHA-256 of what follows the space, a space, one compact
// JSON object, a line break. Its first line names the base it follows
// ({"journal": id}); a journal of another base (one an earlier version
// rewrote without the id, or one left behind by a compaction) is ignored.
// A save appends one line and flushes it; when the journal outgrows half
// the base, the whole state is written as a new base instead. A kill
// leaves at most a torn last line, which is ignored and cut off by the next
// append: the state read is the one before or after the interrupted save.

fs::path journal_path_of(const fs::path &path) { return path.parent_path() / "sync-state.journal"; }

constexpr std::size_t DIGEST_DIGITS = 16;
// The journal is rewritten into the base once it holds more than this or
// half the base, whichever is more.
constexpr std::uint64_t JOURNAL_FLOOR = 1'048'576;

std::uint64_t journal_allowance(std::uint64_t base_size) { return std::max(JOURNAL_FLOOR, base_size / 2); }

std::string journal_line(std::string_view payload) {
    std::string line = platform::util::sha256_hex(payload).substr(0, DIGEST_DIGITS);
    line += ' ';
    line += payload;
    line += '\n';
    return line;
}

std::string journal_header(std::string_view id) {
    json::Writer out(json::Layout::compact);
    out.begin_object();
    out.key("journal");
    out.string(id);
    out.end_object();
    return journal_line(out.take());
}

// The object of one whole line, or none for a torn or damaged one.
std::optional<Node> journal_record(std::string_view line) {
    if (line.size() <= DIGEST_DIGITS + 1 || line[DIGEST_DIGITS] != ' ') return std::nullopt;
    const std::string_view payload = line.substr(DIGEST_DIGITS + 1);
    if (platform::util::sha256_hex(payload).compare(0, DIGEST_DIGITS, line.substr(0, DIGEST_DIGITS)) != 0)
        return std::nullopt;
    auto node = json::parse(payload, json::Unreadable::keep_in_place);
    if (!node || !node->is_object()) return std::nullopt;
    return std::move(*node);
}

// Entries of `next` that differ from `before`, and keys gone from it.
template <class V>
bool write_map_change(json::Writer &out, std::string_view name, const std::map<std::string, V> &before,
                      const std::map<std::string, V> &next) {
    std::vector<std::pair<const std::string *, const V *>> changed;
    auto old_entry = before.begin();
    auto new_entry = next.begin();
    while (old_entry != before.end() || new_entry != next.end()) {
        if (new_entry == next.end() || (old_entry != before.end() && old_entry->first < new_entry->first)) {
            changed.emplace_back(&old_entry->first, nullptr);
            ++old_entry;
        } else if (old_entry == before.end() || new_entry->first < old_entry->first) {
            changed.emplace_back(&new_entry->first, &new_entry->second);
            ++new_entry;
        } else {
            if (!(old_entry->second == new_entry->second)) changed.emplace_back(&new_entry->first, &new_entry->second);
            ++old_entry;
            ++new_entry;
        }
    }
    if (changed.empty()) return false;
    out.key(name);
    out.begin_object();
    for (const auto &[key, value] : changed) {
        out.key(*key);
        if (value) {
            json::write(out, *value);
        } else {
            out.null();
        }
    }
    out.end_object();
    return true;
}

// The pending list only ever loses answered operations and gains staged
// ones, then is sorted by kind: the change says which, unless the list
// changed otherwise, when it is given whole.
bool write_pending_change(json::Writer &out, const std::vector<SyncOperation> &before,
                          const std::vector<SyncOperation> &next) {
    if (before == next) return false;
    std::unordered_map<std::string_view, const SyncOperation *> old_ops;
    for (const auto &operation : before) old_ops.emplace(operation.op_id, &operation);
    std::unordered_set<std::string_view> new_ids;
    std::vector<const SyncOperation *> added;
    bool expressible = true;
    for (const auto &operation : next) {
        new_ids.insert(operation.op_id);
        const auto known = old_ops.find(operation.op_id);
        if (known == old_ops.end()) {
            added.push_back(&operation);
        } else if (!(*known->second == operation)) {
            expressible = false;
        }
    }
    std::vector<const SyncOperation *> replayed;
    std::vector<std::string_view> removed;
    for (const auto &operation : before) {
        if (new_ids.contains(operation.op_id)) {
            replayed.push_back(&operation);
        } else {
            removed.push_back(operation.op_id);
        }
    }
    replayed.insert(replayed.end(), added.begin(), added.end());
    std::stable_sort(replayed.begin(), replayed.end(), [](const SyncOperation *a, const SyncOperation *b) {
        return kind_order(a->kind) < kind_order(b->kind);
    });
    expressible = expressible && replayed.size() == next.size() &&
                  std::equal(replayed.begin(), replayed.end(), next.begin(),
                             [](const SyncOperation *a, const SyncOperation &b) { return *a == b; });
    if (!expressible) {
        out.key("pendingAll");
        json::write(out, next);
        return true;
    }
    out.key("pending");
    out.begin_object();
    out.key("removed");
    out.begin_array();
    for (const auto id : removed) out.string(id);
    out.end_array();
    out.key("added");
    out.begin_array();
    for (const auto *operation : added) json::write(out, *operation);
    out.end_array();
    out.end_object();
    return true;
}

// What changed from `before` (whose time of the last run is `before_time`)
// to `next`, as one journal record; empty when nothing did.
std::string change_text(const SyncState &before, const std::optional<std::string> &before_time,
                        const SyncState &next) {
    json::Writer out(json::Layout::compact);
    out.begin_object();
    bool any = false;
    if (before.enabled != next.enabled) {
        out.key("enabled");
        out.boolean(next.enabled);
        any = true;
    }
    if (before.library_initialized != next.library_initialized) {
        out.key("libraryInitialized");
        out.boolean(next.library_initialized);
        any = true;
    }
    if (before.cursor != next.cursor) {
        out.key("cursor");
        out.string(next.cursor);
        any = true;
    }
    if (before_time != next.last_synced_at) {
        out.key("lastSyncedAt");
        json::write(out, next.last_synced_at);
        any = true;
    }
    any = write_map_change(out, "acknowledged", before.acknowledged, next.acknowledged) || any;
    any = write_pending_change(out, before.pending, next.pending) || any;
    any = write_map_change(out, "conflicts", before.conflicts, next.conflicts) || any;
    any = write_map_change(out, "setAside", before.set_aside, next.set_aside) || any;
    any = write_map_change(out, "waiting", before.waiting, next.waiting) || any;
    out.end_object();
    return any ? out.take() : std::string();
}

template <class V>
void apply_map_change(std::map<std::string, V> &entries, const Node &node) {
    if (!node.is_object()) json::fail_invalid_type(node, "a map of changes");
    for (const auto &[key, value] : node.members) {
        if (value.is_null()) {
            entries.erase(key);
        } else {
            entries.insert_or_assign(key, json::Codec<V>::read(value));
        }
    }
}

// Applies one record; throws a read failure for a member it does not know.
void apply_change(SyncState &state, const Node &record) {
    for (const auto &[name, value] : record.members) {
        if (name == "enabled") {
            state.enabled = json::Codec<bool>::read(value);
        } else if (name == "libraryInitialized") {
            state.library_initialized = json::Codec<bool>::read(value);
        } else if (name == "cursor") {
            state.cursor = json::Codec<std::string>::read(value);
        } else if (name == "lastSyncedAt") {
            state.last_synced_at = json::Codec<std::optional<std::string>>::read(value);
        } else if (name == "acknowledged") {
            apply_map_change(state.acknowledged, value);
        } else if (name == "conflicts") {
            apply_map_change(state.conflicts, value);
        } else if (name == "setAside") {
            apply_map_change(state.set_aside, value);
        } else if (name == "waiting") {
            apply_map_change(state.waiting, value);
        } else if (name == "pendingAll") {
            state.pending = json::Codec<std::vector<SyncOperation>>::read(value);
        } else if (name == "pending") {
            const auto removed = json::Codec<std::vector<std::string>>::read(member(value, "removed"));
            auto added = json::Codec<std::vector<SyncOperation>>::read(member(value, "added"));
            const std::unordered_set<std::string_view> gone(removed.begin(), removed.end());
            std::erase_if(state.pending, [&](const SyncOperation &operation) { return gone.contains(operation.op_id); });
            std::move(added.begin(), added.end(), std::back_inserter(state.pending));
            std::stable_sort(state.pending.begin(), state.pending.end(),
                             [](const SyncOperation &a, const SyncOperation &b) {
                                 return kind_order(a.kind) < kind_order(b.kind);
                             });
        } else {
            static constexpr std::string_view KNOWN[] = {"enabled",  "libraryInitialized", "cursor",   "lastSyncedAt",
                                                         "acknowledged", "pending",        "pendingAll", "conflicts",
                                                         "setAside", "waiting"};
            json::fail_unknown_field(name, KNOWN, record);
        }
    }
}

// Applies the records of a journal that follows the base `id` to `state`.
// The length of what holds whole records, 0 when the journal follows
// another base (or its header was torn); a damaged line with more after it
// needs recovery.
Result<std::uint64_t> replay(SyncState &state, std::string_view text, std::string_view id) {
    std::size_t at = 0;
    bool followed = false;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        std::optional<Node> record;
        if (end != std::string_view::npos) record = journal_record(text.substr(at, end - at));
        if (!record) {
            if (end == std::string_view::npos || end + 1 == text.size()) break;
            return std::unexpected(std::string(NEEDS_RECOVERY));
        }
        if (!followed) {
            const Node *named = optional_member(*record, "journal");
            if (!named || !named->is_string() || named->text != id) return 0;
            followed = true;
        } else {
            try {
                apply_change(state, *record);
            } catch (const json::ReadFailure &failure) {
                return std::unexpected(private_error(failure));
            } catch (const std::exception &error) {
                return std::unexpected(private_error(error));
            }
        }
        at = end + 1;
    }
    return followed ? at : 0;
}

// The base a state file holds, and the id of the journal it names.
struct Base {
    SyncState state;
    std::optional<std::string> journal;
};

// A state read in pieces: each entry of its entity maps is read as soon as
// it is parsed, so a full state never stands whole as a tree of nodes, which
// cost a new process more than all the reading. Empty where the reader
// declines or a piece is refused: parse_base then reads the whole text again
// and says what is wrong.
std::optional<Base> read_in_pieces(std::string_view text) {
    class Reader final : public json::PiecewiseReader {
    public:
        Node top;
        EntityMap acknowledged;
        ConflictMap conflicts;
        EntityMap waiting;
        bool repeated = false;

        bool split(std::string_view name) const override {
            return name == "acknowledged" || name == "conflicts" || name == "waiting";
        }
        void member(std::string name, Node value) override { top.members.emplace_back(std::move(name), std::move(value)); }
        void entry(std::string_view outer, std::string name, Node value) override {
            const bool added = outer == "conflicts"
                                   ? conflicts.emplace(std::move(name), json::Codec<SyncConflict>::read(value)).second
                                   : (outer == "acknowledged" ? acknowledged : waiting)
                                         .emplace(std::move(name), json::Codec<SyncEntity>::read(value))
                                         .second;
            if (!added) repeated = true;
        }
    };
    Reader reader;
    reader.top.kind = Node::Kind::object;
    try {
        if (!json::read_in_pieces(text, reader) || reader.repeated) return std::nullopt;
        // The split maps stand in the top as empty objects; their entries
        // were read on their own.
        Base base{read_state(reader.top), std::nullopt};
        base.state.acknowledged = std::move(reader.acknowledged);
        base.state.conflicts = std::move(reader.conflicts);
        base.state.waiting = std::move(reader.waiting);
        if (const Node *journal = optional_member(reader.top, "journal"); journal && journal->is_string())
            base.journal = journal->text;
        return base;
    } catch (const json::ReadFailure &) {
        return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

Result<Base> parse_base(std::string_view text) {
    if (auto base = read_in_pieces(text)) return std::move(*base);
    auto node = json::parse(text, json::Unreadable::keep_in_place);
    if (!node) return std::unexpected(private_error(node.error()));
    try {
        Base base{read_state(*node), std::nullopt};
        if (const Node *journal = optional_member(*node, "journal"); journal && journal->is_string())
            base.journal = journal->text;
        return base;
    } catch (const json::ReadFailure &failure) {
        return std::unexpected(private_error(failure));
    } catch (const std::exception &error) {
        return std::unexpected(private_error(error));
    }
}

// The files a state was read from or written to: the base, the journal
// (none when there is none), how much of the journal holds whole records,
// and the id tying the journal to the base (empty: the base names none,
// so nothing may be appended before the base is written anew).
struct Files {
    FileStamp base;
    std::optional<FileStamp> journal;
    std::uint64_t journal_length = 0;
    std::string journal_id;
};

// The journal's stamp, none when there is no journal.
Result<std::optional<FileStamp>> journal_stamp(const fs::path &path) {
    struct stat own {};
    if (::lstat(journal_path_of(path).c_str(), &own) != 0) {
        if (errno == ENOENT) return std::optional<FileStamp>();
        return std::unexpected(std::string(PRIVATE_ERROR));
    }
    if (!S_ISREG(own.st_mode) || static_cast<std::uint64_t>(own.st_size) > STATE_FILE_LIMIT)
        return std::unexpected(std::string(NEEDS_RECOVERY));
    return std::optional<FileStamp>(stamp_of(own));
}

// The last state each file was read or written with in this process.
struct Remembered {
    Files files;
    std::shared_ptr<const SyncState> state;
    // The time of a later run that had nothing else to record: written to
    // the journal, kept here without copying the state.
    std::optional<std::string> synced_at;
};
std::mutex STATES_MUTEX;
std::unordered_map<std::string, Remembered> STATES;  // under STATES_MUTEX
// The state each file is being written with: a reader meanwhile (the
// status asked during a run's write) gets it from here instead of reading
// the files that are being replaced.
std::unordered_map<std::string, std::shared_ptr<const SyncState>> WRITING;  // under STATES_MUTEX

std::shared_ptr<const SyncState> being_written(const fs::path &path) {
    std::lock_guard lock(STATES_MUTEX);
    const auto found = WRITING.find(path.native());
    return found == WRITING.end() ? nullptr : found->second;
}

// Marks `path` as being written with `state` for as long as it lives.
struct WritingMark {
    const fs::path &path;
    WritingMark(const fs::path &p, std::shared_ptr<const SyncState> state) : path(p) {
        std::lock_guard lock(STATES_MUTEX);
        WRITING.insert_or_assign(path.native(), std::move(state));
    }
    ~WritingMark() {
        std::lock_guard lock(STATES_MUTEX);
        WRITING.erase(path.native());
    }
    WritingMark(const WritingMark &) = delete;
    WritingMark &operator=(const WritingMark &) = delete;
};

void remember(const fs::path &path, Files files, std::shared_ptr<const SyncState> state,
              std::optional<std::string> synced_at = std::nullopt) {
    std::lock_guard lock(STATES_MUTEX);
    STATES.insert_or_assign(path.native(), Remembered{std::move(files), std::move(state), std::move(synced_at)});
}

// A file read soon after its last change may still change within the same
// tick of the file system's clock, keeping its size and times: only what
// this process wrote itself, or read when it had been left alone for two
// seconds, is known by its stamp.
bool settled(const FileStamp &stamp) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - stamp.modified.tv_sec >= 2 && now.tv_sec - stamp.changed.tv_sec >= 2;
}

// What this process remembers `path` to hold, if the files are still as
// it left them.
std::optional<Remembered> remembered(const fs::path &path, const FileStamp &base,
                                     const std::optional<FileStamp> &journal) {
    std::lock_guard lock(STATES_MUTEX);
    const auto found = STATES.find(path.native());
    if (found == STATES.end() || !(found->second.files.base == base) || found->second.files.journal != journal)
        return std::nullopt;
    return found->second;
}

std::optional<Remembered> remembered_now(const fs::path &path) {
    const auto base = current_stamp(path);
    if (!base) return std::nullopt;
    auto journal = journal_stamp(path);
    if (!journal) return std::nullopt;
    return remembered(path, *base, *journal);
}

// Writes the whole state as a new base with a new journal id; the old
// journal, which names the old id, is removed.
Result<void> write_base(const fs::path &path, std::shared_ptr<const SyncState> state) {
    const std::string id = platform::util::new_uuid_v4_string();
    auto text = state_text(*state, id);
    if (!text) return std::unexpected(text.error());
    // One limit for reading and writing: a file saved here always loads.
    if (text->size() > STATE_FILE_LIMIT) return std::unexpected(std::string(CAPACITY_REACHED));
    if (auto written = storage::io::write_atomic(path, *text, true); !written) {
        forget_state(path);
        return std::unexpected(private_error(written.error()));
    }
    (void)::unlink(journal_path_of(path).c_str());
    const auto stamp = current_stamp(path);
    if (!stamp) {
        forget_state(path);
        return {};
    }
    remember(path, Files{*stamp, std::nullopt, 0, id}, std::move(state));
    return {};
}

// Appends one change to the journal `known` describes, or writes a new base
// when the journal would grow past its allowance.
Result<void> append_change(const fs::path &path, const Remembered &known, std::string_view change,
                           std::shared_ptr<const SyncState> state, std::optional<std::string> synced_at) {
    std::string bytes = known.files.journal_length == 0 ? journal_header(known.files.journal_id) : std::string();
    bytes += journal_line(change);
    const std::uint64_t offset = known.files.journal_length;
    if (offset + bytes.size() > journal_allowance(static_cast<std::uint64_t>(known.files.base.size))) {
        if (synced_at) {
            SyncState whole = *state;
            whole.last_synced_at = std::move(synced_at);
            return write_base(path, std::make_shared<const SyncState>(std::move(whole)));
        }
        return write_base(path, std::move(state));
    }
    const fs::path journal = journal_path_of(path);
    if (auto appended = storage::io::append_durable(journal, offset, bytes); !appended) {
        forget_state(path);
        if (storage::io::is_storage_full(appended.error()))
            storage::io::report_no_space(storage::io::StorageCategory::Other);
        return std::unexpected(private_error(appended.error()));
    }
    const auto stamp = current_stamp(journal);
    if (!stamp) {
        forget_state(path);
        return {};
    }
    Files files = known.files;
    files.journal = stamp;
    files.journal_length = offset + bytes.size();
    remember(path, std::move(files), std::move(state), std::move(synced_at));
    return {};
}

// ---- the summary -------------------------------------------------------------
//
// "sync-state.summary" is one checked line in the journal's form: the
// status last counted, with the identity of the state files it was counted
// from and the digest of the library it was counted against. The identity
// is the journal id the base names, the journal's length and both files'
// stamps as this process left them: a base is never rewritten with the same
// id, a journal only grows while it follows its base, and any other touch
// of either file changes its stamp.
//
// For a library changed since, the summary also names the fingerprints of
// the state it was counted from (cloud_fingerprints): those kept in
// "sync-state.fingerprints" beside it (checked as a journal line is, and
// named by its check digits), with the few entities whose fingerprint differs since that
// file was written, and the number of pending operations. The fingerprints
// file is written anew only when those differences outgrow
// FINGERPRINT_CHANGES_LIMIT, so that keeping the summary after a run writes
// in proportion to what the run changed. Earlier versions skip the members
// they do not know.

struct FingerprintChange {
    std::string id;
    std::optional<std::string> mark;  // none: the entity is no longer known
};

auto json_schema(json::Tag<FingerprintChange>) {
    return json::record<FingerprintChange>("FingerprintChange",
        json::field("id", &FingerprintChange::id),
        json::nullable("mark", &FingerprintChange::mark));
}

struct StatusSummary {
    std::uint32_t version = 1;
    std::string journal;
    std::uint64_t journal_length = 0;
    std::vector<std::uint64_t> stamps;
    std::string library;
    VocabularySyncStatus status;
    std::optional<std::uint64_t> operations;
    std::optional<std::string> fingerprints;
    std::vector<FingerprintChange> changes;
};

auto json_schema(json::Tag<StatusSummary>) {
    return json::record<StatusSummary>("StatusSummary",
        json::field("version", &StatusSummary::version),
        json::field("journal", &StatusSummary::journal),
        json::field("journalLength", &StatusSummary::journal_length),
        json::field("stamps", &StatusSummary::stamps),
        json::field("library", &StatusSummary::library),
        json::field("status", &StatusSummary::status),
        json::omittable("operations", &StatusSummary::operations),
        json::omittable("fingerprints", &StatusSummary::fingerprints),
        json::defaulted("changes", &StatusSummary::changes, std::vector<FingerprintChange>{}));
}

// More differences than this from the fingerprints file, and it is written
// anew: about 20 KB of summary against the file's megabyte.
constexpr std::size_t FINGERPRINT_CHANGES_LIMIT = 256;

fs::path summary_path_of(const fs::path &path) { return path.parent_path() / "sync-state.summary"; }

// The summary last written or read for each state path, so an unchanged
// one is not written again.
std::mutex SUMMARY_MUTEX;
std::unordered_map<std::string, std::string> SUMMARIES;  // under SUMMARY_MUTEX

// The fingerprints file last written or read for each state path.
struct FingerprintsFile {
    std::string id;  // the check digits of its line
    std::shared_ptr<const FingerprintView> entries;
    // The fingerprints last told as changes of it, and those changes: the
    // summary kept after each status while nothing changes tells the same.
    std::shared_ptr<const Fingerprints> told;
    std::vector<FingerprintChange> changes;
};
std::unordered_map<std::string, FingerprintsFile> FINGERPRINT_FILES;  // under SUMMARY_MUTEX

fs::path fingerprints_path_of(const fs::path &path) { return path.parent_path() / "sync-state.fingerprints"; }

// The fingerprints file: a line of FINGERPRINT_HEADER after the first
// DIGEST_DIGITS of the SHA-256 of what follows that line, then one line per
// entity in id order, its mark, a space and its id. Plain lines, since a
// JSON reader takes longer over twenty thousand members than the count
// they serve; an id with a line break in it is not written at all. Form 1
// digested the members' names too: such a file is not read.
constexpr std::string_view FINGERPRINT_HEADER = " fingerprints 2\n";

std::optional<std::string> fingerprints_text(const Fingerprints &entries) {
    std::string body;
    body.reserve(entries.size() * 56);
    for (const auto &[id, mark] : entries) {
        if (id.find('\n') != std::string::npos) return std::nullopt;
        body += mark;
        body += ' ';
        body += id;
        body += '\n';
    }
    std::string text = platform::util::sha256_hex(body).substr(0, DIGEST_DIGITS);
    text += FINGERPRINT_HEADER;
    text += body;
    return text;
}

// The fingerprints file beside the state at `path`, whole and in order as
// it is written; none otherwise. The entries are views into its text.
std::optional<FingerprintsFile> read_fingerprints(const fs::path &path) {
    auto text = storage::io::read_file_capped(fingerprints_path_of(path), STATE_FILE_LIMIT);
    if (!text || text->size() < DIGEST_DIGITS + FINGERPRINT_HEADER.size() ||
        std::string_view(*text).substr(DIGEST_DIGITS, FINGERPRINT_HEADER.size()) != FINGERPRINT_HEADER)
        return std::nullopt;
    const auto held = std::make_shared<const std::string>(std::move(*text));
    const std::string_view body = std::string_view(*held).substr(DIGEST_DIGITS + FINGERPRINT_HEADER.size());
    std::string id = held->substr(0, DIGEST_DIGITS);
    if (platform::util::sha256_hex(body).compare(0, DIGEST_DIGITS, id) != 0) return std::nullopt;
    auto view = std::make_shared<FingerprintView>();
    view->storage = held;
    auto &entries = view->entries;
    entries.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')));
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t end = body.find('\n', at);
        const std::size_t space = body.find(' ', at);
        if (end == std::string_view::npos || space >= end) return std::nullopt;
        const std::string_view entity = body.substr(space + 1, end - space - 1);
        if (!entries.empty() && !(entries.back().first < entity)) return std::nullopt;
        entries.emplace_back(entity, body.substr(at, space - at));
        at = end + 1;
    }
    return FingerprintsFile{std::move(id), std::move(view), nullptr, {}};
}

// The view of fingerprints this process made.
std::shared_ptr<const FingerprintView> view_of(const std::shared_ptr<const Fingerprints> &fingerprints) {
    auto view = std::make_shared<FingerprintView>();
    view->storage = fingerprints;
    view->entries.reserve(fingerprints->size());
    for (const auto &[id, mark] : *fingerprints) view->entries.emplace_back(id, mark);
    return view;
}

// How `now` differs from `base`, or none past FINGERPRINT_CHANGES_LIMIT.
std::optional<std::vector<FingerprintChange>> fingerprint_changes(const FingerprintView &base,
                                                                  const Fingerprints &now) {
    std::vector<FingerprintChange> out;
    auto old_entry = base.entries.begin();
    auto new_entry = now.begin();
    while (old_entry != base.entries.end() || new_entry != now.end()) {
        if (new_entry == now.end() ||
            (old_entry != base.entries.end() && old_entry->first < std::string_view(new_entry->first))) {
            out.push_back({std::string((old_entry++)->first), std::nullopt});
        } else if (old_entry == base.entries.end() || std::string_view(new_entry->first) < old_entry->first) {
            out.push_back({new_entry->first, new_entry->second});
            ++new_entry;
        } else {
            if (old_entry->second != new_entry->second) out.push_back({new_entry->first, new_entry->second});
            ++old_entry;
            ++new_entry;
        }
        if (out.size() > FINGERPRINT_CHANGES_LIMIT) return std::nullopt;
    }
    return out;
}

// The fingerprints file `now` is told as changes of, written anew when it
// differs too much (or is missing or damaged); under SUMMARY_MUTEX. None
// when it cannot be written.
std::optional<std::pair<std::string, std::vector<FingerprintChange>>> fingerprints_base(
    const fs::path &path, const std::shared_ptr<const Fingerprints> &now) {
    auto known = FINGERPRINT_FILES.find(path.native());
    if (known == FINGERPRINT_FILES.end()) {
        // Another process's file serves as well as one of this process.
        if (auto read = read_fingerprints(path)) known = FINGERPRINT_FILES.emplace(path.native(), *read).first;
    }
    if (known != FINGERPRINT_FILES.end()) {
        auto &file = known->second;
        if (file.told == now) return std::pair{file.id, file.changes};
        if (auto changes = fingerprint_changes(*file.entries, *now)) {
            file.told = now;
            file.changes = std::move(*changes);
            return std::pair{file.id, file.changes};
        }
    }
    const auto text = fingerprints_text(*now);
    if (!text || !storage::io::replace_cache_file(fingerprints_path_of(path), *text)) {
        FINGERPRINT_FILES.erase(path.native());
        return std::nullopt;
    }
    std::string id = text->substr(0, DIGEST_DIGITS);
    FINGERPRINT_FILES.insert_or_assign(path.native(), FingerprintsFile{id, view_of(now), now, {}});
    return std::pair{std::move(id), std::vector<FingerprintChange>{}};
}

// The last count of a changed library from a summary: the status asks for
// it again before it switches the active library.
struct CountedSummary {
    std::string path;
    std::string summary;
    std::weak_ptr<const VocabularySnapshot> library;
    std::uint64_t pending = 0;
};
CountedSummary COUNTED;  // under SUMMARY_MUTEX

std::optional<std::uint64_t> counted_before(const fs::path &path, const std::string &summary,
                                            const std::shared_ptr<const VocabularySnapshot> &library) {
    std::lock_guard lock(SUMMARY_MUTEX);
    if (COUNTED.path != path.native() || COUNTED.summary != summary || COUNTED.library.lock() != library)
        return std::nullopt;
    return COUNTED.pending;
}

// The fingerprints the summary names, none when their file is missing, damaged or another.
std::shared_ptr<const FingerprintView> summarized_fingerprints(const fs::path &path, const StatusSummary &summary) {
    if (!summary.fingerprints) return nullptr;
    std::optional<FingerprintsFile> base;
    {
        std::lock_guard lock(SUMMARY_MUTEX);
        if (const auto known = FINGERPRINT_FILES.find(path.native());
            known != FINGERPRINT_FILES.end() && known->second.id == *summary.fingerprints)
            base = known->second;
    }
    if (!base) {
        base = read_fingerprints(path);
        if (!base || base->id != *summary.fingerprints) return nullptr;
        std::lock_guard lock(SUMMARY_MUTEX);
        FINGERPRINT_FILES.insert_or_assign(path.native(), *base);
    }
    if (summary.changes.empty()) return base->entries;
    // The file's entries with the summary's changes merged in, in id order;
    // of several changes of one id, the last holds.
    struct Changed {
        std::shared_ptr<const FingerprintView> base;
        std::vector<FingerprintChange> changes;
    };
    auto changed = std::make_shared<Changed>(Changed{base->entries, summary.changes});
    auto &changes = changed->changes;
    std::stable_sort(changes.begin(), changes.end(), [](const auto &a, const auto &b) { return a.id < b.id; });
    auto view = std::make_shared<FingerprintView>();
    auto &entries = view->entries;
    entries.reserve(base->entries->entries.size() + changes.size());
    auto kept = base->entries->entries.begin();
    const auto kept_end = base->entries->entries.end();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::string_view id = changes[i].id;
        if (i + 1 < changes.size() && changes[i + 1].id == id) continue;
        for (; kept != kept_end && kept->first < id; ++kept) entries.push_back(*kept);
        if (kept != kept_end && kept->first == id) ++kept;
        if (changes[i].mark) entries.emplace_back(id, *changes[i].mark);
    }
    entries.insert(entries.end(), kept, kept_end);
    view->storage = std::move(changed);
    return view;
}

// Reads at most `limit` bytes of `path` from `offset`; none on any failure.
std::optional<std::string> read_part(const fs::path &path, std::uint64_t offset, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string out(limit, '\0');
    const ssize_t got = ::pread(fd, out.data(), limit, static_cast<off_t>(offset));
    ::close(fd);
    if (got < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(got));
    return out;
}

// The journal id a base names, read from its end, where state_text puts
// it last; none for a base that names none (an earlier version's) or that
// cannot be read.
std::optional<std::string> base_journal_id(const fs::path &path) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0 || !S_ISREG(own.st_mode) ||
        static_cast<std::uint64_t>(own.st_size) > STATE_FILE_LIMIT)
        return std::nullopt;
    constexpr std::string_view before = R"(,"journal":")";
    constexpr std::size_t id_size = 36;
    const std::size_t tail = before.size() + id_size + 2;
    if (static_cast<std::size_t>(own.st_size) < tail) return std::nullopt;
    auto end = read_part(path, static_cast<std::uint64_t>(own.st_size) - tail, tail);
    if (!end || end->size() != tail || !end->starts_with(before) || !end->ends_with("\"}")) return std::nullopt;
    std::string id = end->substr(before.size(), id_size);
    if (!platform::util::Uuid::parse(id)) return std::nullopt;
    return id;
}

// The stamps of the base and of the journal (when there is one) as numbers.
std::vector<std::uint64_t> stamp_numbers(const FileStamp &base, const std::optional<FileStamp> &journal) {
    std::vector<std::uint64_t> out;
    for (const FileStamp *stamp : {&base, journal ? &*journal : nullptr}) {
        if (!stamp) continue;
        for (const auto number :
             {static_cast<std::int64_t>(stamp->device), static_cast<std::int64_t>(stamp->inode),
              static_cast<std::int64_t>(stamp->size), static_cast<std::int64_t>(stamp->modified.tv_sec),
              static_cast<std::int64_t>(stamp->modified.tv_nsec), static_cast<std::int64_t>(stamp->changed.tv_sec),
              static_cast<std::int64_t>(stamp->changed.tv_nsec)})
            out.push_back(static_cast<std::uint64_t>(number));
    }
    return out;
}

// Whether the state files at `path` have the identity `summary` names.
bool files_match(const fs::path &path, const StatusSummary &summary) {
    const auto base = current_stamp(path);
    if (!base) return false;
    const fs::path journal = journal_path_of(path);
    struct stat own {};
    std::optional<FileStamp> journal_stamp_now;
    if (::lstat(journal.c_str(), &own) == 0) {
        journal_stamp_now = stamp_of(own);
    } else if (errno != ENOENT) {
        return false;
    }
    if (stamp_numbers(*base, journal_stamp_now) != summary.stamps) return false;
    const auto id = base_journal_id(path);
    if (!id || *id != summary.journal) return false;
    if (!journal_stamp_now) return summary.journal_length == 0;
    if (!S_ISREG(own.st_mode) || static_cast<std::uint64_t>(own.st_size) != summary.journal_length) return false;
    if (summary.journal_length == 0) return true;
    // The journal follows this base: its first line names it.
    auto head = read_part(journal, 0, std::min<std::uint64_t>(summary.journal_length, 256));
    if (!head) return false;
    const std::size_t end = head->find('\n');
    if (end == std::string::npos) return false;
    const auto header = journal_record(std::string_view(*head).substr(0, end));
    if (!header) return false;
    const Node *named = optional_member(*header, "journal");
    return named && named->is_string() && named->text == summary.journal;
}

}  // namespace

Result<std::string> state_text(const SyncState &state) { return state_text(state, std::nullopt); }

Result<std::string> state_text(const SyncState &state, const std::optional<std::string> &journal) {
    try {
        json::Writer out(json::Layout::compact);
        out.begin_object();
        out.key("version");
        out.unsigned_integer(state.version);
        out.key("enabled");
        out.boolean(state.enabled);
        out.key("libraryInitialized");
        out.boolean(state.library_initialized);
        out.key("cursor");
        out.string(state.cursor);
        out.key("acknowledged");
        write_map(out, state.acknowledged);
        out.key("pending");
        json::write(out, state.pending);
        out.key("conflicts");
        write_map(out, state.conflicts);
        out.key("lastSyncedAt");
        json::write(out, state.last_synced_at);
        // Only when there is something: a file without them is the same
        // bytes every version writes, and every version reads one with them.
        if (!state.set_aside.empty()) {
            out.key("setAside");
            write_map(out, state.set_aside);
        }
        if (!state.waiting.empty()) {
            out.key("waiting");
            write_map(out, state.waiting);
        }
        if (journal) {
            out.key("journal");
            out.string(*journal);
        }
        out.end_object();
        return out.take();
    } catch (const std::exception &error) {
        return std::unexpected(private_error(error));
    }
}

Result<SyncState> parse_state(std::string_view text) {
    auto base = parse_base(text);
    if (!base) return std::unexpected(base.error());
    return std::move(base->state);
}

Result<fs::path> state_path(const std::string &account_id) {
    if (!platform::util::Uuid::parse(account_id)) return std::unexpected(std::string(INVALID_ACCOUNT));
    const std::string digest = platform::util::sha256_hex(account_id);
    auto data = platform::util::xdg::data_dir();
    if (!data) return std::unexpected(std::string(STORAGE_UNAVAILABLE));
    return *data / "quillory" / "vocabulary-accounts" / digest / "sync-state.json";
}

fs::path journal_path(const fs::path &path) { return journal_path_of(path); }

namespace {

// One read of the state files at a time: a reader that comes while another
// reads them (a status while the warm-up after a summarized one does) takes
// what that one remembered instead of reading them again.
std::mutex LOAD_MUTEX;

Result<std::shared_ptr<const SyncState>> load_from_files(const fs::path &path) {
    struct stat followed {};
    if (::stat(path.c_str(), &followed) != 0) {
        forget_state(path);
        return std::make_shared<const SyncState>();
    }
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return std::unexpected(std::string(PRIVATE_ERROR));
    if (S_ISLNK(own.st_mode) || static_cast<std::uint64_t>(own.st_size) > STATE_FILE_LIMIT)
        return std::unexpected(std::string(NEEDS_RECOVERY));
    Files files{stamp_of(own), std::nullopt, 0, {}};
    auto journal = journal_stamp(path);
    if (!journal) return std::unexpected(journal.error());
    files.journal = *journal;
    if (auto known = remembered(path, files.base, files.journal)) return known->state;
    // A folder, a device or a failing disk at the path is unreadable, like
    // any other failure to read it.
    auto text = storage::io::read_file_capped(path, STATE_FILE_LIMIT);
    if (!text) {
        if (text.error().kind == storage::io::ErrorKind::InvalidInput && text.error().text.starts_with("file is larger"))
            return std::unexpected(std::string(NEEDS_RECOVERY));
        return std::unexpected(private_error(text.error()));
    }
    auto base = parse_base(*text);
    if (!base) return std::unexpected(base.error());
    SyncState state = std::move(base->state);
    if (base->journal) {
        files.journal_id = *base->journal;
        if (files.journal) {
            auto changes = storage::io::read_file_capped(journal_path_of(path), STATE_FILE_LIMIT);
            if (!changes) return std::unexpected(private_error(changes.error()));
            auto length = replay(state, *changes, files.journal_id);
            if (!length) return std::unexpected(length.error());
            files.journal_length = *length;
        }
    }
    if (state.version != 1 || !within_entry_limit(state)) return std::unexpected(std::string(NEEDS_RECOVERY));
    auto shared = std::make_shared<const SyncState>(std::move(state));
    if (S_ISREG(own.st_mode) && settled(files.base) && (!files.journal || settled(*files.journal)))
        remember(path, std::move(files), shared);
    return shared;
}

}  // namespace

Result<std::shared_ptr<const SyncState>> load_shared(const fs::path &path) {
    if (auto writing = being_written(path)) return writing;
    if (auto known = remembered_now(path)) return known->state;
    std::lock_guard loading(LOAD_MUTEX);
    if (auto writing = being_written(path)) return writing;
    return load_from_files(path);
}

Result<SyncState> load_state(const fs::path &path) {
    auto shared = load_shared(path);
    if (!shared) return std::unexpected(shared.error());
    SyncState state = **shared;
    state.last_synced_at = last_synced_at(path, **shared);
    return state;
}

std::optional<std::string> last_synced_at(const fs::path &path, const SyncState &state) {
    std::lock_guard lock(STATES_MUTEX);
    const auto found = STATES.find(path.native());
    if (found != STATES.end() && found->second.state.get() == &state && found->second.synced_at)
        return found->second.synced_at;
    return state.last_synced_at;
}

Result<void> save_shared(const fs::path &path, std::shared_ptr<const SyncState> state) {
    const WritingMark mark(path, state);
    if (!within_entry_limit(*state)) return std::unexpected(std::string(CAPACITY_REACHED));
    const auto known = remembered_now(path);
    if (!known || known->files.journal_id.empty()) return write_base(path, std::move(state));
    std::string change;
    try {
        change = change_text(*known->state, known->synced_at ? known->synced_at : known->state->last_synced_at, *state);
    } catch (const std::exception &error) {
        return std::unexpected(private_error(error));
    }
    if (change.empty()) {
        remember(path, known->files, std::move(state));
        return {};
    }
    return append_change(path, *known, change, std::move(state), std::nullopt);
}

Result<void> save_state(const fs::path &path, const SyncState &state) {
    return save_shared(path, std::make_shared<const SyncState>(state));
}

Result<void> save_sync_time(const fs::path &path, std::string time) {
    const auto known = remembered_now(path);
    if (!known || known->files.journal_id.empty()) {
        auto loaded = load_state(path);
        if (!loaded) return std::unexpected(loaded.error());
        loaded->last_synced_at = std::move(time);
        return save_state(path, *loaded);
    }
    json::Writer out(json::Layout::compact);
    out.begin_object();
    out.key("lastSyncedAt");
    out.string(time);
    out.end_object();
    return append_change(path, *known, out.take(), known->state, std::move(time));
}

bool state_in_memory(const fs::path &path) { return being_written(path) || remembered_now(path); }

std::optional<VocabularySyncStatus> summarized_status(const fs::path &path,
                                                      const std::shared_ptr<const VocabularySnapshot> &library) {
    auto text = storage::io::read_file_capped(summary_path_of(path), STATE_FILE_LIMIT);
    if (!text || !text->ends_with('\n')) return std::nullopt;
    const auto record = journal_record(std::string_view(*text).substr(0, text->size() - 1));
    if (!record) return std::nullopt;
    auto summary = json::read<StatusSummary>(*record);
    if (!summary || summary->version != 1 || !files_match(path, *summary)) return std::nullopt;
    // A library changed since is counted again from the fingerprints of the
    // same state, once for each library.
    if (auto counted = counted_before(path, *text, library)) {
        summary->status.pending = *counted;
    } else {
        const auto fingerprints = [&]() -> std::shared_ptr<const FingerprintView> {
            return summary->operations ? summarized_fingerprints(path, *summary) : nullptr;
        };
        const auto now = digest_or_count(library, summary->library, fingerprints);
        if (now.digest != summary->library) {
            if (!now.unstaged) return std::nullopt;
            summary->status.pending = *summary->operations + *now.unstaged;
            std::lock_guard lock(SUMMARY_MUTEX);
            COUNTED = {path.native(), *text, library, summary->status.pending};
        }
    }
    {
        std::lock_guard lock(SUMMARY_MUTEX);
        SUMMARIES.insert_or_assign(path.native(), std::move(*text));
    }
    return std::move(summary->status);
}

void summarize_status(const fs::path &path, const std::shared_ptr<const SyncState> &state, std::string_view library,
                      const VocabularySyncStatus &status) {
    StatusSummary summary;
    summary.library = std::string(library);
    summary.status = status;
    {
        // Only a state the files hold, with the identity they hold it under.
        std::lock_guard lock(STATES_MUTEX);
        const auto found = STATES.find(path.native());
        if (found == STATES.end() || found->second.state != state || found->second.files.journal_id.empty() ||
            WRITING.contains(path.native()))
            return;
        summary.journal = found->second.files.journal_id;
        summary.journal_length = found->second.files.journal_length;
        summary.stamps = stamp_numbers(found->second.files.base, found->second.files.journal);
        summary.status.last_synced_at = found->second.synced_at ? found->second.synced_at : state->last_synced_at;
    }
    summary.operations = state->pending.size();
    const auto fingerprints = cloud_fingerprints(state);
    // Who asked is not part of what was counted.
    summary.status.authenticated = false;
    summary.status.account_id.reset();
    summary.status.error.reset();
    std::lock_guard lock(SUMMARY_MUTEX);
    std::string text;
    try {
        if (auto base = fingerprints_base(path, fingerprints)) {
            summary.fingerprints = std::move(base->first);
            summary.changes = std::move(base->second);
        }
        text = journal_line(json::to_text(summary));
    } catch (const std::exception &) {
        return;
    }
    auto &kept = SUMMARIES[path.native()];
    if (kept == text) return;
    // A summary that cannot be written leaves the old one, which no longer
    // matches: the next process counts again.
    if (storage::io::replace_cache_file(summary_path_of(path), text)) {
        kept = std::move(text);
    } else {
        kept.clear();
    }
}

void forget_state(const fs::path &path) {
    {
        std::lock_guard lock(STATES_MUTEX);
        STATES.erase(path.native());
    }
    std::lock_guard lock(SUMMARY_MUTEX);
    SUMMARIES.erase(path.native());
    FINGERPRINT_FILES.erase(path.native());
    if (COUNTED.path == path.native()) COUNTED = {};
}

Result<void> set_damaged_state_aside(const fs::path &path) {
    forget_state(path);
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return {};
    std::string time = ::vocabulary::v2::now();
    std::erase_if(time, [](char c) { return c == ':' || c == '-'; });
    if (time.ends_with("+0000")) time.replace(time.size() - 5, 5, "Z");
    std::string base = "sync-state.damaged-" + time;
    fs::path aside = path.parent_path() / (base + ".json");
    for (int n = 1; n < 100 && ::lstat(aside.c_str(), &own) == 0; ++n) {
        base = "sync-state.damaged-" + time + "-" + std::to_string(n);
        aside = path.parent_path() / (base + ".json");
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(std::string(PRIVATE_ERROR));
    // The journal goes with its base: together they are what was damaged.
    const fs::path journal = journal_path_of(path);
    if (::lstat(journal.c_str(), &own) == 0) (void)::rename(journal.c_str(), (path.parent_path() / (base + ".journal")).c_str());
    (void)storage::io::sync_directory(path.parent_path());
    return {};
}

}  // namespace commands::vocabulary_sync
