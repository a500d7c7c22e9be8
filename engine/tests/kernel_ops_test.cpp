// The engine's own CPU operations against the ggml chains they replace, in
// the manner of ggml's test-backend-ops: each packed product (F16 and Q8_0,
// with and without a bias and each epilogue) and each fused operation (the
// layer norm, the convolution module's middle, relative-position attention)
// is built beside its chain in one graph over the same inputs, computed on 1
// and on 4 threads on every instruction-set path this CPU runs (forced in
// this process through the function the "TESSARO_CPU_PATH" switch uses), and
// the outputs compared by normalised mean squared error, within the
// tolerances of reference/tolerances.txt. The shapes split panels,
// depth passes, quantisation blocks, register tiles and job blocks, with
// widths that fill no vector. Every graph runs twice: the second run must
// repeat the first bit for bit (the operations' job counters reset).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include "asr/encoder/fused_ops.h"
#include "asr/encoder/graph_ops.h"
#include "engine_test_support.h"
#include "models/gguf_builder.h"
#include "runtime/ggml/cpu_path.h"
#include "runtime/ggml/packed_product.h"
#include "runtime/ggml/packed_product_q8.h"
#include "runtime_test_support.h"

namespace {

using ggml_runtime::CpuPath;
using ggml_runtime::PackedWeights;
using ggml_runtime::ProductEpilogue;
using Activation = ProductEpilogue::Activation;

// One graph over inputs filled with random values: the chain's output and
// the engine operation's, computed on the CPU backend.
class OpGraph {
public:
    explicit OpGraph(CpuPath path) : packed_(path) {
        ggml_init_params params{64u << 20, nullptr, true};
        inputs_ = ggml_init(params);
        ops_ = ggml_init(params);
    }
    ~OpGraph() {
        for (ggml_backend_buffer_t b : buffers_) ggml_backend_buffer_free(b);
        ggml_free(ops_);
        ggml_free(inputs_);
        if (backend_ != nullptr) ggml_backend_free(backend_);
    }
    OpGraph(const OpGraph&) = delete;
    OpGraph& operator=(const OpGraph&) = delete;

    ggml_context* ctx() const { return ops_; }
    const PackedWeights& packed() const { return packed_; }
    CpuPath path() const { return packed_.path(); }

    // A tensor of `type` holding values uniform in [-scale, scale]
    // (rounded to the type).
    ggml_tensor* input(ggml_type type, const std::vector<int64_t>& ne, float scale = 1.0f) {
        ggml_tensor* t = ggml_new_tensor(inputs_, type, static_cast<int>(ne.size()), ne.data());
        fill(t, random(ggml_nelements(t), scale));
        return t;
    }

    // A tensor of `type` holding `values` (rounded to the type).
    ggml_tensor* input(ggml_type type, const std::vector<int64_t>& ne, const std::vector<float>& values) {
        ggml_tensor* t = ggml_new_tensor(inputs_, type, static_cast<int>(ne.size()), ne.data());
        fill(t, values);
        return t;
    }

    // A weight [k, m] twice, with the same values (random ones unless
    // given): as the chain reads it, and packed for the engine's product.
    std::pair<ggml_tensor*, ggml_tensor*> weight(ggml_type type, int64_t k, int64_t m, std::vector<float> values = {}) {
        if (values.empty()) values = random(k * m, 0.5f);
        ggml_tensor* plain = ggml_new_tensor_2d(inputs_, type, k, m);
        ggml_tensor* packed = ggml_new_tensor_2d(inputs_, type, k, m);
        fill(plain, values);
        fill(packed, values);
        EXPECT_TRUE(packed_.pack(packed, k));
        return {plain, packed};
    }

