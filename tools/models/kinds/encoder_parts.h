#pragma once

// Pieces shared by the kinds that carry a FastConformer encoder (speech
// models, the Sortformer diarizer) or plain Linear / LayerNorm stacks.

#include <cstdint>
#include <string>
#include <vector>

#include "models/model_kinds.h"

namespace tessaro::testmodels {

// Encoder dimensions with their defaults: d_model, n_layers, n_heads, d_ff,
// conv_kernel, subsampling, sub_channels, features, n_fft, pos_emb_max_len,
// vocab, use_bias, layer_norm_conv, causal, cache_supported, with_pe, with_fb.
std::vector<DimSpec> encoder_dims();

// name + ".weight" [in, out] of the kind's matrix type (+ ".bias" [out] F32).
void write_linear(KindContext& k, const std::string& name, int64_t in, int64_t out, bool bias);
// name + ".weight" and ".bias", F32 [width].
void write_layer_norm(KindContext& k, const std::string& name, int64_t width);

// The encoder's metadata under `prefix` ("asr" or "sortformer": the
// "<prefix>.encoder.*" and "<prefix>.preprocessor.*" keys that prefix's
// reader knows) and every "encoder.*" tensor; "preprocessor.fb" always for
// "sortformer", on the with_fb dimension for "asr".
void write_encoder(KindContext& k, const std::string& prefix);

}  // namespace tessaro::testmodels
