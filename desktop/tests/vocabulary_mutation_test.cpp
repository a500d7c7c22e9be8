// Revisioned, idempotent dictionary edits: replays, conflicts, the trash
// cascade of words and profiles, aliases, suggestions and sync merges.

#include <set>

#include "vocabulary/v2.h"
#include "vocabulary_support.h"

namespace {

using namespace vocabulary_test;
using vocabulary::VocabularyV2Repository;
namespace v2 = vocabulary::v2;
using M = VocabularyMutation;

// A fresh library for one test. apply and fails read the current revision just before they send a
// change, so they never meet a stale one; tests about stale revisions or repeated requests call
// the repository directly. The database path is kept for reading and seeding rows with plain SQL.
struct Library {
    std::filesystem::path db;
    std::shared_ptr<VocabularyV2Repository> repository;

    explicit Library(const std::string& name) : db(scratch_dir(name) / "vocabulary-v2.sqlite3") {
        auto opened = VocabularyV2Repository::open(db);
        EXPECT_TRUE(opened) << opened.error();
        repository = *opened;
    }
    // Sends a change that is expected to succeed. ASSERT cannot be used in a function that returns
    // a value, so a failure is recorded and an empty snapshot is returned, and the test goes on.
    VocabularySnapshot apply(M::Variant mutation) {
        auto snapshot = repository->snapshot();
        auto result = repository->mutate(request(snapshot->revision, std::move(mutation)));
        EXPECT_TRUE(result) << result.error();
        return result.value_or(VocabularySnapshot{});
    }
    // Sends a change that is expected to be refused and returns its error text. It also checks
    // that the revision did not move, so each use tests that the refusal had no effect; a change
    // that wrongly succeeds returns an empty text.
    std::string fails(M::Variant mutation) {
        auto snapshot = repository->snapshot();
        auto result = repository->mutate(request(snapshot->revision, std::move(mutation)));
        EXPECT_FALSE(result);
        EXPECT_EQ(repository->snapshot()->revision, snapshot->revision);
        return result ? std::string() : result.error();
    }
    std::size_t operations() { return std::stoul(rows(db, "SELECT count(*) FROM operations")[0]); }
};

// The same request object is sent again and again, so its operation id stays the same. It is
// applied once, raising the revision from 0 to 1; sent again after another change, it answers the
// current state, revision 2 with two terms, and not the state it once produced.
TEST(VocabularyMutation, ReplayedRequestReturnsTheCurrentSnapshotAndWritesNothing) {
    Library library("replay");
    auto first = request(0, M::UpsertTerm{term("Quillory")});
    auto applied = library.repository->mutate(first);
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->revision, 1u);

    auto replayed = library.repository->mutate(first);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(*replayed, *applied);
    EXPECT_EQ(library.operations(), 1u);

    // Still a replay after later changes, although its revision is stale now;
    // and after a restart, because operation records are stored.
    library.apply(M::UpsertTerm{term("Later")});
    auto reopened = VocabularyV2Repository::open(library.db);
    ASSERT_TRUE(reopened);
    auto late = (*reopened)->mutate(first);
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ(late->revision, 2u);
    EXPECT_EQ(late->terms.size(), 2u);

    auto changed = first;
    // The copy keeps the operation id and changes one field. It is refused as an operation
    // conflict although its revision is stale too, so the id is checked before the revision.
    std::get<M::UpsertTerm>(changed.mutation.value).term.priority = true;
    auto conflict = (*reopened)->mutate(changed);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(), "VOCABULARY_OPERATION_CONFLICT: This operation identifier was used for different content");
}