    // A Q8_0 weight [k, m] twice from its bytes, the second offered to
    // PackedWeights::pack; whether it took it.
    std::pair<ggml_tensor*, ggml_tensor*> q8_weight(int64_t k, int64_t m, const std::vector<uint8_t>& bytes,
                                                    bool& packed_it) {
        ggml_tensor* plain = ggml_new_tensor_2d(inputs_, GGML_TYPE_Q8_0, k, m);
        ggml_tensor* packed = ggml_new_tensor_2d(inputs_, GGML_TYPE_Q8_0, k, m);
        for (ggml_tensor* t : {plain, packed}) {
            EXPECT_EQ(bytes.size(), ggml_nbytes(t));
            allocate(t);
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
        packed_it = packed_.pack(packed, k);
        return {plain, packed};
    }

    // The normalised mean squared error of the operation's output against
    // the chain's, sum (op - chain)^2 / sum chain^2; the second of two runs
    // must equal the first.
    double nmse(ggml_tensor* chain, ggml_tensor* op, int threads) {
        ggml_cgraph* graph = ggml_new_graph_custom(ops_, 4096, false);
        ggml_build_forward_expand(graph, chain);
        ggml_build_forward_expand(graph, op);
        packed_.check_graph(graph);  // the chain reads only unpacked weights
        backend_ = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend_, threads);
        buffers_.push_back(ggml_backend_alloc_ctx_tensors(ops_, backend_));
        std::vector<float> first;
        for (int run = 0; run < 2; ++run) {
            EXPECT_EQ(ggml_backend_graph_compute(backend_, graph), GGML_STATUS_SUCCESS);
            const std::vector<float> got = read(op);
            if (run == 0) {
                first = got;
            } else {
                EXPECT_EQ(got, first) << "a second run of the graph differs from the first";
            }
        }
        const std::vector<float> want = read(chain);
        EXPECT_EQ(want.size(), first.size());
        double err = 0, norm = 0;
        for (size_t i = 0; i < want.size() && i < first.size(); ++i) {
            err += (first[i] - static_cast<double>(want[i])) * (first[i] - static_cast<double>(want[i]));
            norm += static_cast<double>(want[i]) * want[i];
        }
        return err / std::max(norm, 1e-30);
    }

private:
    std::vector<float> random(int64_t n, float scale) {
        return tessaro::testmodels::GgufBuilder::random_values(++seed_, "op", static_cast<size_t>(n), scale);
    }

    void allocate(ggml_tensor* t) {
        ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), ggml_nbytes(t));
        buffers_.push_back(buffer);
        EXPECT_EQ(ggml_backend_tensor_alloc(buffer, t, ggml_backend_buffer_get_base(buffer)), GGML_STATUS_SUCCESS);
    }

    void fill(ggml_tensor* t, const std::vector<float>& values) {
        allocate(t);
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        if (t->type == GGML_TYPE_F32) {
            std::memcpy(bytes.data(), values.data(), bytes.size());
        } else if (t->type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), ggml_nelements(t));
        } else {
            ggml_quantize_chunk(t->type, values.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
        }
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }

    static std::vector<float> read(ggml_tensor* t) {
        std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
        EXPECT_TRUE(t->type == GGML_TYPE_F32 && ggml_is_contiguous(t));
        ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
        return out;
    }

    PackedWeights packed_;
    ggml_context* inputs_ = nullptr;
    ggml_context* ops_ = nullptr;
    ggml_backend_t backend_ = nullptr;
    std::vector<ggml_backend_buffer_t> buffers_;
    uint64_t seed_ = 0;
};

// One row of a table: builds (chain, operation) on a graph.
struct OpCase {
    std::string name;
    std::string tolerance;
    std::function<std::pair<ggml_tensor*, ggml_tensor*>(OpGraph&)> build;
};

// Runs every case on every path and thread count against its tolerance.
void run_table(const std::vector<OpCase>& cases) {
    const auto paths = runtime_test::kernel_paths();
    if (paths.empty()) GTEST_SKIP() << "this CPU runs none of the engine's own kernels";
    for (const CpuPath path : paths) {
        const runtime_test::CpuPathLimit limit(path);
        for (const OpCase& c : cases) {
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::string(ggml_runtime::cpu_path_name(ggml_runtime::cpu_path())) + ", " + c.name +
                             ", " + std::to_string(threads) + " threads");
                OpGraph g(ggml_runtime::cpu_path());
                const auto [chain, op] = c.build(g);
                EXPECT_LE(g.nmse(chain, op, threads), engine_test::tolerance("kernel_op_" + c.tolerance + "_nmse"));
            }
        }
    }
}

