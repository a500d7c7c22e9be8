// Crafted model files through the C interface, which loads any path it is
// given: metadata that asks for more layers than the file holds, integer
// weights, shapes the metadata contradicts and front-end settings the
// streaming graph cannot run. Each file is refused at create with a status
// and a text naming what is wrong, in a child process that must neither
// crash, hang nor grow far beyond the file's own size. Then what the
// engine does when memory runs short: recognition under an address-space
// limit, slot counts no memory could hold, and an abort inside ggml.
#include <sys/resource.h>
#include <sys/stat.h>

#include <ggml.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "models/gguf_builder.h"
#include "models/model_kinds.h"
#include "recognizer_test_support.h"
#include "runtime/ggml/memory.h"
#include "tessaro_asr_c.h"

namespace {

namespace fs = std::filesystem;
using tessaro::testmodels::GgufBuilder;
using Mutation = std::function<void(GgufBuilder&)>;

// ---- crafted files ---------------------------------------------------------------------------

struct Base {
    std::string kind;
    std::map<std::string, int64_t> dims;
};

std::string write_crafted(const std::string& name, const Base& base, const Mutation& mutate) {
    tessaro::testmodels::KindOptions options;
    options.dims = base.dims;
    GgufBuilder builder(5);
    tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind(base.kind), options, builder);
    mutate(builder);
    const fs::path path = recognizer_test::dir() / ("crafted-" + name + ".gguf");
    builder.write(path.string());
    return path.string();
}

Mutation set_u32(const std::string& key, uint32_t value) {
    return [=](GgufBuilder& b) { b.set_u32(key, value); };
}

Mutation set_durations(std::vector<int32_t> values) {
    return [=](GgufBuilder& b) { b.set_i32_array("asr.tdt.durations", values); };
}

// The same tensor, with the same shape, stored as 32-bit integers.
Mutation as_integers(std::vector<std::string> names) {
    return [=](GgufBuilder& b) {
        for (const auto& name : names) {
            const auto shape = b.tensor(name).shape;
            b.remove_tensor(name);
            b.add_i32(name, shape, std::vector<int32_t>(static_cast<size_t>(tessaro::testmodels::element_count(shape)), 1));
        }
    };
}

// The same tensor with one more row (its last dimension grown by one).
Mutation one_row_more(const std::string& name) {
    return [=](GgufBuilder& b) {
        auto shape = b.tensor(name).shape;
        const ggml_type type = b.tensor(name).type;
        b.remove_tensor(name);
        shape.back() += 1;
        b.add_random(name, type, shape);
    };
}

Mutation set_string(const std::string& key, const std::string& value) {
    return [=](GgufBuilder& b) { b.set_string(key, value); };
}

Mutation without(const std::string& name) {
    return [=](GgufBuilder& b) { b.remove_tensor(name); };
}

// The same values stored as another type.
Mutation stored_as(const std::string& name, ggml_type type) {
    return [=](GgufBuilder& b) {
        const auto record = b.tensor(name);
        b.remove_tensor(name);
        b.add_tensor(name, type, record.shape, record.values);
    };
}

Mutation both(Mutation a, Mutation b) {
    return [=](GgufBuilder& builder) {
        a(builder);
        b(builder);
    };
}

// ---- create in a child -----------------------------------------------------------------------

struct Outcome {
    bool finished = false;  // the child reported before the deadline
    int exit_signal = 0;
    int status = -1;
    std::string error;
    long growth_kib = 0;  // peak resident growth during create
};

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return 0;
}

// Runs `create` (which returns a status and leaves the handle it made
// destroyed) in a forked child. The child's address space is capped (at
// `limit_kib` in all, else 3 GiB beyond what it already maps), so a file
// that asks for gigabytes fails there instead of on the machine.
Outcome create_in_child(const std::function<int()>& create, long limit_kib = 0) {
    const engine_test::ChildOutcome child = engine_test::run_in_child([&] {
        const long vm_kib = status_kib("VmSize:");
        rlimit limit{};
        const long cap_kib = limit_kib > 0 ? limit_kib : vm_kib + 3L * 1024 * 1024;
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(cap_kib) * 1024;
        setrlimit(RLIMIT_AS, &limit);
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // restarts the peak-resident count
        const long before = status_kib("VmRSS:");
        const int status = create();
        std::ostringstream report;
        report << status << '\n' << status_kib("VmHWM:") - before << '\n' << tessaro_asr_last_error();
        return report.str();
    });
    Outcome outcome;
    outcome.finished = child.finished;
    outcome.exit_signal = child.exit_signal;
    std::istringstream report(child.report);
    std::string line;
    if (std::getline(report, line)) outcome.status = std::stoi(line);
    if (std::getline(report, line)) outcome.growth_kib = std::stol(line);
    outcome.error.assign(std::istreambuf_iterator<char>(report), {});
    return outcome;
}

