#pragma once
// The dictionary in the language of earlier versions: a flat list of
// correction entries over the rules of the active library, with review
// operations. Nothing is kept here: every operation reads the active library
// afresh and changes it only through its mutations.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vocabulary/mod.h"

namespace vocabulary::compat {

// Also read as the array [original, replacement, category].
struct UpsertVocabularyInput {
    std::string original;
    std::string replacement;
    std::optional<std::string> category;
};

inline auto json_schema(platform::json::Tag<UpsertVocabularyInput>) {
    using namespace platform::json;
    return record<UpsertVocabularyInput>("UpsertVocabularyInput",
        field("original", &UpsertVocabularyInput::original),
        field("replacement", &UpsertVocabularyInput::replacement),
        nullable("category", &UpsertVocabularyInput::category));
}

// The entry form of one rule.
VocabularyEntry entry(quillory_contracts::VocabularyRule rule);

class LegacyFacade {
public:
    template <class T>
    using Result = std::expected<T, std::string>;

    static Result<std::vector<VocabularyEntry>> list();
    static Result<std::vector<VocabularyAuditItem>> suspicious_entries();
    static Result<std::vector<VocabularyAuditSummaryItem>> suspicious_summary();
    static Result<VocabularyEntry> upsert_with_metadata(UpsertVocabularyInput input,
                                                        std::optional<AutoDetectedMetadata> metadata);
    static Result<std::uint32_t> remove_suspicious_entries(const std::optional<std::string>& risk);
    static Result<std::uint32_t> remove_auto_detected_entries();
    static Result<std::uint32_t> mark_suspicious_entries_reviewed(const std::optional<std::string>& risk);
    // Applies one mutation to the active library, reading its revision
    // afresh for each of up to three attempts.
    static Result<quillory_contracts::VocabularySnapshot> mutate(quillory_contracts::VocabularyMutation mutation);
};

}  // namespace vocabulary::compat
