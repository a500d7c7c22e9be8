/*
 * Defines the values that carry dictionary content to a reader, each paired with a JSON schema,
 * plus the arithmetic for paging. A snapshot holds the library's lists in full, while a query's
 * offset and limit ask for a slice that comes back as a page. The page's next_offset serves as the
 * offset of the following query, and its absence ends the walk. Snapshots, pages and correction
 * previews carry a revision, so results taken from different states of the library can be told
 * apart.
 */
#pragma once
// Whole views of one dictionary library: its snapshot, a paged query and its
// page, a corrections preview and the content of an import before it is
// applied.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/vocabulary.h"
#include "platform/json/record.h"

namespace quillory_contracts {

// Equality includes the revision, so two snapshots with the same entries but different revisions
// are unequal.
struct VocabularySnapshot {
    std::string library_id;
    std::uint64_t revision = 0;
    std::vector<VocabularyTerm> terms;
    std::vector<VocabularyRule> rules;
    std::vector<VocabularySuggestion> suggestions;
    std::vector<VocabularyProfile> profiles;
    std::vector<VocabularyDeletedItem> deleted_items;
    std::vector<std::string> migration_warnings;
    VocabularyPreferences preferences;
    bool operator==(const VocabularySnapshot&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularySnapshot>) {
    using namespace platform::json;
    // An absent libraryId falls back to the default given here, unlike in VocabularyPage, where
    // the member has no default.
    return record<VocabularySnapshot>("VocabularySnapshot",
        defaulted("libraryId", &VocabularySnapshot::library_id, std::string()),
        field("revision", &VocabularySnapshot::revision),
        field("terms", &VocabularySnapshot::terms),
        field("rules", &VocabularySnapshot::rules),
        field("suggestions", &VocabularySnapshot::suggestions),
        field("profiles", &VocabularySnapshot::profiles),
        field("deletedItems", &VocabularySnapshot::deleted_items),
        field("migrationWarnings", &VocabularySnapshot::migration_warnings),
        field("preferences", &VocabularySnapshot::preferences));
}

// One paged request; the dictionary store checks the values and bounds.
struct VocabularyQuery {
    std::string view;
    std::string sort;
    std::string search;
    // Counts entries, not pages: with a limit of 20, the third page starts at offset 40.
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    // Has three states: true, false and absent. Absent must not be folded into false, which is a
    // value of its own.
    std::optional<bool> enabled;
    bool operator==(const VocabularyQuery&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyQuery>) {
    using namespace platform::json;
    return record<VocabularyQuery>("VocabularyQuery",
        field("view", &VocabularyQuery::view),
        field("sort", &VocabularyQuery::sort),
        field("search", &VocabularyQuery::search),
        field("offset", &VocabularyQuery::offset),
        field("limit", &VocabularyQuery::limit),
        nullable("enabled", &VocabularyQuery::enabled));
}

// Unlike a snapshot it has no profiles, migration warnings or preferences, so a reader that needs
// those cannot rely on pages alone.
struct VocabularyPage {
    std::string library_id;
    std::uint64_t revision = 0;
    // The full count that the paging arithmetic needs, as opposed to the number of entries in this
    // page's lists.
    std::uint64_t total = 0;
    // next_page_offset computes such a value: with limit 20 and total 50, offset 20 gives 40,
    // while offset 40 gives none because 40 is not below 50 - 20. With limit 20 and total 20,
    // offset 0 also gives none, so an exactly full last page is not followed by an empty one.
    std::optional<std::uint64_t> next_offset;
    std::vector<VocabularyTerm> terms;
    std::vector<VocabularyRule> rules;
    std::vector<VocabularySuggestion> suggestions;
    std::vector<VocabularyDeletedItem> deleted_items;
    bool operator==(const VocabularyPage&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyPage>) {
    using namespace platform::json;
    return record<VocabularyPage>("VocabularyPage",
        field("libraryId", &VocabularyPage::library_id),
        field("revision", &VocabularyPage::revision),
        field("total", &VocabularyPage::total),
        nullable("nextOffset", &VocabularyPage::next_offset),
        field("terms", &VocabularyPage::terms),
        field("rules", &VocabularyPage::rules),
        field("suggestions", &VocabularyPage::suggestions),
        field("deletedItems", &VocabularyPage::deleted_items));
}

// The offset of the page after one that starts at `offset` with `limit`
// entries out of `total`: absent when no entry lies beyond it.
std::optional<std::uint64_t> next_page_offset(std::uint64_t offset, std::uint64_t limit, std::uint64_t total);

// The result of running the dictionary's corrections over a text.
struct VocabularyPreview {
    std::string text;
    std::uint64_t revision = 0;
    // Listed beside the text, so a reader can show the corrections without comparing two texts.
    std::vector<VocabularyChange> changes;
    std::vector<std::string> warnings;
    bool operator==(const VocabularyPreview&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyPreview>) {
    using namespace platform::json;
    return record<VocabularyPreview>("VocabularyPreview",
        field("text", &VocabularyPreview::text),
        field("revision", &VocabularyPreview::revision),
        field("changes", &VocabularyPreview::changes),
        field("warnings", &VocabularyPreview::warnings));
}

// Has the same three lists as VocabularyMutation::Import, plus warnings, which have no place in
// that mutation. The profiles come after the warnings here but directly after the rules in Import,
// so positional initialisers do not carry over between the two.
struct VocabularyImportPreview {
    std::vector<VocabularyTerm> terms;
    std::vector<VocabularyRule> rules;
    std::vector<std::string> warnings;
    std::vector<VocabularyProfile> profiles;
    bool operator==(const VocabularyImportPreview&) const = default;
};

inline auto json_schema(platform::json::Tag<VocabularyImportPreview>) {
    using namespace platform::json;
    // As in the Import schema, absent profiles become an empty list, so a text without that member
    // can still be read.
    return record<VocabularyImportPreview>("VocabularyImportPreview",
        field("terms", &VocabularyImportPreview::terms),
        field("rules", &VocabularyImportPreview::rules),
        field("warnings", &VocabularyImportPreview::warnings),
        defaulted("profiles", &VocabularyImportPreview::profiles, std::vector<VocabularyProfile>{}));
}

}  // namespace quillory_contracts
