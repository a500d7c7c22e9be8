// Learning on real library databases: observation of the built-in
// misrecognitions, explicit corrections, the rebuilt suggestion list with its
// carried-over states and limits, the epoch that discards observations made
// before a deletion, and the evidence excerpt.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "platform/util/uuid.h"
#include "vocabulary/v2.h"
#include "vocabulary_support.h"

namespace {

using namespace vocabulary_test;
using vocabulary::VocabularyV2Repository;

// Counts the stored rows in the SQLite file beside the legacy path, not what a snapshot lists. A
// snapshot can leave out evidence, for example of a dismissed suggestion or of a group beyond the
// limit, so the tests use this count to prove what was or was not written.
std::size_t evidence_rows(VocabularyV2Repository& library) {
    return rows(library.legacy_path().parent_path() / "vocabulary-v2.sqlite3", "SELECT id FROM evidence").size();
}

// Builds an explicit correction whose sentence is exactly the wrong text, so the span runs to the
// byte length of the original. The new history id makes each call count as a separate dictation,
// and an empty observed_at means the current time.
VocabularyEvidence correction(std::string original, std::string replacement, std::string observed_at = "",
                              std::optional<std::string> language = std::nullopt) {
    VocabularyEvidence evidence;
    evidence.history_id = vocabulary::v2::uuid();
    // The sentence has to be copied before the next line moves the parameter away. The span end
    // below is for the same reason taken from the evidence field and not from the parameter.
    evidence.sentence = original;
    evidence.original = std::move(original);
    evidence.replacement = std::move(replacement);
    evidence.source_end = evidence.original.size();
    evidence.context.language = std::move(language);
    evidence.explicit_correction = true;
    evidence.observed_at = observed_at.empty() ? vocabulary::v2::now() : observed_at;
    return evidence;
}

TEST(VocabularyLearning, ObservationFindsTheKnownMisrecognitionsWhereCorrectionsWouldApply) {
    struct Case {
        const char* text;
        std::vector<std::string> originals;  // of the evidence, in text order
    };
    // The cases cover a run of spaces inside a phrase, two phrases in one text, matches that fail
    // at word boundaries, code spans and paths that are left alone, and a phrase that occurs twice
    // and yields two pieces of evidence.
    const std::vector<Case> cases = {
        {"I write TYPE   script daily", {"TYPE   script"}},
        {"Type Script and get hub", {"Type Script", "get hub"}},
        {"typescript, mytype script and type scripts", {}},
        {"`type script` stays, and so does src/type script", {}},
        {"type script, then type script again", {"type script", "type script"}},
    };
    for (const auto& c : cases) {
        // Each case gets its own library, so the revision checked at the end counts from 0.
        auto library = open_library("observe");
        const std::string id = vocabulary::v2::uuid();
        ASSERT_TRUE(library->observe_at_epoch(id, c.text, "whisper", {}, library->learning_epoch())) << c.text;
        auto snapshot = library->snapshot().value();
        std::vector<std::string> seen;
        std::uint64_t occurrences = 0;
        for (const auto& suggestion : snapshot.suggestions) {
            occurrences += suggestion.occurrences;
            for (const auto& evidence : suggestion.evidence) seen.push_back(evidence.original);
            EXPECT_EQ(suggestion.state, "pending");
            EXPECT_EQ(suggestion.evidence.front().history_id, id);
            EXPECT_EQ(suggestion.evidence.front().model, std::optional<std::string>("whisper"));
        }
        // Suggestions need not come in text order, so both lists are sorted. Duplicates survive
        // the sort, so "type script" heard twice must still be seen twice.
        std::sort(seen.begin(), seen.end());
        auto expected = c.originals;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected) << c.text;
        EXPECT_EQ(occurrences, c.originals.size()) << c.text;
        // A text with no finding leaves the revision at 0, while one with several findings raises
        // it by one in total: "Type Script and get hub" gives two pieces of evidence but revision
        // 1.
        EXPECT_EQ(snapshot.revision, c.originals.empty() ? 0u : 1u) << c.text;
    }
}

