// Speech model loading and the transducer decoding engine, on tiny models
// generated here. Decoders run on the real RnntModel with the generator's
// oracle weights: the joint's prediction side is zero and its output layer
// the identity, so the argmax of a projected frame is its largest component
// and a test picks tokens (and TDT durations) frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asr/decoder/transducer_decoders.h"
#include "asr/decoder_batchers.h"
#include "asr/model.h"
#include "models/gguf_builder.h"
#include "models/model_kinds.h"
#include "runtime_test_support.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <sentencepiece_processor.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace tessaro::asr;
using tessaro::testmodels::GgufBuilder;
using tessaro::testmodels::KindOptions;
using tessaro::testmodels::WeightMode;

// The UTF-8 bytes of U+2581, the mark SentencePiece puts at the start of a word. Pieces without
// it, such as "lo" in kWordVocab, continue the word before them.
const std::string M = "\xE2\x96\x81";

using Tweak = std::function<void(GgufBuilder&)>;

// Generates a model of the named kind with a fixed seed and scale, so two calls with equal
// arguments describe the same weights. dims overrides the generator's sizes and oracle selects the
// weights described at the top. Calls that leave out the file name write the same model.gguf in
// the scratch folder, so a test that needs two files at once passes its own name.
std::string write_model(const std::string& kind, std::map<std::string, int64_t> dims, bool oracle = false,
                        const Tweak& tweak = {}, const std::string& file = "model.gguf") {
    KindOptions options;
    options.dims = std::move(dims);
    options.weights = oracle ? WeightMode::oracle : WeightMode::random;
    options.seed = 11;
    options.scale = 0.3f;
    GgufBuilder builder(options.seed);
    tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind(kind), options, builder);
    // The tweak runs after the generator has filled the builder and before the file is written, so
    // a key it sets stands in place of the generated one.
    if (tweak) tweak(builder);
    const std::string path = (runtime_test::scratch_dir() / file).string();
    builder.write(path);
    return path;
}

// Loads on the CPU backend. Without a batching argument the model gets a default BatchingConfig,
// which the tests below use as their unbatched reference.
std::unique_ptr<AsrModel> load(const std::string& path, BatchingConfig batching = {}) {
    return AsrModel::load(runtime_test::cpu_backend(), path, batching);
}

// The cast is to a reference, so a model with another head throws std::bad_cast instead of giving
// a null pointer to be dereferenced later.
RnntModel& as_rnnt(AsrModel& m) { return dynamic_cast<RnntModel&>(m); }

// ---- loading ---------------------------------------------------------------------------------