struct Records {
    tessaro_asr_backend_config backend{sizeof(tessaro_asr_backend_config), -1, {}};
    tessaro_asr_model_config model{sizeof(tessaro_asr_model_config), nullptr, nullptr};
    tessaro_asr_streaming_config streaming{sizeof(tessaro_asr_streaming_config), 0.56f, 0.0f, 0.0f, 6};
    tessaro_asr_vad_config vad{};
    tessaro_asr_postprocessing_config postprocessing{};
    tessaro_asr_config config{};

    explicit Records(const std::string& model_path) {
        model.path = model_path.c_str();
        vad.struct_size = sizeof vad;
        postprocessing.struct_size = sizeof postprocessing;
        config.struct_size = sizeof config;
        config.backend = &backend;
        config.model = &model;
        config.streaming = &streaming;
        config.vad = &vad;
        config.postprocessing = &postprocessing;
    }
};

// Where the crafted file goes: the speech model, or a model loaded beside a
// sound speech model, or the diarizer alone.
enum class Slot { speech_model, vad_model, punctuation_model, recognizer_diarizer, diarizer };

int create(Slot slot, const std::string& path) {
    if (slot == Slot::diarizer) {
        tessaro_diar_model_config c{};
        c.struct_size = sizeof c;
        c.model_path = path.c_str();
        c.device_index = -1;
        tessaro_diar_model* model = nullptr;
        const int status = tessaro_diar_create(&c, &model);
        tessaro_diar_destroy(model);
        return status;
    }
    // A VAD or punctuation model is loaded beside a sound speech model.
    const std::string speech = slot == Slot::speech_model        ? path
                               : slot == Slot::punctuation_model ? recognizer_test::ctc_model()
                                                                 : recognizer_test::cache_aware_model();
    Records r(speech);
    if (slot == Slot::vad_model) {
        r.vad.model_path = path.c_str();
        r.vad.enabled = 1;
    }
    if (slot == Slot::punctuation_model) r.postprocessing.pnc_model_path = path.c_str();
    tessaro_asr_diarization_config diarization{};
    diarization.struct_size = sizeof diarization;
    diarization.model_path = path.c_str();
    if (slot == Slot::recognizer_diarizer) r.config.diarization = &diarization;
    tessaro_asr_recognizer* recognizer = nullptr;
    const int status = tessaro_asr_create(&r.config, &recognizer);
    tessaro_asr_destroy(recognizer);
    return status;
}

struct Case {
    std::string name;
    Mutation mutate;
    std::string text;  // part of the error text
    bool names_file = true;  // false: the refusal's own words name only the tensor
};

// A sound file of the kind must load (the table would prove nothing
// otherwise); every crafted one must be refused with its text.
void expect_refused(Slot slot, const Base& base, const std::vector<Case>& cases) {
    const std::string sound = write_crafted(base.kind + "-sound", base, [](GgufBuilder&) {});
    const Outcome loaded = create_in_child([&] { return create(slot, sound); });
    ASSERT_TRUE(loaded.finished) << "the sound " << base.kind << " file did not load in time";
    ASSERT_EQ(loaded.status, 0) << loaded.error;
    for (const Case& c : cases) {
        SCOPED_TRACE(base.kind + ": " + c.name);
        const std::string path = write_crafted(base.kind + "-" + c.name, base, c.mutate);
        const auto file_kib = static_cast<long>(fs::file_size(path) / 1024);
        const Outcome o = create_in_child([&] { return create(slot, path); });
        ASSERT_TRUE(o.finished) << (o.exit_signal != 0 ? "crashed with signal " + std::to_string(o.exit_signal)
                                                        : std::string("create did not return"));
        EXPECT_EQ(o.status, TESSARO_ASR_FAILURE) << o.error;
        EXPECT_NE(o.error.find(c.text), std::string::npos) << "error: " << o.error;
        if (c.names_file) {
            EXPECT_NE(o.error.find(path), std::string::npos) << "the text names the file: " << o.error;
        }
        // What a refused file may cost: the engine's own start (measured on
        // the sound file) and the file itself, with room for the allocator.
        EXPECT_LE(o.growth_kib, loaded.growth_kib + 4 * file_kib + 16 * 1024)
            << "grew " << o.growth_kib << " KiB for a " << file_kib << " KiB file";
    }
}

