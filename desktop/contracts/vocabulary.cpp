/*
 * Decides whether a scoped entry fits a dictation and finds a label for a deleted entry.
 * scope_applies returns at the first condition that settles the answer, language before profile;
 * both deleted_item_label overloads go through one template, so the two JSON types follow the same
 * rule.
 */
#include "contracts/vocabulary.h"

#include <algorithm>

#include "platform/util/text.h"

namespace quillory_contracts {
namespace {

bool same_language(const std::string& a, const std::string& b) { return platform::util::ascii_iequals(a, b); }

template <class Generic>
std::string label_of(const Generic& data) {
    static constexpr std::string_view fallback = "Deleted item";
    if (!data.is_object()) {
        return std::string(fallback);
    }
    // The first key present decides, even when its value is no string: {"original":7,"name":"x"}
    // gives the fallback, not "x".
    for (const char* name : {"preferredSpelling", "original", "name"}) {
        auto found = data.find(name);
        if (found != data.end()) {
            return found->is_string() ? found->template get<std::string>() : std::string(fallback);
        }
    }
    return std::string(fallback);
}

}  // namespace

bool scope_applies(const VocabularyScope& scope, const VocabularyContext& context,
                   std::span<const VocabularyProfile> profiles) {
    // A scope with a language fails when the dictation's language is absent.
    if (scope.language && (!context.language || !same_language(*scope.language, *context.language))) {
        return false;
    }
    if (!scope.profile_id) {
        return true;
    }
    if (!context.application_id) {
        return false;
    }
    // Only the first profile with this id counts.
    auto profile = std::find_if(profiles.begin(), profiles.end(),
                                [&](const VocabularyProfile& candidate) { return candidate.id == *scope.profile_id; });
    if (profile == profiles.end()) {
        return false;
    }
    return std::find(profile->application_ids.begin(), profile->application_ids.end(), *context.application_id) !=
           profile->application_ids.end();
}

std::string deleted_item_label(const nlohmann::json& data) { return label_of(data); }
std::string deleted_item_label(const nlohmann::ordered_json& data) { return label_of(data); }

}  // namespace quillory_contracts
