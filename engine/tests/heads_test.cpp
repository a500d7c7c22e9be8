// The speech heads' graph modules against the float64 numpy reference in
// reference/transducer.py: the CTC head, the LSTM prediction network, the
// joint network and the language-prompt fusion, each for one stream and for
// three streams in one run (every stream must match its own reference).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asr/decoder/ctc_head.h"
#include "asr/decoder/rnnt_modules.h"
#include "engine_test_support.h"
#include "models/gguf_builder.h"
#include "models/model_kinds.h"
#include "runtime_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaro::asr;
using ggml_runtime::Session;
using ggml_runtime::TensorBag;
using ggml_runtime::TensorContainer;
using tessaro::testmodels::GgufBuilder;
using tessaro::testmodels::KindOptions;

// Runs the given modules' weights with a graph the test builds.
class Probe : public ggml_runtime::Module {
public:
    using Build = std::function<TensorBag(Session*, TensorBag, TensorContainer*)>;
    // The modules are borrowed, so they must outlive the probe, as must anything the build
    // function captures by reference.
    Probe(std::vector<ggml_runtime::Module*> parts, Build build) : parts_(std::move(parts)), build_(std::move(build)) {}
    void define_tensors(Session* s) override {
        for (auto* p : parts_) p->define_tensors(s);
    }
    void set_data(Session* s) override {
        for (auto* p : parts_) p->set_data(s);
    }
    // Only the graph comes from the test; tensor definition and loading go through the parts, so
    // one module can be probed through several of its graphs.
    TensorBag build_graph(Session* s, TensorBag inputs, TensorContainer* g) override { return build_(s, inputs, g); }

private:
    std::vector<ggml_runtime::Module*> parts_;
    Build build_;
};

// `type` tells which of the two vectors holds the values: `i` for I32, `f` otherwise. The shape is
// in ggml order, innermost dimension first, with the streams last.
struct Tensor {
    std::string name;
    ggml_type type;
    std::vector<int64_t> shape;
    std::vector<float> f;
    std::vector<int32_t> i;
};

