/*
 * Models a dictionary edit as a variant of plain structs, with a JSON schema overload for every
 * alternative. The page's text is read as a VocabularyMutationRequest, whose mutation is resolved
 * through the "kind" tag to one alternative; vocabulary_mutation_hash then takes that mutation
 * without its envelope. The json_schema overloads are found through the namespace of the Tag
 * argument's type, so they must stay in quillory_contracts, and because they return auto their
 * definitions must come before any use. A new kind needs a struct, a schema, a place in Variant
 * and a tag at the same position.
 */
#pragma once
// One edit of a dictionary library, as the page sends it (module vocabulary).
//
// A mutation is internally tagged: {"kind":"upsertTerm","term":{...}}. Its
// compact text, written by this library from the parsed mutation, is what
// the dictionary store hashes to recognise a repeated operation, so member
// order, spacing and unknown members of the page's text never change it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contracts/vocabulary.h"
#include "platform/json/record.h"

namespace quillory_contracts {

// Equality goes member by member into the variant, which compares which alternative is held before
// its content, so a Delete and a Restore with the same ids are unequal. Lists compare in order:
// the ids "a", "b" differ from "b", "a", and their JSON texts, which feed the hash, differ too.
struct VocabularyMutation {
    struct SaveWord {
        VocabularyTerm term;
        std::vector<std::string> aliases;
        bool operator==(const SaveWord&) const = default;
    };
    // Differs from SaveWord in having no alias list, so an edit sent this way says nothing about
    // aliases beyond what the term itself holds.
    struct UpsertTerm {
        VocabularyTerm term;
        bool operator==(const UpsertTerm&) const = default;
    };
    struct UpsertRule {
        VocabularyRule rule;
        bool operator==(const UpsertRule&) const = default;
    };
    struct UpsertProfile {
        VocabularyProfile profile;
        bool operator==(const UpsertProfile&) const = default;
    };
    // The one flag covers the whole id list, so enabling some entries and disabling others takes
    // two mutations.
    struct SetEnabled {
        std::vector<std::string> ids;
        bool enabled = false;
        bool operator==(const SetEnabled&) const = default;
    };
    struct Delete {
        std::vector<std::string> ids;
        bool operator==(const Delete&) const = default;
    };
    // Has the same shape as Delete but must remain a type of its own, since the variant and its
    // tag tell the two apart by alternative, not by content.
    struct Restore {
        std::vector<std::string> ids;
        bool operator==(const Restore&) const = default;
    };
    // "action" is "remember", "ignore", "snooze" or "never"; the store refuses
    // any other.
    struct ReviewSuggestion {
        std::string id;
        std::string action;
        // Absent and empty are different values here: std::nullopt compares unequal to an empty
        // string.
        std::optional<std::string> replacement;
        bool operator==(const ReviewSuggestion&) const = default;
    };
    struct ClearLearnedData {
        bool reset_dismissals = false;
        bool operator==(const ClearLearnedData&) const = default;
    };
    struct SetPreferences {
        VocabularyPreferences preferences;
        bool operator==(const SetPreferences&) const = default;
    };
    // Carries its lists in a single mutation, so a whole import shares one operation id, one
    // expected revision and one hash.
    struct Import {
        std::vector<VocabularyTerm> terms;
        std::vector<VocabularyRule> rules;
        std::vector<VocabularyProfile> profiles;
        bool operator==(const Import&) const = default;
    };

