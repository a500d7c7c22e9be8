// Speed of the FastConformer encoder at the size of a 0.6-billion-parameter
// model (random F16 weights, generated once into the build tree): real-time
// factor and achieved GFLOP/s of the offline and the cache-aware encoder on
// 1, 2 and 4 threads, next to a plain ggml F16 matrix product of comparable
// shape on the same threads and, where the CPU runs it, the packed F16
// product the encoder uses (the share is of that one then).
//
// With --profile 1 it also prints, for one offline run on the last thread
// count, the time of every kind of graph operation (the scheduler then runs
// the graph node by node, so the total is above the timed runs), and the
// weight products by shape with the rate each reached inside the encoder,
// to set beside the products alone (packed_GFLOP/s is of the first
// feed-forward product's shape). With --profile 2 it adds the slowest single
// nodes with their shapes.
//
// With --q8 1 the offline encoder is timed again with Q8_0 matrix weights
// (ordinary block layout in the file), beside ggml's Q8_0 product and the
// packed Q8_0 product.
//
// With --streaming 0 the cache-aware encoder is left out, with --reference 0
// the plain matrix products (for a profiler attached to the offline runs
// alone).
//
// usage: encoder_bench [--model-dir DIR] [--seconds S] [--threads 1,2,4] [--runs N] [--profile 0|1|2] [--q8 0|1]
//                      [--streaming 0|1] [--reference 0|1]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include "asr/encoder/cache_aware_encoder.h"
#include "asr/encoder/fastconformer.h"
#include "bench_models.h"
#include "cli/options.h"
#include "models/gguf_builder.h"
#include "models/model_kinds.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/packed_product.h"
#include "runtime/ggml/packed_product_q8.h"
#include "runtime/ggml/session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessaro::asr::EncoderConfig;

constexpr double kMelHopSeconds = 0.01;

EncoderConfig bench_config() { return bench::fastconformer_config(); }

std::string ensure_model(const fs::path& dir, const EncoderConfig& c, bool causal, ggml_type type = GGML_TYPE_F16) {
    return bench::ensure_fastconformer(dir, c, causal, type);
}

// Floating-point operations of the products and convolutions (2 per
// multiply-add); element-wise work is left out.
double layer_flops(const EncoderConfig& c, double T, double L, double P, bool pos_projection) {
    const double d = c.d_model, ff = c.d_ff, k = c.conv_kernel_size;
    double f = 2 * (2 * T * d * ff * 2);        // two feed-forward modules
    f += 2 * T * d * 3 * d + 2 * T * d * d;     // fused qkv, output projection
    if (pos_projection) {
        f += 2 * P * d * d;                     // position projection
    }
    f += 2 * T * L * d * 2 + 2 * T * P * d;     // content scores, weighted values, position scores
    f += 2 * T * d * 2 * d + 2 * T * d * d + 2 * T * d * k;  // pointwise, pointwise, depthwise
    return f;
}

double front_flops(const EncoderConfig& c, double mel_frames, bool causal) {
    const double C = c.subsampling_conv_channels;
    double t = mel_frames, f = c.feat_in, flops = 0;
    auto half = [causal](double x) { return causal ? std::floor(x / 2) + 1 : std::floor((x + 1) / 2); };
    t = half(t);
    f = half(f);
    flops += 2 * t * f * C * 9;
    for (int s = 1; s < 3; ++s) {
        t = half(t);
        f = half(f);
        flops += 2 * t * f * C * 9 + 2 * t * f * C * C;
    }
    return flops + 2 * t * C * f * c.d_model;
}

std::vector<float> random_input(size_t n) {
    return tessaro::testmodels::GgufBuilder::random_values(9, "bench", n, 1.0f);
}