// Encoder and front-end cases every speech model shares. The subsampling
// of 16 mel features leaves 2 of them (3 for a causal front), 1 of a single one.
std::vector<Case> encoder_cases(bool causal = false) {
    const std::string front_width = causal ? "12" : "8";
    return {
        {"n_layers", set_u32("asr.encoder.n_layers", 2147483647),
         "Model metadata asr.encoder.n_layers = 2147483647 asks for tensor encoder.layers.2."},
        {"integer feed-forward", as_integers({"encoder.layers.0.feed_forward1.linear1.weight"}),
         "Model tensor encoder.layers.0.feed_forward1.linear1.weight is stored as i32"},
        {"integer attention", as_integers({"encoder.layers.1.self_attn.linear_q.weight",
                                           "encoder.layers.1.self_attn.linear_k.weight",
                                           "encoder.layers.1.self_attn.linear_v.weight"}),
         "Model tensor encoder.layers.1.self_attn.linear_q.weight is stored as i32"},
        {"feed-forward width", set_u32("asr.encoder.d_ff", 2147483647),
         "Model tensor encoder.layers.0.feed_forward1.linear1.weight is f32 [16, 32] in the file; the model needs "
         "[16, 2147483647]"},
        {"subsampling 1", set_u32("asr.encoder.subsampling_factor", 1),
         "Model metadata asr.encoder.subsampling_factor = 1 is not a power of two from 2 to 64"},
        {"subsampling 6", set_u32("asr.encoder.subsampling_factor", 6),
         "Model metadata asr.encoder.subsampling_factor = 6 is not a power of two from 2 to 64"},
        {"feat_in 1", set_u32("asr.encoder.feat_in", 1),
         "Model metadata asr.preprocessor.features = 16 differs from asr.encoder.feat_in = 1"},
        {"feat_in max", set_u32("asr.encoder.feat_in", 2147483647),
         "Model metadata asr.preprocessor.features = 16 differs from asr.encoder.feat_in = 2147483647"},
        {"features 1", set_u32("asr.preprocessor.features", 1),
         "Model metadata asr.preprocessor.features = 1 differs from asr.encoder.feat_in = 16"},
        {"features 65536", set_u32("asr.preprocessor.features", 65536),
         "Model metadata asr.preprocessor.features = 65536 differs from asr.encoder.feat_in = 16"},
        {"both widths 1", both(set_u32("asr.preprocessor.features", 1), set_u32("asr.encoder.feat_in", 1)),
         "Model tensor encoder.pre_encode.out.weight is f32 [" + front_width + ", 16] in the file; the model needs [4, 16]"},
        {"n_fft", set_u32("asr.preprocessor.n_fft", 2147483647),
         "Model metadata asr.preprocessor.n_fft = 2147483647 is outside [2, 65536]"},
        {"position table", set_u32("asr.encoder.pos_emb_max_len", 2147483647),
         "Model tensor encoder.pos_enc.pe is f32 [16, "},
        // Weights the encoder declares without asking the file for their type.
        {"position bias", without("encoder.layers.0.self_attn.pos_bias_u"),
         "Model tensor encoder.layers.0.self_attn.pos_bias_u is not in the file"},
        {"norm", without("encoder.layers.1.norm_out.weight"),
         "Model tensor encoder.layers.1.norm_out.weight is not in the file"},
        {"convolution kernel", without("encoder.layers.0.conv.depthwise_conv.weight"),
         "Model tensor encoder.layers.0.conv.depthwise_conv.weight is not in the file"},
        {"position table f16", stored_as("encoder.pos_enc.pe", GGML_TYPE_F16),
         "Model tensor encoder.pos_enc.pe is f16 in the file; the model needs f32"},
        // A layout only a GPU runs, and parts the fused attention projection
        // cannot be assembled from: refused where the transducers used to
        // fail only at their first recognition, which builds their encoder.
        {"planar layout",
         both(stored_as("encoder.layers.0.feed_forward1.linear2.weight", GGML_TYPE_Q8_0),
              set_string("asr.encoder.q8_layout", "tensor_planar_v1")),
         "load_weight(encoder.layers.0.feed_forward1.linear2.weight): tensor_planar_v1 Q8 weights require a CUDA "
         "buffer",
         false},
        {"key projection f16", stored_as("encoder.layers.0.self_attn.linear_k.weight", GGML_TYPE_F16),
         "fused qkv(encoder.layers.0.self_attn): encoder.layers.0.self_attn.linear_k.weight dtype 1 != fused dtype 0",
         false},
        {"value projection", without("encoder.layers.1.self_attn.linear_v.weight"),
         "Model tensor encoder.layers.1.self_attn.linear_v.weight is not in the file"},
        {"key projection rows", one_row_more("encoder.layers.0.self_attn.linear_k.weight"),
         "Model tensor encoder.layers.0.self_attn.linear_k.weight is f32 [16, 17] in the file; the model needs [16, 16]"},
        {"query bias f16", stored_as("encoder.layers.0.self_attn.linear_q.bias", GGML_TYPE_F16),
         "fused qkv(encoder.layers.0.self_attn): encoder.layers.0.self_attn.linear_q.bias is not f32", false},
    };
}

