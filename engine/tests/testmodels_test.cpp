// The GGUF test-model generator: every kind writes a file the engine's
// loader reads with the keys and tensor names the engine expects, weights are
// reproducible from the seed, and the raw dump matches what a Session loads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "models/model_kinds.h"
#include "runtime/ggml/modules.h"
#include "runtime_test_support.h"

using namespace tessaro::testmodels;
using ggml_runtime::GGUFLoader;

namespace {

// Returns the path of the written file so a loader can open it. `kind` must be a registered name:
// find_model_kind gives nullptr for an unknown one, and the result is dereferenced here. The seed
// goes to the builder's constructor, so equal options and seed are meant to give equal weights.
std::string build(const std::string& kind, const KindOptions& options, const std::string& file) {
    GgufBuilder builder(options.seed);
    build_model(*find_model_kind(kind), options, builder);
    const std::string path = (runtime_test::scratch_dir() / file).string();
    builder.write(path);
    return path;
}

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte comparison of two
// generated files depends on. A file that cannot be opened reads as an empty string.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(TestModelGenerator, EveryKindWritesALoadableFile) {
    for (const auto& kind : builtin_model_kinds()) {
        SCOPED_TRACE(kind.name);
        KindOptions options;
        GgufBuilder builder;
        build_model(kind, options, builder);
        const std::string path = (runtime_test::scratch_dir() / (kind.name + ".gguf")).string();
        builder.write(path);
        GGUFLoader loader(path);
        // The equal counts catch a tensor present on one side only. The loop below then looks up
        // each builder tensor by name and compares its type.
        EXPECT_EQ(loader.tensor_names().size(), builder.tensors().size());
        for (const auto& t : builder.tensors()) {
            EXPECT_EQ(loader.tensor_type(t.name), t.type) << t.name;
        }
    }
}

