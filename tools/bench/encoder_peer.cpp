// The engine's offline FastConformer encoder beside ONNX Runtime running the
// same architecture with the same weights (tools/bench/encoder_onnx.py
// writes the ONNX graphs from the engine's GGUF file): FP32 and dynamic
// int8 (weights quantised per tensor, and per output channel) in ONNX
// Runtime, F16 and Q8_0 in the engine, at each thread count, with the ratio
// engine / ONNX Runtime. The outputs are compared once (relative error), an
// independent check of the encoder.
//
// ONNX Runtime runs each graph twice over: with its default settings (its
// threads spin a while after each parallel section) and with spinning off
// (they sleep, as the engine's do between graphs). The engine runs every
// graph on the column's thread count, whatever the machine's load
// (Session::fit_threads). One precision is loaded at a time (ONNX Runtime's
// FP32 beside the engine's F16, then int8 beside Q8_0), and its sessions are
// timed in turn, run by run, so the ratios between them hold under a
// changing load; each time is the median of the runs, with the
// fastest and the slowest beside it. The CPU's model and the instruction
// sets that decide both sides' kernels are printed with the load average,
// before and after.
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
// With --ort-profile N, ONNX Runtime's FP32 graph is run N more times at
// each thread count with its own profiler on, after the table, and its node
// times are printed summed by kind of node (weight products by shape, as
// encoder_bench --profile 1 prints the engine's), per run: where its time
// goes, to set beside the engine's.
//
// usage: encoder_peer [--model-dir DIR] [--seconds S] [--threads 1,4] [--runs N] [--clock wall|cpu]
//                     [--paths avx512,avx-vnni,avx2] [--ort-profile N]

#include <onnxruntime_cxx_api.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/encoder/fastconformer.h"
#include "bench_models.h"
#include "cli/options.h"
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

// The median, fastest and slowest of a function's timed calls.
struct Spread {
    double median, min, max;
};