// A TDT joint has a row per class and per duration: its classes are bounded
// by the durations' count before anything is added to them.
std::vector<Case> transducer_cases(bool causal = false, bool tdt = false) {
    std::vector<Case> cases = encoder_cases(causal);
    cases.insert(cases.end(), {
        {"predictor layers", set_u32("asr.rnnt.pred_num_layers", 2147483647),
         "Model metadata asr.rnnt.pred_num_layers = 2147483647 asks for tensor "
         "decoder.prediction.dec_rnn.lstm.ih_l1.weight"},
        {"max symbols", set_u32("asr.rnnt.max_symbols_per_step", 65536),
         "Model metadata asr.rnnt.max_symbols_per_step = 65536 is outside [0, 100]"},
        {"integer joint", as_integers({"joint.joint_net.2.weight"}),
         "Model tensor joint.joint_net.2.weight is stored as i32"},
        {"integer embedding", as_integers({"decoder.prediction.embed.weight"}),
         "Model tensor decoder.prediction.embed.weight is stored as i32"},
        {"integer lstm", as_integers({"decoder.prediction.dec_rnn.lstm.hh_l0.weight"}),
         "Model tensor decoder.prediction.dec_rnn.lstm.hh_l0.weight is stored as i32"},
        {"joint rows", one_row_more("joint.joint_net.2.weight"), "Model tensor joint.joint_net.2.weight is f32 [8, "},
        {"vocabulary", set_u32("asr.rnnt.vocab_size", 2147483647),
         tdt ? "Model metadata asr.rnnt.vocab_size = 2147483647 is outside [2, 2147483642]"
             : "Model tensor decoder.prediction.embed.weight is f32 [8, 13] in the file; the model needs [8, 2147483647]"},
        {"predictor width", set_u32("asr.rnnt.pred_hidden", 65536),
         "Model tensor decoder.prediction.dec_rnn.lstm.ih_l0.weight is f32 [8, 32] in the file; the model needs "
         "[8, 262144]"},
        // Four gates of that width: the largest width is a quarter of int's range.
        {"predictor width max", set_u32("asr.rnnt.pred_hidden", 2147483647),
         "Model metadata asr.rnnt.pred_hidden = 2147483647 is outside [1, 536870911]"},
    });
    return cases;
}

TEST(CraftedModelFiles, CtcFilesAreRefusedAtCreate) {
    std::vector<Case> cases = encoder_cases();
    cases.insert(cases.end(), {
        {"integer head", as_integers({"decoder.decoder_layers.0.weight"}),
         "Model tensor decoder.decoder_layers.0.weight is stored as i32"},
        {"classes", set_u32("asr.ctc.num_classes", 2147483646),
         "Model tensor decoder.decoder_layers.0.weight is f32 [16, 13] in the file; the model needs [16, 2147483647]"},
        // With the blank one more row than int holds.
        {"classes max", set_u32("asr.ctc.num_classes", 2147483647),
         "Model metadata asr.ctc.num_classes = 2147483647 is outside [1, 2147483646]"},
    });
    expect_refused(Slot::speech_model, {"ctc", {}}, cases);
}

TEST(CraftedModelFiles, RnntFilesAreRefusedAtCreate) {
    expect_refused(Slot::speech_model, {"rnnt", {}}, transducer_cases());
}

