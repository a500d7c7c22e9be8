#include "asr/decoder/ctc_head.h"

#include <vector>

#include <ggml-backend.h>

namespace tessaro::asr {

using ggml_runtime::Session;
using ggml_runtime::TensorBag;
using ggml_runtime::TensorContainer;

CtcHeadModule::CtcHeadModule(std::string name_, const CtcConfig& config)
    : name(std::move(name_)),
      encoder_dim(config.encoder_dim),
      num_classes(config.num_classes),
      blank_id(config.blank_id),
      eye_name(name + ".argmax_eye"),
      conv(std::make_unique<ggml_runtime::Conv1D>("decoder.decoder_layers.0", config.encoder_dim,
                                                  config.num_classes + 1, 1, 1, 0, 1, true, false)) {}

void CtcHeadModule::define_tensors(Session* session) {
    conv->define_tensors(session);
    const int64_t c = num_classes + 1;
    session->model_tensors->new_tensor_2d(eye_name, GGML_TYPE_F32, c, c);
    session->mark_not_from_file(eye_name);  // an identity, made at load
}

void CtcHeadModule::set_data(Session* session) {
    conv->set_data(session);
    const size_t c = static_cast<size_t>(num_classes) + 1;
    std::vector<float> eye(c * c, 0.0f);
    for (size_t i = 0; i < c; ++i) eye[i * c + i] = 1.0f;
    ggml_backend_tensor_set(session->model_tensors->get_tensor(eye_name).tensor, eye.data(), 0, eye.size() * sizeof(float));
}

TensorBag CtcHeadModule::build_probs(Session* session, TensorBag inputs, TensorContainer* graph) {
    const auto in = inputs[0];
    ggml_context* ctx = graph->ctx_for_buft(in.buft).first;
    // [d, T, B] -> [T, d, B], the convolution's layout, and back.
    ggml_tensor* time_major = ggml_cont(ctx, ggml_permute(ctx, in.tensor, 1, 0, 2, 3));
    TensorBag conv_in;
    conv_in.append(time_major, in.buft);
    const TensorBag conv_out = conv->build_graph(session, conv_in, graph);
    ggml_tensor* logits = ggml_cont(ctx, ggml_permute(ctx, conv_out[0].tensor, 1, 0, 2, 3));
    TensorBag out;
    out.append(ggml_soft_max(ctx, logits), in.buft);
    return out;
}

TensorBag CtcHeadModule::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    const TensorBag probs = build_probs(session, inputs, graph);
    ggml_context* ctx = graph->ctx_for_buft(probs[0].buft).first;
    TensorBag out;
    out.append(ggml_log(ctx, probs[0].tensor), probs[0].buft);
    return out;
}

TensorBag CtcHeadModule::build_greedy_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    const TensorBag probs = build_probs(session, inputs, graph);
    ggml_context* ctx = graph->ctx_for_buft(probs[0].buft).first;
    ggml_tensor* p = probs[0].tensor;  // [C, T, B]
    const int64_t c = p->ne[0], t = p->ne[1], b = p->ne[2];
    ggml_tensor* flat = ggml_reshape_2d(ctx, p, c, t * b);
    ggml_tensor* ids = ggml_argmax(ctx, flat);  // [T*B] I32
    // p[id] per column without a gather of values: one-hot rows of the
    // identity times the probabilities, summed over the classes.
    ggml_tensor* eye = session->model_tensors->get_tensor(eye_name).tensor;
    ggml_tensor* one_hot = ggml_get_rows(ctx, eye, ids);  // [C, T*B]
    ggml_tensor* best = ggml_sum_rows(ctx, ggml_mul(ctx, one_hot, flat));  // [1, T*B]
    TensorBag out;
    out.append(ggml_reshape_2d(ctx, ids, t, b), probs[0].buft);
    out.append(ggml_reshape_2d(ctx, best, t, b), probs[0].buft);
    return out;
}

}  // namespace tessaro::asr
