#include "asr/encoder/subsampling.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "asr/encoder/graph_ops.h"
#include "runtime/ggml/packed_product.h"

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
    // The 3 x 3 kernel of the first convolution and the pointwise kernels as
    // matrices over their inputs; all or none, as the graph reads them.
    const auto* first = static_cast<const ggml_runtime::Conv2D*>(conv->children[0].get());
    std::vector<std::pair<std::string, int64_t>> kernels = {
        {first->weight_name, int64_t{first->kernel_size} * first->kernel_size * first->in_channels}};
    for (size_t i = 3; i < conv->children.size(); i += 3) {
        const auto* pointwise = static_cast<const ggml_runtime::Conv2D*>(conv->children[i].get());
        kernels.emplace_back(pointwise->weight_name, pointwise->in_channels);
    }
    const ggml_runtime::TensorContainer& model = *session->model_tensors;
    bool packable = session->packed_weights().path() != ggml_runtime::CpuPath::Generic;
    for (const auto& [weight, depth] : kernels) {
        packable = packable && ggml_runtime::can_pack_f16_matrix(model.get_tensor(weight).tensor, depth);
    }
    for (const auto& [weight, depth] : kernels) {
        if (packable) session->pack_weight(weight, depth);
    }
}

namespace {

// A depthwise kernel [k, k, 1, C] as the CPU's depthwise convolution reads it
// channels innermost: F32 (its vector path), stored [C, k, k].
ggml_tensor* channels_inner_kernel(ggml_context* ctx, ggml_tensor* w) {
    ggml_tensor* stored = ggml_cont(ctx, ggml_permute(ctx, ggml_cast(ctx, w, GGML_TYPE_F32), 1, 2, 3, 0));
    ggml_tensor* view = ggml_permute(ctx, stored, 3, 0, 1, 2);  // [k, k, 1, C]
    // The single-entry dimension's stride is never used for addressing; the
    // kernel only requires it no larger than the others.
    view->nb[2] = ggml_element_size(view);
    return view;
}

ggml_tensor* per_channel(ggml_context* ctx, ggml_tensor* bias) {
    return ggml_reshape_1d(ctx, bias, ggml_nelements(bias));
}

}  // namespace

// Channels innermost, every convolution reads and writes rows of C values:
// the 3 x 3 and pointwise convolutions are packed products over unfolded or
// plain rows, the biases add along rows, and the depthwise convolution runs
// ggml's vector path over channels instead of a scalar loop per plane.
ggml_tensor* SubSampling::convolve_channels_inner(ggml_runtime::Session* session, ggml_context* ctx,
                                                  ggml_tensor* x) const {
    const ggml_runtime::TensorContainer& model = *session->model_tensors;
    const bool causal = cfg.conv_context == ConvContext::Causal;
    const auto* first = static_cast<const ggml_runtime::Conv2D*>(conv->children[0].get());
    int pad = first->padding;
    if (causal) {  // two zeros before and one after in frequency and time
        x = ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0);
        pad = 0;
    }
    ggml_tensor* w0 = model.get_tensor(first->weight_name).tensor;
    ggml_tensor* columns =
        ggml_im2col(ctx, w0, x, first->stride, first->stride, pad, pad, 1, 1, true, GGML_TYPE_F32);  // [9, F, T, B]
    // Bias and ReLU as the products store their outputs.
    ggml_runtime::ProductEpilogue relu;
    relu.activation = ggml_runtime::ProductEpilogue::Activation::Relu;
    ggml_tensor* y = ggml_runtime::weight_product(session->packed_weights(), ctx, w0, columns,
                                                  per_channel(ctx, model.get_tensor(first->bias_name).tensor),
                                                  relu);  // [C, F, T, B]
    for (size_t i = 2; i + 1 < conv->children.size(); i += 3) {
        const auto* dw = static_cast<const ggml_runtime::Conv2DDW*>(conv->children[i].get());
        const auto* pw = static_cast<const ggml_runtime::Conv2D*>(conv->children[i + 1].get());
        pad = dw->padding;
        if (causal) {
            y = ggml_pad_ext(ctx, y, 0, 0, 2, 1, 2, 1, 0, 0);
            pad = 0;
        }
        ggml_tensor* planes = ggml_permute(ctx, y, 2, 0, 1, 3);  // [F, T, C, B], channels innermost
        ggml_tensor* kernel = channels_inner_kernel(ctx, model.get_tensor(dw->weight_name).tensor);
        ggml_tensor* z = ggml_conv_2d_dw_direct(ctx, kernel, planes, dw->stride, dw->stride, pad, pad, 1, 1);
        z = ggml_permute(ctx, z, 1, 2, 0, 3);  // [C, F', T', B], contiguous
        z = ggml_add_inplace(ctx, z, per_channel(ctx, model.get_tensor(dw->bias_name).tensor));
        y = ggml_runtime::weight_product(session->packed_weights(), ctx, model.get_tensor(pw->weight_name).tensor, z,
                                         per_channel(ctx, model.get_tensor(pw->bias_name).tensor), relu);
    }
    return y;
}

TensorBag SubSampling::build_graph(ggml_runtime::Session* session, TensorBag inputs,
                                   ggml_runtime::TensorContainer* graph) {
    // The output projection of every frame's [F', C] features.
    auto project = [&](ggml_context* ctx, ggml_tensor* t, auto buft) {  // t: [F', C, T', B]
        const int64_t frames = t->ne[2], batch = t->ne[3];
        TensorBag projected;
        projected.append(ggml_reshape_2d(ctx, t, t->ne[0] * t->ne[1], frames * batch), buft);
        TensorBag result = out->build_graph(session, projected, graph);
        ggml_context* out_ctx = graph->ctx_for_buft(result[0].buft).first;
        result.tensors[0].tensor = ggml_reshape_4d(out_ctx, result[0].tensor, cfg.d_model, frames, batch, 1);
        return result;
    };
    TensorBag bag;
    const auto* first = static_cast<const ggml_runtime::Conv2D*>(conv->children[0].get());
    if (session->is_packed(session->model_tensors->get_tensor(first->weight_name).tensor)) {
        const ggml_runtime::ggml_bf_tensor x = inputs[0];
        ggml_context* ctx = graph->ctx_for_buft(x.buft).first;
        ggml_tensor* y = convolve_channels_inner(session, ctx, x.tensor);  // [C, F', T', B]
        return project(ctx, ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3)), x.buft);
    }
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
    return project(ctx, ggml_cont(ctx, ggml_permute(ctx, y.tensor, 0, 2, 1, 3)), y.buft);
}

}  // namespace tessaro::asr
