#include "runtime/ggml/modules.h"

#include "runtime/ggml/packed_product.h"

#include <stdexcept>
#include <utility>

namespace ggml_runtime {

namespace {

constexpr float kNormEpsilon = 1e-5f;

GGUFLoader& loader_of(Session* session, const std::string& weight_name) {
    if (session->loader() == nullptr) {
        throw std::runtime_error("Tensor not found: " + weight_name);
    }
    return *session->loader();
}


TensorBag single(ggml_tensor* tensor, ggml_backend_buffer_type_t buft) {
    TensorBag bag;
    bag.append(tensor, buft);
    return bag;
}

}  // namespace

// ---- Conv1D ----

Conv1D::Conv1D(std::string name_, int32_t in_channels_, int32_t out_channels_, int32_t kernel_size_, int32_t stride_,
               int32_t padding_, int32_t dilation_, bool has_bias_, bool depthwise_)
    : name(std::move(name_)),
      in_channels(in_channels_),
      out_channels(out_channels_),
      kernel_size(kernel_size_),
      stride(stride_),
      padding(padding_),
      dilation(dilation_),
      has_bias(has_bias_),
      depthwise(depthwise_),
      weight_name(name + ".weight"),
      bias_name(name + ".bias") {}

void Conv1D::define_tensors(Session* session) {
    TensorContainer& model = *session->model_tensors;
    if (kernel_size == 1 && !depthwise) {
        // Stored as [in, out] or [1, in, out]: the same bytes either way.
        const ggml_type type = loader_of(session, weight_name).weight_type(weight_name);
        model.new_tensor_2d(weight_name, type, in_channels, out_channels);
    } else if (depthwise) {
        model.new_tensor_3d(weight_name, GGML_TYPE_F16, kernel_size, 1, in_channels);
    } else {
        model.new_tensor_3d(weight_name, GGML_TYPE_F16, kernel_size, in_channels, out_channels);
    }
    if (has_bias) {
        model.new_tensor_1d(bias_name, GGML_TYPE_F32, depthwise ? in_channels : out_channels);
    }
}

TensorBag Conv1D::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    const ggml_bf_tensor in = inputs[0];
    ggml_context* ctx = ctx_of(graph, in.buft);
    ggml_tensor* x = in.tensor;
    ggml_tensor* w = session->model_tensors->get_tensor(weight_name).tensor;
    ggml_tensor* y = nullptr;
    if (kernel_size == 1 && !depthwise) {
        ggml_tensor* channels_first = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
        ggml_tensor* product = weight_product(session->packed_weights(), ctx, w, channels_first);
        y = ggml_cont(ctx, ggml_permute(ctx, product, 1, 0, 2, 3));
    } else if (!depthwise) {
        y = ggml_conv_1d(ctx, w, x, stride, padding, dilation);
    } else if (x->ne[2] <= 1) {
        y = ggml_conv_1d_dw(ctx, w, x, stride, padding, dilation);
    } else {
        // ggml's depthwise kernel takes one sequence at a time.
        for (int64_t i = 0; i < x->ne[2]; ++i) {
            ggml_tensor* item = ggml_view_3d(ctx, x, x->ne[0], x->ne[1], 1, x->nb[1], x->nb[2],
                                             static_cast<size_t>(i) * x->nb[2]);
            ggml_tensor* part = ggml_conv_1d_dw(ctx, w, ggml_cont(ctx, item), stride, padding, dilation);
            y = y == nullptr ? part : ggml_concat(ctx, y, part, 2);
        }
    }
    if (has_bias) {
        ggml_tensor* b = session->model_tensors->get_tensor(bias_name).tensor;
        y = ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
    }
    return single(y, in.buft);
}

void Conv1D::set_data(Session* session) {
    session->load_weight(weight_name);
    if (has_bias) {
        session->load_weight(bias_name);
    }
}

// ---- Conv2D / Conv2DDW ----

Conv2D::Conv2D(std::string name_, int32_t in_channels_, int32_t out_channels_, int32_t kernel_size_, int32_t stride_,
               int32_t padding_, int32_t dilation_)
    : name(std::move(name_)),
      in_channels(in_channels_),
      out_channels(out_channels_),
      kernel_size(kernel_size_),
      stride(stride_),
      padding(padding_),
      dilation(dilation_),
      weight_name(name + ".weight"),
      bias_name(name + ".bias") {}

void Conv2D::define_tensors(Session* session) {
    TensorContainer& model = *session->model_tensors;
    model.new_tensor_4d(weight_name, GGML_TYPE_F16, kernel_size, kernel_size, in_channels, out_channels);
    model.new_tensor_4d(bias_name, GGML_TYPE_F32, 1, 1, out_channels, 1);
}