// The times of `runs` calls of every function, the calls taken in turn (one
// of each, then the next round), so that a change in the load of a shared
// machine falls on all of them alike and their ratios hold. A first call of
// each (graph building, allocation, first touch) is not timed.
std::vector<Spread> interleaved_times(int runs, bool cpu_clock, const std::vector<std::function<void()>>& fns) {
    for (const auto& f : fns) f();
    std::vector<std::vector<double>> times(fns.size());
    for (int i = 0; i < runs; ++i) {
        for (size_t k = 0; k < fns.size(); ++k) {
            const double start = now(cpu_clock);
            fns[k]();
            times[k].push_back(now(cpu_clock) - start);
        }
    }
    std::vector<Spread> out;
    for (auto& t : times) {
        std::sort(t.begin(), t.end());
        out.push_back({t[t.size() / 2], t.front(), t.back()});
    }
    return out;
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
    // Sessions of one graph share its prepacked weights (`prepacked`). With
    // a profile prefix, ONNX Runtime's profiler records every run.
    Peer(Ort::Env& env, const std::string& path, int threads, bool spinning, Ort::PrepackedWeightsContainer& prepacked,
         const std::string& profile_prefix = {}) {
        Ort::SessionOptions options;
        if (!profile_prefix.empty()) options.EnableProfiling(profile_prefix.c_str());
        options.SetIntraOpNumThreads(threads);
        options.SetInterOpNumThreads(1);
        options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        if (!spinning) options.AddConfigEntry("session.intra_op.allow_spinning", "0");
        session = std::make_unique<Ort::Session>(env, path.c_str(), options, prepacked);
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

// ONNX Runtime's profile (its JSON trace of one session) summed by kind of
// node over the runs after the first, per run: weight products ("MatMul"
// whose second input is a 2-D matrix) by shape, every other node by its
// operator.
void print_ort_profile(const std::string& file) {
    std::ifstream in(file);
    const nlohmann::json events = nlohmann::json::parse(in);
    std::vector<std::pair<double, double>> runs;  // [start, end) in microseconds
    for (const auto& e : events) {
        if (e.value("cat", "") == "Session" && e.value("name", "") == "model_run")
            runs.emplace_back(e["ts"].get<double>(), e["ts"].get<double>() + e["dur"].get<double>());
    }
    std::sort(runs.begin(), runs.end());
    if (runs.size() < 2) {
        std::printf("  (the profile holds fewer than two runs)\n");
        return;
    }
    const double counted = static_cast<double>(runs.size() - 1), after_first = runs[0].second;
    double run_ms = 0;
    for (size_t i = 1; i < runs.size(); ++i) run_ms += (runs[i].second - runs[i].first) / 1e3 / counted;
    std::map<std::string, std::pair<double, int>> by_kind;
    double nodes_ms = 0;
    for (const auto& e : events) {
        const std::string name = e.value("name", "");
        if (e.value("cat", "") != "Node" || e["ts"].get<double>() < after_first || !name.ends_with("_kernel_time"))
            continue;
        const auto& args = e["args"];
        std::string kind = args.value("op_name", "?");
        // A weight ONNX Runtime packed at load is not among the shapes: a
        // product of activations lists two matrices, a weight product one
        // (and a bias).
        const auto inputs = args.value("input_type_shape", nlohmann::json::array());
        const auto outputs = args.value("output_type_shape", nlohmann::json::array());
        if ((kind == "MatMul" || kind == "FusedMatMul" || kind == "Gemm") && !inputs.empty() && !outputs.empty()) {
            const auto a = inputs[0].begin().value(), y = outputs[0].begin().value();
            const bool weights = inputs.size() < 2 || inputs[1].begin().value().size() < 2;
            if (weights && !a.empty() && !y.empty()) {
                long long rows = 1;
                for (size_t i = 0; i + 1 < y.size(); ++i) rows *= y[i].get<long long>();
                char key[96];
                std::snprintf(key, sizeof key, "%s(w) %lld -> %lld, %lld rows", kind.c_str(), a.back().get<long long>(),
                              y.back().get<long long>(), rows);
                kind = key;
            } else {
                kind += "(act)";
            }
        }
        const double ms = e["dur"].get<double>() / 1e3 / counted;
        by_kind[kind].first += ms;
        by_kind[kind].second += 1;
        nodes_ms += ms;
    }
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [kind, value] : by_kind) rows.emplace_back(value.first, kind);
    std::sort(rows.rbegin(), rows.rend());
    std::printf("  per run: %.1f ms, of which %.1f ms in nodes (%zu runs after the first)\n", run_ms, nodes_ms,
                runs.size() - 1);
    for (const auto& [ms, kind] : rows) {
        std::printf("    %-40s %8.1f ms  %5.1f%%  %5.0f nodes\n", kind.c_str(), ms, 100.0 * ms / nodes_ms,
                    by_kind.at(kind).second / counted);
    }
}

// The ONNX graphs, in the order of the table's columns.
struct PeerGraph {
    const char* file;
    const char* column;
};
constexpr PeerGraph kPeerGraphs[] = {
    {"encoder_fp32.onnx", "fp32"},
    {"encoder_int8.onnx", "int8_tensor"},
    {"encoder_int8_channel.onnx", "int8_channel"},
};

// The CPU's model name and which of the instruction sets that choose both
// sides' kernels it has, as /proc/cpuinfo tells them.
std::string cpu_description() {
    std::ifstream in("/proc/cpuinfo");
    std::string model = "unknown CPU", flags;
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon + 2 > line.size()) continue;
        if (line.rfind("model name", 0) == 0 && model == "unknown CPU") model = line.substr(colon + 2);
        if (line.rfind("flags", 0) == 0 && flags.empty()) flags = " " + line.substr(colon + 2) + " ";
    }
    std::string has, lacks;
    for (const char* flag : {"avx2", "fma", "f16c", "avx512f", "avx512bw", "avx512_vnni", "avx_vnni"}) {
        std::string& list = flags.find(" " + std::string(flag) + " ") != std::string::npos ? has : lacks;
        list += (list.empty() ? "" : " ") + std::string(flag);
    }
    return model + " (" + (has.empty() ? "none" : has) + "; without " + (lacks.empty() ? "none" : lacks) + ")";
}

