// The Sortformer network on tiny generated files: metadata reading and
// refusals, the batched graph against the float64 numpy reference in
// reference/sortformer.py (which reuses the FastConformer reference), and
// padded batches against single runs.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "asr/diarization/sortformer.h"
#include "engine_test_support.h"
#include "models/gguf_builder.h"
#include "models/model_kinds.h"
#include "runtime_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaro::asr;
using tessaro::testmodels::GgufBuilder;
using tessaro::testmodels::KindOptions;

// Sizes for a network small enough to run in a test. Both head counts divide their widths (16 / 2
// = 8), which the loader insists on. The 16 features and the width of 16 are repeated as literals
// in request() and in the reference's JSON below, so a change here has to be made there too.
struct TinySortformer {
    std::map<std::string, int64_t> dims = {{"d_model", 16}, {"n_layers", 2},  {"n_heads", 2},  {"d_ff", 32},
                                           {"features", 16}, {"sub_channels", 4}, {"pos_emb_max_len", 400},
                                           {"hidden", 16},   {"t_layers", 2},  {"t_heads", 2},  {"inner", 32}};

    void build(GgufBuilder& builder) const {
        KindOptions options;
        options.seed = 21;
        options.scale = 0.4f;
        options.dims = dims;
        tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind("sortformer"), options, builder);
    }
    // With dump set, the weights also go into the same directory, which is the one argument the
    // Python reference gets.
    std::string write(const fs::path& dir, bool dump = false) const {
        GgufBuilder builder(21);
        build(builder);
        const std::string path = (dir / "sortformer.gguf").string();
        builder.write(path);
        if (dump) builder.dump_weights(dir.string());
        return path;
    }
};

// With batching off, a test decides itself what runs together: execute() gets a batch made by
// hand, and run_chunk() gets one request.
BatchingConfig unbatched() {
    BatchingConfig b;
    b.enabled = false;
    return b;
}

// Raw floats without a header, so the reader takes the count from the file's size. The stream is a
// temporary and closes at the end of the statement, which leaves the file complete for the script
// that reads it next.
void write_floats(const fs::path& path, const std::vector<float>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// Stops at the first read that cannot fill a whole float. A file that does not exist gives an
// empty vector, which expect_close then reports as a size mismatch.
std::vector<float> read_floats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> values;
    for (float v; in.read(reinterpret_cast<char*>(&v), sizeof v);) values.push_back(v);
    return values;
}

// The allowed error is absolute plus relative: abs_tol 1e-4 allows 1e-4 around a wanted 0 and 2e-4
// around a wanted 1. The sizes are compared first because the loop indexes both vectors. A failed
// ASSERT leaves this helper but not the calling test, which goes on to its next comparison.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, double abs_tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], abs_tol + abs_tol * std::fabs(want[i])) << what << " element " << i;
}

TEST(SortformerConfig, DefaultsFromAFileWithoutKeys) {
    const fs::path dir = runtime_test::scratch_dir();
    GgufBuilder b;
    b.write((dir / "empty.gguf").string());
    ggml_runtime::GGUFLoader loader((dir / "empty.gguf").string());
    const SortformerModelConfig c = read_sortformer_config(loader);
    // Comparing whole vectors makes one failure print all the values side by side.
    EXPECT_EQ(std::vector<int>({c.encoder.d_model, c.encoder.n_layers, c.encoder.n_heads, c.encoder.d_ff,
                                c.encoder.conv_kernel_size, c.encoder.subsampling_factor,
                                c.encoder.subsampling_conv_channels, c.encoder.feat_in, c.encoder.pos_emb_max_len}),
              std::vector<int>({512, 17, 8, 2048, 9, 8, 256, 128, 5000}));
    EXPECT_TRUE(c.encoder.xscaling);
    EXPECT_TRUE(c.encoder.use_bias);
    EXPECT_EQ(c.encoder.conv_norm, ConvNorm::BatchNorm);
    EXPECT_EQ(c.encoder.conv_context, ConvContext::Symmetric);
    EXPECT_EQ(c.encoder.cache_mode, CacheMode::Disabled);
    EXPECT_EQ(std::vector<int>({c.transformer.n_layers, c.transformer.hidden_size, c.transformer.inner_size,
                                c.transformer.n_heads}),
              std::vector<int>({18, 192, 768, 8}));
    EXPECT_EQ(c.num_speakers, 4);
    EXPECT_EQ(c.scoring.spkcache_sil_frames_per_spk, 3);
    EXPECT_FLOAT_EQ(c.scoring.pred_score_threshold, 0.25f);
    EXPECT_FLOAT_EQ(c.scoring.min_pos_scores_rate, 0.5f);
    EXPECT_EQ(c.sample_rate, 16000);
    EXPECT_EQ(c.n_fft, 512);
    EXPECT_EQ(c.features, 128);
    // The expected value widens 0.01f rather than writing 0.01: the two differ by far more than
    // the few units in the last place that EXPECT_DOUBLE_EQ tolerates.
    EXPECT_DOUBLE_EQ(c.seconds_per_frame(), 8 * static_cast<double>(0.01f));
    // 0.01 s at 16000 samples per second is 160 samples.
    EXPECT_EQ(c.hop(), 160);
    EXPECT_FLOAT_EQ(c.log_zero_guard, 5.9604645e-8f);
}

