// Speed of transducer decoding at the head size of a 0.6-billion-parameter
// model (prediction network 2 x 640, joint 640, 1025 classes; random F16
// weights generated once into the build tree), over 10 s of projected
// encoder frames (125 frames of 80 ms) for 1 and 8 concurrent streams, with
// batching off and on. Random weights cannot be steered to a speech-like
// token rate, so each stream drives the model's decoder steps in the exact
// call pattern of the greedy decoders for one token every three frames:
// RNNT a prediction and a joint over the chunk's remaining frames per token
// (plus the closing all-blank joint of each chunk), TDT one fused step per
// token. Next to it, the cache-aware encoder's time for the same 10 s on one
// stream (the encoder bench's 0.6B causal model, generated when missing).
//
// usage: decoder_bench [--model-dir DIR] [--runs N] [--skip-encoder]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ggml.h>

#include "asr/decoder_batchers.h"
#include "asr/encoder/cache_aware_encoder.h"
#include "asr/model.h"
#include "bench_models.h"
#include "cli/options.h"
#include "runtime/ggml/backend.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tessaro::asr;

constexpr int kFrames = 125;        // 10 s of 80 ms encoder frames
// 125 frames make eight chunks of 14 and a last one of 13, nine in all.
constexpr int kChunk = 14;          // encoder frames per streaming chunk
constexpr int kTokenEvery = 3;      // one token every three frames

// The kind is part of the file name, so the rnnt and tdt models are kept side by side and neither
// replaces the other.
std::string ensure_head_model(const fs::path& dir, const std::string& kind) {
    tessaro::testmodels::KindOptions options;
    options.matrix_type = GGML_TYPE_F16;
    options.scale = 0.05f;
    // A small encoder: the frames given to the decoder are already projected.
    options.dims = {{"d_model", 64}, {"n_layers", 1}, {"n_heads", 2}, {"d_ff", 64}, {"features", 80},
                    {"vocab", 1024}, {"pred_embed", 640}, {"pred_hidden", 640}, {"pred_layers", 2}, {"joint_dim", 640}};
    return bench::ensure_generated(dir / ("transducer-head-0.6b-" + kind + "-f16.gguf"), kind, options, 3);
}

// Seconds and call counts by kind of step. Summed over streams that run at the same time, the
// seconds can exceed the wall time, so they serve for averages per call and not for throughput.
struct StepTimes {
    double predict_s = 0, joint_s = 0, fused_s = 0;
    uint64_t predict = 0, joint = 0, fused = 0;
    void add(const StepTimes& o) {
        predict_s += o.predict_s;
        joint_s += o.joint_s;
        fused_s += o.fused_s;
        predict += o.predict;
        joint += o.joint;
        fused += o.fused;
    }
};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One stream's 10 s in the greedy decoders' call pattern.
StepTimes decode_stream(RnntModel& m, const std::vector<float>& frames, int cohort) {
    // The cohort is the number of streams when batching is on and 1 when it is off. It goes back
    // to 0 before the function returns.
    g_batch_cohort_target = cohort;
    const RnntConfig& cfg = m.rnnt_config();
    const int j = cfg.joint_dim;
    // A model with a list of durations is driven as TDT, one without as RNNT.
    const bool tdt = !cfg.durations.empty();
    auto state = m.make_rnnt_stream_state();
    std::vector<int> labels(kChunk), durations(kChunk);
    StepTimes t;
    // Decoding starts from the blank label, as no token has come yet. The bank then alternates
    // between 0 and 1 with each token, and both carry over from chunk to chunk.
    int bank = 0, label = cfg.blank_id;
    for (int first = 0; first < kFrames; first += kChunk) {
        const int n = std::min(kChunk, kFrames - first);
        m.begin_decode_step();
        // Tokens fall on multiples of three counted over the whole utterance, so h starts at the
        // first such frame in this chunk. For first = 14, 14 % 3 is 2 and h starts at 1, which is
        // frame 15; the outer modulo turns 3 into 0 when the chunk itself starts on a multiple.
        // Over 125 frames this gives 42 tokens.
        for (int h = (kTokenEvery - first % kTokenEvery) % kTokenEvery; h < n; h += kTokenEvery) {
            const float* at = frames.data() + static_cast<size_t>(first + h) * static_cast<size_t>(j);
            auto start = Clock::now();
            if (tdt) {
                int token = 0, duration = 0;
                // The token and duration that come back are not used: the fixed pattern decides
                // where the next step goes, whatever the random weights predict.
                m.predict_and_joint_tdt_argmax(*state, label, bank, at, j, &token, &duration);
                t.fused_s += since(start);
                ++t.fused;
            } else {
                m.predict_rnnt(*state, label, bank);
                t.predict_s += since(start);
                ++t.predict;
                start = Clock::now();
                // The joint covers this frame and the rest of the chunk, n - h frames, so early
                // tokens cost more than late ones. With n = 14 and h = 1 it scores 13. The labels
                // buffer holds kChunk entries, enough for the longest call.
                m.joint_argmax(*state, at, j, n - h, labels.data(), nullptr);
                t.joint_s += since(start);
                ++t.joint;
            }
            bank ^= 1;
            label = h % (cfg.vocab_size - 1);
        }
        if (!tdt) {  // the chunk's closing joint that finds only blanks
            const auto start = Clock::now();
            // Neither the bank nor the label changes after this prediction, so the next chunk's
            // first prediction is made with the same arguments. The nine closing pairs bring an
            // RNNT stream to 42 + 9 predictions and as many joints, 102 steps, against 42 for TDT.
            m.predict_rnnt(*state, label, bank);
            t.predict_s += since(start);
            ++t.predict;
            const auto joint_start = Clock::now();
            // This joint runs over all n frames from the chunk's start, not only over those after
            // the last token.
            m.joint_argmax(*state, frames.data() + static_cast<size_t>(first) * static_cast<size_t>(j), j, n,
                           labels.data(), nullptr);
            t.joint_s += since(joint_start);
            ++t.joint;
        }
        m.end_decode_step();
    }
    g_batch_cohort_target = 0;
    return t;
}