struct ProductShape {
    ggml_type type;
    int64_t in, out;
    std::vector<int64_t> rows;  // the activations' ne1..ne3
};

std::string describe(const ProductShape& s) {
    std::string text = std::string(ggml_type_name(s.type)) + " " + std::to_string(s.in) + " -> " + std::to_string(s.out) +
                       ", rows";
    for (int64_t n : s.rows) text += " " + std::to_string(n);
    return text;
}

}  // namespace

// W x (+ bias), then the epilogue, packed against ggml_mul_mat and the ggml
// operations after it. F16 depths beyond one 256-value pass and below one
// vector, and a small weight over more rows than one group of its jobs
// holds; Q8_0 depths of one block and of more blocks than one pass holds;
// 1 to 3 panels; activation rows that fill no register tile on any path;
// 4-D activations, and activations read through a strided view.
TEST(KernelOps, PackedProductsMatchTheGgmlChain) {
    const std::vector<ProductShape> shapes = {
        {GGML_TYPE_F16, 40, 96, {25, 1, 3}},   {GGML_TYPE_F16, 300, 64, {13, 2}}, {GGML_TYPE_F16, 520, 32, {1}},
        {GGML_TYPE_F16, 8, 32, {7}},           {GGML_TYPE_F16, 256, 64, {131}},   {GGML_TYPE_Q8_0, 32, 64, {5}},
        {GGML_TYPE_Q8_0, 544, 96, {13, 2}},    {GGML_TYPE_Q8_0, 1024, 32, {1, 1, 1}},
        {GGML_TYPE_Q8_0, 96, 32, {25, 1, 3}},
    };
    struct Epilogue {
        const char* name;
        bool bias;
        Activation activation;
        float scale;
        bool residual;
    };
    const std::vector<Epilogue> epilogues = {
        {"plain", false, Activation::None, 1.0f, false},
        {"bias", true, Activation::None, 1.0f, false},
        {"bias, SiLU", true, Activation::Silu, 1.0f, false},
        {"ReLU, scale", false, Activation::Relu, 0.25f, false},
        {"bias, residual + 0.5 x", true, Activation::None, 0.5f, true},
        {"bias, residual + 0.5 x SiLU", true, Activation::Silu, 0.5f, true},
    };
    std::vector<OpCase> cases;
    for (const ProductShape& s : shapes) {
        for (const Epilogue& e : epilogues) {
            cases.push_back({describe(s) + ", " + e.name, s.type == GGML_TYPE_F16 ? "product_f16" : "product_q8_0",
                             [s, e](OpGraph& g) {
                                 std::vector<int64_t> ne{s.in};
                                 ne.insert(ne.end(), s.rows.begin(), s.rows.end());
                                 ggml_tensor* x = g.input(GGML_TYPE_F32, ne);
                                 const auto [plain, packed] = g.weight(s.type, s.in, s.out);
                                 ggml_tensor* bias = e.bias ? g.input(GGML_TYPE_F32, {s.out}) : nullptr;
                                 ProductEpilogue epilogue;
                                 epilogue.activation = e.activation;
                                 epilogue.scale = e.scale;
                                 if (e.residual) {
                                     std::vector<int64_t> out_ne = ne;
                                     out_ne[0] = s.out;
                                     epilogue.residual = g.input(GGML_TYPE_F32, out_ne);
                                 }
                                 return std::pair{weight_product(PackedWeights{}, g.ctx(), plain, x, bias, epilogue),
                                                  weight_product(g.packed(), g.ctx(), packed, x, bias, epilogue)};
                             }});
        }
    }
    // Activations in F16, and rows of a wider tensor: the product casts or
    // copies them first.
    cases.push_back({"F16 weights, F16 activations", "product_f16", [](OpGraph& g) {
                         ggml_tensor* x = g.input(GGML_TYPE_F16, {64, 9});
                         const auto [plain, packed] = g.weight(GGML_TYPE_F16, 64, 32);
                         return std::pair{weight_product(PackedWeights{}, g.ctx(), plain, x),
                                          weight_product(g.packed(), g.ctx(), packed, x)};
                     }});
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        cases.push_back({std::string(ggml_type_name(type)) + " weights, strided activations",
                         type == GGML_TYPE_F16 ? "product_f16" : "product_q8_0", [type](OpGraph& g) {
                             ggml_tensor* wide = g.input(GGML_TYPE_F32, {96, 11});
                             ggml_tensor* x = ggml_view_2d(g.ctx(), wide, 64, 11, wide->nb[1], 16 * sizeof(float));
                             const auto [plain, packed] = g.weight(type, 64, 32);
                             return std::pair{weight_product(PackedWeights{}, g.ctx(), plain, x),
                                              weight_product(g.packed(), g.ctx(), packed, x)};
                         }});
    }
    run_table(cases);
}