// A generated model and its inputs in one directory, from which both sides work: the engine loads
// model.gguf, and the Python reference gets the directory holding the dumped weights, the input
// files and shapes.tsv.
class Workspace {
public:
    Workspace(const std::string& kind, std::map<std::string, int64_t> dims) : dir_(runtime_test::scratch_dir() / kind) {
        KindOptions options;
        options.dims = std::move(dims);
        options.seed = 5;
        options.scale = 0.3f;
        GgufBuilder builder(options.seed);
        tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind(kind), options, builder);
        fs::create_directories(dir_);
        path_ = (dir_ / "model.gguf").string();
        builder.write(path_);
        builder.dump_weights(dir_.string());
        // The loader opens the file by path, so it can be created only after the builder has
        // written it.
        loader_ = std::make_unique<ggml_runtime::GGUFLoader>(path_);
        // Opening truncates the table, so inputs listed by an earlier run are gone; write() then
        // appends a line for each new input.
        shapes_.open(dir_ / "shapes.tsv");
    }

    // Writes an input for the reference and returns it.
    Tensor input(const std::string& name, std::vector<int64_t> shape, uint64_t seed) {
        size_t n = 1;
        for (auto v : shape) n *= static_cast<size_t>(v);
        // Both the seed and the name go into the generator. The empty braces leave the integer
        // vector unused.
        Tensor t{name, GGML_TYPE_F32, shape, GgufBuilder::random_values(seed, name, n, 1.0f), {}};
        write(t);
        return t;
    }
    Tensor labels(const std::string& name, std::vector<int32_t> values) {
        // One label per stream, so the only dimension is also the stream dimension, as stream_of()
        // expects.
        Tensor t{name, GGML_TYPE_I32, {static_cast<int64_t>(values.size())}, {}, std::move(values)};
        write(t);
        return t;
    }

    // Runs `build` over the inputs and concatenates every output.
    std::vector<float> run(ggml_runtime::Module& root, const std::vector<Tensor>& inputs) {
        Session session(&runtime_test::cpu_backend(), &root, loader_.get());
        session.init_model();
        std::vector<Session::Input> in;
        for (const auto& t : inputs) {
            Session::Input x;
            x.name = t.name;
            x.type = t.type;
            // Session inputs point into the vectors of `inputs`, which must stay unchanged until
            // the last session.run below.
            x.data = t.type == GGML_TYPE_I32 ? static_cast<const void*>(t.i.data()) : t.f.data();
            x.shape = t.shape;
            in.push_back(x);
        }
        std::vector<float> all;
        // The number of outputs is not known here, so the graph is run again for each index until
        // a run throws. With five outputs that makes six runs, the last one ending the loop.
        for (int index = 0;; ++index) {
            // Room for 16384 four-byte values per output; the resize below cuts it to the real
            // count.
            std::vector<float> buffer(1 << 14);
            std::vector<Session::Output> out(1);
            out[0].index = index;
            out[0].data = buffer.data();
            out[0].capacity = buffer.size() * sizeof(float);
            try {
                session.run(in, out);
            } catch (const std::exception&) {
                // A throw at index 0 means that the graph itself failed, so it reaches the caller;
                // the missing-input check in the predictor test relies on this.
                if (index == 0) throw;
                break;  // past the last output
            }
            const auto& ne = out[0].ne;
            // The run fills in ne, and its product is the element count. I32 outputs also take
            // four bytes each, so they land in the float buffer as raw bits.
            buffer.resize(static_cast<size_t>(ne[0] * ne[1] * ne[2] * ne[3]));
            all.insert(all.end(), buffer.begin(), buffer.end());
        }
        return all;
    }

    std::vector<float> reference(const std::string& name) {
        // shapes_ stays open for further inputs, so its buffered lines must be pushed out before
        // the script, a separate process, reads the table.
        shapes_.flush();
        const std::string command = "/usr/bin/python3 " +
                                    (engine_test::source_dir() / "engine/tests/reference/transducer.py").string() + " " +
                                    dir_.string();
        // EXPECT rather than ASSERT, since ASSERT needs a function returning void. If no result
        // file exists, the vector stays empty and the size check in expect_close() fails.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream in(dir_ / (name + ".f32"), std::ios::binary);
        std::vector<float> v;
        float x;
        while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
        return v;
    }

private:
    void write(const Tensor& t) {
        // Labels get the .f32 ending too, though their bytes are int32; both types are written as
        // plain four-byte values without a header.
        std::ofstream out(dir_ / (t.name + ".f32"), std::ios::binary);
        if (t.type == GGML_TYPE_I32)
            out.write(reinterpret_cast<const char*>(t.i.data()), static_cast<std::streamsize>(t.i.size() * 4));
        else
            out.write(reinterpret_cast<const char*>(t.f.data()), static_cast<std::streamsize>(t.f.size() * 4));
        std::string shape;
        // A shape {16, 4, 3} becomes "16,4,3", innermost dimension first.
        for (size_t k = 0; k < t.shape.size(); ++k) shape += (k ? "," : "") + std::to_string(t.shape[k]);
        shapes_ << t.name << '\t' << shape << '\n';
    }

    fs::path dir_;
    std::string path_;
    std::unique_ptr<ggml_runtime::GGUFLoader> loader_;
    std::ofstream shapes_;
};

void expect_close(const std::vector<float>& got, const std::vector<float>& want, double tol) {
    // A size mismatch leaves this function before the loop can index past the shorter vector; the
    // calling test carries on.
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
    EXPECT_LE(worst, tol);
}

// Slice b of a [inner, B] layout (stream-major), for the per-stream check.
std::vector<float> slice(const std::vector<float>& all, size_t streams, size_t b) {
    // The streams must divide the size evenly. With 156 values and 3 streams, n is 52 and stream 1
    // covers values 52 to 103.
    const size_t n = all.size() / streams;
    return {all.begin() + static_cast<std::ptrdiff_t>(b * n), all.begin() + static_cast<std::ptrdiff_t>((b + 1) * n)};
}

