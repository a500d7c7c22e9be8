// The sync state file (and this process's memory of each file it read or
// wrote), the staging of local changes against a library view kept while
// the library's revision stands, and the status record.
#include "commands/vocabulary_sync.h"

#include "platform/json/document.h"
#include "platform/json/errors.h"
#include "platform/json/writer.h"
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

nlohmann::ordered_json scope_data(const quillory_contracts::VocabularyScope &scope) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["language"] = scope.language ? nlohmann::ordered_json(*scope.language) : nlohmann::ordered_json(nullptr);
    out["profileId"] = scope.profile_id ? nlohmann::ordered_json(*scope.profile_id) : nlohmann::ordered_json(nullptr);
    return out;
}

// What tells one version of a file from another: a durable write renames a
// new file over the old one, so its inode changes even when size and times
// do not.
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

// The last state each file was read or written with in this process, or
// that a run made it hold meanwhile (remember_state).
struct Remembered {
    FileStamp stamp;
    std::shared_ptr<const SyncState> state;
    // The time of a later run that had nothing else to record.
    std::optional<std::string> synced_at;
};
std::mutex STATES_MUTEX;
std::unordered_map<std::string, Remembered> STATES;  // under STATES_MUTEX
// The state each file is being written with: encoding and writing a full
// library's state takes a while, and a reader meanwhile (the status asked
// during a run's last write) gets it from here instead of reading the file
// that is being replaced.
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

void remember(const fs::path &path, const FileStamp &stamp, std::shared_ptr<const SyncState> state) {
    std::lock_guard lock(STATES_MUTEX);
    STATES.insert_or_assign(path.native(), Remembered{stamp, std::move(state), std::nullopt});
}

// A file read soon after its last change may still change within the same
// tick of the file system's clock, keeping its size and times: only what
// this process wrote itself (a new file renamed into place), or read when it
// had been left alone for two seconds, is known by its stamp.
bool settled(const FileStamp &stamp) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - stamp.modified.tv_sec >= 2 && now.tv_sec - stamp.changed.tv_sec >= 2;
}

std::shared_ptr<const SyncState> remembered(const fs::path &path, const FileStamp &stamp) {
    std::lock_guard lock(STATES_MUTEX);
    const auto found = STATES.find(path.native());
    if (found == STATES.end() || !(found->second.stamp == stamp)) return nullptr;
    return found->second.state;
}

}  // namespace

Result<std::string> state_text(const SyncState &state) {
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
        // Only when there is something: a file without it is the same
        // bytes every version writes.
        if (!state.set_aside.empty()) {
            out.key("setAside");
            write_map(out, state.set_aside);
        }
        if (!state.waiting.empty()) {
            out.key("waiting");
            write_map(out, state.waiting);
        }
        out.end_object();
        return out.take();
    } catch (const std::exception &error) {
        return std::unexpected(private_error(error));
    }
}

Result<SyncState> parse_state(std::string_view text) {
    auto node = json::parse(text, json::Unreadable::keep_in_place);
    if (!node) return std::unexpected(private_error(node.error()));
    try {
        return read_state(*node);
    } catch (const json::ReadFailure &failure) {
        return std::unexpected(private_error(failure));
    } catch (const std::exception &error) {
        return std::unexpected(private_error(error));
    }
}

Result<fs::path> state_path(const std::string &account_id) {
    if (!platform::util::Uuid::parse(account_id)) return std::unexpected(std::string(INVALID_ACCOUNT));
    const std::string digest = platform::util::sha256_hex(account_id);
    auto data = platform::util::xdg::data_dir();
    if (!data) return std::unexpected(std::string(STORAGE_UNAVAILABLE));
    return *data / "quillory" / "vocabulary-accounts" / digest / "sync-state.json";
}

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
    const FileStamp stamp = stamp_of(own);
    if (auto known = remembered(path, stamp)) return known;
    // A folder, a device or a failing disk at the path is unreadable, like
    // any other failure to read it.
    auto text = storage::io::read_file_capped(path, STATE_FILE_LIMIT);
    if (!text) {
        if (text.error().kind == storage::io::ErrorKind::InvalidInput && text.error().text.starts_with("file is larger"))
            return std::unexpected(std::string(NEEDS_RECOVERY));
        return std::unexpected(private_error(text.error()));
    }
    auto state = parse_state(*text);
    if (!state) return std::unexpected(state.error());
    if (state->version != 1 || !within_entry_limit(*state)) return std::unexpected(std::string(NEEDS_RECOVERY));
    auto shared = std::make_shared<const SyncState>(std::move(*state));
    if (S_ISREG(own.st_mode) && settled(stamp)) remember(path, stamp, shared);
    return shared;
}

Result<SyncState> load_state(const fs::path &path) {
    auto shared = load_shared(path);
    if (!shared) return std::unexpected(shared.error());
    SyncState state = **shared;
    state.last_synced_at = last_synced_at(path, **shared);
    return state;
}

void remember_sync_time(const fs::path &path, std::string time) {
    const auto stamp = current_stamp(path);
    std::lock_guard lock(STATES_MUTEX);
    const auto found = STATES.find(path.native());
    if (stamp && found != STATES.end() && found->second.stamp == *stamp) found->second.synced_at = std::move(time);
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
    auto text = state_text(*state);
    if (!text) return std::unexpected(text.error());
    // One limit for reading and writing: a file saved here always loads.
    if (text->size() > STATE_FILE_LIMIT || !within_entry_limit(*state))
        return std::unexpected(std::string(CAPACITY_REACHED));
    if (auto written = storage::io::write_atomic(path, *text, true); !written)
        return std::unexpected(private_error(written.error()));
    if (const auto stamp = current_stamp(path)) {
        remember(path, *stamp, std::move(state));
    } else {
        forget_state(path);
    }
    return {};
}