// Sines (even entries) and cosines (odd ones) of the relative positions
// n - 1 .. -(n - 1), a row each, as a relative-position table holds them.
std::vector<float> sine_cosine_rows(int64_t depth, int64_t n) {
    std::vector<float> rows;
    for (int64_t r = 0; r < 2 * n - 1; ++r) {
        const double pos = static_cast<double>(n - 1 - r);
        for (int64_t i = 0; i < depth; i += 2) {
            const double freq = std::pow(10000.0, -static_cast<double>(i) / static_cast<double>(depth));
            rows.push_back(static_cast<float>(std::sin(pos * freq)));
            rows.push_back(static_cast<float>(std::cos(pos * freq)));
        }
    }
    return rows;
}

// The mirrored product against ggml_mul_mat on such tables: depths of one
// pass and of more than two (520), the middle row alone (n = 1), first
// halves that fill no tile; and the tables it must not be given.
TEST(KernelOps, MirroredProductOfSinesAndCosinesMatchesTheGgmlProduct) {
    {
        OpGraph g(CpuPath::Generic);
        std::vector<float> table = sine_cosine_rows(64, 7);
        EXPECT_TRUE(ggml_runtime::mirrors_sines_and_cosines(g.input(GGML_TYPE_F32, {64, 13}, table)));
        std::vector<float> changed = table;
        changed[10 * 64 + 5] += 1e-3f;  // a cosine after the middle
        EXPECT_FALSE(ggml_runtime::mirrors_sines_and_cosines(g.input(GGML_TYPE_F32, {64, 13}, changed)));
        changed = table;
        changed[6 * 64 + 2] = 0.5f;  // the middle row's sine of 0
        EXPECT_FALSE(ggml_runtime::mirrors_sines_and_cosines(g.input(GGML_TYPE_F32, {64, 13}, changed)));
        changed.assign(table.begin(), table.begin() + 12 * 64);
        EXPECT_FALSE(ggml_runtime::mirrors_sines_and_cosines(g.input(GGML_TYPE_F32, {64, 12}, changed)));
    }
    struct Shape {
        int64_t depth, out, n;
    };
    std::vector<OpCase> cases;
    for (const Shape s : {Shape{64, 32, 1}, Shape{64, 96, 13}, Shape{520, 64, 8}, Shape{256, 32, 125}}) {
        cases.push_back({std::to_string(s.depth) + " -> " + std::to_string(s.out) + ", " + std::to_string(2 * s.n - 1) +
                             " rows",
                         "product_f16", [s](OpGraph& g) {
                             ggml_tensor* x =
                                 g.input(GGML_TYPE_F32, {s.depth, 2 * s.n - 1}, sine_cosine_rows(s.depth, s.n));
                             EXPECT_TRUE(ggml_runtime::mirrors_sines_and_cosines(x));
                             const auto [plain, packed] = g.weight(GGML_TYPE_F16, s.depth, s.out);
                             return std::pair{ggml_mul_mat(g.ctx(), plain, x),
                                              ggml_runtime::packed_f16_mirrored_product(g.ctx(), g.path(), packed, x)};
                         }});
    }
    run_table(cases);
}

// Values of +-magnitude with random signs.
std::vector<float> random_signs(uint64_t seed, int64_t n, float magnitude) {
    auto values = tessaro::testmodels::GgufBuilder::random_values(seed, "signs", static_cast<size_t>(n), 1.0f);
    for (float& v : values) v = v < 0 ? -magnitude : magnitude;
    return values;
}