TEST(CraftedModelFiles, TdtFilesAreRefusedAtCreate) {
    std::vector<Case> cases = transducer_cases(false, true);
    cases.insert(cases.end(), {
        {"negative duration", set_durations({0, 1, -2, 3, 4}),
         "Model metadata asr.tdt.durations holds -2, outside [0, 100]"},
        {"duration count", set_durations({0, 1, 2, 3, 4, 5}), "Model tensor joint.joint_net.2.weight is f32 [8, 18]"},
    });
    expect_refused(Slot::speech_model, {"tdt", {}}, cases);
}

TEST(CraftedModelFiles, StreamingFilesAreRefusedAtCreate) {
    std::vector<Case> cases = transducer_cases(true);
    cases.insert(cases.end(), {
        {"left context", set_u32("asr.encoder.train_left_ctx", 65536),
         "Model metadata asr.encoder.train_left_ctx = 65536 with the right context 13 reaches past the position "
         "table of 160 (asr.encoder.pos_emb_max_len)"},
        {"right context", set_u32("asr.encoder.train_right_ctx", 2147483647),
         "Model metadata asr.encoder.train_left_ctx = 70 with the right context 2147483647 reaches past"},
    });
    expect_refused(Slot::speech_model, {"cache-aware", {{"pos_emb_max_len", 160}}}, cases);
}

TEST(CraftedModelFiles, VadFilesAreRefusedAtCreate) {
    expect_refused(Slot::vad_model, {"vad", {}},
                   {
                       {"integer lstm", as_integers({"lstm.ih.weight"}), "Model tensor lstm.ih.weight is stored as i32"},
                       {"integer basis", as_integers({"stft.basis"}), "Model tensor stft.basis is stored as i32"},
                       {"head rows", one_row_more("final_conv.weight"), "Model tensor final_conv.weight is f32 [128, "},
                       {"window", set_u32("vad.window_size", 2147483647), "Model metadata vad.window_size = 2147483647 is outside"},
                   });
}

// By the diarizer alone and by a recognizer that loads it.
TEST(CraftedModelFiles, DiarizerFilesAreRefusedAtCreate) {
    for (const Slot slot : {Slot::diarizer, Slot::recognizer_diarizer}) {
        SCOPED_TRACE(slot == Slot::diarizer ? "the diarizer alone" : "a recognizer's diarizer");
        expect_refused(slot, {"sortformer", {{"pos_emb_max_len", 400}}},
                       {
                           {"encoder layers", set_u32("sortformer.encoder.n_layers", 4096),
                            "Model metadata sortformer.encoder.n_layers = 4096 asks for tensor encoder.layers.2."},
                           {"transformer layers", set_u32("sortformer.transformer.n_layers", 4096),
                            "Model metadata sortformer.transformer.n_layers = 4096 asks for tensor transformer.layers.2."},
                           {"integer projection", as_integers({"encoder_proj.weight"}),
                            "Model tensor encoder_proj.weight is stored as i32"},
                           {"integer head", as_integers({"head.single_hidden_to_spks.weight"}),
                            "Model tensor head.single_hidden_to_spks.weight is stored as i32"},
                           {"integer encoder", as_integers({"encoder.layers.0.feed_forward2.linear2.weight"}),
                            "Model tensor encoder.layers.0.feed_forward2.linear2.weight is stored as i32"},
                           {"speakers", set_u32("sortformer.num_speakers", 4096),
                            "Model tensor head.single_hidden_to_spks.weight is f32 [16, 4] in the file; the model needs "
                            "[16, 4096]"},
                           {"silence frames", set_u32("sortformer.scoring.spkcache_sil_frames_per_spk", 65536),
                            "Model metadata sortformer.scoring.spkcache_sil_frames_per_spk = 65536 with 4 speakers leaves "
                            "no room in the position table of 400"},
                       });
    }
}

TEST(CraftedModelFiles, PunctuationFilesAreRefusedAtCreate) {
    expect_refused(Slot::punctuation_model, {"punctuation", {}},
                   {
                       {"layers", set_u32("pnc.n_layers", 4096),
                        "Model metadata pnc.n_layers = 4096 asks for tensor pnc.blk.2."},
                       {"integer attention", as_integers({"pnc.blk.0.attn_q.weight"}),
                        "Model tensor pnc.blk.0.attn_q.weight is stored as i32"},
                       {"integer embedding", as_integers({"pnc.token_embd.weight"}),
                        "Model tensor pnc.token_embd.weight is stored as i32"},
                       {"integer head", as_integers({"pnc.punct_head.weight"}),
                        "Model tensor pnc.punct_head.weight is stored as i32"},
                       {"hidden", set_u32("pnc.hidden_size", 65536),
                        "Model tensor pnc.token_embd.weight is f32 [16, 32] in the file; the model needs [65536, 32]"},
                       {"positions", set_u32("pnc.max_seq_length", 2147483647), "pnc.max_seq_length"},
                   });
}

