#pragma once

// The CTC classifier head: a pointwise convolution from the encoder width to
// the classes and a softmax. Its greedy graph ends in an argmax on the
// device and reads back two values per frame instead of every class.

#include <memory>
#include <string>

#include "runtime/ggml/modules.h"
#include "runtime/ggml/session.h"

namespace tessaro::asr {

struct CtcConfig {
    int encoder_dim = 1024;
    int num_classes = 1024;  // without the blank; the head has num_classes + 1 outputs
    int blank_id = 1024;
};

class CtcHeadModule : public ggml_runtime::Module {
public:
    CtcHeadModule(std::string name, const CtcConfig& config);

    void define_tensors(ggml_runtime::Session* session) override;
    // Encoder output [encoder_dim, T, B] -> log-probabilities [C, T, B].
    ggml_runtime::TensorBag build_graph(ggml_runtime::Session* session, ggml_runtime::TensorBag inputs,
                                        ggml_runtime::TensorContainer* graph) override;
    void set_data(ggml_runtime::Session* session) override;

    ggml_runtime::TensorBag build_probs(ggml_runtime::Session* session, ggml_runtime::TensorBag inputs,
                                        ggml_runtime::TensorContainer* graph);
    // -> ids I32 [T, B], probabilities F32 [T, B].
    ggml_runtime::TensorBag build_greedy_graph(ggml_runtime::Session* session, ggml_runtime::TensorBag inputs,
                                               ggml_runtime::TensorContainer* graph);

    std::string name;
    int encoder_dim;
    int num_classes;
    int blank_id;
    std::string eye_name;
    std::unique_ptr<ggml_runtime::Conv1D> conv;
};

}  // namespace tessaro::asr
