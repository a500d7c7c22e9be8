#pragma once
// The entries of the user's dictionary and what the dictionary does to one
// dictation: scopes, contexts, terms, profiles, switches, correction rules,
// learning evidence, suggestions, trash entries and applied changes.
//
// Every record is read and written through platform::json (to_text,
// from_text, from_value, to_value, ipc_body); the member tables below are
// their JSON forms, in written order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/record.h"

namespace quillory_contracts {

// Where an entry applies: absent language means every language, absent
// profile every application.
struct VocabularyScope {
    std::optional<std::string> language;
    std::optional<std::string> profile_id;
    bool operator==(const VocabularyScope&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyScope>) {
    using namespace platform::json;
    return record<VocabularyScope>("VocabularyScope",
        nullable("language", &VocabularyScope::language),
        nullable("profileId", &VocabularyScope::profile_id));
}

// The language and application of one dictation (or one preview).
struct VocabularyContext {
    std::optional<std::string> language;
    std::optional<std::string> application_id;
    bool operator==(const VocabularyContext&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyContext>) {
    using namespace platform::json;
    return record<VocabularyContext>("VocabularyContext",
        nullable("language", &VocabularyContext::language),
        nullable("applicationId", &VocabularyContext::application_id));
}

struct VocabularyTerm {
    std::string id;
    std::string preferred_spelling;
    std::optional<std::string> category;
    VocabularyScope scope;
    bool enabled = false;
    bool recognition_hint = false;
    bool priority = false;
    std::string created_at;
    std::string updated_at;
    bool operator==(const VocabularyTerm&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyTerm>) {
    using namespace platform::json;
    return record<VocabularyTerm>("VocabularyTerm",
        field("id", &VocabularyTerm::id),
        field("preferredSpelling", &VocabularyTerm::preferred_spelling),
        nullable("category", &VocabularyTerm::category),
        field("scope", &VocabularyTerm::scope),
        field("enabled", &VocabularyTerm::enabled),
        field("recognitionHint", &VocabularyTerm::recognition_hint),
        field("priority", &VocabularyTerm::priority),
        field("createdAt", &VocabularyTerm::created_at),
        field("updatedAt", &VocabularyTerm::updated_at));
}

// A named set of application identifiers that a scope can point to.
struct VocabularyProfile {
    std::string id;
    std::string name;
    std::vector<std::string> application_ids;
    bool operator==(const VocabularyProfile&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyProfile>) {
    using namespace platform::json;
    return record<VocabularyProfile>("VocabularyProfile",
        field("id", &VocabularyProfile::id),
        field("name", &VocabularyProfile::name),
        field("applicationIds", &VocabularyProfile::application_ids));
}

// The five switches of one dictionary library.
struct VocabularyPreferences {
    bool corrections_enabled = false;
    bool sync_enabled = false;
    bool learning_enabled = false;
    bool recognition_hints_enabled = false;
    bool cloud_hints_enabled = false;
    bool operator==(const VocabularyPreferences&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyPreferences>) {
    using namespace platform::json;
    return record<VocabularyPreferences>("VocabularyPreferences",
        field("correctionsEnabled", &VocabularyPreferences::corrections_enabled),
        field("syncEnabled", &VocabularyPreferences::sync_enabled),
        field("learningEnabled", &VocabularyPreferences::learning_enabled),
        field("recognitionHintsEnabled", &VocabularyPreferences::recognition_hints_enabled),
        field("cloudHintsEnabled", &VocabularyPreferences::cloud_hints_enabled));
}

enum class VocabularyMatchMode { literal, normalized_phrase };

inline auto json_schema(platform::json::Tag<VocabularyMatchMode>) {
    return platform::json::enumeration<VocabularyMatchMode>("VocabularyMatchMode",
        {{VocabularyMatchMode::literal, "literal"},
         {VocabularyMatchMode::normalized_phrase, "normalizedPhrase"}});
}

// One correction: where `original` is found inside `scope`, `replacement`
// takes its place.
struct VocabularyRule {
    std::string id;
    std::optional<std::string> term_id;
    std::string name;
    std::string original;
    std::string replacement;
    VocabularyScope scope;
    VocabularyMatchMode match_mode = VocabularyMatchMode::literal;
    bool case_sensitive = false;
    bool protect_structured_text = false;
    bool enabled = false;
    std::string provenance;
    std::string created_at;
    std::string updated_at;
    bool operator==(const VocabularyRule&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyRule>) {
    using namespace platform::json;
    return record<VocabularyRule>("VocabularyRule",
        field("id", &VocabularyRule::id),
        nullable("termId", &VocabularyRule::term_id),
        field("name", &VocabularyRule::name),
        field("original", &VocabularyRule::original),
        field("replacement", &VocabularyRule::replacement),
        field("scope", &VocabularyRule::scope),
        field("matchMode", &VocabularyRule::match_mode),
        field("caseSensitive", &VocabularyRule::case_sensitive),
        field("protectStructuredText", &VocabularyRule::protect_structured_text),
        field("enabled", &VocabularyRule::enabled),
        field("provenance", &VocabularyRule::provenance),
        field("createdAt", &VocabularyRule::created_at),
        field("updatedAt", &VocabularyRule::updated_at));
}

// One observation of a correction in a dictation. Offsets are UTF-8 bytes of
// the history entry's text.
struct VocabularyEvidence {
    std::string history_id;
    std::string sentence;
    std::string original;
    std::string replacement;
    std::uint64_t source_start = 0;
    std::uint64_t source_end = 0;
    std::optional<std::string> model;
    VocabularyContext context;
    bool explicit_correction = false;
    std::string observed_at;
    bool operator==(const VocabularyEvidence&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyEvidence>) {
    using namespace platform::json;
    return record<VocabularyEvidence>("VocabularyEvidence",
        field("historyId", &VocabularyEvidence::history_id),
        field("sentence", &VocabularyEvidence::sentence),
        field("original", &VocabularyEvidence::original),
        field("replacement", &VocabularyEvidence::replacement),
        field("sourceStart", &VocabularyEvidence::source_start),
        field("sourceEnd", &VocabularyEvidence::source_end),
        nullable("model", &VocabularyEvidence::model),
        field("context", &VocabularyEvidence::context),
        field("explicitCorrection", &VocabularyEvidence::explicit_correction),
        field("observedAt", &VocabularyEvidence::observed_at));
}

// The review states the dictionary store writes; the record carries any text.
namespace suggestion_state {
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view accepted = "accepted";
inline constexpr std::string_view ignored = "ignored";
inline constexpr std::string_view dismissed = "dismissed";
inline constexpr std::string_view snoozed = "snoozed";
}  // namespace suggestion_state

struct VocabularySuggestion {
    std::string id;
    std::string original;
    std::string replacement;
    VocabularyScope scope;
    std::string state;
    std::uint64_t distinct_dictations = 0;
    std::uint64_t occurrences = 0;
    std::uint64_t explicit_corrections = 0;
    std::string last_seen;
    std::optional<std::string> snoozed_until;
    std::vector<VocabularyEvidence> evidence;
    bool operator==(const VocabularySuggestion&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularySuggestion>) {
    using namespace platform::json;
    return record<VocabularySuggestion>("VocabularySuggestion",
        field("id", &VocabularySuggestion::id),
        field("original", &VocabularySuggestion::original),
        field("replacement", &VocabularySuggestion::replacement),
        field("scope", &VocabularySuggestion::scope),
        field("state", &VocabularySuggestion::state),
        field("distinctDictations", &VocabularySuggestion::distinct_dictations),
        field("occurrences", &VocabularySuggestion::occurrences),
        field("explicitCorrections", &VocabularySuggestion::explicit_corrections),
        field("lastSeen", &VocabularySuggestion::last_seen),
        nullable("snoozedUntil", &VocabularySuggestion::snoozed_until),
        field("evidence", &VocabularySuggestion::evidence));
}

// One entry of the trash as the page sees it.
struct VocabularyDeletedItem {
    std::string id;
    std::string kind;
    std::string label;
    std::string deleted_at;
    bool operator==(const VocabularyDeletedItem&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyDeletedItem>) {
    using namespace platform::json;
    return record<VocabularyDeletedItem>("VocabularyDeletedItem",
        field("id", &VocabularyDeletedItem::id),
        field("kind", &VocabularyDeletedItem::kind),
        field("label", &VocabularyDeletedItem::label),
        field("deletedAt", &VocabularyDeletedItem::deleted_at));
}

// One correction applied to a text; offsets are UTF-8 bytes, half-open.
struct VocabularyChange {
    std::string rule_id;
    std::uint64_t source_start = 0;
    std::uint64_t source_end = 0;
    std::uint64_t output_start = 0;
    std::uint64_t output_end = 0;
    std::string original;
    std::string replacement;
    bool operator==(const VocabularyChange&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyChange>) {
    using namespace platform::json;
    return record<VocabularyChange>("VocabularyChange",
        field("ruleId", &VocabularyChange::rule_id),
        field("sourceStart", &VocabularyChange::source_start),
        field("sourceEnd", &VocabularyChange::source_end),
        field("outputStart", &VocabularyChange::output_start),
        field("outputEnd", &VocabularyChange::output_end),
        field("original", &VocabularyChange::original),
        field("replacement", &VocabularyChange::replacement));
}

// Whether an entry with `scope` belongs to the dictionary view of a dictation
// in `context`: the languages agree (ASCII letters compared without case, no
// prefix match) unless the scope has none, and the scope's profile exists in
// `profiles` and lists the context's application unless the scope names no
// profile.
bool scope_applies(const VocabularyScope& scope, const VocabularyContext& context,
                   std::span<const VocabularyProfile> profiles);

// The label a trash entry shows for a deleted entity's stored data: the first
// of "preferredSpelling", "original" and "name" present, when it is a string;
// otherwise "Deleted item".
std::string deleted_item_label(const nlohmann::json& data);
std::string deleted_item_label(const nlohmann::ordered_json& data);

}  // namespace quillory_contracts
