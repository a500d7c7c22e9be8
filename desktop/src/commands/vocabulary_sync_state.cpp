// The sync state file, the staging of local changes and the status record.
#include "commands/vocabulary_sync.h"

#include "platform/json/document.h"
#include "platform/json/errors.h"
#include "platform/json/writer.h"
#include "platform/util/crypto.h"
#include "platform/util/uuid.h"
#include "platform/util/xdg.h"
#include "storage/io.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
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
    return state;
}

bool within_entry_limit(const SyncState &state) {
    return state.acknowledged.size() <= STATE_ENTRY_LIMIT && state.pending.size() <= STATE_ENTRY_LIMIT &&
           state.conflicts.size() <= STATE_ENTRY_LIMIT;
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

Result<SyncState> load_state(const fs::path &path) {
    struct stat followed {};
    if (::stat(path.c_str(), &followed) != 0) return SyncState{};
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return std::unexpected(std::string(PRIVATE_ERROR));
    if (S_ISLNK(own.st_mode) || static_cast<std::uint64_t>(own.st_size) > STATE_FILE_LIMIT)
        return std::unexpected(std::string(NEEDS_RECOVERY));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(PRIVATE_ERROR));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::string(PRIVATE_ERROR));
    auto state = parse_state(text);
    if (!state) return state;
    if (state->version != 1 || !within_entry_limit(*state)) return std::unexpected(std::string(NEEDS_RECOVERY));
    return state;
}

Result<void> save_state(const fs::path &path, const SyncState &state) {
    auto text = state_text(state);
    if (!text) return std::unexpected(text.error());
    // One limit for reading and writing: a file saved here always loads.
    if (text->size() > STATE_FILE_LIMIT || !within_entry_limit(state))
        return std::unexpected(std::string(CAPACITY_REACHED));
    if (auto written = storage::io::write_atomic(path, *text, true); !written)
        return std::unexpected(private_error(written.error()));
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

namespace {
bool same_entity_content(const SyncEntity *a, const SyncEntity *b) {
    const bool a_deleted = !a || a->deleted;
    const bool b_deleted = !b || b->deleted;
    if (a_deleted || b_deleted) return a_deleted && b_deleted;
    return a->kind == b->kind && same_json(a->data, b->data);
}
}  // namespace

bool same_content(const std::optional<SyncEntity> &a, const std::optional<SyncEntity> &b) {
    return same_entity_content(a ? &*a : nullptr, b ? &*b : nullptr);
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
        if (same_entity_content(l, r)) continue;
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

void prune_acknowledged(SyncState &state, const VocabularySnapshot &snapshot) {
    std::unordered_set<std::string> in_library;
    for (const auto &term : snapshot.terms) in_library.insert(term.id);
    for (const auto &rule : snapshot.rules) in_library.insert(rule.id);
    for (const auto &profile : snapshot.profiles) in_library.insert(profile.id);
    for (const auto &item : snapshot.deleted_items) in_library.insert(item.id);
    const auto pending = pending_ids(state);
    std::erase_if(state.acknowledged, [&](const auto &entry) {
        const auto &[id, acknowledged] = entry;
        return acknowledged.deleted && !in_library.contains(id) && !pending.contains(id) &&
               !state.conflicts.contains(id);
    });
}

// ---- status ----------------------------------------------------------------

VocabularySyncStatus status(const std::optional<std::string> &account_id, const SyncState &state,
                            const std::optional<VocabularySnapshot> &snapshot) {
    VocabularySyncStatus out;
    if (snapshot) {
        // Counted, not staged into a copy: the same operations, without
        // copying a state that may hold tens of thousands of entities.
        std::uint64_t staged = 0;
        each_unstaged(state, desired(*snapshot), [&](const auto &, const auto *, const auto *) { ++staged; });
        out.pending = state.pending.size() + staged;
    } else {
        out.pending = state.pending.size();
    }
    for (const auto &[id, conflict] : state.conflicts) out.conflicts.push_back(conflict);
    out.authenticated = account_id.has_value();
    out.account_id = account_id;
    out.enabled = state.enabled;
    out.last_synced_at = state.last_synced_at;
    return out;
}

}  // namespace commands::vocabulary_sync
