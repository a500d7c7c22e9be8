#pragma once
// One dictionary library: its SQLite database, the whole dictionary state in
// memory, the trash, the revisioned and idempotent mutations, the frozen view
// of one dictation, paged queries and previews, and the field checks every
// writer of dictionary state shares.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/vocabulary.h"
#include "contracts/vocabulary_mutation.h"
#include "contracts/vocabulary_views.h"
#include "platform/json/record.h"
#include "platform/runtime/sync.h"
#include "vocabulary/policy.h"
#include "vocabulary/sqlite.h"

namespace vocabulary::v2 {

using quillory_contracts::VocabularyContext;
using quillory_contracts::VocabularyDeletedItem;
using quillory_contracts::VocabularyMutation;
using quillory_contracts::VocabularyMutationRequest;
using quillory_contracts::VocabularyPage;
using quillory_contracts::VocabularyPreferences;
using quillory_contracts::VocabularyPreview;
using quillory_contracts::VocabularyProfile;
using quillory_contracts::VocabularyQuery;
using quillory_contracts::VocabularyRule;
using quillory_contracts::VocabularyScope;
using quillory_contracts::VocabularySnapshot;
using quillory_contracts::VocabularySuggestion;
using quillory_contracts::VocabularyTerm;

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view STORAGE_ERROR = "Dictionary storage operation failed; retry or restore a backup";
inline constexpr std::string_view SCHEMA_VERSION_NEWER = "Dictionary version is newer than this application";
inline constexpr std::string_view METADATA_NEEDS_RECOVERY = "Dictionary metadata needs recovery";
inline constexpr std::string_view DATA_NEEDS_RECOVERY = "Dictionary data needs recovery; original database preserved";
inline constexpr std::string_view UNSUPPORTED_ENTITY = "Unsupported dictionary entity; original database preserved";
inline constexpr std::string_view SYMLINK_DATABASE = "Dictionary database must not be a symbolic link";
inline constexpr std::string_view REVISION_CONFLICT =
    "VOCABULARY_REVISION_CONFLICT: Refresh and review the latest dictionary before saving";
inline constexpr std::string_view SYNC_REVISION_CONFLICT =
    "VOCABULARY_REVISION_CONFLICT: Dictionary changed during synchronization";
inline constexpr std::string_view OPERATION_CONFLICT =
    "VOCABULARY_OPERATION_CONFLICT: This operation identifier was used for different content";
inline constexpr std::string_view LIBRARY_CONFLICT =
    "VOCABULARY_LIBRARY_CONFLICT: The selected dictionary changed; refresh before saving";
inline constexpr std::string_view INVALID_ID = "Invalid dictionary identifier";
inline constexpr std::string_view SHARED_ID = "This identifier already names a dictionary entry of another kind";

inline constexpr std::int64_t SCHEMA_VERSION = 3;
inline constexpr std::size_t MAX_TERMS = 10'000;
inline constexpr std::size_t MAX_RULES = 10'000;
inline constexpr std::size_t MAX_PROFILES = 128;
inline constexpr std::size_t MAX_TRASH = 20'000;
inline constexpr std::size_t KEPT_OPERATIONS = 2'000;

// Every storage failure becomes this one text; the cause is dropped.
inline std::string error() { return std::string(STORAGE_ERROR); }

// Hands every remaining row of `statement` to `on_row`, which reads the
// columns from the statement. `on_row` returns nothing, or a Result<void>
// whose error ends the loop and is returned; a failed step is a storage error.
template <class OnRow>
Result<void> each_row(sqlite::Statement& statement, OnRow&& on_row) {
    while (true) {
        auto row = statement.step();
        if (!row) {
            return std::unexpected(error());
        }
        if (!*row) {
            return {};
        }
        if constexpr (std::is_void_v<std::invoke_result_t<OnRow&, const sqlite::Statement&>>) {
            on_row(std::as_const(statement));
        } else if (Result<void> read = on_row(std::as_const(statement)); !read) {
            return read;
        }
    }
}

// One trash entry.
struct Deleted {
    std::string kind;
    nlohmann::ordered_json data;
    std::string deleted_at;
    bool operator==(const Deleted&) const = default;
};
inline auto json_schema(platform::json::Tag<Deleted>) {
    using namespace platform::json;
    return record<Deleted>("Deleted", field("kind", &Deleted::kind), field("data", &Deleted::data),
                           field("deleted_at", &Deleted::deleted_at));
}

// The state row's data.
struct Metadata {
    std::uint64_t revision = 0;
    VocabularyPreferences preferences;
    std::vector<std::string> migration_warnings;
};
inline auto json_schema(platform::json::Tag<Metadata>) {
    using namespace platform::json;
    return record<Metadata>("Metadata", field("revision", &Metadata::revision),
                            field("preferences", &Metadata::preferences),
                            field("migration_warnings", &Metadata::migration_warnings));
}

using Trash = std::map<std::string, Deleted>;

// The library under the repository's main lock. `domain` is never changed
// in place: a change builds the next state from a copy and publishes it
// whole, so readers may keep the one they got for as long as they like.
struct Inner {
    sqlite::Connection connection;
    std::shared_ptr<const VocabularySnapshot> domain;
    Trash deleted;
};

// Current UTC time as RFC 3339 text with +00:00 and 0, 3, 6 or 9 fraction
// digits, the fewest that show it exactly.
std::string now();
// The same format for now plus `seconds` (negative: in the past).
std::string now_plus_seconds(std::int64_t seconds);
// A new random version-4 UUID, lower-case and hyphenated.
std::string uuid();

VocabularySnapshot initial_state();
// The first state of a new database, taken over from the dictionary files of
// earlier versions in the folder of `legacy_path` (read, never changed).
Result<VocabularySnapshot> migrate(const std::filesystem::path& legacy_path);

// The legacy learning files that earlier versions kept beside a dictionary
// (and their backups and temporary copies), which are blanked when learned
// data is cleared or history is deleted.
enum class LegacyLearningKind { none, suggestions, word_statistics };
LegacyLearningKind legacy_learning_kind(std::string_view file_name);
// The exact content a blanked file of `kind` gets.
std::string_view legacy_learning_empty_form(LegacyLearningKind kind);
// What a failure to look through a folder of legacy learning files answers.
struct LegacyListingTexts {
    std::string_view list;   // the folder cannot be listed
    std::string_view entry;  // an entry cannot be read
    std::string_view type;   // an entry's file type cannot be read
};
// Blanks every legacy learning file (regular files only, links and folders
// left alone) in `folder`; a write failure answers the write's own text.
Result<void> blank_legacy_learning_files(const std::filesystem::path& folder, const LegacyListingTexts& texts);

Result<VocabularySnapshot> load_domain(sqlite::Connection& connection, std::string_view state_data);
Result<void> persist_domain(sqlite::Connection& connection, const VocabularySnapshot& state);
Result<void> persist(sqlite::Connection& connection, const VocabularySnapshot& state, const Trash& trash);
void prune_deleted(Trash& trash);
// The trash as a snapshot shows it: what was deleted in the last 30 days.
// `oldest` gets the earliest deletion time shown (empty when none is).
std::vector<quillory_contracts::VocabularyDeletedItem> shown_deleted(const Trash& trash, std::string& oldest);
Result<void> trash(Trash& trash, const std::string& id, const VocabularyRule& rule);

// Runs `body` between "BEGIN DEFERRED" and "COMMIT"; rolls back on failure.
Result<void> in_transaction(sqlite::Connection& connection, const std::function<Result<void>()>& body);

// Field checks and entity upserts.
Result<void> validate_id(std::string_view text);
Result<void> validate_text(std::string_view text);
Result<void> validate_scope(const VocabularyScope& scope, const std::vector<VocabularyProfile>& profiles);
Result<void> validate_selection(const std::vector<std::string>& ids, const VocabularySnapshot& state,
                                const Trash& trash, bool restore);
Result<void> validate_rules(const VocabularySnapshot& state);
Result<VocabularyTerm> upsert_term(VocabularySnapshot& state, VocabularyTerm term);
Result<void> upsert_rule(VocabularySnapshot& state, VocabularyRule rule);
VocabularyTerm empty_term(std::string text);
VocabularyRule rule_from_alias(const VocabularyTerm& term, std::string alias);

Result<void> apply_mutation(VocabularySnapshot& state, Trash& trash, VocabularyMutation mutation);

// An id names one entity, whatever its kind: a live term, rule or profile,
// or what the trash holds under it. The cloud keeps one entity per id, so a
// second kind under one id would never reach it.
// Fails with SHARED_ID when an id names entities of two kinds in `after`
// that it did not name in `before`.
Result<void> validate_identities(const VocabularySnapshot& before, const Trash& trash_before,
                                 const VocabularySnapshot& after, const Trash& trash_after);
// Gives a new id to every entity whose id also names an entity of another
// kind, except to the one that keeps it: the kind `claims` names for that id
// (entity id -> "term", "rule" or "profile"), else a live profile, then a
// live rule, then a live term (the one the sync of earlier versions sent
// under that id). The rules of a word and the words and rules of a profile
// follow it to its new id. Answers how many entities got a new id.
std::size_t separate_shared_ids(VocabularySnapshot& state, Trash& trash,
                                const std::map<std::string, std::string>& claims = {});

// Learning.
using quillory_contracts::VocabularyEvidence;

struct KnownMisrecognition {
    std::string_view spoken;
    std::string_view canonical;
};
extern const std::array<KnownMisrecognition, 42> KNOWN_MISRECOGNITIONS;

inline constexpr std::size_t OBSERVATION_LIMIT = 120'000;
inline constexpr std::size_t HITS_PER_ROW = 100;
inline constexpr std::size_t EVIDENCE_PER_RECORDING = 500;
inline constexpr std::size_t EVIDENCE_ROWS_KEPT = 10'000;
inline constexpr std::int64_t EVIDENCE_MAX_AGE_SECONDS = 7'776'000;
inline constexpr std::size_t SENTENCE_LIMIT = 4'096;
inline constexpr std::size_t SUGGESTION_GROUPS = 500;
inline constexpr std::size_t SUGGESTIONS_KEPT = 10'000;
inline constexpr std::size_t EXCERPT_CONTEXT = 120;

inline constexpr std::string_view OBSERVATION_TOO_LONG = "Observation text exceeds limit";
inline constexpr std::string_view INVALID_SPAN = "Invalid evidence span";
inline constexpr std::string_view SENTENCE_TOO_LONG = "Evidence sentence exceeds limit";

// The text around [start, end) of `text`: up to 120 characters on each side.
Result<std::string> bounded_evidence_excerpt(std::string_view text, std::uint64_t start, std::uint64_t end);
// Rebuilds the suggestion list of `state` from every evidence row; runs
// inside the caller's transaction and lock.
Result<void> rebuild_suggestions(sqlite::Connection& connection, VocabularySnapshot& state);

// Export and import.
inline constexpr std::size_t IMPORT_LIMIT = 8'000'000;
inline constexpr std::size_t CSV_RULE_LIMIT = 10'000;
// A spreadsheet cell that cannot start a formula.
std::string spreadsheet_safe(std::string_view text);

}  // namespace vocabulary::v2