    using Variant = std::variant<SaveWord, UpsertTerm, UpsertRule, UpsertProfile, SetEnabled, Delete, Restore,
                                 ReviewSuggestion, ClearLearnedData, SetPreferences, Import>;
    // A default-constructed mutation holds SaveWord, the first alternative, so code that builds
    // another kind must assign this member.
    Variant value;
    bool operator==(const VocabularyMutation&) const = default;
};

// The quoted names are the JSON members and the member pointers say where they land. Renaming a
// C++ member leaves the JSON alone, but changing a quoted name changes the hashed text, so the
// same edit no longer matches a hash taken before. This holds for the schemas below as well.
inline auto json_schema(platform::json::Tag<VocabularyMutation::SaveWord>) {
    using namespace platform::json;
    using V = VocabularyMutation::SaveWord;
    return variant_record<V>("VocabularyMutation::SaveWord", field("term", &V::term), field("aliases", &V::aliases));
}
inline auto json_schema(platform::json::Tag<VocabularyMutation::UpsertTerm>) {
    using namespace platform::json;
    using V = VocabularyMutation::UpsertTerm;
    return variant_record<V>("VocabularyMutation::UpsertTerm", field("term", &V::term));
}
inline auto json_schema(platform::json::Tag<VocabularyMutation::UpsertRule>) {
    using namespace platform::json;
    using V = VocabularyMutation::UpsertRule;
    return variant_record<V>("VocabularyMutation::UpsertRule", field("rule", &V::rule));
}
inline auto json_schema(platform::json::Tag<VocabularyMutation::UpsertProfile>) {
    using namespace platform::json;
    using V = VocabularyMutation::UpsertProfile;
    return variant_record<V>("VocabularyMutation::UpsertProfile", field("profile", &V::profile));
}
inline auto json_schema(platform::json::Tag<VocabularyMutation::SetEnabled>) {
    using namespace platform::json;
    using V = VocabularyMutation::SetEnabled;
    return variant_record<V>("VocabularyMutation::SetEnabled", field("ids", &V::ids), field("enabled", &V::enabled));
}
inline auto json_schema(platform::json::Tag<VocabularyMutation::Delete>) {
    using namespace platform::json;
    using V = VocabularyMutation::Delete;
    return variant_record<V>("VocabularyMutation::Delete", field("ids", &V::ids));
}
inline auto json_schema(platform::json::Tag<VocabularyMutation::Restore>) {
    using namespace platform::json;
    using V = VocabularyMutation::Restore;
    return variant_record<V>("VocabularyMutation::Restore", field("ids", &V::ids));
}
inline auto json_schema(platform::json::Tag<VocabularyMutation::ReviewSuggestion>) {
    using namespace platform::json;
    using V = VocabularyMutation::ReviewSuggestion;
    return variant_record<V>("VocabularyMutation::ReviewSuggestion",
        field("id", &V::id),
        field("action", &V::action),
        nullable("replacement", &V::replacement));
}
inline auto json_schema(platform::json::Tag<VocabularyMutation::ClearLearnedData>) {
    using namespace platform::json;
    using V = VocabularyMutation::ClearLearnedData;
    return variant_record<V>("VocabularyMutation::ClearLearnedData", field("resetDismissals", &V::reset_dismissals));
}
inline auto json_schema(platform::json::Tag<VocabularyMutation::SetPreferences>) {
    using namespace platform::json;
    using V = VocabularyMutation::SetPreferences;
    return variant_record<V>("VocabularyMutation::SetPreferences", field("preferences", &V::preferences));
}
inline auto json_schema(platform::json::Tag<VocabularyMutation::Import>) {
    using namespace platform::json;
    using V = VocabularyMutation::Import;
    // A text without "profiles" yields an empty list, so it gives the same mutation, and the same
    // hash, as one with "profiles":[].
    return variant_record<V>("VocabularyMutation::Import",
        field("terms", &V::terms),
        field("rules", &V::rules),
        defaulted("profiles", &V::profiles, std::vector<VocabularyProfile>{}));
}

inline auto json_schema(platform::json::Tag<VocabularyMutation>) {
    // The tags name no types, so they pair with the alternatives of Variant by position: "delete"
    // is at index 5, as is Delete. Reordering one list without the other would read an edit as a
    // different kind.
    return platform::json::tagged("VocabularyMutation", "kind", &VocabularyMutation::value,
        {"saveWord", "upsertTerm", "upsertRule", "upsertProfile", "setEnabled", "delete", "restore",
         "reviewSuggestion", "clearLearnedData", "setPreferences", "import"});
}

// The lower-case hexadecimal SHA-256 of the mutation's compact text.
std::string vocabulary_mutation_hash(const VocabularyMutation& mutation);

// The optimistic-concurrency envelope around one mutation. Only read.
struct VocabularyMutationRequest {
    std::optional<std::string> expected_library_id;
    // Lies outside the mutation, as do the expected library and revision, so the hash covers none
    // of them: the same edit sent with expected revision 7 and later with 8 hashes alike.
    std::string operation_id;
    std::uint64_t expected_revision = 0;
    VocabularyMutation mutation;
    bool operator==(const VocabularyMutationRequest&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyMutationRequest>) {
    using namespace platform::json;
    return record<VocabularyMutationRequest>("VocabularyMutationRequest",
        nullable("expectedLibraryId", &VocabularyMutationRequest::expected_library_id),
        field("operationId", &VocabularyMutationRequest::operation_id),
        field("expectedRevision", &VocabularyMutationRequest::expected_revision),
        field("mutation", &VocabularyMutationRequest::mutation));
}

}  // namespace quillory_contracts