struct Run {
    double wall_s = 0;
    StepTimes steps;
};

// Runs the streams on one thread each, runs + 1 times, and keeps the fastest timed run. The step
// times come from that same run, so they belong to the wall time reported with them.
Run run_streams(RnntModel& m, int streams, bool batched, int runs) {
    const auto frames = tessaro::testmodels::GgufBuilder::random_values(
        5, "frames", static_cast<size_t>(kFrames) * static_cast<size_t>(m.rnnt_config().joint_dim), 1.0f);
    Run best;
    best.wall_s = 1e30;
    for (int r = 0; r <= runs; ++r) {  // the first run builds the graphs
        // Each thread writes only its own element, so no lock is needed; the elements are read
        // after the joins.
        std::vector<StepTimes> times(static_cast<size_t>(streams));
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        // The index is captured by value because the loop changes it while earlier threads may
        // still be starting. The threads share the model and the frames.
        for (int s = 0; s < streams; ++s)
            threads.emplace_back([&, s] { times[static_cast<size_t>(s)] = decode_stream(m, frames, batched ? streams : 1); });
        for (auto& t : threads) t.join();
        const double wall = since(start);
        if (r > 0 && wall < best.wall_s) {
            best.wall_s = wall;
            best.steps = {};
            for (const auto& t : times) best.steps.add(t);
        }
    }
    return best;
}