namespace vocabulary {

class VocabularyV2Repository {
public:
    static v2::Result<std::shared_ptr<VocabularyV2Repository>> open(const std::filesystem::path& database);

    VocabularyV2Repository(const VocabularyV2Repository&) = delete;
    VocabularyV2Repository& operator=(const VocabularyV2Repository&) = delete;

    v2::Result<quillory_contracts::VocabularySnapshot> snapshot();
    // The library as last committed, shared and never changed: no copy, and
    // no wait for a change in progress (it holds the main lock through its
    // transaction); a change that commits meanwhile publishes a new one.
    v2::Result<std::shared_ptr<const quillory_contracts::VocabularySnapshot>> shared_snapshot();
    // The revision of the shared snapshot, the same way.
    v2::Result<std::uint64_t> revision();
    std::string library_id() const;
    v2::Result<quillory_contracts::VocabularySnapshot> mutate(quillory_contracts::VocabularyMutationRequest request);
    v2::Result<quillory_contracts::VocabularySnapshot> merge_synced_entities(
        std::vector<quillory_contracts::VocabularyTerm> terms, std::vector<quillory_contracts::VocabularyRule> rules,
        std::vector<quillory_contracts::VocabularyProfile> profiles, const std::vector<std::string>& deleted_ids,
        std::uint64_t expected_revision);
    v2::Result<std::shared_ptr<const FrozenVocabulary>> freeze(const quillory_contracts::VocabularyContext& context);
    v2::Result<quillory_contracts::VocabularyPage> query(quillory_contracts::VocabularyQuery query);
    v2::Result<quillory_contracts::VocabularyPreview> preview(
        std::string_view text, const quillory_contracts::VocabularyContext& context,
        std::optional<quillory_contracts::VocabularyRule> candidate);
    // Blanks the legacy learning files in the library's folder.
    v2::Result<void> sanitize_legacy_learning();

