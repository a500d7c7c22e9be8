#pragma once
// The synchronisation of the dictionary with the account's cloud copy
// (module vocabulary_sync): entities as the sync service holds them,
// conflicts, and the sync state for the page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/record.h"

namespace quillory_contracts {

// Every member is required and members it does not list are refused. "data"
// is any JSON value (null given explicitly) and is written back as read.
struct SyncEntity {
    std::string entity_id;
    std::string kind;  // "term", "rule" or "profile"; other kinds still read
    std::uint32_t revision = 0;
    bool deleted = false;
    nlohmann::ordered_json data;
    std::string updated_at;
    std::string cursor;
    bool operator==(const SyncEntity&) const = default;
};

inline auto json_schema(platform::json::Tag<SyncEntity>) {
    using namespace platform::json;
    return strict_record<SyncEntity>("SyncEntity",
        field("entityId", &SyncEntity::entity_id),
        field("kind", &SyncEntity::kind),
        field("revision", &SyncEntity::revision),
        field("deleted", &SyncEntity::deleted),
        field("data", &SyncEntity::data),
        field("updatedAt", &SyncEntity::updated_at),
        field("cursor", &SyncEntity::cursor));
}

struct SyncConflict {
    std::string entity_id;
    std::optional<SyncEntity> local;
    std::optional<SyncEntity> remote;
    bool operator==(const SyncConflict&) const = default;
};

inline auto json_schema(platform::json::Tag<SyncConflict>) {
    using namespace platform::json;
    return record<SyncConflict>("SyncConflict",
        field("entityId", &SyncConflict::entity_id),
        nullable("local", &SyncConflict::local),
        nullable("remote", &SyncConflict::remote));
}

struct VocabularySyncStatus {
    bool authenticated = false;
    std::optional<std::string> account_id;
    bool enabled = false;
    std::uint64_t pending = 0;
    std::vector<SyncConflict> conflicts;
    std::optional<std::string> last_synced_at;
    std::optional<std::string> error;
    // Entities from the cloud this device could not take (an id that is no
    // UUID, an unknown kind, data that is no valid record): passed over so
    // the rest keeps syncing.
    std::uint64_t set_aside = 0;
    bool operator==(const VocabularySyncStatus&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularySyncStatus>) {
    using namespace platform::json;
    return record<VocabularySyncStatus>("VocabularySyncStatus",
        field("authenticated", &VocabularySyncStatus::authenticated),
        nullable("accountId", &VocabularySyncStatus::account_id),
        field("enabled", &VocabularySyncStatus::enabled),
        field("pending", &VocabularySyncStatus::pending),
        field("conflicts", &VocabularySyncStatus::conflicts),
        nullable("lastSyncedAt", &VocabularySyncStatus::last_synced_at),
        nullable("error", &VocabularySyncStatus::error),
        defaulted("setAside", &VocabularySyncStatus::set_aside, std::uint64_t{0}));
}

struct VocabularySyncEnablePreview {
    std::uint64_t local_term_count = 0;
    std::uint64_t local_rule_count = 0;
    std::uint64_t local_profile_count = 0;
    bool operator==(const VocabularySyncEnablePreview&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularySyncEnablePreview>) {
    using namespace platform::json;
    return record<VocabularySyncEnablePreview>("VocabularySyncEnablePreview",
        field("localTermCount", &VocabularySyncEnablePreview::local_term_count),
        field("localRuleCount", &VocabularySyncEnablePreview::local_rule_count),
        field("localProfileCount", &VocabularySyncEnablePreview::local_profile_count));
}

}  // namespace quillory_contracts
