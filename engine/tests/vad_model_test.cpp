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

// A function-local static is built on first use and lives until the program ends, so it outlives
// the models that the tests create on it. All tests share this one manager.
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
    // The fixed seed gives every model written here the same weights for the same dimensions, so
    // results from separately written files stay reproducible.
    tm::GgufBuilder builder(42);
    tm::KindOptions options;
    options.dims = std::move(dims);
    tm::build_model(*tm::find_model_kind("vad"), options, builder);
    const auto path = (dir() / (name + ".gguf")).string();
    builder.write(path);
    // reference_probabilities looks for the weights under this name, so a test that calls it must
    // have written its model with `dump` set.
    if (dump) builder.dump_weights((dir() / (name + ".weights")).string());
    return path;
}

// Makes a sine with noise whose loudness switches every 2048 samples, which is four windows of
// 512: windows 0 to 3 are quiet, 4 to 7 loud, and so on. The same arguments give the same samples,
// so a test can regenerate a stream instead of keeping it.
std::vector<float> stream_audio(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    // The seed also picks the pitch: seed 1 gives 0.04 radians per sample and seed 2 gives 0.05.
    // Seeds that differ by a multiple of 5 share a pitch and differ only in the noise.
    const float freq = 0.03f + 0.01f * static_cast<float>(seed % 5);
    for (size_t i = 0; i < n; ++i) {
        const float envelope = (i / 2048) % 2 ? 0.6f : 0.02f;  // bursts and pauses
        x[i] = envelope * std::sin(freq * static_cast<float>(i)) + noise(rng);
    }
    return x;
}

// Runs the Python reference on the same windows, passing raw 32-bit floats through files. `tag`
// keeps the files of two streams of one model apart.
std::vector<float> reference_probabilities(const std::string &model, const std::string &tag,
                                          const std::vector<float> &windows) {
    const auto in = dir() / (model + "." + tag + ".windows.f32");
    const auto out = dir() / (model + "." + tag + ".probs.f32");
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before the script reads it.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char *>(windows.data()), static_cast<std::streamsize>(windows.size() * 4));
    const auto script = engine_test::source_dir() / "engine/tests/reference/vad_reference.py";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + (dir() / (model + ".weights")).string() +
                                "' '" + in.string() + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out, std::ios::binary);
    // One probability per window of 512 samples. The vector starts as zeros, so entries that a
    // short or missing file does not supply stay 0.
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
    // Leftover samples must carry over between feeds. 700 samples give one window and leave 188;
    // adding 3000 gives six more and leaves 116; adding 100 makes 216, which completes none. The
    // next feeds give 5 and 1 windows, and the last gives 10, for 23 in total.
    const size_t chunks[] = {700, 3000, 100, 2560, 512, 5000};
    size_t pos = 0;
    for (size_t i = 0; pos < audio_a.size(); ++i) {
        // The last chunk is cut to what remains: 6872 samples are gone by then, so 4904 of the
        // 5000 are taken.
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
        // The bounds start at the opposite ends of the probability range, so the first window
        // replaces both.
        float lo = 1, hi = 0;
        for (size_t w = 0; w < expected.size(); ++w) {
            EXPECT_NEAR((*probs)[w], expected[w], tol) << "window " << w;
            lo = std::min(lo, expected[w]), hi = std::max(hi, expected[w]);
        }
        // Agreement alone would also hold for two flat outputs. A spread in the reference shows
        // that the audio exercises the network.
        EXPECT_GT(hi - lo, 0.01f) << "the probabilities should follow the bursts of the audio";
    }
}

// Probabilities of `windows` windows of `audio` through a fresh detector.
std::vector<float> run_detector(SileroVad &vad, const std::vector<float> &audio) {
    // The detector is not reset here, so a second call on it continues from the state the first
    // one left. The slot test uses this to show that old state changes the result.
    std::vector<float> probs;
    vad.feed_audio(audio.data(), audio.size(), probs);
    return probs;
}

