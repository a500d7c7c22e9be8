/*
 * Builds the ggml graph for a stack of transformer encoder blocks, each one self-attention
 * followed by a two-layer feed-forward net, with layer norm applied after each residual sum. The
 * encoder passes define_tensors and set_data down to its blocks, and each block passes them to the
 * submodules listed by members(). Graph building chains the blocks: the bag returned by one is the
 * input of the next, with x in entry 0 and an optional attention mask in entry 1 that has to
 * survive the whole chain.
 */
#include "asr/encoder/transformer.h"

#include <cmath>

namespace tessaro::asr {

using ggml_runtime::TensorBag;

TransformerBlock::TransformerBlock(std::string name_, const TransformerConfig& config_)
    : name(std::move(name_)), config(config_) {
    const int32_t hs = config.hidden_size;
    const std::array<int64_t, 4> shape{hs, 1, 1, 1};
    query_net = std::make_unique<ggml_runtime::Linear>(name + ".first_sub_layer.query_net", hs, hs, true);
    key_net = std::make_unique<ggml_runtime::Linear>(name + ".first_sub_layer.key_net", hs, hs, true);
    value_net = std::make_unique<ggml_runtime::Linear>(name + ".first_sub_layer.value_net", hs, hs, true);
    out_projection = std::make_unique<ggml_runtime::Linear>(name + ".first_sub_layer.out_projection", hs, hs, true);
    layer_norm_1 = std::make_unique<ggml_runtime::LayerNorm>(name + ".layer_norm_1", shape);
    dense_in = std::make_unique<ggml_runtime::Linear>(name + ".second_sub_layer.dense_in", hs, config.inner_size, true);
    dense_out =
        std::make_unique<ggml_runtime::Linear>(name + ".second_sub_layer.dense_out", config.inner_size, hs, true);
    layer_norm_2 = std::make_unique<ggml_runtime::LayerNorm>(name + ".layer_norm_2", shape);
}

TransformerBlock::~TransformerBlock() {
    query_net.reset();
    key_net.reset();
    value_net.reset();
    out_projection.reset();
    layer_norm_1.reset();
    dense_in.reset();
    dense_out.reset();
    layer_norm_2.reset();
}

// Non-owning pointers to the submodules, shared by define_tensors and set_data. A submodule added
// to the block must be listed here too, or its tensors are neither defined nor filled.
std::vector<ggml_runtime::Module*> TransformerBlock::members() const {
    return {query_net.get(), key_net.get(), value_net.get(), out_projection.get(),
            layer_norm_1.get(), dense_in.get(), dense_out.get(), layer_norm_2.get()};
}

void TransformerBlock::define_tensors(ggml_runtime::Session* session) {
    for (ggml_runtime::Module* m : members()) {
        m->define_tensors(session);
    }
}

void TransformerBlock::set_data(ggml_runtime::Session* session) {
    for (ggml_runtime::Module* m : members()) {
        m->set_data(session);
    }
}

TensorBag TransformerBlock::build_graph(ggml_runtime::Session* session, TensorBag inputs,
                                        ggml_runtime::TensorContainer* graph) {
    const ggml_runtime::ggml_bf_tensor in = inputs[0];
    ggml_context* ctx = graph->ctx_for_buft(in.buft).first;
    ggml_tensor* x = in.tensor;
    // hidden_size must be a multiple of n_heads, since the reshapes below need h * d_k to equal
    // hs. With the defaults, 192 / 8 gives d_k = 24.
    const int64_t hs = config.hidden_size, h = config.n_heads, d_k = hs / h;
    const int64_t T = x->ne[1], B = x->ne[2];
    // Runs one submodule on a bare tensor by wrapping it in a one-entry bag that carries x's
    // buffer type.
    auto apply = [&](ggml_runtime::Module& m, ggml_tensor* t) {
        TensorBag bag;
        bag.append(t, in.buft);
        return m.build_graph(session, bag, graph)[0].tensor;
    };
    ggml_tensor* Q = ggml_reshape_4d(ctx, apply(*query_net, x), d_k, h, T, B);
    ggml_tensor* K = ggml_reshape_4d(ctx, apply(*key_net, x), d_k, h, T, B);
    ggml_tensor* V = ggml_reshape_4d(ctx, apply(*value_net, x), d_k, h, T, B);
    // Moves the head axis behind time, [d_k, h, T, B] to [d_k, T, h, B], so that the matrix
    // product runs per head and batch entry.
    ggml_tensor* q = ggml_cont(ctx, ggml_permute(ctx, Q, 0, 2, 1, 3));
    ggml_tensor* k = ggml_cont(ctx, ggml_permute(ctx, K, 0, 2, 1, 3));
    // Gives [T keys, T queries, h, B]. The softmax below normalises along the first axis, so each
    // query's weights over the keys sum to one.
    ggml_tensor* scores = ggml_scale_inplace(ctx, ggml_mul_mat(ctx, k, q), 1.0f / std::sqrt(static_cast<float>(d_k)));
    // The mask is added before the softmax, so a strongly negative entry brings that key's weight
    // to practically zero.
    if (inputs.size() > 1) {
        scores = ggml_add(ctx, scores, inputs[1].tensor);
    }
    ggml_tensor* attn = ggml_soft_max_inplace(ctx, scores);
    ggml_tensor* v = ggml_cont(ctx, ggml_permute(ctx, V, 1, 2, 0, 3));  // [T, d_k, h, B]
    ggml_tensor* heads = ggml_mul_mat(ctx, v, attn);                    // [d_k, T, h, B]
    // The permute only changes strides; ggml_cont lays the data out again so that the heads can be
    // merged by a reshape.
    heads = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, heads, 0, 2, 1, 3)), h * d_k, T, B);

    ggml_tensor* y1 = apply(*layer_norm_1, ggml_add(ctx, apply(*out_projection, heads), x));
    ggml_tensor* f = apply(*dense_out, ggml_relu(ctx, apply(*dense_in, y1)));
    ggml_tensor* y2 = apply(*layer_norm_2, ggml_add(ctx, f, y1));

    TensorBag result;
    result.append(y2, in.buft);
    // Passes the mask and later entries on unchanged, because the next block looks for its mask in
    // entry 1 of this result.
    for (size_t i = 1; i < inputs.size(); ++i) {
        result.append(inputs[i]);
    }
    return result;
}