std::string load_average() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
    return text;
}

std::string spread_ms(const Spread& s) {
    char text[48];
    std::snprintf(text, sizeof text, "%.0f [%.0f-%.0f]", s.median * 1e3, s.min * 1e3, s.max * 1e3);
    return text;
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

// The engine's session of one precision, loaded on one path.
struct PathEngine {
    PathEngine(CpuPath path, ggml_runtime::BackendManager& backend, const std::string& model_path,
               const tessaro::asr::EncoderConfig& cfg)
        : path(path) {
        // A session keeps the path in force when it loads.
        const CpuPath previous = ggml_runtime::limit_cpu_path(path);
        engine = std::make_unique<Engine>(backend, model_path, cfg);
        ggml_runtime::limit_cpu_path(previous);
    }
    CpuPath path;
    std::unique_ptr<Engine> engine;
};

// The engine's precisions, each beside ONNX Runtime's graphs of its kind.
struct Precision {
    bool f16;                    // else Q8_0
    std::vector<size_t> graphs;  // into kPeerGraphs
};
const Precision kPrecisions[] = {{true, {0}}, {false, {1, 2}}};

// What one thread count and spinning setting measured: each ONNX Runtime
// graph, and per path the engine's F16 and Q8_0.
struct Round {
    Spread ort[std::size(kPeerGraphs)];
    std::vector<Spread> f16, q8;
};

}  // namespace

