// The engine's performance goal, measured through the C interface exactly as
// the desktop program drives it: a 0.6-billion-parameter cache-aware
// FastConformer transducer (24 layers of 1024, 8 heads, feed-forward 4096,
// kernel 9, subsampling 8, prediction network 2 x 640, joint 640, 1025
// classes; random Q8_0 weights generated once into the build tree) on one
// 10 s utterance with the engine's default 4 threads: CPU, 0.56 s chunks, no
// paddings, right context 6, endpointing off, punctuation asked for, one
// boosted speech context, 0.56 s pushes each followed by draining the
// stream, then finish, next and the transcript accessor.
//
// Beside it ONNX Runtime FP32 runs the same encoder architecture with the
// same weights stored as F32 (tools/bench/encoder_onnx.py writes the graph
// from an F16 dump of the same generated model) over the same 10 s in one
// pass, with 4 intra-op threads.
//
// Prints both times (median of the runs), their ratio ONNX Runtime /
// streaming recogniser (target >= 1.0), and the latency from the last push
// to the final text in hand (target <= 150 ms).
//
// usage: capi_stream_bench [--model-dir DIR] [--seconds S] [--runs N]

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_models.h"
#include "capi_take.h"
#include "cli/options.h"
#include "models/gguf_builder.h"
#include "tessaro_asr_c.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The encoder in ONNX Runtime FP32, one pass over the whole utterance.
struct Peer {
    Peer(Ort::Env& env, const std::string& path, int threads) {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(threads);
        options.SetInterOpNumThreads(1);
        options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        // Waiting threads sleep, as the engine's do between graphs.
        options.AddConfigEntry("session.intra_op.allow_spinning", "0");
        session = std::make_unique<Ort::Session>(env, path.c_str(), options);
    }
    void run(std::vector<float>& features, int64_t feat, int64_t mel) {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::vector<int64_t> shape = {1, mel, feat};
        Ort::Value input = Ort::Value::CreateTensor<float>(memory, features.data(), features.size(), shape.data(), 3);
        const char* in_names[] = {"features"};
        const char* out_names[] = {"encoded"};
        session->Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
    }
    std::unique_ptr<Ort::Session> session;
};

}  // namespace

int main(int argc, char** argv) {
    fs::path model_dir = TESSARO_BENCH_MODEL_DIR;
    double seconds = 10.0;
    int runs = 3;
    tools::cli::Options options("capi_stream_bench",
                                "The engine's goal through the C interface as the desktop drives it (the 0.6B "
                                "cache-aware\ntransducer, Q8_0), beside ONNX Runtime FP32 running the same encoder. "
                                "Generates its models\nand graph on the first run.");
    options.value("--model-dir", "DIR", "where the generated models and graph are kept", model_dir)
            .value("--seconds", "S", "seconds of audio", seconds)
            .value("--runs", "N", "timed takes", runs, 1);
    if (const auto end = options.parse(argc, argv)) return *end;
    fs::create_directories(model_dir);
    const std::string q8_path = bench::ensure_transducer_0_6b(model_dir, GGML_TYPE_Q8_0);
    const int64_t feat = 128, mel = static_cast<int64_t>(seconds * 100);
    const fs::path onnx_dir = model_dir / ("cache-aware-transducer-0.6b-onnx-" + std::to_string(mel));
    if (!fs::exists(onnx_dir / "encoder_fp32.onnx")) {
        const std::string f16_path = bench::ensure_transducer_0_6b(model_dir, GGML_TYPE_F16);
        std::fprintf(stderr, "writing the ONNX graph into %s ...\n", onnx_dir.c_str());
        std::ostringstream json;
        json << "'{\"d_model\":1024,\"n_layers\":24,\"n_heads\":8,\"kernel\":9,\"factor\":8,\"feat_in\":" << feat
             << ",\"mel_frames\":" << mel << ",\"causal\":true,\"fp32_only\":true}'";
        const std::string command = "/usr/bin/python3 " + std::string(TESSARO_BENCH_SOURCE_DIR) + "/encoder_onnx.py " +
                                    f16_path + " " + onnx_dir.string() + " " + json.str();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "encoder_onnx.py failed\n");
            return 1;
        }
        // Only the graph is needed from now on.
        fs::remove(f16_path);
    }
    const std::vector<float> audio = bench::spoken_utterance(model_dir, seconds);
    tessaro_asr_recognizer* recognizer = bench::create_desktop_recognizer(q8_path);

    bench::take(recognizer, audio);  // first-touch of weights and graph allocation stay out
    std::vector<double> totals, latencies;
    std::string text;
    for (int r = 0; r < runs; ++r) {
        const bench::TakeFigures f = bench::take(recognizer, audio);
        totals.push_back(f.total_s);
        latencies.push_back(f.latency_s);
        text = f.text;
    }
    tessaro_asr_destroy(recognizer);

    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "capi_stream_bench");
    Peer peer(env, (onnx_dir / "encoder_fp32.onnx").string(), 4);
    auto features = tessaro::testmodels::GgufBuilder::random_values(9, "bench", static_cast<size_t>(feat * mel), 1.0f);
    peer.run(features, feat, mel);
    std::vector<double> peer_times;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        peer.run(features, feat, mel);
        peer_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }

    const double stream_s = bench::median(totals), peer_s = bench::median(peer_times);
    const double latency_ms = bench::median(latencies) * 1e3;
    std::printf("0.6B cache-aware transducer through the C interface, %.1f s utterance, median of %d runs\n", seconds,
                runs);
    std::printf("  streaming recogniser (Q8_0, 4 threads), whole take:  %8.1f ms\n", stream_s * 1e3);
    std::printf("  ONNX Runtime FP32 encoder, one pass, 4 threads:     %8.1f ms\n", peer_s * 1e3);
    std::printf("  ratio ONNX Runtime / recogniser:                     %8.2f  (target >= 1.0: %s)\n",
                peer_s / stream_s, peer_s / stream_s >= 1.0 ? "met" : "missed");
    std::printf("  last push to final text in hand:                     %8.1f ms (target <= 150 ms: %s)\n",
                latency_ms, latency_ms <= 150.0 ? "met" : "missed");
    std::printf("  final text: \"%s\"\n", text.c_str());
    return 0;
}
