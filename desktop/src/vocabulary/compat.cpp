/*
 * Serves entry-based vocabulary calls from a repository of rules. Reads take a snapshot and turn
 * each rule into an entry whose category and review time are derived from the rule's provenance,
 * and the audit findings build on those two fields. Writes go through LegacyFacade::mutate, which
 * tries again when the repository's revision has moved on. The bulk calls collect ids from one
 * snapshot and change them in a separate step, so rules added in between are not touched.
 */
#include "vocabulary/compat.h"

#include <algorithm>
#include <map>

#include "platform/util/text.h"
#include "platform/unicode/text.h"
#include "vocabulary/audit.h"

namespace vocabulary::compat {
namespace {

using quillory_contracts::VocabularyMutation;
using quillory_contracts::VocabularyMutationRequest;
using quillory_contracts::VocabularyRule;
using quillory_contracts::VocabularySnapshot;

constexpr std::string_view SAVED_CORRECTION_UNAVAILABLE = "Saved correction unavailable";
constexpr std::string_view RETRY_UPDATE = "Dictionary changed; retry your update";
// Counts all tries, including the first.
constexpr int ATTEMPTS = 3;

template <class T>
using Result = LegacyFacade::Result<T>;

Result<VocabularySnapshot> active_snapshot() {
    auto repository = v2_repository();
    if (!repository) {
        return std::unexpected(repository.error());
    }
    return (*repository)->snapshot();
}

// The ids of the findings whose risk matches the filter, in list order.
Result<std::vector<std::string>> finding_ids(const std::optional<std::string>& risk) {
    auto findings = LegacyFacade::suspicious_entries();
    if (!findings) {
        return std::unexpected(findings.error());
    }
    std::vector<std::string> ids;
    for (const auto& finding : *findings) {
        // Without a filter each finding matches. The audit only gives the risk "high", so "HIGH"
        // selects them all and "low" selects none.
        if (!risk || platform::util::ascii_iequals(finding.risk, *risk)) {
            ids.push_back(finding.entry.id);
        }
    }
    return ids;
}

// Deletes or enables the rules with these ids. An empty list returns 0 without touching the
// repository.
Result<std::uint32_t> apply_to(std::vector<std::string> ids, bool remove) {
    if (ids.empty()) {
        return 0u;
    }
    // Taken before the ids are moved away. It is the number of ids sent, not a figure reported by
    // the repository.
    const auto count = static_cast<std::uint32_t>(ids.size());
    VocabularyMutation mutation;
    if (remove) {
        mutation.value = VocabularyMutation::Delete{std::move(ids)};
    } else {
        mutation.value = VocabularyMutation::SetEnabled{std::move(ids), true};
    }
    auto applied = LegacyFacade::mutate(std::move(mutation));
    if (!applied) {
        return std::unexpected(applied.error());
    }
    return count;
}

}  // namespace

// Derives the audit fields from the provenance: "legacy-unreviewed" gives the category
// "auto-detected" and no review time, "reviewed-suggestion" gives the category and a review time,
// and "manual" gives a review time only.
VocabularyEntry entry(VocabularyRule rule) {
    VocabularyEntry out;
    const bool unreviewed = rule.provenance == "legacy-unreviewed";
    if (rule.provenance.find("suggestion") != std::string::npos || unreviewed) {
        out.category = "auto-detected";
    }
    if (!unreviewed) {
        // Copied, not moved, because updated_at is still needed for the entry's own field below.
        out.audit_reviewed_at = rule.updated_at;
    }
    out.id = std::move(rule.id);
    out.original = std::move(rule.original);
    out.replacement = std::move(rule.replacement);
    out.created_at = std::move(rule.created_at);
    out.updated_at = std::move(rule.updated_at);
    return out;
}

Result<std::vector<VocabularyEntry>> LegacyFacade::list() {
    auto snapshot = active_snapshot();
    if (!snapshot) {
        return std::unexpected(snapshot.error());
    }
    std::vector<VocabularyEntry> entries;
    entries.reserve(snapshot->rules.size());
    for (auto& rule : snapshot->rules) {
        // The snapshot is a local value, so its rules can be moved from.
        entries.push_back(entry(std::move(rule)));
    }
    return entries;
}

Result<std::vector<VocabularyAuditItem>> LegacyFacade::suspicious_entries() {
    auto entries = list();
    if (!entries) {
        return std::unexpected(entries.error());
    }
    std::vector<VocabularyAuditItem> findings;
    for (const auto& item : *entries) {
        if (auto finding = audit::audit_auto_detected_entry(item)) {
            findings.push_back(std::move(*finding));
        }
    }
    return findings;
}

Result<std::vector<VocabularyAuditSummaryItem>> LegacyFacade::suspicious_summary() {
    auto findings = suspicious_entries();
    if (!findings) {
        return std::unexpected(findings.error());
    }
    // The map sorts by risk and then reason, which gives the summary a stable order; a new key
    // starts at 0 before the increment.
    std::map<std::pair<std::string, std::string>, std::uint32_t> counts;
    for (const auto& finding : *findings) {
        ++counts[{finding.risk, finding.reason}];
    }
    std::vector<VocabularyAuditSummaryItem> summary;
    for (const auto& [key, count] : counts) {
        summary.push_back({key.first, key.second, count});
    }
    return summary;
}

// Saves a correction, reusing the id of a rule whose original matches apart from ASCII case: with
// "GitHub" stored, an input of "github" updates that rule instead of adding a second one. The
// metadata's content is not read; only its presence matters.
Result<VocabularyEntry> LegacyFacade::upsert_with_metadata(UpsertVocabularyInput input,
                                                           std::optional<AutoDetectedMetadata> metadata) {
    auto snapshot = active_snapshot();
    if (!snapshot) {
        return std::unexpected(snapshot.error());
    }
    // Trimmed before the search, so that surrounding white space cannot hide an existing rule.
    const std::string original(platform::unicode::trim_white_space(input.original));
    const std::string replacement(platform::unicode::trim_white_space(input.replacement));
    const auto existing = std::find_if(snapshot->rules.begin(), snapshot->rules.end(), [&](const VocabularyRule& rule) {
        return platform::util::ascii_iequals(rule.original, original);
    });
    const std::string stamp = v2::now();
    VocabularyRule rule;
    rule.id = existing != snapshot->rules.end() ? existing->id : v2::uuid();
    rule.name = original;
    rule.original = original;
    rule.replacement = replacement;
    // entry() gives both values a review time, so a rule saved with either is not listed as
    // suspicious. "reviewed-suggestion" still counts as auto-detected.
    rule.provenance = metadata ? "reviewed-suggestion" : "manual";
    rule.created_at = stamp;
    rule.updated_at = stamp;
    rule.match_mode = quillory_contracts::VocabularyMatchMode::normalized_phrase;
    rule.case_sensitive = false;
    rule.protect_structured_text = true;
    rule.enabled = true;
    // Kept as a copy because the rule is moved into the mutation, and the id is needed to find it
    // again afterwards.
    const std::string id = rule.id;
    VocabularyMutation mutation;
    mutation.value = VocabularyMutation::UpsertRule{std::move(rule)};
    auto saved = mutate(std::move(mutation));
    if (!saved) {
        return std::unexpected(saved.error());
    }
    // The returned entry is built from the rule in the snapshot that came back, not from the
    // input; if the id is absent there, the call fails even though the mutation was accepted.
    for (auto& stored : saved->rules) {
        if (stored.id == id) {
            return entry(std::move(stored));
        }
    }
    return std::unexpected(std::string(SAVED_CORRECTION_UNAVAILABLE));
}

Result<std::uint32_t> LegacyFacade::remove_suspicious_entries(const std::optional<std::string>& risk) {
    auto ids = finding_ids(risk);
    if (!ids) {
        return std::unexpected(ids.error());
    }
    return apply_to(std::move(*ids), true);
}

Result<std::uint32_t> LegacyFacade::mark_suspicious_entries_reviewed(const std::optional<std::string>& risk) {
    auto ids = finding_ids(risk);
    if (!ids) {
        return std::unexpected(ids.error());
    }
    // The false makes apply_to send SetEnabled with true instead of Delete.
    return apply_to(std::move(*ids), false);
}

// Selects by category, not by a missing review time, so it also deletes reviewed suggestions,
// which remove_suspicious_entries leaves alone.
Result<std::uint32_t> LegacyFacade::remove_auto_detected_entries() {
    auto entries = list();
    if (!entries) {
        return std::unexpected(entries.error());
    }
    std::vector<std::string> ids;
    for (const auto& item : *entries) {
        if (audit::is_auto_detected_entry(item)) {
            ids.push_back(item.id);
        }
    }
    return apply_to(std::move(ids), true);
}

// Applies a mutation against the revision just read. If revision 7 is read and another writer
// moves it to 8 first, the request is refused as a conflict and the next try reads 8. The mutation
// itself is sent again unchanged, so anything its caller worked out from an older snapshot is not
// worked out anew.
Result<VocabularySnapshot> LegacyFacade::mutate(VocabularyMutation mutation) {
    auto repository = v2_repository();
    if (!repository) {
        return std::unexpected(repository.error());
    }
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        auto snapshot = (*repository)->snapshot();
        if (!snapshot) {
            return std::unexpected(snapshot.error());
        }
        VocabularyMutationRequest request;
        // Each try is a request of its own with a fresh operation id.
        request.operation_id = v2::uuid();
        request.expected_revision = snapshot->revision;
        // Copied, since a later try may need the mutation again.
        request.mutation = mutation;
        auto applied = (*repository)->mutate(std::move(request));
        // Only an error that starts with the conflict code leads to another try; success and other
        // errors go back to the caller at once.
        if (applied || !applied.error().starts_with("VOCABULARY_REVISION_CONFLICT")) {
            return applied;
        }
    }
    // Reached only after every try ended in a conflict; the caller gets this text instead of the
    // repository's error.
    return std::unexpected(std::string(RETRY_UPDATE));
}

}  // namespace vocabulary::compat
