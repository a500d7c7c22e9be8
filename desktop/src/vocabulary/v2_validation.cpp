#include <algorithm>
#include <map>
#include <unordered_set>

#include "platform/unicode/text.h"
#include "platform/util/text.h"
#include "platform/util/uuid.h"
#include "vocabulary/v2.h"

namespace vocabulary::v2 {
namespace {

namespace uni = platform::unicode;

constexpr std::string_view TEXT_INVALID = "Enter 1\u2013256 characters without control characters";
constexpr std::string_view TEXT_TOO_LONG = "Dictionary text is limited to 256 characters";

Result<void> invalid(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

Result<void> validate_id(std::string_view text) {
    return platform::util::Uuid::parse(text) ? Result<void>{} : invalid(INVALID_ID);
}

Result<void> validate_text(std::string_view text) {
    // Bytes that are no characters would be stored, exported and applied to
    // dictations as they are.
    if (text.size() > 1024 || !platform::util::is_valid_utf8(text) || uni::trim_white_space(text).empty()) {
        return invalid(TEXT_INVALID);
    }
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        const char32_t c = uni::decode_next(text, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            return invalid(TEXT_INVALID);
        }
    }
    return count > 256 ? invalid(TEXT_TOO_LONG) : Result<void>{};
}

Result<void> validate_scope(const VocabularyScope& scope, const std::vector<VocabularyProfile>& profiles) {
    if (scope.language) {
        const std::string& language = *scope.language;
        const bool valid = !language.empty() && language.size() <= 35 &&
                           std::all_of(language.begin(), language.end(), [](char c) {
                               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '-';
                           });
        if (!valid) {
            return invalid("Invalid language code");
        }
    }
    if (scope.profile_id && std::none_of(profiles.begin(), profiles.end(), [&](const VocabularyProfile& profile) {
            return profile.id == *scope.profile_id;
        })) {
        return invalid("Application profile no longer exists");
    }
    return {};
}

Result<void> validate_selection(const std::vector<std::string>& ids, const VocabularySnapshot& state,
                                const Trash& trash, bool restore) {
    if (ids.empty() || ids.size() > 10'000) {
        return invalid("Select between 1 and 10,000 items");
    }
    std::unordered_set<std::string_view> known;
    if (restore) {
        for (const auto& [id, entry] : trash) {
            known.insert(id);
        }
    } else {
        for (const auto& term : state.terms) {
            known.insert(term.id);
        }
        for (const auto& rule : state.rules) {
            known.insert(rule.id);
        }
        for (const auto& profile : state.profiles) {
            known.insert(profile.id);
        }
    }
    for (const auto& id : ids) {
        if (!known.contains(id)) {
            return invalid("A selected item no longer exists; refresh before retrying");
        }
    }
    return {};
}

Result<void> validate_rules(const VocabularySnapshot& state) {
    if (state.rules.size() > MAX_RULES || state.terms.size() > MAX_TERMS || state.profiles.size() > MAX_PROFILES) {
        return invalid("Dictionary capacity reached");
    }
    std::map<std::string_view, std::string_view> owners;
    for (const auto& profile : state.profiles) {
        for (const auto& application : profile.application_ids) {
            const auto [it, inserted] = owners.emplace(application, profile.id);
            if (!inserted && it->second != profile.id) {
                return invalid("An application can belong to only one dictionary profile");
            }
        }
    }
    std::unordered_set<std::string_view> term_ids;
    for (const auto& term : state.terms) {
        term_ids.insert(term.id);
    }
    std::map<std::pair<std::string, std::string>, std::vector<const VocabularyRule*>> groups;
    for (const auto& rule : state.rules) {
        if (!rule.enabled && rule.provenance.starts_with("legacy-")) {
            continue;
        }
        for (const std::string* text : {&rule.original, &rule.replacement, &rule.name}) {
            if (auto checked = validate_text(*text); !checked) {
                return checked;
            }
        }
        if (rule.provenance.size() > 128) {
            return invalid("Invalid correction provenance");
        }
        if (auto checked = validate_scope(rule.scope, state.profiles); !checked) {
            return checked;
        }
        if (rule.term_id && !term_ids.contains(*rule.term_id)) {
            return invalid("The preferred word no longer exists");
        }
        if (!rule.enabled) {
            continue;
        }
        auto& group = groups[{policy::identity(rule.original, rule.match_mode, rule.case_sensitive),
                              platform::json::to_text(rule.scope)}];
        for (const VocabularyRule* earlier : group) {
            const bool both_case_sensitive = rule.case_sensitive && earlier->case_sensitive;
            if (earlier->replacement != rule.replacement && !(both_case_sensitive && earlier->original != rule.original)) {
                return invalid("Conflicting correction at this scope; pause or edit the existing rule");
            }
        }
        group.push_back(&rule);
    }
    return {};
}

Result<VocabularyTerm> upsert_term(VocabularySnapshot& state, VocabularyTerm term) {
    if (auto checked = validate_text(term.preferred_spelling); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto checked = validate_scope(term.scope, state.profiles); !checked) {
        return std::unexpected(checked.error());
    }
    if (term.category && term.category->size() > 128) {
        return std::unexpected(std::string("Category too long"));
    }
    const std::string stamp = now();
    if (term.id.empty()) {
        term.id = uuid();
        term.created_at = stamp;
    } else if (auto checked = validate_id(term.id); !checked) {
        return std::unexpected(checked.error());
    }
    term.preferred_spelling = std::string(uni::trim_white_space(term.preferred_spelling));
    term.updated_at = stamp;
    auto existing = std::find_if(state.terms.begin(), state.terms.end(),
                                 [&](const VocabularyTerm& stored) { return stored.id == term.id; });
    if (existing != state.terms.end()) {
        term.created_at = existing->created_at;
        *existing = term;
    } else {
        state.terms.push_back(term);
    }
    for (auto& rule : state.rules) {
        if (rule.term_id == term.id) {
            rule.replacement = term.preferred_spelling;
            rule.scope = term.scope;
            rule.updated_at = stamp;
        }
    }
    return term;
}

Result<void> upsert_rule(VocabularySnapshot& state, VocabularyRule rule) {
    const std::string stamp = now();
    if (rule.id.empty()) {
        rule.id = uuid();
        rule.created_at = stamp;
    } else if (auto checked = validate_id(rule.id); !checked) {
        return checked;
    }
    rule.updated_at = stamp;
    rule.original = std::string(uni::trim_white_space(rule.original));
    rule.replacement = std::string(uni::trim_white_space(rule.replacement));
    if (uni::trim_white_space(rule.name).empty()) {
        rule.name = rule.original;
    }
    auto existing = std::find_if(state.rules.begin(), state.rules.end(),
                                 [&](const VocabularyRule& stored) { return stored.id == rule.id; });
    if (existing != state.rules.end()) {
        rule.created_at = existing->created_at;
        *existing = std::move(rule);
    } else {
        state.rules.push_back(std::move(rule));
    }
    return {};
}

VocabularyTerm empty_term(std::string text) {
    const std::string stamp = now();
    VocabularyTerm term;
    term.preferred_spelling = std::move(text);
    term.enabled = true;
    term.recognition_hint = true;
    term.priority = false;
    term.created_at = stamp;
    term.updated_at = stamp;
    return term;
}

VocabularyRule rule_from_alias(const VocabularyTerm& term, std::string alias) {
    std::size_t alphabetic = 0;
    bool any_upper = false;
    bool all_alphabetic_upper = true;
    for (std::size_t pos = 0; pos < alias.size();) {
        const char32_t c = uni::decode_next(alias, pos);
        const bool upper = uni::is_uppercase(c);
        any_upper = any_upper || upper;
        if (uni::is_alphabetic(c)) {
            ++alphabetic;
            all_alphabetic_upper = all_alphabetic_upper && upper;
        }
    }
    const std::string stamp = now();
    VocabularyRule rule;
    rule.id = uuid();
    rule.term_id = term.id;
    rule.name = alias;
    rule.original = std::move(alias);
    rule.replacement = term.preferred_spelling;
    rule.scope = term.scope;
    rule.match_mode = quillory_contracts::VocabularyMatchMode::normalized_phrase;
    rule.case_sensitive = alphabetic <= 3 && any_upper && all_alphabetic_upper;
    rule.protect_structured_text = true;
    rule.enabled = true;
    rule.provenance = "manual";
    rule.created_at = stamp;
    rule.updated_at = stamp;
    return rule;
}

}  // namespace vocabulary::v2
