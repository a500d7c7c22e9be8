#pragma once

// The encoder's front: strided 2-D convolutions over the log-mel spectrogram
// that shorten the frame sequence by the subsampling factor, then a linear
// projection of each shortened frame to the model width.

#include <memory>
#include <string>

#include "asr/encoder/encoder_config.h"
#include "runtime/ggml/modules.h"

namespace tessaro::asr {

class SubSampling : public ggml_runtime::Module {
public:
    SubSampling(std::string name, const EncoderConfig& cfg);
    ~SubSampling() override;

    void define_tensors(ggml_runtime::Session* session) override;
    // Entry 0: features [feat_in, T, 1, B]. Result: [d_model, T', B, 1].
    ggml_runtime::TensorBag build_graph(ggml_runtime::Session* session, ggml_runtime::TensorBag inputs,
                                        ggml_runtime::TensorContainer* graph) override;
    void set_data(ggml_runtime::Session* session) override;

    // Frequency extent after the stack (the projection's input is C times it).
    int64_t out_freq() const;

    std::string name;
    EncoderConfig cfg;
    std::unique_ptr<ggml_runtime::SequenceModule> conv;
    std::unique_ptr<ggml_runtime::Linear> out;

private:
    // The convolution stack on [feat_in, T, 1, B] with channels innermost,
    // used when the session packed the front's kernels: returns [C, F', T', B].
    ggml_tensor* convolve_channels_inner(ggml_runtime::Session* session, ggml_context* ctx, ggml_tensor* x) const;
};

}  // namespace tessaro::asr
