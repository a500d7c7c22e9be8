#pragma once

// A stack of post-layer-norm transformer encoder blocks without positional
// encoding of their own (the diarizer runs one on its projected frames).

#include <memory>
#include <string>
#include <vector>

#include "runtime/ggml/modules.h"

namespace tessaro::asr {

struct TransformerConfig {
    int32_t n_layers = 18;
    int32_t hidden_size = 192;
    int32_t inner_size = 768;
    int32_t n_heads = 8;
};

class TransformerBlock : public ggml_runtime::Module {
public:
    TransformerBlock(std::string name, const TransformerConfig& config);
    ~TransformerBlock() override;

    void define_tensors(ggml_runtime::Session* session) override;
    // Entry 0: x [hidden, T, B]; optional entry 1: additive mask
    // broadcastable to [T, T, n_heads, B]. Later entries are carried along.
    ggml_runtime::TensorBag build_graph(ggml_runtime::Session* session, ggml_runtime::TensorBag inputs,
                                        ggml_runtime::TensorContainer* graph) override;
    void set_data(ggml_runtime::Session* session) override;

    std::string name;
    TransformerConfig config;
    std::unique_ptr<ggml_runtime::Linear> query_net, key_net, value_net, out_projection;
    std::unique_ptr<ggml_runtime::LayerNorm> layer_norm_1;
    std::unique_ptr<ggml_runtime::Linear> dense_in, dense_out;
    std::unique_ptr<ggml_runtime::LayerNorm> layer_norm_2;

private:
    std::vector<ggml_runtime::Module*> members() const;
};

class TransformerEncoderModule : public ggml_runtime::Module {
public:
    TransformerEncoderModule(std::string name, const TransformerConfig& config);
    ~TransformerEncoderModule() override;

    void define_tensors(ggml_runtime::Session* session) override;
    ggml_runtime::TensorBag build_graph(ggml_runtime::Session* session, ggml_runtime::TensorBag inputs,
                                        ggml_runtime::TensorContainer* graph) override;
    void set_data(ggml_runtime::Session* session) override;

    std::string name;
    TransformerConfig config;
    std::vector<std::unique_ptr<TransformerBlock>> blocks;
};

}  // namespace tessaro::asr
