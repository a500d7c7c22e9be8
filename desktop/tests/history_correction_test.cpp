// Corrections of past dictations: validation of the request, UTF-16
// positions, replays, reused operation ids and stale texts.
#include "history_fixture.h"

namespace history_test {
namespace {

using quillory_contracts::HistoryCorrectionRequest;
using quillory_contracts::RememberCorrection;
using storage::history::utf16_byte_offset;
using storage::history::validate_correction;

// The default operation id of request(), so calls that don't pass their own id count as the same
// operation. The replay and reuse checks below depend on that.
constexpr const char *OP = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// One message covers a blank text, one that is too long and one with forbidden control characters.
constexpr const char *TEXT_ERROR = "A correction must contain 1–30,000 characters without control characters";

// Parameters come in a different order from the struct's fields, which start with id and operation
// id, so that tests can leave out the two ids. The default "rec" is the id of the record the
// fixture tests append.
HistoryCorrectionRequest request(std::string expected, std::string corrected,
                                 std::optional<RememberCorrection> remember = std::nullopt, std::string op = OP,
                                 std::string id = "rec") {
    return {std::move(id), std::move(op), std::move(expected), std::move(corrected), std::move(remember)};
}

// Counts units, not bytes: 30001 times "é" is 30001 characters but 60002 bytes of UTF-8.
std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += unit;
    }
    return out;
}

TEST(HistoryCorrectionValidation, RefusesBadRequestsWithTheirMessages) {
    // Five characters times 6000 is exactly the 30,000 limit, and it shows that tab, CR and LF are
    // accepted.
    std::string thirty_thousand = repeat("a\tb\r\n", 6000);
    struct Case {
        HistoryCorrectionRequest request;
        // Empty means the request must be accepted.
        std::optional<std::string> error;
    };
    // The length limit holds for both texts, the control character rule only for the corrected
    // one. Phrase positions count UTF-16 units: in "a😀 teh" the emoji takes units 1 and 2, so
    // "teh" starts at 4, and position 2 falls inside the emoji. A remembered phrase must account
    // for the whole change, which is why "dog" is refused. The phrase itself is checked before
    // that comparison: the row with "cd" at 2 runs past the end of "abc" and gets the mismatch
    // message.
    const Case cases[] = {
        {request("x", "y", {}, "not-a-uuid"), "Invalid correction identity"},
        {request("x", "y", {}, "{67E55044-10B1-426F-9247-BB680E5FE0C8}"), {}},
        {request("x", "y", {}, "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"), {}},
        {request("x", "y", {}, OP, ""), "Invalid correction identity"},
        {request("x", "y", {}, OP, std::string(129, 'i')), "Invalid correction identity"},
        {request("x", "y", {}, OP, std::string(128, 'i')), {}},
        {request("x", " \u3000\n "), TEXT_ERROR},
        {request("x", repeat("é", 30001)), TEXT_ERROR},
        {request(repeat("é", 30001), "y"), TEXT_ERROR},
        {request("x", "bell\u0007"), TEXT_ERROR},
        {request("x", "next\u0085line"), TEXT_ERROR},
        {request("x\u0007", thirty_thousand), {}},
        {request("", "new text"), {}},
        // Remembered phrases.
        {request("I saw teh cat", "I saw the cat", RememberCorrection{"teh", "the", 6}), {}},
        {request("I saw teh cat", "I saw the dog", RememberCorrection{"teh", "the", 6}),
         "Remember one selected correction at a time"},
        {request("I saw teh cat", "I saw the cat", RememberCorrection{"teh", "the", 5}),
         "The selected phrase no longer matches the dictation"},
        {request("a😀 teh", "a😀 the", RememberCorrection{"teh", "the", 4}), {}},
        {request("a😀 teh", "a😀 the", RememberCorrection{"teh", "the", 2}), "Select a complete phrase to remember"},
        {request("abc", "abc", RememberCorrection{"", "x", 3}), "The selected phrase no longer matches the dictation"},
        {request("abc", "abx", RememberCorrection{"c", " ", 2}), "The selected phrase no longer matches the dictation"},
        {request("abc", "abc", RememberCorrection{"cd", "x", 2}), "The selected phrase no longer matches the dictation"},
        {request("abc", "abc", RememberCorrection{"c", "x", 9}), "Select a complete phrase to remember"},
        {request(repeat("a", 256), "b", RememberCorrection{repeat("a", 256), "b", 0}),
         "The selected phrase no longer matches the dictation"},
    };
    for (const auto &c : cases) {
        auto result = validate_correction(c.request);
        // Cut to 40 bytes so that a failing row doesn't print a text of 30,000 characters.
        SCOPED_TRACE(c.request.expected_text.substr(0, 40) + " -> " + c.request.corrected_text.substr(0, 40) +
                     " op " + c.request.operation_id);
        if (c.error) {
            // Has to be an ASSERT: reading error() from a result that holds a value is undefined.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error();
        }
    }
}

