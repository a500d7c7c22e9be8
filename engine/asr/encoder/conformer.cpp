#include "asr/encoder/conformer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "asr/encoder/fused_ops.h"
#include "asr/encoder/graph_ops.h"
#include "runtime/ggml/packed_product.h"

namespace tessaro::asr {

namespace {

constexpr float kHalfStep = 0.5f;

bool disk_type_is_bf16(Session* session, const std::string& name) {
    return session->loader() != nullptr && session->loader()->tensor_type(name) == GGML_TYPE_BF16;
}

TensorBag single(ggml_tensor* t, ggml_backend_buffer_type_t buft) {
    TensorBag bag;
    bag.append(t, buft);
    return bag;
}

ggml_tensor* entry0(ggml_runtime::Module& module, Session* session, TensorBag bag, TensorContainer* graph) {
    return module.build_graph(session, std::move(bag), graph)[0].tensor;
}

ggml_tensor* as_matrix(ggml_context* ctx, ggml_tensor* w) {
    return ggml_n_dims(w) == 3 ? ggml_reshape_2d(ctx, w, w->ne[1], w->ne[2]) : w;
}

// residual + y, the way the layer added its steps before the products took
// the residual in.
ggml_tensor* add_residual(ggml_context* ctx, ggml_tensor* residual, ggml_tensor* y) {
    return residual != nullptr ? ggml_add(ctx, residual, y) : y;
}

// The layer's normalisations as one operation each where the CPU runs them.
ggml_tensor* layer_norm(Session* session, ggml_runtime::LayerNorm& norm, ggml_tensor* x, ggml_backend_buffer_type_t buft,
                        TensorContainer* graph) {
    if (!cpu_kernels(session) || x->ne[0] % 16 != 0) return entry0(norm, session, single(x, buft), graph);
    const TensorContainer& model = *session->model_tensors;
    return fused_layer_norm(ctx_of(graph, buft), kernel_path(session), x, model.get_tensor(norm.weight_name).tensor,
                            model.get_tensor(norm.bias_name).tensor, ggml_runtime::kLayerNormEpsilon);
}

}  // namespace

// ---- ConformerFF ----

ConformerFF::ConformerFF(std::string name_, int32_t d_model, int32_t d_ff, bool has_bias)
    : name(std::move(name_)),
      linear1(std::make_unique<ggml_runtime::Linear>(name + ".linear1", d_model, d_ff, has_bias)),
      linear2(std::make_unique<ggml_runtime::Linear>(name + ".linear2", d_ff, d_model, has_bias)) {}

ConformerFF::~ConformerFF() {
    linear1.reset();
    linear2.reset();
}

void ConformerFF::define_tensors(Session* session) {
    linear1->define_tensors(session);
    linear2->define_tensors(session);
}

void ConformerFF::set_data(Session* session) {
    linear1->set_data(session);
    linear2->set_data(session);
    session->pack_weight(linear1->weight_name);
    session->pack_weight(linear2->weight_name);
}

TensorBag ConformerFF::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    const ggml_bf_tensor x = inputs[0];
    ggml_context* xctx = ctx_of(graph, x.buft);
    const int64_t T = x.tensor->ne[1], B = x.tensor->ne[2] * x.tensor->ne[3];
    ggml_tensor* rows = x.tensor;
    if (session->use_gpu && rows->type == GGML_TYPE_F32 && disk_type_is_bf16(session, linear1->weight_name)) {
        rows = ggml_cast(xctx, rows, GGML_TYPE_BF16);
    }
    inputs.tensors[0].tensor = as_rows(xctx, rows);
    const ggml_bf_tensor hid = linear1->build_graph(session, inputs, graph)[0];
    ggml_context* ctx = ctx_of(graph, hid.buft);
    ggml_tensor* act = ggml_silu(ctx, hid.tensor);
    if (session->use_gpu && disk_type_is_bf16(session, linear2->weight_name)) {
        act = ggml_cast(ctx, act, GGML_TYPE_BF16);
    }
    TensorBag out = linear2->build_graph(session, single(act, hid.buft), graph);
    out.tensors[0].tensor = as_sequences(ctx_of(graph, out[0].buft), out[0].tensor, T, B);
    return out;
}

