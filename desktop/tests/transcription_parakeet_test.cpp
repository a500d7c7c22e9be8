// The Parakeet engine and the voxtrel recogniser on real ONNX Runtime
// sessions. Bundles are generated here (tools/models/make_tiny_parakeet.py,
// Debian's python3-onnx): the decoder-joint's scores come from a table the
// test scripts, so every expected text and time below is exact.
#include "transcription/parakeet.h"
#include "voxtrel/decode/tokens.h"
#include "voxtrel/onnx/parakeet.h"

#include "support/log_capture.h"
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using transcription::parakeet::ParakeetTranscriber;
using transcription::parakeet::ParakeetVariant;
using voxtrel::TimestampGranularity;
using voxtrel::TranscriptionSegment;
using namespace voxtrel::onnx::parakeet;

// Token ids of the scripted vocabulary.
enum Id { UNK, HELLO, COMMA, WORLD, STOP, A, B, BLANK };
const std::vector<std::string> VOCAB = {"<unk>", "\u2581hello", ",", "\u2581world", ".", "a", "b", "<blk>"};

// One row of the score table: the scores given at `frame` when `prev` was the last token emitted
// and `count` tokens have come out so far. Before the first token, prev is BLANK and count is 0;
// -1 matches any value. JSON object keys are strings, hence the to_string on the token id.
nlohmann::json rule(int frame, int prev, int count, std::vector<std::pair<int, double>> scores) {
    nlohmann::json s = nlohmann::json::object();
    for (auto [token, score] : scores) s[std::to_string(token)] = score;
    return {{"frame", frame}, {"prev", prev}, {"count", count}, {"scores", s}};
}

// " hello" "," at frame 3, " world" at frame 4, "." at frame 25.
nlohmann::json hello_world(int extra_scores = 0) {
    // The rules form a chain: each one expects the token and the count left by the one before, so
    // it fires once. The count runs over the whole take rather than one frame, which is why "
    // world" at frame 4 asks for 2.
    return {{"vocab", VOCAB},
            {"frames", 40},
            {"extra_scores", extra_scores},
            {"rules",
             {rule(3, BLANK, 0, {{HELLO, 10}}), rule(3, HELLO, 1, {{COMMA, 10}}), rule(4, COMMA, 2, {{WORLD, 10}}),
              rule(25, WORLD, 3, {{STOP, 10}})}}};
}

// Writes the script beside the bundle folder as <folder>.json and has the generator build the
// bundle from it, with one named defect if `fault` is given. QUILLORY_SOURCE_DIR has to be set in
// the environment.
fs::path make_bundle(const fs::path &folder, const nlohmann::json &script, const std::string &fault = "") {
    const fs::path script_file = folder.string() + ".json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python reads it.
    std::ofstream(script_file) << script.dump();
    const std::string command = "/usr/bin/python3 " + std::string(std::getenv("QUILLORY_SOURCE_DIR")) +
                                "/tools/models/make_tiny_parakeet.py " + folder.string() + " " +
                                script_file.string() + (fault.empty() ? "" : " --fault " + fault);
    // An ASSERT would not compile here because the function returns a value; after a failed
    // generation the test goes on and its own load checks fail too.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return folder;
}

// 2 s of a take: with the 0.25 s of leading silence, 28 frames of 0.08 s.
const std::vector<float> TWO_SECONDS(32000, 0.0f);

