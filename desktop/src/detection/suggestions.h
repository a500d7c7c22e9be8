/*
 * Defines a dictionary suggestion with its reason and ties both to their JSON form. The
 * json_schema overloads sit in the namespace of the types and take a Tag of the type, so
 * argument-dependent lookup can find them from the JSON code. The record's schema names the reason
 * as one of its fields, whose text form comes from the enumeration's schema.
 */
#pragma once
// The suggestion record of earlier versions: what "suggestions.json" held,
// and the shape in which the page still receives pending suggestions.

#include <cstdint>
#include <string>

#include "platform/json/record.h"

namespace detection::suggestions {

// The table below pairs enumerators with text by name, so their order here does not affect the
// JSON; a new enumerator needs a row there.
enum class SuggestionReason {
    not_in_dictionary,
    inconsistent_spelling,
    frequent_unknown_term,
    possible_acronym,
    possible_proper_noun,
    whisper_known_failure,
};

inline auto json_schema(platform::json::Tag<SuggestionReason>) {
    using R = SuggestionReason;
    return platform::json::enumeration<R>("SuggestionReason",
        {{R::not_in_dictionary, "notInDictionary"},
         {R::inconsistent_spelling, "inconsistentSpelling"},
         {R::frequent_unknown_term, "frequentUnknownTerm"},
         {R::possible_acronym, "possibleAcronym"},
         {R::possible_proper_noun, "possibleProperNoun"},
         {R::whisper_known_failure, "whisperKnownFailure"}});
}

struct DictionarySuggestion {
    std::string id;
    std::string detected_word;
    std::string suggested_replacement;
    float confidence = 0.0f;
    SuggestionReason reason = SuggestionReason::frequent_unknown_term;
    std::uint32_t occurrence_count = 0;
    std::string first_seen;
    std::string last_seen;
    bool dismissed = false;
    bool accepted = false;
    // Compares the confidence exactly, without a tolerance, so a NaN there makes a record unequal
    // to itself.
    bool operator==(const DictionarySuggestion&) const = default;
};

inline auto json_schema(platform::json::Tag<DictionarySuggestion>) {
    using namespace platform::json;
    using S = DictionarySuggestion;
    // Keys are bound to member pointers: renaming a member leaves the JSON as it is, while
    // changing a key breaks the match with stored records and the page.
    return record<S>("DictionarySuggestion",
        field("id", &S::id),
        field("detectedWord", &S::detected_word),
        field("suggestedReplacement", &S::suggested_replacement),
        field("confidence", &S::confidence),
        field("reason", &S::reason),
        field("occurrenceCount", &S::occurrence_count),
        field("firstSeen", &S::first_seen),
        field("lastSeen", &S::last_seen),
        field("dismissed", &S::dismissed),
        field("accepted", &S::accepted));
}

}  // namespace detection::suggestions