int main(int argc, char** argv) {
    fs::path model_dir = TESSARO_BENCH_MODEL_DIR;
    double seconds = 10.0;
    std::vector<int> threads = {1, 4};
    int runs = 3;
    bool cpu_clock = false;
    int ort_profile_runs = 0;
    std::vector<CpuPath> paths = default_paths();
    tools::cli::Options options("encoder_peer",
                                "The engine's offline FastConformer encoder (F16, Q8_0) beside ONNX Runtime running\n"
                                "the same architecture with the same weights (FP32, dynamic int8), at each thread\n"
                                "count. Generates its random-weight models and ONNX graphs on the first run.");
    options.value("--model-dir", "DIR", "where the generated models and graphs are kept", model_dir)
            .value("--seconds", "S", "seconds of audio", seconds)
            .value("--threads", "LIST", "the thread counts, one column each", threads, 1)
            .value("--runs", "N", "timed runs of each session", runs, 1)
            .value("--clock", "wall|cpu", "the wall clock, or the process's CPU time",
                   [&cpu_clock](std::string_view text) {
                       cpu_clock = text == "cpu";
                       return text == "wall" || text == "cpu";
                   })
            .value("--paths", "avx512,avx-vnni,avx2", "the engine's instruction-set paths (those this CPU runs)",
                   [&paths](std::string_view text) {
                       auto read = parse_paths(std::string(text));
                       if (read.empty()) return false;
                       paths = std::move(read);
                       return true;
                   })
            .value("--ort-profile", "N", "runs of ONNX Runtime's FP32 graph with its profiler, after the table",
                   ort_profile_runs, 0);
    if (const auto end = options.parse(argc, argv)) return *end;
    ggml_log_set([](ggml_log_level level, const char* text, void*) {
        if (level >= GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
    }, nullptr);

    const tessaro::asr::EncoderConfig cfg = bench::fastconformer_config();
    const int64_t mel = static_cast<int64_t>(seconds * 100), T = tessaro::asr::subsampled_length(cfg, mel);
    const std::string f16_path = bench::ensure_fastconformer(model_dir, cfg, false, GGML_TYPE_F16);
    const std::string q8_path = bench::ensure_fastconformer(model_dir, cfg, false, GGML_TYPE_Q8_0);
    const fs::path onnx_dir = model_dir / ("fastconformer-0.6b-onnx-" + std::to_string(mel));
    const bool graphs_written = std::all_of(std::begin(kPeerGraphs), std::end(kPeerGraphs),
                                            [&](const PeerGraph& g) { return fs::exists(onnx_dir / g.file); });
    if (!graphs_written) {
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

    std::printf("FastConformer encoder, d_model %d, %d layers, %d heads, ff %d, kernel %d; %.1f s of audio "
                "(%lld mel frames -> %lld frames); median [fastest-slowest] of %d runs, %s time; ONNX Runtime on "
                "its own best kernels for this CPU\n",
                cfg.d_model, cfg.n_layers, cfg.n_heads, cfg.d_ff, cfg.conv_kernel_size, seconds,
                static_cast<long long>(mel), static_cast<long long>(T), runs, cpu_clock ? "CPU" : "wall");
    std::printf("CPU: %s\nload average (1, 5, 15 min) at the start: %s\n\n", cpu_description().c_str(),
                load_average().c_str());

    // One precision's sessions at a time: ONNX Runtime's FP32 graph beside
    // the engine's F16 on every path, then its two int8 graphs beside the
    // engine's Q8_0 (every session at once came to 8.5 GB). Each ratio is of
    // two sessions of one precision, timed in the same rounds.
    std::vector<float> reference;  // ONNX Runtime FP32's output
    double int8_error[std::size(kPeerGraphs)] = {};
    std::vector<double> f16_error(paths.size()), q8_error(paths.size());
    std::map<std::pair<int, bool>, Round> rounds;  // by thread count and ORT spinning
    for (const Precision& precision : kPrecisions) {
        std::vector<PathEngine> engines;
        for (const CpuPath path : paths) engines.emplace_back(path, backend, precision.f16 ? f16_path : q8_path, cfg);
        // Sessions of one graph share its prepacked weights.
        std::vector<Ort::PrepackedWeightsContainer> prepacked(precision.graphs.size());
        bool compared = false;
        for (const int n : threads) {
            for (PathEngine& e : engines) {
                e.engine->session.compute_threads = n;
                e.engine->session.fit_threads = false;  // the column's count, whatever the load
            }
            // ONNX Runtime with its default spinning, then with spinning off:
            // one setting's sessions alive at a time (the FP32 graph alone
            // takes 2.4 GB).
            for (const bool spinning : {true, false}) {
                std::vector<std::unique_ptr<Peer>> peers;
                for (size_t j = 0; j < precision.graphs.size(); ++j) {
                    const std::string graph = (onnx_dir / kPeerGraphs[precision.graphs[j]].file).string();
                    peers.push_back(std::make_unique<Peer>(env, graph, n, spinning, prepacked[j]));
                }
                if (!compared) {
                    if (precision.f16) reference = peers[0]->run(features, cfg.feat_in, mel);
                    for (size_t j = 0; !precision.f16 && j < peers.size(); ++j)
                        int8_error[precision.graphs[j]] =
                                relative_error(peers[j]->run(features, cfg.feat_in, mel), reference);
                    for (size_t k = 0; k < engines.size(); ++k)
                        (precision.f16 ? f16_error : q8_error)[k] = relative_error(
                                engines[k].engine->run(features, cfg.feat_in, mel, cfg.d_model * T), reference);
                    compared = true;
                }
                std::vector<std::function<void()>> fns;
                for (auto& peer : peers) fns.push_back([&] { peer->run(features, cfg.feat_in, mel); });
                for (PathEngine& e : engines)
                    fns.push_back([&] { e.engine->run(features, cfg.feat_in, mel, cfg.d_model * T); });
                const std::vector<Spread> t = interleaved_times(runs, cpu_clock, fns);
                Round& round = rounds[{n, spinning}];
                for (size_t j = 0; j < peers.size(); ++j) round.ort[precision.graphs[j]] = t[j];
                for (size_t k = 0; k < engines.size(); ++k)
                    (precision.f16 ? round.f16 : round.q8).push_back(t[peers.size() + k]);
            }
        }
    }

    std::printf("relative error against ONNX Runtime FP32: ORT int8 per tensor %.2e, per channel %.2e\n",
                int8_error[1], int8_error[2]);
    for (size_t k = 0; k < paths.size(); ++k)
        std::printf("  engine on %-8s  F16 %.2e, Q8_0 %.2e\n", ggml_runtime::cpu_path_name(paths[k]), f16_error[k],
                    q8_error[k]);
    std::printf("\n");
    std::vector<std::string> times, ratios;
    for (const int n : threads) {
        for (const bool spinning : {true, false}) {
            const Round& t = rounds.at({n, spinning});
            const char* spin = spinning ? "default" : "off";
            char row[256];
            std::snprintf(row, sizeof row, "  %7d  %-8s  %-8s  %-8s  %-18s  %-18s  %-18s", n, spin, "ORT", "",
                          spread_ms(t.ort[0]).c_str(), spread_ms(t.ort[1]).c_str(), spread_ms(t.ort[2]).c_str());
            times.push_back(row);
            for (size_t k = 0; k < paths.size(); ++k) {
                const char* path = ggml_runtime::cpu_path_name(paths[k]);
                std::snprintf(row, sizeof row, "  %7d  %-8s  %-8s  %-8s  %-18s  %-18s", n, spin, "engine", path,
                              spread_ms(t.f16[k]).c_str(), spread_ms(t.q8[k]).c_str());
                times.push_back(row);
                std::snprintf(row, sizeof row, "  %7d  %-8s  %-8s  %8.2f  %16.2f  %17.2f", n, path, spin,
                              t.f16[k].median / t.ort[0].median, t.q8[k].median / t.ort[1].median,
                              t.q8[k].median / t.ort[2].median);
                ratios.push_back(row);
            }
        }
    }
    std::printf("times in ms (ORT: fp32, int8 per tensor, int8 per channel; engine: F16, Q8_0)\n");
    std::printf("  threads  ORT_spin  runtime   path      %-18s  %-18s  %-18s\n", "fp32 | F16", "int8_tensor | Q8_0",
                "int8_channel");
    for (const std::string& r : times) std::printf("%s\n", r.c_str());
    std::printf("\nratios engine / ONNX Runtime (medians)\n");
    std::printf("  threads  path      ORT_spin  F16/fp32  Q8_0/int8_tensor  Q8_0/int8_channel\n");
    for (const std::string& r : ratios) std::printf("%s\n", r.c_str());
    for (const int n : threads) {
        if (ort_profile_runs == 0) break;
        // A profile of its own, beside the timings: the profiler's records
        // would otherwise weigh on the timed runs.
        const std::string prefix = (fs::temp_directory_path() / "encoder_peer_ort").string();
        Ort::PrepackedWeightsContainer prepacked;
        Peer peer(env, (onnx_dir / kPeerGraphs[0].file).string(), n, true, prepacked, prefix);
        for (int i = 0; i <= ort_profile_runs; ++i) peer.run(features, cfg.feat_in, mel);
        Ort::AllocatorWithDefaultOptions allocator;
        const std::string file = peer.session->EndProfilingAllocated(allocator).get();
        std::printf("\nONNX Runtime FP32 profile, %d thread%s, default spinning, by kind of node:\n", n,
                    n == 1 ? "" : "s");
        print_ort_profile(file);
        fs::remove(file);
    }
    std::printf("\nload average (1, 5, 15 min) at the end: %s\n", load_average().c_str());
    return 0;
}