TEST(ParakeetLoading, PrefersInt8AndSaysWhenItFallsBack) {
    test_support::ScratchDir dir;
    test_support::LogCapture log;
    const fs::path int8 = make_bundle(dir.path() / "int8", hello_world());
    ASSERT_TRUE(ParakeetTranscriber::create(int8, ParakeetVariant::V3));
    EXPECT_TRUE(log.has("info Loading int8 model: " + (int8 / "encoder-model.int8.onnx").string()));
    EXPECT_TRUE(log.has("info Loaded vocabulary with 8 tokens, blank_idx=7"));

    // This bundle has no int8 files, so both networks have to come from their plain .onnx files.
    const fs::path plain = make_bundle(dir.path() / "plain", hello_world(), "no_int8");
    auto engine = ParakeetTranscriber::create(plain, ParakeetVariant::Unified);
    ASSERT_TRUE(engine) << engine.error();
    // The fallback is decided and logged for each network separately, so both warnings are
    // expected.
    for (const char *base : {"encoder-model", "decoder_joint-model"}) {
        EXPECT_TRUE(log.has("warn int8 model not found at " + (plain / base).string() +
                            ".int8.onnx, falling back to " + base + ".onnx"))
            << base;
    }
    EXPECT_EQ(engine->transcribe(TWO_SECONDS).value().text, "hello, world.");
}

TEST(ParakeetLoading, RefusesWhatItCannotLoad) {
    test_support::ScratchDir dir;
    const fs::path good = make_bundle(dir.path() / "good", hello_world());
    const fs::path no_blank = make_bundle(dir.path() / "no_blank", hello_world());
    // Opening the stream truncates the generated vocabulary; the two lines that replace it have no
    // <blk> entry.
    std::ofstream(no_blank / "vocab.txt") << "<unk> 0\n\u2581hello 1\n";
    const fs::path no_vocab = make_bundle(dir.path() / "no_vocab", hello_world());
    fs::remove(no_vocab / "vocab.txt");
    const fs::path broken = make_bundle(dir.path() / "broken", hello_world());
    std::ofstream(broken / "nemo128.onnx") << "not a network";

    const auto error_of = [](const fs::path &folder) {
        auto engine = ParakeetTranscriber::create(folder, ParakeetVariant::V3);
        return engine ? std::string("loaded") : engine.error();
    };
    EXPECT_EQ(error_of(dir.path() / "missing"), "Model directory not found: \"" + (dir.path() / "missing").string() + "\"");
    // A path that exists but is a regular file gets the same answer as a missing one.
    EXPECT_EQ(error_of(good / "vocab.txt"), "Model directory not found: \"" + (good / "vocab.txt").string() + "\"");
    EXPECT_EQ(error_of(no_blank), "Failed to load Parakeet model: Missing <blk> token in vocabulary");
    EXPECT_EQ(error_of(no_vocab), "Failed to load Parakeet model: No such file or directory");
    // The rest of this message is the runtime's own wording, so only the prefix is fixed.
    EXPECT_TRUE(error_of(broken).starts_with("Failed to load Parakeet model: inference error: ")) << error_of(broken);
    EXPECT_EQ(error_of(good), "loaded") << "a failed load caches nothing";
}

TEST(ParakeetVocabulary, ReadsTheLinesItCanUse) {
    using voxtrel::decode::tokens::parse_vocab;
    // The lines cover a CR before the newline, a missing id, an id that is no number, a signed id,
    // an id given again, surplus fields and a blank line. Ids need not be in order or contiguous.
    const auto vocab = parse_vocab("\u2581the 42\r\n<blk> 8192\nnoid\nword x\nplus +3\nlate 3\nextra 5 fields here\n  \n");
    ASSERT_EQ(vocab.tokens.size(), 8193u) << "largest id + 1, absent ids empty";
    EXPECT_EQ(vocab.tokens[42], " the");
    EXPECT_EQ(vocab.tokens[8192], "<blk>");
    EXPECT_EQ(vocab.blank_id, 8192);
    EXPECT_EQ(vocab.tokens[3], "late") << "a later line wins";
    EXPECT_EQ(vocab.tokens[5], "extra");
    EXPECT_EQ(vocab.tokens[0], "");
    EXPECT_EQ(parse_vocab("a 1\nb 2\n").blank_id, std::nullopt);
}