TEST(SileroVadModel, SlotsRunOutAndAReusedSlotStartsFromAZeroState) {
    const auto path = write_vad_model("slots");
    BatchingConfig batching;
    batching.state_slots = 16;
    auto model = std::make_shared<SileroVadModel>(cpu_backend(), path, batching);
    const auto audio = stream_audio(4 * 512, 3);

    std::vector<std::unique_ptr<SileroVad>> detectors;
    // These detectors take all 16 slots, so the next one has nowhere to keep its state and its
    // constructor must throw.
    for (int i = 0; i < 16; ++i) detectors.push_back(std::make_unique<SileroVad>(model));
    try {
        SileroVad extra(model);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "SileroVadModel: recurrent-state arena is full");
    }

    // Slot 5 carries state from its audio; its next holder must not see it.
    const auto fresh = run_detector(*detectors[0], audio);
    run_detector(*detectors[5], stream_audio(6 * 512, 4));
    // This resets the unique_ptr and so destroys the detector, which frees its slot. The
    // `->reset()` further down is the detector's own method and keeps the slot.
    detectors[5].reset();
    SileroVadModel::State state = model->make_state();
    // Slot 5 is the only free one, so the new state has to receive it. The flag marks that the old
    // contents are still to be cleared, which the first infer call does.
    EXPECT_EQ(state.slot, 5);
    EXPECT_TRUE(state.needs_zero);
    std::vector<float> probs;
    model->infer(state, audio.data(), 4, probs);
    EXPECT_FALSE(state.needs_zero);
    // Exact equality is expected because both paths run the same four windows from a zero state;
    // any trace of the earlier audio would change the values.
    EXPECT_EQ(probs, fresh);

    // A detector's reset clears its state at once.
    const auto second = run_detector(*detectors[0], audio);
    // Detector 0 still carries the state of its first pass, so the same audio gives different
    // probabilities until it is reset.
    EXPECT_NE(second, fresh);
    detectors[0]->reset();
    EXPECT_EQ(run_detector(*detectors[0], audio), fresh);

    // Moving a state hands over its slot; the moved-from handle is empty.
    SileroVadModel::State moved = std::move(state);
    EXPECT_EQ(moved.slot, 5);
    EXPECT_EQ(state.slot, -1);
    EXPECT_EQ(state.model, nullptr);
    EXPECT_THROW(model->infer(state, audio.data(), 1, probs), std::invalid_argument);
}

TEST(SileroVadModel, RefusesForeignStatesAndEmptyBatches) {
    const auto path = write_vad_model("refusals");
    // Both models come from one file and have the same weights and shapes, so a state can be
    // refused only for belonging to the other model.
    SileroVadModel one(cpu_backend(), path, BatchingConfig{});
    SileroVadModel other(cpu_backend(), path, BatchingConfig{});
    auto state = one.make_state();
    const std::vector<float> window(512, 0.1f);
    std::vector<float> probs;
    try {
        other.infer(state, window.data(), 1, probs);
        FAIL();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "SileroVadModel::infer: foreign or invalid state");
    }
    try {
        other.reset_state(state);
        FAIL();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "SileroVadModel::reset_state: foreign or invalid state");
    }
    // Set explicitly so that the check in the loop below has a known starting value.
    state.needs_zero = true;
    // The two cases are a valid pointer with no windows and a null pointer with one window. Both
    // must give the same message.
    for (const auto &[data, count] : {std::pair{window.data(), 0}, std::pair{static_cast<const float *>(nullptr), 1}}) {
        try {
            one.infer(state, data, count, probs);
            FAIL();
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "SileroVadModel::infer: empty window batch");
        }
        // A refused call must leave the flag set. If it were cleared without a run, the next run
        // would start from whatever the slot held before.
        EXPECT_TRUE(state.needs_zero);
    }
    EXPECT_THROW(SileroVad(std::shared_ptr<SileroVadModel>{}), std::invalid_argument);
}

TEST(SileroVadModel, LoaderRefusesOtherArchitecturesAndBrokenGeometry) {
    // Another architecture, named in the message with the path.
    tm::GgufBuilder asr(1);
    // The file holds this key and no tensors, so the architecture has to be checked before any
    // tensor is needed for this message to appear.
    asr.set_string("general.architecture", "asr");
    const auto asr_path = (dir() / "asr.gguf").string();
    asr.write(asr_path);
    try {
        SileroVadModel model(cpu_backend(), asr_path, BatchingConfig{});
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "SileroVad: '" + asr_path +
                                             "' has general.architecture='asr', expected 'vad'. Convert via convert_model.");
    }

    // Without any vad.* key the defaults apply.
    SileroVadModel defaults(cpu_backend(), write_vad_model("no_keys", {{"metadata", 0}}), BatchingConfig{});
    EXPECT_EQ(defaults.get_config().lstm_hidden_size, 128);
    EXPECT_EQ(defaults.get_config().n_encoder_layers, 4);
    auto state = defaults.make_state();
    std::vector<float> probs;
    const auto audio = stream_audio(512, 9);
    // Running one window shows that the default geometry fits the tensors in the file, beyond the
    // two config values above.
    defaults.infer(state, audio.data(), 1, probs);
    ASSERT_EQ(probs.size(), 1u);
    EXPECT_GT(probs[0], 0.0f);
    EXPECT_LT(probs[0], 1.0f);

    // More encoder layers than the network has is refused, not run.
    tm::GgufBuilder deep(1);
    tm::KindOptions options;
    tm::build_model(*tm::find_model_kind("vad"), options, deep);
    // Set after the model is built, so the tensors are still those of the ordinary network while
    // the key claims five layers.
    deep.set_u32("vad.n_encoder_layers", 5);
    const auto deep_path = (dir() / "deep.gguf").string();
    deep.write(deep_path);
    try {
        SileroVadModel model(cpu_backend(), deep_path, BatchingConfig{});
        FAIL();
    } catch (const std::runtime_error &e) {
        // Only the key and its value are looked for, which leaves the rest of the message free to
        // change.
        EXPECT_NE(std::string(e.what()).find("vad.n_encoder_layers=5"), std::string::npos) << e.what();
    }
}

