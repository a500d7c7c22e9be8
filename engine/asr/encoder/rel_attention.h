#pragma once

// Self-attention with relative positions for the conformer encoder: a table
// of position encodings whose window matches the graph's frame count, and a
// multi-head attention that scores (q + u)·k + (q + v)·p with a relative
// shift. Query, key and value projections are one fused weight assembled
// from the model file's three tensors while loading.

#include <memory>
#include <string>

#include "runtime/ggml/modules.h"

namespace ggml_runtime {

class RelPositionalEncoding : public Module {
public:
    RelPositionalEncoding(std::string name, int32_t d_model, int32_t max_len);

    void define_tensors(Session* session) override;
    // Appends the table window [d_model, 2T - 1] for x = entry 0 [d_model, T, B].
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
    void set_data(Session* session) override;

    // Builds the table from name + ".div_term", ".positions", ".interleave_1",
    // ".interleave_2" inside `graph` and registers it as the model's table.
    ggml_bf_tensor get_pe_tensor(Session* session, TensorContainer* graph);

    std::string name;
    std::string pe_name;
    int32_t d_model;
    int32_t max_len;
};

class RelPositionMultiHeadAttention : public Module {
public:
    RelPositionMultiHeadAttention(std::string name, int32_t n_heads, int32_t d_model, bool has_bias);
    ~RelPositionMultiHeadAttention() override;

    void define_tensors(Session* session) override;
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
    void set_data(Session* session) override;

    // Entry 0: x [d, T, B]; entry 1: the window [d, 2T - 1]; mask: null or an
    // additive mask broadcastable to [T, T, h, B]. Returns the projected
    // output (added to `residual` when given) and the head outputs before the
    // projection.
    TensorBag build_graph_masked(Session* session, TensorBag inputs, TensorContainer* graph, ggml_tensor* mask,
                                 ggml_tensor* residual = nullptr);

    ggml_tensor* attention_heads(Session* session, ggml_context* ctx, ggml_tensor* Q, ggml_tensor* K, ggml_tensor* V,
                                 ggml_tensor* P, ggml_tensor* mask, float scale);

    std::string name;
    std::string pos_bias_u_name, pos_bias_v_name, qkv_weight_name, qkv_bias_name;
    int32_t n_heads, d_model, d_k;
    bool has_bias;
    std::unique_ptr<Linear> linear_out;
    std::unique_ptr<Linear> linear_pos;

private:
    // Refuses (std::runtime_error) a file whose query, key and value parts
    // cannot make the fused projection `fused`: a part missing, of another
    // type than the query's or of another shape than [d_model, d_model], a
    // bias that is not F32 [d_model], or the planar Q8 layout.
    void check_fused_parts(const GGUFLoader& loader, const ggml_bf_tensor& fused) const;
};

}  // namespace ggml_runtime