// Cuts one stream out of a batched input and keeps the last dimension at size 1. For [16, 4, 3]
// and b = 2 it takes floats 128 to 191 and gives [16, 4, 1].
Tensor stream_of(const Tensor& t, size_t b) {
    Tensor one = t;
    const size_t streams = static_cast<size_t>(t.shape.back());
    one.shape.back() = 1;
    if (t.type == GGML_TYPE_I32) {
        // Holds only for labels, which have exactly one value per stream.
        one.i = {t.i[b]};
    } else {
        one.f = slice(t.f, streams, b);
    }
    return one;
}

// kVocab leaves out the blank, so the heads score kVocab + 1 = 13 classes. T and B differ, so that
// swapped axes would not go unnoticed.
constexpr int kD = 16, kT = 4, kB = 3, kVocab = 12, kHidden = 8, kLayers = 2, kJoint = 8, kPrompts = 3;

TEST(SpeechHeads, CtcHeadMatchesTheReferenceAndItsGreedyGraphTheHostArgmax) {
    Workspace w("ctc", {{"d_model", kD}, {"vocab", kVocab}});
    CtcConfig cfg{kD, kVocab, kVocab};
    CtcHeadModule head("ctc_head", cfg);
    Probe logp({&head}, [&](Session* s, TensorBag in, TensorContainer* g) { return head.build_graph(s, in, g); });
    // Shares the head with `logp` and differs only in the graph, so the greedy ids can be checked
    // against an argmax over `got`.
    Probe greedy({&head}, [&](Session* s, TensorBag in, TensorContainer* g) { return head.build_greedy_graph(s, in, g); });
    const Tensor x = w.input("ctc.x", {kD, kT, kB}, 1);
    const std::vector<float> got = w.run(logp, {x});
    expect_close(got, w.reference("ctc.logp"), engine_test::tolerance("ctc_logp_max_abs"));
    for (size_t b = 0; b < kB; ++b)
        expect_close(w.run(logp, {stream_of(x, b)}), slice(got, kB, b), engine_test::tolerance("ctc_logp_max_abs"));

    // Greedy outputs: ids [T, B] (I32, read as raw bits) then probabilities.
    const std::vector<float> g = w.run(greedy, {x});
    ASSERT_EQ(g.size(), 2u * kT * kB);
    const int classes = kVocab + 1;
    // r runs over frames within a stream, then over streams: stream 1, frame 2 is r = 1 * 4 + 2 =
    // 6, and its 13 scores start at 78.
    for (size_t r = 0; r < static_cast<size_t>(kT * kB); ++r) {
        const float* row = got.data() + r * classes;
        const int best = static_cast<int>(std::max_element(row, row + classes) - row);
        int32_t id;
        // The id's bits were stored in a float, so they are copied out unchanged; a numeric cast
        // would give a different number.
        std::memcpy(&id, &g[r], sizeof id);
        EXPECT_EQ(id, best) << r;
        // Probabilities follow the 12 ids, so row r has its own at 12 + r. The reference row holds
        // log-probabilities, hence the exp.
        EXPECT_NEAR(g[static_cast<size_t>(kT * kB) + r], std::exp(row[best]), 1e-5) << r;
    }
}

