// The sync state file (and this process's memory of each file it read or
// wrote), the staging of local changes against a library view kept while
// the library's revision stands, and the status record.
#include "commands/vocabulary_sync.h"

#include "platform/json/document.h"
#include "platform/json/errors.h"
#include "platform/json/writer.h"
#include "platform/runtime/runtime.h"
#include "platform/util/crypto.h"
#include "platform/util/uuid.h"
#include "platform/util/xdg.h"
#include "storage/io.h"

#include <sys/stat.h>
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

std::unordered_set<std::string> pending_ids(const SyncState &state) {
    std::unordered_set<std::string> ids;
    for (const auto &operation : state.pending) ids.insert(operation.entity_id);
    return ids;
}

int kind_order(std::string_view kind) {
    if (kind == "profile") return 0;
    if (kind == "term") return 1;
    return 2;
}

// An optional text as the wire writes it: the text, or null.
nlohmann::ordered_json text_or_null(const std::optional<std::string> &text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json scope_data(const quillory_contracts::VocabularyScope &scope) {
    return nlohmann::ordered_json{{"language", text_or_null(scope.language)},
                                  {"profileId", text_or_null(scope.profile_id)}};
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

Result<Base> parse_base(std::string_view text) {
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

Result<std::shared_ptr<const SyncState>> load_shared(const fs::path &path) {
    if (auto writing = being_written(path)) return writing;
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

void forget_state(const fs::path &path) {
    std::lock_guard lock(STATES_MUTEX);
    STATES.erase(path.native());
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

// ---- staging ---------------------------------------------------------------

SyncEntity entity(std::string entity_id, std::string kind, nlohmann::ordered_json data) {
    SyncEntity out;
    out.entity_id = std::move(entity_id);
    out.kind = std::move(kind);
    out.data = std::move(data);
    out.cursor = "0";
    return out;
}

namespace {

bool paused_legacy(const quillory_contracts::VocabularyRule &rule) {
    return !rule.enabled && rule.provenance.starts_with("legacy-");
}

SyncEntity term_entity(const quillory_contracts::VocabularyTerm &term) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["preferredSpelling"] = term.preferred_spelling;
    data["category"] = text_or_null(term.category);
    data["scope"] = scope_data(term.scope);
    data["enabled"] = term.enabled;
    data["recognitionHint"] = term.recognition_hint;
    data["priority"] = term.priority;
    return entity(term.id, "term", std::move(data));
}

SyncEntity rule_entity(const quillory_contracts::VocabularyRule &rule) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["termId"] = text_or_null(rule.term_id);
    data["name"] = rule.name;
    data["original"] = rule.original;
    data["replacement"] = rule.replacement;
    data["scope"] = scope_data(rule.scope);
    data["matchMode"] =
        rule.match_mode == quillory_contracts::VocabularyMatchMode::normalized_phrase ? "normalizedPhrase" : "literal";
    data["caseSensitive"] = rule.case_sensitive;
    data["protectStructuredText"] = rule.protect_structured_text;
    data["enabled"] = rule.enabled;
    data["provenance"] = rule.provenance;
    return entity(rule.id, "rule", std::move(data));
}

SyncEntity profile_entity(const quillory_contracts::VocabularyProfile &profile) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["name"] = profile.name;
    return entity(profile.id, "profile", std::move(data));
}

}  // namespace

EntityMap desired(const VocabularySnapshot &snapshot) {
    std::unordered_set<std::string> paused_only;  // L
    std::unordered_set<std::string> named;        // K
    for (const auto &rule : snapshot.rules) {
        if (!rule.term_id) continue;
        (paused_legacy(rule) ? paused_only : named).insert(*rule.term_id);
    }
    EntityMap out;
    for (const auto &term : snapshot.terms) {
        if (!term.enabled && paused_only.contains(term.id) && !named.contains(term.id)) continue;
        out.insert_or_assign(term.id, term_entity(term));
    }
    for (const auto &rule : snapshot.rules) {
        if (paused_legacy(rule)) continue;
        out.insert_or_assign(rule.id, rule_entity(rule));
    }
    for (const auto &profile : snapshot.profiles) out.insert_or_assign(profile.id, profile_entity(profile));
    return out;
}

bool same_json(const nlohmann::ordered_json &a, const nlohmann::ordered_json &b) {
    // 1 and 1.0 are different content; nlohmann's own == would equate them.
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) {
            return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
        }
        const bool a_negative = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
        const bool b_negative = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
        if (a_negative != b_negative) return false;
        if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_json(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

bool same_content(const SyncEntity *a, const SyncEntity *b) {
    const bool a_deleted = !a || a->deleted;
    const bool b_deleted = !b || b->deleted;
    if (a_deleted || b_deleted) return a_deleted && b_deleted;
    return a->kind == b->kind && same_json(a->data, b->data);
}

bool same_content(const std::optional<SyncEntity> &a, const std::optional<SyncEntity> &b) {
    return same_content(a ? &*a : nullptr, b ? &*b : nullptr);
}

namespace {

// Calls `stage` with (id, local, remote) for every entity that needs an
// operation; both maps are walked together in id order.
template <class Stage>
void each_unstaged(const SyncState &state, const EntityMap &desired_entities, Stage &&stage) {
    const auto pending = pending_ids(state);
    auto local = desired_entities.begin();
    auto remote = state.acknowledged.begin();
    while (local != desired_entities.end() || remote != state.acknowledged.end()) {
        const SyncEntity *l = nullptr;
        const SyncEntity *r = nullptr;
        if (remote == state.acknowledged.end() || (local != desired_entities.end() && local->first < remote->first)) {
            l = &(local++)->second;
        } else if (local == desired_entities.end() || remote->first < local->first) {
            r = &(remote++)->second;
        } else {
            l = &(local++)->second;
            r = &(remote++)->second;
        }
        const std::string &key = l ? std::prev(local)->first : std::prev(remote)->first;
        if (pending.contains(key) || state.conflicts.contains(key)) continue;
        if (same_content(l, r)) continue;
        stage(key, l, r);
    }
}

}  // namespace

void stage_pending(SyncState &state, const EntityMap &desired_entities) {
    std::vector<SyncOperation> added;
    each_unstaged(state, desired_entities, [&](const std::string &id, const SyncEntity *local, const SyncEntity *remote) {
        SyncOperation operation;
        operation.op_id = platform::util::new_uuid_v4_string();
        operation.entity_id = id;
        operation.kind = local ? local->kind : remote->kind;
        operation.expected_revision = remote ? remote->revision : 0;
        operation.deleted = !local;
        operation.data = local ? local->data : nlohmann::ordered_json(nullptr);
        added.push_back(std::move(operation));
    });
    std::move(added.begin(), added.end(), std::back_inserter(state.pending));
    std::stable_sort(state.pending.begin(), state.pending.end(), [](const SyncOperation &a, const SyncOperation &b) {
        return kind_order(a.kind) < kind_order(b.kind);
    });
}

std::size_t unstaged_count(const SyncState &state, const EntityMap &desired_entities) {
    std::size_t count = 0;
    each_unstaged(state, desired_entities, [&](const auto &, const auto *, const auto *) { ++count; });
    return count;
}

namespace {

// The last view of each library a reader asked for; its desired entities
// are built only when a reader needs them (the status does not).
struct KnownView {
    std::weak_ptr<::vocabulary::VocabularyV2Repository> repository;
    std::uint64_t revision = 0;
    std::shared_ptr<const VocabularySnapshot> snapshot;
    std::shared_ptr<const EntityMap> desired;
};
std::mutex VIEWS_MUTEX;
std::vector<KnownView> VIEWS;  // under VIEWS_MUTEX; one per library

// A full library's snapshot and desired entities take about as long to
// free as to build: what a reader replaces is freed on the blocking pool,
// not in the time of the reader (the status the page waits for).
template <class T>
void free_later(T value) {
    (void)platform::runtime::spawn_blocking(platform::runtime::process_runtime(),
                                            [held = std::move(value)]() mutable { T gone = std::move(held); });
}

void keep_view(const ::vocabulary::RepositoryRef &repository, KnownView view) {
    std::vector<KnownView> replaced;
    {
        std::lock_guard lock(VIEWS_MUTEX);
        for (auto known = VIEWS.begin(); known != VIEWS.end();) {
            const auto held = known->repository.lock();
            if (!held || held == repository) {
                replaced.push_back(std::move(*known));
                known = VIEWS.erase(known);
            } else {
                ++known;
            }
        }
        VIEWS.push_back(std::move(view));
    }
    free_later(std::move(replaced));
}

std::optional<KnownView> known_view(const ::vocabulary::RepositoryRef &repository, std::uint64_t revision) {
    std::lock_guard lock(VIEWS_MUTEX);
    for (const auto &known : VIEWS)
        if (known.repository.lock() == repository && known.revision == revision) return known;
    return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<const VocabularySnapshot>> library_snapshot(const ::vocabulary::RepositoryRef &repository) {
    auto revision = repository->revision();
    if (!revision) return std::unexpected(revision.error());
    if (auto known = known_view(repository, *revision)) return known->snapshot;
    auto snapshot = repository->snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    auto shared = std::make_shared<const VocabularySnapshot>(std::move(*snapshot));
    keep_view(repository, {repository, shared->revision, shared, nullptr});
    return shared;
}

Result<LibraryView> library_view(const ::vocabulary::RepositoryRef &repository) {
    auto snapshot = library_snapshot(repository);
    if (!snapshot) return std::unexpected(snapshot.error());
    return library_view_of(repository, std::move(*snapshot));
}

LibraryView library_view_of(const ::vocabulary::RepositoryRef &repository,
                            std::shared_ptr<const VocabularySnapshot> snapshot) {
    if (auto known = known_view(repository, snapshot->revision);
        known && known->snapshot == snapshot && known->desired)
        return LibraryView{known->snapshot, known->desired};
    LibraryView view{std::move(snapshot), nullptr};
    view.desired = std::make_shared<const EntityMap>(desired(*view.snapshot));
    keep_view(repository, {repository, view.snapshot->revision, view.snapshot, view.desired});
    return view;
}

LibraryView library_view_of(const ::vocabulary::RepositoryRef &repository, VocabularySnapshot snapshot) {
    return library_view_of(repository, std::make_shared<const VocabularySnapshot>(std::move(snapshot)));
}

std::vector<std::string> prunable_acknowledged(const SyncState &state, const VocabularySnapshot &snapshot) {
    std::vector<std::string> gone;
    const auto &held = state.acknowledged;
    if (std::none_of(held.begin(), held.end(), [](const auto &entry) { return entry.second.deleted; })) return gone;
    std::unordered_set<std::string_view> in_library;
    for (const auto &term : snapshot.terms) in_library.insert(term.id);
    for (const auto &rule : snapshot.rules) in_library.insert(rule.id);
    for (const auto &profile : snapshot.profiles) in_library.insert(profile.id);
    for (const auto &item : snapshot.deleted_items) in_library.insert(item.id);
    const auto pending = pending_ids(state);
    for (const auto &[id, acknowledged] : held)
        if (acknowledged.deleted && !in_library.contains(id) && !pending.contains(id) && !state.conflicts.contains(id))
            gone.push_back(id);
    return gone;
}

// ---- status ----------------------------------------------------------------

VocabularySyncStatus status(const std::optional<std::string> &account_id, const SyncState &state,
                            const std::optional<VocabularySnapshot> &snapshot) {
    VocabularySyncStatus out;
    if (snapshot) {
        // Counted, not staged into a copy: the same operations, without
        // copying a state that may hold tens of thousands of entities.
        out.pending = state.pending.size() + unstaged_count(state, desired(*snapshot));
    } else {
        out.pending = state.pending.size();
    }
    for (const auto &[id, conflict] : state.conflicts) out.conflicts.push_back(conflict);
    out.authenticated = account_id.has_value();
    out.account_id = account_id;
    out.enabled = state.enabled;
    out.last_synced_at = state.last_synced_at;
    out.set_aside = state.set_aside.size();
    return out;
}

namespace {

// A snapshot's records by id, for the desired entity of one id without
// building them all.
struct LibraryIndex {
    std::unordered_map<std::string_view, const quillory_contracts::VocabularyTerm *> terms;
    std::unordered_map<std::string_view, const quillory_contracts::VocabularyRule *> rules;
    std::unordered_map<std::string_view, const quillory_contracts::VocabularyProfile *> profiles;
    // Term id -> rules naming it: (paused legacy ones, all others).
    std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> naming;

    explicit LibraryIndex(const VocabularySnapshot &snapshot) {
        for (const auto &term : snapshot.terms) terms.insert_or_assign(term.id, &term);
        for (const auto &rule : snapshot.rules) {
            rules.insert_or_assign(rule.id, &rule);
            if (rule.term_id) {
                auto &count = naming[*rule.term_id];
                ++(paused_legacy(rule) ? count.first : count.second);
            }
        }
        for (const auto &profile : snapshot.profiles) profiles.insert_or_assign(profile.id, &profile);
    }

    // desired(snapshot) at `id`, the same choices in the same order.
    std::optional<SyncEntity> desired_at(std::string_view id) const {
        if (const auto profile = profiles.find(id); profile != profiles.end()) return profile_entity(*profile->second);
        if (const auto rule = rules.find(id); rule != rules.end() && !paused_legacy(*rule->second))
            return rule_entity(*rule->second);
        const auto term = terms.find(id);
        if (term == terms.end()) return std::nullopt;
        const auto named = naming.find(id);
        if (!term->second->enabled && named != naming.end() && named->second.first > 0 && named->second.second == 0)
            return std::nullopt;
        return term_entity(*term->second);
    }
};

// desired(snapshot) at one id by looking through the lists: for the few
// ids an edit changed, cheaper than indexing the whole library.
struct LibraryScan {
    const VocabularySnapshot &snapshot;

    std::optional<SyncEntity> desired_at(std::string_view id) const {
        for (auto profile = snapshot.profiles.rbegin(); profile != snapshot.profiles.rend(); ++profile)
            if (profile->id == id) return profile_entity(*profile);
        for (auto rule = snapshot.rules.rbegin(); rule != snapshot.rules.rend(); ++rule)
            if (rule->id == id && !paused_legacy(*rule)) return rule_entity(*rule);
        const auto term = std::find_if(snapshot.terms.rbegin(), snapshot.terms.rend(),
                                       [&](const auto &candidate) { return candidate.id == id; });
        if (term == snapshot.terms.rend()) return std::nullopt;
        if (!term->enabled) {
            std::size_t paused = 0, other = 0;
            for (const auto &rule : snapshot.rules)
                if (rule.term_id == id) ++(paused_legacy(rule) ? paused : other);
            if (paused > 0 && other == 0) return std::nullopt;
        }
        return term_entity(*term);
    }
};

constexpr std::size_t SCANNED_IDS = 16;

// The ids whose desired entity may differ between two snapshots whose lists
// hold the same ids in the same places, save for records added or removed
// at their ends (an edit, an added word); none when they moved otherwise.
std::optional<std::unordered_set<std::string>> changed_in_place(const VocabularySnapshot &before,
                                                                const VocabularySnapshot &after) {
    std::unordered_set<std::string> out;
    const auto walk = [&](const auto &old_list, const auto &new_list, auto &&also) {
        const std::size_t common = std::min(old_list.size(), new_list.size());
        for (std::size_t i = 0; i < common; ++i) {
            if (old_list[i].id != new_list[i].id) return false;
            if (!(old_list[i] == new_list[i])) {
                out.insert(new_list[i].id);
                also(old_list[i]);
                also(new_list[i]);
            }
        }
        for (const auto *list : {&old_list, &new_list})
            for (std::size_t i = common; i < list->size(); ++i) {
                out.insert((*list)[i].id);
                also((*list)[i]);
            }
        return out.size() <= SCANNED_IDS;
    };
    const auto nothing = [](const auto &) {};
    // Whether a word is synced at all depends on the rules that name it.
    const auto words = [&](const quillory_contracts::VocabularyRule &rule) {
        if (rule.term_id) out.insert(*rule.term_id);
    };
    if (!walk(before.terms, after.terms, nothing) || !walk(before.profiles, after.profiles, nothing) ||
        !walk(before.rules, after.rules, words) || out.size() > SCANNED_IDS)
        return std::nullopt;
    return out;
}

// Ids whose desired entity may differ between two snapshots.
std::unordered_set<std::string> changed_ids(const LibraryIndex &before, const LibraryIndex &after) {
    std::unordered_set<std::string> out;
    const auto compare = [&](const auto &old_records, const auto &new_records, auto &&also) {
        for (const auto &[id, record] : new_records) {
            const auto old_record = old_records.find(id);
            if (old_record == old_records.end() || !(*old_record->second == *record)) {
                out.emplace(id);
                also(*record);
                if (old_record != old_records.end()) also(*old_record->second);
            }
        }
        for (const auto &[id, record] : old_records)
            if (!new_records.contains(id)) {
                out.emplace(id);
                also(*record);
            }
    };
    const auto nothing = [](const auto &) {};
    compare(before.terms, after.terms, nothing);
    compare(before.profiles, after.profiles, nothing);
    // Whether a word is synced at all depends on the rules that name it.
    compare(before.rules, after.rules, [&](const quillory_contracts::VocabularyRule &rule) {
        if (rule.term_id) out.insert(*rule.term_id);
    });
    return out;
}

// Ids whose staging may differ between two states: their cloud version,
// whether they are in conflict, whether an operation is pending for them.
std::unordered_set<std::string> changed_ids(const SyncState &before, const SyncState &after) {
    std::unordered_set<std::string> out;
    auto old_entry = before.acknowledged.begin();
    auto new_entry = after.acknowledged.begin();
    while (old_entry != before.acknowledged.end() || new_entry != after.acknowledged.end()) {
        if (new_entry == after.acknowledged.end() ||
            (old_entry != before.acknowledged.end() && old_entry->first < new_entry->first)) {
            out.insert((old_entry++)->first);
        } else if (old_entry == before.acknowledged.end() || new_entry->first < old_entry->first) {
            out.insert((new_entry++)->first);
        } else {
            if (!(old_entry->second == new_entry->second)) out.insert(old_entry->first);
            ++old_entry;
            ++new_entry;
        }
    }
    for (const auto &[id, conflict] : before.conflicts)
        if (!after.conflicts.contains(id)) out.insert(id);
    for (const auto &[id, conflict] : after.conflicts)
        if (!before.conflicts.contains(id)) out.insert(id);
    if (before.pending != after.pending) {
        for (const auto &operation : before.pending) out.insert(operation.entity_id);
        for (const auto &operation : after.pending) out.insert(operation.entity_id);
    }
    return out;
}

// Whether `id` would be staged: stage_pending's test for one id.
template <class Library>
bool unstaged(const SyncState &state, const std::unordered_set<std::string> &pending, const Library &library,
              const std::string &id) {
    if (pending.contains(id) || state.conflicts.contains(id)) return false;
    const auto local = library.desired_at(id);
    const auto cloud = state.acknowledged.find(id);
    return !same_content(local ? &*local : nullptr, cloud == state.acknowledged.end() ? nullptr : &cloud->second);
}

// The count for the last state and snapshot asked about, with what the next
// count needs to start from them.
struct KnownCount {
    std::shared_ptr<const SyncState> state;
    std::shared_ptr<const VocabularySnapshot> snapshot;
    std::shared_ptr<const LibraryIndex> index;  // of `snapshot`, built on first need
    std::size_t count = 0;
};
std::mutex COUNT_MUTEX;
KnownCount COUNT;  // under COUNT_MUTEX
constexpr std::size_t INCREMENTAL_COUNT_LIMIT = 2'000;

}  // namespace

std::size_t unstaged_count(const std::shared_ptr<const SyncState> &state,
                           const std::shared_ptr<const VocabularySnapshot> &snapshot,
                           const std::function<std::shared_ptr<const EntityMap>()> &desired_entities) {
    KnownCount known;
    {
        std::lock_guard lock(COUNT_MUTEX);
        known = COUNT;
    }
    if (known.state == state && known.snapshot == snapshot) return known.count;
    std::size_t count = 0;
    std::shared_ptr<const LibraryIndex> index;
    // A change of most of a state (a first upload's commit) is counted
    // faster whole than entity by entity.
    std::optional<std::unordered_set<std::string>> state_changes;
    if (known.state && known.snapshot && known.state != state) {
        state_changes = changed_ids(*known.state, *state);
        if (state_changes->size() > INCREMENTAL_COUNT_LIMIT) state_changes.reset();
    }
    if (known.state && known.snapshot && (known.state == state || state_changes)) {
        // From the last count, over what changed since: a few entities
        // after an edit or a commit, not the whole library.
        count = known.count;
        const auto indexed = [&]() -> const LibraryIndex & {
            if (!known.index) known.index = std::make_shared<const LibraryIndex>(*known.snapshot);
            return *known.index;
        };
        if (state_changes) {
            const auto old_pending = pending_ids(*known.state), new_pending = pending_ids(*state);
            const auto recount = [&](const auto &library) {
                for (const auto &id : *state_changes) {
                    count -= unstaged(*known.state, old_pending, library, id);
                    count += unstaged(*state, new_pending, library, id);
                }
            };
            if (state_changes->size() <= SCANNED_IDS) {
                recount(LibraryScan{*known.snapshot});
            } else {
                recount(indexed());
            }
        }
        index = known.index;
        if (known.snapshot != snapshot) {
            const auto pending = pending_ids(*state);
            if (auto changes = changed_in_place(*known.snapshot, *snapshot)) {
                index = nullptr;
                for (const auto &id : *changes) {
                    count -= unstaged(*state, pending, LibraryScan{*known.snapshot}, id);
                    count += unstaged(*state, pending, LibraryScan{*snapshot}, id);
                }
            } else {
                index = std::make_shared<const LibraryIndex>(*snapshot);
                for (const auto &id : changed_ids(indexed(), *index)) {
                    count -= unstaged(*state, pending, indexed(), id);
                    count += unstaged(*state, pending, *index, id);
                }
            }
        }
    } else {
        count = unstaged_count(*state, *desired_entities());
    }
    KnownCount replaced;
    {
        std::lock_guard lock(COUNT_MUTEX);
        replaced = std::exchange(COUNT, KnownCount{state, snapshot, std::move(index), count});
    }
    free_later(std::pair(std::move(replaced), std::move(known)));
    return count;
}

void remember_unstaged_count(const std::shared_ptr<const SyncState> &state, const LibraryView &library,
                             std::size_t count) {
    KnownCount replaced;
    {
        std::lock_guard lock(COUNT_MUTEX);
        replaced = std::exchange(COUNT, KnownCount{state, library.snapshot, nullptr, count});
    }
    free_later(std::move(replaced));
}

VocabularySyncStatus status(const std::optional<std::string> &account_id,
                            const std::shared_ptr<const SyncState> &state,
                            const std::shared_ptr<const VocabularySnapshot> &snapshot,
                            const std::function<std::shared_ptr<const EntityMap>()> &desired_entities) {
    VocabularySyncStatus out = status(account_id, *state, std::nullopt);
    out.pending = state->pending.size() + unstaged_count(state, snapshot, desired_entities);
    return out;
}


}  // namespace commands::vocabulary_sync