    // Learning (evidence and suggestions).
    v2::Result<void> observe_at_epoch(std::string_view history_id, std::string_view text,
                                      const std::optional<std::string>& model,
                                      const quillory_contracts::VocabularyContext& context, std::uint64_t epoch);
    v2::Result<void> record_evidence(std::vector<quillory_contracts::VocabularyEvidence> evidence,
                                     std::optional<std::uint64_t> expected_epoch);
    v2::Result<void> record_correction(quillory_contracts::VocabularyEvidence evidence);
    v2::Result<void> retain_history(const std::vector<std::string>& history_ids);
    // Without a list every piece of evidence goes.
    v2::Result<void> delete_evidence(const std::optional<std::vector<std::string>>& history_ids);
    v2::Result<std::optional<std::string>> learning_reset_at();

    // Export and import preview.
    v2::Result<std::string> export_text(std::string_view format);
    v2::Result<quillory_contracts::VocabularyImportPreview> import_preview(std::string_view content,
                                                                           std::string_view format);

    std::uint64_t learning_epoch() const { return learning_epoch_.load(); }
    // "vocabulary.json" in the database's folder.
    const std::filesystem::path& legacy_path() const { return legacy_path_; }

private:
    struct FrozenEntry {
        std::uint64_t revision;
        quillory_contracts::VocabularyContext context;
        std::shared_ptr<const FrozenVocabulary> frozen;
    };

