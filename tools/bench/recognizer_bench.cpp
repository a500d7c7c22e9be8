// Concurrent streams on one recognizer with a 0.6-billion-parameter
// cache-aware FastConformer transducer (24 layers of 1024, prediction network
// 2 x 640, joint 640, 1025 classes; random Q8_0 weights generated once into
// the build tree), as the desktop program runs it: right context 6, 0.56 s
// chunks, endpointing off, 4 compute threads. 1, 4 and 8 streams each push
// the same length of audio as fast as they can and ask for a result after
// every chunk, with batching off and with batching on (ingress cohorts on,
// max_wait_us 2000). Prints the aggregate real-time factor (wall time over
// all streams' audio), the aggregate throughput (audio seconds per second)
// the latency of the steps that encoded a chunk, and the mean batch sizes of
// the encoder, prediction and joint runs.
//
// usage: recognizer_bench [--model-dir DIR] [--seconds S] [--streams 1,4,8] [--max-wait-us US]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ggml.h>

#include "asr/recognizer/cache_stream_runner.h"
#include "asr/recognizer/recognizer.h"
#include "bench_models.h"
#include "cli/options.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tessaro::asr;

// Speech-like noise: bursts of a few hundred milliseconds with pauses.
std::vector<float> audio_for(int seconds, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> x(static_cast<size_t>(seconds) * 16000);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 1.7 * t);
        x[i] = static_cast<float>(envelope) * noise(rng);
    }
    return x;
}

struct Figures {
    double wall_s = 0;
    double audio_s = 0;
    std::vector<double> chunk_ms;
};

Figures run(Recognizer& recognizer, int streams, bool ingress, const std::vector<std::vector<float>>& audio) {
    const size_t piece = 8960;  // 0.56 s: one chunk per push once the first has filled
    Figures f;
    std::mutex lock;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int s = 0; s < streams; ++s) {
        threads.emplace_back([&, s] {
            std::vector<double> latencies;
            auto stream = recognizer.streaming_recognize({}, "en-US", ingress);
            auto* cache = dynamic_cast<CacheStreamRunner*>(&stream->runner());
            const auto& a = audio[static_cast<size_t>(s)];
            for (size_t at = 0; at < a.size(); at += piece) {
                stream->push(a.data() + at, std::min(piece, a.size() - at));
                const int64_t before = cache->chunks_encoded();
                const auto t0 = Clock::now();
                stream->next();
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (cache->chunks_encoded() > before) latencies.push_back(ms / double(cache->chunks_encoded() - before));
            }
            stream->finish();
            std::lock_guard guard(lock);
            f.chunk_ms.insert(f.chunk_ms.end(), latencies.begin(), latencies.end());
        });
    }
    for (auto& t : threads) t.join();
    f.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    for (int s = 0; s < streams; ++s) f.audio_s += static_cast<double>(audio[static_cast<size_t>(s)].size()) / 16000.0;
    return f;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(p * static_cast<double>(v.size()))))];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = TESSARO_BENCH_MODEL_DIR;
    int seconds = 10;
    std::vector<int> counts = {1, 4, 8};
    int max_wait_us = 2000;
    tools::cli::Options options("recognizer_bench",
                                "Concurrent streams on one recognizer with the 0.6B cache-aware transducer (Q8_0), "
                                "batching\noff and on. Generates its model on the first run.");
    options.value("--model-dir", "DIR", "where the generated model is kept", dir)
            .value("--seconds", "S", "seconds of audio per stream", seconds, 1)
            .value("--streams", "LIST", "the stream counts, one row each", counts, 1)
            .value("--max-wait-us", "US", "the batch's longest wait with batching on", max_wait_us, 0);
    if (const auto end = options.parse(argc, argv)) return *end;
    const std::string path = bench::ensure_transducer_0_6b(dir, GGML_TYPE_Q8_0);
    const int most = *std::max_element(counts.begin(), counts.end());
    std::vector<std::vector<float>> audio;
    for (int s = 0; s < most; ++s) audio.push_back(audio_for(seconds, static_cast<uint32_t>(s + 1)));

    std::printf("cache-aware transducer 0.6B (Q8_0), right context 6, 0.56 s chunks, %d s of audio per stream, "
                "4 compute threads, max_wait_us %d\n",
                seconds, max_wait_us);
    std::printf("  batching  streams  wall_s  aggregate_RTF  audio_s/s  chunk_ms_mean  chunk_ms_p95  enc_batch  "
                "pred_batch  joint_batch\n");
    std::map<std::pair<bool, int>, double> throughput;
    for (const bool batched : {false, true}) {
        for (const int streams : counts) {
            RecognizerConfig config;
            config.device_index = -1;
            config.model.path = path;
            config.streaming.chunk_seconds = 0.56f;
            config.streaming.left_padding_seconds = 0.0f;
            config.streaming.right_padding_seconds = 0.0f;
            config.streaming.right_context = 6;
            config.verbose = false;
            config.batching.enabled = batched;
            config.batching.max_batch = std::max(streams, 1);
            config.batching.max_wait_us = max_wait_us;
            Recognizer recognizer(config);
            run(recognizer, 1, batched, audio);  // builds and warms the graphs
            auto& model = dynamic_cast<RnntModel&>(recognizer.model());
            const BatchMetrics enc0 = model.encoder_batch_metrics(), pred0 = model.predictor_batch_metrics(),
                               joint0 = model.joint_batch_metrics();
            const Figures f = run(recognizer, streams, batched, audio);
            double mean = 0;
            for (double v : f.chunk_ms) mean += v;
            mean /= std::max<size_t>(f.chunk_ms.size(), 1);
            throughput[{batched, streams}] = f.audio_s / f.wall_s;
            // Over the measured run only.
            const auto mean_batch = [](const BatchMetrics& m, const BatchMetrics& before) {
                const uint64_t batches = m.batches - before.batches;
                return batches == 0 ? 0.0 : static_cast<double>(m.items - before.items) / static_cast<double>(batches);
            };
            std::printf("  %-8s  %7d  %6.2f  %13.3f  %9.2f  %13.1f  %12.1f  %9.2f  %11.2f  %7.2f\n",
                        batched ? "on" : "off", streams, f.wall_s, f.wall_s / f.audio_s, f.audio_s / f.wall_s, mean,
                        percentile(f.chunk_ms, 0.95), mean_batch(model.encoder_batch_metrics(), enc0),
                        mean_batch(model.predictor_batch_metrics(), pred0), mean_batch(model.joint_batch_metrics(), joint0));
            std::fflush(stdout);
        }
    }
    if (throughput.contains({false, 8}) && throughput.contains({true, 8}))
        std::printf("8 streams: batched throughput is %.2fx the unbatched (target 1.5x)\n",
                    throughput[{true, 8}] / throughput[{false, 8}]);
    return 0;
}
