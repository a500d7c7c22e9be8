#pragma once

// The generic graph modules networks are assembled from. Each declares its
// weights under its own name plus a fixed suffix (".weight", ".bias", ...);
// those names are part of the model-file format.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ggml/session.h"

namespace ggml_runtime {

// LayerNorm's epsilon (also used by fused forms of it).
inline constexpr float kLayerNormEpsilon = 1e-5f;

// Input [length, channels, batch]. Kernel size 1 without depthwise is a
// pointwise product with an [in, out] weight of the file's type.
class Conv1D : public Module {
public:
    Conv1D(std::string name, int32_t in_channels, int32_t out_channels, int32_t kernel_size, int32_t stride,
           int32_t padding, int32_t dilation, bool has_bias, bool depthwise);

    void define_tensors(Session* session) override;
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
    void set_data(Session* session) override;

    std::string name;
    int32_t in_channels, out_channels, kernel_size, stride, padding, dilation;
    bool has_bias, depthwise;
    std::string weight_name, bias_name;
};

// Input [width, height, channels, batch]; F16 kernel, F32 [1, 1, C, 1] bias.
class Conv2D : public Module {
public:
    Conv2D(std::string name, int32_t in_channels, int32_t out_channels, int32_t kernel_size, int32_t stride,
           int32_t padding, int32_t dilation);

    void define_tensors(Session* session) override;
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
    void set_data(Session* session) override;

    std::string name;
    int32_t in_channels, out_channels, kernel_size, stride, padding, dilation;
    std::string weight_name, bias_name;
};

// Depthwise 2-D convolution; callers pass in_channels equal to out_channels.
class Conv2DDW : public Module {
public:
    Conv2DDW(std::string name, int32_t in_channels, int32_t out_channels, int32_t kernel_size, int32_t stride,
             int32_t padding, int32_t dilation);

    void define_tensors(Session* session) override;
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
    void set_data(Session* session) override;

    std::string name;
    int32_t in_channels, out_channels, kernel_size, stride, padding, dilation;
    std::string weight_name, bias_name;
};

class ReLU : public Module {
public:
    explicit ReLU(std::string name);

    void define_tensors(Session* session) override;
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
    void set_data(Session* session) override;

    std::string name;
};

// Runs its children in the order appended, each on the previous one's bag.
class SequenceModule : public Module {
public:
    explicit SequenceModule(std::string name);
    ~SequenceModule() override;

    void append(std::unique_ptr<Module> child);

    void define_tensors(Session* session) override;
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
    void set_data(Session* session) override;

    std::string name;
    std::vector<std::unique_ptr<Module>> children;
};

// W x + b for a weight of the model, `b` null for none: the bias joins the
// product when W is packed; otherwise ggml_mul_mat, then the bias added in
// place unless a BF16 product on a GPU covers several sequences (counted by
// dimensions 2 and 3 of `sequences`). A BF16 weight on a GPU wants `x` cast
// to BF16 by the caller.
ggml_tensor* linear_product(Session* session, ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b,
                            const ggml_tensor* sequences);

// y = W x (+ b): weight [in, out] of the file's type, bias [out] F32.
class Linear : public Module {
public:
    Linear(std::string name, int32_t in, int32_t out, bool has_bias);

    void define_tensors(Session* session) override;
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
    void set_data(Session* session) override;

    std::string name;
    int32_t in, out;
    bool has_bias;
    std::string weight_name, bias_name;
};

// Normalises over ne0 (epsilon 1e-5), then scales and shifts.
class LayerNorm : public Module {
public:
    LayerNorm(std::string name, std::array<int64_t, 4> shape);

    void define_tensors(Session* session) override;
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
    void set_data(Session* session) override;

    std::string name;
    std::array<int64_t, 4> shape;
    std::string weight_name, bias_name;
};

// Inference-form batch normalisation over [length, channels, batch].
class BatchNorm1d : public Module {
public:
    BatchNorm1d(std::string name, int32_t channels, bool affine);

    void define_tensors(Session* session) override;
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
    void set_data(Session* session) override;

    std::string name;
    int32_t channels;
    bool affine;
    std::string weight_name, bias_name, mean_name, var_name, eps_name;
};

}  // namespace ggml_runtime