// Every quantised value at +-127 (each block's largest magnitude is its
// every value), in random signs: the largest pair sums vpmaddubsw meets, so
// a kernel whose int16 pairs saturate anywhere is off by far more than the
// tolerance. 544 columns take several passes; 37 rows fill no tile.
TEST(KernelOps, PackedQ8ProductsHoldAtTheIntegerLimits) {
    run_table({{"Q8_0 544 -> 64, rows 37, every value +-127", "product_q8_0", [](OpGraph& g) {
                    ggml_tensor* x = g.input(GGML_TYPE_F32, {544, 37}, random_signs(1, 544 * 37, 1.0f));
                    const auto [plain, packed] = g.weight(GGML_TYPE_Q8_0, 544, 64, random_signs(2, 544 * 64, 0.5f));
                    return std::pair{weight_product(PackedWeights{}, g.ctx(), plain, x),
                                     weight_product(g.packed(), g.ctx(), packed, x)};
                }}});
}

// A Q8_0 value of -128, which ggml's quantisation never writes but a model
// file may hold: the plain AVX2 kernels cannot negate it, so that path
// leaves such a weight to ggml's own product, while the paths with integer
// dot products pack it; the product is exact either way. A scale whose
// byte happens to equal -128's is no such value.
TEST(KernelOps, Q8WeightsHoldingMinus128StayExact) {
    const auto paths = runtime_test::kernel_paths();
    if (paths.empty()) GTEST_SKIP() << "this CPU runs none of the engine's own kernels";
    constexpr int64_t kIn = 96, kOut = 64;
    constexpr size_t kRowBlockBytes = sizeof(ggml_fp16_t) + 32;
    const auto values = tessaro::testmodels::GgufBuilder::random_values(3, "weights", kIn * kOut, 0.5f);
    std::vector<uint8_t> plain(ggml_row_size(GGML_TYPE_Q8_0, kIn) * kOut);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), plain.data(), 0, kOut, kIn, nullptr);
    ASSERT_EQ(std::count(plain.begin(), plain.end(), uint8_t{0x80}), 0) << "pick another seed: a byte already is 0x80";
    std::vector<uint8_t> minus_128 = plain, scale_byte = plain;
    minus_128[40 * kRowBlockBytes + sizeof(ggml_fp16_t) + 17] = 0x80;  // row 13, block 1, value 17
    scale_byte[40 * kRowBlockBytes] = 0x80;                             // the low byte of that block's scale
    struct Case {
        const char* name;
        const std::vector<uint8_t>* bytes;
        bool holds_minus_128;
    };
    for (const CpuPath path : paths) {
        const runtime_test::CpuPathLimit limit(path);
        for (const Case& c : {Case{"a value of -128", &minus_128, true}, Case{"a scale byte 0x80", &scale_byte, false}}) {
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::string(ggml_runtime::cpu_path_name(path)) + ", " + c.name + ", " +
                             std::to_string(threads) + " threads");
                OpGraph g(path);
                bool packed_it = false;
                const auto [w, packed] = g.q8_weight(kIn, kOut, *c.bytes, packed_it);
                if (path == CpuPath::Avx2 || !c.holds_minus_128) {
                    EXPECT_EQ(packed_it, !c.holds_minus_128);
                }
                if (path == CpuPath::AvxVnni) {
                    EXPECT_TRUE(packed_it);
                }
                ggml_tensor* x = g.input(GGML_TYPE_F32, {kIn, 9});
                EXPECT_LE(g.nmse(weight_product(PackedWeights{}, g.ctx(), w, x),
                                 weight_product(g.packed(), g.ctx(), packed, x), threads),
                          engine_test::tolerance("kernel_op_product_q8_0_nmse"));
            }
        }
    }
}