TEST(TestModelGenerator, SpeechKindsCarryTheirHeadsAndEncoderLayout) {
    struct Case {
        std::string kind, head, head_tensor;
        bool cache;
    };
    // Each row picks one tensor that belongs to the expected head. "cache-aware" carries the same
    // rnnt head as "rnnt" and differs in its cache flag and causal convolutions.
    const std::vector<Case> cases = {
        {"ctc", "ctc", "decoder.decoder_layers.0.weight", false},
        {"rnnt", "rnnt", "joint.joint_net.2.weight", false},
        {"tdt", "tdt", "decoder.prediction.dec_rnn.lstm.hh_l0.bias", false},
        {"cache-aware", "rnnt", "joint.enc.weight", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        KindOptions options;
        // Three layers make index 2 the last one, so the "layers.2" lookups below show that the
        // override took effect. A vocabulary of 20 likewise leads to the counts 20 and 21.
        options.dims = {{"n_layers", 3}, {"vocab", 20}};
        GGUFLoader loader(build(c.kind, options, c.kind + ".gguf"));
        EXPECT_EQ(loader.get_string("general.architecture", ""), "asr");
        EXPECT_EQ(loader.get_string("asr.head_type", ""), c.head);
        EXPECT_EQ(loader.get_u32("asr.encoder.n_layers", 0), 3u);
        // The fallback is the opposite of the expected value, so a missing key fails the check
        // instead of passing by default.
        EXPECT_EQ(loader.get_bool("asr.encoder.cache_supported", !c.cache), c.cache);
        EXPECT_EQ(loader.get_string("asr.encoder.conv_context", ""), c.cache ? "causal" : "symmetric");
        EXPECT_EQ(loader.get_string_array("asr.tokenizer.vocab").size(), 20u);
        EXPECT_TRUE(loader.has_tensor(c.head_tensor));
        EXPECT_TRUE(loader.has_tensor("encoder.layers.2.self_attn.linear_v.weight"));
        EXPECT_TRUE(loader.has_tensor("encoder.layers.2.conv.batch_norm.running_var"));
        EXPECT_TRUE(loader.has_tensor("encoder.pre_encode.conv.6.bias"));
        EXPECT_FALSE(loader.has_tensor("encoder.pre_encode.conv.7.weight"));  // a ReLU
        // Only the tdt kind has duration entries, five of them; for the other kinds the array must
        // come back empty.
        EXPECT_EQ(loader.get_i32_array("asr.tdt.durations").size(), c.kind == "tdt" ? 5u : 0u);
        if (c.kind == "ctc") {
            EXPECT_EQ(loader.get_u32("asr.ctc.num_classes", 0), 20u);
        } else {
            EXPECT_EQ(loader.get_u32("asr.rnnt.vocab_size", 0), 21u);  // blank included
        }
    }
}

TEST(TestModelGenerator, DiarizerAndPunctuationKinds) {
    {
        KindOptions options;
        // The smaller FFT size shows up in the filterbank shape: a 64-point transform of real
        // input has 64 / 2 + 1 = 33 frequency bins, the first dimension checked below.
        options.dims = {{"t_layers", 3}, {"speakers", 2}, {"n_fft", 64}};
        GGUFLoader loader(build("sortformer", options, "sortformer.gguf"));
        EXPECT_EQ(loader.get_u32("sortformer.encoder.d_model", 0), 16u);
        EXPECT_EQ(loader.get_u32("sortformer.transformer.n_layers", 0), 3u);
        EXPECT_EQ(loader.get_u32("sortformer.num_speakers", 0), 2u);
        // The expected value is false, so the fallback is true and an absent key cannot pass.
        EXPECT_FALSE(loader.get_bool("sortformer.transformer.pre_ln", true));
        EXPECT_FALSE(loader.has_key("sortformer.encoder.conv_context"));
        EXPECT_EQ(loader.tensor_shape("preprocessor.fb"), (std::array<int64_t, 4>{33, 16, 1, 1}));
        EXPECT_TRUE(loader.has_tensor("transformer.layers.2.second_sub_layer.dense_out.bias"));
        // ggml lists the fastest-varying dimension first, so this weight maps 16 inputs to 2
        // speakers, and the unused trailing dimensions are 1.
        EXPECT_EQ(loader.tensor_shape("head.single_hidden_to_spks.weight"), (std::array<int64_t, 4>{16, 2, 1, 1}));
        EXPECT_TRUE(loader.has_tensor("encoder.layers.1.self_attn.linear_pos.weight"));
    }
    {
        KindOptions options;
        options.dims = {{"vocab", 40}};
        GGUFLoader loader(build("punctuation", options, "pnc.gguf"));
        EXPECT_EQ(loader.get_string_array("pnc.tokenizer.vocab").size(), 40u);
        // The stored id is checked by looking it up in the vocabulary, so the test does not fix
        // the position of the special token.
        EXPECT_EQ(loader.get_string_array("pnc.tokenizer.vocab")[loader.get_u32("pnc.tokenizer.cls_id", 0)], "[CLS]");
        EXPECT_EQ(loader.get_string_array("pnc.punct.labels")[0], "O");
        EXPECT_EQ(loader.get_string_array("pnc.capit.labels")[1], "U");
        EXPECT_EQ(loader.tensor_shape("pnc.token_embd.weight"), (std::array<int64_t, 4>{16, 40, 1, 1}));
        EXPECT_TRUE(loader.has_tensor("pnc.blk.1.ffn_norm.bias"));
        EXPECT_EQ(loader.tensor_shape("pnc.capit_head.weight"), (std::array<int64_t, 4>{16, 2, 1, 1}));
    }
}

TEST(TestModelGenerator, DimensionsAreCheckedBeforeWriting) {
    const ModelKind& ctc = *find_model_kind("ctc");
    struct Case {
        std::map<std::string, int64_t> dims;
        std::string error;
    };
    // Each case overrides one dimension and leaves the rest at the kind's defaults. The message is
    // compared whole, so a change of wording in the generator has to be repeated here.
    const std::vector<Case> cases = {
        {{{"n_heads", 3}}, "n_heads must divide d_model"},
        {{{"d_model", 0}}, "dimension d_model must be at least 1"},
        {{{"depth", 2}}, "model kind ctc has no dimension depth"},
        {{{"subsampling", 6}}, "subsampling must be a power of two"},
    };
    for (const auto& c : cases) {
        KindOptions options;
        options.dims = c.dims;
        GgufBuilder builder;
        try {
            build_model(ctc, options, builder);
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run. An exception of another type is not caught here and fails the test.
            ADD_FAILURE() << "accepted " << c.error;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    EXPECT_EQ(find_model_kind("no-such-kind"), nullptr);
}

TEST(TestModelGenerator, WeightsFollowTheSeed) {
    KindOptions options;
    options.seed = 5;
    const std::string a = read_all(build("basic", options, "a.gguf"));
    const std::string b = read_all(build("basic", options, "b.gguf"));
    options.seed = 6;
    const std::string c = read_all(build("basic", options, "c.gguf"));
    // The two files have different names but must match byte for byte, so neither the path nor
    // anything else that varies between runs may end up in the output.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // The seed changes values only. Names, shapes and types stay the same, and so does the file
    // size.
    EXPECT_EQ(a.size(), c.size());
}

TEST(TestModelGenerator, CommandLineWritesModelAndRawWeights) {
    const auto dir = runtime_test::scratch_dir();
    const std::string model = (dir / "m.gguf").string(), dump = (dir / "dump").string();
    // The path of the generator binary comes from the environment, and the variable must be set
    // before the test runs, because a std::string cannot be built from a null pointer.
    const std::string tool = std::getenv("GGUF_MODEL_GEN");
    // The dimensions have to satisfy the generator's own rule that n_heads divides d_model: 8 / 4
    // = 2 per head.
    ASSERT_EQ(std::system((tool + " --kind tdt --out " + model + " --dim d_model=8 --dim n_heads=4 --matrix-type f16 "
                                  "--seed 3 --dump-weights " + dump).c_str()),
              0);
    GGUFLoader loader(model);
    EXPECT_EQ(loader.get_u32("asr.encoder.d_model", 0), 8u);
    EXPECT_EQ(loader.tensor_type("joint.enc.weight"), GGML_TYPE_F16);

    std::ifstream manifest(dump + "/manifest.tsv");
    std::string line;
    size_t rows = 0;
    while (std::getline(manifest, line)) {
        ++rows;
        // The tensor name is the text before the first tab, and it is also the stem of the dumped
        // .f32 file.
        const std::string name = line.substr(0, line.find('\t'));
        EXPECT_TRUE(loader.has_tensor(name)) << name;
        EXPECT_TRUE(std::filesystem::exists(dump + "/" + name + ".f32")) << name;
    }
    // Together with the lookups above, this ties the manifest to the model: one line per tensor.
    // An unreadable manifest gives 0 rows and fails here.
    EXPECT_EQ(rows, loader.tensor_names().size());
    // The refusals' standard error stays on the test's output: a sanitizer
    // report there fails the test, where a failing exit alone is expected.
    EXPECT_NE(std::system((tool + " --kind nothing --out " + model).c_str()), 0);
    EXPECT_NE(std::system((tool + " --kind ctc --out " + model + " --dim n_heads=5").c_str()), 0);
}

// Computes one linear layer twice, once by the engine from the written file and once by hand from
// the builder's `values`. Agreement shows that those values are the ones the engine works with
// after the F16 conversion.
TEST(TestModelGenerator, DumpedWeightsAreWhatTheEngineComputesWith) {
    KindOptions options;
    options.seed = 9;
    options.matrix_type = GGML_TYPE_F16;
    GgufBuilder builder(options.seed);
    build_model(*find_model_kind("rnnt"), options, builder);
    const std::string path = (runtime_test::scratch_dir() / "rnnt.gguf").string();
    builder.write(path);

    const auto& w = builder.tensor("joint.enc.weight");  // [d_model, joint_dim], F16
    const auto& b = builder.tensor("joint.enc.bias");
    const int64_t in = w.shape[0], out = w.shape[1];
    GGUFLoader loader(path);
    // The module is named after the tensor prefix, so that it finds "joint.enc.weight" and
    // "joint.enc.bias" in the file.
    ggml_runtime::Linear projection("joint.enc", static_cast<int32_t>(in), static_cast<int32_t>(out), true);
    ggml_runtime::Session session(&runtime_test::cpu_backend(), &projection, &loader);
    session.init_model();
    const auto x = GgufBuilder::random_values(1, "frames", static_cast<size_t>(in * 3), 1.0f);
    ggml_runtime::Session::Input input;
    input.name = "frames";
    input.data = x.data();
    input.shape = {in, 3};
    std::vector<float> y(static_cast<size_t>(out * 3));
    std::vector<ggml_runtime::Session::Output> outputs(1);
    outputs[0].index = 0;
    outputs[0].data = y.data();
    // The capacity is given in bytes, not in elements.
    outputs[0].capacity = y.size() * sizeof(float);
    session.run({input}, outputs);
    for (int64_t t = 0; t < 3; ++t) {
        for (int64_t o = 0; o < out; ++o) {
            // Both buffers hold one frame after another. Output o of frame t is b[o] plus the sum
            // over i of w[o * in + i] * x[t * in + i], accumulated in double so that the reference
            // adds little rounding of its own.
            double expected = b.values[static_cast<size_t>(o)];
            for (int64_t i = 0; i < in; ++i) {
                expected += static_cast<double>(w.values[static_cast<size_t>(o * in + i)]) * x[static_cast<size_t>(t * in + i)];
            }
            // The engine rounds the activations to F16 for an F16 weight.
            EXPECT_NEAR(y[static_cast<size_t>(t * out + o)], expected, 5e-3) << t << "," << o;
        }
    }
}

TEST(TestModelGenerator, Q8_0TensorsHoldOrdinaryBlocksAndDumpTheirDecodedValues) {
    GgufBuilder builder(3);
    const auto raw = GgufBuilder::random_values(3, "w", 64 * 4, 0.5f);
    const auto& w = builder.add_tensor("w", GGML_TYPE_Q8_0, {64, 4}, raw);
    EXPECT_EQ(w.bytes.size(), 4u * 2 * 34);  // two blocks of 32 per row, a scale and 32 bytes each
    // A Q8_0 block stores its values in steps of its largest magnitude divided by 127. The bound
    // is one whole step for a block that peaks at 0.5, while rounding to the nearest step costs
    // half a step.
    for (size_t i = 0; i < raw.size(); ++i) EXPECT_NEAR(w.values[i], raw[i], 0.5 / 127 + 1e-6) << i;
    // A row of 48 is one block of 32 and a half block, which Q8_0 cannot store. The data has the
    // right length, 48 * 2 = 96, so the row width is the only reason to refuse.
    EXPECT_THROW(builder.add_tensor("odd", GGML_TYPE_Q8_0, {48, 2}, std::vector<float>(96, 0.0f)), std::invalid_argument);

    builder.add_constant("w.bias", GGML_TYPE_F32, {4}, 0.0f);
    const std::string path = (runtime_test::scratch_dir() / "q8.gguf").string();
    builder.write(path);
    GGUFLoader loader(path);
    EXPECT_EQ(loader.tensor_type("w"), GGML_TYPE_Q8_0);
}
