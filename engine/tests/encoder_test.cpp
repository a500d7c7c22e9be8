// FastConformer encoder, offline and cache-aware, against the float64 numpy
// reference in reference/fastconformer.py, plus the encoder's error texts and
// the cache arena's slot rules. Models are tiny generated files.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asr/encoder/cache_aware_encoder.h"
#include "asr/encoder/fastconformer.h"
#include "asr/encoder/transformer.h"
#include "models/gguf_builder.h"
#include "models/model_kinds.h"
#include "runtime_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaro::asr;
using ggml_runtime::GGUFLoader;
using ggml_runtime::Session;
using tessaro::testmodels::GgufBuilder;
using tessaro::testmodels::KindOptions;

// Builds small random models, runs them through the engine on the CPU and compares the output
// element by element with what Python reference scripts compute from the same files. A comparison
// test writes model, weight dump, inputs and case.json into a scratch directory, runs the script
// there, then reads back out.f32 and applies the tolerance listed for the case. The streaming
// tests feed chunks in order through a cache state that owns a slot in the encoder's arena, and
// compare single, batched, threaded and device-output runs. The remaining tests pin error texts,
// naming, frame counts and slot handling. QUILLORY_SOURCE_DIR must name the source tree, since the
// tolerance table and the scripts are found through it.
struct Tolerance {
    double abs_tol = 0, rel_tol = 0;
};

// Scans the table anew on each call and returns the first line whose key matches and whose two
// numbers parse; lines that do not parse are passed over. An unknown name records a failure and
// returns zeros, which would demand an exact match.
Tolerance tolerance(const std::string& name) {
    std::ifstream in(std::string(std::getenv("QUILLORY_SOURCE_DIR")) + "/engine/tests/data/encoder_tolerances.tsv");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        Tolerance t;
        if (fields >> key >> t.abs_tol >> t.rel_tol && key == name) {
            return t;
        }
    }
    ADD_FAILURE() << "no tolerance for " << name;
    return {};
}

// Reads raw floats in host byte order until a read comes up short. A missing file yields an empty
// vector, which expect_close then reports as a size mismatch.
std::vector<float> read_floats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> values;
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) {
        values.push_back(v);
    }
    return values;
}

// The file has no header; the shape reaches the reference separately, through case.json. The
// temporary stream closes at the end of the statement, so the data is on disk before a script
// starts.
void write_floats(const fs::path& path, const std::vector<float>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// Passes all directories to one interpreter start, so a table of cases pays for loading Python
// once. A failed assertion returns from this helper only, and the caller carries on to its own
// comparison.
void run_reference(const std::vector<fs::path>& dirs) {
    std::string command = "/usr/bin/python3 " + std::string(std::getenv("QUILLORY_SOURCE_DIR")) +
                          "/engine/tests/reference/fastconformer.py";
    for (const auto& d : dirs) {
        command += " " + d.string();
    }
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// The allowed error grows with the expected value: with abs_tol 0.001 and rel_tol 0.01, an
// expected 2.0 may be off by 0.001 + 0.02 = 0.021. A NaN fails as well, because no comparison with
// it is true.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, const Tolerance& tol) {
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double err = std::fabs(got[i] - want[i]);
        worst = std::max(worst, err);
        ASSERT_LE(err, tol.abs_tol + tol.rel_tol * std::fabs(want[i])) << "element " << i << " of " << got.size();
    }
    // Reached only when each element passed. A later call in the same test overwrites the
    // property, so the report keeps the worst error of the last comparison.
    testing::Test::RecordProperty("worst_abs_error", std::to_string(worst));
}

// The model's dimensions as the generator's dims and as the encoder's config.
struct TinyModel {
    // The width d must divide evenly by heads; the defaults give 16 / 2 = 8 values per head.
    // max_len counts encoder frames after subsampling, not mel frames.
    int d = 16, heads = 2, ff = 32, kernel = 5, factor = 8, channels = 4, feat = 16, layers = 2, max_len = 64;
    bool bias = true, layer_norm_conv = false, causal = false;
    ggml_type matrices = GGML_TYPE_F32;

    // Fields not set here, such as the offline contexts and xscaling, keep the defaults of
    // EncoderConfig. Callers adjust them on the returned copy before they build an encoder from
    // it.
    EncoderConfig config() const {
        EncoderConfig c;
        c.d_model = d;
        c.n_layers = layers;
        c.n_heads = heads;
        c.d_ff = ff;
        c.conv_kernel_size = kernel;
        c.subsampling_factor = factor;
        c.subsampling_conv_channels = channels;
        c.feat_in = feat;
        c.pos_emb_max_len = max_len;
        c.use_bias = bias;
        c.conv_norm = layer_norm_conv ? ConvNorm::LayerNorm : ConvNorm::BatchNorm;
        c.conv_context = causal ? ConvContext::Causal : ConvContext::Symmetric;
        return c;
    }

    // Writes model.gguf (and the weight dump) into dir; returns its path.
    std::string write(const fs::path& dir, uint64_t seed = 7) const {
        KindOptions options;
        options.seed = seed;
        options.scale = 0.4f;
        options.matrix_type = matrices;
        // These dims must describe the same model as config(): the generator shapes the weights
        // from them, while the encoder expects the shapes its own config implies. A new dimension
        // has to be added in both places.
        options.dims = {{"d_model", d},   {"n_layers", layers},    {"n_heads", heads},       {"d_ff", ff},
                        {"kernel", kernel}, {"factor", factor},    {"channels", channels},   {"feat_in", feat},
                        {"pos_max_len", max_len}, {"use_bias", bias}, {"layer_norm_conv", layer_norm_conv},
                        {"causal", causal}};
        GgufBuilder builder(seed);
        tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind("fastconformer"), options, builder);
        const std::string path = (dir / "model.gguf").string();
        builder.write(path);
        // The dump lands beside model.gguf, in the directory that is later handed to the reference
        // script.
        builder.dump_weights(dir.string());
        return path;
    }

    // Sizes come from this struct, but contexts, xscaling, chunking and causality come from c,
    // because tests change the config after config() made it. Passing a fresh config instead would
    // describe a different run to the reference.
    std::string cfg_json(const EncoderConfig& c) const {
        std::ostringstream o;
        o << "{\"d_model\":" << d << ",\"n_heads\":" << heads << ",\"kernel\":" << kernel << ",\"factor\":" << factor
          << ",\"n_layers\":" << layers << ",\"feat_in\":" << feat << ",\"xscaling\":" << (c.xscaling ? "true" : "false")
          << ",\"layer_norm_conv\":" << (layer_norm_conv ? "true" : "false")
          << ",\"causal\":" << (c.conv_context == ConvContext::Causal ? "true" : "false")
          << ",\"offline_left\":" << c.offline_left_ctx << ",\"offline_right\":" << c.offline_right_ctx
          << ",\"chunked_limited\":" << (c.chunked_limited ? "true" : "false") << "}";
        return o.str();
    }
};

