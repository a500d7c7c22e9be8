// Recording a delivered dictation: real history files in a private XDG
// folder, a dictionary frozen by the dictionary's own policy, and the
// events the page would get.
#include "application/history.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "vocabulary/policy.h"
#include "vocabulary/v2.h"

namespace {

using application::history::HistoryCompletion;
using nlohmann::json;

struct Recorded {
    std::vector<std::string> events;
    application::history::EventEmitter emitter() {
        return [this](std::string_view event, const json &payload) {
            events.push_back(std::string(event) + " " + payload.dump());
        };
    }
};

json state_file(const test_support::XdgSandbox &xdg) {
    std::ifstream in(xdg.data() / "quillory" / "history-state.v1.json");
    return json::parse(in);
}

std::shared_ptr<const vocabulary::FrozenVocabulary> frozen_with_rule() {
    auto snapshot = vocabulary::v2::initial_state();
    quillory_contracts::VocabularyRule rule;
    rule.id = "rule-0";
    rule.original = "teh";
    rule.replacement = "the";
    rule.enabled = true;
    snapshot.rules.push_back(rule);
    snapshot.revision = 7;
    auto frozen = vocabulary::FrozenVocabulary::build(snapshot, {std::string("en"), std::nullopt});
    EXPECT_TRUE(frozen) << frozen.error();
    return std::make_shared<const vocabulary::FrozenVocabulary>(std::move(*frozen));
}

TEST(HistoryCompletion, RecordCarriesTheDictionaryTraceOnlyWithAFrozenDictionary) {
    test_support::XdgSandbox xdg;
    Recorded recorded;
    const auto frozen = frozen_with_rule();

    // Without a frozen dictionary: none of the four keys.
    ASSERT_EQ((HistoryCompletion{.id = "plain", .model = "whisper", .duration_seconds = 3}.persist(recorded.emitter(), "one two")),
              true);
    // A dictionary that changes nothing still writes its keys, the trace empty.
    ASSERT_EQ((HistoryCompletion{.id = "unchanged", .frozen_vocabulary = frozen}.persist(recorded.emitter(), "nothing here")),
              true);
    // Blank raw text: the trace is computed on the delivered text, the
    // blank raw text is kept as it was.
    ASSERT_EQ((HistoryCompletion{.id = "blank-raw", .raw_text = "   ", .frozen_vocabulary = frozen}.persist(
                  recorded.emitter(), "teh end")),
              true);
    // Raw text present: the trace points into it, not the delivered text.
    ASSERT_EQ((HistoryCompletion{.id = "raw", .raw_text = "so teh", .frozen_vocabulary = frozen}.persist(recorded.emitter(),
                                                                                                        "So the.")),
              true);

    const json records = state_file(xdg)["records"];  // newest first
    ASSERT_EQ(records.size(), 4u);
    const json &plain = records[3], &unchanged = records[2], &blank = records[1], &raw = records[0];
    for (const char *key : {"dictionary_context", "dictionary_library", "dictionary_revision", "dictionary_trace"})
        EXPECT_FALSE(plain.contains(key)) << key;
    EXPECT_EQ(plain["word_count"], 2);
    EXPECT_EQ(plain["model"], "whisper");
    EXPECT_EQ(plain["raw_text"], nullptr);

    EXPECT_EQ(unchanged["dictionary_trace"], json::array());
    EXPECT_EQ(unchanged["dictionary_revision"], 7);
    EXPECT_EQ(unchanged["dictionary_library"], frozen->library_id);
    EXPECT_EQ(unchanged["dictionary_context"]["language"], "en");

    EXPECT_EQ(blank["raw_text"], "   ");
    ASSERT_EQ(blank["dictionary_trace"].size(), 1u);
    EXPECT_EQ(blank["dictionary_trace"][0]["sourceStart"], 0);
    EXPECT_EQ(blank["text"], "teh end");  // the delivered text is stored as delivered

    ASSERT_EQ(raw["dictionary_trace"].size(), 1u);
    EXPECT_EQ(raw["dictionary_trace"][0]["sourceStart"], 3);
    EXPECT_EQ(raw["raw_text"], "so teh");

    EXPECT_EQ(recorded.events, std::vector<std::string>(4, "transcription-recorded null"));
}

TEST(HistoryCompletion, OneIdIsRecordedOnceAndUncountedRecordsLeaveTheStatistics) {
    test_support::XdgSandbox xdg;
    Recorded recorded;
    EXPECT_EQ((HistoryCompletion{.id = "take"}.persist(recorded.emitter(), "first")), true);
    EXPECT_EQ((HistoryCompletion{.id = "take"}.persist(recorded.emitter(), "again")), false);
    EXPECT_EQ(recorded.events.size(), 1u);
    const json stats_before = state_file(xdg)["stats"];

    EXPECT_EQ((HistoryCompletion{.id = "uncounted", .counts = false}.persist(recorded.emitter(), "three more words")), false);
    EXPECT_EQ(recorded.events.size(), 2u);
    const json state = state_file(xdg);
    EXPECT_EQ(state["records"].size(), 2u);
    EXPECT_EQ(state["records"][0]["id"], "uncounted");
    EXPECT_EQ(state["records"][1]["text"], "first");
    EXPECT_EQ(state["stats"], stats_before);
}

TEST(HistoryCompletion, AnUnwritableHistoryIsAnErrorAndEmitsNothing) {
    test_support::XdgSandbox xdg;
    Recorded recorded;
    // A file where the history folder should be.
    std::filesystem::create_directories(xdg.data());
    std::ofstream(xdg.data() / "quillory") << "not a folder";
    auto result = (HistoryCompletion{.id = "lost"}.persist(recorded.emitter(), "text"));
    EXPECT_FALSE(result);
    EXPECT_TRUE(recorded.events.empty());
}

TEST(HistoryCompletion, WordsAreRunsWithoutUnicodeWhiteSpace) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases{
        {"", 0},
        {" \t\n\v\f\r", 0},
        {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", 0},
        {"   two    words   ", 2},
        {"a\u00a0b\u3000c\u2003d", 4},
        {"zero\u200bwidth", 1},  // U+200B is not white space
        {"caf\u00e9 \U0001F44D", 2},
    };
    for (const auto &[text, words] : cases) EXPECT_EQ(application::history::word_count(text), words) << text;
}

}  // namespace
