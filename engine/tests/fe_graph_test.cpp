// The graph path of the mel front-end. There is no GPU here, so the graph
// runs on ggml's CPU backend, named as the manager's GPU backend: the graph
// and its batching are what is under test, and they must give the CPU
// front-end's features.
#include "asr/features/fe.h"
#include "engine_test_support.h"
#include "runtime/ggml/backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace {

using tessaro::asr::BatchingConfig;
using tessaro::asr::MelSpecConfig;
using tessaro::asr::MelSpectrogramExtractor;

// A CPU-only manager whose CPU backend stands in for the GPU backend.
ggml_runtime::BackendManager &graph_backend() {
    // One manager serves all the tests of the process, and the extractors hold on to its address,
    // so it has to outlive them.
    static ggml_runtime::BackendManager manager(ggml_runtime::BackendManager::Options{false, 0});
    // The static makes this assignment run once. It only adds a second handle to the last entry of
    // the list, and it must happen before an extractor is given the manager.
    static const bool named = (manager.gpu_backend = manager.backends.back()) != nullptr;
    EXPECT_TRUE(named);
    return manager;
}

// The same length and seed give the same samples within one build, so a test can rebuild an input
// later instead of keeping it.
std::vector<float> signal(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = 0.5f * std::sin(0.07f * static_cast<float>(i)) * std::cos(0.001f * static_cast<float>(i)) + noise(rng);
    return x;
}

// Checks two limits: the largest difference catches a single bad value, the mean catches a small
// drift spread over all of them. The size assertion leaves only this helper, so the calling test
// goes on after it fails.
void expect_close(const std::vector<float> &graph, const std::vector<float> &cpu, bool normalized) {
    ASSERT_EQ(graph.size(), cpu.size());
    // Prefix of the tolerance names: normalised features look up mel_graph_normalized_max_abs and
    // mel_graph_normalized_mean_abs.
    const std::string kind = normalized ? "mel_graph_normalized" : "mel_graph_log";
    double worst = 0, total = 0;
    for (size_t i = 0; i < graph.size(); ++i) {
        const double d = std::fabs(double(graph[i]) - cpu[i]);
        worst = std::max(worst, d);
        total += d;
    }
    EXPECT_LE(worst, engine_test::tolerance(kind + "_max_abs"));
    // The lower bound of 1 avoids dividing zero by zero when both vectors are empty.
    EXPECT_LE(total / double(std::max<size_t>(graph.size(), 1)), engine_test::tolerance(kind + "_mean_abs"));
}

TEST(MelGraph, GraphFeaturesMatchTheCpuFrontEnd) {
    struct Case {
        size_t n;
        bool center, normalize, center_window;
    };
    // At a hop of 160 samples, 16000 and 8000 are whole hops, while 12345, 7777 and 1000 leave 25,
    // 97 and 40 samples over.
    const Case cases[] = {{16000, true, true, false}, {12345, true, false, false}, {8000, false, false, false},
                          {7777, true, true, true},   {1000, false, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " center=" << c.center << " normalize=" << c.normalize
                                        << " center_window=" << c.center_window);
        MelSpecConfig config;
        config.center_window = c.center_window;
        const MelSpectrogramExtractor cpu(config);
        const MelSpectrogramExtractor graph(config, &graph_backend());
        // Without these two checks the comparison could pass with both extractors on the same
        // path.
        ASSERT_TRUE(graph.has_gpu_path());
        ASSERT_FALSE(cpu.has_gpu_path());
        const auto x = signal(c.n, static_cast<uint32_t>(c.n));
        std::vector<float> a, b;
        int32_t frames_graph = 0, frames_cpu = 0;
        graph.compute(x.data(), x.size(), a, frames_graph, c.center, c.normalize);
        cpu.compute(x.data(), x.size(), b, frames_cpu, c.center, c.normalize);
        ASSERT_EQ(frames_graph, frames_cpu);
        expect_close(a, b, c.normalize);
    }
}

TEST(MelGraph, FrameCountDiffersFromTheCpuOnlyWhereTheRowIsOneSampleLonger) {
    const MelSpectrogramExtractor graph(MelSpecConfig{}, &graph_backend());
    const auto x = signal(400, 3);
    std::vector<float> out;
    int32_t n_frames = 0;
    // By the centred rule 159 samples give 159 / 160 + 1 = 1 frame; one sample more in the row
    // makes it 160 / 160 + 1 = 2.
    graph.compute(x.data(), 159, out, n_frames, true, true);
    EXPECT_EQ(n_frames, 2);  // the CPU path gives 1
    ASSERT_EQ(out.size(), 160u);
    for (const float v : out) EXPECT_EQ(v, 0.0f);  // nothing valid: normalised to zeros

    graph.compute(x.data(), 96, out, n_frames, false, false);
    EXPECT_EQ(n_frames, 1);  // uncentred 96 samples: the CPU path gives none
    // One sample fewer than the call before is the other side of the boundary. The vector still
    // holds that call's row, so the check for empty also shows that old output is cleared.
    graph.compute(x.data(), 95, out, n_frames, false, false);
    EXPECT_EQ(n_frames, 0);
    EXPECT_TRUE(out.empty());

    // A null pointer goes with a length of zero. The single frame holds the log guard, ln(2^-24).
    graph.compute(nullptr, 0, out, n_frames, true, false);  // empty input stays on the CPU
    ASSERT_EQ(n_frames, 1);
    EXPECT_NEAR(out[0], -16.635532f, 1e-5f);
}

