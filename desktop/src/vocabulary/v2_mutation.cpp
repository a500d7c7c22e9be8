/*
 * Applies edits to a vocabulary snapshot and its trash, then makes the result durable. One
 * dispatcher sends each kind of edit to a helper that changes a snapshot and trash handed in by
 * reference. The two repository methods call on this differently: one runs a user's mutation
 * through the dispatcher, the other folds in entities from sync. Both copy the current state,
 * change and check the copy, raise its revision by one, write it in a transaction and only then
 * replace what is held in memory. An error on the way therefore leaves the in-memory library as it
 * was.
 */
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "platform/unicode/text.h"
#include "vocabulary/v2.h"

namespace vocabulary::v2 {
namespace {

using Mutation = VocabularyMutation;

Result<void> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Joins several lambdas into one callable for std::visit. The using declaration is needed because
// the call operators of separate base classes don't overload each other by themselves; without it,
// the call would be ambiguous.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Checks come before the first change, so a refused profile leaves the snapshot untouched. An
// existing profile with the same id is replaced as a whole, not merged field by field.
Result<void> upsert_profile(VocabularySnapshot& state, VocabularyProfile profile) {
    if (auto checked = validate_text(profile.name); !checked) {
        return checked;
    }
    // Both limits are inclusive: 128 ids pass and 129 fail, and an id of 1024 bytes passes. A zero
    // byte is refused anywhere in an id, since std::string can carry one where C-style text would
    // end.
    if (profile.application_ids.size() > 128 ||
        std::any_of(profile.application_ids.begin(), profile.application_ids.end(), [](const std::string& id) {
            return id.size() > 1024 || id.find('\0') != std::string::npos;
        })) {
        return fail("Invalid application mapping");
    }
    // An empty id means a new profile and gets a generated one; an id that was supplied has to
    // pass validation instead.
    if (profile.id.empty()) {
        profile.id = uuid();
    } else if (auto checked = validate_id(profile.id); !checked) {
        return checked;
    }
    // Erasing before appending keeps one profile per id. A replaced profile moves to the end of
    // the list, so its position isn't preserved by an edit.
    std::erase_if(state.profiles, [&](const VocabularyProfile& stored) { return stored.id == profile.id; });
    state.profiles.push_back(std::move(profile));
    return {};
}

// Sets the flag on exactly the listed rules and terms. Disabling a term doesn't touch the flag of
// rules linked to it unless their ids are listed too, and a listed profile id changes nothing
// here.
Result<void> set_enabled(VocabularySnapshot& state, const Trash& trash, const Mutation::SetEnabled& change) {
    if (auto checked = validate_selection(change.ids, state, trash, false); !checked) {
        return checked;
    }
    const std::unordered_set<std::string> listed(change.ids.begin(), change.ids.end());
    // Taken once, so everything changed by one request carries the same time.
    const std::string stamp = now();
    for (auto& rule : state.rules) {
        if (listed.contains(rule.id)) {
            rule.enabled = change.enabled;
            rule.updated_at = stamp;
        }
    }
    for (auto& term : state.terms) {
        if (listed.contains(term.id)) {
            term.enabled = change.enabled;
            term.updated_at = stamp;
        }
    }
    return {};
}

// Moves the listed items to the trash in the order terms, rules, profiles. Rules linked to a
// listed term go with it, even when their own ids aren't listed. Because items are moved out of
// the lists on the way, a failure can leave the snapshot half changed, and the caller has to
// discard it.
Result<void> delete_items(VocabularySnapshot& state, Trash& trash, const std::vector<std::string>& ids) {
    if (auto checked = validate_selection(ids, state, trash, false); !checked) {
        return checked;
    }
    const std::unordered_set<std::string> listed(ids.begin(), ids.end());
    const std::string stamp = now();
    // An exception while the trash entries are built is turned into an error result, the way the
    // other failures here are reported.
    try {
        std::vector<VocabularyTerm> kept_terms;
        for (auto& term : state.terms) {
            if (listed.contains(term.id)) {
                trash[term.id] = Deleted{"term", platform::json::to_ordered_value(term), stamp};
            } else {
                kept_terms.push_back(std::move(term));
            }
        }
        state.terms = std::move(kept_terms);
    } catch (const std::exception&) {
        return fail(STORAGE_ERROR);
    }
    std::vector<VocabularyRule> kept_rules;
    for (auto& rule : state.rules) {
        // Suppose term T has rules R1 and R2 and the request lists just T: both rules fail the
        // first test but match the second, so all three end in the trash. A rule without a term is
        // judged by its own id alone.
        if (listed.contains(rule.id) || (rule.term_id && listed.contains(*rule.term_id))) {
            // The qualification is needed because the parameter named trash hides the function of
            // the same name.
            if (auto moved = v2::trash(trash, rule.id, rule); !moved) {
                return moved;
            }
        } else {
            kept_rules.push_back(std::move(rule));
        }
    }
    state.rules = std::move(kept_rules);
    // Runs after terms and rules have been taken out, so references from items deleted in the same
    // request no longer count. Deleting profile P together with the last rule scoped to it
    // succeeds, while deleting P alone with that rule still present is refused.
    for (const auto& profile : state.profiles) {
        if (!listed.contains(profile.id)) {
            continue;
        }
        const bool used = std::any_of(state.rules.begin(), state.rules.end(),
                                      [&](const VocabularyRule& rule) { return rule.scope.profile_id == profile.id; }) ||
                          std::any_of(state.terms.begin(), state.terms.end(),
                                      [&](const VocabularyTerm& term) { return term.scope.profile_id == profile.id; });
        if (used) {
            return fail("Remove this profile from corrections before deleting it");
        }
    }
    try {
        std::vector<VocabularyProfile> kept_profiles;
        for (auto& profile : state.profiles) {
            if (listed.contains(profile.id)) {
                trash[profile.id] = Deleted{"profile", platform::json::to_ordered_value(profile), stamp};
            } else {
                kept_profiles.push_back(std::move(profile));
            }
        }
        state.profiles = std::move(kept_profiles);
    } catch (const std::exception&) {
        return fail(STORAGE_ERROR);
    }
    return {};
}

// Takes entries out of the trash and puts them back in dependency order: profiles first, then
// terms, then rules. Terms and rules can name a profile in their scope and rules can name a term,
// so what is referred to is in place before what refers to it.
Result<void> restore_items(VocabularySnapshot& state, Trash& trash, const std::vector<std::string>& ids) {
    if (auto checked = validate_selection(ids, state, trash, true); !checked) {
        return checked;
    }
    // Starts with the requested ids and adds trashed rules whose termId is among them, which
    // reverses the cascade in delete_items. The set keeps a rule that was both requested and found
    // through its term from being restored twice.
    std::set<std::string> selected(ids.begin(), ids.end());
    for (const auto& [id, entry] : trash) {
        if (entry.kind == "rule" && entry.data.is_object()) {
            const auto term_id = entry.data.find("termId");
            if (term_id != entry.data.end() && term_id->is_string() &&
                std::find(ids.begin(), ids.end(), term_id->get<std::string>()) != ids.end()) {
                selected.insert(id);
            }
        }
    }
    std::vector<Deleted> entries;
    for (const auto& id : selected) {
        // Extraction waits until the scan above has finished, because removing nodes during that
        // loop would invalidate its iterator. An id with no entry yields an empty node and is
        // passed over.
        auto node = trash.extract(id);
        if (!node.empty()) {
            entries.push_back(std::move(node.mapped()));
        }
    }
    for (const auto& entry : entries) {
        if (entry.kind != "profile") {
            continue;
        }
        auto profile = platform::json::from_value<VocabularyProfile>(entry.data);
        if (!profile) {
            return fail(STORAGE_ERROR);
        }
        state.profiles.push_back(std::move(*profile));
    }
    for (const auto& entry : entries) {
        if (entry.kind != "term") {
            continue;
        }
        auto term = platform::json::from_value<VocabularyTerm>(entry.data);
        if (!term) {
            return fail(STORAGE_ERROR);
        }
        // Restored terms and rules go through the same upsert as edited ones, and an error from it
        // ends the whole restore.
        if (auto stored = upsert_term(state, std::move(*term)); !stored) {
            return std::unexpected(stored.error());
        }
    }
    for (const auto& entry : entries) {
        if (entry.kind != "rule") {
            continue;
        }
        auto rule = platform::json::from_value<VocabularyRule>(entry.data);
        if (!rule) {
            return fail(STORAGE_ERROR);
        }
        if (auto stored = upsert_rule(state, std::move(*rule)); !stored) {
            return stored;
        }
    }
    return {};
}

// Three of the actions just move the suggestion to another state; "remember" also turns it into a
// rule. The suggestion is marked accepted before the replacement is checked, so the snapshot must
// be dropped when this returns an error.
Result<void> review_suggestion(VocabularySnapshot& state, const Mutation::ReviewSuggestion& review) {
    auto suggestion = std::find_if(state.suggestions.begin(), state.suggestions.end(),
                                   [&](const VocabularySuggestion& s) { return s.id == review.id; });
    if (suggestion == state.suggestions.end()) {
        return fail("Suggestion no longer exists");
    }
    if (review.action == "never") {
        suggestion->state = "dismissed";
        return {};
    }
    if (review.action == "ignore") {
        suggestion->state = "ignored";
        return {};
    }
    if (review.action == "snooze") {
        suggestion->state = "snoozed";
        // 2,592,000 seconds is 30 days of 86,400 seconds.
        suggestion->snoozed_until = now_plus_seconds(2'592'000);
        return {};
    }
    if (review.action != "remember") {
        return fail("Unknown review action");
    }
    suggestion->state = "accepted";
    // The reviewer's wording wins when one was given; otherwise the suggested replacement is used.
    // An empty string counts as given and goes on to validation.
    const std::string replacement = review.replacement.value_or(suggestion->replacement);
    if (auto checked = validate_text(replacement); !checked) {
        return checked;
    }
    // The temporary term exists just to carry the replacement into rule_from_alias. It is never
    // stored, so the link to it is reset; otherwise the rule would name a term the library doesn't
    // hold.
    VocabularyRule rule = rule_from_alias(empty_term(replacement), suggestion->original);
    rule.term_id.reset();
    rule.scope = suggestion->scope;
    rule.provenance = "reviewed-suggestion";
    // The key leaves out the replacement. Accepting a different replacement for the same original,
    // match mode, case setting and scope therefore takes over the existing rule's id instead of
    // introducing a second, competing rule.
    const std::string key = policy::identity(rule.original, rule.match_mode, rule.case_sensitive);
    for (const auto& existing : state.rules) {
        if (existing.scope == rule.scope &&
            policy::identity(existing.original, existing.match_mode, existing.case_sensitive) == key) {
            rule.id = existing.id;
            break;
        }
    }
    return upsert_rule(state, std::move(rule));
}

// With reset_dismissals set, every suggestion goes. Without it, dismissed ones stay behind as bare
// markers with their evidence and counts wiped, so the refusal is remembered but not what led to
// it. Of one dismissed, one ignored and one snoozed suggestion, just the dismissed one remains.
void clear_learned_data(VocabularySnapshot& state, bool reset_dismissals) {
    if (reset_dismissals) {
        state.suggestions.clear();
        return;
    }
    std::erase_if(state.suggestions, [](const VocabularySuggestion& s) { return s.state != "dismissed"; });
    for (auto& suggestion : state.suggestions) {
        suggestion.evidence.clear();
        suggestion.distinct_dictations = 0;
        suggestion.occurrences = 0;
        suggestion.explicit_corrections = 0;
    }
}

// Stores profiles before terms and terms before rules, for the same dependency reason as in a
// restore. The first failure stops the import with the earlier items already in the snapshot, so
// all-or-nothing behaviour depends on the caller dropping its copy.
Result<void> import_items(VocabularySnapshot& state, Mutation::Import import) {
    // Measures the incoming lists alone; what the library already holds isn't counted in this
    // test.
    if (import.terms.size() > MAX_TERMS || import.rules.size() > MAX_RULES) {
        return fail("Import exceeds dictionary capacity");
    }
    for (auto& profile : import.profiles) {
        if (auto stored = upsert_profile(state, std::move(profile)); !stored) {
            return stored;
        }
    }
    for (auto& term : import.terms) {
        if (auto stored = upsert_term(state, std::move(term)); !stored) {
            return std::unexpected(stored.error());
        }
    }
    for (auto& rule : import.rules) {
        if (auto stored = upsert_rule(state, std::move(rule)); !stored) {
            return stored;
        }
    }
    return {};
}

// Makes the rules linked to a word match the given alias list. With rules for "a" and "c" and
// aliases "a" and "b", the rule for "c" goes to the trash, the one for "a" stays as it is with its
// own settings, and a rule for "b" is added. An empty list trashes all of the word's rules.
Result<void> save_word(VocabularySnapshot& state, Trash& trash, Mutation::SaveWord word) {
    if (word.aliases.size() > 256) {
        return fail("A word supports up to 256 aliases");
    }
    // The stored term is used from here on, since its id is the one the rules have to be linked
    // to.
    auto stored = upsert_term(state, std::move(word.term));
    if (!stored) {
        return std::unexpected(stored.error());
    }
    // The set drops repeated aliases, so a duplicate can't produce two rules. The limit of 256
    // above is applied before this and counts duplicates.
    const std::set<std::string> aliases(word.aliases.begin(), word.aliases.end());
    for (const auto& alias : aliases) {
        if (auto checked = validate_text(alias); !checked) {
            return checked;
        }
    }
    std::vector<VocabularyRule> kept;
    for (auto& rule : state.rules) {
        // A rule without a term never equals the id, so standalone rules and those of other words
        // fall through to the kept list. Originals are compared exactly, including case and
        // spaces.
        if (rule.term_id == stored->id && !aliases.contains(rule.original)) {
            if (auto moved = v2::trash(trash, rule.id, rule); !moved) {
                return moved;
            }
        } else {
            kept.push_back(std::move(rule));
        }
    }
    state.rules = std::move(kept);
    for (const auto& alias : aliases) {
        const bool present = std::any_of(state.rules.begin(), state.rules.end(), [&](const VocabularyRule& rule) {
            return rule.term_id == stored->id && rule.original == alias;
        });
        if (!present) {
            state.rules.push_back(rule_from_alias(*stored, alias));
        }
    }
    return {};
}

// Takes out of a merge what would change nothing but time stamps: a term,
// rule or profile the library holds with the same content, a deletion of an
// id it does not hold.
void drop_unchanged(const VocabularySnapshot& state, std::vector<VocabularyTerm>& terms,
                    std::vector<VocabularyRule>& rules, std::vector<VocabularyProfile>& profiles,
                    std::vector<std::string>& deleted) {
    // The keys are views into the ids held by state and the values point at its elements, so state
    // must not change while these maps are in use.
    std::unordered_map<std::string_view, const VocabularyTerm*> held_terms;
    std::unordered_map<std::string_view, const VocabularyRule*> held_rules;
    std::unordered_map<std::string_view, const VocabularyProfile*> held_profiles;
    std::unordered_set<std::string_view> linked;  // terms some rule names
    for (const auto& term : state.terms) held_terms.emplace(term.id, &term);
    for (const auto& rule : state.rules) {
        held_rules.emplace(rule.id, &rule);
        if (rule.term_id) linked.insert(*rule.term_id);
    }
    for (const auto& profile : state.profiles) held_profiles.emplace(profile.id, &profile);

    // An unknown id is new and stays in the merge. For a known one, a copy is brought to stored
    // form by trimming the spelling, then given the held time stamps, so the comparison sees
    // content differences alone. An incoming " Foo " against a held "Foo" counts as unchanged if
    // the rest matches.
    std::erase_if(terms, [&](const VocabularyTerm& incoming) {
        const auto held = held_terms.find(incoming.id);
        if (held == held_terms.end()) return false;
        VocabularyTerm as_stored = incoming;
        as_stored.preferred_spelling = std::string(platform::unicode::trim_white_space(incoming.preferred_spelling));
        as_stored.created_at = held->second->created_at;
        as_stored.updated_at = held->second->updated_at;
        return as_stored == *held->second;
    });
    std::erase_if(rules, [&](const VocabularyRule& incoming) {
        const auto held = held_rules.find(incoming.id);
        if (held == held_rules.end()) return false;
        VocabularyRule as_stored = incoming;
        as_stored.original = std::string(platform::unicode::trim_white_space(incoming.original));
        as_stored.replacement = std::string(platform::unicode::trim_white_space(incoming.replacement));
        // A blank name is compared as if it were the trimmed original. Without this, a rule sent
        // without a name would look changed on each sync and raise the revision every time.
        if (platform::unicode::trim_white_space(incoming.name).empty()) as_stored.name = as_stored.original;
        as_stored.created_at = held->second->created_at;
        as_stored.updated_at = held->second->updated_at;
        return as_stored == *held->second;
    });
    std::erase_if(profiles, [&](const VocabularyProfile& incoming) {
        const auto held = held_profiles.find(incoming.id);
        return held != held_profiles.end() && incoming == *held->second;
    });
    // A deletion also stays when the id belongs to no held item but some rule still names it as
    // its term, because the merge removes such rules.
    std::erase_if(deleted, [&](const std::string& id) {
        return !held_terms.contains(id) && !held_rules.contains(id) && !held_profiles.contains(id) &&
               !linked.contains(id);
    });
}

}  // namespace

// Hands the mutation to the helper for its kind. On an error, state and trash may already be
// partly changed, so callers must pass copies and throw them away. The mutation is taken by value,
// which lets the handlers move its contents out. Some lambdas spell out their return type because
// std::visit needs the same one from all of them.
Result<void> apply_mutation(VocabularySnapshot& state, Trash& trash, VocabularyMutation mutation) {
    return std::visit(
        Overloaded{
            [&](Mutation::SaveWord& m) { return save_word(state, trash, std::move(m)); },
            [&](Mutation::UpsertTerm& m) -> Result<void> {
                auto stored = upsert_term(state, std::move(m.term));
                return stored ? Result<void>{} : std::unexpected(stored.error());
            },
            [&](Mutation::UpsertRule& m) { return upsert_rule(state, std::move(m.rule)); },
            [&](Mutation::UpsertProfile& m) { return upsert_profile(state, std::move(m.profile)); },
            [&](Mutation::SetEnabled& m) { return set_enabled(state, trash, m); },
            [&](Mutation::Delete& m) { return delete_items(state, trash, m.ids); },
            [&](Mutation::Restore& m) { return restore_items(state, trash, m.ids); },
            [&](Mutation::ReviewSuggestion& m) { return review_suggestion(state, m); },
            [&](Mutation::ClearLearnedData& m) -> Result<void> {
                clear_learned_data(state, m.reset_dismissals);
                return {};
            },
            [&](Mutation::SetPreferences& m) -> Result<void> {
                state.preferences = m.preferences;
                return {};
            },
            [&](Mutation::Import& m) { return import_items(state, std::move(m)); },
        },
        mutation.value);
}

}  // namespace vocabulary::v2

