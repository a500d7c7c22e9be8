// Speech model loading and the transducer decoding engine, on tiny models
// generated here. Decoders run on the real RnntModel with the generator's
// oracle weights: the joint's prediction side is zero and its output layer
// the identity, so the argmax of a projected frame is its largest component
// and a test picks tokens (and TDT durations) frame by frame.
#include <gtest/gtest.h>

#include <atomic>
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

namespace {

namespace fs = std::filesystem;
using namespace tessaro::asr;
using tessaro::testmodels::GgufBuilder;
using tessaro::testmodels::KindOptions;
using tessaro::testmodels::WeightMode;

const std::string M = "\xE2\x96\x81";

using Tweak = std::function<void(GgufBuilder&)>;

std::string write_model(const std::string& kind, std::map<std::string, int64_t> dims, bool oracle = false,
                        const Tweak& tweak = {}, const std::string& file = "model.gguf") {
    KindOptions options;
    options.dims = std::move(dims);
    options.weights = oracle ? WeightMode::oracle : WeightMode::random;
    options.seed = 11;
    options.scale = 0.3f;
    GgufBuilder builder(options.seed);
    tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind(kind), options, builder);
    if (tweak) tweak(builder);
    const std::string path = (runtime_test::scratch_dir() / file).string();
    builder.write(path);
    return path;
}

std::unique_ptr<AsrModel> load(const std::string& path, BatchingConfig batching = {}) {
    return AsrModel::load(runtime_test::cpu_backend(), path, batching);
}

RnntModel& as_rnnt(AsrModel& m) { return dynamic_cast<RnntModel&>(m); }

// ---- loading ---------------------------------------------------------------------------------

