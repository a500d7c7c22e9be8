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
// time, not the time to the result).
//
// The engine runs on each of its instruction-set paths in --paths (by
// default the best this CPU runs and, below AVX-512, the best 256-bit one:
// what a CPU with AVX2 but without AVX-512 gets), every path's sessions
// timed in the same rounds as ONNX Runtime. ONNX Runtime cannot be limited
// to AVX2: it reads the CPU's features itself and always takes the best its
// CPU runs, so on an AVX-512 machine the AVX2 rows compare our 256-bit
// kernels with its 512-bit ones.
//
// usage: encoder_peer [--model-dir DIR] [--seconds S] [--threads 1,4] [--runs N] [--clock wall|cpu]
//                     [--paths avx512,avx-vnni,avx2]

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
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

using ggml_runtime::CpuPath;

// The paths named in `s` that this CPU runs, in the order given; empty when
// a name is unknown.
std::vector<CpuPath> parse_paths(const std::string& s) {
    std::vector<CpuPath> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');) {
        const auto path = ggml_runtime::parse_cpu_path(part);
        if (!path) return {};
        if (ggml_runtime::cpu_runs(*path)) out.push_back(*path);
    }
    return out;
}

std::vector<CpuPath> default_paths() {
    std::vector<CpuPath> out = {ggml_runtime::cpu_path()};
    if (out[0] == CpuPath::Avx512) {
        for (const CpuPath narrower : {CpuPath::AvxVnni, CpuPath::Avx2}) {
            if (ggml_runtime::cpu_runs(narrower)) {
                out.push_back(narrower);
                break;
            }
        }
    }
    return out;
}

// The engine's F16 and Q8_0 sessions, loaded on one path.
struct PathEngines {
    PathEngines(CpuPath path, ggml_runtime::BackendManager& backend, const std::string& f16_path,
                const std::string& q8_path, const tessaro::asr::EncoderConfig& cfg)
        : path(path) {
        // A session keeps the path in force when it loads.
        const CpuPath previous = ggml_runtime::limit_cpu_path(path);
        f16 = std::make_unique<Engine>(backend, f16_path, cfg);
        q8 = std::make_unique<Engine>(backend, q8_path, cfg);
        ggml_runtime::limit_cpu_path(previous);
    }
    CpuPath path;
    std::unique_ptr<Engine> f16, q8;
};

}  // namespace

int main(int argc, char** argv) {
    fs::path model_dir = TESSARO_BENCH_MODEL_DIR;
    double seconds = 10.0;
    std::vector<int> threads = {1, 4};
    int runs = 3;
    bool cpu_clock = false;
    std::vector<CpuPath> paths = default_paths();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--model-dir") model_dir = argv[i + 1];
        else if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (flag == "--threads") threads = parse_threads(argv[i + 1]);
        else if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--clock" && (std::string(argv[i + 1]) == "wall" || std::string(argv[i + 1]) == "cpu"))
            cpu_clock = std::string(argv[i + 1]) == "cpu";
        else if (flag == "--paths" && !parse_paths(argv[i + 1]).empty())
            paths = parse_paths(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: encoder_peer [--model-dir DIR] [--seconds S] [--threads 1,4] [--runs N] "
                                 "[--clock wall|cpu] [--paths avx512,avx-vnni,avx2 (those this CPU runs)]\n");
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
    std::vector<PathEngines> engines;
    for (const CpuPath path : paths) engines.emplace_back(path, backend, f16_path, q8_path, cfg);

    std::printf("FastConformer encoder, d_model %d, %d layers, %d heads, ff %d, kernel %d; %.1f s of audio "
                "(%lld mel frames -> %lld frames); median of %d runs, %s time; ONNX Runtime on its own best "
                "kernels for this CPU\n\n",
                cfg.d_model, cfg.n_layers, cfg.n_heads, cfg.d_ff, cfg.conv_kernel_size, seconds,
                static_cast<long long>(mel), static_cast<long long>(T), runs, cpu_clock ? "CPU" : "wall");
    bool compared = false;
    std::vector<std::string> rows;
    for (const int n : threads) {
        Peer fp32(env, (onnx_dir / "encoder_fp32.onnx").string(), n), int8(env, (onnx_dir / "encoder_int8.onnx").string(), n);
        for (PathEngines& e : engines) {
            for (Engine* engine : {e.f16.get(), e.q8.get()}) {
                engine->session.compute_threads = n;
                engine->session.fit_threads = false;  // the column's count, whatever the load
            }
        }
        if (!compared) {
            const auto reference = fp32.run(features, cfg.feat_in, mel);
            std::printf("relative error against ONNX Runtime FP32: ORT int8 %.2e\n",
                        relative_error(int8.run(features, cfg.feat_in, mel), reference));
            for (PathEngines& e : engines) {
                std::printf("  engine on %-8s  F16 %.2e, Q8_0 %.2e\n", ggml_runtime::cpu_path_name(e.path),
                            relative_error(e.f16->run(features, cfg.feat_in, mel, cfg.d_model * T), reference),
                            relative_error(e.q8->run(features, cfg.feat_in, mel, cfg.d_model * T), reference));
            }
            std::printf("\n");
            compared = true;
        }
        std::vector<std::function<void()>> fns = {[&] { fp32.run(features, cfg.feat_in, mel); },
                                                  [&] { int8.run(features, cfg.feat_in, mel); }};
        for (PathEngines& e : engines) {
            fns.push_back([&] { e.f16->run(features, cfg.feat_in, mel, cfg.d_model * T); });
            fns.push_back([&] { e.q8->run(features, cfg.feat_in, mel, cfg.d_model * T); });
        }
        const std::vector<double> t = interleaved_medians(runs, cpu_clock, fns);
        for (size_t k = 0; k < engines.size(); ++k) {
            char row[160];
            const double t_f16 = t[2 + 2 * k], t_q8 = t[3 + 2 * k];
            std::snprintf(row, sizeof row, "  %7d  %-8s  %11.1f  %11.1f  %13.1f  %14.1f  %8.2f  %9.2f", n,
                          ggml_runtime::cpu_path_name(engines[k].path), t[0] * 1e3, t[1] * 1e3, t_f16 * 1e3,
                          t_q8 * 1e3, t_f16 / t[0], t_q8 / t[1]);
            rows.push_back(row);
        }
    }
    std::printf("  threads  path      ORT_fp32_ms  ORT_int8_ms  engine_F16_ms  engine_Q8_0_ms  F16/fp32  Q8_0/int8\n");
    for (const std::string& row : rows) std::printf("%s\n", row.c_str());
    return 0;
}