TransformerEncoderModule::TransformerEncoderModule(std::string name_, const TransformerConfig& config_)
    : name(std::move(name_)), config(config_) {
    blocks.reserve(static_cast<size_t>(config.n_layers));
    for (int32_t i = 0; i < config.n_layers; ++i) {
        // The index becomes part of each block's name: an encoder named enc yields enc.layers.0,
        // enc.layers.1 and so on.
        blocks.push_back(std::make_unique<TransformerBlock>(name + ".layers." + std::to_string(i), config));
    }
}

TransformerEncoderModule::~TransformerEncoderModule() {
    for (auto& block : blocks) {
        block.reset();
    }
}

void TransformerEncoderModule::define_tensors(ggml_runtime::Session* session) {
    for (auto& block : blocks) {
        block->define_tensors(session);
    }
}

void TransformerEncoderModule::set_data(ggml_runtime::Session* session) {
    for (auto& block : blocks) {
        block->set_data(session);
    }
}

TensorBag TransformerEncoderModule::build_graph(ggml_runtime::Session* session, TensorBag inputs,
                                                ggml_runtime::TensorContainer* graph) {
    TensorBag current = std::move(inputs);
    // With no layers the loop does nothing and the inputs come back unchanged.
    for (auto& block : blocks) {
        current = block->build_graph(session, current, graph);
    }
    return current;
}

}  // namespace tessaro::asr