TEST(AsrModelLoad, ReadsPrefixesHeadsAndDefaults) {
    struct Case {
        const char* name;
        std::string kind;
        std::map<std::string, int64_t> dims;
        Tweak tweak;
        std::function<void(AsrModel&)> check;
    };
    const Case cases[] = {
        {"asr ctc", "ctc", {}, {}, [](AsrModel& m) {
             EXPECT_EQ(m.head_kind(), HeadKind::Ctc);
             EXPECT_EQ(m.name(), "test-ctc");
             EXPECT_EQ(m.arch(), "asr");
             EXPECT_EQ(dynamic_cast<CtcModel&>(m).ctc_config().num_classes, 12);
             EXPECT_EQ(m.vocab().size(), 12u);
             EXPECT_EQ(m.diagnostic_sessions().size(), 1u);
             EXPECT_EQ(m.diagnostic_sessions()[0].name, "encoder+CTC");
         }},
        {"legacy ctc", "ctc", {{"legacy", 1}}, {}, [](AsrModel& m) {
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
             EXPECT_EQ(m.head_kind(), HeadKind::Tdt);
             const auto sessions = m.diagnostic_sessions();
             ASSERT_EQ(sessions.size(), 1u);
             EXPECT_EQ(sessions[0].name, "TDT decoder stages");
         }},
        {"cache-capable windows", "cache-aware", {}, {}, [](AsrModel& m) {
             EXPECT_TRUE(m.mel_config().center_window);
             EXPECT_FALSE(m.mel_config().hann_periodic);
             EXPECT_TRUE(m.mel_config().mask_invalid_frames);
             EXPECT_EQ(m.diagnostic_sessions().back().name, "cache-aware encoder");
         }},
        {"cache-capable with a stored window key", "cache-aware", {},
         [](GgufBuilder& b) { b.set_bool("asr.preprocessor.hann_periodic", true); },
         [](AsrModel& m) {
             EXPECT_TRUE(m.mel_config().hann_periodic);
             EXPECT_TRUE(m.mel_config().center_window);
         }},
        {"misspelt conv norm", "ctc", {}, [](GgufBuilder& b) { b.set_string("asr.encoder.conv_norm", "layer-norm"); },
         [](AsrModel& m) { EXPECT_EQ(m.encoder_config().conv_norm, ConvNorm::BatchNorm); }},
        {"broken tokenizer only warns", "rnnt", {},
         [](GgufBuilder& b) { b.set_string("asr.tokenizer.spm_model", "bm90IGEgbW9kZWw="); },
         [](AsrModel& m) {
             EXPECT_FALSE(m.has_tokenizer());
             EXPECT_TRUE(as_rnnt(m).encode_phrase("hello").empty());
         }},
        {"prompts without fusion weights", "rnnt", {{"num_prompts", 4}, {"prompt_weights", 0}}, {},
         [](AsrModel& m) {
             EXPECT_FALSE(m.has_prompt());
             EXPECT_EQ(m.prompt_index_for_lang("en"), -1);
             EXPECT_EQ(m.prompt_languages().size(), 4u);
         }},
        {"prompt dictionary", "rnnt", {{"num_prompts", 3}},
         [](GgufBuilder& b) { b.set_string_array("asr.rnnt.prompt_dictionary", {"en:0", "de: 1", "auto:0", "a:b:2", "es"}); },
         [](AsrModel& m) {
             EXPECT_TRUE(m.has_prompt());
             EXPECT_EQ(m.prompt_index_for_lang("de"), 1);
             EXPECT_EQ(m.prompt_index_for_lang("fr"), 0);  // through "auto"
             EXPECT_EQ(m.prompt_index_for_lang("a:b"), 2);
             EXPECT_EQ(m.prompt_languages().size(), 4u);  // "es" has no colon
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
        try {
            load(path);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            if (c.message.find(" = ") != std::string::npos)
                EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}


// ---- the oracle transducer --------------------------------------------------------------

constexpr int kTokens = 6;  // vocabulary without the blank; the blank is 6
constexpr int kBlank = kTokens;
constexpr int kDurations = 5;  // the generator's TDT durations 0, 1, 2, 3, 4

std::string oracle_path(const std::string& kind, int max_symbols, const Tweak& tweak = {},
                        const std::string& file = "oracle.gguf") {
    const int64_t joint = kTokens + 1 + (kind == "tdt" ? kDurations : 0);
    return write_model(kind, {{"vocab", kTokens}, {"joint_dim", joint}, {"max_symbols", max_symbols}}, true, tweak,
                       file);
}

// One projected frame per (token, duration index); the token's component is
// the largest.
std::vector<float> frames_of(const RnntConfig& cfg, const std::vector<std::pair<int, int>>& picks) {
    std::vector<float> out(picks.size() * static_cast<size_t>(cfg.joint_dim), 0.0f);
    for (size_t t = 0; t < picks.size(); ++t) {
        float* f = out.data() + t * static_cast<size_t>(cfg.joint_dim);
        f[picks[t].first] = 1.0f;
        if (!cfg.durations.empty()) f[cfg.vocab_size + picks[t].second] = 1.0f;
    }
    return out;
}

std::vector<int> step(Decoder& d, const RnntConfig& cfg, const std::vector<std::pair<int, int>>& picks, int64_t offset) {
    const auto f = frames_of(cfg, picks);
    return d.step(f.data(), cfg.joint_dim, static_cast<int>(picks.size()), offset);
}

const std::vector<std::string> kWordVocab = {"<unk>", M + "Hello", M + ".", "lo", M + "world", "x"};

TEST(TransducerDecoders, RnntCapsSymbolsCarriesThePredictionAndJoinsSentenceEnds) {
    const auto model = load(oracle_path("rnnt", 3, [](GgufBuilder& b) { b.set_string_array("asr.tokenizer.vocab", kWordVocab); }));
    RnntModel& m = as_rnnt(*model);
    const RnntConfig& cfg = m.rnnt_config();
    RnntGreedyDecoder d(&m, DecoderConfig{});
    d.set_compute_timestamps(true);
    // Token 1 on frame 1: the joint keeps emitting it until the cap moves on.
    EXPECT_EQ(step(d, cfg, {{kBlank, 0}, {1, 0}, {kBlank, 0}}, 0), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(d.last_emit_frame(), 1);
    const DecodeCounters after_first = d.decode_counters();
    // An all-blank chunk reuses the prediction left current.
    EXPECT_TRUE(step(d, cfg, {{kBlank, 0}, {kBlank, 0}}, 3).empty());
    EXPECT_EQ(d.decode_counters()[3], after_first[3]);
    EXPECT_EQ(d.decode_counters()[4], after_first[4] + 1);
    EXPECT_EQ(d.decode_counters()[0], 2u);
    EXPECT_EQ(d.decode_counters()[1], 5u);
    EXPECT_EQ(d.decode_counters()[2], 3u);

    const auto one = load(oracle_path("rnnt", 1, [](GgufBuilder& b) { b.set_string_array("asr.tokenizer.vocab", kWordVocab); },
                                      "one_symbol.gguf"));
    RnntGreedyDecoder words(&as_rnnt(*one), DecoderConfig{});
    words.set_compute_timestamps(true);
    EXPECT_EQ(step(words, cfg, {{1, 0}, {2, 0}, {4, 0}}, 10), (std::vector<int>{1, 2, 4}));
    words.finalize();
    ASSERT_EQ(words.word_timings().size(), 2u);
    EXPECT_EQ(words.word_timings()[0].text, "Hello.");
    EXPECT_EQ(words.word_timings()[0].start_frame, 10);
    EXPECT_EQ(words.word_timings()[0].end_frame, 12);  // the full stop's frame + 1
    EXPECT_EQ(words.word_timings()[1].text, "world");
    EXPECT_EQ(words.word_timings()[1].end_frame, 13);

    EXPECT_THROW(step(d, RnntConfig{}, {{1, 0}}, 0), std::runtime_error);  // width 640 is not this joint's
}

TEST(TransducerDecoders, TdtDurationsStaySkipAndCarryIntoTheNextChunk) {
    const auto model = load(oracle_path("tdt", 2, [](GgufBuilder& b) { b.set_string_array("asr.tokenizer.vocab", kWordVocab); }));
    RnntModel& m = as_rnnt(*model);
    const RnntConfig& cfg = m.rnnt_config();
    ASSERT_EQ(cfg.durations, (std::vector<int>{0, 1, 2, 3, 4}));
    auto decoder = m.make_transducer_decoder(DecoderConfig{});
    auto& d = dynamic_cast<TdtGreedyDecoder&>(*decoder);
    d.set_compute_timestamps(true);
    // Frame 0: token 1 with duration 0 stays (until the cap of 2); frame 1:
    // a blank of duration 0 still advances; frame 2: token 4 for 4 frames,
    // which runs 2 frames past this chunk.
    EXPECT_EQ(step(d, cfg, {{1, 0}, {kBlank, 0}, {4, 4}, {5, 1}}, 0), (std::vector<int>{1, 1, 4}));
    EXPECT_EQ(d.pending_skip(), 2);
    EXPECT_EQ(step(d, cfg, {{5, 1}, {5, 1}, {2, 1}}, 4), (std::vector<int>{2}));
    EXPECT_EQ(d.last_emit_frame(), 6);
    d.finalize();
    ASSERT_EQ(d.word_timings().size(), 4u);
    EXPECT_EQ(d.word_timings()[0].text, "Hello");
    EXPECT_EQ(d.word_timings()[0].end_frame, 1);  // a duration of 0 still lasts a frame
    EXPECT_EQ(d.word_timings()[2].text, "world");
    EXPECT_EQ(d.word_timings()[2].end_frame, 6);  // emitted at 2, lasting 4
    EXPECT_EQ(d.word_timings()[3].text, ".");     // TDT keeps a full stop apart

    const auto rnnt = load(oracle_path("rnnt", 1, {}, "plain.gguf"));
    EXPECT_THROW(TdtGreedyDecoder(&as_rnnt(*rnnt)), std::invalid_argument);
}

}  // namespace