TEST(SileroVadModel, StreamsShareBatchesOnlyWithTheSameWindowCount) {
    const auto path = write_vad_model("batched");
    const auto unbatched_model = std::make_shared<SileroVadModel>(cpu_backend(), path, BatchingConfig{});
    BatchingConfig batching;
    batching.enabled = true;
    // The cap is above the two streams used here, so it cannot be what splits them.
    batching.max_batch = 4;
    // Five seconds gives the second thread time to arrive even on a slow machine, so that both
    // requests can meet in one batch.
    batching.max_wait_us = 5000000;
    auto model = std::make_shared<SileroVadModel>(cpu_backend(), path, batching);

    // Two streams with 3 windows each share a run and get what they would get alone.
    std::vector<std::vector<float>> results(2);
    {
        SileroVad a(model), b(model);
        std::vector<std::thread> threads;
        SileroVad *detectors[] = {&a, &b};
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                // The hint is set inside the thread that runs the detector, before its first
                // request.
                tessaro::asr::g_batch_cohort_target = 2;
                results[static_cast<size_t>(i)] = run_detector(*detectors[i], stream_audio(3 * 512, 20 + i));
            });
        // Both threads must finish before the detectors they use go out of scope and before the
        // results and metrics are read.
        for (auto &t : threads) t.join();
    }
    EXPECT_EQ(model->batch_metrics().max_batch_seen, 2u);
    // Three windows fit in one model call, so two streams that share it count as a single batch.
    EXPECT_EQ(model->batch_metrics().batches, 1u);
    for (int i = 0; i < 2; ++i) {
        SileroVad alone(unbatched_model);
        const auto expected = run_detector(alone, stream_audio(3 * 512, 20 + i));
        ASSERT_EQ(results[static_cast<size_t>(i)].size(), 3u);
        // A small tolerance is used instead of equality, since batched arithmetic may round
        // differently from a run with one stream.
        for (size_t w = 0; w < 3; ++w) EXPECT_NEAR(results[static_cast<size_t>(i)][w], expected[w], 1e-5f);
    }

    // 3 and 5 windows never share a batch, whatever the cohort hint says.
    batching.max_wait_us = 20000;
    auto mixed = std::make_shared<SileroVadModel>(cpu_backend(), path, batching);
    {
        SileroVad a(mixed), b(mixed);
        std::thread ta([&] {
            tessaro::asr::g_batch_cohort_target = 2;
            run_detector(a, stream_audio(3 * 512, 30));
        });
        std::thread tb([&] {
            tessaro::asr::g_batch_cohort_target = 2;
            run_detector(b, stream_audio(5 * 512, 31));
        });
        ta.join();
        tb.join();
    }
    EXPECT_EQ(mixed->batch_metrics().batches, 2u);
    // Two batches with at most one stream in each show that the requests ran separately.
    EXPECT_EQ(mixed->batch_metrics().max_batch_seen, 1u);
}

TEST(SileroVadDetector, WindowsPendingSamplesAndFlush) {
    SileroVad vad(cpu_backend(), write_vad_model("detector"));
    const auto audio = stream_audio(700, 11);
    std::vector<float> probs;
    // 700 samples hold one window of 512 and leave 188 pending.
    EXPECT_EQ(vad.feed_audio(audio.data(), audio.size(), probs), 1);
    EXPECT_EQ(probs.size(), 1u);
    EXPECT_EQ(vad.pending_samples(), 188u);
    EXPECT_EQ(vad.flush(probs), 1);  // the 188 samples, zero-padded to a window
    EXPECT_EQ(probs.size(), 2u);
    EXPECT_EQ(vad.pending_samples(), 0u);
    // With nothing pending, flush must not run a window made only of padding.
    EXPECT_EQ(vad.flush(probs), 0);

    // Thirteen windows at once go to the model as 5 + 5 + 3.
    const auto longer = stream_audio(13 * 512 + 10, 12);
    probs.clear();
    EXPECT_EQ(vad.feed_audio(longer.data(), longer.size(), probs), 13);
    EXPECT_EQ(probs.size(), 13u);

    // observe_audio turns probabilities into the timeline.
    vad.reset();
    vad.observe_audio(longer.data(), longer.size());
    EXPECT_EQ(vad.get_windows_seen(), 13u);
    // The timeline counts steps of 160 samples, and integer division drops the partial one: 6656 /
    // 160 = 41.6 becomes 41.
    EXPECT_EQ(vad.get_timeline_end(), 13 * 512 / 160);
    vad.flush_timeline();
    // The 10 leftover samples are run as one more window, the fourteenth.
    EXPECT_EQ(vad.get_windows_seen(), 14u);
}

}  // namespace
