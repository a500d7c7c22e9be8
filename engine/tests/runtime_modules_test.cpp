// Each generic graph module, run through Session::run on a generated model,
// against an independent numpy computation of its formula
// (reference/basic_modules.py) within the tolerances of
// data/basic_module_tolerances.tsv.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "models/model_kinds.h"
#include "runtime/ggml/modules.h"
#include "runtime/ggml/packed_product.h"
#include "runtime/ggml/packed_product_q8.h"
#include "runtime_test_support.h"

using namespace ggml_runtime;
using tessaro::testmodels::GgufBuilder;

namespace {

struct Tolerance {
    double abs_tol = 0;
    double rel_tol = 0;
};

std::map<std::string, Tolerance> load_tolerances() {
    const std::string path =
        std::string(std::getenv("QUILLORY_SOURCE_DIR")) + "/engine/tests/data/basic_module_tolerances.tsv";
    std::ifstream in(path);
    std::map<std::string, Tolerance> table;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("case\t", 0) == 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string name;
        Tolerance t;
        fields >> name >> t.abs_tol >> t.rel_tol;
        table[name] = t;
    }
    return table;
}

std::vector<float> read_floats(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> values;
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) {
        values.push_back(v);
    }
    return values;
}

void write_floats(const std::filesystem::path& path, const std::vector<float>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

std::string join(const std::vector<int64_t>& shape) {
    std::string s;
    for (size_t i = 0; i < shape.size(); ++i) {
        s += (i ? "," : "") + std::to_string(shape[i]);
    }
    return s;
}

// Runs `module` once on `input` over the model at `path`.
std::vector<float> run_module(const std::string& path, Module& module, const std::vector<float>& input,
                              const std::vector<int64_t>& shape) {
    GGUFLoader loader(path);
    Session session(&runtime_test::cpu_backend(), &module, &loader);
    session.init_model();
    Session::Input in;
    in.name = "x";
    in.data = input.data();
    in.shape = shape;
    std::vector<float> out(1 << 14);
    std::vector<Session::Output> outputs(1);
    outputs[0].index = 0;
    outputs[0].data = out.data();
    outputs[0].capacity = out.size() * sizeof(float);
    session.run({in}, outputs);
    const auto& ne = outputs[0].ne;
    out.resize(static_cast<size_t>(ne[0] * ne[1] * ne[2] * ne[3]));
    return out;
}

std::string write_basic_model(const std::filesystem::path& dir, GgufBuilder& b) {
    tessaro::testmodels::KindOptions options;
    options.seed = 11;
    tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind("basic"), options, b);
    b.add_random("lin16.weight", GGML_TYPE_F16, {8, 6});
    b.add_random("lin16.bias", GGML_TYPE_F32, {6});
    b.add_random("linbf.weight", GGML_TYPE_BF16, {8, 6});
    b.add_random("linbf.bias", GGML_TYPE_F32, {6});
    const std::string path = (dir / "basic.gguf").string();
    b.write(path);
    return path;
}