// Runs the layers alone on embeddings with the optional masks.
class EmbeddingsRoot : public ggml_runtime::Module {
public:
    explicit EmbeddingsRoot(FastConformerEncoder& e) : encoder(e) {}
    // Tensors are defined and loaded for the whole encoder, so an ordinary model file works; only
    // the graph is cut short and starts at the embeddings.
    void define_tensors(Session* s) override { encoder.define_tensors(s); }
    void set_data(Session* s) override { encoder.set_data(s); }
    ggml_runtime::TensorBag build_graph(Session* s, ggml_runtime::TensorBag in,
                                        ggml_runtime::TensorContainer* g) override {
        return encoder.build_graph_from_embeddings(s, in, g);
    }
    // Held by reference, so the encoder has to outlive this module and the session that runs it.
    FastConformerEncoder& encoder;
};

// The sizes follow ggml's order, innermost dimension first, so ne[0] is the feature width and
// ne[1] the frame count.
struct RunResult {
    std::vector<float> values;
    std::array<int64_t, 4> ne{};
};

// The output size is not known beforehand, so the buffer starts at 262144 floats and is cut to the
// product of the reported sizes. For 77 mel frames, width 16 and batch 2 that is 16 * 10 * 2 = 320
// values.
RunResult run_session(Session& session, const std::vector<Session::Input>& inputs, size_t capacity = 1 << 18) {
    RunResult r;
    r.values.resize(capacity);
    std::vector<Session::Output> outputs(1);
    outputs[0].index = 0;
    outputs[0].data = r.values.data();
    // The session takes the capacity in bytes, whereas this function's parameter counts floats.
    outputs[0].capacity = capacity * sizeof(float);
    session.run(inputs, outputs);
    r.ne = outputs[0].ne;
    r.values.resize(static_cast<size_t>(r.ne[0] * r.ne[1] * r.ne[2] * r.ne[3]));
    return r;
}

// Only a pointer to the data is stored, so the vector must stay alive and unresized until the run
// has finished. The shape lists the innermost dimension first.
Session::Input f32_input(const std::string& name, const std::vector<float>& data, std::vector<int64_t> shape) {
    Session::Input in;
    in.name = name;
    in.data = data.data();
    in.shape = std::move(shape);
    return in;
}

// Each stage of the front halves the length: symmetric padding rounds up, causal padding gives n /
// 2 + 1. So 100 frames become 50, 25, 13 or 51, 26, 14. Factor 6 is no power of two and behaves
// like two stages: 9, 5, 3.
TEST(FastConformerConfig, FrontFrameCountsFollowPaddingStyle) {
    struct Case {
        int factor;
        ConvContext context;
        int64_t in, out;
    };
    const std::vector<Case> cases = {
        {8, ConvContext::Symmetric, 100, 13}, {8, ConvContext::Causal, 100, 14},  {8, ConvContext::Symmetric, 80, 10},
        {8, ConvContext::Causal, 80, 11},     {2, ConvContext::Symmetric, 7, 4},  {4, ConvContext::Symmetric, 9, 3},
        {6, ConvContext::Symmetric, 9, 3},    {8, ConvContext::Causal, 40, 6},    {8, ConvContext::Symmetric, 1, 1},
    };
    for (const auto& c : cases) {
        EncoderConfig cfg;
        cfg.subsampling_factor = c.factor;
        cfg.conv_context = c.context;
        EXPECT_EQ(subsampled_length(cfg, c.in), c.out) << c.factor << " " << c.in;
    }
    EncoderConfig cfg;  // defaults: 80 mels, 256 channels, factor 8
    // The projection input is channels times the mel bins left after three stages: 80, 40, 20, 10
    // gives 256 * 10 = 2560.
    EXPECT_EQ(SubSampling("encoder.pre_encode", cfg).out->in, 2560);
    cfg.conv_context = ConvContext::Causal;
    // Causal padding also widens the mel axis: 80, 41, 21, 11 gives 256 * 11 = 2816. A model with
    // the wrong padding style therefore has a projection of the wrong width.
    EXPECT_EQ(SubSampling("encoder.pre_encode", cfg).out->in, 2816);
    cfg.subsampling_factor = 2;
    // One stage has two children and a second stage adds three more, which makes five for factor
    // 4.
    EXPECT_EQ(SubSampling("encoder.pre_encode", cfg).conv->children.size(), 2u);
    cfg.subsampling_factor = 4;
    EXPECT_EQ(SubSampling("encoder.pre_encode", cfg).conv->children.size(), 5u);
    // The stage count rounds down, so factor 6 builds the same number of children as factor 4.
    cfg.subsampling_factor = 6;
    EXPECT_EQ(SubSampling("encoder.pre_encode", cfg).conv->children.size(), 5u);
}