ggml_tensor* ConformerFF::build_residual(Session* session, TensorContainer* graph, ggml_bf_tensor x,
                                         ggml_tensor* residual, float scale) {
    const TensorContainer& model = *session->model_tensors;
    ggml_tensor* w1 = model.get_tensor(linear1->weight_name).tensor;
    ggml_tensor* w2 = model.get_tensor(linear2->weight_name).tensor;
    ggml_context* ctx = ctx_of(graph, x.buft);
    if (!session->is_packed(w1) || !session->is_packed(w2)) {
        ggml_tensor* f = entry0(*this, session, single(x.tensor, x.buft), graph);
        return ggml_add(ctx, residual, ggml_scale(ctx, f, scale));
    }
    using Epilogue = ggml_runtime::ProductEpilogue;
    const int64_t T = x.tensor->ne[1], B = x.tensor->ne[2] * x.tensor->ne[3];
    auto bias = [&](const ggml_runtime::Linear& l) {
        return l.has_bias ? model.get_tensor(l.bias_name).tensor : nullptr;
    };
    Epilogue swish;
    swish.activation = Epilogue::Activation::Silu;
    const ggml_runtime::PackedWeights& packed = session->packed_weights();
    ggml_tensor* h = ggml_runtime::weight_product(packed, ctx, w1, as_rows(ctx, x.tensor), bias(*linear1), swish);
    Epilogue step;
    step.scale = scale;
    step.residual = residual;
    return as_sequences(ctx, ggml_runtime::weight_product(packed, ctx, w2, h, bias(*linear2), step), T, B);
}

// ---- ConformerConv ----

ConformerConv::ConformerConv(std::string name_, int32_t d_model_, int32_t kernel_size_, bool has_bias_,
                             ConvNorm norm_, ConvContext context_)
    : name(std::move(name_)),
      d_model(d_model_),
      kernel_size(kernel_size_),
      has_bias(has_bias_),
      norm(norm_),
      context(context_),
      folded_scale_name(name + ".folded_scale"),
      folded_shift_name(name + ".folded_shift") {
    pointwise_conv1 = std::make_unique<ggml_runtime::Conv1D>(name + ".pointwise_conv1", d_model, 2 * d_model, 1, 1, 0,
                                                             1, has_bias, false);
    pointwise_conv2 =
        std::make_unique<ggml_runtime::Conv1D>(name + ".pointwise_conv2", d_model, d_model, 1, 1, 0, 1, has_bias, false);
    const int32_t padding = context == ConvContext::Symmetric ? (kernel_size - 1) / 2 : 0;
    depthwise_conv = std::make_unique<ggml_runtime::Conv1D>(name + ".depthwise_conv", d_model, d_model, kernel_size, 1,
                                                            padding, 1, has_bias, true);
    if (norm == ConvNorm::BatchNorm) {
        batch_norm = std::make_unique<ggml_runtime::BatchNorm1d>(name + ".batch_norm", d_model, true);
    } else {
        layer_norm = std::make_unique<ggml_runtime::LayerNorm>(name + ".batch_norm",
                                                               std::array<int64_t, 4>{d_model, 1, 1, 1});
    }
}

ConformerConv::~ConformerConv() {
    pointwise_conv1.reset();
    pointwise_conv2.reset();
    depthwise_conv.reset();
    batch_norm.reset();
    layer_norm.reset();
}

void ConformerConv::define_tensors(Session* session) {
    pointwise_conv1->define_tensors(session);
    depthwise_conv->define_tensors(session);
    if (batch_norm) {
        batch_norm->define_tensors(session);
        session->model_tensors->new_tensor_1d(folded_scale_name, GGML_TYPE_F32, d_model);
        session->model_tensors->new_tensor_1d(folded_shift_name, GGML_TYPE_F32, d_model);
        session->mark_not_from_file(folded_scale_name);
        session->mark_not_from_file(folded_shift_name);
    } else {
        layer_norm->define_tensors(session);
    }
    pointwise_conv2->define_tensors(session);
}

void ConformerConv::set_data(Session* session) {
    pointwise_conv1->set_data(session);
    depthwise_conv->set_data(session);
    if (batch_norm) {
        batch_norm->set_data(session);
        fold_batch_norm(session);
    } else {
        layer_norm->set_data(session);
    }
    pointwise_conv2->set_data(session);
    session->pack_weight(pointwise_conv1->weight_name);
    session->pack_weight(pointwise_conv2->weight_name);
}