TEST(VocabularyMutation, StaleRevisionLibraryAndIdentifierAreRefused) {
    Library library("stale");
    // Both requests are built against revision 0. The first moves the library to 1, which leaves
    // the second stale.
    auto a = request(0, M::UpsertTerm{term("One")});
    auto b = request(0, M::UpsertTerm{term("Two")});
    ASSERT_TRUE(library.repository->mutate(a));
    auto stale = library.repository->mutate(b);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "VOCABULARY_REVISION_CONFLICT: Refresh and review the latest dictionary before saving");
    EXPECT_EQ(library.repository->snapshot()->terms.size(), 1u);

    // Revision 1 is current here, so the library id alone causes the refusal. Each wrong field is
    // put right before the next one is broken, which gives every refusal a single cause.
    auto other = request(1, M::UpsertTerm{term("Two")});
    other.expected_library_id = std::string(64, 'a');
    EXPECT_EQ(library.repository->mutate(other).error(),
              "VOCABULARY_LIBRARY_CONFLICT: The selected dictionary changed; refresh before saving");
    other.expected_library_id = "local";
    other.operation_id = "not-a-uuid";
    EXPECT_EQ(library.repository->mutate(other).error(), "Invalid dictionary identifier");
    // Every UUID text form is accepted as an operation id.
    for (std::string id : {"{0E4C9A6C-1111-4222-8333-444455556666}", "urn:uuid:0e4c9a6c-1111-4222-8333-444455556667",
                           "0e4c9a6c111142228333444455556668"}) {
        // The three ids end in different digits, so none of them is a replay of another. Each
        // accepted change raises the revision, which is why it is carried over to the next round.
        other.operation_id = id;
        auto accepted = library.repository->mutate(other);
        ASSERT_TRUE(accepted) << id << ": " << accepted.error();
        other.expected_revision = accepted->revision;
    }
}

// The word has two rules and "teh" stands alone. Deleting the word puts three items in the trash,
// itself and its two rules, and leaves "teh" in place; restoring by the word's id alone brings
// back all three.
TEST(VocabularyMutation, DeletingAWordTrashesItsRulesAndRestoringTheWordBringsThemBack) {
    Library library("cascade");
    auto saved = library.apply(M::SaveWord{term("Quillory"), {"quill ory", "kill ory"}});
    ASSERT_EQ(saved.rules.size(), 2u);
    auto loose = library.apply(M::UpsertRule{rule("teh", "the")});
    const std::string word = saved.terms[0].id;

    auto deleted = library.apply(M::Delete{{word}});
    EXPECT_TRUE(deleted.terms.empty());
    ASSERT_EQ(deleted.rules.size(), 1u);
    EXPECT_EQ(deleted.rules[0].original, "teh");
    EXPECT_EQ(deleted.deleted_items.size(), 3u);
    EXPECT_EQ(rows(library.db, "SELECT count(*) FROM deleted"), std::vector<std::string>{"3"});

    auto restored = library.apply(M::Restore{{word}});
    ASSERT_EQ(restored.terms.size(), 1u);
    EXPECT_EQ(restored.terms[0].id, word);
    EXPECT_EQ(restored.rules.size(), 3u);
    EXPECT_TRUE(restored.deleted_items.empty());

    // The first restore emptied the trash, so the same id is no longer there to be restored.
    EXPECT_EQ(library.fails(M::Restore{{word}}), "A selected item no longer exists; refresh before retrying");
}

// A profile that a rule's scope refers to cannot go while that rule stays. Naming both in one
// request is accepted, and the restore later lists the rule before its profile, so the order of
// the ids does not matter.
TEST(VocabularyMutation, AProfileInUseCannotBeDeletedAloneButWithItsUsers) {
    Library library("profile");
    auto with_profile = library.apply(M::UpsertProfile{VocabularyProfile{"", "Editors", {"code", "vim"}}});
    const std::string profile = with_profile.profiles[0].id;
    auto scoped = rule("teh", "the");
    scoped.scope.profile_id = profile;
    auto with_rule = library.apply(M::UpsertRule{scoped});

    EXPECT_EQ(library.fails(M::Delete{{profile}}), "Remove this profile from corrections before deleting it");
    EXPECT_TRUE(library.repository->snapshot()->deleted_items.empty());

    auto both = library.apply(M::Delete{{profile, with_rule.rules[0].id}});
    EXPECT_TRUE(both.profiles.empty());
    EXPECT_TRUE(both.rules.empty());
    // Restoring both together finds the profile for the rule's scope check.
    auto back = library.apply(M::Restore{{with_rule.rules[0].id, profile}});
    EXPECT_EQ(back.profiles.size(), 1u);
    EXPECT_EQ(back.rules.size(), 1u);
}