// Offline encoding of whole utterances against the reference: padding
// styles, both convolution norms, no biases, the offline context masks and
// the layer stack on embeddings with a key mask and a convolution mask.
TEST(FastConformerOffline, MatchesNumpyReference) {
    struct Case {
        std::string name;
        TinyModel model;
        int64_t frames, batch;
        int left = -1, right = -1;
        bool chunked = false, embeddings = false;
        std::string tolerance_case = {};  // when it shares another case's tolerance
        bool packed = true;               // false: ggml's own products and element-wise chains
    };
    TinyModel causal_ln;
    causal_ln.causal = true;
    causal_ln.layer_norm_conv = true;
    causal_ln.bias = false;
    TinyModel causal_ln_bias = causal_ln;
    causal_ln_bias.bias = true;  // the depthwise bias before the layer norm
    // More than 64 encoder frames: the fused attention and convolution split
    // each sequence into several blocks of queries and frames.
    TinyModel long_input;
    // 600 mel frames become 300, 150, 75 encoder frames, which is past 64 and also past the
    // default table length, so the table grows to 128.
    long_input.max_len = 128;
    TinyModel wide_kernel;
    wide_kernel.kernel = 9;
    wide_kernel.layers = 3;
    // F16 matrices and front channels of 32-row multiples: on a CPU with
    // AVX-512 every weight product runs on packed weights with F32
    // activations, and the front convolves channels innermost.
    TinyModel half_packed;
    half_packed.d = 32;
    half_packed.ff = 64;
    half_packed.channels = 32;  // the front's kernels pack too
    half_packed.matrices = GGML_TYPE_F16;
    const std::vector<Case> cases = {
        {"offline_symmetric_bn", TinyModel{}, 77, 2},
        {"offline_causal_ln_nobias", causal_ln, 61, 1},
        {"offline_left2_right0", wide_kernel, 90, 1, 2, 0},
        {"offline_chunked_l4_r1", TinyModel{}, 100, 2, 4, 1, true},
        {"offline_left3_only", TinyModel{}, 70, 1, 3, -1},
        {"embeddings_with_masks", TinyModel{}, 11, 2, -1, -1, false, true},
        {"offline_f16_matrices", half_packed, 77, 2, -1, -1, false, false, "offline_symmetric_bn"},
        {"offline_causal_ln", causal_ln_bias, 61, 2, -1, -1, false, false, "offline_causal_ln_nobias"},
        {"offline_long_chunked", long_input, 600, 2, 4, 1, true, false, "offline_chunked_l4_r1"},
        // The graph CPUs without AVX-512 (and GPUs) build.
        {"offline_f16_unpacked", half_packed, 77, 2, -1, -1, false, false, "offline_symmetric_bn", false},
        {"offline_causal_ln_unpacked", causal_ln_bias, 61, 2, -1, -1, false, false, "offline_causal_ln_nobias", false},
    };
    const fs::path root = runtime_test::scratch_dir();
    std::vector<fs::path> dirs;
    // Engine results wait here while the loop writes the inputs of all cases; the reference then
    // runs once and a second loop compares.
    std::map<std::string, std::vector<float>> engine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root / c.name;
        fs::create_directories(dir);
        const std::string path = c.model.write(dir);
        EncoderConfig cfg = c.model.config();
        // The contexts have to be set before the encoder is constructed from cfg, and cfg_json
        // below reads the same cfg, so both sides work with equal masks.
        cfg.offline_left_ctx = c.left;
        cfg.offline_right_ctx = c.right;
        cfg.chunked_limited = c.chunked;
        FastConformerEncoder encoder("encoder", cfg);
        GGUFLoader loader(path);
        std::ostringstream json;
        json << "{\"mode\":\"offline\",\"cfg\":" << c.model.cfg_json(cfg) << ",\"input\":\"x.f32\"";
        if (!c.embeddings) {
            const std::vector<int64_t> shape{c.model.feat, c.frames, 1, c.batch};
            // The values are saved to x.f32 instead of being generated again in Python, so both
            // sides read identical input bits.
            const auto x = GgufBuilder::random_values(3, c.name, static_cast<size_t>(c.model.feat * c.frames * c.batch), 1.0f);
            write_floats(dir / "x.f32", x);
            Session session(&runtime_test::cpu_backend(), &encoder, &loader);
            session.pack_products = c.packed;
            session.init_model();
            const RunResult r = run_session(session, {f32_input("input.features", x, shape)});
            // Computed by the function the frame count test checks on its own, so a wrong length
            // shows up here before any values are compared.
            const int64_t t_out = subsampled_length(cfg, c.frames);
            EXPECT_EQ(r.ne[0], c.model.d);
            EXPECT_EQ(r.ne[1], t_out);
            EXPECT_EQ(r.ne[2], c.batch);
            engine[c.name] = r.values;
            json << ",\"shape\":[" << c.model.feat << "," << c.frames << ",1," << c.batch << "]}";
        } else {
            const int64_t T = c.frames, B = c.batch, d = c.model.d;
            const auto x = GgufBuilder::random_values(3, c.name, static_cast<size_t>(d * T * B), 1.0f);
            // Second sequence is 4 frames shorter: its last keys are masked
            // and its convolution sees zeros there.
            std::vector<float> key_mask(static_cast<size_t>(T * B), 0.0f), conv_mask(static_cast<size_t>(T * B), 1.0f);
            for (int64_t t = T - 4; t < T; ++t) {
                // T + t addresses frame t of the second sequence, since each sequence takes T
                // entries: with T = 11 these are entries 18 to 21. The key mask is additive, 0 or
                // a large negative number, while the convolution mask is a factor of 1 or 0.
                key_mask[static_cast<size_t>(T + t)] = -1e9f;
                conv_mask[static_cast<size_t>(T + t)] = 0.0f;
            }
            write_floats(dir / "x.f32", x);
            write_floats(dir / "key_mask.f32", key_mask);
            write_floats(dir / "conv_mask.f32", conv_mask);
            EmbeddingsRoot root_module(encoder);
            Session session(&runtime_test::cpu_backend(), &root_module, &loader);
            session.init_model();
            // The dimensions of size 1 let a mask broadcast: the key mask over queries and heads,
            // the convolution mask over the feature width.
            const RunResult r = run_session(session, {f32_input("x", x, {d, T, B}),
                                                      f32_input("key_mask", key_mask, {T, 1, 1, B}),
                                                      f32_input("conv_mask", conv_mask, {1, T, B})});
            engine[c.name] = r.values;
            json << ",\"shape\":[" << d << "," << T << "," << B << "],\"from_embeddings\":true"
                 << ",\"key_mask\":\"key_mask.f32\",\"conv_mask\":\"conv_mask.f32\"}";
        }
        // The temporary stream is closed at the end of this statement, so case.json is complete
        // when the script reads it.
        std::ofstream(dir / "case.json") << json.str();
        dirs.push_back(dir);
    }
    run_reference(dirs);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sizes are compared first, so a case for which the script wrote no output fails
        // instead of passing on nothing.
        expect_close(engine[c.name], read_floats(root / c.name / "out.f32"),
                     tolerance(c.tolerance_case.empty() ? c.name : c.tolerance_case));
    }
}

