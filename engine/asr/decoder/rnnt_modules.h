#pragma once

// The graph modules of a transducer head: the prediction network (token
// embedding and LSTM stack), the joint network (encoder and predictor
// projections, sum, ReLU, output layer, optional argmax) and the language
// prompt fusion. The model places their parts in different graphs: the
// encoder side of the joint runs in the encoder's graph, the rest in the
// decoder-stages graph.

#include <memory>
#include <string>
#include <vector>

#include "runtime/ggml/modules.h"
#include "runtime/ggml/session.h"

namespace tessaro::asr {

struct RnntConfig {
    int encoder_dim = 1024;
    int vocab_size = 1025;  // token logits, blank included
    int blank_id = 1024;
    int pred_embed_dim = 640;
    int pred_hidden = 640;
    int pred_num_layers = 2;
    int joint_dim = 640;
    int max_symbols_per_step = 10;
    std::vector<int> durations;  // TDT durations; empty for RNNT heads
};

class RnntPredictorModule : public ggml_runtime::Module {
public:
    RnntPredictorModule(std::string name, const RnntConfig& config);

    void define_tensors(ggml_runtime::Session* session) override;
    // Inputs: labels I32 [B], then per layer h and c [pred_hidden, B].
    // Outputs: the top layer's h, then per layer the new h and c.
    ggml_runtime::TensorBag build_graph(ggml_runtime::Session* session, ggml_runtime::TensorBag inputs,
                                        ggml_runtime::TensorContainer* graph) override;
    void set_data(ggml_runtime::Session* session) override;

    std::string name;
    RnntConfig config;
    std::string embed_name = "decoder.prediction.embed.weight";
    std::vector<std::unique_ptr<ggml_runtime::Linear>> ih, hh;
};

class RnntJointModule : public ggml_runtime::Module {
public:
    RnntJointModule(std::string name, const RnntConfig& config);

    void define_tensors(ggml_runtime::Session* session) override;
    // Inputs: encoder frames, predictor output -> the logits.
    ggml_runtime::TensorBag build_graph(ggml_runtime::Session* session, ggml_runtime::TensorBag inputs,
                                        ggml_runtime::TensorContainer* graph) override;
    void set_data(ggml_runtime::Session* session) override;

    void define_encoder_tensors(ggml_runtime::Session* session);
    void set_encoder_data(ggml_runtime::Session* session);
    void define_decoder_tensors(ggml_runtime::Session* session);
    void set_decoder_data(ggml_runtime::Session* session);

    ggml_tensor* build_encoder_projection(ggml_runtime::Session* session, ggml_runtime::ggml_bf_tensor encoder,
                                          ggml_runtime::TensorContainer* graph);
    ggml_tensor* build_predictor_projection(ggml_runtime::Session* session, ggml_runtime::ggml_bf_tensor predictor,
                                            ggml_runtime::TensorContainer* graph);
    // Encoder projection [J, T*B] (or [J, T, B]) and predictor projection
    // [J, B] or [J, 1, B]. Without argmax: the logits. With argmax: token ids
    // [T, B] and, for TDT heads, duration indices [T, B]; `bias` (one value
    // per logit row, per stream) is added first.
    ggml_runtime::TensorBag build_joint_tail(ggml_runtime::Session* session, ggml_runtime::ggml_bf_tensor encoder,
                                             ggml_runtime::ggml_bf_tensor predictor,
                                             ggml_runtime::TensorContainer* graph, bool argmax,
                                             ggml_tensor* bias = nullptr);

    std::string name;
    RnntConfig config;
    std::unique_ptr<ggml_runtime::Linear> enc, pred, out;
};

class PromptFusionModule : public ggml_runtime::Module {
public:
    PromptFusionModule(int width, int prompts);

    void define_tensors(ggml_runtime::Session* session) override;
    // Inputs: frames [d, T, B], prompts [P, T, B] -> fused frames [d, T, B].
    ggml_runtime::TensorBag build_graph(ggml_runtime::Session* session, ggml_runtime::TensorBag inputs,
                                        ggml_runtime::TensorContainer* graph) override;
    void set_data(ggml_runtime::Session* session) override;

    int width, prompts;
    std::unique_ptr<ggml_runtime::Linear> first, second;
};

}  // namespace tessaro::asr