// norm(x) * w + b against ggml_norm, ggml_mul and ggml_add: one row and
// many, widths of one vector and of many, rows read through a view.
TEST(KernelOps, FusedLayerNormMatchesTheGgmlChain) {
    const float eps = 1e-5f;
    auto chain = [eps](OpGraph& g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
        return ggml_add(g.ctx(), ggml_mul(g.ctx(), ggml_norm(g.ctx(), x, eps), w), b);
    };
    std::vector<OpCase> cases;
    for (const std::vector<int64_t>& ne : std::vector<std::vector<int64_t>>{{16, 1}, {48, 7}, {1040, 5, 3}}) {
        const int64_t rows = ne.size() > 2 ? ne[1] * ne[2] : ne[1];
        cases.push_back({"width " + std::to_string(ne[0]) + ", rows " + std::to_string(rows), "layer_norm",
                         [ne, chain, eps](OpGraph& g) {
                             ggml_tensor* x = g.input(GGML_TYPE_F32, ne, 3.0f);
                             ggml_tensor* w = g.input(GGML_TYPE_F32, {ne[0]});
                             ggml_tensor* b = g.input(GGML_TYPE_F32, {ne[0]});
                             return std::pair{chain(g, x, w, b),
                                              tessaro::asr::fused_layer_norm(g.ctx(), g.path(), x, w, b, eps)};
                         }});
    }
    cases.push_back({"rows of a wider tensor", "layer_norm", [chain, eps](OpGraph& g) {
                         ggml_tensor* wide = g.input(GGML_TYPE_F32, {80, 9});
                         ggml_tensor* x = ggml_view_2d(g.ctx(), wide, 64, 9, wide->nb[1], 8 * sizeof(float));
                         ggml_tensor* w = g.input(GGML_TYPE_F32, {64});
                         ggml_tensor* b = g.input(GGML_TYPE_F32, {64});
                         return std::pair{chain(g, ggml_cont(g.ctx(), x), w, b),
                                          tessaro::asr::fused_layer_norm(g.ctx(), g.path(), x, w, b, eps)};
                     }});
    run_table(cases);
}

namespace {

struct ConvShape {
    int64_t d, T, B, k;
    bool causal = false, cache = false, layer_norm = false, dw_bias = false;
};

std::string describe(const ConvShape& s) {
    return "d " + std::to_string(s.d) + ", T " + std::to_string(s.T) + ", B " + std::to_string(s.B) + ", k " +
           std::to_string(s.k) + (s.causal ? ", causal" : ", symmetric") + (s.cache ? " with a cache" : "") +
           (s.layer_norm ? (s.dw_bias ? ", bias and layer norm" : ", layer norm") : ", batch norm");
}

// The convolution module's middle as the conformer builds it unfused
// (ConformerConv::build_post_glu): gate, time innermost, padding or the
// cache before it, ggml_ssm_conv, the norm, SiLU; and the fused operation
// on the same inputs. `tail`: compare the cache to carry on instead.
std::pair<ggml_tensor*, ggml_tensor*> conv_middle(OpGraph& g, const ConvShape& s, bool tail) {
    ggml_context* ctx = g.ctx();
    const int64_t d = s.d, k = s.k;
    ggml_tensor* in = g.input(GGML_TYPE_F32, {2 * d, s.T, s.B}, 2.0f);
    ggml_tensor* kernel = g.input(GGML_TYPE_F16, {k, d});
    ggml_tensor* cache = s.cache ? g.input(GGML_TYPE_F32, {d, k - 1, s.B}) : nullptr;
    tessaro::asr::ConvMiddle step;
    step.g = in;
    step.kernel = kernel;
    step.left = static_cast<int>(s.causal ? k - 1 : (k - 1) / 2);
    step.cache = cache;
    step.cache_out = s.causal;
    if (s.layer_norm) {
        step.bias = s.dw_bias ? g.input(GGML_TYPE_F32, {d}) : nullptr;
        step.ln_weight = g.input(GGML_TYPE_F32, {d});
        step.ln_bias = g.input(GGML_TYPE_F32, {d});
    } else {
        step.scale = g.input(GGML_TYPE_F32, {d});
        step.shift = g.input(GGML_TYPE_F32, {d});
    }
    ggml_tensor* a = ggml_view_3d(ctx, in, d, s.T, s.B, in->nb[1], in->nb[2], 0);
    ggml_tensor* gate = ggml_view_3d(ctx, in, d, s.T, s.B, in->nb[1], in->nb[2], static_cast<size_t>(d) * sizeof(float));
    ggml_tensor* u = ggml_cont(ctx, ggml_permute(ctx, ggml_mul(ctx, a, ggml_sigmoid(ctx, gate)), 1, 0, 2, 3));
    ggml_tensor* v = nullptr;
    if (cache != nullptr) {
        v = ggml_concat(ctx, ggml_cont(ctx, ggml_permute(ctx, cache, 1, 0, 2, 3)), u, 0);
    } else {
        const int before = step.left, after = static_cast<int>(k - 1) - step.left;
        v = ggml_pad_ext(ctx, u, before, after, 0, 0, 0, 0, 0, 0);
    }
    ggml_tensor* c = ggml_ssm_conv(ctx, v, ggml_cast(ctx, kernel, GGML_TYPE_F32));  // [d, T, B]
    if (s.layer_norm) {
        if (step.bias != nullptr) c = ggml_add(ctx, c, step.bias);
        c = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, c, step.eps), step.ln_weight), step.ln_bias);
    } else {
        c = ggml_add(ctx, ggml_mul(ctx, c, step.scale), step.shift);
    }
    const tessaro::asr::ConvMiddleResult fused = tessaro::asr::fused_conv_middle(ctx, g.path(), step);
    if (!tail) return {ggml_silu(ctx, c), fused.out};
    ggml_tensor* last = ggml_view_3d(ctx, v, k - 1, v->ne[1], v->ne[2], v->nb[1], v->nb[2],
                                     static_cast<size_t>(v->ne[0] - (k - 1)) * v->nb[0]);
    return {ggml_cont(ctx, ggml_permute(ctx, last, 1, 0, 2, 3)), fused.cache_out};
}

}  // namespace