TEST(FastConformerOffline, TooManyFramesForThePositionTableFails) {
    const fs::path dir = runtime_test::scratch_dir();
    TinyModel m;
    // A table of eight positions lets a short input reach the limit.
    m.max_len = 8;
    const std::string path = m.write(dir);
    GGUFLoader loader(path);
    FastConformerEncoder encoder("encoder", m.config());
    Session session(&runtime_test::cpu_backend(), &encoder, &loader);
    session.init_model();
    // 64 mel frames give exactly 8 encoder frames: the whole table.
    const auto fits = GgufBuilder::random_values(1, "fits", 16 * 64, 1.0f);
    EXPECT_EQ(run_session(session, {f32_input("input.features", fits, {16, 64, 1, 1})}).ne[1], 8);
    // 72 mel frames become 36, 18, 9 encoder frames, one more than the table holds. The length is
    // known only when an input arrives, so the error comes from the run and not from init_model.
    const auto too_long = GgufBuilder::random_values(1, "long", 16 * 72, 1.0f);
    try {
        run_session(session, {f32_input("input.features", too_long, {16, 72, 1, 1})});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "encoder.pos_enc: input has 9 encoder frames, exceeding the offline positional-encoding limit of 8");
    }
}

// The query, key and value weights are loaded into one fused tensor whose type is taken from the
// query. Here only the key is F16, ggml type 1, against F32, type 0, so init_model has to refuse
// the file. The position biases are 4 wide because 8 values are split over 2 heads.
TEST(RelPositionAttention, FusedWeightPartsMustShareTheQueryType) {
    GgufBuilder b;
    b.add_random("att.pos_bias_u", GGML_TYPE_F32, {4, 2});
    b.add_random("att.pos_bias_v", GGML_TYPE_F32, {4, 2});
    b.add_random("att.linear_q.weight", GGML_TYPE_F32, {8, 8});
    b.add_random("att.linear_k.weight", GGML_TYPE_F16, {8, 8});
    b.add_random("att.linear_v.weight", GGML_TYPE_F32, {8, 8});
    b.add_random("att.linear_out.weight", GGML_TYPE_F32, {8, 8});
    b.add_random("att.linear_pos.weight", GGML_TYPE_F32, {8, 8});
    const std::string path = (runtime_test::scratch_dir() / "att.gguf").string();
    b.write(path);
    GGUFLoader loader(path);
    ggml_runtime::RelPositionMultiHeadAttention att("att", 2, 8, false);
    Session session(&runtime_test::cpu_backend(), &att, &loader);
    try {
        session.init_model();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "fused qkv(att): att.linear_k.weight dtype 1 != fused dtype 0");
    }
}

// ---- cache-aware streaming ----

constexpr int kRight = 3;     // chunk of 4 encoder frames
constexpr int kLeft = 6;      // cached frames per layer
constexpr int kMelFrames = 40;  // 40 -> 21 -> 11 -> 6 = chunk + 2 dropped frames

TinyModel streaming_model() {
    TinyModel m;
    // With 16 mel bins the causal front leaves 9, 5, 3 bins, so the projection takes 3 * 4 = 12
    // inputs; a symmetric front would leave 2 bins and 8 inputs.
    m.causal = true;  // the projection width of the causal front
    m.layers = 2;
    return m;
}

// The right context set here differs from kRight on purpose: chunk_frames() gives 4 only if
// set_right_ctx took effect. The tests call it right after construction, before they make a state.
EncoderConfig streaming_config(const TinyModel& m) {
    EncoderConfig c = m.config();
    c.train_left_ctx = kLeft;
    c.train_right_ctx = 13;  // replaced through set_right_ctx
    return c;
}

// Sets how many streams can hold a cache slot at the same time. The other batching fields keep
// their defaults; the threaded test changes them itself.
BatchingConfig slots(int n) {
    BatchingConfig b;
    b.state_slots = n;
    return b;
}

// Chunk c of a stream: features and a mask that removes cache positions not
// yet filled by earlier chunks.
struct Chunk {
    std::vector<float> features;
    std::vector<float> mask;
};

// The mask covers the cached frames first and then the chunk, 6 + 4 = 10 positions. Features
// depend on the stream name and chunk number, so different streams get different input.
std::vector<Chunk> make_chunks(const std::string& stream, int count, int feat) {
    std::vector<Chunk> chunks;
    const int K = kRight + 1;
    for (int c = 0; c < count; ++c) {
        Chunk ch;
        ch.features = GgufBuilder::random_values(5, stream + std::to_string(c), static_cast<size_t>(feat * kMelFrames), 1.0f);
        ch.mask.assign(kLeft + K, 0.0f);
        // The cache fills from its right end, four frames per chunk: chunk 0 hides all 6 cached
        // positions, chunk 1 hides the first 6 - 4 = 2, and from chunk 2 on the bound is negative
        // and nothing is hidden.
        for (int j = 0; j < kLeft - c * K; ++j) {
            ch.mask[static_cast<size_t>(j)] = -1e9f;
        }
        chunks.push_back(std::move(ch));
    }
    return chunks;
}