std::string load_error(GgufBuilder& b, Module& module) {
    const std::string path = (runtime_test::scratch_dir() / "model.gguf").string();
    b.write(path);
    GGUFLoader loader(path);
    Session session(&runtime_test::cpu_backend(), &module, &loader);
    try {
        session.init_model();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(BasicModules, EachModuleMatchesNumpyReference) {
    const auto dir = runtime_test::scratch_dir();
    GgufBuilder builder(11);
    const std::string path = write_basic_model(dir, builder);
    builder.dump_weights(dir.string());

    struct Case {
        std::string name, module, prefix, params;
        std::vector<int64_t> shape;
        std::function<std::unique_ptr<Module>()> make;
    };
    auto sequence = [] {
        auto seq = std::make_unique<SequenceModule>("seq");
        seq->append(std::make_unique<Linear>("linear", 8, 6, true));
        seq->append(std::make_unique<ReLU>("relu"));
        return seq;
    };
    const std::vector<Case> cases = {
        {"linear", "linear", "linear", "", {8, 5, 2}, [] { return std::make_unique<Linear>("linear", 8, 6, true); }},
        {"linear_f16", "linear", "lin16", "", {8, 5, 2}, [] { return std::make_unique<Linear>("lin16", 8, 6, true); }},
        {"linear_bf16", "linear", "linbf", "", {8, 5, 2}, [] { return std::make_unique<Linear>("linbf", 8, 6, true); }},
        {"linear_relu", "linear_relu", "linear", "", {8, 3}, sequence},
        {"layer_norm", "layer_norm", "norm", "", {8, 5, 2},
         [] { return std::make_unique<LayerNorm>("norm", std::array<int64_t, 4>{8, 1, 1, 1}); }},
        {"batch_norm", "batch_norm", "bn", "", {7, 4, 2}, [] { return std::make_unique<BatchNorm1d>("bn", 4, true); }},
        {"pointwise", "conv1d", "pw", "stride=1,padding=0,dilation=1", {7, 4, 2},
         [] { return std::make_unique<Conv1D>("pw", 4, 6, 1, 1, 0, 1, true, false); }},
        {"conv1d_s2", "conv1d", "conv1d", "stride=2,padding=1,dilation=1", {9, 4, 2},
         [] { return std::make_unique<Conv1D>("conv1d", 4, 6, 3, 2, 1, 1, true, false); }},
        {"conv1d_dil2", "conv1d", "conv1d", "stride=1,padding=2,dilation=2", {9, 4, 2},
         [] { return std::make_unique<Conv1D>("conv1d", 4, 6, 3, 1, 2, 2, true, false); }},
        {"depthwise_b1", "conv1d", "dw1d", "stride=1,padding=1,dilation=1,depthwise=1", {9, 4, 1},
         [] { return std::make_unique<Conv1D>("dw1d", 4, 4, 3, 1, 1, 1, true, true); }},
        {"depthwise_b3", "conv1d", "dw1d", "stride=1,padding=1,dilation=1,depthwise=1", {9, 4, 3},
         [] { return std::make_unique<Conv1D>("dw1d", 4, 4, 3, 1, 1, 1, true, true); }},
        {"conv2d", "conv2d", "conv2d", "stride=1,padding=1,dilation=1", {6, 5, 4, 2},
         [] { return std::make_unique<Conv2D>("conv2d", 4, 6, 3, 1, 1, 1); }},
        {"conv2d_s2", "conv2d", "conv2d", "stride=2,padding=1,dilation=1", {7, 5, 4, 2},
         [] { return std::make_unique<Conv2D>("conv2d", 4, 6, 3, 2, 1, 1); }},
        {"dw2d", "conv2d", "dw2d", "stride=1,padding=1,dilation=1,depthwise=1", {6, 5, 4, 2},
         [] { return std::make_unique<Conv2DDW>("dw2d", 4, 4, 3, 1, 1, 1); }},
    };

    std::ofstream manifest(dir / "cases.tsv");
    std::map<std::string, std::vector<float>> engine_outputs;
    for (const auto& c : cases) {
        size_t n = 1;
        for (int64_t d : c.shape) {
            n *= static_cast<size_t>(d);
        }
        const auto input = GgufBuilder::random_values(99, c.name, n, 1.0f);
        write_floats(dir / (c.name + ".in.f32"), input);
        manifest << c.name << '\t' << c.module << '\t' << c.prefix << '\t' << join(c.shape) << '\t' << c.params << '\n';
        auto module = c.make();
        engine_outputs[c.name] = run_module(path, *module, input, c.shape);
    }
    manifest.close();

    const std::string script = std::string(std::getenv("QUILLORY_SOURCE_DIR")) + "/engine/tests/reference/basic_modules.py";
    ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + dir.string()).c_str()), 0);

    const auto tolerances = load_tolerances();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tolerances.contains(c.name));
        const Tolerance tol = tolerances.at(c.name);
        const auto reference = read_floats(dir / (c.name + ".out.f32"));
        const auto& got = engine_outputs[c.name];
        ASSERT_EQ(got.size(), reference.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], reference[i], tol.abs_tol + tol.rel_tol * std::fabs(reference[i])) << "element " << i;
        }
    }
}