// Times one chunk of the encoder on a single stream and scales the best time to 10 s of audio.
double encoder_seconds(const std::string& path, ggml_runtime::BackendManager& backend, int runs) {
    EncoderConfig cfg;
    cfg.d_model = 1024;
    cfg.n_layers = 24;
    cfg.n_heads = 8;
    cfg.d_ff = 4096;
    cfg.feat_in = 128;
    ggml_runtime::GGUFLoader loader(path);
    BatchingConfig batching;
    batching.state_slots = 1;
    CacheAwareEncoder enc(backend, &loader, cfg, cfg.feat_in, nullptr, 0, batching);
    const int K = enc.chunk_frames(), W = cfg.train_left_ctx, mel = 121;
    auto state = enc.make_state();
    const auto features = tessaro::testmodels::GgufBuilder::random_values(9, "mel", static_cast<size_t>(cfg.feat_in * mel), 1.0f);
    // The mask has one entry for each of the W + K frames and the features hold mel frames; the
    // key below names the same two sizes, so they have to change together.
    const std::vector<float> mask(static_cast<size_t>(W + K), 0.0f);
    const CacheAwareEncoder::BatchKey key{mel, W + K, 0, false};
    auto chunk = [&] {
        // The requests are built anew for each call because run_batch takes them by move.
        std::vector<CacheAwareEncoder::BatchRequest> requests;
        requests.push_back({state.slot, 0, false, features, mask, {}});
        enc.run_batch(key, std::move(requests));
    };
    // One untimed call keeps first-use costs out of the figures.
    chunk();
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        chunk();
        best = std::min(best, since(start));
    }
    // Seconds of audio per chunk, at 10 ms a mel frame. If K were 7 and the subsampling factor 8,
    // a chunk would cover 0.56 s and its time would be multiplied by about 17.9.
    const double chunk_seconds = K * cfg.subsampling_factor * 0.01;
    return best * 10.0 / chunk_seconds;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path model_dir = TESSARO_BENCH_MODEL_DIR;
    int runs = 3;
    bool skip_encoder = false;
    tools::cli::Options options("decoder_bench",
                                "Transducer decoding at the head size of a 0.6B model for 1 and 8 streams, batching\n"
                                "off and on, beside the cache-aware encoder's time for the same audio. Generates its\n"
                                "models on the first run.");
    options.value("--model-dir", "DIR", "where the generated models are kept", model_dir)
            .value("--runs", "N", "timed runs of each", runs, 1)
            .flag("--skip-encoder", "leave the encoder's time out", skip_encoder);
    if (const auto end = options.parse(argc, argv)) return *end;
    // Installed before the backend is made, so that its start-up messages are filtered too.
    ggml_log_set([](ggml_log_level level, const char* text, void*) {
        if (level >= GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
    }, nullptr);
    ggml_runtime::BackendManager backend(ggml_runtime::BackendManager::Options{false, 0});

    // Zero means the encoder was not timed, and the closing lines then leave out the comparison
    // with it.
    double encoder_10s = 0;
    if (!skip_encoder) {
        encoder_10s = encoder_seconds(bench::ensure_fastconformer(model_dir, bench::fastconformer_config(), true, GGML_TYPE_F16), backend, runs);
        std::printf("cache-aware encoder (0.6B), one stream, 4 threads: %.1f ms per 10 s of audio\n\n", encoder_10s * 1e3);
    }
    std::printf("greedy decoding, head 2 x 640 LSTM, joint 640, 1025 classes, 10 s = %d frames, a token every %d "
                "frames, 4 threads\n",
                kFrames, kTokenEvery);
    std::printf("  head  streams  batching  ms/10s/stream  steps  steps/s  predict_us  joint_us  fused_us\n");
    for (const std::string kind : {"rnnt", "tdt"}) {
        const std::string path = ensure_head_model(model_dir, kind);
        double unbatched_8 = 0, batched_8 = 0, single = 0;
        for (const bool batched : {false, true}) {
            // The batching settings are given at load time, so the model is loaded again for each
            // of them.
            BatchingConfig batching;
            batching.enabled = batched;
            // Equal to the larger stream count below, so that one step of all eight streams fits
            // in one batch.
            batching.max_batch = 8;
            batching.max_wait_us = 2000;
            auto model = AsrModel::load(backend, path, batching);
            // The cast throws if the loaded model is not a transducer. The reference is valid only
            // as long as model lives.
            auto& m = dynamic_cast<RnntModel&>(*model);
            for (const int streams : {1, 8}) {
                const Run r = run_streams(m, streams, batched, runs);
                const uint64_t steps = r.steps.predict + r.steps.joint + r.steps.fused;
                // Steps of all streams over the wall time of the run. Eight RNNT streams make 816
                // steps, so a run of 0.5 s would give 1632 steps/s.
                const double rate = static_cast<double>(steps) / r.wall_s;
                // A kind of step that never ran prints as 0 instead of dividing by zero: fused for
                // rnnt, predict and joint for tdt.
                auto us = [](double s, uint64_t n) { return n == 0 ? 0.0 : s / static_cast<double>(n) * 1e6; };
                std::printf("  %4s  %7d  %8s  %13.1f  %5llu  %7.0f  %10.1f  %8.1f  %8.1f\n", kind.c_str(), streams,
                            batched ? "on" : "off", r.wall_s * 1e3, static_cast<unsigned long long>(steps), rate,
                            us(r.steps.predict_s, r.steps.predict), us(r.steps.joint_s, r.steps.joint),
                            us(r.steps.fused_s, r.steps.fused));
                // The conditional yields the variable itself, so the rate is stored in whichever
                // matches the setting. Both settings make the same number of steps, so the ratio
                // printed later compares wall times alone.
                if (streams == 8) (batched ? batched_8 : unbatched_8) = rate;
                if (streams == 1 && !batched) single = r.wall_s;
            }
        }
        std::printf("  %s: 8 streams batched / unbatched step throughput = %.2fx (target >= 2x)", kind.c_str(),
                    batched_8 / unbatched_8);
        if (encoder_10s > 0)
            std::printf("; single-stream decoding = %.1f%% of the encoder's time (target <= 10%%)",
                        100.0 * single / encoder_10s);
        std::printf("\n");
    }
    return 0;
}
