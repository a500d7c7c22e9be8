#pragma once

// Steps of the encoder layer that ggml runs as chains of operations, as
// single CPU operations of the engine's own. Every graph node is a barrier
// for all threads and a pass over memory; the layer norm (three nodes), the
// convolution module's middle (gate, padding, layout copy, depthwise
// convolution, normalisation and SiLU: about nine) and the attention between
// its projections (about twelve) each become one.
//
// They run where the weight products are packed (cpu_kernels), with the
// kernels of the session's instruction-set path (AVX-512 or AVX2,
// runtime/ggml/cpu_path.h): other sessions, GPUs and CPUs without AVX2 build
// the ggml chains as before.

#include <ggml.h>

#include "runtime/ggml/cpu_path.h"
#include "runtime/ggml/modules.h"
#include "runtime/ggml/session.h"

namespace tessaro::asr {

// The path of the session's own kernels: Generic for a GPU session, one
// that does not pack its products (tests and benchmarks turn packing off to
// run ggml's own operations) or a CPU without AVX2.
ggml_runtime::CpuPath kernel_path(const ggml_runtime::Session* session);

// Whether the graph may use these operations: kernel_path is not Generic.
bool cpu_kernels(const ggml_runtime::Session* session);

// norm(x) * weight + bias over ne0 (a multiple of 16; x with rows of
// contiguous F32 values).
ggml_tensor* fused_layer_norm(ggml_context* ctx, ggml_runtime::CpuPath path, ggml_tensor* x, ggml_tensor* weight,
                              ggml_tensor* bias, float eps);

// The convolution module between its two pointwise products, per sequence b
// and frame t, channels innermost:
//   u[t]  = g[t][0..d) * sigmoid(g[t][d..2d))       (gated linear unit)
//   c[t]  = sum over j < k of kernel[j] * u[t + j - left]
//   out[t] = silu(norm(c[t]))
// where u before frame 0 comes from `cache` ([d, k - 1, B], then left must
// be k - 1) or is zero, and u after the last frame is zero. norm is either
// c * scale + shift per channel (the folded batch norm) or a layer norm over
// the channels of c + bias with ln_weight, ln_bias.
struct ConvMiddle {
    ggml_tensor* g = nullptr;       // [2d, T, B], contiguous F32, d a multiple of 16
    ggml_tensor* kernel = nullptr;  // [k, d], F16 or F32
    int left = 0;                   // frames of padding (or cache) before frame 0
    ggml_tensor* cache = nullptr;   // [d, k - 1, B] or null
    bool cache_out = false;         // also return u's last k - 1 frames (with the cache)
    // Batch norm folded with the depthwise bias:
    ggml_tensor* scale = nullptr;  // [d]
    ggml_tensor* shift = nullptr;  // [d]
    // or layer norm:
    ggml_tensor* bias = nullptr;  // [d] or null, added before the norm
    ggml_tensor* ln_weight = nullptr;
    ggml_tensor* ln_bias = nullptr;
    float eps = ggml_runtime::kLayerNormEpsilon;
};

struct ConvMiddleResult {
    ggml_tensor* out = nullptr;        // [d, T, B]
    ggml_tensor* cache_out = nullptr;  // [d, k - 1, B] when asked for
};

ConvMiddleResult fused_conv_middle(ggml_context* ctx, ggml_runtime::CpuPath path, const ConvMiddle& step);

// Relative-position self-attention of all heads, per sequence b, head h and
// query i, with keys and values j < L and window positions w:
//   s[j] = ((q[i] + u) . k[j] + (q[i] + v) . pos[T - 1 - i + j]) * scale + mask
//   out[i] = sum over j of softmax(s)[j] v[j]
// Queries, keys and values are views [d_k, h, rows, B] with contiguous d_k
// (the heads of a fused projection read in place); pos is [d_k, P, h] with P
// >= T + L - 1; u and v are [d_k, h]; mask is null or F32 [L, 1 or >= T, 1
// or h, 1 or B]. The result is [d_k h, T, B], heads side by side, the input
// of the output projection. It replaces the bias additions, both score
// products (the position product only for the windows the shift reads), the
// shift, the soft-max, the weighted sum and the layout copies.
struct RelAttention {
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* pos = nullptr;
    ggml_tensor* bias_u = nullptr;
    ggml_tensor* bias_v = nullptr;
    ggml_tensor* mask = nullptr;
    float scale = 1.0f;
};

// Whether fused_rel_attention takes this mask and head size.
bool fits_rel_attention(const ggml_tensor* mask, int64_t d_k, int64_t heads, int64_t T, int64_t L, int64_t B);

ggml_tensor* fused_rel_attention(ggml_context* ctx, ggml_runtime::CpuPath path, const RelAttention& att);

}  // namespace tessaro::asr