// A recognition reserves only what its graphs need: under an address-space
// limit of 1 GiB (ulimit -v, a container's or a user's memory limit) every
// kind recognises 0.2 s. The scheduler used to reserve 1.26 GB for any graph
// and, refused it, stopped the process that loads the engine.
TEST(AddressSpaceLimit, EveryKindRecognisesWithinOneGibibyte) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory alone maps terabytes of address space";
#endif
    std::vector<float> audio = recognizer_test::speech("hold a key");
    audio.resize(3200);
    for (const std::string& path : {recognizer_test::cache_aware_model(), recognizer_test::ctc_model(),
                                    recognizer_test::rnnt_model(), recognizer_test::tdt_model()}) {
        SCOPED_TRACE(path);
        const Outcome o = create_in_child(
            [&] {
                Records r(path);
                tessaro_asr_recognizer* recognizer = nullptr;
                int status = tessaro_asr_create(&r.config, &recognizer);
                if (status == 0) {
                    const tessaro_asr_recognition_options options = tessaro_asr_recognition_options_default();
                    tessaro_asr_result* result = nullptr;
                    status = tessaro_asr_recognize_f32(recognizer, &options, audio.data(), audio.size(), 16000, &result);
                    tessaro_asr_result_destroy(result);
                }
                tessaro_asr_destroy(recognizer);
                return status;
            },
            1024L * 1024);
        ASSERT_TRUE(o.finished) << (o.exit_signal != 0 ? "crashed with signal " + std::to_string(o.exit_signal)
                                                        : std::string("did not return"));
        EXPECT_EQ(o.status, 0) << o.error;
    }
}

// The recognition the desktop program makes, offline or as a stream that
// is finished and drained; the first failing status.
int recognize(tessaro_asr_recognizer* recognizer, bool stream, const std::vector<float>& audio) {
    const tessaro_asr_recognition_options options = tessaro_asr_recognition_options_default();
    if (!stream) {
        tessaro_asr_result* result = nullptr;
        const int status = tessaro_asr_recognize_f32(recognizer, &options, audio.data(), audio.size(), 16000, &result);
        tessaro_asr_result_destroy(result);
        return status;
    }
    tessaro_asr_stream* handle = nullptr;
    int status = tessaro_asr_streaming_recognize(recognizer, &options, &handle);
    if (status == 0) status = tessaro_asr_stream_push_f32(handle, audio.data(), audio.size(), 16000);
    if (status == 0) status = tessaro_asr_stream_finish(handle);
    for (tessaro_asr_result* result = nullptr; status == 0;) {
        status = tessaro_asr_stream_next(handle, &result);
        if (result == nullptr) break;
        tessaro_asr_result_destroy(result);
    }
    tessaro_asr_stream_close(handle);
    return status;
}

void set_soft_address_limit(rlim_t bytes) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_AS, &limit);
}

struct LimitedRun {
    engine_test::ChildOutcome child;
    int create = -1;     // create under the limit
    int recognize = -1;  // then 0.2 s recognised, when created
    int again = -1;      // the limit lifted: (made again and) recognised once more
    std::string error;   // the first failure's text
};

// Under a soft address-space limit of `limit_mib` from before create, as
// `ulimit -v` sets it, in a child; then the limit is lifted and the
// recognizer (made again when create failed) recognises once more.
LimitedRun run_limited(const std::string& path, bool stream, const std::vector<float>& audio, long limit_mib) {
    LimitedRun run;
    run.child = engine_test::run_in_child([&] {
        set_soft_address_limit(static_cast<rlim_t>(limit_mib) << 20);
        Records r(path);
        tessaro_asr_recognizer* recognizer = nullptr;
        const int created = tessaro_asr_create(&r.config, &recognizer);
        const int recognised = created == 0 ? recognize(recognizer, stream, audio) : -1;
        const std::string error = created != 0 || recognised != 0 ? tessaro_asr_last_error() : "";
        set_soft_address_limit(RLIM_INFINITY);
        int again = recognizer != nullptr ? 0 : tessaro_asr_create(&r.config, &recognizer);
        if (again == 0) again = recognize(recognizer, stream, audio);
        tessaro_asr_destroy(recognizer);
        std::ostringstream report;
        report << created << ' ' << recognised << ' ' << again << '\n' << error;
        return report.str();
    });
    std::istringstream report(run.child.report);
    report >> run.create >> run.recognize >> run.again;
    report.ignore(1);
    run.error.assign(std::istreambuf_iterator<char>(report), {});
    return run;
}