TEST(ParakeetRecognition, ScriptedTokensGiveExactTextAndTimes) {
    test_support::ScratchDir dir;
    // Loads the model directly instead of through ParakeetTranscriber, whose result is used here
    // just for its text, so that segments and their times can be checked.
    auto model = ParakeetModel::load(make_bundle(dir.path() / "b", hello_world()), voxtrel::onnx::session::Quantization::Int8);
    ASSERT_TRUE(model) << model.error().display();

    auto result = model->transcribe_with(TWO_SECONDS, {});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->text, "hello, world.");
    // Token times 0.24, 0.24, 0.32 and 2.0 s of the padded take, shifted back
    // by 0.25 s and never below 0; the last token ends 0.05 s after it starts.
    const std::vector<TranscriptionSegment> tokens = {
        {" hello", 0.0f, 0.0f}, {",", 0.0f, 0.07f}, {" world", 0.07f, 1.75f}, {".", 1.75f, 1.8f}};
    // Each token ends where the next one starts: the comma runs from 0.24 to 0.32 s in the padded
    // take, which becomes -0.01, raised to 0, and 0.07 s. The size has to match before the loop
    // indexes the segments.
    ASSERT_EQ(result->segments->size(), tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ((*result->segments)[i].text, tokens[i].text);
        EXPECT_NEAR((*result->segments)[i].start, tokens[i].start, 1e-5) << i;
        EXPECT_NEAR((*result->segments)[i].end, tokens[i].end, 1e-5) << i;
    }
    // The same take again: no decoding state reached it from the first.
    EXPECT_EQ(model->transcribe_with(TWO_SECONDS, {}).value().text, "hello, world.");

    // infer takes samples that already include the silence: 32000 + 4000 at 16 kHz. It does not
    // shift the times back, so "hello," starts at 3 * 0.08 = 0.24 s and the full stop ends at 2.0
    // + 0.05 s.
    std::vector<float> padded(36000, 0.0f);
    const auto words = model->infer(padded, TimestampGranularity::Word).value().segments.value();
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].text, "hello,");
    EXPECT_NEAR(words[0].start, 0.24, 1e-5);
    EXPECT_NEAR(words[0].end, 0.32, 1e-5);
    EXPECT_EQ(words[1].text, "world.");
    EXPECT_NEAR(words[1].end, 2.05, 1e-5);
    // The comma does not end a segment, so both words fall into one, from the first token's start
    // to the last one's end.
    const auto sentences = model->infer(padded, TimestampGranularity::Segment).value().segments.value();
    ASSERT_EQ(sentences.size(), 1u);
    EXPECT_EQ(sentences[0].text, "hello, world.");
    EXPECT_NEAR(sentences[0].start, 0.24, 1e-5);
    EXPECT_NEAR(sentences[0].end, 2.05, 1e-5);

    // An empty take still runs on the 0.25 s of silence: three frames, no token.
    const auto empty = model->transcribe_with({}, {});
    // The three frames have indices 0 to 2, so the first rule, at frame 3, is not reached.
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_EQ(empty->text, "");
}

TEST(ParakeetRecognition, GreedyDecodingLimits) {
    test_support::ScratchDir dir;
    struct Case {
        const char *what;
        nlohmann::json script;
        std::string text;
    };
    // The extra scores sit at indices 8 to 10 and, at 50, beat every scripted 10. Were they part
    // of the search for the best token, the text would change.
    nlohmann::json tdt = hello_world(3);  // three duration scores of 50 after the vocabulary
    // The first script scores A at frame 1 whatever came before, so without a limit per frame
    // decoding would never move on. In the second, A and B tie at 10 and B has the higher id; its
    // rule then stops matching because the count is 1.
    const std::vector<Case> cases = {
        {"at most 10 tokens for one frame",
         {{"vocab", VOCAB}, {"frames", 40}, {"rules", {rule(1, -1, -1, {{A, 10}})}}}, std::string(10, 'a')},
        {"the later of equal scores",
         {{"vocab", VOCAB}, {"frames", 40}, {"rules", {rule(2, BLANK, 0, {{A, 10}, {B, 10}})}}}, "b"},
        {"scores past the vocabulary do not count", tdt, "hello, world."},
    };
    int n = 0;
    for (const Case &c : cases) {
        auto model = ParakeetModel::load(make_bundle(dir.path() / std::to_string(n++), c.script),
                                         voxtrel::onnx::session::Quantization::Int8);
        ASSERT_TRUE(model) << c.what << ": " << model.error().display();
        auto result = model->transcribe_with(TWO_SECONDS, {});
        ASSERT_TRUE(result) << c.what << ": " << result.error().display();
        EXPECT_EQ(result->text, c.text) << c.what;
    }
}