TensorBag Conv2D::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    const ggml_bf_tensor w = session->model_tensors->get_tensor(weight_name);
    ggml_tensor* b = session->model_tensors->get_tensor(bias_name).tensor;
    ggml_context* ctx = ctx_of(graph, w.buft);
    ggml_tensor* y = ggml_conv_2d(ctx, w.tensor, inputs[0].tensor, stride, stride, padding, padding, dilation, dilation);
    y = ggml_add(ctx, ggml_cont(ctx, y), b);
    return single(y, w.buft);
}

void Conv2D::set_data(Session* session) {
    session->load_weight(weight_name);
    session->load_weight(bias_name);
}

Conv2DDW::Conv2DDW(std::string name_, int32_t in_channels_, int32_t out_channels_, int32_t kernel_size_,
                   int32_t stride_, int32_t padding_, int32_t dilation_)
    : name(std::move(name_)),
      in_channels(in_channels_),
      out_channels(out_channels_),
      kernel_size(kernel_size_),
      stride(stride_),
      padding(padding_),
      dilation(dilation_),
      weight_name(name + ".weight"),
      bias_name(name + ".bias") {}

void Conv2DDW::define_tensors(Session* session) {
    TensorContainer& model = *session->model_tensors;
    model.new_tensor_4d(weight_name, GGML_TYPE_F16, kernel_size, kernel_size, 1, out_channels);
    model.new_tensor_4d(bias_name, GGML_TYPE_F32, 1, 1, out_channels, 1);
}

TensorBag Conv2DDW::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    const ggml_bf_tensor w = session->model_tensors->get_tensor(weight_name);
    ggml_tensor* b = session->model_tensors->get_tensor(bias_name).tensor;
    ggml_context* ctx = ctx_of(graph, w.buft);
    ggml_tensor* x = inputs[0].tensor;
    if (!session->use_gpu && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x)) {
        // The CPU's direct kernel works channel by channel on all threads
        // and reads the F32 input as it is; the unfolding path copies nine
        // F16 columns per output on one thread, then does one nine-term dot
        // product per output.
        ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, w.tensor, x, stride, stride, padding, padding, dilation, dilation);
        return single(ggml_add_inplace(ctx, y, b), w.buft);
    }
    ggml_tensor* y = ggml_conv_2d_dw(ctx, w.tensor, x, stride, stride, padding, padding, dilation, dilation);
    y = ggml_add(ctx, ggml_cont(ctx, y), b);
    return single(y, w.buft);
}

void Conv2DDW::set_data(Session* session) {
    session->load_weight(weight_name);
    session->load_weight(bias_name);
}

// ---- ReLU ----

ReLU::ReLU(std::string name_) : name(std::move(name_)) {}

void ReLU::define_tensors(Session*) {}

TensorBag ReLU::build_graph(Session*, TensorBag inputs, TensorContainer* graph) {
    const ggml_bf_tensor in = inputs[0];
    return single(ggml_relu_inplace(ctx_of(graph, in.buft), in.tensor), in.buft);
}

void ReLU::set_data(Session*) {}

// ---- SequenceModule ----

SequenceModule::SequenceModule(std::string name_) : name(std::move(name_)) {}

SequenceModule::~SequenceModule() {
    for (auto& child : children) {
        child.reset();
    }
}

void SequenceModule::append(std::unique_ptr<Module> child) { children.push_back(std::move(child)); }

void SequenceModule::define_tensors(Session* session) {
    for (auto& child : children) {
        child->define_tensors(session);
    }
}

TensorBag SequenceModule::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    if (children.empty()) {
        return {};
    }
    TensorBag current = std::move(inputs);
    for (auto& child : children) {
        current = child->build_graph(session, current, graph);
    }
    return current;
}

void SequenceModule::set_data(Session* session) {
    for (auto& child : children) {
        child->set_data(session);
    }
}

// ---- Linear ----

Linear::Linear(std::string name_, int32_t in_, int32_t out_, bool has_bias_)
    : name(std::move(name_)),
      in(in_),
      out(out_),
      has_bias(has_bias_),
      weight_name(name + ".weight"),
      bias_name(name + ".bias") {}

void Linear::define_tensors(Session* session) {
    GGUFLoader& loader = loader_of(session, weight_name);
    TensorContainer& model = *session->model_tensors;
    model.new_tensor_2d(weight_name, loader.weight_type(weight_name), in, out);
    if (has_bias) {
        model.new_tensor_1d(bias_name, loader.weight_type(bias_name), out);
    }
}

ggml_tensor* linear_product(Session* session, ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b,
                            const ggml_tensor* sequences) {
    if (session->is_packed(w)) {
        return weight_product(session->packed_weights(), ctx, w, x, b);
    }
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (b == nullptr) {
        return y;
    }
    const bool bf16_on_gpu = session->use_gpu && w->type == GGML_TYPE_BF16;
    const bool several_sequences = sequences->ne[2] * sequences->ne[3] > 1;
    return bf16_on_gpu && several_sequences ? ggml_add(ctx, y, b) : ggml_add_inplace(ctx, y, b);
}