// Bias and inference-form batch norm as one scale and one shift per channel,
// in the order of operations the graph used: two passes over the frames
// instead of five, and no per-run nodes for the parameters.
void ConformerConv::fold_batch_norm(Session* session) {
    const TensorContainer& model = *session->model_tensors;
    auto read = [&](const std::string& n) {
        ggml_tensor* t = model.get_tensor(n).tensor;
        std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, values.data(), 0, ggml_nbytes(t));
        return values;
    };
    const auto weight = read(batch_norm->weight_name), bias = read(batch_norm->bias_name);
    const auto mean = read(batch_norm->mean_name), var = read(batch_norm->var_name);
    const float eps = read(batch_norm->eps_name)[0];
    const auto conv_bias = has_bias ? read(depthwise_conv->bias_name) : std::vector<float>(mean.size(), 0.0f);
    std::vector<float> scale(mean.size()), shift(mean.size());
    for (size_t c = 0; c < mean.size(); ++c) {
        scale[c] = weight[c] / std::sqrt(var[c] + eps);
        float centre = -mean[c];
        if (has_bias) centre += conv_bias[c];
        shift[c] = centre * scale[c] + bias[c];
    }
    ggml_backend_tensor_set(model.get_tensor(folded_scale_name).tensor, scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(model.get_tensor(folded_shift_name).tensor, shift.data(), 0, shift.size() * sizeof(float));
}

ggml_tensor* ConformerConv::pointwise1(Session* session, ggml_context* ctx, ggml_tensor* x) {
    const TensorContainer& model = *session->model_tensors;
    ggml_tensor* w1 = as_matrix(ctx, model.get_tensor(pointwise_conv1->weight_name).tensor);
    ggml_tensor* b1 = has_bias ? model.get_tensor(pointwise_conv1->bias_name).tensor : nullptr;
    ggml_tensor* g = ggml_runtime::linear_product(session, ctx, w1, as_rows(ctx, x), b1, x);
    return as_sequences(ctx, g, x->ne[1], x->ne[2] * x->ne[3]);  // [2d, T, B]
}

ggml_tensor* ConformerConv::glu(Session* session, ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* g = pointwise1(session, ctx, x);
    const int64_t T = g->ne[1], B = g->ne[2];
    // Both halves are read in place (rows of d values, strided); only the
    // gated result is turned to time innermost for the convolution.
    ggml_tensor* a = ggml_view_3d(ctx, g, d_model, T, B, g->nb[1], g->nb[2], 0);
    ggml_tensor* gate = ggml_view_3d(ctx, g, d_model, T, B, g->nb[1], g->nb[2], static_cast<size_t>(d_model) * g->nb[0]);
    if (session->use_gpu) {
        gate = ggml_cont(ctx, gate);  // GPU unary kernels want contiguous input
    }
    ggml_tensor* gated = ggml_mul(ctx, a, ggml_sigmoid(ctx, gate));  // [d, T, B]
    return ggml_cont(ctx, ggml_permute(ctx, gated, 1, 0, 2, 3));    // [T, d, B]
}

bool ConformerConv::fuses_middle(Session* session) const {
    return cpu_kernels(session) && d_model % 16 == 0 && (context == ConvContext::Causal || kernel_size % 2 == 1);
}

TensorBag ConformerConv::build_fused(Session* session, TensorContainer* graph, ggml_bf_tensor in, ggml_tensor* residual,
                                     ggml_tensor* cache_in, ggml_tensor** cache_out) {
    ggml_context* ctx = ctx_of(graph, in.buft);
    const TensorContainer& model = *session->model_tensors;
    const int k = kernel_size;
    ConvMiddle step;
    step.g = pointwise1(session, ctx, in.tensor);
    step.kernel = ggml_reshape_2d(ctx, model.get_tensor(depthwise_conv->weight_name).tensor, k, d_model);
    step.left = context == ConvContext::Causal ? k - 1 : (k - 1) / 2;
    step.cache = cache_in;
    step.cache_out = cache_out != nullptr && context == ConvContext::Causal;
    if (norm == ConvNorm::BatchNorm) {
        step.scale = model.get_tensor(folded_scale_name).tensor;
        step.shift = model.get_tensor(folded_shift_name).tensor;
    } else {
        step.bias = has_bias ? model.get_tensor(depthwise_conv->bias_name).tensor : nullptr;
        step.ln_weight = model.get_tensor(layer_norm->weight_name).tensor;
        step.ln_bias = model.get_tensor(layer_norm->bias_name).tensor;
    }
    const ConvMiddleResult middle = fused_conv_middle(ctx, kernel_path(session), step);
    if (step.cache_out) *cache_out = middle.cache_out;
    return single(pointwise2(session, ctx, middle.out, residual), in.buft);
}