Result<void> save_state(const fs::path &path, const SyncState &state) {
    return save_shared(path, std::make_shared<const SyncState>(state));
}

void remember_state(const fs::path &path, std::shared_ptr<const SyncState> state) {
    if (const auto stamp = current_stamp(path)) {
        remember(path, *stamp, std::move(state));
    }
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
    const std::string base = "sync-state.damaged-" + time;
    fs::path aside = path.parent_path() / (base + ".json");
    for (int n = 1; n < 100 && ::lstat(aside.c_str(), &own) == 0; ++n)
        aside = path.parent_path() / (base + "-" + std::to_string(n) + ".json");
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(std::string(PRIVATE_ERROR));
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

EntityMap desired(const VocabularySnapshot &snapshot) {
    const auto paused_legacy = [](const quillory_contracts::VocabularyRule &rule) {
        return !rule.enabled && rule.provenance.starts_with("legacy-");
    };
    std::unordered_set<std::string> paused_only;  // L
    std::unordered_set<std::string> named;        // K
    for (const auto &rule : snapshot.rules) {
        if (!rule.term_id) continue;
        (paused_legacy(rule) ? paused_only : named).insert(*rule.term_id);
    }
    EntityMap out;
    for (const auto &term : snapshot.terms) {
        if (!term.enabled && paused_only.contains(term.id) && !named.contains(term.id)) continue;
        nlohmann::ordered_json data = nlohmann::ordered_json::object();
        data["preferredSpelling"] = term.preferred_spelling;
        data["category"] = term.category ? nlohmann::ordered_json(*term.category) : nlohmann::ordered_json(nullptr);
        data["scope"] = scope_data(term.scope);
        data["enabled"] = term.enabled;
        data["recognitionHint"] = term.recognition_hint;
        data["priority"] = term.priority;
        out.insert_or_assign(term.id, entity(term.id, "term", std::move(data)));
    }
    for (const auto &rule : snapshot.rules) {
        if (paused_legacy(rule)) continue;
        nlohmann::ordered_json data = nlohmann::ordered_json::object();
        data["termId"] = rule.term_id ? nlohmann::ordered_json(*rule.term_id) : nlohmann::ordered_json(nullptr);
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
        out.insert_or_assign(rule.id, entity(rule.id, "rule", std::move(data)));
    }
    for (const auto &profile : snapshot.profiles) {
        nlohmann::ordered_json data = nlohmann::ordered_json::object();
        data["name"] = profile.name;
        out.insert_or_assign(profile.id, entity(profile.id, "profile", std::move(data)));
    }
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

// The last view of each library a reader asked for.
struct KnownView {
    std::weak_ptr<::vocabulary::VocabularyV2Repository> repository;
    std::uint64_t revision = 0;
    LibraryView view;
};
std::mutex VIEWS_MUTEX;
std::vector<KnownView> VIEWS;  // under VIEWS_MUTEX; one per library

LibraryView keep_view(const ::vocabulary::RepositoryRef &repository, VocabularySnapshot snapshot) {
    const std::uint64_t revision = snapshot.revision;
    auto entities = std::make_shared<const EntityMap>(desired(snapshot));
    LibraryView view{std::make_shared<const VocabularySnapshot>(std::move(snapshot)), std::move(entities)};
    std::lock_guard lock(VIEWS_MUTEX);
    std::erase_if(VIEWS, [&](const KnownView &known) {
        const auto held = known.repository.lock();
        return !held || held == repository;
    });
    VIEWS.push_back({repository, revision, view});
    return view;
}

}  // namespace

Result<LibraryView> library_view(const ::vocabulary::RepositoryRef &repository) {
    auto revision = repository->revision();
    if (!revision) return std::unexpected(revision.error());
    {
        std::lock_guard lock(VIEWS_MUTEX);
        for (const auto &known : VIEWS)
            if (known.repository.lock() == repository && known.revision == *revision) return known.view;
    }
    auto snapshot = repository->snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    return keep_view(repository, std::move(*snapshot));
}

LibraryView library_view_of(const ::vocabulary::RepositoryRef &repository, VocabularySnapshot snapshot) {
    return keep_view(repository, std::move(snapshot));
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
// The last count of unstaged entities, for the state and view it was made of.
struct KnownCount {
    std::weak_ptr<const SyncState> state;
    std::weak_ptr<const EntityMap> desired;
    std::size_t count = 0;
};
std::mutex COUNT_MUTEX;
KnownCount COUNT;  // under COUNT_MUTEX
}  // namespace

std::size_t unstaged_count(const std::shared_ptr<const SyncState> &state,
                           const std::shared_ptr<const EntityMap> &desired_entities) {
    {
        std::lock_guard lock(COUNT_MUTEX);
        if (COUNT.state.lock() == state && COUNT.desired.lock() == desired_entities) return COUNT.count;
    }
    const std::size_t count = unstaged_count(*state, *desired_entities);
    remember_unstaged_count(state, desired_entities, count);
    return count;
}

void remember_unstaged_count(const std::shared_ptr<const SyncState> &state,
                             const std::shared_ptr<const EntityMap> &desired_entities, std::size_t count) {
    std::lock_guard lock(COUNT_MUTEX);
    COUNT = {state, desired_entities, count};
}

VocabularySyncStatus status(const std::optional<std::string> &account_id,
                            const std::shared_ptr<const SyncState> &state, const LibraryView &library) {
    VocabularySyncStatus out = status(account_id, *state, std::nullopt);
    out.pending = state->pending.size() + unstaged_count(state, library.desired);
    return out;
}

}  // namespace commands::vocabulary_sync