TEST(MelGraph, BatchesRefuseMixedInputsAndKeepRequestOrder) {
    const MelSpectrogramExtractor graph(MelSpecConfig{}, &graph_backend());
    std::vector<MelSpectrogramExtractor::BatchRequest> mixed;
    mixed.push_back({signal(16000, 1), true, true});
    // The flags match and only the length differs, by one sample, which is enough to make the
    // batch incompatible.
    mixed.push_back({signal(16001, 2), true, true});
    try {
        graph.compute_gpu_batch_via_session(std::move(mixed));
        // Reached only if nothing was thrown; without it a batch that was wrongly accepted would
        // pass.
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "GPU frontend batch contains incompatible inputs");
    }
    EXPECT_TRUE(graph.compute_gpu_batch_via_session({}).empty());

    std::vector<MelSpectrogramExtractor::BatchRequest> batch;
    // Each seed gives different noise, so results handed back in the wrong order can be told
    // apart.
    for (uint32_t seed = 1; seed <= 3; ++seed) batch.push_back({signal(4000, seed), true, false});
    const auto results = graph.compute_gpu_batch_via_session(std::move(batch));
    ASSERT_EQ(results.size(), 3u);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const auto x = signal(4000, seed);
        std::vector<float> single;
        int32_t n_frames = 0;
        graph.compute_gpu_via_session(x.data(), x.size(), single, n_frames, true, false);
        EXPECT_EQ(results[seed - 1].n_frames, n_frames);
        // The reference here is a single run on the graph, not the CPU path, so the check isolates
        // what batching changes.
        expect_close(results[seed - 1].features, single, false);
    }
}

TEST(MelGraph, StreamsOfEqualLengthShareOneGraphRun) {
    BatchingConfig batching;
    batching.enabled = true;
    batching.max_batch = 4;
    // Five seconds, so that four threads that start at different moments can still meet in one
    // batch.
    batching.max_wait_us = 5000000;
    const MelSpectrogramExtractor graph(MelSpecConfig{}, &graph_backend(), batching);
    const MelSpectrogramExtractor cpu(MelSpecConfig{});
    // Sized before the threads start: each one writes only its own element and the outer vector
    // never reallocates, so no lock is needed.
    std::vector<std::vector<float>> outputs(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // Every thread sets the target itself, before its own call to compute.
            tessaro::asr::g_batch_cohort_target = 4;
            const auto x = signal(3200, static_cast<uint32_t>(10 + i));
            int32_t n_frames = 0;
            graph.compute(x.data(), x.size(), outputs[static_cast<size_t>(i)], n_frames, true, true);
        });
    // The metrics and outputs may be read only after all the threads have finished.
    for (auto &t : threads) t.join();
    const auto metrics = graph.batch_metrics();
    EXPECT_EQ(metrics.max_batch_seen, 4u);
    // Together with the largest batch of 4 this shows that all four requests went through one run,
    // not a full batch plus stragglers.
    EXPECT_EQ(metrics.batches, 1u);
    for (int i = 0; i < 4; ++i) {
        const auto x = signal(3200, static_cast<uint32_t>(10 + i));
        std::vector<float> expected;
        int32_t n_frames = 0;
        cpu.compute(x.data(), x.size(), expected, n_frames, true, true);
        expect_close(outputs[static_cast<size_t>(i)], expected, true);
    }

    // No batching config is passed here, and the counters must then read as zero.
    const MelSpectrogramExtractor unbatched(MelSpecConfig{}, &graph_backend());
    const auto zero = unbatched.batch_metrics();
    EXPECT_EQ(zero.items, 0u);
    EXPECT_EQ(zero.batches, 0u);
    EXPECT_EQ(zero.max_batch_seen, 0u);
}

TEST(MelGraph, SetMelBasisReachesTheGraph) {
    MelSpectrogramExtractor graph(MelSpecConfig{}, &graph_backend());
    MelSpectrogramExtractor cpu(MelSpecConfig{});
    std::vector<float> bank(80 * 257, 0.0f);
    // Band m takes bin 2m alone, so band 3 sets index 3 * 257 + 6 = 777. The highest bin used is
    // 158 of 257.
    for (int m = 0; m < 80; ++m) bank[static_cast<size_t>(m * 257 + 2 * m)] = 1.0f;
    graph.set_mel_basis(bank.data(), 80, 257);
    cpu.set_mel_basis(bank.data(), 80, 257);
    // The swapped shape has the same number of elements, so only the dimensions can give it away.
    // The comparison below also shows that the refused call left the bank just set in place.
    EXPECT_THROW(graph.set_mel_basis(bank.data(), 257, 80), std::runtime_error);
    const auto x = signal(4000, 5);
    std::vector<float> a, b;
    int32_t na = 0, nb = 0;
    graph.compute(x.data(), x.size(), a, na, true, false);
    cpu.compute(x.data(), x.size(), b, nb, true, false);
    ASSERT_EQ(na, nb);
    expect_close(a, b, false);
}

}  // namespace