ggml_tensor* ConformerConv::pointwise2(Session* session, ggml_context* ctx, ggml_tensor* s, ggml_tensor* residual) {
    const TensorContainer& model = *session->model_tensors;
    ggml_tensor* w2 = model.get_tensor(pointwise_conv2->weight_name).tensor;
    if (session->use_gpu && s->type == GGML_TYPE_F32 && disk_type_is_bf16(session, pointwise_conv2->weight_name)) {
        s = ggml_cast(ctx, s, GGML_TYPE_BF16);
    }
    w2 = as_matrix(ctx, w2);
    ggml_tensor* b2 = has_bias ? model.get_tensor(pointwise_conv2->bias_name).tensor : nullptr;
    const int64_t T = s->ne[1], B = s->ne[2] * s->ne[3];
    if (residual != nullptr && session->is_packed(w2)) {
        ggml_runtime::ProductEpilogue step;
        step.residual = residual;
        ggml_tensor* y = ggml_runtime::weight_product(session->packed_weights(), ctx, w2, as_rows(ctx, s), b2, step);
        return as_sequences(ctx, y, T, B);
    }
    ggml_tensor* y = ggml_runtime::linear_product(session, ctx, w2, as_rows(ctx, s), b2, s);
    return add_residual(ctx, residual, as_sequences(ctx, y, T, B));
}

TensorBag ConformerConv::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    return build_graph(session, inputs[0], graph, nullptr);
}

TensorBag ConformerConv::build_graph(Session* session, ggml_bf_tensor in, TensorContainer* graph,
                                     ggml_tensor* residual) {
    ggml_context* ctx = ctx_of(graph, in.buft);
    ggml_tensor* x = in.tensor;
    if (fuses_middle(session)) return build_fused(session, graph, in, residual, nullptr, nullptr);
    if (session->use_gpu && x->type == GGML_TYPE_F32 &&
        session->model_tensors->get_tensor(pointwise_conv1->weight_name).tensor->type == GGML_TYPE_BF16) {
        x = ggml_cast(ctx, x, GGML_TYPE_BF16);
    }
    return build_post_glu(session, graph, {glu(session, ctx, x), in.buft}, nullptr, nullptr, residual);
}

TensorBag ConformerConv::build_graph_cached(Session* session, TensorBag inputs, TensorContainer* graph,
                                            ggml_tensor* cache_in, ggml_tensor** cache_out, ggml_tensor* residual) {
    const ggml_bf_tensor in = inputs[0];
    if (fuses_middle(session)) return build_fused(session, graph, in, residual, cache_in, cache_out);
    ggml_context* ctx = ctx_of(graph, in.buft);
    return build_post_glu(session, graph, {glu(session, ctx, in.tensor), in.buft}, cache_in, cache_out, residual);
}

TensorBag ConformerConv::build_post_glu(Session* session, TensorContainer* graph, ggml_bf_tensor u,
                                        ggml_tensor* cache_in, ggml_tensor** cache_out, ggml_tensor* residual) {
    ggml_context* ctx = ctx_of(graph, u.buft);
    const TensorContainer& model = *session->model_tensors;
    const int k = kernel_size;
    ggml_tensor* v = u.tensor;  // [T, d, B], time innermost
    // The CPU pads on the left in one pass; GPU kernels pad on the right and roll.
    auto pad_time = [&](int before, int after) {
        return session->use_gpu ? pad_lr(ctx, u.tensor, before, after, 0, 0)
                                : ggml_pad_ext(ctx, u.tensor, before, after, 0, 0, 0, 0, 0, 0);
    };
    if (context == ConvContext::Causal) {
        if (cache_in != nullptr) {
            v = ggml_concat(ctx, ggml_cont(ctx, ggml_permute(ctx, cache_in, 1, 0, 2, 3)), u.tensor, 0);
        } else {
            v = pad_time(k - 1, 0);
        }
    } else {
        v = pad_time((k - 1) / 2, (k - 1) / 2);
    }
    // The depthwise convolution as one F32 kernel over all sequences of the
    // padded input; it also returns channels innermost ([d, T, B]), the
    // layout of everything after it.
    ggml_tensor* w = model.get_tensor(depthwise_conv->weight_name).tensor;
    ggml_tensor* kernel = ggml_cast(ctx, ggml_reshape_2d(ctx, w, k, d_model), GGML_TYPE_F32);
    ggml_tensor* c = ggml_ssm_conv(ctx, v, kernel);  // [d, T, B]
    if (norm == ConvNorm::LayerNorm) {
        if (has_bias) {
            c = ggml_add_inplace(ctx, c, model.get_tensor(depthwise_conv->bias_name).tensor);
        }
        c = entry0(*layer_norm, session, single(c, u.buft), graph);
    } else {
        c = ggml_mul_inplace(ctx, c, model.get_tensor(folded_scale_name).tensor);
        c = ggml_add_inplace(ctx, c, model.get_tensor(folded_shift_name).tensor);
    }
    ggml_tensor* s = ggml_silu(ctx, c);  // [d, T, B]
    if (context == ConvContext::Causal && cache_out != nullptr) {
        // The last k - 1 frames of the convolution input, channel innermost.
        ggml_tensor* tail = ggml_view_3d(ctx, v, k - 1, v->ne[1], v->ne[2], v->nb[1], v->nb[2],
                                         static_cast<size_t>(v->ne[0] - (k - 1)) * v->nb[0]);
        *cache_out = ggml_cont(ctx, ggml_permute(ctx, tail, 1, 0, 2, 3));
    }
    return single(pointwise2(session, ctx, s, residual), u.buft);
}

