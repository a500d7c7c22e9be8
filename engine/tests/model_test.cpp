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

}  // namespace
