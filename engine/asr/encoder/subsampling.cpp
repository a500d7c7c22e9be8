#include "asr/encoder/subsampling.h"

#include <cmath>

#include "asr/encoder/graph_ops.h"

namespace tessaro::asr {

using ggml_runtime::TensorBag;

int32_t subsampling_stages(const EncoderConfig& cfg) {
    return static_cast<int32_t>(std::log2(static_cast<double>(cfg.subsampling_factor)));
}

int64_t subsampled_length(const EncoderConfig& cfg, int64_t length) {
    const int32_t stages = subsampling_stages(cfg);
    for (int32_t s = 0; s < stages; ++s) {
        length = cfg.conv_context == ConvContext::Symmetric ? (length + 1) / 2 : length / 2 + 1;
    }
    return length;
}

SubSampling::SubSampling(std::string name_, const EncoderConfig& cfg_)
    : name(std::move(name_)), cfg(cfg_), conv(std::make_unique<ggml_runtime::SequenceModule>(name + ".conv")) {
    const int32_t stages = subsampling_stages(cfg);
    const int32_t channels = cfg.subsampling_conv_channels;
    const int32_t pad = cfg.conv_context == ConvContext::Symmetric ? 1 : 0;
    auto child = [this](int i) { return name + ".conv." + std::to_string(i); };
    conv->append(std::make_unique<ggml_runtime::Conv2D>(child(0), 1, channels, 3, 2, pad, 1));
    conv->append(std::make_unique<ggml_runtime::ReLU>(child(1)));
    for (int32_t s = 1; s < stages; ++s) {
        const int i = 3 * s - 1;
        conv->append(std::make_unique<ggml_runtime::Conv2DDW>(child(i), channels, channels, 3, 2, pad, 1));
        conv->append(std::make_unique<ggml_runtime::Conv2D>(child(i + 1), channels, channels, 1, 1, 0, 1));
        conv->append(std::make_unique<ggml_runtime::ReLU>(child(i + 2)));
    }
    out = std::make_unique<ggml_runtime::Linear>(name + ".out", static_cast<int32_t>(channels * out_freq()),
                                                 cfg.d_model, true);
}

SubSampling::~SubSampling() {
    conv.reset();
    out.reset();
}

int64_t SubSampling::out_freq() const { return subsampled_length(cfg, cfg.feat_in); }

void SubSampling::define_tensors(ggml_runtime::Session* session) {
    conv->define_tensors(session);
    out->define_tensors(session);
}

void SubSampling::set_data(ggml_runtime::Session* session) {
    conv->set_data(session);
    out->set_data(session);
    session->pack_weight(out->weight_name);
}

TensorBag SubSampling::build_graph(ggml_runtime::Session* session, TensorBag inputs,
                                   ggml_runtime::TensorContainer* graph) {
    TensorBag bag;
    if (cfg.conv_context == ConvContext::Symmetric) {
        bag = conv->build_graph(session, inputs, graph);
    } else {
        bag = inputs;
        for (size_t i = 0; i < conv->children.size(); ++i) {
            ggml_runtime::Module* child = conv->children[i].get();
            const bool depthwise = dynamic_cast<ggml_runtime::Conv2DDW*>(child) != nullptr;
            const bool first_conv = i == 0 && dynamic_cast<ggml_runtime::Conv2D*>(child) != nullptr;
            if (depthwise || first_conv) {
                // Causal: two zeros before and one after in frequency and time.
                const ggml_runtime::ggml_bf_tensor x = bag[0];
                ggml_context* ctx = graph->ctx_for_buft(x.buft).first;
                TensorBag padded = bag;
                padded.tensors[0].tensor = pad_lr(ctx, x.tensor, 2, 1, 2, 1);
                bag = padded;
            }
            bag = child->build_graph(session, bag, graph);
        }
    }
    const ggml_runtime::ggml_bf_tensor y = bag[0];
    ggml_context* ctx = graph->ctx_for_buft(y.buft).first;
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, y.tensor, 0, 2, 1, 3));  // [F', C, T', B]
    const int64_t frames = t->ne[2], batch = t->ne[3];
    TensorBag projected;
    projected.append(ggml_reshape_2d(ctx, t, t->ne[0] * t->ne[1], frames * batch), y.buft);
    TensorBag result = out->build_graph(session, projected, graph);
    ggml_context* out_ctx = graph->ctx_for_buft(result[0].buft).first;
    result.tensors[0].tensor = ggml_reshape_4d(out_ctx, result[0].tensor, cfg.d_model, frames, batch, 1);
    return result;
}

}  // namespace tessaro::asr