// ---- ConformerLayer ----

ConformerLayer::ConformerLayer(std::string name_, EncoderConfig cfg_) : name(std::move(name_)), cfg(cfg_) {
    const std::array<int64_t, 4> shape{cfg.d_model, 1, 1, 1};
    auto norm = [&](const char* suffix) { return std::make_unique<ggml_runtime::LayerNorm>(name + suffix, shape); };
    norm_feed_forward1 = norm(".norm_feed_forward1");
    feed_forward1 = std::make_unique<ConformerFF>(name + ".feed_forward1", cfg.d_model, cfg.d_ff, cfg.use_bias);
    norm_self_att = norm(".norm_self_att");
    self_attn = std::make_unique<ggml_runtime::RelPositionMultiHeadAttention>(name + ".self_attn", cfg.n_heads,
                                                                              cfg.d_model, cfg.use_bias);
    norm_conv = norm(".norm_conv");
    conv = std::make_unique<ConformerConv>(name + ".conv", cfg.d_model, cfg.conv_kernel_size, cfg.use_bias,
                                           cfg.conv_norm, cfg.conv_context);
    norm_feed_forward2 = norm(".norm_feed_forward2");
    feed_forward2 = std::make_unique<ConformerFF>(name + ".feed_forward2", cfg.d_model, cfg.d_ff, cfg.use_bias);
    norm_out = norm(".norm_out");
}

ConformerLayer::~ConformerLayer() {
    norm_feed_forward1.reset();
    feed_forward1.reset();
    norm_self_att.reset();
    self_attn.reset();
    norm_conv.reset();
    conv.reset();
    norm_feed_forward2.reset();
    feed_forward2.reset();
    norm_out.reset();
}

void ConformerLayer::define_tensors(Session* session) {
    for (ggml_runtime::Module* m : std::initializer_list<ggml_runtime::Module*>{
             norm_feed_forward1.get(), feed_forward1.get(), norm_self_att.get(), self_attn.get(), norm_conv.get(),
             conv.get(), norm_feed_forward2.get(), feed_forward2.get(), norm_out.get()}) {
        m->define_tensors(session);
    }
}

void ConformerLayer::set_data(Session* session) {
    for (ggml_runtime::Module* m : std::initializer_list<ggml_runtime::Module*>{
             norm_feed_forward1.get(), feed_forward1.get(), norm_self_att.get(), self_attn.get(), norm_conv.get(),
             conv.get(), norm_feed_forward2.get(), feed_forward2.get(), norm_out.get()}) {
        m->set_data(session);
    }
}

TensorBag ConformerLayer::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    return build_graph(session, std::move(inputs), graph, nullptr);
}