TEST(VocabularyLearning, ObservingAgainStoresNothingAndTextsOverTheLimitFail) {
    auto library = open_library("again");
    const std::string id = vocabulary::v2::uuid();
    const std::string text = "deploy with terra form";
    // Epoch 0 is accepted here because no deletion has raised the epoch of this new library.
    ASSERT_TRUE(library->observe_at_epoch(id, text, std::nullopt, {}, 0));
    const auto first = library->snapshot().value();
    ASSERT_EQ(first.revision, 1u);
    ASSERT_EQ(first.suggestions.size(), 1u);
    EXPECT_EQ(first.suggestions[0].replacement, "Terraform");
    EXPECT_EQ(first.suggestions[0].evidence[0].sentence, text);
    // The history id and text are the same as before, so the call succeeds without adding
    // anything. Comparing whole snapshots also proves that the revision and the occurrence count
    // stay put.
    ASSERT_TRUE(library->observe_at_epoch(id, text, std::nullopt, {}, 0));
    EXPECT_EQ(library->snapshot().value(), first);

    // The 11 is the length of "type script": 119,989 x's plus the phrase make exactly 120,000
    // bytes, the longest text accepted. One more byte turns success into an error.
    std::string limit(vocabulary::v2::OBSERVATION_LIMIT - 11, 'x');
    limit = "type script" + limit;
    ASSERT_EQ(limit.size(), 120'000u);
    EXPECT_TRUE(library->observe_at_epoch(vocabulary::v2::uuid(), limit, std::nullopt, {}, 0));
    EXPECT_EQ(library->observe_at_epoch(vocabulary::v2::uuid(), limit + "x", std::nullopt, {}, 0).error(),
              "Observation text exceeds limit");
}

TEST(VocabularyLearning, EachLanguageGetsItsOwnSuggestion) {
    auto library = open_library("languages");
    for (const std::optional<std::string>& language :
         {std::optional<std::string>("en"), std::optional<std::string>("de"), std::optional<std::string>()}) {
        ASSERT_TRUE(library->observe_at_epoch(vocabulary::v2::uuid(), "java script", std::nullopt,
                                              {language, std::nullopt}, 0));
    }
    const auto snapshot = library->snapshot().value();
    // An empty optional is a value of its own in the set, so the observation without a language
    // counts as the third scope beside "en" and "de".
    std::set<std::optional<std::string>> scopes;
    for (const auto& suggestion : snapshot.suggestions) scopes.insert(suggestion.scope.language);
    EXPECT_EQ(scopes.size(), 3u);
}

TEST(VocabularyLearning, RecordingIsAllOrNothingAndBounded) {
    auto library = open_library("batches");
    // One bad piece of evidence stores nothing of its batch.
    for (auto spoil : std::vector<std::function<void(VocabularyEvidence&)>>{
             [](VocabularyEvidence& e) { e.history_id = "not-a-uuid"; },
             [](VocabularyEvidence& e) { e.sentence = std::string(4097, 's'); },
             [](VocabularyEvidence& e) { e.original = "  "; },
         }) {
        std::vector<VocabularyEvidence> batch = {correction("alpha", "Alpha"), correction("beta", "Beta")};
        // The second piece is spoiled and the first left valid, so a row would remain if pieces
        // were written one by one before the whole batch had been checked.
        spoil(batch[1]);
        EXPECT_FALSE(library->record_evidence(batch, std::nullopt));
        EXPECT_EQ(evidence_rows(*library), 0u);
    }
    EXPECT_EQ(library->record_evidence({correction("alpha", "Alpha", "", std::nullopt)}, std::nullopt).has_value(), true);
    ASSERT_EQ(evidence_rows(*library), 1u);

    // 501 pieces: the first 500 are stored; 500 groups at most become
    // suggestions, the newest ones.
    std::vector<VocabularyEvidence> many;
    // The seconds are padded to two digits to keep the timestamps well formed, so i = 65 gives
    // 2030-01-01T00:00:05+00:00. All of these lie after the time given to "alpha" as long as the
    // clock is before 2030, which makes "alpha" the oldest group.
    for (int i = 0; i < 501; ++i)
        many.push_back(correction("word" + std::to_string(i), "Word", "2030-01-01T00:00:" +
                                                                          std::string(i % 60 < 10 ? "0" : "") +
                                                                          std::to_string(i % 60) + "+00:00"));
    ASSERT_TRUE(library->record_evidence(many, std::nullopt));
    EXPECT_EQ(evidence_rows(*library), 501u);  // 500 new and the first one
    const auto snapshot = library->snapshot().value();
    // The table now holds 501 groups, "alpha" and word0 to word499, so the limit has to leave out
    // exactly one.
    EXPECT_EQ(snapshot.suggestions.size(), 500u);
    EXPECT_TRUE(std::none_of(snapshot.suggestions.begin(), snapshot.suggestions.end(),
                             [](const VocabularySuggestion& s) { return s.original == "alpha"; }))
        << "the oldest group is beyond the 500 considered";
}

TEST(VocabularyLearning, AtMostTheNewestTenThousandEvidenceRowsAreKept) {
    auto library = open_library("rows");
    // Batches hold 500 pieces because a single call stores no more than that. The 21 batches make
    // 10,500 rows, w0 to w10499, so 500 have to go.
    for (int batch = 0; batch < 21; ++batch) {
        std::vector<VocabularyEvidence> pieces;
        for (int i = 0; i < 500; ++i) pieces.push_back(correction("w" + std::to_string(batch * 500 + i), "W"));
        ASSERT_TRUE(library->record_evidence(pieces, std::nullopt));
    }
    EXPECT_EQ(evidence_rows(*library), 10'000u);
    const auto db = library->legacy_path().parent_path() / "vocabulary-v2.sqlite3";
    // The closing quote in the pattern makes the word match in full. The pattern also depends on
    // JSON text without a space after the colon; the next check uses the same form and must find a
    // row, so a changed format cannot go unnoticed.
    EXPECT_TRUE(rows(db, "SELECT id FROM evidence WHERE data LIKE '%\"original\":\"w0\"%'").empty());
    EXPECT_EQ(rows(db, "SELECT id FROM evidence WHERE data LIKE '%\"original\":\"w10499\"%'").size(), 1u);
}

TEST(VocabularyLearning, LearningSwitchedOffRecordsNothingNotEvenCorrections) {
    auto library = open_library("off");
    // The mutation carries a complete preferences value, so the test starts from the stored one
    // and changes a single field.
    auto preferences = library->snapshot().value().preferences;
    preferences.learning_enabled = false;
    ASSERT_TRUE(library->mutate(request(0, VocabularyMutation::SetPreferences{preferences})));
    // With learning off, both calls still report success. Callers cannot tell from the result
    // whether something was stored.
    EXPECT_TRUE(library->record_correction(correction("teh", "the")));
    EXPECT_TRUE(library->observe_at_epoch(vocabulary::v2::uuid(), "type script", std::nullopt, {}, 0));
    EXPECT_EQ(evidence_rows(*library), 0u);
    // The one revision comes from the change of preferences; the two skipped recordings add none.
    EXPECT_EQ(library->snapshot().value().revision, 1u);
}

// A correction and an observation that differ in case fall into one group, which shows the wording
// of the explicit correction and not that of the observed text.
TEST(VocabularyLearning, ExplicitCorrectionsLeadTheirGroup) {
    auto library = open_library("explicit");
    ASSERT_TRUE(library->record_correction(correction("Type Script", "Typescript", "2030-01-01T00:00:00+00:00")));
    ASSERT_TRUE(library->observe_at_epoch(vocabulary::v2::uuid(), "type script", std::nullopt, {}, 0));
    const auto suggestions = library->snapshot().value().suggestions;
    ASSERT_EQ(suggestions.size(), 1u);
    EXPECT_EQ(suggestions[0].original, "Type Script");
    EXPECT_EQ(suggestions[0].replacement, "Typescript");
    EXPECT_EQ(suggestions[0].occurrences, 2u);
    // The two pieces of evidence have different history ids, so they count as two dictations, but
    // just one of them is an explicit correction.
    EXPECT_EQ(suggestions[0].distinct_dictations, 2u);
    EXPECT_EQ(suggestions[0].explicit_corrections, 1u);
}

TEST(VocabularyLearning, ReviewedSuggestionsAndRulesHoldBackTheirGroup) {
    auto library = open_library("held");
    ASSERT_TRUE(library->observe_at_epoch(vocabulary::v2::uuid(), "web pack", std::nullopt, {}, 0));
    auto snapshot = library->snapshot().value();
    ASSERT_EQ(snapshot.suggestions.size(), 1u);
    // The action "never" leads to the state "dismissed", which is checked after the next
    // observations.
    ASSERT_TRUE(library->mutate(request(snapshot.revision, VocabularyMutation::ReviewSuggestion{
                                                               snapshot.suggestions[0].id, "never", std::nullopt})));
    // The same text without language stays held back; with a language it
    // is a new group.
    ASSERT_TRUE(library->observe_at_epoch(vocabulary::v2::uuid(), "Web  Pack", std::nullopt, {}, 0));
    ASSERT_TRUE(library->observe_at_epoch(vocabulary::v2::uuid(), "web pack", std::nullopt, {"en", std::nullopt}, 0));
    snapshot = library->snapshot().value();
    ASSERT_EQ(snapshot.suggestions.size(), 2u);
    EXPECT_EQ(snapshot.suggestions[0].state, "dismissed");
    // The dismissed suggestion stays in the list to hold its group back, but carries no evidence.
    // Code that reads the first piece of evidence must check for this.
    EXPECT_TRUE(snapshot.suggestions[0].evidence.empty());
    EXPECT_EQ(snapshot.suggestions[1].state, "pending");
    EXPECT_EQ(snapshot.suggestions[1].scope.language, std::optional<std::string>("en"));

    // An enabled global rule for the text removes the pending suggestion; one
    // scoped to a profile does not.
    auto other = open_library("covered");
    ASSERT_TRUE(other->observe_at_epoch(vocabulary::v2::uuid(), "fire base", std::nullopt, {}, 0));
    VocabularyProfile profile;
    profile.id = vocabulary::v2::uuid();
    profile.name = "Editors";
    // The rule's text differs from the observed "fire base" in case and spacing, so it can cover
    // the suggestion only if both are compared in normalized form.
    auto scoped = rule("FIRE  base", "Firebase", VocabularyMatchMode::normalized_phrase);
    scoped.id = vocabulary::v2::uuid();
    scoped.scope.profile_id = profile.id;
    // The observation brought the library to revision 1, and each accepted mutation adds one,
    // hence 1 here and 2 for the rule. The profile goes in first so that the rule refers to an
    // existing one.
    ASSERT_TRUE(other->mutate(request(1, VocabularyMutation::UpsertProfile{profile})));
    ASSERT_TRUE(other->mutate(request(2, VocabularyMutation::UpsertRule{scoped})));
    ASSERT_TRUE(other->observe_at_epoch(vocabulary::v2::uuid(), "fire base", std::nullopt, {}, 0));
    EXPECT_EQ(other->snapshot().value().suggestions.size(), 1u);
    auto global = rule("FIRE  base", "Firebase", VocabularyMatchMode::normalized_phrase);
    global.id = vocabulary::v2::uuid();
    // The observation made after the scoped rule also changed the library, so the revision is read
    // again instead of being counted on.
    ASSERT_TRUE(other->mutate(request(other->snapshot().value().revision, VocabularyMutation::UpsertRule{global})));
    ASSERT_TRUE(other->observe_at_epoch(vocabulary::v2::uuid(), "fire base", std::nullopt, {}, 0));
    EXPECT_TRUE(other->snapshot().value().suggestions.empty());
}

TEST(VocabularyLearning, SnoozedAndIgnoredSuggestionsCarryTheirStateThroughRebuilds) {
    auto library = open_library("carried");
    ASSERT_TRUE(library->observe_at_epoch(vocabulary::v2::uuid(), "pie thon and pie torch", std::nullopt, {}, 0));
    auto snapshot = library->snapshot().value();
    ASSERT_EQ(snapshot.suggestions.size(), 2u);
    std::map<std::string, std::string> ids;  // replacement -> id
    for (const auto& s : snapshot.suggestions) ids[s.replacement] = s.id;
    ASSERT_TRUE(library->mutate(request(snapshot.revision, VocabularyMutation::ReviewSuggestion{
                                                               ids["Python"], "snooze", std::nullopt})));
    // The first review has already raised the revision by one, so passing the number from the
    // snapshot again would be out of date.
    ASSERT_TRUE(library->mutate(request(snapshot.revision + 1, VocabularyMutation::ReviewSuggestion{
                                                                   ids["PyTorch"], "ignore", std::nullopt})));

    // New evidence for both: the snooze holds until its end, the ignored one
    // comes back because the evidence is newer than what it had seen.
    ASSERT_TRUE(library->observe_at_epoch(vocabulary::v2::uuid(), "pie thon, pie torch", std::nullopt, {}, 0));
    snapshot = library->snapshot().value();
    ASSERT_EQ(snapshot.suggestions.size(), 2u);
    for (const auto& s : snapshot.suggestions) {
        // Looking up an unknown replacement inserts an empty id, so an unexpected suggestion fails
        // this comparison.
        EXPECT_EQ(s.id, ids[s.replacement]) << "ids are carried over";
        EXPECT_EQ(s.occurrences, 2u);
        if (s.replacement == "Python") {
            EXPECT_EQ(s.state, "snoozed");
            EXPECT_TRUE(s.snoozed_until.has_value());
        } else {
            EXPECT_EQ(s.state, "pending");
        }
    }

    // An ignored suggestion without newer evidence stays ignored.
    ASSERT_TRUE(library->mutate(request(snapshot.revision, VocabularyMutation::ReviewSuggestion{
                                                               ids["PyTorch"], "ignore", std::nullopt})));
    // A correction for an unrelated word makes the list rebuild without giving the PyTorch group
    // anything newer than it had when it was ignored.
    ASSERT_TRUE(library->record_correction(correction("kube nettis", "Kubernetes")));
    snapshot = library->snapshot().value();
    for (const auto& s : snapshot.suggestions) {
        if (s.replacement == "PyTorch") {
            EXPECT_EQ(s.state, "ignored");
        }
    }
}

// Reviewed suggestions are kept through rebuilds and count towards the limit of 10,000, so a list
// full of them leaves no room for a pending one.
TEST(VocabularyLearning, TenThousandReviewedSuggestionsStopNewOnes) {
    auto library = open_library("full");
    const auto db = library->legacy_path().parent_path() / "vocabulary-v2.sqlite3";
    // A single transaction spares SQLite a separate commit for each of the 10,000 inserts.
    std::string sql = "BEGIN;";
    for (int i = 0; i < 10'000; ++i) {
        VocabularySuggestion s;
        s.id = vocabulary::v2::uuid();
        s.original = "old" + std::to_string(i);
        s.replacement = "Old";
        // Odd numbers become accepted and even ones dismissed, 5,000 of each, so both reviewed
        // states are shown to take up room.
        s.state = i % 2 ? "accepted" : "dismissed";
        s.last_seen = "2020-01-01T00:00:00+00:00";
        // The JSON goes into the SQL literal unescaped, which works as long as no value contains a
        // single quote.
        sql += "INSERT INTO entities(kind,id,data) VALUES('suggestion','" + s.id + "','" +
               platform::json::to_text(s) + "');";
    }
    sql += "COMMIT;";
    // The library is closed before the rows are written behind its back and opened again
    // afterwards, so it starts from the filled table.
    library.reset();
    execute(db, sql);
    library = VocabularyV2Repository::open(db).value();
    ASSERT_TRUE(library->observe_at_epoch(vocabulary::v2::uuid(), "type script", std::nullopt, {}, 0));
    const auto suggestions = library->snapshot().value().suggestions;
    EXPECT_EQ(suggestions.size(), 10'000u);
    EXPECT_TRUE(std::none_of(suggestions.begin(), suggestions.end(),
                             [](const VocabularySuggestion& s) { return s.state == "pending"; }));
}

TEST(VocabularyLearning, DeletionRaisesTheEpochAndDiscardsEarlierObservations) {
    auto library = open_library("epoch");
    const std::string kept = vocabulary::v2::uuid();
    const std::string gone = vocabulary::v2::uuid();
    ASSERT_TRUE(library->observe_at_epoch(kept, "red is", std::nullopt, {}, 0));
    ASSERT_TRUE(library->observe_at_epoch(gone, "my sequel", std::nullopt, {}, 0));
    // Read before the deletion, this stands for the epoch a slow observation pass would still be
    // holding when the deletion happens.
    const std::uint64_t before = library->learning_epoch();

    // Retaining works by exclusion: evidence whose history id is not in the list is deleted, so
    // the row of "my sequel" goes and that of "red is" stays.
    ASSERT_TRUE(library->retain_history({kept}));
    EXPECT_EQ(library->learning_epoch(), before + 1);
    EXPECT_EQ(rows(library->legacy_path().parent_path() / "vocabulary-v2.sqlite3",
                   "SELECT history_id FROM evidence"),
              std::vector<std::string>{kept});
    // A pass that read the epoch before the deletion stores nothing.
    ASSERT_TRUE(library->observe_at_epoch(vocabulary::v2::uuid(), "post gress", std::nullopt, {}, before));
    EXPECT_EQ(evidence_rows(*library), 1u);
    // Corrections are recorded whatever the epoch.
    ASSERT_TRUE(library->record_correction(correction("teh", "the")));
    EXPECT_EQ(evidence_rows(*library), 2u);

    // An empty list still rebuilds, raises the revision and the epoch.
    const auto revision = library->snapshot().value().revision;
    ASSERT_TRUE(library->delete_evidence(std::vector<std::string>{}));
    EXPECT_EQ(library->snapshot().value().revision, revision + 1);
    // Two deletions have happened since the epoch was read, one by retaining and one with an empty
    // list, and each counts although the second removed no row.
    EXPECT_EQ(library->learning_epoch(), before + 2);
    EXPECT_EQ(evidence_rows(*library), 2u);
    // Retaining no history deletes all evidence, and the suggestions with it.
    ASSERT_TRUE(library->retain_history({}));
    EXPECT_EQ(evidence_rows(*library), 0u);
    EXPECT_TRUE(library->snapshot().value().suggestions.empty());
    // Deleting all evidence through the history is not a learning reset, so no reset time is
    // recorded.
    EXPECT_EQ(library->learning_reset_at().value(), std::nullopt);
}

TEST(VocabularyLearning, ExcerptsKeepAHundredAndTwentyCharactersEachSide) {
    using vocabulary::v2::bounded_evidence_excerpt;
    // Each side has 130 characters, ten more than an excerpt keeps, so the cut shows at both ends.
    // The two bytes of the accented letter are 130 and 131, and the X is byte 132.
    const std::string before(130, 'a');
    const std::string after(130, 'b');
    const std::string text = before + "\xC3\xA9X" + after;  // "é" is two bytes
    // Nothing precedes byte 0, and the unused room is not given to the other side: the 2 bytes of
    // the span plus 120 characters after it make 122 bytes.
    EXPECT_EQ(bounded_evidence_excerpt(text, 0, 2).value(), text.substr(0, 2 + 1 + 119));
    // The span covers the accented letter and the X. The excerpt drops the first ten a's and the
    // last ten b's, which leaves 120 + 3 + 120 = 243 bytes.
    EXPECT_EQ(bounded_evidence_excerpt(text, 130, 133).value(),
              std::string(120, 'a') + "\xC3\xA9X" + std::string(120, 'b'));
    // An empty span is valid, and a text shorter than the limits comes back whole.
    EXPECT_EQ(bounded_evidence_excerpt("abc", 1, 1).value(), "abc");
    // Span offsets are bytes and must fall on character boundaries. Byte 131 lies inside the
    // accented letter and is refused both as start and as end, as are a reversed span and an end
    // one past the text's 263 bytes.
    for (auto [start, end] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{131, 133}, {130, 131}, {3, 2},
                                                                                   {0, text.size() + 1}})
        EXPECT_EQ(bounded_evidence_excerpt(text, start, end).error(), "Invalid evidence span") << start << "-" << end;
}

}  // namespace