TEST(SortformerConfig, VariantsAndRefusals) {
    struct Case {
        std::string name;
        std::function<void(GgufBuilder&)> edit;
        std::string error;  // a part of the message; empty: loads
    };
    // Each case changes one key of an otherwise valid tiny model. The numbers are picked to break
    // one relation: 3 and 5 heads do not divide a width of 16, 8 features do not match an encoder
    // input of 16, and a stride of 0 gives no hop.
    const std::vector<Case> cases = {
        {"layer_norm selects layer norm", [](GgufBuilder& b) { b.set_string("sortformer.encoder.conv_norm", "layer_norm"); }, ""},
        {"LayerNorm means batch norm", [](GgufBuilder& b) { b.set_string("sortformer.encoder.conv_norm", "LayerNorm"); }, ""},
        {"pre-norm transformer", [](GgufBuilder& b) { b.set_bool("sortformer.transformer.pre_ln", true); },
         "sortformer: pre_ln transformer variant is not supported"},
        {"heads not dividing the encoder", [](GgufBuilder& b) { b.set_u32("sortformer.encoder.n_heads", 3); },
         "sortformer.encoder.d_model"},
        {"heads not dividing the transformer", [](GgufBuilder& b) { b.set_u32("sortformer.transformer.n_heads", 5); },
         "sortformer.transformer.hidden_size"},
        {"no speakers", [](GgufBuilder& b) { b.set_u32("sortformer.num_speakers", 0); }, "sortformer.num_speakers"},
        {"features other than the encoder's input", [](GgufBuilder& b) { b.set_u32("sortformer.preprocessor.features", 8); },
         "sortformer.preprocessor.features"},
        {"no hop", [](GgufBuilder& b) { b.set_f32("sortformer.preprocessor.window_stride", 0.0f); },
         "sortformer.preprocessor.window_stride"},
    };
    const fs::path dir = runtime_test::scratch_dir();
    for (const auto& c : cases) {
        GgufBuilder builder(21);
        TinySortformer{}.build(builder);
        c.edit(builder);
        const std::string path = (dir / "variant.gguf").string();
        builder.write(path);
        ggml_runtime::GGUFLoader loader(path);
        // Accepted variants are checked on the configuration alone; refusals go through the
        // model's constructor.
        if (c.error.empty()) {
            const SortformerModelConfig config = read_sortformer_config(loader);
            // The expected norm follows from the case's name, and the match is case-sensitive:
            // "layer_norm selects..." expects LayerNorm, "LayerNorm means..." expects BatchNorm.
            // Renaming a case can therefore change what it expects.
            EXPECT_EQ(config.encoder.conv_norm, c.name.starts_with("layer_norm") ? ConvNorm::LayerNorm : ConvNorm::BatchNorm);
            continue;
        }
        try {
            SortformerModel model(runtime_test::cpu_backend(), path, unbatched());
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
            // A message that names a metadata key must also name the file. The pre_ln refusal
            // starts with "sortformer:" and a colon, so it is exempt.
            if (c.error.starts_with("sortformer.")) {
                EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
            }
        }
    }
}

TEST(SortformerModel, SubsampledLengthRoundsUpEachHalving) {
    const fs::path dir = runtime_test::scratch_dir();
    SortformerModel model(runtime_test::cpu_backend(), TinySortformer{}.write(dir), unbatched());
    // Three halvings, each rounded up: 9 gives 5, 3, 2, and 100 gives 50, 25, 13. Dividing by 8
    // and rounding down would give 1 and 12.
    for (const auto& [in, out] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {1, 1}, {8, 1}, {9, 2}, {100, 13}, {160, 20}})
        EXPECT_EQ(model.subsampled_len(in), out) << in;
    // Asking for lengths runs no batch.
    EXPECT_EQ(model.batch_metrics().items, 0u);
}

// Builds an input with 16 values per frame in each part: mel features for the new chunk,
// embeddings for the cache and the FIFO. The frame counts travel beside the data and have to agree
// with its size; the last test breaks exactly that.
SortformerModel::Request request(int mel_frames, int cache, int fifo, uint64_t seed) {
    SortformerModel::Request r;
    r.mel = GgufBuilder::random_values(seed, "mel", static_cast<size_t>(16 * mel_frames), 1.0f);
    r.cache = GgufBuilder::random_values(seed, "cache", static_cast<size_t>(16 * cache), 1.0f);
    r.fifo = GgufBuilder::random_values(seed, "fifo", static_cast<size_t>(16 * fifo), 1.0f);
    r.cache_frames = cache;
    r.fifo_frames = fifo;
    return r;
}