TensorBag ConformerLayer::build_graph(Session* session, TensorBag inputs, TensorContainer* graph,
                                      LayerCacheIO* cache) {
    const ggml_bf_tensor in = inputs[0];
    ggml_context* ctx = ctx_of(graph, in.buft);
    ggml_tensor* x = in.tensor;
    auto norm = [&](ggml_runtime::LayerNorm& n, ggml_tensor* t) -> ggml_bf_tensor {
        return {layer_norm(session, n, t, in.buft, graph), in.buft};
    };

    // Each step's products take the residual in: r = r + step(norm(r)).
    ggml_tensor* r1 = feed_forward1->build_residual(session, graph, norm(*norm_feed_forward1, x), x, kHalfStep);

    const ggml_bf_tensor n = norm(*norm_self_att, r1);
    ggml_tensor* r2 = nullptr;
    if (cache == nullptr) {
        TensorBag att_in;
        att_in.append(n);
        att_in.append(inputs[1]);
        ggml_tensor* mask = inputs.size() > 2 ? inputs[2].tensor : nullptr;
        r2 = self_attn->build_graph_masked(session, att_in, graph, mask, r1)[0].tensor;
    } else {
        r2 = build_mha_cached(session, graph, n, cache, r1)[0].tensor;
    }

    ggml_tensor* c = norm(*norm_conv, r2).tensor;
    if (cache == nullptr && inputs.size() > 3) {
        c = ggml_mul(ctx, c, inputs[3].tensor);
    }
    ggml_tensor* r3 = nullptr;
    if (cache == nullptr) {
        r3 = conv->build_graph(session, {c, in.buft}, graph, r2)[0].tensor;
    } else {
        r3 = conv->build_graph_cached(session, single(c, in.buft), graph, cache->conv_cache, &cache->conv_cache_out, r2)[0]
                 .tensor;
    }

    ggml_tensor* r4 = feed_forward2->build_residual(session, graph, norm(*norm_feed_forward2, r3), r3, kHalfStep);
    ggml_tensor* y = norm(*norm_out, r4).tensor;

    TensorBag result = single(y, in.buft);
    if (cache == nullptr) {
        for (size_t i = 1; i < inputs.size() && i <= 3; ++i) {
            result.append(inputs[i]);
        }
    }
    return result;
}