template <typename F>
double best_seconds(int runs, F&& f) {
    f();  // builds and caches the graph
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// GFLOP/s of `count` independent F16 (or Q8_0) [k, m] x F32 [k, n] products
// (distinct weights, so they stream from memory like the encoder's): ggml's
// own product, or with `packed` the packed product the encoder's sessions use.
double matmul_gflops(int threads, int64_t k, int64_t m, int64_t n, int count, int runs, bool packed = false,
                     ggml_type type = GGML_TYPE_F16) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    // Three tensors and a packed product's state (well under 256 bytes) per product.
    ggml_init_params params{(ggml_tensor_overhead() * 3 + 256) * static_cast<size_t>(count) +
                                ggml_tensor_overhead() * 8 + ggml_graph_overhead(),
                            nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
    std::vector<ggml_tensor*> weights;
    ggml_cgraph* graph = ggml_new_graph(ctx);
    const ggml_runtime::CpuPath path = ggml_runtime::cpu_path();
    for (int i = 0; i < count; ++i) {
        weights.push_back(ggml_new_tensor_2d(ctx, type, k, m));
        ggml_tensor* y = !packed                     ? ggml_mul_mat(ctx, weights.back(), x)
                         : type == GGML_TYPE_Q8_0 ? ggml_runtime::packed_q8_product(ctx, path, weights.back(), x)
                                                  : ggml_runtime::packed_f16_product(ctx, path, weights.back(), x);
        ggml_build_forward_expand(graph, y);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    const auto xs = random_input(static_cast<size_t>(k * n));
    ggml_backend_tensor_set(x, xs.data(), 0, ggml_nbytes(x));
    const auto ws = random_input(static_cast<size_t>(k * m));
    std::vector<uint8_t> w(ggml_row_size(type, k) * static_cast<size_t>(m));
    ggml_quantize_chunk(type, ws.data(), w.data(), 0, m, k, nullptr);
    for (ggml_tensor* t : weights) {
        ggml_backend_tensor_set(t, w.data(), 0, ggml_nbytes(t));
        if (packed && type == GGML_TYPE_Q8_0) ggml_runtime::pack_q8_matrix(t, k);
        if (packed && type == GGML_TYPE_F16) ggml_runtime::pack_f16_matrix(t, k);
    }
    const double seconds = best_seconds(runs, [&] { ggml_backend_graph_compute(backend, graph); });
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(backend);
    return 2.0 * static_cast<double>(k * m * n) * count / seconds / 1e9;
}

// The weight and the activations of a weight product node (ggml's or a
// packed one), or null ones for any other node.
std::pair<const ggml_tensor*, const ggml_tensor*> product_operands(const ggml_tensor* t) {
    const bool product = (t->op == GGML_OP_MUL_MAT && t->src[0]->type != GGML_TYPE_F32) ||
                         ggml_runtime::is_packed_f16_product(t) || ggml_runtime::is_packed_q8_product(t);
    return product ? std::pair{t->src[0], t->src[1]} : std::pair<const ggml_tensor*, const ggml_tensor*>{};
}

// Time between consecutive node completions, summed per operation, and per
// shape of weight product with its floating-point operations.
struct OpProfile {
    struct Products {
        double ms = 0, flops = 0;
        int nodes = 0;
    };
    std::map<std::string, std::pair<double, int>> by_op;
    std::map<std::string, Products> by_product;
    std::vector<std::pair<double, std::string>> nodes;
    Clock::time_point last = Clock::now();

    static bool observe(ggml_tensor* t, bool ask, void* data) {
        auto* self = static_cast<OpProfile*>(data);
        if (ask) return true;
        const auto now = Clock::now();
        // Weight products apart from the attention's products of activations.
        std::string op = ggml_op_desc(t);
        if (t->op == GGML_OP_MUL_MAT) op += t->src[0]->type == GGML_TYPE_F32 ? "(act)" : "(w)";
        // The engine's fused operations name themselves ("fused_..."); its
        // other custom operations are the packed weight products.
        if (t->op == GGML_OP_CUSTOM) op = std::string(t->name).rfind("fused_", 0) == 0 ? t->name : "PACKED_MUL_MAT(w)";
        auto& entry = self->by_op[op];
        const double ms = std::chrono::duration<double, std::milli>(now - self->last).count();
        entry.first += ms;
        entry.second += 1;
        char shape[96];
        std::snprintf(shape, sizeof shape, " [%lld, %lld, %lld, %lld] %s", static_cast<long long>(t->ne[0]),
                      static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]),
                      static_cast<long long>(t->ne[3]), t->name);
        self->nodes.emplace_back(ms, op + shape);
        if (const auto [w, x] = product_operands(t); w != nullptr) {
            // Both packed products read a weight of depth x outputs values
            // (a convolution kernel's too) and activations of depth x rows.
            const int64_t depth = x->ne[0], out = ggml_nelements(w) / depth, rows = ggml_nelements(x) / depth;
            char key[96];
            std::snprintf(key, sizeof key, "%s %lld -> %lld, %lld rows", ggml_type_name(w->type),
                          static_cast<long long>(depth), static_cast<long long>(out), static_cast<long long>(rows));
            Products& p = self->by_product[key];
            p.ms += ms;
            p.flops += 2.0 * static_cast<double>(depth) * static_cast<double>(out) * static_cast<double>(rows);
            p.nodes += 1;
        }
        self->last = now;
        return true;
    }

    void print_products() const {
        std::vector<std::pair<double, std::string>> rows;
        for (const auto& [key, p] : by_product) rows.emplace_back(p.ms, key);
        std::sort(rows.rbegin(), rows.rend());
        std::printf("  weight products by shape (depth -> outputs, activation rows):\n");
        for (const auto& [ms, key] : rows) {
            const Products& p = by_product.at(key);
            std::printf("    %-36s %8.1f ms  %4d nodes  %6.1f GFLOP/s\n", key.c_str(), ms, p.nodes,
                        p.flops / (ms * 1e-3) / 1e9);
        }
    }

    void print_nodes(size_t count) {
        std::sort(nodes.rbegin(), nodes.rend());
        std::printf("  slowest nodes:\n");
        for (size_t i = 0; i < count && i < nodes.size(); ++i)
            std::printf("    %8.3f ms  %s\n", nodes[i].first, nodes[i].second.c_str());
    }

    void print() const {
        double total = 0;
        std::vector<std::pair<double, std::string>> rows;
        for (const auto& [op, value] : by_op) {
            total += value.first;
            rows.emplace_back(value.first, op);
        }
        std::sort(rows.rbegin(), rows.rend());
        std::printf("  profile by operation (node by node, total %.1f ms):\n", total);
        for (const auto& [ms, op] : rows)
            std::printf("    %-16s %8.1f ms  %5.1f%%  %6d nodes\n", op.c_str(), ms, 100.0 * ms / total,
                        by_op.at(op).second);
    }
};

}  // namespace