// Frame counts of one job block and of several (blocks of 8 to 64 frames),
// one frame, kernels of 3 to 9 taps, both norms, the depthwise bias, causal
// with and without a cache (and the cache it hands on), several sequences.
TEST(KernelOps, FusedConvolutionMiddleMatchesTheGgmlChain) {
    const std::vector<ConvShape> shapes = {
        {16, 1, 1, 3},
        {48, 7, 2, 5},
        {16, 130, 1, 9},
        {32, 70, 2, 9, false, false, true, true},
        {16, 11, 2, 5, true},
        {48, 9, 2, 5, true, true},
        {16, 75, 1, 9, true, true, true, false},
    };
    std::vector<OpCase> cases;
    for (const ConvShape& s : shapes) {
        cases.push_back({describe(s), "conv_middle", [s](OpGraph& g) { return conv_middle(g, s, false); }});
        if (s.causal) {
            cases.push_back({describe(s) + ": the cache handed on", "conv_middle",
                             [s](OpGraph& g) { return conv_middle(g, s, true); }});
        }
    }
    run_table(cases);
}

namespace {

struct AttentionShape {
    int64_t d_k, heads, T, cached, B;
    enum class Mask { None, Keys, Full } mask = Mask::None;
};

std::string describe(const AttentionShape& s) {
    static const char* masks[] = {"no mask", "key mask", "full mask"};
    return "d_k " + std::to_string(s.d_k) + ", " + std::to_string(s.heads) + " heads, T " + std::to_string(s.T) +
           " + " + std::to_string(s.cached) + " cached, B " + std::to_string(s.B) + ", " +
           masks[static_cast<int>(s.mask)];
}

// Relative-position attention as the conformer builds it unfused
// (ConformerLayer::build_mha_cached): the bias additions, both score
// products, the shift, the soft-max and the weighted sum; and the fused
// operation on the same inputs. Queries are heads of a wider projection,
// read in place.
std::pair<ggml_tensor*, ggml_tensor*> rel_attention(OpGraph& g, const AttentionShape& s) {
    ggml_context* ctx = g.ctx();
    const int64_t d_k = s.d_k, h = s.heads, d = d_k * h, T = s.T, L = s.T + s.cached, B = s.B;
    const size_t e = sizeof(float);
    ggml_tensor* projection = g.input(GGML_TYPE_F32, {3 * d, T, B});
    ggml_tensor* q_heads = ggml_view_4d(ctx, projection, d_k, h, T, B, d_k * e, projection->nb[1], projection->nb[2], 0);
    ggml_tensor* K = g.input(GGML_TYPE_F32, {d, L, B});
    ggml_tensor* V = g.input(GGML_TYPE_F32, {d, L, B});
    ggml_tensor* R = g.input(GGML_TYPE_F32, {d_k, T + L + 1, h});
    ggml_tensor* bias_u = g.input(GGML_TYPE_F32, {d_k, h});
    ggml_tensor* bias_v = g.input(GGML_TYPE_F32, {d_k, h});
    ggml_tensor* mask = nullptr;
    if (s.mask == AttentionShape::Mask::Keys) {
        // The last keys of the second sequence hidden.
        mask = g.input(GGML_TYPE_F32, {L, 1, 1, B}, 0.0f);
        std::vector<float> values(static_cast<size_t>(L * B), 0.0f);
        for (int64_t j = L - std::min<int64_t>(3, L - 1); j < L && B > 1; ++j) values[static_cast<size_t>(L + j)] = -1e9f;
        ggml_backend_tensor_set(mask, values.data(), 0, ggml_nbytes(mask));
    } else if (s.mask == AttentionShape::Mask::Full) {
        mask = g.input(GGML_TYPE_F32, {L, T, h, B}, 2.0f);
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_k));

