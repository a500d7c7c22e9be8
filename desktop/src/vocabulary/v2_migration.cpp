// Taking over the dictionary files of earlier versions into a new library,
// and blanking the learning files those versions left beside it.
//
// Legacy files are only read here: a failed takeover writes nothing, so the
// next open of the library tries again with the files as the user left them.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "detection/suggestions.h"
#include "platform/unicode/case.h"
#include "platform/util/text.h"
#include "platform/util/uuid.h"
#include "storage/io.h"
#include "vocabulary/mod.h"
#include "vocabulary/v2.h"

namespace vocabulary::v2 {
namespace {

namespace fs = std::filesystem;

// The texts for size are handed to read_legacy, and those for unreadable content are returned by
// migrate when a file was read but did not parse. Each failure ends the takeover.
constexpr std::string_view CONFIG_TOO_LARGE = "Configuration exceeds migration limit";
constexpr std::string_view CONFIG_UNREADABLE = "Configuration unreadable; original dictionary preserved";
constexpr std::string_view DICTIONARY_TOO_LARGE = "Legacy dictionary exceeds migration limit; original preserved";
constexpr std::string_view DICTIONARY_UNREADABLE =
    "Legacy dictionary is unreadable. Original preserved; restore a valid backup to migrate.";
constexpr std::string_view SUGGESTIONS_TOO_LARGE =
    "Legacy suggestion data exceeds migration limit; original preserved";
constexpr std::string_view SUGGESTIONS_UNREADABLE = "Legacy suggestion data needs recovery; original preserved";

// Added once for each entry concerned and reduced to one of each at the end of migrate.
constexpr std::string_view UNREVIEWED_WARNING =
    "Unreviewed automatic corrections were paused. Review them before enabling.";
constexpr std::string_view UNSUPPORTED_WARNING = "An unsupported legacy rule was retained paused for review.";
constexpr std::string_view CONFLICT_WARNING = "Conflicting legacy corrections were retained paused for review.";
constexpr std::string_view SUGGESTIONS_WARNING =
    "Legacy suggestion decisions were retained; counts will be rebuilt from retained history.";

// Counted in file order; suggestions after this many are not taken over.
constexpr std::size_t MIGRATED_SUGGESTIONS = 500;

// Old learning files are overwritten with these, not deleted. The suggestions form still parses as
// LegacySuggestions, so a takeover after blanking finds an empty list rather than a damaged file.
constexpr std::string_view EMPTY_SUGGESTIONS = R"({"suggestions":[]})";
constexpr std::string_view EMPTY_WORD_STATISTICS = R"({"words":{},"transcription_count":0,"writes_pending":0})";

struct DictionarySwitch {
    bool enabled = true;
};
// A configuration without `dictionary` leaves the initial preference alone, while a `dictionary`
// without `enabled` counts as switched on.
struct DictionarySetting {
    std::optional<DictionarySwitch> dictionary;
};
// `entries` has no default in the schema below, which is why migrate supplies an empty list when
// the dictionary file is absent.
struct Legacy {
    std::vector<VocabularyEntry> entries;
};
struct LegacySuggestions {
    std::vector<detection::suggestions::DictionarySuggestion> suggestions;
};

// This and the overloads below are told apart by their tag type and found through the namespace of
// its argument, so they must stay in the same namespace as the types.
inline auto json_schema(platform::json::Tag<DictionarySwitch>) {
    using namespace platform::json;
    return record<DictionarySwitch>("DictionarySwitch", defaulted("enabled", &DictionarySwitch::enabled, true));
}
inline auto json_schema(platform::json::Tag<DictionarySetting>) {
    using namespace platform::json;
    return record<DictionarySetting>("DictionarySetting", nullable("dictionary", &DictionarySetting::dictionary));
}
inline auto json_schema(platform::json::Tag<Legacy>) {
    using namespace platform::json;
    return record<Legacy>("Legacy", field("entries", &Legacy::entries));
}
inline auto json_schema(platform::json::Tag<LegacySuggestions>) {
    using namespace platform::json;
    return record<LegacySuggestions>("LegacySuggestions", field("suggestions", &LegacySuggestions::suggestions));
}

// The content of a legacy file, none when it does not exist, or the
// failure text. Only absence skips a file: any other failure to look at it
// fails the takeover, which is then tried again at the next open, rather
// than losing the user's old dictionary for good.
Result<std::optional<std::string>> read_legacy(const fs::path& path, std::string_view too_large) {
    auto exists = storage::io::path_exists(path);
    if (!exists) {
        return std::unexpected(error());
    }
    if (!*exists) {
        return std::optional<std::string>();
    }
    auto content = storage::io::read_file_capped(path, IMPORT_LIMIT);
    if (!content) {
        // The error kind alone does not single out an oversized file, so the start of the message
        // is compared too. If that wording changes in storage::io, the general error is returned
        // instead of `too_large`.
        if (content.error().kind == storage::io::ErrorKind::InvalidInput &&
            content.error().text.starts_with("file is larger than")) {
            return std::unexpected(std::string(too_large));
        }
        return std::unexpected(error());
    }
    return std::optional<std::string>(std::move(*content));
}

// The legacy id as written when it is a UUID not taken yet in this list,
// else a fresh one: the database keeps one row per id, so a repeated id
// would lose every entry but one at the next open.
std::string legacy_id(const std::string& id, std::unordered_set<std::string>& taken) {
    // With the same UUID on two entries, the first keeps it and the second gets a new one. The
    // chosen id is recorded in either case, so later entries are checked against new ids as well.
    std::string chosen = platform::util::Uuid::parse(id) && !taken.contains(id) ? id : uuid();
    taken.insert(chosen);
    return chosen;
}

}  // namespace

// `legacy_path` names the old dictionary; the configuration and the suggestions are looked for
// beside it. A missing file is fine, but one that cannot be read fails the whole takeover. The
// state is built in memory and returned, so nothing is half done on an error.
Result<VocabularySnapshot> migrate(const fs::path& legacy_path) {
    VocabularySnapshot state = initial_state();
    const fs::path folder = legacy_path.parent_path();

    auto config = read_legacy(folder / "config.json", CONFIG_TOO_LARGE);
    if (!config) {
        return std::unexpected(config.error());
    }
    if (*config) {
        auto setting = platform::json::from_text<DictionarySetting>(**config);
        if (!setting) {
            return std::unexpected(std::string(CONFIG_UNREADABLE));
        }
        if (setting->dictionary) {
            state.preferences.corrections_enabled = setting->dictionary->enabled;
        }
    }

    auto dictionary = read_legacy(legacy_path, DICTIONARY_TOO_LARGE);
    if (!dictionary) {
        return std::unexpected(dictionary.error());
    }
    auto legacy = platform::json::from_text<Legacy>(dictionary->value_or(R"({"entries":[]})"));
    if (!legacy) {
        return std::unexpected(std::string(DICTIONARY_UNREADABLE));
    }
    std::unordered_set<std::string> rule_ids;
    for (auto& entry : legacy->entries) {
        VocabularyRule rule = rule_from_alias(empty_term(entry.replacement), entry.original);
        rule.id = legacy_id(entry.id, rule_ids);
        // The term passed above was a temporary. The rule is linked to a word of this state
        // further down, or stays without one.
        rule.term_id.reset();
        rule.created_at = entry.created_at;
        rule.updated_at = entry.updated_at;
        rule.match_mode = quillory_contracts::VocabularyMatchMode::literal;
        rule.case_sensitive = false;
        rule.protect_structured_text = false;

        // All three must hold: an auto-detected entry that carries its metadata or a review time
        // is taken over as reviewed and stays enabled.
        const bool unreviewed =
            entry.category == "auto-detected" && !entry.auto_detected_metadata && !entry.audit_reviewed_at;
        rule.enabled = !unreviewed;
        rule.provenance = unreviewed ? "legacy-unreviewed" : "legacy-reviewed";
        if (unreviewed) {
            state.migration_warnings.emplace_back(UNREVIEWED_WARNING);
        }
        // The entry is kept but paused, so the user's text is not lost even though it breaks the
        // present limits.
        if (!validate_text(rule.original) || !validate_text(rule.replacement)) {
            rule.enabled = false;
            state.migration_warnings.emplace_back(UNSUPPORTED_WARNING);
        }
        const std::string lowered = platform::unicode::to_lower(rule.original);
        // The first enabled rule in file order wins. After "foo" to "Foo", an entry "FOO" to "Bar"
        // is paused, but "FOO" to "Foo" is no conflict. Paused rules are passed over, so they
        // cannot pause a later one.
        const bool conflicts = std::any_of(state.rules.begin(), state.rules.end(), [&](const VocabularyRule& earlier) {
            return earlier.enabled && platform::unicode::to_lower(earlier.original) == lowered &&
                   earlier.replacement != rule.replacement;
        });
        if (conflicts) {
            rule.enabled = false;
            state.migration_warnings.emplace_back(CONFLICT_WARNING);
        }
        // Rules with the same replacement share one word. The comparison is exact, so spellings
        // that differ only in case become two words.
        const auto shared = std::find_if(state.terms.begin(), state.terms.end(), [&](const VocabularyTerm& term) {
            return term.preferred_spelling == rule.replacement;
        });
        if (shared != state.terms.end()) {
            rule.term_id = shared->id;
            // One enabled rule is enough to enable the word. This has to come after the checks
            // above, when rule.enabled has its final value.
            shared->enabled = shared->enabled || rule.enabled;
        } else if (validate_text(rule.replacement)) {
            VocabularyTerm term = empty_term(rule.replacement);
            term.id = uuid();
            term.enabled = rule.enabled;
            term.recognition_hint = true;
            term.created_at = entry.created_at;
            term.updated_at = entry.updated_at;
            // Linked before the term is moved into the list, which may leave its strings empty.
            rule.term_id = term.id;
            state.terms.push_back(std::move(term));
        }
        state.rules.push_back(std::move(rule));
    }

    auto suggestions_text = read_legacy(folder / "suggestions.json", SUGGESTIONS_TOO_LARGE);
    if (!suggestions_text) {
        return std::unexpected(suggestions_text.error());
    }
    if (*suggestions_text) {
        auto suggestions = platform::json::from_text<LegacySuggestions>(**suggestions_text);
        if (!suggestions) {
            return std::unexpected(std::string(SUGGESTIONS_UNREADABLE));
        }
        const std::size_t taken = std::min(MIGRATED_SUGGESTIONS, suggestions->suggestions.size());
        std::unordered_set<std::string> suggestion_ids;
        for (std::size_t i = 0; i < taken; ++i) {
            const auto& old = suggestions->suggestions[i];
            // Only the words, the decision and the last time are taken over, without evidence.
            // rebuild_suggestions later keeps the accepted and dismissed ones; a pending one lasts
            // only if new evidence supports it.
            VocabularySuggestion suggestion;
            suggestion.id = legacy_id(old.id, suggestion_ids);
            suggestion.original = old.detected_word;
            suggestion.replacement = old.suggested_replacement;
            // When both flags are set, accepted wins.
            suggestion.state = std::string(old.accepted    ? quillory_contracts::suggestion_state::accepted
                                           : old.dismissed ? quillory_contracts::suggestion_state::dismissed
                                                           : quillory_contracts::suggestion_state::pending);
            suggestion.last_seen = old.last_seen;
            state.suggestions.push_back(std::move(suggestion));
        }
        state.migration_warnings.emplace_back(SUGGESTIONS_WARNING);
    }

    // Sorting comes first because std::unique removes only equal neighbours. Ten paused entries
    // then leave a single warning of their kind.
    std::sort(state.migration_warnings.begin(), state.migration_warnings.end());
    state.migration_warnings.erase(std::unique(state.migration_warnings.begin(), state.migration_warnings.end()),
                                   state.migration_warnings.end());
    return state;
}

// Accepts the known base names with a fixed set of endings, after dropping one leading dot.
// ".suggestions.json.x" leaves ".json.x" after the base and matches, while "suggestions_old.json"
// leaves "_old.json" and does not, so a user's own file with a similar name is left alone.
LegacyLearningKind legacy_learning_kind(std::string_view name) {
    if (name.starts_with('.')) {
        name.remove_prefix(1);
    }
    const std::pair<std::string_view, LegacyLearningKind> bases[] = {
        {"word_stats", LegacyLearningKind::word_statistics},
        {"suggestions", LegacyLearningKind::suggestions},
    };
    for (const auto& [base, kind] : bases) {
        if (!name.starts_with(base)) {
            continue;
        }
        const std::string_view rest = name.substr(base.size());
        if (rest == ".json" || rest == ".bak" || rest == ".tmp" || rest.starts_with(".corrupt-") ||
            rest.starts_with(".json.")) {
            return kind;
        }
    }
    return LegacyLearningKind::none;
}

// Anything but suggestions gets the word statistics form, `none` included, so callers must sort
// out `none` first.
std::string_view legacy_learning_empty_form(LegacyLearningKind kind) {
    return kind == LegacyLearningKind::suggestions ? EMPTY_SUGGESTIONS : EMPTY_WORD_STATISTICS;
}

// Blanks the matching files directly in `folder` and stops at the first failure. Files done before
// it stay blanked, and a later call simply writes them again. `texts` gives the message for each
// stage: opening the folder, reading an entry, finding its type.
Result<void> blank_legacy_learning_files(const fs::path& folder, const LegacyListingTexts& texts) {
    // The whole listing first: the durable writes below add and rename
    // temporary files in this folder, whose names are legacy names too.
    std::vector<fs::directory_entry> listed;
    std::error_code failed;
    fs::directory_iterator entries(folder, failed);
    if (failed) {
        return std::unexpected(std::string(texts.list));
    }
    // On an error, increment turns the iterator into the end iterator, so the loop simply stops.
    // The test after it is what tells a broken listing from a complete one.
    for (; entries != fs::directory_iterator(); entries.increment(failed)) {
        listed.push_back(*entries);
    }
    if (failed) {
        return std::unexpected(std::string(texts.entry));
    }
    for (auto& entry : listed) {
        // Drops what the listing remembered about the file, since earlier writes in this loop may
        // have changed it. An error here is not examined, as symlink_status reports into the same
        // variable next.
        entry.refresh(failed);
        // File names are raw bytes and need not be valid UTF-8. The converted name serves only for
        // recognition; the write uses the entry's own path.
        const std::string name = platform::util::to_valid_utf8(entry.path().filename().native());
        const LegacyLearningKind kind = legacy_learning_kind(name);
        if (kind == LegacyLearningKind::none) {
            continue;
        }
        // Does not follow links: a symbolic link with a matching name is not a regular file and is
        // skipped below.
        const auto type = entry.symlink_status(failed);
        if (failed == std::errc::no_such_file_or_directory) {
            // A backup sibling that blanking its file has just removed.
            continue;
        }
        if (failed) {
            return std::unexpected(std::string(texts.type));
        }
        if (!fs::is_regular_file(type)) {
            continue;
        }
        if (auto written = storage::io::write_atomic(entry.path(), legacy_learning_empty_form(kind), true);
            !written) {
            return written;
        }
    }
    return {};
}

}  // namespace vocabulary::v2

namespace vocabulary {

// delete_evidence ends with this, so that learned words do not live on in the files of earlier
// versions. All three stages report the same general text.
v2::Result<void> VocabularyV2Repository::sanitize_legacy_learning() {
    const std::string text = v2::error();
    return v2::blank_legacy_learning_files(legacy_path_.parent_path(), {text, text, text});
}

}  // namespace vocabulary
