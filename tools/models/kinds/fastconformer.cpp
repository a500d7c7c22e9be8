// "fastconformer": the weights of a FastConformer encoder under the
// "encoder." names the engine reads (front, positional table, conformer
// layers), and "transformer": a post-norm transformer stack under
// "transformer.layers.N". Convolution kernels are stored as F16, the type
// the engine computes them in, so reference computations see the same values.
#include <cmath>

#include "models/model_kinds.h"

namespace tessaro::testmodels {

namespace {

// Values that must stay positive (variances): 1 + |u| in random mode.
void positive(KindContext& k, const std::string& name, std::vector<int64_t> shape) {
    if (k.options.weights == WeightMode::random) {
        auto values = GgufBuilder::random_values(k.out.seed(), name, static_cast<size_t>(element_count(shape)), 0.5f);
        for (float& v : values) {
            // The draws lie in [-0.5, 0.5), so the stored values run from 1 to 1.5: a draw of -0.3
            // becomes 1.3.
            v = 1.0f + std::fabs(v);
        }
        // shape is given away only here, after element_count has read it to size the values.
        k.out.add_tensor(name, GGML_TYPE_F32, std::move(shape), values);
    } else {
        k.out.add_constant(name, GGML_TYPE_F32, std::move(shape), 1.0f);
    }
}

// Scale 1 around the random offset, so normalisations keep their inputs' size.
void norm_weight(KindContext& k, const std::string& name, std::vector<int64_t> shape) {
    // Random weights end up between 0.75 and 1.25, a draw of -0.2 giving 0.8, so no channel is
    // wiped out or flipped in sign. The other mode stores exactly 1.
    if (k.options.weights == WeightMode::random) {
        auto values = GgufBuilder::random_values(k.out.seed(), name, static_cast<size_t>(element_count(shape)), 0.25f);
        for (float& v : values) {
            v += 1.0f;
        }
        k.out.add_tensor(name, GGML_TYPE_F32, std::move(shape), values);
    } else {
        k.out.add_constant(name, GGML_TYPE_F32, std::move(shape), 1.0f);
    }
}

void layer_norm(KindContext& k, const std::string& name, int64_t width) {
    norm_weight(k, name + ".weight", {width});
    k.weight(name + ".bias", GGML_TYPE_F32, {width}, KindContext::constant(0.0f));
}

// The shape is in ggml order, so each of the out rows holds in consecutive values. Only the weight
// follows the chosen matrix type; the bias stays F32 and is left out altogether when bias is
// false.
void linear(KindContext& k, const std::string& name, int64_t in, int64_t out, bool bias) {
    k.weight(name + ".weight", k.options.matrix_type, {in, out}, KindContext::identity());
    if (bias) {
        k.weight(name + ".bias", GGML_TYPE_F32, {out}, KindContext::constant(0.0f));
    }
}

}  // namespace

// Returns the rows one after another, d_model values each. With max_len 64 there are 127 rows: row
// 0 is position 63, row 63 is position 0 (sines 0, cosines 1) and row 126 is position -63.
std::vector<float> relative_position_table(int64_t d_model, int64_t max_len) {
    // Row r holds relative position max_len - 1 - r: sines on even, cosines
    // on odd entries, frequencies 10000^(-2i / d_model).
    const int64_t rows = 2 * max_len - 1;
    std::vector<float> table(static_cast<size_t>(rows * d_model));
    for (int64_t r = 0; r < rows; ++r) {
        const double pos = static_cast<double>(max_len - 1 - r);
        // The condition amounts to i < d_model, so with an odd width the last entry still gets its
        // sine; the check on i + 1 below then keeps the missing cosine from landing in the next
        // row or past the end of the table.
        for (int64_t i = 0; i + 1 < d_model + 1; i += 2) {
            // i is already the even entry index, the 2i of the formula. For d_model 16 and i 8
            // this is 10000^(-0.5) = 0.01.
            const double freq = std::exp(-static_cast<double>(i) * std::log(10000.0) / static_cast<double>(d_model));
            table[static_cast<size_t>(r * d_model + i)] = static_cast<float>(std::sin(pos * freq));
            if (i + 1 < d_model) {
                table[static_cast<size_t>(r * d_model + i + 1)] = static_cast<float>(std::cos(pos * freq));
            }
        }
    }
    return table;
}

// The returned kind carries its dimension defaults and a build function that captures nothing:
// every size is read from the context when the model is built, so one kind can serve many sets of
// options.
ModelKind make_fastconformer_kind() {
    ModelKind kind;
    kind.name = "fastconformer";
    kind.summary = "FastConformer encoder weights (front, positional table, conformer layers)";
    kind.dims = {
        {"d_model", 16, 1, "model width"},
        {"n_layers", 2, 0, "conformer layers"},
        {"n_heads", 2, 1, "attention heads (d_model must be a multiple)"},
        {"d_ff", 32, 1, "feed-forward width"},
        {"kernel", 5, 1, "depthwise convolution kernel"},
        {"factor", 8, 2, "subsampling factor (a power of two)"},
        {"channels", 4, 1, "front convolution channels"},
        {"feat_in", 16, 1, "mel values per frame"},
        {"pos_max_len", 64, 1, "positional table length"},
        {"use_bias", 1, 0, "1: layers have biases"},
        {"layer_norm_conv", 0, 0, "1: LayerNorm in the convolution module instead of BatchNorm"},
        {"causal", 0, 0, "1: causal front padding (changes the projection width)"},
    };
    kind.build = [](KindContext& k) {
        const int64_t d = k.dim("d_model"), layers = k.dim("n_layers"), h = k.dim("n_heads");
        const int64_t ff = k.dim("d_ff"), kernel = k.dim("kernel"), factor = k.dim("factor");
        const int64_t C = k.dim("channels"), feat = k.dim("feat_in"), max_len = k.dim("pos_max_len");
        const bool bias = k.dim("use_bias") != 0, ln_conv = k.dim("layer_norm_conv") != 0;
        const bool causal = k.dim("causal") != 0;
        using KC = KindContext;

        k.out.set_string("general.architecture", "fastconformer");
        // The cast drops any fraction, so the stage count is exact only for powers of two: factor
        // 8 gives 3 stages, factor 2 gives 1.
        const int stages = static_cast<int>(std::log2(static_cast<double>(factor)));
        // Follows the mel axis through the stages to find the width the projection receives. From
        // 16 values the plain front goes 8, 4, 2 and the causal one 9, 5, 3, so with 4 channels
        // encoder.pre_encode.out takes 8 or 12 inputs.
        int64_t freq = feat;
        for (int s = 0; s < stages; ++s) {
            freq = causal ? freq / 2 + 1 : (freq + 1) / 2;
        }
        const std::string front = "encoder.pre_encode.conv.";
        k.weight(front + "0.weight", GGML_TYPE_F16, {3, 3, 1, C}, KC::constant(0.1f));
        k.weight(front + "0.bias", GGML_TYPE_F32, {1, 1, C, 1}, KC::constant(0.0f));
        for (int s = 1; s < stages; ++s) {
            // The tensor numbers skip places: stage 1 uses 2 and 3, stage 2 uses 5 and 6, and 1
            // and 4 get no tensors. The depthwise kernel has one input channel per filter; the 1x1
            // kernel after it mixes the C channels.
            const std::string dw = front + std::to_string(3 * s - 1), pw = front + std::to_string(3 * s);
            k.weight(dw + ".weight", GGML_TYPE_F16, {3, 3, 1, C}, KC::constant(0.1f));
            k.weight(dw + ".bias", GGML_TYPE_F32, {1, 1, C, 1}, KC::constant(0.0f));
            k.weight(pw + ".weight", GGML_TYPE_F16, {1, 1, C, C}, KC::identity());
            k.weight(pw + ".bias", GGML_TYPE_F32, {1, 1, C, 1}, KC::constant(0.0f));
        }
        linear(k, "encoder.pre_encode.out", C * freq, d, true);
        // Added directly instead of through k.weight, so the table is the same in every weight
        // mode. ne0 is d, which matches the row after row layout that relative_position_table
        // returns.
        k.out.add_tensor("encoder.pos_enc.pe", GGML_TYPE_F32, {d, 2 * max_len - 1}, relative_position_table(d, max_len));

        for (int64_t i = 0; i < layers; ++i) {
            const std::string p = "encoder.layers." + std::to_string(i);
            for (const char* n : {".norm_feed_forward1", ".norm_self_att", ".norm_conv", ".norm_feed_forward2",
                                  ".norm_out"}) {
                layer_norm(k, p + n, d);
            }
            for (const char* f : {".feed_forward1", ".feed_forward2"}) {
                linear(k, p + f + ".linear1", d, ff, bias);
                linear(k, p + f + ".linear2", ff, d, bias);
            }
            const std::string a = p + ".self_attn";
            // One column of d / h values per head, so h must divide d for the columns to cover the
            // full width. These two biases are written even when use_bias is 0.
            k.weight(a + ".pos_bias_u", GGML_TYPE_F32, {d / h, h}, KC::constant(0.0f));
            k.weight(a + ".pos_bias_v", GGML_TYPE_F32, {d / h, h}, KC::constant(0.0f));
            for (const char* n : {".linear_q", ".linear_k", ".linear_v", ".linear_out"}) {
                linear(k, a + n, d, d, bias);
            }
            // The position projection has no bias, whatever use_bias says.
            linear(k, a + ".linear_pos", d, d, false);
            const std::string c = p + ".conv";
            // Twice the width, because a Conformer's convolution module halves it again with a
            // gated linear unit; the depthwise kernel below therefore has d channels. Both
            // pointwise convolutions are stored as plain two-dimensional matrices of the chosen
            // matrix type.
            linear(k, c + ".pointwise_conv1", d, 2 * d, bias);
            k.weight(c + ".depthwise_conv.weight", GGML_TYPE_F16, {kernel, 1, d}, KC::constant(0.2f));
            if (bias) {
                k.weight(c + ".depthwise_conv.bias", GGML_TYPE_F32, {d}, KC::constant(0.0f));
            }
            // Both variants keep the batch_norm name. LayerNorm writes only a weight and a bias of
            // shape [d]; BatchNorm writes [1, d] tensors and adds the running mean and variance.
            if (ln_conv) {
                layer_norm(k, c + ".batch_norm", d);
            } else {
                norm_weight(k, c + ".batch_norm.weight", {1, d});
                k.weight(c + ".batch_norm.bias", GGML_TYPE_F32, {1, d}, KC::constant(0.0f));
                k.weight(c + ".batch_norm.running_mean", GGML_TYPE_F32, {1, d}, KC::constant(0.0f));
                // Batch normalisation divides by the square root of the variance, so this must not
                // go through k.weight, where random values could be negative.
                positive(k, c + ".batch_norm.running_var", {1, d});
            }
            linear(k, c + ".pointwise_conv2", d, d, bias);
        }
    };
    return kind;
}

// Each block has four square attention projections, a norm, a feed-forward pair going from hidden
// to inner and back, and a second norm. All projections have biases here. With n_layers 0 only the
// architecture string is written.
ModelKind make_transformer_kind() {
    ModelKind kind;
    kind.name = "transformer";
    kind.summary = "post-norm transformer encoder stack under transformer.layers.N";
    kind.dims = {
        {"n_layers", 2, 0, "blocks"},
        {"hidden", 16, 1, "model width"},
        {"inner", 32, 1, "feed-forward width"},
        {"n_heads", 2, 1, "attention heads"},
    };
    kind.build = [](KindContext& k) {
        const int64_t layers = k.dim("n_layers"), hs = k.dim("hidden"), inner = k.dim("inner");
        k.out.set_string("general.architecture", "transformer");
        for (int64_t i = 0; i < layers; ++i) {
            const std::string p = "transformer.layers." + std::to_string(i);
            for (const char* n : {".first_sub_layer.query_net", ".first_sub_layer.key_net",
                                  ".first_sub_layer.value_net", ".first_sub_layer.out_projection"}) {
                linear(k, p + n, hs, hs, true);
            }
            layer_norm(k, p + ".layer_norm_1", hs);
            linear(k, p + ".second_sub_layer.dense_in", hs, inner, true);
            linear(k, p + ".second_sub_layer.dense_out", inner, hs, true);
            layer_norm(k, p + ".layer_norm_2", hs);
        }
    };
    return kind;
}

}  // namespace tessaro::testmodels