// Under an address-space limit (ulimit -v, or a service's or login's
// RLIMIT_AS) every allocation the engine asks of ggml, made or refused,
// ends as status 2 "out of memory" or a result, the host lives on, and once
// the limit is lifted the recognizer (made again where create failed)
// recognises. The first recognition used to stop the process: ggml_init
// asserted when its context memory (64 MB for a graph's first build) was
// refused. The limits are the two a user met (200 and 300 MB) and a sweep
// in 16 MB steps from what the process already maps until every kind
// recognises.
TEST(AddressSpaceLimit, RecognitionUnderALimitFailsAsOutOfMemoryOrSucceeds) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory alone maps terabytes of address space";
#endif
    std::vector<float> audio = recognizer_test::speech("hold a key");
    audio.resize(3200);
    const long mapped_mib = status_kib("VmSize:") / 1024;
    std::set<long> limits{200, 300};
    for (long mib = mapped_mib; mib <= mapped_mib + 400; mib += 16) limits.insert(mib);
    const struct {
        std::string path;
        bool stream;
    } runs[] = {
        {recognizer_test::ctc_model(), false},         {recognizer_test::ctc_model(), true},
        {recognizer_test::rnnt_model(), false},        {recognizer_test::tdt_model(), false},
        {recognizer_test::cache_aware_model(), false}, {recognizer_test::cache_aware_model(), true},
    };
    for (const auto& [path, stream] : runs) {
        bool recognised = false;
        bool refused = false;
        for (const long limit : limits) {
            SCOPED_TRACE(path + (stream ? " as a stream" : "") + " under " + std::to_string(limit) + " MB");
            const LimitedRun run = run_limited(path, stream, audio, limit);
            ASSERT_TRUE(run.child.finished) << (run.child.exit_signal != 0
                                                    ? "stopped by signal " + std::to_string(run.child.exit_signal)
                                                    : std::string("did not return"));
            EXPECT_TRUE(run.create == 0 || run.create == TESSARO_ASR_OUT_OF_MEMORY) << run.create << " " << run.error;
            EXPECT_TRUE(run.recognize == 0 || run.recognize == TESSARO_ASR_OUT_OF_MEMORY || run.create != 0)
                << run.recognize << " " << run.error;
            if (run.create != 0 || run.recognize != 0) {
                EXPECT_EQ(run.error, "out of memory");
            }
            EXPECT_EQ(run.again, 0) << "after the limit was lifted: " << run.again;
            recognised = recognised || (run.create == 0 && run.recognize == 0);
            refused = refused || run.create != 0 || run.recognize != 0;
        }
        EXPECT_TRUE(refused) << path << ": no limit was tight enough to fail";
        EXPECT_TRUE(recognised) << path << ": no limit was wide enough to recognise";
    }
}

