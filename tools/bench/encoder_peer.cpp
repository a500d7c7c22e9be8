// The engine's offline FastConformer encoder beside ONNX Runtime running the
// same architecture with the same weights (tools/bench/encoder_onnx.py
// writes the ONNX graphs from the engine's GGUF file): FP32 and dynamic
// int8 in ONNX Runtime, F16 and Q8_0 in the engine, at each thread count,
// with the ratio engine / ONNX Runtime. The outputs are compared once
// (relative error), an independent check of the encoder.
//
// The engine runs every graph on the column's thread count, whatever the
// machine's load (Session::fit_threads); the four are timed in turn, run by
// run, so their ratios hold under a changing load.
// With --clock cpu the process's CPU time is taken instead of the wall
// clock: on one thread that is the computation alone, whatever share of a
// core a busy machine leaves it (on more threads it counts every thread's
// time, not the time to the result). The engine's instruction-set path is
// the best the CPU runs, or the one "TESSARO_CPU_PATH" names; ONNX Runtime
// always takes the best its CPU runs.
//
// usage: encoder_peer [--model-dir DIR] [--seconds S] [--threads 1,4] [--runs N] [--clock wall|cpu]

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "asr/encoder/fastconformer.h"
#include "bench_models.h"
#include "models/gguf_builder.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/cpu_path.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Seconds on the wall clock, or of the process's CPU time.
double now(bool cpu_clock) {
    if (!cpu_clock) return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Median time of each of `runs` calls of every function, the calls taken in
// turn (one of each, then the next round), so that a change in the load of a
// shared machine falls on all of them alike and their ratios hold. A first
// call of each (graph building, allocation, first touch) is not timed.
std::vector<double> interleaved_medians(int runs, bool cpu_clock, const std::vector<std::function<void()>>& fns) {
    for (const auto& f : fns) f();
    std::vector<std::vector<double>> times(fns.size());
    for (int i = 0; i < runs; ++i) {
        for (size_t k = 0; k < fns.size(); ++k) {
            const double start = now(cpu_clock);
            fns[k]();
            times[k].push_back(now(cpu_clock) - start);
        }
    }
    std::vector<double> medians;
    for (auto& t : times) {
        std::sort(t.begin(), t.end());
        medians.push_back(t[t.size() / 2]);
    }
    return medians;
}

double relative_error(const std::vector<float>& got, const std::vector<float>& want) {
    double num = 0, den = 0;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        num += (got[i] - want[i]) * static_cast<double>(got[i] - want[i]);
        den += want[i] * static_cast<double>(want[i]);
    }
    return got.size() == want.size() ? std::sqrt(num / std::max(den, 1e-30)) : INFINITY;
}

struct Engine {
    Engine(ggml_runtime::BackendManager& backend, const std::string& path, const tessaro::asr::EncoderConfig& cfg)
        : loader(path), encoder("encoder", cfg), session(&backend, &encoder, &loader) {
        session.init_model();
    }
    std::vector<float> run(const std::vector<float>& features, int64_t feat, int64_t mel, int64_t out_floats) {
        ggml_runtime::Session::Input in;
        in.name = "input.features";
        in.data = features.data();
        in.shape = {feat, mel, 1, 1};
        std::vector<float> out(static_cast<size_t>(out_floats));
        std::vector<ggml_runtime::Session::Output> outputs(1);
        outputs[0].index = 0;
        outputs[0].data = out.data();
        outputs[0].capacity = out.size() * sizeof(float);
        session.run({in}, outputs);
        return out;
    }
    ggml_runtime::GGUFLoader loader;
    tessaro::asr::FastConformerEncoder encoder;
    ggml_runtime::Session session;
};

struct Peer {
    Peer(Ort::Env& env, const std::string& path, int threads) {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(threads);
        options.SetInterOpNumThreads(1);
        options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        // Waiting threads sleep, as the engine's do between graphs: on a
        // shared machine spinning only measures the neighbours' load.
        options.AddConfigEntry("session.intra_op.allow_spinning", "0");
        session = std::make_unique<Ort::Session>(env, path.c_str(), options);
    }
    std::vector<float> run(std::vector<float>& features, int64_t feat, int64_t mel) {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::vector<int64_t> shape = {1, mel, feat};
        Ort::Value input = Ort::Value::CreateTensor<float>(memory, features.data(), features.size(), shape.data(), 3);
        const char* in_names[] = {"features"};
        const char* out_names[] = {"encoded"};
        auto outputs = session->Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
        const float* data = outputs[0].GetTensorData<float>();
        return {data, data + outputs[0].GetTensorTypeAndShapeInfo().GetElementCount()};
    }
    std::unique_ptr<Ort::Session> session;
};

