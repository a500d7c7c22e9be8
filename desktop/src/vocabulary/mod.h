#pragma once
// The registry of dictionary libraries: one for the signed-out user, one per
// signed-in account, each opened at most once per process and shared until
// exit; and which of them is active. Also the dictionary's entry records of
// earlier versions, the one-step acceptance of a suggestion and the
// forgetting of deleted history across every library on disk.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "detection/suggestions.h"
#include "platform/json/record.h"
#include "vocabulary/v2.h"

namespace vocabulary {

// How an entry of earlier versions was once detected automatically.
struct AutoDetectedMetadata {
    detection::suggestions::SuggestionReason source_reason = detection::suggestions::SuggestionReason::frequent_unknown_term;
    float source_confidence = 0.0f;
    std::uint32_t source_occurrence_count = 0;
    std::string reviewed_at;
    bool operator==(const AutoDetectedMetadata&) const = default;
};

inline auto json_schema(platform::json::Tag<AutoDetectedMetadata>) {
    using namespace platform::json;
    using M = AutoDetectedMetadata;
    return record<M>("AutoDetectedMetadata",
        field("sourceReason", &M::source_reason),
        field("sourceConfidence", &M::source_confidence),
        field("sourceOccurrenceCount", &M::source_occurrence_count),
        field("reviewedAt", &M::reviewed_at));
}

// One correction entry as earlier versions stored it, and as the legacy
// entry commands still show it.
struct VocabularyEntry {
    std::string id;
    std::string original;
    std::string replacement;
    std::optional<std::string> category;
    std::optional<AutoDetectedMetadata> auto_detected_metadata;
    std::optional<std::string> audit_reviewed_at;
    std::string created_at;
    std::string updated_at;
    bool operator==(const VocabularyEntry&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyEntry>) {
    using namespace platform::json;
    using E = VocabularyEntry;
    return record<E>("VocabularyEntry",
        field("id", &E::id),
        field("original", &E::original),
        field("replacement", &E::replacement),
        nullable("category", &E::category),
        nullable("autoDetectedMetadata", &E::auto_detected_metadata),
        nullable("auditReviewedAt", &E::audit_reviewed_at),
        field("createdAt", &E::created_at),
        field("updatedAt", &E::updated_at));
}

struct VocabularyAuditItem {
    VocabularyEntry entry;
    std::string risk;
    std::string reason;
    bool operator==(const VocabularyAuditItem&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyAuditItem>) {
    using namespace platform::json;
    return record<VocabularyAuditItem>("VocabularyAuditItem",
        field("entry", &VocabularyAuditItem::entry),
        field("risk", &VocabularyAuditItem::risk),
        field("reason", &VocabularyAuditItem::reason));
}

struct VocabularyAuditSummaryItem {
    std::string risk;
    std::string reason;
    std::uint32_t count = 0;
    bool operator==(const VocabularyAuditSummaryItem&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyAuditSummaryItem>) {
    using namespace platform::json;
    return record<VocabularyAuditSummaryItem>("VocabularyAuditSummaryItem",
        field("risk", &VocabularyAuditSummaryItem::risk),
        field("reason", &VocabularyAuditSummaryItem::reason),
        field("count", &VocabularyAuditSummaryItem::count));
}

using RepositoryRef = std::shared_ptr<VocabularyV2Repository>;

// The active library: the selected account's, else the signed-out one.
std::expected<RepositoryRef, std::string> v2_repository();
std::expected<RepositoryRef, std::string> local_v2_repository();
std::expected<RepositoryRef, std::string> v2_repository_for_account(const std::string& account_id);
std::expected<void, std::string> select_vocabulary_account(const std::optional<std::string>& account_id);
std::expected<std::optional<std::string>, std::string> selected_vocabulary_account();

// Lower-case hexadecimal SHA-256 of the account id: its library's folder name.
std::string account_folder_name(const std::string& account_id);
// "quillory"/"vocabulary-accounts"/<folder>/"vocabulary-v2.sqlite3" below `data_dir`.
std::filesystem::path account_database_path(const std::filesystem::path& data_dir, const std::string& account_id);
// "quillory"/"vocabulary-v2.sqlite3" below `data_dir`.
std::filesystem::path local_database_path(const std::filesystem::path& data_dir);

// Accepts the suggestion `id` with `replacement` in the active library and
// answers the correction it became.
std::expected<VocabularyEntry, std::string> accept_suggestion(const std::string& id, const std::string& replacement);

// Removes the learning evidence of the history record `history_id` (of all
// history when none) from the library in `folder` and every account library
// below it, and blanks the legacy learning files there. Libraries of
// accounts that are not signed in are reached through their folders.
std::expected<void, std::string> forget_history_in(const std::filesystem::path& folder,
                                                   const std::optional<std::string>& history_id);

}  // namespace vocabulary