TEST(ParakeetRecognition, EveryFailureIsAnErrorAndTheModelStaysUsable) {
    test_support::ScratchDir dir;
    auto engine = ParakeetTranscriber::create(make_bundle(dir.path() / "good", hello_world()), ParakeetVariant::V3);
    ASSERT_TRUE(engine) << engine.error();
    // 4 s reach frame 40, past the scripted table: the runtime refuses the run.
    const auto too_long = engine->transcribe(std::vector<float>(64000, 0.0f));
    // With the silence this take is 4.25 s, or 53 frames, while the table has 40.
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().starts_with("Transcription failed: inference error: ")) << too_long.error();
    EXPECT_EQ(engine->transcribe(TWO_SECONDS).value().text, "hello, world.");

    struct Case {
        const char *fault;
        std::string error;
    };
    // These defects do not stop a bundle from loading; they show when a take is run.
    for (const Case &c : std::vector<Case>{
             {"missing_output", "Transcription failed: inference error: Missing output: output_states_2"},
             {"state_not_tensor", "Transcription failed: inference error: Failed to get tensor shape for input_states_1"},
             {"state_two_dims",
              "Transcription failed: inference error: ShapeError/OutOfBounds: out of bounds indexing"}}) {
        auto faulty = ParakeetTranscriber::create(make_bundle(dir.path() / c.fault, hello_world(), c.fault),
                                                  ParakeetVariant::V3);
        ASSERT_TRUE(faulty) << c.fault << ": " << faulty.error();
        // The second call has to give the same error, so the first failure must not change what
        // the engine reports next.
        for (int call = 0; call < 2; ++call) {
            const auto result = faulty->transcribe(TWO_SECONDS);
            ASSERT_FALSE(result) << c.fault;
            EXPECT_EQ(result.error(), c.error) << c.fault;
        }
    }
}

TEST(ParakeetText, SpaceRuleAndWordGrouping) {
    struct Case {
        std::vector<std::string> tokens;
        std::string text;
    };
    for (const Case &c : std::vector<Case>{
             {{" hello", ",", " world"}, "hello, world"},
             {{" a", " ", "."}, "a."},
             {{" end", " "}, "end"},
             {{"x", "\u3000", "y"}, "x y"},
             {{" x", " \u00e9t\u00e9"}, "x \u00e9t\u00e9"},
             {{}, ""},
         }) {
        EXPECT_EQ(join_token_texts(c.tokens), c.text);
    }
    EXPECT_EQ(token_texts(std::vector<std::int32_t>{HELLO, 99, -1, COMMA}, VOCAB),
              (std::vector<std::string>{"\u2581hello", ","}));

    const std::vector<Token> tokens = {{" Hel", 0.0f, 0.1f, false}, {"lo", 0.1f, 0.2f, false},
                                       {" ", 0.2f, 0.3f, true},      {"\u2581there", 0.3f, 0.4f, false},
                                       {"!", 0.4f, 0.5f, false}};
    const std::vector<Word> words = group_tokens_into_words(tokens);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].text, "Hello");
    EXPECT_FLOAT_EQ(words[0].start, 0.0f);
    EXPECT_FLOAT_EQ(words[0].end, 0.2f);
    EXPECT_EQ(words[0].tokens.size(), 2u);
    EXPECT_EQ(words[1].text, "\u2581there!") << "only white space is trimmed";
    EXPECT_FLOAT_EQ(words[1].end, 0.5f);
}

}  // namespace
