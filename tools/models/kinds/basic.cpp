// "basic": one instance of each generic graph module under a fixed name, so a
// runtime test or a reference script can run each module alone.
//
//   linear.weight [in, out], linear.bias [out]
//   norm.weight [width], norm.bias [width]
//   bn.weight / bn.bias / bn.running_mean / bn.running_var [1, channels]
//   pw.weight [channels, out] (pointwise Conv1D), pw.bias [out]
//   conv1d.weight [kernel, channels, out], conv1d.bias [out]
//   dw1d.weight [kernel, 1, channels], dw1d.bias [channels]
//   conv2d.weight [kernel, kernel, channels, out], conv2d.bias [1, 1, out, 1]
//   dw2d.weight [kernel, kernel, 1, channels], dw2d.bias [1, 1, channels, 1]
#include "models/model_kinds.h"

namespace tessaro::testmodels {

ModelKind make_basic_kind() {
    ModelKind kind;
    kind.name = "basic";
    kind.summary = "one of each generic graph module (Linear, LayerNorm, BatchNorm1d, Conv1D, Conv2D, depthwise)";
    kind.dims = {
        {"in", 8, 1, "Linear input width"},
        {"out", 6, 1, "Linear and convolution output width"},
        {"width", 8, 1, "LayerNorm width"},
        {"channels", 4, 1, "convolution and batch-norm channels"},
        {"kernel", 3, 1, "convolution kernel size"},
    };
    kind.build = [](KindContext& k) {
        const int64_t in = k.dim("in"), out = k.dim("out"), width = k.dim("width");
        const int64_t channels = k.dim("channels"), kernel = k.dim("kernel");
        const ggml_type matrix = k.options.matrix_type;
        using C = KindContext;

        k.out.set_string("general.architecture", "basic");
        k.weight("linear.weight", matrix, {in, out}, C::identity());
        k.weight("linear.bias", GGML_TYPE_F32, {out}, C::constant(0.0f));
        k.weight("norm.weight", GGML_TYPE_F32, {width}, C::constant(1.0f));
        k.weight("norm.bias", GGML_TYPE_F32, {width}, C::constant(0.0f));
        k.weight("bn.weight", GGML_TYPE_F32, {1, channels}, C::constant(1.0f));
        k.weight("bn.bias", GGML_TYPE_F32, {1, channels}, C::constant(0.0f));
        k.weight("bn.running_mean", GGML_TYPE_F32, {1, channels}, C::constant(0.0f));
        // A variance must stay positive even with random weights.
        if (k.options.weights == WeightMode::random) {
            auto values = GgufBuilder::random_values(k.out.seed(), "bn.running_var", static_cast<size_t>(channels), 0.5f);
            for (float& v : values) {
                v = 1.0f + v;
            }
            k.out.add_tensor("bn.running_var", GGML_TYPE_F32, {1, channels}, values);
        } else {
            k.out.add_constant("bn.running_var", GGML_TYPE_F32, {1, channels}, 1.0f);
        }
        k.weight("pw.weight", matrix, {channels, out}, C::identity());
        k.weight("pw.bias", GGML_TYPE_F32, {out}, C::constant(0.0f));
        k.weight("conv1d.weight", GGML_TYPE_F32, {kernel, channels, out}, C::constant(1.0f));
        k.weight("conv1d.bias", GGML_TYPE_F32, {out}, C::constant(0.0f));
        k.weight("dw1d.weight", GGML_TYPE_F32, {kernel, 1, channels}, C::constant(1.0f));
        k.weight("dw1d.bias", GGML_TYPE_F32, {channels}, C::constant(0.0f));
        k.weight("conv2d.weight", GGML_TYPE_F32, {kernel, kernel, channels, out}, C::constant(1.0f));
        k.weight("conv2d.bias", GGML_TYPE_F32, {1, 1, out, 1}, C::constant(0.0f));
        k.weight("dw2d.weight", GGML_TYPE_F32, {kernel, kernel, 1, channels}, C::constant(1.0f));
        k.weight("dw2d.bias", GGML_TYPE_F32, {1, 1, channels, 1}, C::constant(0.0f));
    };
    return kind;
}

}  // namespace tessaro::testmodels