TEST(AsrModelLoad, ReadsPrefixesHeadsAndDefaults) {
    // A case changes the generated file in two ways: dims alters sizes and generator switches
    // before the build, and tweak overwrites metadata keys after it. check then looks at the
    // loaded model.
    struct Case {
        const char* name;
        std::string kind;
        std::map<std::string, int64_t> dims;
        Tweak tweak;
        std::function<void(AsrModel&)> check;
    };
    // These files must all load, including those with odd metadata. The conv_norm value
    // "layer-norm" is not recognised and ends as BatchNorm without an error, whereas an unknown
    // head type is refused in the next test.
    const Case cases[] = {
        {"asr ctc", "ctc", {}, {}, [](AsrModel& m) {
             EXPECT_EQ(m.head_kind(), HeadKind::Ctc);
             EXPECT_EQ(m.name(), "test-ctc");
             EXPECT_EQ(m.arch(), "asr");
             // The class count leaves out the blank. The same kind of model gives 13 scores per
             // frame in the CTC inference test further down, 12 classes and the blank.
             EXPECT_EQ(dynamic_cast<CtcModel&>(m).ctc_config().num_classes, 12);
             EXPECT_EQ(m.vocab().size(), 12u);
             EXPECT_EQ(m.diagnostic_sessions().size(), 1u);
             EXPECT_EQ(m.diagnostic_sessions()[0].name, "encoder+CTC");
         }},
        {"legacy ctc", "ctc", {{"legacy", 1}}, {}, [](AsrModel& m) {
             // The legacy layout changes the name and architecture strings, while the head kind,
             // class count and vocabulary size come out as in the case above.
             EXPECT_EQ(m.head_kind(), HeadKind::Ctc);
             EXPECT_EQ(m.name(), "parakeet-ctc-1.1b");
             EXPECT_EQ(m.arch(), "parakeet-ctc");
             EXPECT_EQ(dynamic_cast<CtcModel&>(m).ctc_config().num_classes, 12);
             EXPECT_EQ(m.vocab().size(), 12u);
         }},
        {"tdt head without durations", "rnnt", {}, [](GgufBuilder& b) { b.set_string("asr.head_type", "tdt"); },
         [](AsrModel& m) { EXPECT_EQ(m.head_kind(), HeadKind::Rnnt); }},
        {"rnnt head with durations", "tdt", {}, [](GgufBuilder& b) { b.set_string("asr.head_type", "rnnt"); },
         [](AsrModel& m) {
             // The presence of durations decides the head, not the head_type string: a tdt model
             // labelled "rnnt" is still Tdt, and in the case above an rnnt model labelled "tdt" is
             // Rnnt.
             EXPECT_EQ(m.head_kind(), HeadKind::Tdt);
             const auto sessions = m.diagnostic_sessions();
             ASSERT_EQ(sessions.size(), 1u);
             EXPECT_EQ(sessions[0].name, "TDT decoder stages");
         }},
        {"cache-capable windows", "cache-aware", {}, {}, [](AsrModel& m) {
             // No window key is stored here, so these are the values a cache-capable model falls
             // back to.
             EXPECT_TRUE(m.mel_config().center_window);
             EXPECT_FALSE(m.mel_config().hann_periodic);
             EXPECT_TRUE(m.mel_config().mask_invalid_frames);
             EXPECT_EQ(m.diagnostic_sessions().back().name, "cache-aware encoder");
         }},
        {"cache-capable with a stored window key", "cache-aware", {},
         [](GgufBuilder& b) { b.set_bool("asr.preprocessor.hann_periodic", true); },
         [](AsrModel& m) {
             // A stored key wins over the fallback for that one setting. The centred window, which
             // has no stored key in this case, keeps the cache-capable value.
             EXPECT_TRUE(m.mel_config().hann_periodic);
             EXPECT_TRUE(m.mel_config().center_window);
         }},
        {"misspelt conv norm", "ctc", {}, [](GgufBuilder& b) { b.set_string("asr.encoder.conv_norm", "layer-norm"); },
         [](AsrModel& m) { EXPECT_EQ(m.encoder_config().conv_norm, ConvNorm::BatchNorm); }},
        {"broken tokenizer only warns", "rnnt", {},
         [](GgufBuilder& b) { b.set_string("asr.tokenizer.spm_model", "bm90IGEgbW9kZWw="); },
         [](AsrModel& m) {
             // An unreadable tokenizer does not stop the load. Phrase encoding then gives an empty
             // list, so a caller has to treat "no tokens" as a normal result.
             EXPECT_FALSE(m.has_tokenizer());
             EXPECT_TRUE(as_rnnt(m).encode_phrase("hello").empty());
         }},
        {"prompts without fusion weights", "rnnt", {{"num_prompts", 4}, {"prompt_weights", 0}}, {},
         [](AsrModel& m) {
             // The language list comes from metadata and is still reported, but without the fusion
             // weights the prompt cannot be applied, so lookups give -1 even for a listed
             // language.
             EXPECT_FALSE(m.has_prompt());
             EXPECT_EQ(m.prompt_index_for_lang("en"), -1);
             EXPECT_EQ(m.prompt_languages().size(), 4u);
         }},
        {"prompt dictionary", "rnnt", {{"num_prompts", 3}},
         [](GgufBuilder& b) { b.set_string_array("asr.rnnt.prompt_dictionary", {"en:0", "de: 1", "auto:0", "a:b:2", "es"}); },
         [](AsrModel& m) {
             EXPECT_TRUE(m.has_prompt());
             // The entry is written "de: 1", so a space between the colon and the index has to be
             // tolerated.
             EXPECT_EQ(m.prompt_index_for_lang("de"), 1);
             EXPECT_EQ(m.prompt_index_for_lang("fr"), 0);  // through "auto"
             // The entry "a:b:2" is split at its last colon, giving the key "a:b" and the index 2.
             // Splitting at the first would leave "b:2" as the index.
             EXPECT_EQ(m.prompt_index_for_lang("a:b"), 2);
             EXPECT_EQ(m.prompt_languages().size(), 4u);  // "es" has no colon
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass writes model.gguf again. The model of the pass before has been destroyed by
        // then, as it lives no longer than the loop body.
        const auto model = load(write_model(c.kind, c.dims, false, c.tweak));
        c.check(*model);
    }
}

TEST(AsrModelLoad, RefusesBadHeadsAndMetadataTheArithmeticCannotSurvive) {
    struct Case {
        std::string kind;
        Tweak tweak;
        std::string message;  // a part of the error text
    };
    // Head types are compared with their case, so "CTC" is unknown. Sizes of zero are refused, and
    // so are blank ids beyond the outputs: the CTC model has 12 classes and a blank, ids 0 to 12,
    // and 14 lies outside them.
    const Case cases[] = {
        {"ctc", [](GgufBuilder& b) { b.set_string("asr.head_type", "CTC"); }, "Unknown asr.head_type='CTC'"},
        {"ctc", [](GgufBuilder& b) { b.set_string("general.architecture", "whisper"); },
         "Unknown general.architecture='whisper'. Supported: 'asr' (preferred), 'parakeet-ctc'."},
        {"ctc", [](GgufBuilder& b) { b.set_string("general.architecture", "nemo"); }, "Legacy RNNT GGUF detected."},
        {"rnnt", [](GgufBuilder& b) { b.set_u32("asr.rnnt.blank_id", 13); }, "asr.rnnt.blank_id = 13"},
        {"rnnt", [](GgufBuilder& b) { b.set_u32("asr.rnnt.pred_hidden", 0); }, "asr.rnnt.pred_hidden = 0"},
        {"tdt", [](GgufBuilder& b) { b.set_u32("asr.rnnt.pred_num_layers", 0); }, "asr.rnnt.pred_num_layers = 0"},
        {"rnnt", [](GgufBuilder& b) { b.set_u32("asr.rnnt.joint_dim", 0); }, "asr.rnnt.joint_dim = 0"},
        {"ctc", [](GgufBuilder& b) { b.set_u32("asr.ctc.blank_id", 14); }, "asr.ctc.blank_id = 14"},
        {"ctc", [](GgufBuilder& b) { b.set_u32("asr.encoder.d_model", 0); }, "asr.encoder.d_model = 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string path = write_model(c.kind, {}, false, c.tweak);
        // Just std::runtime_error is caught. An exception of another type leaves the test body and
        // GoogleTest reports it as a failure, so the error type is part of what is checked.
        try {
            load(path);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            // Errors that report a bad number in the form "key = value" must also name the file.
            // The head type message has no spaces around its equals sign, so it is not held to
            // this.
            if (c.message.find(" = ") != std::string::npos) {
                EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            }
        }
    }
}


// ---- the oracle transducer --------------------------------------------------------------

constexpr int kTokens = 6;  // vocabulary without the blank; the blank is 6
constexpr int kBlank = kTokens;
// The list starts at 0 and rises by one, so a duration's index equals the duration. That is why
// the picks below can be read as frame counts.
constexpr int kDurations = 5;  // the generator's TDT durations 0, 1, 2, 3, 4

// Writes an oracle model whose joint width matches its outputs one for one, as an identity output
// layer needs: 6 tokens and the blank make 7 for RNNT, and 5 durations more make 12 for TDT.
// max_symbols is the most tokens the decoder may emit on one frame.
std::string oracle_path(const std::string& kind, int max_symbols, const Tweak& tweak = {},
                        const std::string& file = "oracle.gguf") {
    const int64_t joint = kTokens + 1 + (kind == "tdt" ? kDurations : 0);
    return write_model(kind, {{"vocab", kTokens}, {"joint_dim", joint}, {"max_symbols", max_symbols}}, true, tweak,
                       file);
}

// One projected frame per (token, duration index); the token's component is
// the largest.
std::vector<float> frames_of(const RnntConfig& cfg, const std::vector<std::pair<int, int>>& picks) {
    // All other components stay at 0, so the 1.0 written below wins its argmax with a clear
    // margin.
    std::vector<float> out(picks.size() * static_cast<size_t>(cfg.joint_dim), 0.0f);
    for (size_t t = 0; t < picks.size(); ++t) {
        float* f = out.data() + t * static_cast<size_t>(cfg.joint_dim);
        f[picks[t].first] = 1.0f;
        // The duration scores follow the vocabulary scores, blank included. With vocab_size 7, the
        // pick {4, 4} sets components 4 and 11, and the two groups have separate maxima.
        if (!cfg.durations.empty()) f[cfg.vocab_size + picks[t].second] = 1.0f;
    }
    return out;
}

// Feeds one chunk to the decoder and returns the tokens it emitted. offset is the stream's frame
// number of the chunk's first frame; word times and last_emit_frame count from it, so successive
// chunks must pass a growing offset.
std::vector<int> step(Decoder& d, const RnntConfig& cfg, const std::vector<std::pair<int, int>>& picks, int64_t offset) {
    const auto f = frames_of(cfg, picks);
    return d.step(f.data(), cfg.joint_dim, static_cast<int>(picks.size()), offset);
}

// A token id is an index into this list, whose six pieces match kTokens. The full stop carries the
// word mark like a word of its own, so it reaches "Hello" through the decoder's joining of
// sentence ends and not through the piece text.
const std::vector<std::string> kWordVocab = {"<unk>", M + "Hello", M + ".", "lo", M + "world", "x"};

// Uses two models that differ in the symbol cap. With a cap of 3 one frame repeats its token; with
// a cap of 1 each token frame gives one token, which makes the word times easy to follow.
TEST(TransducerDecoders, RnntCapsSymbolsCarriesThePredictionAndJoinsSentenceEnds) {
    const auto model = load(oracle_path("rnnt", 3, [](GgufBuilder& b) { b.set_string_array("asr.tokenizer.vocab", kWordVocab); }));
    RnntModel& m = as_rnnt(*model);
    const RnntConfig& cfg = m.rnnt_config();
    RnntGreedyDecoder d(&m, DecoderConfig{});
    d.set_compute_timestamps(true);
    // Token 1 on frame 1: the joint keeps emitting it until the cap moves on.
    EXPECT_EQ(step(d, cfg, {{kBlank, 0}, {1, 0}, {kBlank, 0}}, 0), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(d.last_emit_frame(), 1);
    // Taken between the chunks, so that the checks below see what the second chunk alone added to
    // the counters.
    const DecodeCounters after_first = d.decode_counters();
    // An all-blank chunk reuses the prediction left current.
    EXPECT_TRUE(step(d, cfg, {{kBlank, 0}, {kBlank, 0}}, 3).empty());
    // The second chunk adds nothing to counter 3 and one to counter 4: with no new token there is
    // nothing to predict, and both blank frames are dealt with in a single run.
    EXPECT_EQ(d.decode_counters()[3], after_first[3]);
    EXPECT_EQ(d.decode_counters()[4], after_first[4] + 1);
    // These totals run over both chunks: two step calls, 3 + 2 frames, and the three tokens of the
    // first chunk.
    EXPECT_EQ(d.decode_counters()[0], 2u);
    EXPECT_EQ(d.decode_counters()[1], 5u);
    EXPECT_EQ(d.decode_counters()[2], 3u);

    const auto one = load(oracle_path("rnnt", 1, [](GgufBuilder& b) { b.set_string_array("asr.tokenizer.vocab", kWordVocab); },
                                      "one_symbol.gguf"));
    RnntGreedyDecoder words(&as_rnnt(*one), DecoderConfig{});
    words.set_compute_timestamps(true);
    // The frames are built with the first model's config. This works because the cap does not
    // affect the layout and both joints are 7 wide.
    EXPECT_EQ(step(words, cfg, {{1, 0}, {2, 0}, {4, 0}}, 10), (std::vector<int>{1, 2, 4}));
    // Nothing follows "world" to show where it ends, so the decoder must be told that the stream
    // is over before the word list is read.
    words.finalize();
    ASSERT_EQ(words.word_timings().size(), 2u);
    // "Hello" comes on frame 10 and the full stop on frame 11. They form one word that starts at
    // 10 and ends at 12, the end being exclusive.
    EXPECT_EQ(words.word_timings()[0].text, "Hello.");
    EXPECT_EQ(words.word_timings()[0].start_frame, 10);
    EXPECT_EQ(words.word_timings()[0].end_frame, 12);  // the full stop's frame + 1
    EXPECT_EQ(words.word_timings()[1].text, "world");
    EXPECT_EQ(words.word_timings()[1].end_frame, 13);

    EXPECT_THROW(step(d, RnntConfig{}, {{1, 0}}, 0), std::runtime_error);  // width 640 is not this joint's
}

// Follows the frame position by hand through two chunks. A token's duration says how many frames
// to move on, and what remains at the end of a chunk has to be skipped at the start of the next.
TEST(TransducerDecoders, TdtDurationsStaySkipAndCarryIntoTheNextChunk) {
    const auto model = load(oracle_path("tdt", 2, [](GgufBuilder& b) { b.set_string_array("asr.tokenizer.vocab", kWordVocab); }));
    RnntModel& m = as_rnnt(*model);
    const RnntConfig& cfg = m.rnnt_config();
    ASSERT_EQ(cfg.durations, (std::vector<int>{0, 1, 2, 3, 4}));
    // The decoder is made through the model's factory, so the cast below also checks that a model
    // with durations gets the TDT decoder.
    auto decoder = m.make_transducer_decoder(DecoderConfig{});
    auto& d = dynamic_cast<TdtGreedyDecoder&>(*decoder);
    d.set_compute_timestamps(true);
    // Frame 0: token 1 with duration 0 stays (until the cap of 2); frame 1:
    // a blank of duration 0 still advances; frame 2: token 4 for 4 frames,
    // which runs 2 frames past this chunk.
    EXPECT_EQ(step(d, cfg, {{1, 0}, {kBlank, 0}, {4, 4}, {5, 1}}, 0), (std::vector<int>{1, 1, 4}));
    // Token 4 is emitted on frame 2 and moves the position to 2 + 4 = 6. The chunk ends at frame
    // 4, which leaves 6 - 4 = 2 frames to skip.
    EXPECT_EQ(d.pending_skip(), 2);
    // This chunk holds frames 4, 5 and 6. The first two fall under the pending skip, so their
    // token 5 must not appear, and decoding resumes on frame 6 with token 2.
    EXPECT_EQ(step(d, cfg, {{5, 1}, {5, 1}, {2, 1}}, 4), (std::vector<int>{2}));
    EXPECT_EQ(d.last_emit_frame(), 6);
    d.finalize();
    // Both emissions of token 1 on frame 0 start with the word mark and count as separate words:
    // "Hello", "Hello", "world" and ".".
    ASSERT_EQ(d.word_timings().size(), 4u);
    EXPECT_EQ(d.word_timings()[0].text, "Hello");
    EXPECT_EQ(d.word_timings()[0].end_frame, 1);  // a duration of 0 still lasts a frame
    EXPECT_EQ(d.word_timings()[2].text, "world");
    EXPECT_EQ(d.word_timings()[2].end_frame, 6);  // emitted at 2, lasting 4
    EXPECT_EQ(d.word_timings()[3].text, ".");     // TDT keeps a full stop apart

    const auto rnnt = load(oracle_path("rnnt", 1, {}, "plain.gguf"));
    // A model without durations is refused in the constructor, before any frame could be read with
    // the wrong layout.
    EXPECT_THROW(TdtGreedyDecoder(&as_rnnt(*rnnt)), std::invalid_argument);
}


// ---- word boosting on a trained tokenizer ---------------------------------------------------

// A SentencePiece model trained here, once per process.
struct TrainedTokenizer {
    std::string serialized;
    // Piece texts in id order. Their number becomes the model's vocabulary size, so the joint of
    // the tests that embed this tokenizer is one wider, for the blank.
    std::vector<std::string> pieces;
    sentencepiece::SentencePieceProcessor processor;
};

// Trains on the first call and returns the same object afterwards. Initialisation of a local
// static runs once even with several threads; if the training throws, the static stays unset and
// the next call tries again. The object is not destroyed at exit, so references to it stay valid
// for the whole process.
const TrainedTokenizer& tokenizer() {
    static const TrainedTokenizer* trained = [] {
        auto* t = new TrainedTokenizer;
        // ctest runs each test in its own process at the same time as the others: a folder per
        // test keeps two trainings from writing one model file.
        const fs::path dir = runtime_test::scratch_dir() / "spm";
        fs::create_directories(dir);
        {
            // The enclosing block closes the stream, and so writes out the buffered text, before
            // spm_train opens the file.
            std::ofstream corpus(dir / "corpus.txt");
            const char* lines[] = {"hold a key and speak", "the text lands where the focus was",
                                   "dictation keeps a history", "the dictionary corrects spellings",
                                   "speak clearly into the microphone"};
            for (int r = 0; r < 20; ++r)
                for (const char* line : lines) corpus << line << '\n';
        }
        const std::string prefix = (dir / "tiny").string();
        // Runs the spm_train program, which must be found through the shell's path. Its output is
        // discarded, so the exit status tested below is the only sign of a failure. A character
        // coverage of 1.0 keeps all characters of the corpus.
        const std::string command = "spm_train --input=" + (dir / "corpus.txt").string() + " --model_prefix=" + prefix +
                                    " --vocab_size=40 --model_type=unigram --character_coverage=1.0 --minloglevel=2"
                                    " > /dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("spm_train failed");
        if (!t->processor.Load(prefix + ".model").ok()) throw std::runtime_error("trained model does not load");
        // Keeps the model in its serialized form as well, since the generator embeds those bytes
        // in the GGUF file while the tests use the loaded processor for reference results.
        t->serialized = t->processor.serialized_model_proto();
        for (int i = 0; i < t->processor.GetPieceSize(); ++i) t->pieces.push_back(t->processor.IdToPiece(i));
        return t;
    }();
    return *trained;
}

// Checks first that the tokenizer read from the GGUF file splits a phrase as SentencePiece itself
// does, then that boosting changes the choice between tokens but not the choice between token and
// blank, and last how the request's weight is limited.
TEST(WordBoosting, EmbeddedTokenizerEncodesPhrasesAndBoostingPicksAmongTokensOnly) {
    const TrainedTokenizer& spm = tokenizer();
    const int64_t tokens = static_cast<int64_t>(spm.pieces.size());
    // The sizes follow the trained tokenizer: the oracle's identity layer needs one joint
    // component per piece and one for the blank. A cap of 1 lets the token frame emit once.
    const auto model = load(write_model("rnnt", {{"vocab", tokens}, {"joint_dim", tokens + 1}, {"max_symbols", 1}}, true,
                                        [&](GgufBuilder& b) {
                                            tessaro::testmodels::embed_sentencepiece(b, spm.serialized, spm.pieces);
                                        }));
    RnntModel& m = as_rnnt(*model);
    ASSERT_TRUE(m.has_tokenizer());
    std::vector<int> want;
    ASSERT_TRUE(spm.processor.Encode("microphone", &want).ok());
    EXPECT_EQ(m.encode_phrase("microphone"), want);

    const RnntConfig& cfg = m.rnnt_config();
    // The first token of the phrase, since a phrase that has not begun can be advanced by its
    // first token.
    const int boosted = want.front();
    // The rival must be a different token. It is 5, or 6 when the phrase itself starts with token
    // 5.
    const int other = boosted == 5 ? 6 : 5;
    // Frame 0: `other` leads `boosted` slightly; frame 1: the blank leads.
    std::vector<float> frames(2 * static_cast<size_t>(cfg.joint_dim), 0.0f);
    frames[static_cast<size_t>(other)] = 1.0f;
    frames[static_cast<size_t>(boosted)] = 0.9f;
    // Adding joint_dim to an index addresses frame 1. There the blank has 1.0 and the boosted
    // token 0.9, the same gap that boosting overcomes between two tokens on frame 0.
    frames[static_cast<size_t>(cfg.joint_dim + cfg.blank_id)] = 1.0f;
    frames[static_cast<size_t>(cfg.joint_dim + boosted)] = 0.9f;
    // Makes a new decoder for each run, so neither the prediction state nor the boosting options
    // of one run reach the next.
    auto decode = [&](const AsrRequestOptions& options) {
        RnntGreedyDecoder d(&m, DecoderConfig{});
        d.set_request_options(options);
        return d.step(frames.data(), cfg.joint_dim, 2, 0);
    };
    EXPECT_EQ(decode({}), (std::vector<int>{other}));
    AsrRequestOptions boost;
    boost.speech_contexts = {{{"microphone"}, 20.0f}};
    EXPECT_EQ(decode(boost), (std::vector<int>{boosted}));  // and the blank frame stays blank

    struct Case {
        std::vector<AsrRequestOptions::Boost> contexts;
        bool active;
        float weight;
    };
    // The weight used is held between 0.1 and 5: 20 becomes 5 and 0.05 becomes 0.1. Zero counts as
    // not given and becomes 1. A name in capitals after the dollar sign is a placeholder and
    // leaves boosting off, while "$Oov" has small letters and is boosted as ordinary text.
    const Case cases[] = {
        {{{{"microphone"}, 20.0f}}, true, 5.0f},
        {{{{"microphone"}, 0.05f}}, true, 0.1f},
        {{{{"microphone"}, 0.0f}}, true, 1.0f},
        {{{{"$OOV", "$A_B"}, 3.0f}}, false, 1.0f},  // class placeholders are never tokenized
        {{{{"$Oov"}, 3.0f}}, true, 3.0f},
        {{}, false, 1.0f},
    };
    for (const Case& c : cases) {
        RnntGreedyDecoder d(&m, DecoderConfig{});
        AsrRequestOptions options;
        options.speech_contexts = c.contexts;
        d.set_request_options(options);
        EXPECT_EQ(d.boosting_active(), c.active);
        EXPECT_FLOAT_EQ(d.boost_weight(), c.weight);
    }
}

// ---- scheduling -----------------------------------------------------------------------------------

TEST(DecoderBatchers, DispatchDecisionTable) {
    using B = RnntModel::DecoderBatchers;
    using K = B::JobKind;
    using R = B::DispatchReason;
    // Builds one queue as the scheduler sees it: its kind and bank, the number of waiting jobs,
    // and the time in nanoseconds at which the front job arrived.
    auto cand = [](K kind, int bank, uint64_t depth, int64_t oldest) { return B::Candidate{kind, bank, {}, depth, oldest}; };
    struct Case {
        const char* name;
        std::vector<B::Candidate> candidates;
        int64_t active;
        uint64_t in_flight;
        int max_wait_us;
        bool stopping;
        int64_t now;
        bool dispatch;
        // An index into candidates. It and reason are compared just when a dispatch is expected;
        // in the waiting cases they are placeholders.
        size_t chosen;
        R reason;
    };
    const int64_t t0 = 1'000'000;
    // The batch limit is 4 in all cases, so a depth of 4 or 5 is full. A quorum needs queued plus
    // running jobs to reach the active steps: 1 + 3 reaches 4, and 2 queued with 3 in flight
    // reaches 5, but 2 with 2 in flight does not. Zero active steps give no quorum. Otherwise a
    // queue waits for its deadline, unless the wait is zero or the scheduler is stopping.
    const Case cases[] = {
        {"full: the older front wins", {cand(K::Predict, 0, 4, t0 + 5), cand(K::Joint, 0, 5, t0)}, 0, 0, 1000, false, t0,
         true, 1, R::Full},
        {"full: equal ages keep the list order", {cand(K::Predict, 0, 4, t0), cand(K::FusedTdt, 0, 4, t0)}, 0, 0, 1000,
         false, t0, true, 0, R::Full},
        {"quorum: deepest", {cand(K::Predict, 0, 1, t0), cand(K::Joint, 0, 3, t0 + 9)}, 4, 0, 1000, false, t0, true, 1,
         R::Quorum},
        {"quorum: equal depth, older front", {cand(K::Predict, 1, 3, t0 + 9), cand(K::Joint, 0, 3, t0)}, 6, 0, 1000,
         false, t0, true, 1, R::Quorum},
        {"quorum counts jobs in flight", {cand(K::Predict, 0, 2, t0)}, 5, 3, 1000, false, t0, true, 0, R::Quorum},
        {"no quorum yet: wait for the deadline", {cand(K::Predict, 0, 2, t0)}, 5, 2, 1000, false, t0 + 10, false, 0,
         R::Deadline},
        {"no active steps never makes a quorum", {cand(K::Predict, 0, 2, t0)}, 0, 0, 1000, false, t0, false, 0,
         R::Deadline},
        {"deadline: the oldest leaves", {cand(K::Predict, 0, 3, t0 + 1), cand(K::Joint, 0, 1, t0)}, 0, 0, 1000, false,
         t0 + 1'000'000, true, 1, R::Deadline},
        {"zero wait: at once", {cand(K::Predict, 0, 1, t0)}, 0, 0, 0, false, t0, true, 0, R::Deadline},
        {"drain: deepest first, no waiting", {cand(K::Predict, 0, 1, t0), cand(K::Joint, 0, 2, t0 + 5)}, 0, 0, 1000,
         true, t0, true, 1, R::Drain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sum passed here is the number of jobs waiting over all queues, which the quorum rule
        // compares with the active steps. The 4 after it is the batch limit.
        const auto d = B::decide(c.candidates, c.active, c.in_flight, [&] {
            uint64_t n = 0;
            for (const auto& k : c.candidates) n += k.depth;
            return n;
        }(), 4, c.max_wait_us, c.stopping, c.now);
        EXPECT_EQ(d.dispatch, c.dispatch);
        if (c.dispatch) {
            EXPECT_EQ(d.candidate, c.chosen);
            EXPECT_EQ(d.reason, c.reason);
        } else {
            // In both waiting cases the front job arrived at t0 and may wait 1000 microseconds, so
            // the deadline is t0 plus 1,000,000 nanoseconds.
            EXPECT_EQ(d.deadline_ns, t0 + 1'000'000);
        }
    }
}

// Switches batching on with a wait in microseconds. slots is the number of predictor states that
// can be held at once, so it has to cover the streams a test keeps open together.
BatchingConfig batching_on(int max_batch, int max_wait_us, int slots = 16) {
    BatchingConfig b;
    b.enabled = true;
    b.max_batch = max_batch;
    b.max_wait_us = max_wait_us;
    b.state_slots = slots;
    return b;
}

// Tokens and word times of one stream decoding its chunks.
struct StreamOutput {
    std::vector<int> tokens;
    // Text, first frame and exclusive end frame of each word. The defaulted comparison covers
    // these and the tokens, so two outputs are equal only if the times agree too.
    std::vector<std::tuple<std::string, int64_t, int64_t>> words;
    bool operator==(const StreamOutput&) const = default;
};

// Decodes four chunks of five frames with a new decoder. The frames depend on the stream number
// and nothing else, so decoding the same stream alone and in a batch gives results that can be
// compared exactly.
StreamOutput decode_stream(RnntModel& m, int stream) {
    const RnntConfig& cfg = m.rnnt_config();
    auto decoder = m.make_transducer_decoder(DecoderConfig{});
    decoder->set_compute_timestamps(true);
    StreamOutput out;
    int64_t offset = 0;
    for (int chunk = 0; chunk < 4; ++chunk) {
        std::vector<std::pair<int, int>> picks;
        for (int t = 0; t < 5; ++t) {
            // Values 0 to 5 are tokens and 6 to 8 become the blank. Stream 1 starts with 7, 1, 4,
            // 7, 1: blank, token 1, token 4, blank, token 1. Its last frame has duration 2, so
            // under TDT one frame of skip passes into the next chunk.
            const int v = (stream * 7 + chunk * 5 + t * 3) % 9;
            picks.push_back({v < kTokens ? v : kBlank, (stream + t) % 3});
        }
        const auto tokens = step(*decoder, cfg, picks, offset);
        out.tokens.insert(out.tokens.end(), tokens.begin(), tokens.end());
        offset += 5;
    }
    decoder->finalize();
    for (const auto& w : decoder->word_timings()) out.words.emplace_back(w.text, w.start_frame, w.end_frame);
    return out;
}

TEST(DecoderBatchers, EightStreamsBatchedDecodeExactlyAsEachAloneUnbatched) {
    for (const std::string kind : {"rnnt", "tdt"}) {
        SCOPED_TRACE(kind);
        // Each kind gets its own file, which is read twice: first for the unbatched reference and
        // then for the batched model.
        const std::string path = oracle_path(kind, 2, {}, kind + ".gguf");
        std::vector<StreamOutput> alone(8);
        {
            const auto model = load(path);
            for (int s = 0; s < 8; ++s) alone[static_cast<size_t>(s)] = decode_stream(as_rnnt(*model), s);
        }
        const auto model = load(path, batching_on(8, 2000));
        RnntModel& m = as_rnnt(*model);
        // Without scheduler threads the comparison below would set the unbatched path against
        // itself and prove nothing.
        ASSERT_TRUE(m.decoder_batchers().has_threads());
        std::vector<StreamOutput> batched(8);
        std::vector<std::thread> threads;
        for (int s = 0; s < 8; ++s)
            threads.emplace_back([&, s] {
                // Set inside the stream's thread to the number of streams that decode together,
                // and put back to 0 before the thread ends.
                g_batch_cohort_target = 8;
                // The vector has its full size before the threads start and each thread writes its
                // own element, so no lock is needed. The results are read after the joins.
                batched[static_cast<size_t>(s)] = decode_stream(m, s);
                g_batch_cohort_target = 0;
            });
        for (auto& t : threads) t.join();
        for (int s = 0; s < 8; ++s) EXPECT_EQ(batched[static_cast<size_t>(s)], alone[static_cast<size_t>(s)]) << s;
        const BatchMetrics joint = m.joint_batch_metrics();
        // If no run had been shared, items and batches would be equal.
        EXPECT_GT(joint.items, joint.batches);  // some steps did share a graph run
        // The count of active steps feeds the quorum rule. If a finished stream left it raised,
        // later batches would wait for a job that never comes.
        EXPECT_EQ(m.active_decode_steps(), 0);
    }
}

// Callers block inside joint() while the scheduler is destroyed under them. The destructor has to
// run their jobs and give each its result, or the joins below would hang.
TEST(DecoderBatchers, DestroyingThemServesEveryQueuedJob) {
    const auto model = load(oracle_path("rnnt", 1));
    RnntModel& m = as_rnnt(*model);
    const RnntConfig& cfg = m.rnnt_config();
    std::vector<std::unique_ptr<RnntStreamState>> states;
    for (int i = 0; i < 5; ++i) states.push_back(m.make_rnnt_stream_state());
    // A second scheduler over the same model whose jobs would wait a minute:
    // no quorum (0 active steps) and never full.
    auto batchers = std::make_unique<RnntModel::DecoderBatchers>(&m, batching_on(64, 60'000'000));
    std::vector<std::vector<int>> got(5);
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i)
        threads.emplace_back([&, i] {
            // Frame 0 picks token i and frame 1 the blank. The result differs per caller, so an
            // answer handed to the wrong one would show.
            const auto frames = frames_of(cfg, {{i, 0}, {kBlank, 0}});
            // A job names its predictor state by slot number. The slots belong to the model and
            // not to a scheduler, which is why a second scheduler can use states made through the
            // model.
            const int slot = dynamic_cast<RnntModel::RnntDecoderState&>(*states[static_cast<size_t>(i)]).slot;
            got[static_cast<size_t>(i)] = batchers->joint(slot, frames.data(), 2, nullptr, cfg.vocab_size, 0).tokens;
        });
    while (batchers->pending() < 5) std::this_thread::yield();
    // Taken after all five jobs are queued and before the destructor starts. Zero batches here
    // means that the results below came from the shutdown.
    const BatchMetrics before = batchers->joint_metrics().snapshot();
    batchers.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(before.batches, 0u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], (std::vector<int>{i, kBlank})) << i;
}

// With two slots, checks that a third stream is refused after the wait runs out, that a waiting
// stream gets a slot when one is released, and that a reused slot is marked for zeroing.
TEST(RnntModelEngine, SlotsWaitRefuseAndComeBackNeedingZero) {
    const auto model = load(oracle_path("rnnt", 1), [] {
        BatchingConfig b;
        b.state_slots = 2;
        return b;
    }());
    RnntModel& m = as_rnnt(*model);
    auto first = m.make_rnnt_stream_state();
    auto second = m.make_rnnt_stream_state();
    EXPECT_FALSE(dynamic_cast<RnntModel::RnntDecoderState&>(*first).needs_zero);
    // A short wait makes the refusal come quickly. It is raised to a minute below so that the
    // waiter does not give up before the slot is released.
    m.set_slot_wait(std::chrono::milliseconds(20));
    try {
        m.make_rnnt_stream_state();
        ADD_FAILURE() << "a third stream got a slot";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RnntModel: predictor-state arena is full");
    }
    m.set_slot_wait(std::chrono::minutes(1));
    std::unique_ptr<RnntStreamState> third;
    std::thread waiter([&] { third = m.make_rnnt_stream_state(); });
    // Gives slot 0 back. It does not matter whether the waiter is already blocked or arrives
    // later: slot 1 is still held by second, so slot 0 is the one it gets.
    first.reset();
    waiter.join();
    auto& s = dynamic_cast<RnntModel::RnntDecoderState&>(*third);
    EXPECT_EQ(s.slot, 0);
    // The slot still holds the rows of the stream before it. The flag says they must be cleared
    // before the new stream predicts from them, or it would start from another stream's history.
    EXPECT_TRUE(s.needs_zero);

    // Operations refuse bad banks, foreign states and the wrong head.
    const auto other = load(oracle_path("rnnt", 1, {}, "other.gguf"));
    auto foreign = as_rnnt(*other).make_rnnt_stream_state();
    const auto frames = frames_of(m.rnnt_config(), {{1, 0}});
    int label = 0, duration = 0;
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // The oracle joint is 7 wide, so a width of 3 is refused. The TDT calls use the right width
    // and are refused for the head instead, also when the state is foreign, as the message of the
    // fourth case shows.
    const Case cases[] = {
        {[&] { m.predict_rnnt(*second, 1, 2); }, "predict_rnnt: active bank must be 0 or 1"},
        {[&] { m.predict_rnnt(*foreign, 1, 0); }, "predict_rnnt: stream state belongs to another engine"},
        {[&] { m.joint_argmax(*second, frames.data(), 3, 1, &label, nullptr); },
         "joint_argmax: invalid projected encoder shape"},
        {[&] { m.joint_tdt_argmax(*foreign, frames.data(), 7, 1, &label, &duration); },
         "joint_tdt_argmax called for a non-TDT model"},
        {[&] { m.predict_and_joint_tdt_argmax(*second, 1, 0, frames.data(), 7, &label, &duration); },
         "fused TDT decoder stage called for a non-TDT model"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // This stream was the first to hold its slot, and the refused calls must not have marked it
    // for zeroing.
    EXPECT_FALSE(dynamic_cast<RnntModel::RnntDecoderState&>(*second).needs_zero);
}


// ---- encoders of the models -------------------------------------------------------------------

std::vector<float> mel_rows(int frames, int features, uint64_t seed) {
    // The values depend on the seed and size alone, so a test can generate a request again for the
    // reference run instead of sharing a buffer between threads.
    return GgufBuilder::random_values(seed, "mel", static_cast<size_t>(frames) * static_cast<size_t>(features), 1.0f);
}

// Compares three ways to the same result: the argmax taken on the host, the one computed in the
// graph, and the batched run. After that it checks which requests may share a run.
TEST(CtcModelInference, GreedyEqualsTheHostArgmaxAndBatchesOnlyEqualShapes) {
    const std::string path = write_model("ctc", {});
    const auto unbatched = load(path);
    CtcModel& m = dynamic_cast<CtcModel&>(*unbatched);
    const int feat = m.encoder_config().feat_in;
    std::vector<float> out;
    std::vector<int> ids;
    std::vector<float> probs;
    int frames = -1, classes = -1;
    m.infer_ctc_from_mel(nullptr, 0, out, frames, classes);
    EXPECT_TRUE(out.empty());
    // Both counts start at -1, so a sum of 0 shows that the call sets them for empty input too,
    // along with the emptied output.
    EXPECT_EQ(frames + classes, 0);
    EXPECT_EQ(m.batch_metrics().batches, 0u);  // no graph ran

    const auto mel = mel_rows(100, feat, 3);
    m.infer_ctc_from_mel(mel.data(), 100, out, frames, classes);
    m.infer_ctc_greedy_from_mel(mel.data(), 100, ids, probs, frames);
    // The encoder reduces time about eightfold, here from 100 mel frames to 13. The 13 classes are
    // a separate number: 12 tokens and the blank.
    ASSERT_EQ(frames, 13);
    ASSERT_EQ(classes, 13);
    for (int t = 0; t < frames; ++t) {
        const float* row = out.data() + static_cast<size_t>(t) * static_cast<size_t>(classes);
        const int best = static_cast<int>(std::max_element(row, row + classes) - row);
        EXPECT_EQ(ids[static_cast<size_t>(t)], best) << t;
        // The rows hold log-probabilities and the greedy path returns probabilities, hence the
        // exponential.
        EXPECT_NEAR(probs[static_cast<size_t>(t)], std::exp(row[best]), 1e-5) << t;
    }
    GreedyCtcDecoder host(m.ctc_config().blank_id, m.vocab());
    GreedyCtcDecoder device(m.ctc_config().blank_id, m.vocab());
    // One decoder reads full rows, the other just the best id and its probability per frame. Equal
    // output shows that the compact form keeps what greedy decoding needs.
    EXPECT_EQ(host.step(out.data(), classes, frames, 0), device.step_compact(ids.data(), probs.data(), frames, 0));

    // Batched: three streams of 100 frames share one run; a 101-frame and a
    // greedy request never join it.
    const auto batched = load(path, batching_on(3, 60'000'000));
    CtcModel& b = dynamic_cast<CtcModel&>(*batched);
    std::vector<std::vector<float>> got(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            g_batch_cohort_target = 3;
            // Each request has its own seed, 10 to 12, so results returned to the wrong stream
            // differ from their reference below.
            const auto x = mel_rows(100, feat, 10 + static_cast<uint64_t>(i));
            int f = 0, c = 0;
            b.infer_ctc_from_mel(x.data(), 100, got[static_cast<size_t>(i)], f, c);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(b.batch_metrics().max_batch_seen, 3u);
    for (int i = 0; i < 3; ++i) {
        const auto x = mel_rows(100, feat, 10 + static_cast<uint64_t>(i));
        m.infer_ctc_from_mel(x.data(), 100, out, frames, classes);
        ASSERT_EQ(got[static_cast<size_t>(i)].size(), out.size());
        // A tolerance is used because a batched graph need not round exactly as a run with one
        // stream does.
        for (size_t k = 0; k < out.size(); ++k) EXPECT_NEAR(got[static_cast<size_t>(i)][k], out[k], 1e-4);
    }
    EXPECT_EQ(b.batch_metrics().batches, 1u);

    // A greedy and a 101-frame request arriving together never share a run.
    const auto short_wait = load(path, batching_on(3, 1000));
    CtcModel& mixed = dynamic_cast<CtcModel&>(*short_wait);
    std::thread greedy([&] {
        g_batch_cohort_target = 3;
        const auto x = mel_rows(100, feat, 1);
        std::vector<int> gi;
        std::vector<float> gp;
        int f = 0;
        mixed.infer_ctc_greedy_from_mel(x.data(), 100, gi, gp, f);
    });
    g_batch_cohort_target = 3;
    const auto longer = mel_rows(101, feat, 2);
    mixed.infer_ctc_from_mel(longer.data(), 101, out, frames, classes);
    g_batch_cohort_target = 0;
    greedy.join();
    // The requests differ in frame count and in the form of the output, so each gets its own run
    // of size 1.
    EXPECT_EQ(mixed.batch_metrics().batches, 2u);
    EXPECT_EQ(mixed.batch_metrics().max_batch_seen, 1u);
}

// The offline encoder is not built with the model but by the first call that has frames. The list
// of sessions shows when that happens.
TEST(RnntModelOffline, BuiltOnFirstUseWithTheSubsampledFrameCount) {
    for (const int causal : {0, 1}) {
        const auto model = load(write_model("rnnt", {{"causal", causal}}));
        RnntModel& m = as_rnnt(*model);
        std::vector<float> out;
        int frames = -1;
        m.infer_offline_from_mel(nullptr, 0, out, frames, -1);
        EXPECT_EQ(frames, 0);
        // An empty request returns without building anything, so the list is still the one from
        // loading.
        EXPECT_EQ(m.diagnostic_sessions().size(), 1u);  // no offline path yet
        // The plain rnnt kind has no cache-aware encoder, so it has no cache state to give.
        EXPECT_THROW(m.make_cache_state(), std::runtime_error);

        const auto mel = mel_rows(100, m.encoder_config().feat_in, 4);
        m.infer_offline_from_mel(mel.data(), 100, out, frames, -1);
        // The same 100 mel frames give one frame more with causal subsampling. A caller must use
        // the returned count and not work it out from the input length alone.
        EXPECT_EQ(frames, causal ? 14 : 13);
        // Each row is as wide as the joint: the frames are already projected and can go straight
        // to a transducer decoder.
        EXPECT_EQ(out.size(), static_cast<size_t>(frames) * static_cast<size_t>(m.rnnt_config().joint_dim));
        EXPECT_EQ(m.diagnostic_sessions().back().name, "offline transducer encoder");
        EXPECT_EQ(m.offline_encoder_batch_metrics().items, 1u);
    }

    // Every weight is checked when the model is made, but the first offline
    // build reads the file again: one cut short since (replaced while the
    // recogniser was open) fails that build, as memory running out would.
    // It leaves no half-built path, and the next call fails the same way.
    const std::string path = write_model("rnnt", {}, false, {}, "cut-short.gguf");
    const auto broken = load(path);
    // The cut comes after the load, so the metadata and decoder are already in memory and the
    // failure falls in the late offline build.
    fs::resize_file(path, 1024);
    RnntModel& m = as_rnnt(*broken);
    const auto mel = mel_rows(50, m.encoder_config().feat_in, 4);
    std::vector<float> out;
    int frames = 0;
    // The second attempt shows that the failure leaves no state that would make a later call skip
    // the build or use a partial result. The session list and the batch count stay as they were.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(m.infer_offline_from_mel(mel.data(), 50, out, frames, -1), std::runtime_error);
        EXPECT_EQ(m.diagnostic_sessions().size(), 1u);
        EXPECT_EQ(m.offline_encoder_batch_metrics().batches, 0u);
    }
}


// The oracle zeroes the prediction side; here random weights check that every
// stream's predictor state (both banks and the projection) follows its own
// tokens when eight streams share batched runs on reused slots.
TEST(DecoderBatchers, BatchedPredictionsKeepEachStreamsStateInItsOwnSlot) {
    // Two predictor layers mean two h and two c tensors per bank, so a mix-up between layers or
    // banks can show as well as one between slots.
    const std::string path = write_model("rnnt", {{"pred_layers", 2}});
    // Copies the predictor state of all slots into one vector: the projection first, then h and c
    // for each layer of bank 0 and of bank 1. With two layers that is 1 + 2 * 2 * 2 = 9 blocks of
    // equal length, an order and size that row() below relies on.
    auto state_rows = [](RnntModel& m) {
        std::vector<float> all;
        const RnntConfig& cfg = m.rnnt_config();
        std::vector<std::string> names{RnntModel::RnntDecoderStages::kProjection};
        for (int b = 0; b < 2; ++b)
            for (int l = 0; l < cfg.pred_num_layers; ++l) {
                names.push_back(RnntModel::RnntDecoderStages::h_name(b, l));
                names.push_back(RnntModel::RnntDecoderStages::c_name(b, l));
            }
        for (const auto& name : names) {
            std::vector<float> rows(static_cast<size_t>(std::max(cfg.pred_hidden, cfg.joint_dim)) * 8);
            m.decoder_session().read_model_tensor(name, rows.data(), rows.size() * sizeof(float));
            all.insert(all.end(), rows.begin(), rows.end());
        }
        return all;
    };
    // Runs the eight streams in turn, or all at once when together is set. Each stream's tokens
    // depend on its number alone, so both ways must leave the same states.
    auto run_streams = [&](RnntModel& m, bool together) {
        std::vector<std::thread> threads;
        for (int s = 0; s < 8; ++s) {
            auto body = [&m, s, together] {
                g_batch_cohort_target = together ? 8 : 0;
                auto state = m.make_rnnt_stream_state();
                auto& slot = dynamic_cast<RnntModel::RnntDecoderState&>(*state);
                int bank = 0;
                // Streams take 3, 4 or 5 steps, so some finish while others go on, and they end on
                // different banks.
                for (int k = 0; k < 3 + s % 3; ++k) {
                    m.begin_decode_step();
                    // Reads the state in the given bank and writes the new one to the other, which
                    // is why the bank flips afterwards. Stream 1 is fed 5, 8, 11, 2. The begin and
                    // end calls around it tell the scheduler how many streams are active.
                    m.predict_rnnt(*state, (s * 5 + k * 3) % 12, bank);
                    m.end_decode_step();
                    bank ^= 1;
                }
                // Without an owner the slot is not handed back when the state goes away. When the
                // streams run in turn this also makes stream s take slot s; otherwise each would
                // reuse slot 0 and overwrite the rows before it.
                slot.owner = nullptr;  // keep the rows for the comparison
                g_batch_cohort_target = 0;
            };
            if (together)
                threads.emplace_back(body);
            else
                body();
        }
        for (auto& t : threads) t.join();
    };
    BatchingConfig slots8;
    slots8.state_slots = 8;
    const auto alone = load(path, slots8);
    run_streams(as_rnnt(*alone), false);

    const auto shared = load(path, batching_on(8, 2000, 8));
    RnntModel& m = as_rnnt(*shared);
    {
        // Dirty every slot first, so the streams below start on reused slots.
        std::vector<std::unique_ptr<RnntStreamState>> earlier;
        // All eight states are held until the block ends, so each takes a different slot. Leaving
        // the block returns them, which the run below needs because the model has just eight.
        for (int s = 0; s < 8; ++s) {
            earlier.push_back(m.make_rnnt_stream_state());
            m.predict_rnnt(*earlier.back(), 7, 0);
        }
    }
    run_streams(m, true);
    EXPECT_GT(m.predictor_batch_metrics().max_batch_seen, 1u);
    // Slots are handed out lowest first, but which stream gets which slot
    // depends on arrival: compare the slot rows as sets of per-stream rows.
    const auto a = state_rows(as_rnnt(*alone)), b = state_rows(m);
    ASSERT_EQ(a.size(), b.size());
    const RnntConfig& cfg = m.rnnt_config();
    // Must be computed as in state_rows, or the blocks would be cut in the wrong places.
    const size_t stride = static_cast<size_t>(std::max(cfg.pred_hidden, cfg.joint_dim)) * 8;
    // Collects one slot's part of all blocks. Block 0 is the projection, with rows joint_dim wide,
    // and the others have rows pred_hidden wide, so slot s of block t starts at t * stride + s *
    // width.
    auto row = [&](const std::vector<float>& v, int slot) {
        std::vector<float> out;
        for (size_t t = 0; t * stride < v.size(); ++t) {
            const size_t width = t == 0 ? static_cast<size_t>(cfg.joint_dim) : static_cast<size_t>(cfg.pred_hidden);
            out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(t * stride + static_cast<size_t>(slot) * width),
                       v.begin() + static_cast<std::ptrdiff_t>(t * stride + static_cast<size_t>(slot + 1) * width));
        }
        return out;
    };
    // In the unbatched copy slot s belongs to stream s. Its rows, across all tensors, must be
    // found together in one slot of the batched copy; a state spread over two slots does not
    // match.
    for (int s = 0; s < 8; ++s) {
        const auto want = row(a, s);
        bool found = false;
        for (int t = 0; t < 8 && !found; ++t) {
            const auto got = row(b, t);
            bool same = true;
            for (size_t i = 0; i < want.size() && same; ++i) same = std::abs(got[i] - want[i]) <= 1e-5f;
            found = same;
        }
        EXPECT_TRUE(found) << "stream " << s << " has no matching slot state";
    }
}


TEST(RnntModelEngine, ZeroingMergesRunsOfSlotsInEveryStateTensor) {
    BatchingConfig ten;
    ten.state_slots = 10;
    const auto model = load(write_model("rnnt", {{"pred_layers", 2}}), ten);
    RnntModel& m = as_rnnt(*model);
    std::vector<std::unique_ptr<RnntStreamState>> states;
    for (int s = 0; s < 10; ++s) {
        states.push_back(m.make_rnnt_stream_state());
        // All slots are filled in both banks first. Otherwise a slot that was zero from the start
        // could not be told from one that was cleared.
        m.predict_rnnt(*states.back(), s + 1, 0);  // fills bank 1 and the projection
        m.predict_rnnt(*states.back(), s + 2, 1);  // and bank 0
    }
    // The list is unsorted and names slot 4 twice. Sorted and merged it becomes two runs, 3 to 5
    // and 9 alone, the last slot of the arena.
    m.zero_decoder_slots({5, 3, 4, 4, 9});
    const RnntConfig& cfg = m.rnnt_config();
    // The projection and the state tensors have different row widths, so each name is kept with
    // its width. Clearing with the wrong one would hit the wrong slots.
    std::vector<std::pair<std::string, int>> tensors{{RnntModel::RnntDecoderStages::kProjection, cfg.joint_dim}};
    for (int b = 0; b < 2; ++b)
        for (int l = 0; l < cfg.pred_num_layers; ++l) {
            tensors.push_back({RnntModel::RnntDecoderStages::h_name(b, l), cfg.pred_hidden});
            tensors.push_back({RnntModel::RnntDecoderStages::c_name(b, l), cfg.pred_hidden});
        }
    for (const auto& [name, width] : tensors) {
        std::vector<float> rows(static_cast<size_t>(width) * 10);
        m.decoder_session().read_model_tensor(name, rows.data(), rows.size() * sizeof(float));
        for (int s = 0; s < 10; ++s) {
            bool zero = true;
            for (int i = 0; i < width; ++i) zero = zero && rows[static_cast<size_t>(s * width + i)] == 0.0f;
            // This checks both directions: the four listed slots are zero throughout, and the
            // others, such as 2, 6 and 8 beside the runs, still hold values.
            EXPECT_EQ(zero, s == 3 || s == 4 || s == 5 || s == 9) << name << " slot " << s;
        }
    }
}


// Encoder output left in device memory (here the CPU's plain buffer type,
// which the decoder session places its inputs in) decodes exactly as the
// same frames from the host: the fused predict-and-joint and the joint-only
// device runs, with and without boosting.
TEST(TransducerDecoders, DeviceResidentFramesDecodeAsHostFrames) {
    const TrainedTokenizer& spm = tokenizer();
    const int64_t tokens = static_cast<int64_t>(spm.pieces.size());
    const auto model = load(write_model("rnnt", {{"vocab", tokens}, {"joint_dim", tokens + 1}, {"max_symbols", 2}}, true,
                                        [&](GgufBuilder& b) {
                                            tessaro::testmodels::embed_sentencepiece(b, spm.serialized, spm.pieces);
                                        }));
    RnntModel& m = as_rnnt(*model);
    const RnntConfig& cfg = m.rnnt_config();
    std::vector<std::pair<int, int>> picks;
    // Frames 0, 3, 6 and 9 are blank and the rest carry tokens, so each chunk of four frames has
    // both.
    for (int t = 0; t < 12; ++t) picks.push_back({t % 3 == 0 ? cfg.blank_id : (t * 7) % cfg.blank_id, 0});
    std::vector<float> host = frames_of(cfg, picks);
    std::vector<int> boosted_ids;
    ASSERT_TRUE(spm.processor.Encode("microphone", &boosted_ids).ok());
    host[static_cast<size_t>(1 * cfg.joint_dim + boosted_ids.front())] = 0.9f;  // a runner-up boosting can lift

    // The last field tells ggml not to allocate tensor data, so the context holds just the
    // descriptions. The data goes into the backend buffer allocated below.
    ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    // In ggml the first dimension is the contiguous one, so a frame's components lie next to each
    // other as in the host vector, and one copy fills the tensor.
    ggml_tensor* frames = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cfg.joint_dim, static_cast<int64_t>(picks.size()));
    ggml_backend_buffer_type_t buft = runtime_test::cpu_backend().buft_list.back().second;
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    ggml_backend_tensor_set(frames, host.data(), 0, host.size() * sizeof(float));
    const ggml_runtime::DeviceTensor device{frames, buft, 0};

    for (const bool boost : {false, true}) {
        SCOPED_TRACE(boost ? "boosted" : "plain");
        AsrRequestOptions options;
        options.enable_word_time_offsets = true;
        if (boost) options.speech_contexts = {{{"microphone"}, 20.0f}};
        // New decoders for each pass, so the boosted pass does not continue from the state of the
        // plain one.
        RnntGreedyDecoder on_host(&m, DecoderConfig{}), on_device(&m, DecoderConfig{});
        on_host.set_request_options(options);
        on_device.set_request_options(options);
        std::vector<int> a, b;
        for (int first = 0; first < 12; first += 4) {  // three chunks of four frames
            const auto x = on_host.step(host.data() + static_cast<size_t>(first * cfg.joint_dim), cfg.joint_dim, 4, first);
            ggml_runtime::DeviceTensor chunk = device;
            // The device offset is in bytes, while the host pointer moves in floats. The second
            // chunk starts at frame 4, which is 4 * joint_dim floats or 16 * joint_dim bytes.
            chunk.offset = static_cast<size_t>(first) * static_cast<size_t>(cfg.joint_dim) * sizeof(float);
            const auto y = on_device.step_device(chunk, cfg.joint_dim, 4, first);
            a.insert(a.end(), x.begin(), x.end());
            b.insert(b.end(), y.begin(), y.end());
        }
        // Two empty results would also be equal, so the comparison needs this check first.
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, b);
        EXPECT_EQ(on_host.last_emit_frame(), on_device.last_emit_frame());
    }
    EXPECT_THROW(RnntGreedyDecoder(&m, DecoderConfig{}).step_device(ggml_runtime::DeviceTensor{}, cfg.joint_dim, 4, 0),
                 std::runtime_error);
    // These are plain C handles that nothing frees by itself. They are released after the last
    // decode, as the tensor in the context points into the buffer.
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
}

}  // namespace
