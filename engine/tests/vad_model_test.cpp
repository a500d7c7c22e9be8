// The voice-activity network run from a generated GGUF file: probabilities
// against an independent numpy reference, recurrent state per stream slot,
// batching across streams, and the refusals of the loader and the arena.
#include "asr/vad/silero_vad.h"
#include "engine_test_support.h"
#include "models/gguf_builder.h"
#include "models/model_kinds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace {

using tessaro::asr::BatchingConfig;
using tessaro::asr::SileroVad;
using tessaro::asr::SileroVadModel;
namespace tm = tessaro::testmodels;

ggml_runtime::BackendManager &cpu_backend() {
    static ggml_runtime::BackendManager manager(ggml_runtime::BackendManager::Options{false, 0});
    return manager;
}

std::filesystem::path dir() {
    return engine_test::scratch_dir("vad_model");
}

// Writes a "vad" model (and, when asked, its weights for the reference).
std::string write_vad_model(const std::string &name, std::map<std::string, int64_t> dims = {},
                            bool dump = false) {
    tm::GgufBuilder builder(42);
    tm::KindOptions options;
    options.dims = std::move(dims);
    tm::build_model(*tm::find_model_kind("vad"), options, builder);
    const auto path = (dir() / (name + ".gguf")).string();
    builder.write(path);
    if (dump) builder.dump_weights((dir() / (name + ".weights")).string());
    return path;
}

std::vector<float> stream_audio(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    const float freq = 0.03f + 0.01f * static_cast<float>(seed % 5);
    for (size_t i = 0; i < n; ++i) {
        const float envelope = (i / 2048) % 2 ? 0.6f : 0.02f;  // bursts and pauses
        x[i] = envelope * std::sin(freq * static_cast<float>(i)) + noise(rng);
    }
    return x;
}

std::vector<float> reference_probabilities(const std::string &model, const std::string &tag,
                                          const std::vector<float> &windows) {
    const auto in = dir() / (model + "." + tag + ".windows.f32");
    const auto out = dir() / (model + "." + tag + ".probs.f32");
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char *>(windows.data()), static_cast<std::streamsize>(windows.size() * 4));
    const auto script = engine_test::source_dir() / "engine/tests/reference/vad_reference.py";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + (dir() / (model + ".weights")).string() +
                                "' '" + in.string() + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out, std::ios::binary);
    std::vector<float> probs(windows.size() / 512);
    file.read(reinterpret_cast<char *>(probs.data()), static_cast<std::streamsize>(probs.size() * 4));
    return probs;
}

TEST(SileroVadModel, TwoInterleavedStreamsMatchTheNumpyReference) {
    const auto path = write_vad_model("reference", {}, true);
    auto model = std::make_shared<SileroVadModel>(cpu_backend(), path, BatchingConfig{});
    EXPECT_EQ(model->get_config().window_size, 512);
    SileroVad a(model), b(model);

    // 23 windows each, fed in chunks that do not line up with windows, with
    // the two streams taking turns so each must keep its own state.
    const auto audio_a = stream_audio(23 * 512, 1), audio_b = stream_audio(23 * 512, 2);
    std::vector<float> probs_a, probs_b;
    const size_t chunks[] = {700, 3000, 100, 2560, 512, 5000};
    size_t pos = 0;
    for (size_t i = 0; pos < audio_a.size(); ++i) {
        const size_t take = std::min(chunks[i % std::size(chunks)], audio_a.size() - pos);
        a.feed_audio(audio_a.data() + pos, take, probs_a);
        b.feed_audio(audio_b.data() + pos, take, probs_b);
        pos += take;
    }
    ASSERT_EQ(probs_a.size(), 23u);
    ASSERT_EQ(probs_b.size(), 23u);

    const double tol = engine_test::tolerance("vad_probability_abs");
    for (const auto &[audio, probs, name] : {std::tuple{&audio_a, &probs_a, "a"}, std::tuple{&audio_b, &probs_b, "b"}}) {
        SCOPED_TRACE(name);
        const auto expected = reference_probabilities("reference", name, *audio);
        ASSERT_EQ(expected.size(), probs->size());
        float lo = 1, hi = 0;
        for (size_t w = 0; w < expected.size(); ++w) {
            EXPECT_NEAR((*probs)[w], expected[w], tol) << "window " << w;
            lo = std::min(lo, expected[w]), hi = std::max(hi, expected[w]);
        }
        EXPECT_GT(hi - lo, 0.01f) << "the probabilities should follow the bursts of the audio";
    }
}

}  // namespace