TEST(BasicModules, PointwiseWeightStoredWithLeadingOneLoadsUnchanged) {
    GgufBuilder b;
    const auto& flat = b.add_random("pw2.weight", GGML_TYPE_F32, {4, 6});
    b.add_tensor("pw3.weight", GGML_TYPE_F32, {1, 4, 6}, flat.values);
    const std::string path = (runtime_test::scratch_dir() / "pw.gguf").string();
    b.write(path);
    const auto input = GgufBuilder::random_values(3, "x", 7 * 4, 1.0f);
    Conv1D two("pw2", 4, 6, 1, 1, 0, 1, false, false);  // no bias: none in the file
    Conv1D three("pw3", 4, 6, 1, 1, 0, 1, false, false);
    EXPECT_EQ(run_module(path, two, input, {7, 4, 1}), run_module(path, three, input, {7, 4, 1}));
}

TEST(BasicModules, DepthwiseBatchEqualsSingleRunsConcatenated) {
    const auto dir = runtime_test::scratch_dir();
    GgufBuilder b(5);
    const std::string path = write_basic_model(dir, b);
    Conv1D dw("dw1d", 4, 4, 3, 1, 1, 1, true, true);
    const auto batch = GgufBuilder::random_values(8, "batch", 9 * 4 * 3, 1.0f);
    const auto together = run_module(path, dw, batch, {9, 4, 3});
    std::vector<float> separate;
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<float> item(batch.begin() + static_cast<long>(i * 36), batch.begin() + static_cast<long>((i + 1) * 36));
        const auto out = run_module(path, dw, item, {9, 4, 1});
        separate.insert(separate.end(), out.begin(), out.end());
    }
    EXPECT_EQ(together, separate);
}

TEST(BasicModules, BatchNormEpsilonIsWrittenNotRead) {
    const auto dir = runtime_test::scratch_dir();
    GgufBuilder b;
    const std::string path = write_basic_model(dir, b);
    ASSERT_FALSE(b.has_tensor("bn.eps"));
    BatchNorm1d bn("bn", 4, true);
    GGUFLoader loader(path);
    Session session(&runtime_test::cpu_backend(), &bn, &loader);
    session.init_model();
    float eps = 0;
    session.read_model_tensor("bn.eps", &eps, sizeof eps);
    EXPECT_FLOAT_EQ(eps, 1e-5f);
    EXPECT_THROW(session.read_model_tensor("bn.weight", &eps, sizeof eps), std::runtime_error);  // 4 floats
}

TEST(BasicModules, LoadErrorsNameTheWeight) {
    {
        GgufBuilder b;
        b.add_random("l.weight", GGML_TYPE_F32, {4, 2});
        b.add_random("l.bias", GGML_TYPE_F16, {2});
        Linear linear("l", 4, 2, true);
        EXPECT_EQ(load_error(b, linear), "linear(l) bias l.bias is not f32 (got type 1)");
    }
    {
        GgufBuilder b;
        b.add_random("n.weight", GGML_TYPE_F16, {4});
        b.add_random("n.bias", GGML_TYPE_F32, {4});
        LayerNorm norm("n", {4, 1, 1, 1});
        EXPECT_EQ(load_error(b, norm).rfind("Model tensor n.weight is f16 in the file; the model needs f32: ", 0), 0u);
    }
    {
        GgufBuilder b;
        b.add_random("x.weight", GGML_TYPE_F32, {4});
        BatchNorm1d bn("bn", 4, false);
        EXPECT_EQ(load_error(b, bn), "BatchNorm1d without affine is not supported");
    }
    {
        GgufBuilder b;
        b.add_random("other.weight", GGML_TYPE_F32, {4, 2});
        Linear linear("missing", 4, 2, false);
        EXPECT_EQ(load_error(b, linear), "Tensor not found: missing.weight");
    }
    {
        GgufBuilder b;
        b.add_random("other.weight", GGML_TYPE_F32, {3});
        Conv2D conv("c", 4, 2, 3, 1, 1, 1);
        EXPECT_EQ(load_error(b, conv).rfind("Model tensor c.bias is not in the file: ", 0), 0u);
    }
}