TEST(HistoryCorrectionValidation, Utf16PositionsMapToCharacterBoundaries) {
    const std::string text = "a\u00e9\U0001F600b";
    // Indexed by UTF-16 position, giving byte offsets. The emoji is units 2 and 3 and bytes 3 to
    // 6, so 2 maps to 3, 3 is inside the pair and has no offset, and 4 maps to 7. Position 5 is
    // the end of the text, which is still valid; 6 is beyond it.
    const std::optional<std::size_t> expected[] = {0, 1, 3, std::nullopt, 7, 8, std::nullopt};
    for (std::uint64_t position = 0; position < 7; ++position) {
        EXPECT_EQ(utf16_byte_offset(text, position), expected[position]) << position;
    }
    EXPECT_EQ(utf16_byte_offset("", 0), 0u);
    EXPECT_EQ(utf16_byte_offset("", 1), std::nullopt);
}

TEST_F(HistoryTest, ACorrectionIsStoredBesideTheTextAndReplaysUnchanged) {
    auto history = repo();
    ASSERT_TRUE(*history.append(make_record("rec", "I saw teh cat", "2025-03-14T10:00:00+00:00"), true));
    int remembered = 0;
    // Counts its runs, to show which calls get as far as the remember step. The record it receives
    // still has the original text, even on the second correction.
    auto remember = [&](const TranscriptionRecord &record) -> storage::history::Result<void> {
        ++remembered;
        EXPECT_EQ(record.text, "I saw teh cat");
        return {};
    };
    clock_.set("2025-03-14T12:30:45.589+00:00");
    auto first = request("I saw teh cat", "I saw the cat", RememberCorrection{"teh", "the", 6});
    auto stored = history.correct(first, remember);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->text, "I saw teh cat");
    EXPECT_EQ(stored->corrected_text, "I saw the cat");
    EXPECT_EQ(stored->corrected_at, "2025-03-14T12:30:45.589+00:00");
    EXPECT_EQ(stored->correction_operation_id, OP);
    EXPECT_EQ(stored->correction_request_hash, quillory_contracts::history_correction_request_hash(first));
    EXPECT_EQ(remembered, 1);
    EXPECT_EQ(history.record("rec").value(), *stored);
    auto stats = history.statistics();
    // The append made revision 1 and the correction 2.
    EXPECT_EQ(stats->revision, 2u);
    EXPECT_EQ(stats->stats.total_words, 2u);

    // The same request again: the stored record, nothing run or written.
    std::string before = read_text(folder() / "history-state.v1.json");
    // A later time, so that a replay which stored the correction again would show up in
    // corrected_at.
    clock_.set("2025-03-15T08:00:00+00:00");
    // The expected text is already out of date here, so a replay has to be recognised before the
    // text is compared.
    auto replay = history.correct(first, remember);
    ASSERT_TRUE(replay.has_value()) << replay.error();
    EXPECT_EQ(*replay, *stored);
    EXPECT_EQ(remembered, 1);
    EXPECT_EQ(read_text(folder() / "history-state.v1.json"), before);

    // Same operation id, other content. The expected text is stale too, yet the reuse is what gets
    // reported, so that check comes first.
    auto reused = history.correct(request("I saw teh cat", "I saw a cat"), remember);
    EXPECT_EQ(reused.error(), "Correction operation was reused with different content");

    // A second correction starts from the corrected text, not the original.
    auto stale = history.correct(request("I saw teh cat", "I saw the dog", {}, "11111111-1111-4111-8111-111111111111"),
                                 remember);
    EXPECT_EQ(stale.error(), "HISTORY_CONFLICT: This dictation changed. Refresh before saving your correction.");
    // Takes the id of the correction just refused: a refusal doesn't use up an operation id.
    auto second = history.correct(request("I saw the cat", "I saw the dog", {}, "11111111-1111-4111-8111-111111111111"),
                                  remember);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->corrected_text, "I saw the dog");
    EXPECT_EQ(second->text, "I saw teh cat");
    // Runs for a correction without a remembered phrase too, but not for the replay or the two
    // refusals.
    EXPECT_EQ(remembered, 2);
    EXPECT_EQ(history.statistics()->revision, 3u);
}

TEST_F(HistoryTest, AFailedRememberStepOrMissingRecordWritesNothing) {
    auto history = repo();
    ASSERT_TRUE(*history.append(make_record("rec", "hello", "2025-03-14T10:00:00+00:00"), true));
    std::string before = read_text(folder() / "history-state.v1.json");
    // Stands for a dictionary that can't be saved; its error must reach the caller unchanged.
    auto refuse = [](const TranscriptionRecord &) -> storage::history::Result<void> {
        return std::unexpected("VOCABULARY_REVISION_CONFLICT: Refresh and review the latest dictionary before saving");
    };
    auto failed = history.correct(request("hello", "hallo"), refuse);
    EXPECT_EQ(failed.error(), "VOCABULARY_REVISION_CONFLICT: Refresh and review the latest dictionary before saving");
    // The callback would fail here as well, so getting this message shows that the record is
    // looked up before the callback runs.
    auto missing = history.correct(request("hello", "hallo", {}, OP, "other"), refuse);
    EXPECT_EQ(missing.error(), "This dictation is no longer in history");
    // Likewise, validation comes before the remember step.
    auto invalid = history.correct(request("hello", ""), refuse);
    EXPECT_EQ(invalid.error(), TEXT_ERROR);
    // Compared byte for byte after all three failures, so the remember step has to succeed before
    // anything is written.
    EXPECT_EQ(read_text(folder() / "history-state.v1.json"), before);
}

}  // namespace
}  // namespace history_test
