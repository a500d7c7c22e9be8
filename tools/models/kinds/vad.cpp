// "vad": the voice-activity network at the geometry the engine requires:
// 512-sample windows at 16 kHz with 64 samples of context, a 256-tap STFT
// with 258 real and imaginary filters, four convolution layers
// (129→128→64→64→128 channels, strides 1, 2, 2, 1, kernel 3) and an LSTM
// of 128 units with a one-output head.
//
//   stft.basis [256, 1, 258] F16
//   encoder.<i>.conv.weight [3, in_i, out_i] F16, encoder.<i>.conv.bias [out_i]
//   lstm.ih.weight / lstm.hh.weight [128, 512], lstm.ih.bias / lstm.hh.bias [512]
//   final_conv.weight [128, 1], final_conv.bias [1]
//
// Random weights are uniform within sqrt(6 / fan-in) (times scale / 0.5), the
// bound that keeps activations at their size through ReLU layers, so that
// the probabilities respond to the audio. Oracle weights are
// all zero except final_conv.bias = 2, so every window's probability is
// sigmoid(2).
#include "models/model_kinds.h"

#include <cmath>

namespace tessaro::testmodels {

ModelKind make_vad_kind() {
    ModelKind kind;
    kind.name = "vad";
    kind.summary = "voice-activity network (STFT convolution, 4 conv layers, LSTM 128, sigmoid head)";
    kind.dims = {
        {"metadata", 1, 0, "1 writes the vad.* geometry keys, 0 leaves them out (the engine's defaults apply)"},
    };
    kind.build = [](KindContext& k) {
        const int64_t hidden = 128;
        const int64_t in_channels[] = {129, 128, 64, 64};
        const int64_t out_channels[] = {128, 64, 64, 128};
        const bool random = k.options.weights == WeightMode::random;
        const float gain = k.options.scale / 0.5f;  // the default scale keeps the fan-in scaling
        auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> shape, float fan_in,
                       float oracle_value) {
            if (random) {
                k.out.add_random(name, type, std::move(shape), gain * std::sqrt(6.0f / fan_in));
            } else {
                k.out.add_constant(name, type, std::move(shape), oracle_value);
            }
        };

        k.out.set_string("general.architecture", "vad");
        if (k.dim("metadata") != 0) {
            k.out.set_u32("vad.sample_rate", 16000);
            k.out.set_u32("vad.window_size", 512);
            k.out.set_u32("vad.context_size", 64);
            k.out.set_u32("vad.lstm.hidden_size", static_cast<uint32_t>(hidden));
            k.out.set_u32("vad.stft.filter_length", 256);
            k.out.set_u32("vad.stft.n_basis", 258);
            k.out.set_u32("vad.stft.n_freqs", 129);
            k.out.set_u32("vad.n_encoder_layers", 4);
        }
        add("stft.basis", GGML_TYPE_F16, {256, 1, 258}, 256.0f, 0.0f);
        for (int i = 0; i < 4; ++i) {
            const std::string prefix = "encoder." + std::to_string(i) + ".conv.";
            const float fan_in = 3.0f * static_cast<float>(in_channels[i]);
            add(prefix + "weight", GGML_TYPE_F16, {3, in_channels[i], out_channels[i]}, fan_in, 0.0f);
            add(prefix + "bias", GGML_TYPE_F32, {out_channels[i]}, fan_in, 0.0f);
        }
        add("lstm.ih.weight", GGML_TYPE_F32, {hidden, 4 * hidden}, static_cast<float>(hidden), 0.0f);
        add("lstm.ih.bias", GGML_TYPE_F32, {4 * hidden}, static_cast<float>(hidden), 0.0f);
        add("lstm.hh.weight", GGML_TYPE_F32, {hidden, 4 * hidden}, static_cast<float>(hidden), 0.0f);
        add("lstm.hh.bias", GGML_TYPE_F32, {4 * hidden}, static_cast<float>(hidden), 0.0f);
        add("final_conv.weight", GGML_TYPE_F32, {hidden, 1}, static_cast<float>(hidden), 0.0f);
        add("final_conv.bias", GGML_TYPE_F32, {1}, 1.0f, 2.0f);
    };
    return kind;
}

}  // namespace tessaro::testmodels