TensorBag ConformerLayer::build_mha_cached(Session* session, TensorContainer* graph, ggml_bf_tensor xin,
                                           LayerCacheIO* cache, ggml_tensor* residual) {
    ggml_context* ctx = ctx_of(graph, xin.buft);
    const TensorContainer& model = *session->model_tensors;
    const ggml_runtime::RelPositionMultiHeadAttention& att = *self_attn;
    const int64_t d = cfg.d_model, h = att.n_heads, d_k = att.d_k;
    ggml_tensor* x = xin.tensor;
    const int64_t T = x->ne[1], B = x->ne[2];

    ggml_tensor* qkv_bias = cfg.use_bias ? model.get_tensor(att.qkv_bias_name).tensor : nullptr;
    ggml_tensor* w_qkv = model.get_tensor(att.qkv_weight_name).tensor;
    ggml_tensor* qkv = ggml_runtime::weight_product(session->packed_weights(), ctx, w_qkv, as_rows(ctx, x), qkv_bias);
    qkv = ggml_reshape_3d(ctx, qkv, 3 * d, T, B);
    const size_t e = ggml_element_size(qkv);
    ggml_tensor* k_new = ggml_view_3d(ctx, qkv, d, T, B, qkv->nb[1], qkv->nb[2], static_cast<size_t>(d) * e);
    ggml_tensor* v_new = ggml_view_3d(ctx, qkv, d, T, B, qkv->nb[1], qkv->nb[2], 2 * static_cast<size_t>(d) * e);

    const int64_t C = cache->k_cache != nullptr ? cache->k_cache->ne[1] : 0;
    ggml_tensor* K = nullptr;
    ggml_tensor* V = nullptr;
    if (C > 0) {
        K = ggml_concat(ctx, ggml_reshape_3d(ctx, cache->k_cache, d, C, B), k_new, 1);
        V = ggml_concat(ctx, ggml_reshape_3d(ctx, cache->v_cache, d, C, B), v_new, 1);
    } else {
        K = ggml_cont(ctx, k_new);
        V = ggml_cont(ctx, v_new);
    }
    const int64_t L = C + T;

    const int64_t m = std::min<int64_t>(L, cache->cache_len);
    cache->k_cache_out = ggml_view_3d(ctx, K, d, m, B, K->nb[1], K->nb[2], static_cast<size_t>(L - m) * K->nb[1]);
    cache->v_cache_out = ggml_view_3d(ctx, V, d, m, B, V->nb[1], V->nb[2], static_cast<size_t>(L - m) * V->nb[1]);
    if (m < cache->cache_len) {
        const int missing = static_cast<int>(cache->cache_len - m);
        cache->k_cache_out = pad_lr(ctx, cache->k_cache_out, 0, 0, missing, 0);
        cache->v_cache_out = pad_lr(ctx, cache->v_cache_out, 0, 0, missing, 0);
    }

    if (cache->pos_proj == nullptr) {
        GGML_ABORT("cached MHA requires precomputed pos_proj");
    }
    ggml_tensor* R = cache->pos_proj;  // [d_k, P, h]

    ggml_tensor* q_heads = ggml_view_4d(ctx, qkv, d_k, h, T, B, d_k * e, qkv->nb[1], qkv->nb[2], 0);
    ggml_tensor* mask = cache->attn_mask != nullptr ? ggml_reshape_4d(ctx, cache->attn_mask, L, 1, 1, B) : nullptr;
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_k));
    ggml_tensor* o = nullptr;
    if (cpu_kernels(session) && qkv->type == GGML_TYPE_F32 && K->type == GGML_TYPE_F32 && R->type == GGML_TYPE_F32 &&
        fits_rel_attention(mask, d_k, h, T, L, B)) {
        RelAttention fused;
        fused.q = q_heads;
        fused.k = ggml_view_4d(ctx, K, d_k, h, L, B, d_k * e, K->nb[1], K->nb[2], 0);
        fused.v = ggml_view_4d(ctx, V, d_k, h, L, B, d_k * e, V->nb[1], V->nb[2], 0);
        fused.pos = R;
        fused.bias_u = model.get_tensor(att.pos_bias_u_name).tensor;
        fused.bias_v = model.get_tensor(att.pos_bias_v_name).tensor;
        fused.mask = mask;
        fused.scale = scale;
        o = fused_rel_attention(ctx, kernel_path(session), fused);
    } else {
        // Strided views as in the offline attention: the bias additions and the
        // products read them row by row.
        ggml_tensor* Q = ggml_permute(ctx, q_heads, 0, 2, 1, 3);  // [d_k, T, h, B]
        ggml_tensor* Kh = ggml_permute(ctx, ggml_reshape_4d(ctx, K, d_k, h, L, B), 0, 2, 1, 3);
        if (session->use_gpu) {  // GPU kernels keep their contiguous copies
            Q = ggml_cont(ctx, Q);
            Kh = ggml_cont(ctx, Kh);
        }
        // Values straight to [L, d_k, h, B], the layout the weighted sum reads.
        ggml_tensor* Vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, V, d_k, h, L, B), 1, 2, 0, 3));

        ggml_tensor* u = ggml_reshape_4d(ctx, model.get_tensor(att.pos_bias_u_name).tensor, d_k, 1, h, 1);
        ggml_tensor* v = ggml_reshape_4d(ctx, model.get_tensor(att.pos_bias_v_name).tensor, d_k, 1, h, 1);
        ggml_tensor* q_u = ggml_add(ctx, Q, u);
        ggml_tensor* q_v = ggml_add(ctx, Q, v);

        const bool on_cpu = !session->use_gpu;
        ggml_tensor* ac = score_product(ctx, Kh, q_u, on_cpu);                           // [L, T, h, B]
        ggml_tensor* bd = ggml_mul_mat(ctx, pad_rows_for_tiling(ctx, R, on_cpu), q_v);  // [>= P, T, h, B]
        bd = rel_shift(ctx, bd, L);
        ggml_tensor* scores = ggml_is_contiguous(ac) ? ggml_add_inplace(ctx, ac, bd) : ggml_add(ctx, ac, bd);

        ggml_tensor* p = attention_softmax(ctx, scores, mask, scale);
        o = ggml_mul_mat(ctx, Vt, p);  // [d_k, T, h, B]
        o = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), d, T, B);
    }

    ggml_tensor* w_out = model.get_tensor(att.linear_out->weight_name).tensor;
    ggml_runtime::ProductEpilogue step;
    step.residual = residual;
    ggml_tensor* y = ggml_runtime::weight_product(
        session->packed_weights(), ctx, w_out, as_rows(ctx, o),
        cfg.use_bias ? model.get_tensor(att.linear_out->bias_name).tensor : nullptr, step);
    y = ggml_reshape_3d(ctx, y, d, T, B);
    return single(y, xin.buft);
}

}  // namespace tessaro::asr
