#include <algorithm>
#include <unordered_set>

#include "platform/unicode/case.h"
#include "platform/unicode/text.h"
#include "vocabulary/v2.h"

namespace vocabulary {

using namespace v2;

namespace {

constexpr std::string_view INVALID_PAGE = "Invalid dictionary page request";

struct Search {
    std::string key;
    bool matches(std::string_view text) const {
        return key.empty() || platform::unicode::to_lower(text).find(key) != std::string::npos;
    }
    bool matches_optional(const std::optional<std::string>& text) const {
        return matches(text ? std::string_view(*text) : std::string_view());
    }
};

template <class T>
void take_page(std::vector<const T*>& kept, const VocabularyQuery& query, VocabularyPage& page,
               std::vector<T>& out) {
    page.total = kept.size();
    for (std::size_t i = query.offset; i < kept.size() && i < query.offset + query.limit; ++i) {
        out.push_back(*kept[i]);
    }
    page.next_offset = quillory_contracts::next_page_offset(query.offset, query.limit, page.total);
}

// Stable order by `key` (descending for "recent", ascending for "name"), id last.
template <class T, class Name>
void sort_items(std::vector<const T*>& items, const std::string& sort, Name name) {
    if (sort == "recent") {
        std::stable_sort(items.begin(), items.end(), [](const T* a, const T* b) {
            return a->updated_at != b->updated_at ? a->updated_at > b->updated_at : a->id < b->id;
        });
        return;
    }
    std::vector<std::pair<std::string, const T*>> keyed;
    keyed.reserve(items.size());
    for (const T* item : items) {
        keyed.emplace_back(platform::unicode::to_lower(name(*item)), item);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->id < b.second->id;
    });
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i] = keyed[i].second;
    }
}

}  // namespace

Result<VocabularyPage> VocabularyV2Repository::query(VocabularyQuery query) {
    const std::uint64_t offset_bound = query.view == "deleted" ? 20'000 : 10'000;
    if ((query.sort != "recent" && query.sort != "name") || query.search.size() > 1024 || query.limit < 1 ||
        query.limit > 100 || query.offset > offset_bound) {
        return std::unexpected(std::string(INVALID_PAGE));
    }
    auto shared = shared_snapshot();
    if (!shared) {
        return std::unexpected(shared.error());
    }
    const std::shared_ptr<const VocabularySnapshot> snapshot = std::move(*shared);
    const Search search{platform::unicode::to_lower(platform::unicode::trim_white_space(query.search))};
    const auto enabled_passes = [&](bool enabled) { return !query.enabled || *query.enabled == enabled; };
    VocabularyPage page;
    page.library_id = snapshot->library_id;
    page.revision = snapshot->revision;
    if (query.view == "words") {
        std::unordered_set<std::string> aliased;
        for (const auto& rule : snapshot->rules) {
            if (rule.term_id && search.matches(rule.original)) {
                aliased.insert(*rule.term_id);
            }
        }
        std::vector<const VocabularyTerm*> kept;
        for (const auto& term : snapshot->terms) {
            if (enabled_passes(term.enabled) && (aliased.contains(term.id) || search.matches(term.preferred_spelling) ||
                                                 search.matches_optional(term.category))) {
                kept.push_back(&term);
            }
        }
        sort_items(kept, query.sort, [](const VocabularyTerm& t) -> const std::string& { return t.preferred_spelling; });
        take_page(kept, query, page, page.terms);
        std::unordered_set<std::string> shown;
        for (const auto& term : page.terms) {
            shown.insert(term.id);
        }
        for (const auto& rule : snapshot->rules) {
            if (rule.term_id && shown.contains(*rule.term_id)) {
                page.rules.push_back(rule);
            }
        }
    } else if (query.view == "corrections") {
        std::vector<const VocabularyRule*> kept;
        for (const auto& rule : snapshot->rules) {
            if (enabled_passes(rule.enabled) &&
                (search.matches(rule.original) || search.matches(rule.replacement) || search.matches(rule.name))) {
                kept.push_back(&rule);
            }
        }
        sort_items(kept, query.sort, [](const VocabularyRule& r) -> const std::string& { return r.original; });
        take_page(kept, query, page, page.rules);
    } else if (query.view == "review") {
        const std::string current = now();
        std::vector<const VocabularySuggestion*> kept;
        for (const auto& suggestion : snapshot->suggestions) {
            const bool due = suggestion.state == "pending" ||
                             (suggestion.state == "snoozed" && suggestion.snoozed_until &&
                              *suggestion.snoozed_until <= current);
            if (due && (search.matches(suggestion.original) || search.matches(suggestion.replacement))) {
                kept.push_back(&suggestion);
            }
        }
        std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
            return a->last_seen != b->last_seen ? a->last_seen > b->last_seen : a->id < b->id;
        });
        take_page(kept, query, page, page.suggestions);
    } else if (query.view == "deleted") {
        const std::string cutoff = now_plus_seconds(-30 * 86'400);
        std::vector<const VocabularyDeletedItem*> kept;
        for (const auto& item : snapshot->deleted_items) {
            if (search.matches(item.label) && item.deleted_at >= cutoff) {
                kept.push_back(&item);
            }
        }
        std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
            return a->deleted_at != b->deleted_at ? a->deleted_at > b->deleted_at : a->id < b->id;
        });
        take_page(kept, query, page, page.deleted_items);
    } else {
        return std::unexpected(std::string("Unknown dictionary view"));
    }
    return page;
}

Result<VocabularyPreview> VocabularyV2Repository::preview(std::string_view text, const VocabularyContext& context,
                                                          std::optional<VocabularyRule> candidate) {
    auto snapshot = this->snapshot();
    if (!snapshot) {
        return std::unexpected(snapshot.error());
    }
    if (candidate) {
        if (candidate->id.empty()) {
            candidate->id = uuid();
        }
        std::erase_if(snapshot->rules, [&](const VocabularyRule& rule) { return rule.id == candidate->id; });
        snapshot->rules.push_back(std::move(*candidate));
        if (auto checked = validate_rules(*snapshot); !checked) {
            return std::unexpected(checked.error());
        }
    }
    auto frozen = FrozenVocabulary::build(std::move(*snapshot), context);
    if (!frozen) {
        return std::unexpected(frozen.error());
    }
    return frozen->apply(text);
}

}  // namespace vocabulary