TEST(BasicModules, EmptySequenceReturnsEmptyBag) {
    SequenceModule seq("empty");
    TensorBag in;
    EXPECT_EQ(seq.build_graph(nullptr, in, nullptr).size(), 0u);
}

namespace {

// A Linear whose weight the session lays out for the packed CPU product, as
// the encoder's products are, with an optional epilogue whose residual is a
// file tensor shaped as the output.
class PackedLinear : public Linear {
public:
    PackedLinear(const std::string& name, int32_t in, int32_t out, ProductEpilogue epilogue_, bool with_residual_)
        : Linear(name, in, out, true), epilogue(epilogue_), with_residual(with_residual_) {}
    void define_tensors(Session* session) override {
        Linear::define_tensors(session);
        if (with_residual) {
            residual_shape = session->loader()->tensor_shape(name + ".residual");
            session->model_tensors->new_tensor_2d(name + ".residual", GGML_TYPE_F32, residual_shape[0],
                                                  residual_shape[1]);
        }
    }
    void set_data(Session* session) override {
        Linear::set_data(session);
        if (with_residual) session->load_weight(name + ".residual");
        packed = session->pack_weight(weight_name);
    }
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override {
        const ggml_bf_tensor w = session->model_tensors->get_tensor(weight_name);
        ggml_context* ctx = graph->ctx_for_buft(w.buft).first;
        ggml_tensor* x = inputs[0].tensor;
        ProductEpilogue e = epilogue;
        if (with_residual) {
            e.residual = ggml_reshape_4d(ctx, session->model_tensors->get_tensor(name + ".residual").tensor, out,
                                         x->ne[1], x->ne[2], x->ne[3]);
        }
        TensorBag bag;
        ggml_tensor* bias = session->model_tensors->get_tensor(bias_name).tensor;
        ggml_tensor* y = nullptr;
        switch (misuse) {
        case Misuse::none: y = weight_product(session->packed_weights(), ctx, w.tensor, x, bias, e); break;
        case Misuse::mul_mat: y = ggml_add(ctx, ggml_mul_mat(ctx, w.tensor, x), bias); break;
        case Misuse::custom_op: {
            ggml_tensor* args[] = {w.tensor, x};
            y = ggml_add(ctx, ggml_custom_4d(ctx, GGML_TYPE_F32, out, x->ne[1], 1, 1, args, 2, read_weight, 1, nullptr),
                         bias);
            break;
        }
        }
        bag.append(y, w.buft);
        return bag;
    }
    // Another operation of the engine's own kind, reading the weight as
    // rows as any operation but the packed products would.
    static void read_weight(ggml_tensor* dst, int, int, void*) {
        std::memset(dst->data, 0, ggml_nbytes(dst));
    }
    ProductEpilogue epilogue;
    bool with_residual;
    std::array<int64_t, 4> residual_shape{};
    bool packed = false;
    // Another operation than the packed product on the packed weight.
    enum class Misuse { none, mul_mat, custom_op };
    Misuse misuse = Misuse::none;
};

// Activations as the packed Q8_0 product quantises them, each value
// dequantised (exactly, in double): per block of 32, scale max|x| / 127 and
// x * 127 / max|x| rounded to the nearest integer, ties to even.
std::vector<double> q8_activations(const std::vector<float>& x) {
    std::vector<double> out(x.size());
    for (size_t b = 0; b < x.size(); b += 32) {
        float amax = 0.0f;
        for (size_t i = b; i < b + 32; ++i) amax = std::max(amax, std::fabs(x[i]));
        const float inverse = amax != 0.0f ? 127.0f / amax : 0.0f, scale = amax / 127.0f;
        for (size_t i = b; i < b + 32; ++i) out[i] = static_cast<double>(scale) * std::nearbyint(x[i] * inverse);
    }
    return out;
}

}  // namespace

