// Throughput of the engine's audio front-end in real-time factor (processing
// time divided by audio time; below 1 is faster than real time), with one
// stream and with four streams running on their own threads at once.
//
// "threads" counts streams working at once. The voice-activity model runs
// from a generated model file (its speed does not depend on the weights);
// four streams share it through its batcher, and every graph run uses the
// CPU threads its size pays for (runtime/ggml/cpu_threads.h).
//
//   frontend_bench [seconds of audio per stream, default 30]
#include "asr/features/fe.h"
#include "asr/features/resampler.h"
#include "asr/vad/silero_vad.h"
#include "cli/options.h"
#include "models/gguf_builder.h"
#include "models/model_kinds.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using tessaro::asr::MelSpecConfig;
using tessaro::asr::MelSpectrogramExtractor;

std::vector<float> speechlike_audio(double seconds, int rate, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> x(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / rate;
        x[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 180 * t) * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 2 * t))) +
               noise(rng);
    }
    return x;
}

// Runs `work(stream)` on `threads` threads at once; returns the wall time.
double run_streams(int threads, const std::function<void(int)> &work) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int s = 0; s < threads; ++s) pool.emplace_back(work, s);
    for (auto &t : pool) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char *what, int threads, double audio_seconds, double wall) {
    // Every stream processed audio_seconds of its own audio in `wall`.
    std::printf("%-36s threads=%d  rtf=%.5f  (%.1fx real time per stream, %.1fx in total)\n", what, threads,
                wall / audio_seconds, audio_seconds / wall, threads * audio_seconds / wall);
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 30.0;
    tools::cli::Options options("frontend_bench",
                                "The audio front-end's real-time factor with one stream and with four at once.");
    options.argument("SECONDS", "seconds of audio per stream", [&seconds](std::string_view text) {
        double read = 0;
        if (!tools::cli::read_number(text, read) || !(read > 0)) return false;
        seconds = read;
        return true;
    });
    if (const auto end = options.parse(argc, argv)) return *end;
    const auto audio = speechlike_audio(seconds, 16000, 1);
    const MelSpectrogramExtractor fe(MelSpecConfig{});
    MelSpecConfig streaming_config;
    streaming_config.n_mels = 128;
    streaming_config.normalize = false;
    const MelSpectrogramExtractor streaming_fe(streaming_config);

    const auto vad_path = (std::filesystem::temp_directory_path() / "frontend_bench_vad.gguf").string();
    {
        tessaro::testmodels::GgufBuilder builder(1);
        tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind("vad"), {}, builder);
        builder.write(vad_path);
    }
    ggml_runtime::BackendManager backend(ggml_runtime::BackendManager::Options{false, 0});

    for (const int threads : {1, 4}) {
        double wall = run_streams(threads, [&](int) {
            std::vector<float> out;
            int32_t n_frames = 0;
            fe.compute(audio.data(), audio.size(), out, n_frames, true, true);
        });
        report("mel offline (80 bands)", threads, seconds, wall);

        wall = run_streams(threads, [&](int) {
            // 160 ms chunks, the buffer trimmed to what the next frame needs.
            std::vector<float> buffer, out;
            uint64_t start = 0;
            int64_t next = 0;
            for (size_t pos = 0; pos < audio.size(); pos += 2560) {
                const size_t take = std::min<size_t>(2560, audio.size() - pos);
                buffer.insert(buffer.end(), audio.begin() + pos, audio.begin() + pos + take);
                next += tessaro::asr::produce_new_mel_frames(streaming_fe, buffer, start, next, out);
                const int64_t keep = next * 160 - 256;
                if (keep > static_cast<int64_t>(start)) {
                    buffer.erase(buffer.begin(), buffer.begin() + (keep - static_cast<int64_t>(start)));
                    start = static_cast<uint64_t>(keep);
                }
            }
        });
        report("mel streaming (128 bands)", threads, seconds, wall);

        const auto audio48 = speechlike_audio(seconds, 48000, 2);
        wall = run_streams(threads, [&](int) {
            tessaro::audio::AudioResampler resampler(48000, 16000);
            std::vector<float> out;
            for (size_t pos = 0; pos < audio48.size(); pos += 4800)
                resampler.process(audio48.data() + pos, std::min<size_t>(4800, audio48.size() - pos), &out);
            resampler.finish(&out);
        });
        report("resample 48 kHz -> 16 kHz", threads, seconds, wall);

        tessaro::asr::BatchingConfig batching;
        batching.enabled = threads > 1;
        batching.max_batch = threads;
        auto vad_model = std::make_shared<tessaro::asr::SileroVadModel>(backend, vad_path, batching);
        wall = run_streams(threads, [&](int) {
            tessaro::asr::g_batch_cohort_target = threads;
            tessaro::asr::SileroVad vad(vad_model);
            // 160 ms chunks: five windows per model call once it is running.
            for (size_t pos = 0; pos < audio.size(); pos += 2560)
                vad.observe_audio(audio.data() + pos, std::min<size_t>(2560, audio.size() - pos));
            vad.flush_timeline();
        });
        report("voice activity (512-sample windows)", threads, seconds, wall);
    }
    return 0;
}