    ggml_tensor* Q = ggml_permute(ctx, q_heads, 0, 2, 1, 3);
    ggml_tensor* Kh = ggml_permute(ctx, ggml_reshape_4d(ctx, K, d_k, h, L, B), 0, 2, 1, 3);
    ggml_tensor* Vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, V, d_k, h, L, B), 1, 2, 0, 3));
    ggml_tensor* q_u = ggml_add(ctx, Q, ggml_reshape_4d(ctx, bias_u, d_k, 1, h, 1));
    ggml_tensor* q_v = ggml_add(ctx, Q, ggml_reshape_4d(ctx, bias_v, d_k, 1, h, 1));
    ggml_tensor* ac = tessaro::asr::score_product(ctx, Kh, q_u, true);
    ggml_tensor* bd = ggml_mul_mat(ctx, tessaro::asr::pad_rows_for_tiling(ctx, R, true), q_v);
    bd = tessaro::asr::rel_shift(ctx, bd, L);
    ggml_tensor* p = tessaro::asr::attention_softmax(ctx, ggml_add(ctx, ac, bd), mask, scale);
    ggml_tensor* o = ggml_mul_mat(ctx, Vt, p);  // [d_k, T, h, B]
    ggml_tensor* chain = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), d, T, B);

    tessaro::asr::RelAttention att;
    att.q = q_heads;
    att.k = ggml_view_4d(ctx, K, d_k, h, L, B, d_k * e, K->nb[1], K->nb[2], 0);
    att.v = ggml_view_4d(ctx, V, d_k, h, L, B, d_k * e, V->nb[1], V->nb[2], 0);
    att.pos = R;
    att.bias_u = bias_u;
    att.bias_v = bias_v;
    att.mask = mask;
    att.scale = scale;
    return {chain, tessaro::asr::fused_rel_attention(ctx, g.path(), att)};
}

}  // namespace

// One query and many (query blocks of 16 to 64 rows), keys beyond the
// queries (a cache), head widths that fill no vector or panel, one head and
// eight, several sequences, and each mask form the graph passes.
TEST(KernelOps, FusedRelativeAttentionMatchesTheGgmlChain) {
    using Mask = AttentionShape::Mask;
    const std::vector<AttentionShape> shapes = {
        {8, 1, 1, 0, 1},           {40, 2, 17, 0, 2, Mask::Keys}, {64, 8, 70, 0, 1},
        {24, 2, 5, 6, 2, Mask::Keys}, {16, 4, 33, 12, 1, Mask::Full}, {72, 1, 130, 0, 1, Mask::Full},
    };
    std::vector<OpCase> cases;
    for (const AttentionShape& s : shapes) {
        cases.push_back({describe(s), "rel_attention", [s](OpGraph& g) { return rel_attention(g, s); }});
    }
    run_table(cases);
}