// Each change breaks one rule, and fails checks that the revision stays put. The first correction
// is the only change accepted, which the count of operations at the end confirms.
TEST(VocabularyMutation, FieldAndSelectionFailuresChangeNothing) {
    Library library("failures");
    auto first = library.apply(M::UpsertRule{rule("teh", "the")});
    // Same phrase and scope as the existing rule but a different replacement. It is refused and
    // does not overwrite that rule.
    EXPECT_EQ(library.fails(M::UpsertRule{rule("teh", "then")}),
              "Conflicting correction at this scope; pause or edit the existing rule");
    EXPECT_EQ(library.fails(M::SetEnabled{{v2::uuid()}, false}),
              "A selected item no longer exists; refresh before retrying");
    // The list repeats one valid id 10'001 times and is still refused, so the limit applies to the
    // list as sent and not to the distinct ids in it.
    EXPECT_EQ(library.fails(M::SetEnabled{std::vector<std::string>(10'001, first.rules[0].id), false}),
              "Select between 1 and 10,000 items");
    EXPECT_EQ(library.fails(M::SaveWord{term("Word"), std::vector<std::string>(257, "alias")}),
              "A word supports up to 256 aliases");
    EXPECT_EQ(library.fails(M::UpsertProfile{VocabularyProfile{"", "Many", std::vector<std::string>(129, "x")}}),
              "Invalid application mapping");
    EXPECT_EQ(library.fails(M::ReviewSuggestion{"missing", "remember", std::nullopt}), "Suggestion no longer exists");
    // The terms are all blank, yet the answer is about capacity: the number of items is checked
    // before their content.
    M::Import big;
    big.terms.resize(10'001);
    EXPECT_EQ(library.fails(big), "Import exceeds dictionary capacity");
    EXPECT_EQ(library.operations(), 1u);
}

TEST(VocabularyMutation, SaveWordKeepsOneRulePerAliasAndDetectsAcronyms) {
    Library library("save-word");
    // The spaces around the word are trimmed and the repeated "AI" counts once, so three aliases
    // give two rules. "AI" becomes case-sensitive, while "a eye" does not.
    auto saved = library.apply(M::SaveWord{term("  Artificial Intelligence "), {"AI", "a eye", "AI"}});
    ASSERT_EQ(saved.terms.size(), 1u);
    EXPECT_EQ(saved.terms[0].preferred_spelling, "Artificial Intelligence");
    ASSERT_EQ(saved.rules.size(), 2u);
    std::map<std::string, bool> case_sensitive;
    for (const auto& r : saved.rules) {
        case_sensitive[r.original] = r.case_sensitive;
        EXPECT_EQ(r.term_id, saved.terms[0].id);
        EXPECT_EQ(r.replacement, "Artificial Intelligence");
        EXPECT_EQ(r.match_mode, VocabularyMatchMode::normalized_phrase);
    }
    EXPECT_EQ(case_sensitive, (std::map<std::string, bool>{{"AI", true}, {"a eye", false}}));

    // Saving the stored term again edits it, because it carries its id. The alias list replaces
    // the old one: "AI" keeps its rule and "a eye", no longer listed, goes to the trash.
    auto again = library.apply(M::SaveWord{saved.terms[0], {"AI"}});
    ASSERT_EQ(again.rules.size(), 1u);
    EXPECT_EQ(again.rules[0].original, "AI");
    ASSERT_EQ(again.deleted_items.size(), 1u);
    EXPECT_EQ(again.deleted_items[0].label, "a eye");
}

TEST(VocabularyMutation, ReviewAndClearLearnedData) {
    Library library("review");
    // Suggestions come from learning; the test seeds them through the store.
    const auto seed = [&](std::string id, std::string state) {
        VocabularySuggestion s;
        s.id = std::move(id);
        s.original = "teh";
        s.replacement = "the";
        s.state = std::move(state);
        // A count and an evidence entry are filled in so that clearing the learned data has
        // something visible to remove.
        s.occurrences = 4;
        s.last_seen = v2::now();
        s.evidence.push_back(VocabularyEvidence{});
        return s;
    };
    {
        auto repository = library.repository;
        library.apply(M::UpsertRule{rule("teh", "then")});
    }
    // Taken before any review, to compare the id of the existing rule "teh" to "then" later on.
    auto state = library.repository->snapshot();
    // These rows bypass the repository, which does not learn of them until the database is opened
    // again below. The JSON sits inside single-quoted SQL, so the seeded text must not contain a
    // single quote.
    execute(library.db, "INSERT INTO entities VALUES('suggestion','s1','" + platform::json::to_text(seed("s1", "pending")) +
                            "'); INSERT INTO entities VALUES('suggestion','s2','" +
                            platform::json::to_text(seed("s2", "dismissed")) + "');");
    auto reopened = VocabularyV2Repository::open(library.db);
    ASSERT_TRUE(reopened);
    library.repository = *reopened;

    auto snoozed = library.apply(M::ReviewSuggestion{"s1", "snooze", std::nullopt});
    EXPECT_EQ(snoozed.suggestions[0].state, "snoozed");
    // 2'592'000 seconds are 30 days. The bound is a minute lower, so the time that passes during
    // the test cannot make it fail.
    EXPECT_GT(*snoozed.suggestions[0].snoozed_until, v2::now_plus_seconds(2'592'000 - 60));
    EXPECT_EQ(library.fails(M::ReviewSuggestion{"s1", "later", std::nullopt}), "Unknown review action");

    // The accepted correction replaces the existing rule for the same phrase.
    auto remembered = library.apply(M::ReviewSuggestion{"s1", "remember", std::nullopt});
    ASSERT_EQ(remembered.rules.size(), 1u);
    // The rule keeps its id and only its content changes. A plain UpsertRule with another
    // replacement for the same phrase is refused as a conflict, while an accepted suggestion takes
    // the rule over.
    EXPECT_EQ(remembered.rules[0].id, state->rules[0].id);
    EXPECT_EQ(remembered.rules[0].replacement, "the");
    EXPECT_EQ(remembered.rules[0].provenance, "reviewed-suggestion");
    EXPECT_EQ(remembered.suggestions[0].state, "accepted");

    execute(library.db, "INSERT INTO evidence VALUES('e1','h1','2025-01-01T00:00:00+00:00','{}')");
    const auto epoch = library.repository->learning_epoch();
    // The accepted suggestion s1 disappears. The dismissed s2 stays, so the decision is not lost,
    // but its count and evidence are emptied.
    auto cleared = library.apply(M::ClearLearnedData{false});
    ASSERT_EQ(cleared.suggestions.size(), 1u);
    EXPECT_EQ(cleared.suggestions[0].id, "s2");
    EXPECT_EQ(cleared.suggestions[0].occurrences, 0u);
    EXPECT_TRUE(cleared.suggestions[0].evidence.empty());
    EXPECT_EQ(rows(library.db, "SELECT count(*) FROM evidence"), std::vector<std::string>{"0"});
    EXPECT_EQ(rows(library.db, "SELECT count(*) FROM learning_state"), std::vector<std::string>{"1"});
    // Clearing moves the learning epoch on by exactly one, counted from the value read just before
    // it.
    EXPECT_EQ(library.repository->learning_epoch(), epoch + 1);
}

// The 2,000 seeded rows plus the new one make 2,001, so exactly one has to go: old-0, the first
// inserted, while old-1 stays.
TEST(VocabularyMutation, OnlyTheNewestTwoThousandOperationsAreKept) {
    Library library("operations");
    // Seed 2,000 old records directly; one more mutation pushes the oldest out.
    std::string seed = "BEGIN;";
    for (int i = 0; i < 2'000; ++i) {
        seed += "INSERT INTO operations VALUES('old-" + std::to_string(i) + "',0,'t','h');";
    }
    execute(library.db, seed + "COMMIT;");
    library.apply(M::UpsertTerm{term("Newest")});
    EXPECT_EQ(library.operations(), 2'000u);
    EXPECT_EQ(rows(library.db, "SELECT count(*) FROM operations WHERE id='old-0'"), std::vector<std::string>{"0"});
    EXPECT_EQ(rows(library.db, "SELECT count(*) FROM operations WHERE id='old-1'"), std::vector<std::string>{"1"});
}

// A word deleted elsewhere takes its spoken forms along, into the trash
// with it, where restoring the word brings them back; what the library
// already holds merges as nothing, at any revision; anything else is
// refused against a moved revision.
TEST(VocabularyMutation, MergesTrashWhatADeletedWordTakesAlongAndMergeTheSameAsNothing) {
    Library library("merge");
    auto saved = library.apply(M::SaveWord{term("Quillory"), {"quill ory"}});
    const std::string word = saved.terms[0].id, spoken = saved.rules[0].id;
    auto incoming = rule("adn", "and");
    // A synced rule arrives with an id of its own, and the merge keeps that id.
    incoming.id = v2::uuid();
    auto merged = library.repository->merge_synced_entities({}, {incoming}, {}, {word}, saved.revision);
    ASSERT_TRUE(merged) << merged.error();
    // One added rule and one deleted word in the same merge raise the revision by one, not by two.
    EXPECT_EQ(merged->revision, saved.revision + 1);
    EXPECT_TRUE(merged->terms.empty());
    ASSERT_EQ(merged->rules.size(), 1u);
    EXPECT_EQ(merged->rules[0].id, incoming.id);
    std::set<std::string> trashed;
    for (const auto& item : merged->deleted_items) trashed.insert(item.id);
    // The merge named only the word, yet its spoken form is in the trash as well.
    EXPECT_EQ(trashed, (std::set<std::string>{word, spoken}));
    const auto restored = library.apply(M::Restore{{word}});
    EXPECT_EQ(restored.terms.size(), 1u);
    // The two rules are the one that came with the merge and the spoken form brought back with its
    // word.
    EXPECT_EQ(restored.rules.size(), 2u);

    // A rule deleted by its own id is no spoken form left behind.
    const auto gone = library.repository->merge_synced_entities({}, {}, {}, {spoken, word}, restored.revision);
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(gone->rules.size(), 1u);
    // This time the spoken form was named together with its word. Nothing is left behind that
    // would need the trash, so the trash does not grow.
    EXPECT_EQ(gone->deleted_items.size(), restored.deleted_items.size());

    // The same content again, with other time stamps, at a stale revision.
    auto same = gone->rules[0];
    // Neither the time stamp nor the spaces around the original count as a difference. The
    // deletion sent along names an id the library does not hold, so the merge has nothing to do
    // and is accepted even one revision behind.
    same.updated_at = "2020-01-01T00:00:00+00:00";
    same.original = " adn ";
    auto unchanged =
        library.repository->merge_synced_entities({}, {same}, {}, {v2::uuid()}, gone->revision - 1);
    ASSERT_TRUE(unchanged) << unchanged.error();
    EXPECT_EQ(unchanged->revision, gone->revision);
    EXPECT_EQ(unchanged->rules, gone->rules);
    // A change of letter case in the replacement is a real difference, so the same stale revision
    // is now refused.
    same.replacement = "AND";
    auto stale = library.repository->merge_synced_entities({}, {same}, {}, {}, gone->revision - 1);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "VOCABULARY_REVISION_CONFLICT: Dictionary changed during synchronization");
}

}  // namespace