// The packed products against exact sums over the file's weights: depths
// beyond one pass of the kernel (256 values for F16, 16 blocks of 32 for
// Q8_0), tiles of every height, several sequences, a bias, and the epilogues
// the encoder uses (SiLU, ReLU; a scaled product added to a residual). For
// Q8_0 the sum is over the dequantised weights and the activations quantised
// as the kernel quantises them (a block of zeros among them): each block's
// integer sum is exact, so only float accumulation may differ, and a
// misplaced weight or residual, a wrong block scale or a missing offset
// correction shows at once.
TEST(PackedProducts, MatchExactSumsOfTheFileWeights) {
    using Activation = ProductEpilogue::Activation;
    struct Case {
        ggml_type type;
        int64_t in, out;
        std::vector<int64_t> shape;
        Activation activation = Activation::None;
        float scale = 1.0f;
        bool residual = false;
    };
    const std::vector<Case> cases = {
        {GGML_TYPE_F16, 300, 64, {300, 13, 2}},
        {GGML_TYPE_F16, 512, 32, {512, 1}},
        {GGML_TYPE_F16, 40, 96, {40, 25, 1, 3}},
        {GGML_TYPE_F16, 1024, 32, {1024, 12}},
        {GGML_TYPE_F16, 300, 64, {300, 13, 2}, Activation::Silu},
        {GGML_TYPE_F16, 40, 96, {40, 25, 1, 3}, Activation::None, 0.5f, true},
        {GGML_TYPE_F16, 520, 64, {520, 7, 2}, Activation::Silu, 0.5f, true},
        {GGML_TYPE_F16, 64, 32, {64, 5}, Activation::None, 0.25f},
        {GGML_TYPE_F16, 300, 64, {300, 13, 2}, Activation::Relu},
        {GGML_TYPE_Q8_0, 544, 64, {544, 13, 2}},
        {GGML_TYPE_Q8_0, 512, 32, {512, 1}},
        {GGML_TYPE_Q8_0, 64, 96, {64, 25, 1, 3}},
        {GGML_TYPE_Q8_0, 1024, 32, {1024, 6}},
        {GGML_TYPE_Q8_0, 64, 96, {64, 25, 1, 3}, Activation::Silu, 0.5f, true},
    };
    const auto paths = runtime_test::kernel_paths();
    if (paths.empty()) GTEST_SKIP() << "this CPU runs none of the packed products' kernels";
    for (const auto path : paths) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(cpu_path_name(path)) + ": " + ggml_type_name(c.type) + " " + std::to_string(c.in) +
                         " -> " + std::to_string(c.out) + ", rows " + join(c.shape) +
                         (c.activation == Activation::Silu   ? ", SiLU"
                          : c.activation == Activation::Relu ? ", ReLU"
                                                             : "") +
                         ", scale " + std::to_string(c.scale) + (c.residual ? ", residual" : ""));
            const bool q8 = c.type == GGML_TYPE_Q8_0;
            runtime_test::CpuPathLimit limit(path);
            int64_t rows = 1;
            for (size_t i = 1; i < c.shape.size(); ++i) rows *= c.shape[i];
            GgufBuilder b(5);
            const std::vector<float> w = b.add_random("p.weight", c.type, {c.in, c.out}).values;
            const std::vector<float> bias = b.add_random("p.bias", GGML_TYPE_F32, {c.out}).values;
            std::vector<float> residual(static_cast<size_t>(c.out * rows), 0.0f);
            if (c.residual) residual = b.add_random("p.residual", GGML_TYPE_F32, {c.out, rows}).values;
            ProductEpilogue epilogue;
            epilogue.activation = c.activation;
            epilogue.scale = c.scale;
            PackedLinear linear("p", static_cast<int32_t>(c.in), static_cast<int32_t>(c.out), epilogue, c.residual);
            runtime_test::Harness h(b, linear, "packed.gguf");
            h.session->init_model();
            EXPECT_TRUE(linear.packed);
            // Terms each output accumulates in float: one per value, or one per block.
            const auto accumulated = static_cast<double>(q8 ? c.in / 32 + 2 : c.in);
            // Two runs of the one graph: the second must find its work queue reset.
            for (const uint64_t seed : {8, 9}) {
                auto x = GgufBuilder::random_values(seed, "x", static_cast<size_t>(c.in * rows), 1.0f);
                std::fill_n(x.begin(), 32, 0.0f);
                const std::vector<double> exact = q8 ? q8_activations(x) : std::vector<double>(x.begin(), x.end());
                const auto got = h.run(x, c.shape);
                ASSERT_EQ(got.size(), static_cast<size_t>(c.out * rows));
                for (int64_t r = 0; r < rows; ++r) {
                    for (int64_t o = 0; o < c.out; ++o) {
                        double sum = bias[static_cast<size_t>(o)], magnitude = std::fabs(sum);
                        for (int64_t i = 0; i < c.in; ++i) {
                            const double term = static_cast<double>(w[static_cast<size_t>(o * c.in + i)]) *
                                                exact[static_cast<size_t>(r * c.in + i)];
                            sum += term;
                            magnitude += std::fabs(term);
                        }
                        // Float accumulation: at most about the terms' count x float epsilon of their
                        // magnitudes; SiLU's slope stays below 1.1, and the epilogue rounds a few times more.
                        double bound = 1e-6 + 1.2e-7 * accumulated * magnitude;
                        double want = sum;
                        if (c.activation == Activation::Silu) {
                            want = sum / (1.0 + std::exp(-sum));
                            bound *= 1.1;
                        }
                        if (c.activation == Activation::Relu) want = std::max(sum, 0.0);
                        const double r_value = residual[static_cast<size_t>(r * c.out + o)];
                        want = r_value + c.scale * want;
                        bound = bound * c.scale + 5e-7 * (std::fabs(r_value) + std::fabs(want));
                        ASSERT_NEAR(got[static_cast<size_t>(r * c.out + o)], want, bound)
                            << "row " << r << ", output " << o;
                    }
                }
            }
        }
    }
}

