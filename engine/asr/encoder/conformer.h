#pragma once

// One block of the FastConformer encoder and its two sub-modules. A layer's
// graph is built offline over whole utterances with their masks, or cached:
// one chunk per stream, with a LayerCacheIO record carrying in the keys,
// values and convolution context of earlier chunks and carrying out their
// renewed versions.

#include <memory>
#include <string>

#include "asr/encoder/encoder_config.h"
#include "asr/encoder/rel_attention.h"
#include "runtime/ggml/modules.h"

namespace tessaro::asr {

using ggml_runtime::ggml_bf_tensor;
using ggml_runtime::Session;
using ggml_runtime::TensorBag;
using ggml_runtime::TensorContainer;

// Linear, SiLU, linear. The half-step factor belongs to the layer.
class ConformerFF : public ggml_runtime::Module {
public:
    ConformerFF(std::string name, int32_t d_model, int32_t d_ff, bool has_bias);
    ~ConformerFF() override;

    void define_tensors(Session* session) override;
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
    void set_data(Session* session) override;

    // residual + scale * FF(x), the scale and the addition inside the second
    // product where the weights are packed.
    ggml_tensor* build_residual(Session* session, TensorContainer* graph, ggml_bf_tensor x, ggml_tensor* residual,
                                float scale);

    std::string name;
    std::unique_ptr<ggml_runtime::Linear> linear1;
    std::unique_ptr<ggml_runtime::Linear> linear2;
};

// Pointwise convolution, gated linear unit, depthwise convolution,
// normalisation, SiLU, pointwise convolution.
class ConformerConv : public ggml_runtime::Module {
public:
    ConformerConv(std::string name, int32_t d_model, int32_t kernel_size, bool has_bias, ConvNorm norm,
                  ConvContext context);
    ~ConformerConv() override;

    void define_tensors(Session* session) override;
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
    void set_data(Session* session) override;

    // With a residual (or null), the result is residual + conv(x).
    TensorBag build_graph(Session* session, ggml_bf_tensor x, TensorContainer* graph, ggml_tensor* residual);
    TensorBag build_graph_cached(Session* session, TensorBag inputs, TensorContainer* graph, ggml_tensor* cache_in,
                                 ggml_tensor** cache_out, ggml_tensor* residual = nullptr);
    // u: gated input [T, d, B] (time innermost).
    TensorBag build_post_glu(Session* session, TensorContainer* graph, ggml_bf_tensor u, ggml_tensor* cache_in,
                             ggml_tensor** cache_out, ggml_tensor* residual = nullptr);

    std::string name;
    int32_t d_model, kernel_size;
    bool has_bias;
    ConvNorm norm;
    ConvContext context;
    std::unique_ptr<ggml_runtime::Conv1D> pointwise_conv1;
    std::unique_ptr<ggml_runtime::Conv1D> pointwise_conv2;
    std::unique_ptr<ggml_runtime::Conv1D> depthwise_conv;
    std::unique_ptr<ggml_runtime::BatchNorm1d> batch_norm;
    std::unique_ptr<ggml_runtime::LayerNorm> layer_norm;
    // The depthwise bias and the batch norm as one scale and shift per
    // channel, computed at load (not file tensors).
    std::string folded_scale_name, folded_shift_name;

private:
    void fold_batch_norm(Session* session);
    ggml_tensor* pointwise1(Session* session, ggml_context* ctx, ggml_tensor* x);
    ggml_tensor* glu(Session* session, ggml_context* ctx, ggml_tensor* x);
    ggml_tensor* pointwise2(Session* session, ggml_context* ctx, ggml_tensor* s, ggml_tensor* residual);
    // Whether gate, depthwise convolution, norm and SiLU run as one CPU
    // operation (fused_ops.h).
    bool fuses_middle(Session* session) const;
    TensorBag build_fused(Session* session, TensorContainer* graph, ggml_bf_tensor x, ggml_tensor* residual,
                          ggml_tensor* cache_in, ggml_tensor** cache_out);
};

// Exchange record of one layer in one cached graph build.
struct LayerCacheIO {
    ggml_tensor* k_cache = nullptr;     // [d, C, B]
    ggml_tensor* v_cache = nullptr;     // [d, C, B]
    ggml_tensor* conv_cache = nullptr;  // [d, k - 1, B]
    ggml_tensor* attn_mask = nullptr;   // [C + T, B], additive
    ggml_tensor* pos_proj = nullptr;    // [d_k, P, h]
    int32_t cache_len = 0;
    ggml_tensor* k_cache_out = nullptr;     // [d, cache_len, B]
    ggml_tensor* v_cache_out = nullptr;     // [d, cache_len, B]
    ggml_tensor* conv_cache_out = nullptr;  // [d, k - 1, B]
};

class ConformerLayer : public ggml_runtime::Module {
public:
    ConformerLayer(std::string name, EncoderConfig cfg);
    ~ConformerLayer() override;

    void define_tensors(Session* session) override;
    // Offline: entry 0 x [d, T, B], entry 1 the position window, optional
    // entry 2 an additive attention mask, optional entry 3 a multiplicative
    // mask of the convolution input. Returns the result and entries 1..3.
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph, LayerCacheIO* cache);
    void set_data(Session* session) override;

    // residual + attention(x) over the chunk and the cached keys and values.
    TensorBag build_mha_cached(Session* session, TensorContainer* graph, ggml_bf_tensor x, LayerCacheIO* cache,
                               ggml_tensor* residual);

    std::string name;
    EncoderConfig cfg;
    std::unique_ptr<ggml_runtime::LayerNorm> norm_feed_forward1;
    std::unique_ptr<ConformerFF> feed_forward1;
    std::unique_ptr<ggml_runtime::LayerNorm> norm_self_att;
    std::unique_ptr<ggml_runtime::RelPositionMultiHeadAttention> self_attn;
    std::unique_ptr<ggml_runtime::LayerNorm> norm_conv;
    std::unique_ptr<ConformerConv> conv;
    std::unique_ptr<ggml_runtime::LayerNorm> norm_feed_forward2;
    std::unique_ptr<ConformerFF> feed_forward2;
    std::unique_ptr<ggml_runtime::LayerNorm> norm_out;
};

}  // namespace tessaro::asr