TensorBag Linear::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    const ggml_bf_tensor w = session->model_tensors->get_tensor(weight_name);
    ggml_context* ctx = ctx_of(graph, w.buft);
    ggml_tensor* x = inputs[0].tensor;
    // A packed weight is never BF16, so the cast leaves packed products alone.
    if (session->use_gpu && w.tensor->type == GGML_TYPE_BF16 && x->type != GGML_TYPE_BF16) {
        x = ggml_cast(ctx, x, GGML_TYPE_BF16);
    }
    ggml_tensor* b = has_bias ? session->model_tensors->get_tensor(bias_name).tensor : nullptr;
    return single(linear_product(session, ctx, w.tensor, x, b, x), w.buft);
}

void Linear::set_data(Session* session) {
    session->load_weight(weight_name);
    if (has_bias) {
        const ggml_type type = session->loader()->tensor_type(bias_name);
        if (type != GGML_TYPE_F32) {
            throw std::runtime_error("linear(" + name + ") bias " + bias_name + " is not f32 (got type " +
                                     std::to_string(static_cast<int>(type)) + ")");
        }
        session->load_weight(bias_name);
    }
}

// ---- LayerNorm ----

LayerNorm::LayerNorm(std::string name_, std::array<int64_t, 4> shape_)
    : name(std::move(name_)), shape(shape_), weight_name(name + ".weight"), bias_name(name + ".bias") {}

void LayerNorm::define_tensors(Session* session) {
    TensorContainer& model = *session->model_tensors;
    model.new_tensor_3d(weight_name, GGML_TYPE_F32, shape[0], shape[1], shape[2]);
    model.new_tensor_1d(bias_name, GGML_TYPE_F32, shape[0]);
}

TensorBag LayerNorm::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    const ggml_bf_tensor w = session->model_tensors->get_tensor(weight_name);
    ggml_tensor* b = session->model_tensors->get_tensor(bias_name).tensor;
    ggml_context* ctx = ctx_of(graph, w.buft);
    ggml_tensor* y = ggml_norm(ctx, inputs[0].tensor, kLayerNormEpsilon);
    y = ggml_add(ctx, ggml_mul(ctx, y, w.tensor), b);
    return single(y, w.buft);
}

void LayerNorm::set_data(Session* session) {
    GGUFLoader& loader = loader_of(session, weight_name);
    const ggml_type weight_type = loader.tensor_type(weight_name);
    const ggml_type bias_type = loader.tensor_type(bias_name);
    if (weight_type != GGML_TYPE_F32 || bias_type != GGML_TYPE_F32) {
        throw std::runtime_error("layer norm(" + name + ") weight " + weight_name + " or bias " + bias_name +
                                 " is not f32 (got types " + std::to_string(static_cast<int>(weight_type)) + "/" +
                                 std::to_string(static_cast<int>(bias_type)) + ")");
    }
    session->load_weight(weight_name);
    session->load_weight(bias_name);
}

// ---- BatchNorm1d ----

BatchNorm1d::BatchNorm1d(std::string name_, int32_t channels_, bool affine_)
    : name(std::move(name_)),
      channels(channels_),
      affine(affine_),
      weight_name(name + ".weight"),
      bias_name(name + ".bias"),
      mean_name(name + ".running_mean"),
      var_name(name + ".running_var"),
      eps_name(name + ".eps") {}

void BatchNorm1d::define_tensors(Session* session) {
    if (!affine) {
        throw std::runtime_error("BatchNorm1d without affine is not supported");
    }
    TensorContainer& model = *session->model_tensors;
    for (const std::string* n : {&weight_name, &bias_name, &mean_name, &var_name}) {
        model.new_tensor_2d(*n, GGML_TYPE_F32, 1, channels);
    }
    model.new_tensor_1d(eps_name, GGML_TYPE_F32, 1);
    session->mark_not_from_file(eps_name);
}

TensorBag BatchNorm1d::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    const ggml_bf_tensor in = inputs[0];
    ggml_context* ctx = ctx_of(graph, in.buft);
    const TensorContainer& model = *session->model_tensors;
    ggml_tensor* centred = ggml_sub(ctx, in.tensor, model.get_tensor(mean_name).tensor);
    ggml_tensor* variance = ggml_add(ctx, model.get_tensor(var_name).tensor, model.get_tensor(eps_name).tensor);
    ggml_tensor* deviation = ggml_sqrt_inplace(ctx, variance);
    ggml_tensor* y = ggml_div(ctx, centred, deviation);
    y = ggml_mul_inplace(ctx, y, model.get_tensor(weight_name).tensor);
    y = ggml_add_inplace(ctx, y, model.get_tensor(bias_name).tensor);
    return single(y, in.buft);
}

void BatchNorm1d::set_data(Session* session) {
    session->load_weight(weight_name);
    session->load_weight(bias_name);
    session->load_weight(mean_name);
    session->load_weight(var_name);
    const float eps = kNormEpsilon;
    ggml_backend_tensor_set(session->model_tensors->get_tensor(eps_name).tensor, &eps, 0, sizeof(eps));
}

}  // namespace ggml_runtime