TEST(SortformerGraph, PaddedBatchMatchesTheReferenceAndSingleRuns) {
    const fs::path dir = runtime_test::scratch_dir();
    SortformerModel model(runtime_test::cpu_backend(), TinySortformer{}.write(dir, true), unbatched());
    const int K = 40;  // 5 encoder frames
    // States of 240 (cache 160 + FIFO 80) and 100 frames, and a stream without any.
    const std::vector<SortformerModel::Request> requests = {request(K, 160, 80, 1), request(K, 60, 40, 2),
                                                            request(K, 0, 0, 3)};
    // execute() takes its batch by move, and the requests are needed again for the reference's
    // files and the single runs.
    auto batch = requests;
    const auto outputs = model.execute(K, std::move(batch));
    ASSERT_EQ(outputs.size(), 3u);
    // Cache plus FIFO frames of each request, in the same order as above.
    const std::vector<int> state_frames = {240, 100, 0};

    // The reference does not read the GGUF file's settings from here but gets them spelled out, so
    // they have to describe the same network as TinySortformer.
    std::string json = "{\"cfg\":{\"d_model\":16,\"n_heads\":2,\"kernel\":3,\"factor\":8,\"n_layers\":2,\"feat_in\":16,"
                       "\"xscaling\":true,\"layer_norm_conv\":false,\"causal\":false,\"offline_left\":-1,"
                       "\"offline_right\":-1,\"chunked_limited\":false},\"t_layers\":2,\"t_heads\":2,\"requests\":[";
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        write_floats(dir / ("mel_" + std::to_string(i) + ".f32"), r.mel);
        // The reference takes the state as one block, cache first and FIFO after it. A stream
        // without state is passed as null.
        std::vector<float> state = r.cache;
        state.insert(state.end(), r.fifo.begin(), r.fifo.end());
        write_floats(dir / ("state_" + std::to_string(i) + ".f32"), state);
        json += (i ? "," : "") + std::string("{\"mel\":\"mel_") + std::to_string(i) + ".f32\",\"frames\":" +
                std::to_string(K) + ",\"state\":" +
                (state.empty() ? std::string("null") : "\"state_" + std::to_string(i) + ".f32\"") +
                ",\"state_frames\":" + std::to_string(state_frames[i]) + "}";
    }
    std::ofstream(dir / "case.json") << json << "]}";
    const std::string command = "/usr/bin/python3 " + std::string(std::getenv("QUILLORY_SOURCE_DIR")) +
                                "/engine/tests/reference/sortformer.py " + dir.string();
    // The script leaves probs_ and emb_ files for each request in the same directory. A failed run
    // stops the test here, before anything is compared.
    ASSERT_EQ(std::system(command.c_str()), 0);

    const double tol = engine_test::tolerance("sortformer_probability_abs");
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "request " << i);
        // Probabilities cover the state and the chunk, 245 frames for the first request, while
        // chunk_frames counts the 5 new ones.
        EXPECT_EQ(outputs[i].frames, state_frames[i] + 5);
        EXPECT_EQ(outputs[i].chunk_frames, 5);
        expect_close(outputs[i].probs, read_floats(dir / ("probs_" + std::to_string(i) + ".f32")), tol, "probabilities");
        expect_close(outputs[i].chunk_embeddings, read_floats(dir / ("emb_" + std::to_string(i) + ".f32")),
                     engine_test::tolerance("sortformer_embedding_abs"), "embeddings");
        // The same request alone: no padding, no masks.
        const auto& r = requests[i];
        // Comparing with a single run separates the two causes of a mismatch: if this holds and
        // the reference check fails, the padding and masks are not to blame.
        const auto alone = model.run_chunk(r.mel.data(), K, r.cache.data(), r.cache_frames, r.fifo.data(), r.fifo_frames);
        expect_close(outputs[i].probs, alone.probs, 1e-4, "batched against alone");
        expect_close(outputs[i].chunk_embeddings, alone.chunk_embeddings, 1e-5, "batched embeddings against alone");
    }
}

TEST(SortformerGraph, IncompatibleRequestsFailTheWholeBatch) {
    const fs::path dir = runtime_test::scratch_dir();
    SortformerModel model(runtime_test::cpu_backend(), TinySortformer{}.write(dir), unbatched());
    auto bad = request(16, 3, 2, 4);
    // One float too many: the cache now holds 49 values while cache_frames still says 3, which
    // calls for 48.
    bad.cache.push_back(0.0f);
    // The valid request comes first, so the test also shows that it gets no result of its own when
    // its neighbour is refused.
    std::vector<SortformerModel::Request> batch = {request(16, 3, 2, 5), bad};
    try {
        model.execute(16, std::move(batch));
        ADD_FAILURE() << "ran";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sortformer batch contains incompatible inputs");
    }
}

}  // namespace