int main(int argc, char** argv) {
    fs::path model_dir = TESSARO_BENCH_MODEL_DIR;
    double seconds = 10.0;
    std::vector<int> threads = {1, 2, 4};
    int runs = 3;
    int profile = 0;
    bool q8 = false;
    bool streaming = true;
    bool with_reference = true;
    const auto zero_or_one = [](bool& target) {
        return [&target](std::string_view text) {
            target = text == "1";
            return text == "0" || text == "1";
        };
    };
    tools::cli::Options options("encoder_bench",
                                "The FastConformer encoder's speed at the size of a 0.6B model, offline and "
                                "cache-aware, beside\nplain ggml products of comparable shape. Generates its models on "
                                "the first run.");
    options.value("--model-dir", "DIR", "where the generated models are kept", model_dir)
            .value("--seconds", "S", "seconds of audio", seconds)
            .value("--threads", "LIST", "the thread counts, one row each", threads, 1)
            .value("--runs", "N", "timed runs of each", runs, 1)
            .value("--profile", "0|1|2", "0: none; 1: time by kind of operation; 2: also the slowest nodes",
                   [&profile](std::string_view text) {
                       profile = text.empty() ? -1 : text[0] - '0';
                       return text.size() == 1 && profile >= 0 && profile <= 2;
                   })
            .value("--q8", "0|1", "the offline encoder again with Q8_0 weights", zero_or_one(q8))
            .value("--streaming", "0|1", "the cache-aware encoder too", zero_or_one(streaming))
            .value("--reference", "0|1", "the plain matrix products too", zero_or_one(with_reference));
    if (const auto end = options.parse(argc, argv)) return *end;
    ggml_log_set([](ggml_log_level level, const char* text, void*) {
        if (level >= GGML_LOG_LEVEL_WARN) {
            std::fputs(text, stderr);
        }
    }, nullptr);

    const EncoderConfig cfg = bench_config();
    // The encoder's sessions run F16 products packed where the CPU allows;
    // the share is then of that product's rate.
    const bool packs = ggml_runtime::cpu_path() != ggml_runtime::CpuPath::Generic;
    const std::string offline_path = ensure_model(model_dir, cfg, false);
    const std::string causal_path = ensure_model(model_dir, cfg, true);
    ggml_runtime::BackendManager backend(ggml_runtime::BackendManager::Options{false, 0});

    std::printf("FastConformer encoder, 0.6B-parameter size: d_model %d, %d layers, %d heads, ff %d, kernel %d, "
                "subsampling %d (%d channels), %d mels, F16 weights; CPU path %s\n\n",
                cfg.d_model, cfg.n_layers, cfg.n_heads, cfg.d_ff, cfg.conv_kernel_size, cfg.subsampling_factor,
                cfg.subsampling_conv_channels, cfg.feat_in, ggml_runtime::cpu_path_name(ggml_runtime::cpu_path()));

    // ---- offline ----
    std::vector<std::pair<std::string, std::string>> variants = {{"F16", offline_path}};
    if (q8) variants.emplace_back("Q8_0", ensure_model(model_dir, cfg, false, GGML_TYPE_Q8_0));
    for (const auto& [weights, model_path] : variants) {
        const int64_t mel = static_cast<int64_t>(seconds / kMelHopSeconds);
        const int64_t T = tessaro::asr::subsampled_length(cfg, mel);
        const ggml_type type = weights == "Q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
        const double flops =
            front_flops(cfg, static_cast<double>(mel), false) +
            cfg.n_layers * layer_flops(cfg, static_cast<double>(T), static_cast<double>(T), 2.0 * T - 1, true);
        ggml_runtime::GGUFLoader loader(model_path);
        tessaro::asr::FastConformerEncoder encoder("encoder", cfg);
        ggml_runtime::Session session(&backend, &encoder, &loader);
        session.init_model();
        const auto features = random_input(static_cast<size_t>(cfg.feat_in * mel));
        std::vector<float> out(static_cast<size_t>(cfg.d_model * T));
        ggml_runtime::Session::Input in;
        in.name = "input.features";
        in.data = features.data();
        in.shape = {cfg.feat_in, mel, 1, 1};
        std::printf("offline, %s weights: %.1f s of audio (%lld mel frames -> %lld encoder frames), %.1f GFLOP per run\n",
                    weights.c_str(), seconds, static_cast<long long>(mel), static_cast<long long>(T), flops / 1e9);
        std::printf("  threads  time_ms     RTF  GFLOP/s  matmul_GFLOP/s  packed_GFLOP/s  share\n");
        for (int n : threads) {
            session.compute_threads = n;
            session.fit_threads = false;  // the row's count, whatever the load
            const double s = best_seconds(runs, [&] {
                std::vector<ggml_runtime::Session::Output> outputs(1);
                outputs[0].index = 0;
                outputs[0].data = out.data();
                outputs[0].capacity = out.size() * sizeof(float);
                session.run({in}, outputs);
            });
            const double reference =
                with_reference ? matmul_gflops(n, cfg.d_model, cfg.d_ff, T, 24, runs, false, type) : NAN;
            const double packed =
                with_reference && packs ? matmul_gflops(n, cfg.d_model, cfg.d_ff, T, 24, runs, true, type) : NAN;
            const double achieved = flops / s / 1e9;
            std::printf("  %7d  %7.1f  %6.4f  %7.1f  %14.1f  %14.1f  %4.0f%%\n", n, s * 1e3, s / seconds, achieved,
                        reference, packed, 100.0 * achieved / (packs ? packed : reference));
        }
        if (profile) {
            OpProfile ops;
            session.eval_callback = &OpProfile::observe;
            session.eval_callback_data = &ops;
            std::vector<ggml_runtime::Session::Output> outputs(1);
            outputs[0].index = 0;
            outputs[0].data = out.data();
            outputs[0].capacity = out.size() * sizeof(float);
            ops.last = Clock::now();
            session.run({in}, outputs);
            session.eval_callback = nullptr;
            ops.print();
            ops.print_products();
            if (profile > 1) ops.print_nodes(25);
        }
        std::printf("\n");
    }

    // ---- cache-aware streaming ----
    if (streaming) {
        const int K = cfg.train_right_ctx + 1, W = cfg.train_left_ctx;
        const int mel = 121;  // 121 -> 61 -> 31 -> 16 = chunk + 2 dropped frames
        const double chunk_seconds = K * cfg.subsampling_factor * kMelHopSeconds;
        const double chunk_flops =
            front_flops(cfg, mel, true) + cfg.n_layers * layer_flops(cfg, K, W + K, W + 2.0 * K - 1, false);
        ggml_runtime::GGUFLoader loader(causal_path);
        tessaro::asr::BatchingConfig batching;
        batching.state_slots = 4;
        tessaro::asr::CacheAwareEncoder enc(backend, &loader, cfg, cfg.feat_in, nullptr, 0, batching);
        const int chunk_frames = enc.chunk_frames();
        const auto features = random_input(static_cast<size_t>(cfg.feat_in * mel));
        const std::vector<float> mask(static_cast<size_t>(W + K), 0.0f);
        std::vector<tessaro::asr::CacheAwareEncoder::State> states;
        for (int i = 0; i < 4; ++i) {
            states.push_back(enc.make_state());
        }
        std::printf("cache-aware: chunks of %d encoder frames (%.2f s of audio, %d mel frames), left context %d, "
                    "%.2f GFLOP per chunk and stream\n",
                    chunk_frames, chunk_seconds, mel, W, chunk_flops / 1e9);
        std::printf("  threads  streams  ms/batch  RTF/stream  GFLOP/s  matmul_GFLOP/s  packed_GFLOP/s  share\n");
        for (int n : threads) {
            enc.session()->compute_threads = n;
            enc.session()->fit_threads = false;
            for (int streams : {1, 4}) {
                const tessaro::asr::CacheAwareEncoder::BatchKey key{mel, W + K, 0, false};
                const double s = best_seconds(runs * 2, [&] {
                    std::vector<tessaro::asr::CacheAwareEncoder::BatchRequest> requests;
                    for (int b = 0; b < streams; ++b) {
                        requests.push_back({states[static_cast<size_t>(b)].slot, 0, false, features, mask, {}});
                    }
                    enc.run_batch(key, std::move(requests));
                });
                const int64_t rows = int64_t{K} * streams;
                const double reference = with_reference ? matmul_gflops(n, cfg.d_model, cfg.d_ff, rows, 24, runs) : NAN;
                const double packed =
                    with_reference && packs ? matmul_gflops(n, cfg.d_model, cfg.d_ff, rows, 24, runs, true) : NAN;
                const double achieved = chunk_flops * streams / s / 1e9;
                std::printf("  %7d  %7d  %8.1f  %10.4f  %7.1f  %14.1f  %14.1f  %4.0f%%\n", n, streams, s * 1e3,
                            s / (chunk_seconds * streams), achieved, reference, packed,
                            100.0 * achieved / (packs ? packed : reference));
            }
        }
    }
    return 0;
}