namespace vocabulary {

using namespace v2;

// Applies one user edit at most once per remembered operation id. Checks run from cheap to costly,
// and the operation lookup, the revision test, the write and the in-memory swap all happen inside
// one with_inner call, so no other edit made through it can slip in between.
Result<VocabularySnapshot> VocabularyV2Repository::mutate(VocabularyMutationRequest request) {
    if (auto checked = validate_id(request.operation_id); !checked) {
        return std::unexpected(checked.error());
    }
    if (request.expected_library_id && *request.expected_library_id != library_id()) {
        return std::unexpected(std::string(LIBRARY_CONFLICT));
    }
    std::string hash;
    try {
        // The hash and the flag below are taken while the mutation is still whole; apply_mutation
        // later receives it by move.
        hash = quillory_contracts::vocabulary_mutation_hash(request.mutation);
    } catch (const std::exception&) {
        return std::unexpected(error());
    }
    const bool clears_learning = std::holds_alternative<Mutation::ClearLearnedData>(request.mutation.value);
    using Shared = std::shared_ptr<const VocabularySnapshot>;
    auto outcome = with_inner<Shared>([&](Inner& inner) -> Result<Shared> {
        {
            // The enclosing block destroys this statement before the transaction further down
            // begins.
            auto lookup = inner.connection.prepare("SELECT request_hash FROM operations WHERE id=?1");
            if (!lookup || !lookup->bind(1, request.operation_id)) {
                return std::unexpected(error());
            }
            auto row = lookup->step();
            if (!row) {
                return std::unexpected(error());
            }
            if (*row) {
                // A repeated request is answered with the current snapshot and nothing is applied
                // again. This has to come before the revision test: a retry still carries the old
                // revision, say 7 when its first run already made it 8, and would otherwise be
                // refused. The same id with different content is a conflict.
                if (lookup->text(0) == hash) {
                    return inner.domain;
                }
                return std::unexpected(std::string(OPERATION_CONFLICT));
            }
        }
        if (request.expected_revision != inner.domain->revision) {
            return std::unexpected(std::string(REVISION_CONFLICT));
        }
        VocabularySnapshot state = *inner.domain;
        Trash deleted = inner.deleted;
        // Pruning first means a restore can't pick up an entry that is due to be dropped. The
        // second pass, after the mutation, covers the trash as it will be saved.
        prune_deleted(deleted);
        if (auto applied = apply_mutation(state, deleted, std::move(request.mutation)); !applied) {
            return std::unexpected(applied.error());
        }
        // Refused rather than given a new id: the page chose this one and
        // would name it again in its next edit.
        if (auto checked = validate_identities(*inner.domain, inner.deleted, state, deleted); !checked) {
            return std::unexpected(checked.error());
        }
        if (auto checked = validate_rules(state); !checked) {
            return std::unexpected(checked.error());
        }
        state.revision += 1;
        prune_deleted(deleted);
        if (clears_learning) {
            // Comes before the transaction, so a failure here returns with neither the snapshot
            // written nor the in-memory state replaced.
            if (auto sanitized = sanitize_legacy_learning(); !sanitized) {
                return std::unexpected(sanitized.error());
            }
        }
        const std::string stamp = now();
        auto committed = in_transaction(inner.connection, [&]() -> Result<void> {
            if (clears_learning) {
                if (!inner.connection.execute("DELETE FROM evidence")) {
                    return std::unexpected(error());
                }
                // The table keeps a single row with id 1; a later reset overwrites its time
                // instead of adding a row.
                auto reset = inner.connection.prepare(
                    "INSERT INTO learning_state(id,reset_at) VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET "
                    "reset_at=excluded.reset_at");
                if (!reset || !reset->bind(1, stamp) || !reset->step()) {
                    return std::unexpected(error());
                }
            }
            if (auto written = persist(inner.connection, state, deleted); !written) {
                return written;
            }
            // The operation record belongs in the same transaction as the data. A record without
            // the data would make a retry look done when nothing was saved, and data without the
            // record would make a retry fail on the revision.
            auto record = inner.connection.prepare(
                "INSERT INTO operations(id,revision,created_at,request_hash) VALUES(?1,?2,?3,?4)");
            if (!record || !record->bind(1, request.operation_id) ||
                !record->bind(2, static_cast<std::int64_t>(state.revision)) || !record->bind(3, stamp) ||
                !record->bind(4, hash) || !record->step()) {
                return std::unexpected(error());
            }
            // In SQLite a negative LIMIT means no limit, so the inner query returns everything
            // after the 2000 highest rowids. With 2001 records, one is deleted. A retry of an
            // operation that has dropped out is no longer recognised and goes to the revision
            // test.
            if (!inner.connection.execute("DELETE FROM operations WHERE id IN (SELECT id FROM operations ORDER BY "
                                          "rowid DESC LIMIT -1 OFFSET 2000)")) {
                return std::unexpected(error());
            }
            return {};
        });
        if (!committed) {
            return std::unexpected(committed.error());
        }
        // Memory follows the database: trash, epoch and snapshot change only after the commit
        // succeeded, so they never show an edit that wasn't stored.
        inner.deleted = std::move(deleted);
        if (clears_learning) {
            learning_epoch_.fetch_add(1);
        }
        return publish(inner, std::move(state));
    });
    // The caller's copy is made after the lock is released.
    if (!outcome) {
        return std::unexpected(outcome.error());
    }
    // The first dereference opens the result, the second the shared pointer; the published
    // snapshot itself is const and stays shared.
    return **outcome;
}

// Folds entities and deletions from sync into the library as a single revision. Removals come
// before additions, so an id that is both deleted and delivered ends up present with the delivered
// content. No operation record is written; repeats are absorbed by drop_unchanged, and stale calls
// are caught by the revision test.
Result<VocabularySnapshot> VocabularyV2Repository::merge_synced_entities(std::vector<VocabularyTerm> terms,
                                                                         std::vector<VocabularyRule> rules,
                                                                         std::vector<VocabularyProfile> profiles,
                                                                         const std::vector<std::string>& deleted_ids,
                                                                         std::uint64_t expected_revision) {
    using Shared = std::shared_ptr<const VocabularySnapshot>;
    auto outcome = with_inner<Shared>([&](Inner& inner) -> Result<Shared> {
        // What the library already holds changes nothing: no revision, no
        // write, so edits made meanwhile against the revision still apply.
        std::vector<std::string> deleted = deleted_ids;
        drop_unchanged(*inner.domain, terms, rules, profiles, deleted);
        if (terms.empty() && rules.empty() && profiles.empty() && deleted.empty()) {
            return inner.domain;
        }
        if (expected_revision != inner.domain->revision) {
            return std::unexpected(std::string(SYNC_REVISION_CONFLICT));
        }
        VocabularySnapshot state = *inner.domain;
        Trash bin = inner.deleted;
        const std::unordered_set<std::string> removed(deleted.begin(), deleted.end());
        // A rule that goes only because its word was deleted elsewhere was
        // never deleted by anyone: it goes to the trash with its word, where
        // restoring the word brings it back.
        std::unordered_set<std::string> orphaning_terms;
        // If T is deleted and its rule R isn't listed, R goes to the trash here and T follows in
        // the next loop. If both are listed, neither gets a trash entry. The copies must be taken
        // before the erasing below.
        for (const VocabularyRule& rule : state.rules) {
            if (!removed.contains(rule.id) && rule.term_id && removed.contains(*rule.term_id)) {
                if (auto kept = trash(bin, rule.id, rule); !kept) {
                    return std::unexpected(kept.error());
                }
                orphaning_terms.insert(*rule.term_id);
            }
        }
        for (const VocabularyTerm& term : state.terms) {
            if (orphaning_terms.contains(term.id)) {
                try {
                    bin[term.id] = Deleted{"term", platform::json::to_ordered_value(term), now()};
                } catch (const std::exception&) {
                    return std::unexpected(error());
                }
            }
        }
        std::erase_if(state.rules, [&](const VocabularyRule& rule) {
            return removed.contains(rule.id) || (rule.term_id && removed.contains(*rule.term_id));
        });
        std::erase_if(state.terms, [&](const VocabularyTerm& term) { return removed.contains(term.id); });
        std::erase_if(state.profiles, [&](const VocabularyProfile& profile) { return removed.contains(profile.id); });
        // What the cloud holds under an id is what every device holds under
        // it: an entity of another kind here moves to a new id of its own.
        std::map<std::string, std::string> claims;
        // Later insertions overwrite earlier ones, so if one id arrives under several kinds, rule
        // wins over term and term over profile.
        for (const auto& profile : profiles) claims.insert_or_assign(profile.id, "profile");
        for (const auto& term : terms) claims.insert_or_assign(term.id, "term");
        for (const auto& rule : rules) claims.insert_or_assign(rule.id, "rule");
        for (auto& profile : profiles) {
            // A synced profile has to bring its own id. It goes straight to validation, where
            // upsert_profile would generate one for an empty id.
            if (auto checked = validate_id(profile.id); !checked) {
                return std::unexpected(checked.error());
            }
            if (auto checked = validate_text(profile.name); !checked) {
                return std::unexpected(checked.error());
            }
            std::erase_if(state.profiles, [&](const VocabularyProfile& stored) { return stored.id == profile.id; });
            state.profiles.push_back(std::move(profile));
        }
        for (auto& term : terms) {
            if (auto stored = upsert_term(state, std::move(term)); !stored) {
                return std::unexpected(stored.error());
            }
        }
        for (auto& rule : rules) {
            if (auto stored = upsert_rule(state, std::move(rule)); !stored) {
                return std::unexpected(stored.error());
            }
        }
        // Runs once all incoming entities are in place, and before validation, so the rules are
        // checked with the ids they will be saved under.
        separate_shared_ids(state, bin, claims);
        if (auto checked = validate_rules(state); !checked) {
            return std::unexpected(checked.error());
        }
        // The new revision makes a pending mutate call that expects the old one fail with a
        // conflict instead of overwriting merged content.
        state.revision += 1;
        auto committed = in_transaction(inner.connection, [&] { return persist(inner.connection, state, bin); });
        if (!committed) {
            return std::unexpected(committed.error());
        }
        inner.deleted = std::move(bin);
        return publish(inner, std::move(state));
    });
    if (!outcome) {
        return std::unexpected(outcome.error());
    }
    return **outcome;
}

}  // namespace vocabulary