TEST(SpeechHeads, PredictorJointAndPromptFusionMatchTheReference) {
    Workspace w("rnnt", {{"d_model", kD}, {"vocab", kVocab}, {"pred_hidden", kHidden}, {"pred_embed", kHidden},
                         {"pred_layers", kLayers}, {"joint_dim", kJoint}, {"num_prompts", kPrompts}});
    RnntConfig cfg;
    cfg.encoder_dim = kD;
    // Here the size includes the blank, which takes the last id, 12.
    cfg.vocab_size = kVocab + 1;
    cfg.blank_id = kVocab;
    cfg.pred_embed_dim = kHidden;
    cfg.pred_hidden = kHidden;
    cfg.pred_num_layers = kLayers;
    cfg.joint_dim = kJoint;
    RnntPredictorModule predictor("rnnt_predictor", cfg);
    RnntJointModule joint("rnnt_joint", cfg);
    PromptFusionModule fusion(kD, kPrompts);

    // The inputs go in as labels, h0, c0, h1, c1. The middle stream is fed the blank id, the
    // others ordinary labels.
    std::vector<Tensor> pred_in{w.labels("pred.labels", {3, kVocab, 0})};
    for (int l = 0; l < kLayers; ++l) {
        pred_in.push_back(w.input("pred.h" + std::to_string(l), {kHidden, kB}, 10 + static_cast<uint64_t>(l)));
        pred_in.push_back(w.input("pred.c" + std::to_string(l), {kHidden, kB}, 20 + static_cast<uint64_t>(l)));
    }
    Probe pred({&predictor}, [&](Session* s, TensorBag in, TensorContainer* g) { return predictor.build_graph(s, in, g); });
    const std::vector<float> got = w.run(pred, pred_in);
    expect_close(got, w.reference("pred.out"), engine_test::tolerance("predictor_max_abs"));
    // Each stream alone: every one of the five outputs is [P, B].
    for (size_t b = 0; b < kB; ++b) {
        std::vector<Tensor> one;
        for (const auto& t : pred_in) one.push_back(stream_of(t, b));
        const std::vector<float> alone = w.run(pred, one);
        for (size_t k = 0; k < 1 + 2 * kLayers; ++k) {
            // Output k takes 24 floats in the batched run and 8 in the single one. For k = 2 and
            // stream 1, `part` is got[48..71], its slice is got[56..63], and `mine` is
            // alone[16..23].
            const std::vector<float> part(got.begin() + static_cast<std::ptrdiff_t>(k * kHidden * kB),
                                          got.begin() + static_cast<std::ptrdiff_t>((k + 1) * kHidden * kB));
            const std::vector<float> mine(alone.begin() + static_cast<std::ptrdiff_t>(k * kHidden),
                                          alone.begin() + static_cast<std::ptrdiff_t>((k + 1) * kHidden));
            expect_close(mine, slice(part, kB, b), engine_test::tolerance("predictor_max_abs"));
        }
    }
    const Tensor too_few = pred_in[0];
    // Leaves out the last layer's c state, so four inputs arrive where five are needed.
    EXPECT_THROW(w.run(pred, {too_few, pred_in[1], pred_in[2], pred_in[3]}), std::runtime_error);

    // The joint gets random inputs of its own instead of the predictor's output, so an error in
    // one module cannot spill into the other's check. The prediction has no time axis: one vector
    // per stream serves all four frames.
    const Tensor enc = w.input("joint.enc", {kD, kT, kB}, 30), pout = w.input("joint.pred", {kHidden, kB}, 31);
    Probe logits({&joint}, [&](Session* s, TensorBag in, TensorContainer* g) { return joint.build_graph(s, in, g); });
    const std::vector<float> joint_got = w.run(logits, {enc, pout});
    expect_close(joint_got, w.reference("joint.logits"), engine_test::tolerance("joint_logits_max_abs"));
    for (size_t b = 0; b < kB; ++b)
        expect_close(w.run(logits, {stream_of(enc, b), stream_of(pout, b)}), slice(joint_got, kB, b),
                     engine_test::tolerance("joint_logits_max_abs"));

    // The prompt input has values for each frame and stream, drawn at random like the features, so
    // the comparison covers general weights over the three prompts rather than a single chosen
    // one.
    const Tensor fx = w.input("fusion.x", {kD, kT, kB}, 40), fp = w.input("fusion.p", {kPrompts, kT, kB}, 41);
    Probe fuse({&fusion}, [&](Session* s, TensorBag in, TensorContainer* g) { return fusion.build_graph(s, in, g); });
    const std::vector<float> fused = w.run(fuse, {fx, fp});
    expect_close(fused, w.reference("fusion.out"), engine_test::tolerance("prompt_fusion_max_abs"));
    for (size_t b = 0; b < kB; ++b)
        expect_close(w.run(fuse, {stream_of(fx, b), stream_of(fp, b)}), slice(fused, kB, b),
                     engine_test::tolerance("prompt_fusion_max_abs"));
}

}  // namespace