// Chunks must come in stream order with the same state, because each call reads the cache that the
// previous one left behind. Each chunk yields 4 frames, and the result is their concatenation.
std::vector<float> encode_stream(CacheAwareEncoder& enc, CacheAwareEncoder::State& state,
                                 const std::vector<Chunk>& chunks, int width) {
    std::vector<float> all;
    for (const auto& ch : chunks) {
        std::vector<float> out;
        int frames = 0;
        enc.encode(state, ch.features.data(), kMelFrames, ch.mask.data(), static_cast<int>(ch.mask.size()), out, frames);
        EXPECT_EQ(frames, kRight + 1);
        EXPECT_EQ(out.size(), static_cast<size_t>(frames * width));
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

// F32 matrices, and F16 ones the CPU may pack with a front it may run
// channels innermost (32-row multiples), and the same unpacked: ggml's own
// products and element-wise chains, as CPUs without AVX-512 run them.
TEST(CacheAwareEncoder, ChunkedEncodingWithCachesMatchesReference) {
    TinyModel half = streaming_model();
    half.d = 32;
    half.ff = 64;
    half.channels = 32;
    half.matrices = GGML_TYPE_F16;
    const std::vector<std::pair<TinyModel, bool>> variants = {{streaming_model(), true}, {half, true}, {half, false}};
    for (const auto& [m, packed] : variants) {
        // The label names the scratch directory too, so the packed and unpacked F16 variants do
        // not overwrite each other's files.
        const std::string label = std::string(ggml_type_name(m.matrices)) + (packed ? "" : "_unpacked");
        SCOPED_TRACE(label);
        const fs::path dir = runtime_test::scratch_dir() / label;
        fs::create_directories(dir);
        const std::string path = m.write(dir);
        GGUFLoader loader(path);
        CacheAwareEncoder enc(runtime_test::cpu_backend(), &loader, streaming_config(m), m.feat, nullptr, 0, slots(1));
        enc.pack_products = packed;
        enc.set_right_ctx(kRight);
        EXPECT_EQ(enc.chunk_frames(), kRight + 1);
        auto state = enc.make_state();
        const auto chunks = make_chunks("a", 4, m.feat);
        const auto got = encode_stream(enc, state, chunks, m.d);

        std::ostringstream json;
        // Taken from the encoder rather than from streaming_config, so the reference is described
        // by the configuration in force after set_right_ctx.
        EncoderConfig ref_cfg = enc.config();
        // The front turns 40 mel frames into 6 encoder frames; dropping 2 leaves the 4 that form
        // the chunk.
        json << "{\"mode\":\"stream\",\"cfg\":" << m.cfg_json(ref_cfg) << ",\"left\":" << kLeft
             << ",\"chunk\":" << kRight + 1 << ",\"drop\":2,\"chunks\":[";
        for (size_t c = 0; c < chunks.size(); ++c) {
            write_floats(dir / ("f" + std::to_string(c) + ".f32"), chunks[c].features);
            write_floats(dir / ("m" + std::to_string(c) + ".f32"), chunks[c].mask);
            json << (c ? "," : "") << "{\"features\":\"f" << c << ".f32\",\"frames\":" << kMelFrames
                 << ",\"mask\":\"m" << c << ".f32\"}";
        }
        json << "]}";
        std::ofstream(dir / "case.json") << json.str();
        run_reference({dir});
        expect_close(got, read_floats(dir / "out.f32"), tolerance("streaming_chunks"));
    }
}

// Two streams in slots 5 and 2 of one arena, encoded together chunk by
// chunk, give what each gives alone; no other slot's cache rows change.
TEST(CacheAwareEncoder, TwoStreamsBatchedEqualTwoSingleRuns) {
    const fs::path dir = runtime_test::scratch_dir();
    const TinyModel m = streaming_model();
    const std::string path = m.write(dir);
    GGUFLoader loader(path);
    const auto a = make_chunks("a", 3, m.feat);
    const auto b = make_chunks("b", 3, m.feat);

    // Builds a new encoder with a single slot for each stream, so neither baseline can be
    // influenced by the other stream.
    auto alone = [&](const std::vector<Chunk>& chunks) {
        CacheAwareEncoder enc(runtime_test::cpu_backend(), &loader, streaming_config(m), m.feat, nullptr, 0, slots(1));
        enc.set_right_ctx(kRight);
        auto state = enc.make_state();
        return encode_stream(enc, state, chunks, m.d);
    };
    const auto single_a = alone(a);
    const auto single_b = alone(b);

    CacheAwareEncoder enc(runtime_test::cpu_backend(), &loader, streaming_config(m), m.feat, nullptr, 0, slots(6));
    enc.set_right_ctx(kRight);
    std::vector<CacheAwareEncoder::State> states;
    // Slots are handed out in rising order from 0. The states stay in the vector for the whole
    // test, because a destroyed state gives its slot back.
    for (int i = 0; i < 6; ++i) {
        states.push_back(enc.make_state());
    }
    const int slot_a = states[5].slot, slot_b = states[2].slot;
    ASSERT_EQ(slot_a, 5);
    ASSERT_EQ(slot_b, 2);
    std::vector<float> batched_a, batched_b;
    // The key states the shape that requests of one batch share: here 40 mel frames and a mask of
    // 6 + 4 = 10 positions. Both requests below have to fit it.
    const CacheAwareEncoder::BatchKey key{kMelFrames, kLeft + kRight + 1, 0, false};
    for (size_t c = 0; c < a.size(); ++c) {
        std::vector<CacheAwareEncoder::BatchRequest> requests(2);
        // Calls run_batch directly, so the pairing does not depend on thread timing. The third
        // field is true on the first chunk only, when the slot has no history yet; setting it
        // later would break the continuity of the stream.
        requests[0] = {slot_a, 0, c == 0, a[c].features, a[c].mask, {}};
        requests[1] = {slot_b, 0, c == 0, b[c].features, b[c].mask, {}};
        auto results = enc.run_batch(key, std::move(requests));
        ASSERT_EQ(results.size(), 2u);
        // Results come back in the order of the requests, so index 0 belongs to stream a.
        batched_a.insert(batched_a.end(), results[0].frames_out.begin(), results[0].frames_out.end());
        batched_b.insert(batched_b.end(), results[1].frames_out.begin(), results[1].frames_out.end());
    }
    const Tolerance tol = tolerance("streaming_batched_vs_single");
    expect_close(batched_a, single_a, tol);
    expect_close(batched_b, single_b, tol);

    const EncoderConfig cfg = enc.config();
    for (int layer = 0; layer < cfg.n_layers; ++layer) {
        for (const std::string& name : {"encoder.cache.kv." + std::to_string(layer), "encoder.cache.conv." + std::to_string(layer)}) {
            // The caches live among the session's model tensors, so they can be read back by name
            // and searched for stray writes.
            ggml_tensor* t = enc.session()->model_tensors->get_tensor(name).tensor;
            std::vector<float> values(ggml_nelements(t));
            ggml_backend_tensor_get(t, values.data(), 0, ggml_nbytes(t));
            const int64_t row = t->ne[0];
            for (int64_t plane = 0; plane < t->ne[2]; ++plane) {
                for (int64_t s = 0; s < t->ne[1]; ++s) {
                    // A slot is one row within a plane, so with 6 slots, slot 2 of plane 1 is row
                    // 1 * 6 + 2 = 8. Rows of slots that never encoded must still hold only zeros,
                    // while the two used slots must show data in each plane.
                    bool any = false;
                    for (int64_t i = 0; i < row; ++i) {
                        any = any || values[static_cast<size_t>((plane * t->ne[1] + s) * row + i)] != 0.0f;
                    }
                    EXPECT_EQ(any, s == 5 || s == 2) << name << " slot " << s << " plane " << plane;
                }
            }
        }
    }
}

// Two stream threads calling encode at once meet in the batcher and share
// each graph run; each still gets its own stream's frames.
TEST(CacheAwareEncoder, ConcurrentStreamsShareGraphRunsThroughTheBatcher) {
    const fs::path dir = runtime_test::scratch_dir();
    const TinyModel m = streaming_model();
    const std::string path = m.write(dir);
    GGUFLoader loader(path);
    const auto a = make_chunks("a", 3, m.feat);
    const auto b = make_chunks("b", 3, m.feat);
    std::vector<float> single_a, single_b;
    {
        // Both baselines run one after the other in the same encoder but with separate states,
        // which gives results without any sharing of a graph run.
        CacheAwareEncoder enc(runtime_test::cpu_backend(), &loader, streaming_config(m), m.feat, nullptr, 0, slots(2));
        enc.set_right_ctx(kRight);
        auto sa = enc.make_state();
        auto sb = enc.make_state();
        single_a = encode_stream(enc, sa, a, m.d);
        single_b = encode_stream(enc, sb, b, m.d);
    }
    BatchingConfig batching = slots(2);
    batching.enabled = true;
    // A batch is full with two requests, so the long wait ends as soon as the second stream
    // arrives.
    batching.max_batch = 2;
    batching.max_wait_us = 10'000'000;  // a batch waits for its second stream
    CacheAwareEncoder enc(runtime_test::cpu_backend(), &loader, streaming_config(m), m.feat, nullptr, 0, batching);
    enc.set_right_ctx(kRight);
    auto sa = enc.make_state();
    auto sb = enc.make_state();
    std::vector<float> got_a, got_b;
    std::thread other([&] {
        // Set inside the thread as well as in the main one, so each stream announces a group of
        // two before its first encode call.
        g_batch_cohort_target = 2;
        got_b = encode_stream(enc, sb, b, m.d);
    });
    g_batch_cohort_target = 2;
    got_a = encode_stream(enc, sa, a, m.d);
    other.join();
    // Put back to 0 so that later tests on this thread do not inherit a target of two streams.
    g_batch_cohort_target = 0;
    const Tolerance tol = tolerance("streaming_batched_vs_single");
    expect_close(got_a, single_a, tol);
    expect_close(got_b, single_b, tol);
    const BatchMetrics metrics = enc.batch_metrics();
    // Two streams of 3 chunks make 6 items; if each graph run carries one chunk of both, that is 3
    // batches of 2. More batches would mean a chunk ran alone.
    EXPECT_EQ(metrics.items, 6u);
    EXPECT_EQ(metrics.batches, 3u);
    EXPECT_EQ(metrics.max_batch_seen, 2u);
}

TEST(CacheAwareEncoder, ArenaSlotsAndRightContextRules) {
    const fs::path dir = runtime_test::scratch_dir();
    const TinyModel m = streaming_model();
    const std::string path = m.write(dir);
    GGUFLoader loader(path);
    CacheAwareEncoder enc(runtime_test::cpu_backend(), &loader, streaming_config(m), m.feat, nullptr, 0, slots(2));
    enc.set_right_ctx(kRight);
    enc.set_right_ctx(kRight);
    EXPECT_EQ(enc.chunk_frames(), kRight + 1);
    enc.set_right_ctx(kRight);  // same value after the session: accepted
    try {
        // The right context fixes the chunk size the graphs are built for, so a different value is
        // refused once the session exists, while repeating the old value is harmless.
        enc.set_right_ctx(kRight + 1);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "set_right_ctx with different R after Session built");
    }

    auto first = enc.make_state();
    auto second = enc.make_state();
    EXPECT_EQ(first.slot, 0);
    EXPECT_EQ(second.slot, 1);
    EXPECT_TRUE(first.needs_zero);  // never used since the session was made
    try {
        // Both slots are held, so a third state must throw instead of sharing a slot with a live
        // stream.
        enc.make_state();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CacheAwareEncoder: state arena is full");
    }
    { auto released = std::move(second); }
    // The moved-from state gives up its slot number, so when it is destroyed it cannot release the
    // slot a second time. The new owner released it at the end of the inner block.
    EXPECT_EQ(second.slot, -1);
    auto again = enc.make_state();
    // Slot 0 is still held by first, so the released slot 1 is the one that can be given out
    // again.
    EXPECT_EQ(again.slot, 1);
    EXPECT_TRUE(again.needs_zero);

    // A stream that was reset encodes like a fresh one.
    const auto chunks = make_chunks("r", 2, m.feat);
    const auto fresh = encode_stream(enc, again, chunks, m.d);
    enc.reset_state(again);
    // The flag is false although the slot was used, and the next encoding still equals the fresh
    // one, so the reset itself has removed the old cache content.
    EXPECT_FALSE(again.needs_zero);
    // Compared bit for bit without a tolerance: a single value left over from the first pass could
    // shift the result.
    EXPECT_EQ(encode_stream(enc, again, chunks, m.d), fresh);

    // A default state owns no slot, so reset and encode both have to reject it instead of touching
    // some row of the arena.
    CacheAwareEncoder::State empty;
    std::vector<float> out;
    int frames = 0;
    EXPECT_THROW(enc.reset_state(empty), std::invalid_argument);
    try {
        // The mask width 10 is 6 cached frames plus a chunk of 4, so the state is the one thing
        // wrong with this call.
        enc.encode(empty, chunks[0].features.data(), kMelFrames, chunks[0].mask.data(), 10, out, frames);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid cache state");
    }
    const float tail = 0;
    try {
        // The state is valid here. A tail pointer with width 0 is an error, whereas the calls
        // without a tail pass null and 0 and are accepted.
        enc.encode(first, chunks[0].features.data(), kMelFrames, chunks[0].mask.data(), 10, out, frames, &tail, 0);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CacheAwareEncoder: invalid tail input width");
    }
}

// Q8_0 bytes of zeros: 34 bytes per block of 32 values.
std::vector<uint8_t> q8_zeros(int64_t values) { return std::vector<uint8_t>(static_cast<size_t>(values / 32 * 34), 0); }

// Returns the text of the load error, or the marker <loaded> on success, so both outcomes can be
// compared as strings. Exceptions other than std::runtime_error pass through and fail the test.
std::string init_error(GgufBuilder& b, ggml_runtime::Module& module, bool hook) {
    const std::string path = (runtime_test::scratch_dir() / "q8.gguf").string();
    b.write(path);
    GGUFLoader loader(path);
    Session session(&runtime_test::cpu_backend(), &module, &loader);
    // The hook has to be in place before init_model, which is where the weights are loaded.
    if (hook) {
        session.weight_load_hook = planar_q8_weight_load_hook();
    }
    try {
        session.init_model();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<loaded>";
}

TEST(PlanarQ8, EncoderWeightsInThePlanarLayoutAreRefusedOnTheCpu) {
    {
        GgufBuilder b;
        b.set_string("asr.encoder.q8_layout", "tensor_planar_v1");
        // 128 values are 4 blocks of 32, so the tensor takes 4 * 34 = 136 bytes, one block per
        // row.
        b.add_raw("encoder.proj.weight", GGML_TYPE_Q8_0, {32, 4}, q8_zeros(128));
        ggml_runtime::Linear linear("encoder.proj", 32, 4, false);
        EXPECT_EQ(init_error(b, linear, true),
                  "load_weight(encoder.proj.weight): tensor_planar_v1 Q8 weights require a CUDA buffer");
    }
    {
        GgufBuilder b;  // outside the encoder the layout key does not apply
        b.set_string("asr.encoder.q8_layout", "tensor_planar_v1");
        b.add_raw("joint.proj.weight", GGML_TYPE_Q8_0, {32, 4}, q8_zeros(128));
        ggml_runtime::Linear linear("joint.proj", 32, 4, false);
        EXPECT_EQ(init_error(b, linear, true), "<loaded>");
    }
    auto attention_file = [](GgufBuilder& b) {
        // The width of 32 over 2 heads gives biases of 16 by 2.
        b.add_random("att.pos_bias_u", GGML_TYPE_F32, {16, 2});
        b.add_random("att.pos_bias_v", GGML_TYPE_F32, {16, 2});
        for (const char* n : {"att.linear_q.weight", "att.linear_k.weight", "att.linear_v.weight"}) {
            // Each weight has 1024 values, that is 32 blocks or 1088 bytes. Output and position
            // weights stay F32, so only the fused part can raise the layout error.
            b.add_raw(n, GGML_TYPE_Q8_0, {32, 32}, q8_zeros(32 * 32));
        }
        b.add_random("att.linear_out.weight", GGML_TYPE_F32, {32, 32});
        b.add_random("att.linear_pos.weight", GGML_TYPE_F32, {32, 32});
    };
    {
        GgufBuilder b;
        b.set_string("asr.encoder.q8_layout", "tensor_planar_v1");
        attention_file(b);
        ggml_runtime::RelPositionMultiHeadAttention att("att", 2, 32, false);
        // No hook is installed, so this refusal comes from the attention module's own fusing code,
        // as the different text shows.
        EXPECT_EQ(init_error(b, att, false), "fused qkv(att): tensor_planar_v1 Q8 weights require CUDA");
    }
    {
        GgufBuilder b;  // the fused weight declares the ordinary block layout
        b.set_string("asr.encoder.q8_layout", "tensor_planar_v1");
        // This key concerns the fused weight alone and takes precedence over the general encoder
        // key, so the same tensors now load on the CPU.
        b.set_string("asr.encoder.qkv_q8_layout", "block_q8_0");
        attention_file(b);
        ggml_runtime::RelPositionMultiHeadAttention att("att", 2, 32, false);
        EXPECT_EQ(init_error(b, att, false), "<loaded>");
    }
}

// A lone device-output request leaves its frames on the device; the same
// chunk through the host path gives the same values.
TEST(CacheAwareEncoder, DeviceOutputOfASingleRequest) {
    const fs::path dir = runtime_test::scratch_dir();
    const TinyModel m = streaming_model();
    const std::string path = m.write(dir);
    GGUFLoader loader(path);
    const auto chunks = make_chunks("d", 1, m.feat);
    std::vector<float> host;
    {
        CacheAwareEncoder enc(runtime_test::cpu_backend(), &loader, streaming_config(m), m.feat, nullptr, 0, slots(1));
        enc.set_right_ctx(kRight);
        auto state = enc.make_state();
        host = encode_stream(enc, state, chunks, m.d);
    }
    CacheAwareEncoder enc(runtime_test::cpu_backend(), &loader, streaming_config(m), m.feat, nullptr, 0, slots(1));
    enc.set_right_ctx(kRight);
    auto state = enc.make_state();
    // Starts with one element so that the check below proves encode empties the host vector; an
    // empty one would pass even if encode left it alone.
    std::vector<float> out{1.0f};
    int frames = 0;
    ggml_runtime::DeviceTensor device;
    enc.encode(state, chunks[0].features.data(), kMelFrames, chunks[0].mask.data(),
               static_cast<int>(chunks[0].mask.size()), out, frames, nullptr, 0, &device);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(frames, kRight + 1);
    // A fatal check, because the read below uses the tensor.
    ASSERT_NE(device.tensor, nullptr);
    std::vector<float> on_device(host.size());
    // The offset is in bytes and locates this request's frames within the tensor. The read happens
    // while encoder and state are still alive.
    ggml_backend_tensor_get(device.tensor, on_device.data(), device.offset, on_device.size() * sizeof(float));
    // Both paths compute the same chunk, so the values must agree exactly and no tolerance is
    // used.
    EXPECT_EQ(on_device, host);
}

TEST(FastConformerStreaming, CacheNamesAndPositionProjectionSizes) {
    EncoderConfig cfg;
    cfg.cache_mode = CacheMode::Enabled;
    cfg.n_layers = 4;
    FastConformerEncoder enc("encoder", cfg);
    EXPECT_EQ(enc.kv_cache_name(3), "encoder.cache.kv.3");
    EXPECT_EQ(enc.conv_cache_name(3), "encoder.cache.conv.3");
    EXPECT_EQ(enc.pos_proj_name(3), "encoder.cache.pos_proj.3");
    // Index 12 is beyond the 4 layers configured: the function only builds a name and does not
    // check the range, and two digits must come out unpadded.
    EXPECT_EQ(enc.k_cache_out_name(12), "encoder.cache.k_out.12");
    EXPECT_EQ(enc.attn_mask_name(), "encoder.cache.attn_mask");
    // With the cache enabled, the encoder fills cached_layers, one per configured layer, and
    // leaves the offline sequence null.
    EXPECT_EQ(enc.cached_layers.size(), 4u);
    EXPECT_EQ(enc.sequence, nullptr);
}

// ---- transformer stack ----

TEST(TransformerEncoder, StackWithKeyMaskMatchesNumpyReference) {
    const fs::path dir = runtime_test::scratch_dir();
    KindOptions options;
    options.seed = 4;
    options.scale = 0.4f;
    // The same four sizes appear again in TransformerConfig and in case.json below; a change has
    // to reach all three, or the weights, the graph and the reference no longer describe one
    // model.
    options.dims = {{"n_layers", 2}, {"hidden", 16}, {"inner", 32}, {"n_heads", 2}};
    GgufBuilder builder(4);
    tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind("transformer"), options, builder);
    const std::string path = (dir / "model.gguf").string();
    builder.write(path);
    builder.dump_weights(dir.string());

    const int64_t H = 16, T = 9, B = 2;
    const auto x = GgufBuilder::random_values(2, "x", static_cast<size_t>(H * T * B), 1.0f);
    std::vector<float> mask(static_cast<size_t>(T * B), 0.0f);
    // Hides the last three keys of the second sequence: with T = 9 these are entries 15 to 17. The
    // first sequence stays unmasked, so the batch covers both situations.
    for (int64_t t = 6; t < T; ++t) {
        mask[static_cast<size_t>(T + t)] = -1e9f;
    }
    write_floats(dir / "x.f32", x);
    write_floats(dir / "mask.f32", mask);
    std::ofstream(dir / "case.json") << "{\"n_layers\":2,\"n_heads\":2,\"shape\":[16,9,2],\"mask\":\"mask.f32\"}";

    TransformerConfig config{2, 16, 32, 2};
    TransformerEncoderModule stack("transformer", config);
    // Fatal, because the next line indexes the second block.
    ASSERT_EQ(stack.blocks.size(), 2u);
    EXPECT_EQ(stack.blocks[1]->name, "transformer.layers.1");
    GGUFLoader loader(path);
    Session session(&runtime_test::cpu_backend(), &stack, &loader);
    session.init_model();
    const RunResult r = run_session(session, {f32_input("x", x, {H, T, B}), f32_input("mask", mask, {T, 1, 1, B})});

    const std::string script =
        std::string(std::getenv("QUILLORY_SOURCE_DIR")) + "/engine/tests/reference/transformer.py " + dir.string();
    // The transformer has its own script, which gets this one directory, so run_reference is not
    // used.
    ASSERT_EQ(std::system(("/usr/bin/python3 " + script).c_str()), 0);
    expect_close(r.values, read_floats(dir / "out.f32"), tolerance("transformer_masked"));
}

TEST(TransformerEncoder, EmptyStackReturnsItsInputBag) {
    TransformerEncoderModule stack("transformer", TransformerConfig{0, 16, 32, 2});
    ggml_runtime::TensorBag bag;
    // The addresses are made up and serve as identities to compare. With no blocks, nothing
    // follows them or the null session and container, and the input bag must come back in the same
    // order.
    bag.append(reinterpret_cast<ggml_tensor*>(0x10), nullptr);
    bag.append(reinterpret_cast<ggml_tensor*>(0x20), nullptr);
    const auto out = stack.build_graph(nullptr, bag, nullptr);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].tensor, bag[0].tensor);
    EXPECT_EQ(out[1].tensor, bag[1].tensor);
}

}  // namespace