// A slot count whose arena of per-stream states no allocation could hold
// in this process is refused at create with a text naming the field,
// before either arena takes memory: a transducer's predictor states, a
// cache-aware encoder's caches (the larger, for the same count), the
// voice-activity states. A CTC model keeps no such arena and takes any
// count. The largest count used to ask ggml for one buffer of hundreds of
// gigabytes and fail as "failed to allocate backend buffer", status 3.
TEST(AddressSpaceLimit, StateSlotsNoAllocationCouldHoldAreRefusedAtCreate) {
    const std::string vad = recognizer_test::vad_model();
    // A slot for every kilobyte the child can allocate: the predictor states
    // (160 bytes a slot) would fit, the caches (17.75 KB a slot) could not.
    // Worked out in the child, whose limit is lower.
    constexpr int32_t kBetweenTheArenas = 0;
    const struct {
        std::string model;
        bool with_vad;
        int32_t slots;
        int status;
        std::string text;
    } cases[] = {
        {recognizer_test::rnnt_model(), false, 2147483647, TESSARO_ASR_INVALID_ARGUMENT,
         "batching.state_slots = 2147483647 asks for 320.00 GB of transducer predictor states (160 bytes a stream); "
         "this process can allocate at most "},
        {recognizer_test::tdt_model(), false, 2147483647, TESSARO_ASR_INVALID_ARGUMENT,
         "batching.state_slots = 2147483647 asks for 320.00 GB of transducer predictor states"},
        {recognizer_test::cache_aware_model(), false, 2147483647, TESSARO_ASR_INVALID_ARGUMENT,
         "batching.state_slots = 2147483647 asks for 320.00 GB of transducer predictor states"},
        {recognizer_test::cache_aware_model(), false, kBetweenTheArenas, TESSARO_ASR_INVALID_ARGUMENT,
         " of cache-aware encoder caches (17.75 KB a stream); this process can allocate at most "},
        {recognizer_test::ctc_model(), true, 2147483647, TESSARO_ASR_INVALID_ARGUMENT,
         "batching.state_slots = 2147483647 asks for 2.00 TB of voice-activity states (1.00 KB a stream)"},
        {recognizer_test::ctc_model(), false, 2147483647, 0, ""},
    };
    auto create = [&](const std::string& model, bool with_vad, int32_t slots) {
        Records r(model);
        if (with_vad) {
            r.vad.model_path = vad.c_str();
            r.vad.enabled = 1;
        }
        tessaro_asr_batching_config batching{};
        batching.struct_size = sizeof batching;
        batching.state_slots = slots != kBetweenTheArenas
                                   ? slots
                                   : static_cast<int32_t>(std::min<size_t>(ggml_runtime::allocation_ceiling() / 1024,
                                                                           INT32_MAX));
        r.config.batching = &batching;
        tessaro_asr_recognizer* recognizer = nullptr;
        const int status = tessaro_asr_create(&r.config, &recognizer);
        tessaro_asr_destroy(recognizer);
        return status;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + (c.with_vad ? " with a voice-activity model" : "") + ", " + std::to_string(c.slots) +
                     " slots");
        const Outcome sound = create_in_child([&] { return create(c.model, c.with_vad, 16); });
        ASSERT_EQ(sound.status, 0) << sound.error;
        const Outcome o = create_in_child([&] { return create(c.model, c.with_vad, c.slots); });
        ASSERT_TRUE(o.finished) << "crashed with signal " << o.exit_signal;
        EXPECT_EQ(o.status, c.status) << o.error;
        if (c.status != 0) {
            EXPECT_EQ(o.error.rfind("batching.state_slots = ", 0), 0u) << "error: " << o.error;
            EXPECT_NE(o.error.find(c.text), std::string::npos) << "error: " << o.error;
            EXPECT_LE(o.growth_kib, sound.growth_kib + 16 * 1024) << "refused only after allocating";
        }
    }
}

// ggml's abort handler forks and attaches gdb to the process when gdb is on
// the PATH (once holding a host for five minutes before it stopped); with
// the engine loaded an abort inside ggml prints its message and stops the
// process, and no debugger starts. The same abort with ggml's own handler
// back shows that the stand-in gdb would have run.
TEST(GgmlAbort, AnAbortInsideGgmlStartsNoDebugger) {
    const fs::path dir = recognizer_test::dir() / "debugger";
    fs::create_directories(dir);
    const fs::path gdb = dir / "gdb";
    std::ofstream(gdb) << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/attached\"\n";
    fs::permissions(gdb, fs::perms::owner_all);
    const std::string model = recognizer_test::ctc_model();
    for (const bool engine_handler : {true, false}) {
        SCOPED_TRACE(engine_handler ? "the engine's handler" : "ggml's own handler");
        fs::remove(dir / "attached");
        const fs::path log = dir / (engine_handler ? "engine.log" : "ggml.log");
        const engine_test::ChildOutcome child = engine_test::run_in_child([&] {
            Records r(model);
            tessaro_asr_recognizer* recognizer = nullptr;
            if (tessaro_asr_create(&r.config, &recognizer) != 0) return std::string("create failed");
            if (!engine_handler) ggml_set_abort_callback(nullptr);
            unsetenv("GGML_NO_BACKTRACE");
            setenv("PATH", (dir.string() + ":" + std::getenv("PATH")).c_str(), 1);
            std::freopen(log.c_str(), "w", stderr);
            std::setvbuf(stderr, nullptr, _IONBF, 0);
            ggml_abort(__FILE__, __LINE__, "an abort inside ggml");
        });
        EXPECT_EQ(child.exit_signal, SIGABRT) << child.report;
        std::ifstream in(log);
        const std::string printed((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(printed.find("an abort inside ggml"), std::string::npos) << printed;
        EXPECT_EQ(fs::exists(dir / "attached"), !engine_handler);
    }
}

}  // namespace