std::vector<int> parse_threads(const std::string& s) {
    std::vector<int> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');) out.push_back(std::max(1, std::atoi(part.c_str())));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path model_dir = TESSARO_BENCH_MODEL_DIR;
    double seconds = 10.0;
    std::vector<int> threads = {1, 4};
    int runs = 3;
    bool cpu_clock = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--model-dir") model_dir = argv[i + 1];
        else if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (flag == "--threads") threads = parse_threads(argv[i + 1]);
        else if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--clock" && (std::string(argv[i + 1]) == "wall" || std::string(argv[i + 1]) == "cpu"))
            cpu_clock = std::string(argv[i + 1]) == "cpu";
        else {
            std::fprintf(stderr, "usage: encoder_peer [--model-dir DIR] [--seconds S] [--threads 1,4] [--runs N] "
                                 "[--clock wall|cpu]\n");
            return 2;
        }
    }
    ggml_log_set([](ggml_log_level level, const char* text, void*) {
        if (level >= GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
    }, nullptr);

    const tessaro::asr::EncoderConfig cfg = bench::fastconformer_config();
    const int64_t mel = static_cast<int64_t>(seconds * 100), T = tessaro::asr::subsampled_length(cfg, mel);
    const std::string f16_path = bench::ensure_fastconformer(model_dir, cfg, false, GGML_TYPE_F16);
    const std::string q8_path = bench::ensure_fastconformer(model_dir, cfg, false, GGML_TYPE_Q8_0);
    const fs::path onnx_dir = model_dir / ("fastconformer-0.6b-onnx-" + std::to_string(mel));
    if (!fs::exists(onnx_dir / "encoder_int8.onnx")) {
        std::fprintf(stderr, "writing the ONNX graphs into %s ...\n", onnx_dir.c_str());
        std::ostringstream json;
        json << "'{\"d_model\":" << cfg.d_model << ",\"n_layers\":" << cfg.n_layers << ",\"n_heads\":" << cfg.n_heads
             << ",\"kernel\":" << cfg.conv_kernel_size << ",\"factor\":" << cfg.subsampling_factor
             << ",\"feat_in\":" << cfg.feat_in << ",\"mel_frames\":" << mel << "}'";
        const std::string command = "/usr/bin/python3 " + std::string(TESSARO_BENCH_SOURCE_DIR) + "/encoder_onnx.py " +
                                    f16_path + " " + onnx_dir.string() + " " + json.str();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "encoder_onnx.py failed\n");
            return 1;
        }
    }

    auto features = tessaro::testmodels::GgufBuilder::random_values(9, "bench", static_cast<size_t>(cfg.feat_in * mel), 1.0f);
    ggml_runtime::BackendManager backend(ggml_runtime::BackendManager::Options{false, 0});
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "encoder_peer");
    Engine f16(backend, f16_path, cfg), q8(backend, q8_path, cfg);

    std::printf("FastConformer encoder, d_model %d, %d layers, %d heads, ff %d, kernel %d; %.1f s of audio "
                "(%lld mel frames -> %lld frames); median of %d runs, %s time; engine CPU path %s\n\n",
                cfg.d_model, cfg.n_layers, cfg.n_heads, cfg.d_ff, cfg.conv_kernel_size, seconds,
                static_cast<long long>(mel), static_cast<long long>(T), runs, cpu_clock ? "CPU" : "wall",
                ggml_runtime::cpu_path_name(ggml_runtime::cpu_path()));
    std::printf("  threads  ORT_fp32_ms  ORT_int8_ms  engine_F16_ms  engine_Q8_0_ms  F16/fp32  Q8_0/int8\n");
    bool compared = false;
    for (const int n : threads) {
        Peer fp32(env, (onnx_dir / "encoder_fp32.onnx").string(), n), int8(env, (onnx_dir / "encoder_int8.onnx").string(), n);
        f16.session.compute_threads = n;
        q8.session.compute_threads = n;
        f16.session.fit_threads = q8.session.fit_threads = false;  // the column's count, whatever the load
        if (!compared) {
            const auto reference = fp32.run(features, cfg.feat_in, mel);
            const auto quantized = int8.run(features, cfg.feat_in, mel);
            std::printf("  relative error against ONNX Runtime FP32: engine F16 %.2e, engine Q8_0 %.2e, ORT int8 %.2e\n",
                        relative_error(f16.run(features, cfg.feat_in, mel, cfg.d_model * T), reference),
                        relative_error(q8.run(features, cfg.feat_in, mel, cfg.d_model * T), reference),
                        relative_error(quantized, reference));
            compared = true;
        }
        const std::vector<double> t = interleaved_medians(
            runs, cpu_clock, {[&] { fp32.run(features, cfg.feat_in, mel); }, [&] { int8.run(features, cfg.feat_in, mel); },
                   [&] { f16.run(features, cfg.feat_in, mel, cfg.d_model * T); },
                   [&] { q8.run(features, cfg.feat_in, mel, cfg.d_model * T); }});
        const double t_fp32 = t[0], t_int8 = t[1], t_f16 = t[2], t_q8 = t[3];
        std::printf("  %7d  %11.1f  %11.1f  %13.1f  %14.1f  %8.2f  %9.2f\n", n, t_fp32 * 1e3, t_int8 * 1e3, t_f16 * 1e3,
                    t_q8 * 1e3, t_f16 / t_fp32, t_q8 / t_int8);
    }
    return 0;
}