    VocabularyV2Repository(std::filesystem::path legacy_path, v2::Inner inner,
                           quillory_contracts::VocabularySnapshot state);

    // Makes `state` the library (with the trash as `inner` now holds it),
    // for the holder of the main lock and for readers alike.
    std::shared_ptr<const quillory_contracts::VocabularySnapshot> publish(
        v2::Inner& inner, quillory_contracts::VocabularySnapshot state);

    // Runs `body` under the main lock. A fault escaping `body` poisons the
    // lock; every later call then answers with the storage failure text.
    template <class T, class Body>
    v2::Result<T> with_inner(Body&& body);

    std::filesystem::path legacy_path_;
    platform::runtime::PoisonableMutex<v2::Inner> inner_;
    // The last published snapshot and the earliest deletion time it shows:
    // taken and replaced under this small lock only, never while waiting.
    // Lock order: the main lock, then this one.
    std::mutex published_mutex_;
    std::shared_ptr<const quillory_contracts::VocabularySnapshot> published_;
    std::string oldest_shown_;
    platform::runtime::PoisonableMutex<std::optional<FrozenEntry>> frozen_cache_;
    std::atomic<std::uint64_t> learning_epoch_{0};
};

}  // namespace vocabulary

namespace vocabulary {

template <class T, class Body>
v2::Result<T> VocabularyV2Repository::with_inner(Body&& body) {
    auto inner = inner_.lock();
    if (inner.poisoned()) {
        return std::unexpected(v2::error());
    }
    return body(*inner);
}

}  // namespace vocabulary