// A packed weight holds panels, not rows: ggml's own product of it, or a
// custom operation other than the packed products, computes garbage. The
// session refuses the graph before it computes anything, names the node and
// the weight, and keeps nothing of it.
TEST(PackedProducts, AnotherOperationOnAPackedWeightIsRefusedBeforeItComputes) {
    if (runtime_test::kernel_paths().empty()) GTEST_SKIP() << "this CPU packs no weights";
    using Misuse = PackedLinear::Misuse;
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        for (const auto& [misuse, op] : {std::pair{Misuse::mul_mat, "MUL_MAT"}, std::pair{Misuse::custom_op, "CUSTOM"}}) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + " read by " + op);
            GgufBuilder b(5);
            b.add_random("p.weight", type, {64, 32});
            b.add_random("p.bias", GGML_TYPE_F32, {32});
            PackedLinear linear("p", 64, 32, ProductEpilogue{}, false);
            linear.misuse = misuse;
            runtime_test::Harness h(b, linear, "misuse.gguf");
            h.session->init_model();
            ASSERT_TRUE(linear.packed);
            try {
                h.run(std::vector<float>(64 * 3, 1.0f), {64, 3});
                FAIL() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), std::string(op) + " node 'node_0' reads the packed weight 'p.weight', "
                                                                   "whose bytes only the packed product can read");
            }
            EXPECT_EQ(h.session->cached_graph_count(), 0u);
        }
    }
}
