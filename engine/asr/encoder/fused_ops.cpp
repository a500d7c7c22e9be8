#include "asr/encoder/fused_ops.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/ggml/packed_product.h"
#include "runtime/ggml/vector_math.h"

namespace tessaro::asr {

namespace {

// Where in the operation's parameters the job counters live: past ggml's
// custom-operation record (a function, a task count and a pointer).
constexpr size_t kCounterSlot = 12;
static_assert(GGML_MAX_OP_PARAMS >= (kCounterSlot + 2) * sizeof(int32_t));

// Jobs handed out one at a time from counters in the node's parameters, so a
// thread the system delays takes fewer jobs instead of holding the others at
// the next barrier. The last thread out resets the counters for the next run
// of the graph.
template <typename F>
void for_each_job(ggml_tensor* dst, int nth, int64_t jobs, F&& job_fn) {
    std::atomic_ref<int32_t> next(dst->op_params[kCounterSlot]), finished(dst->op_params[kCounterSlot + 1]);
    for (int64_t job = next.fetch_add(1, std::memory_order_relaxed); job < jobs;
         job = next.fetch_add(1, std::memory_order_relaxed)) {
        job_fn(job);
    }
    if (finished.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
        next.store(0, std::memory_order_relaxed);
        finished.store(0, std::memory_order_relaxed);
    }
}

float read_param(const ggml_tensor* t, size_t slot) {
    float v = 0;
    std::memcpy(&v, &t->op_params[slot], sizeof v);
    return v;
}

void write_param(ggml_tensor* t, size_t slot, float v) { std::memcpy(&t->op_params[slot], &v, sizeof v); }

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    if (t == nullptr) return nullptr;
    if (t->type != GGML_TYPE_F32) t = ggml_cast(ctx, t, GGML_TYPE_F32);
    return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

#if defined(__x86_64__)

// GCC 12 warns about the undefined pass-through operands inside the
// intrinsics themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// (x - mean) / sqrt(var + eps) * w + b over one row of n values (n a
// multiple of 16), written to y; x and y may be the same row.
__attribute__((target("avx512f"))) void norm_row(const float* x, float* y, int64_t n, const float* w, const float* b,
                                               float eps) {
    __m512 sum = _mm512_setzero_ps();
    for (int64_t i = 0; i < n; i += 16) sum = _mm512_add_ps(sum, _mm512_loadu_ps(x + i));
    const float mean = _mm512_reduce_add_ps(sum) / static_cast<float>(n);
    const __m512 m = _mm512_set1_ps(mean);
    __m512 sq = _mm512_setzero_ps();
    for (int64_t i = 0; i < n; i += 16) {
        const __m512 c = _mm512_sub_ps(_mm512_loadu_ps(x + i), m);
        sq = _mm512_fmadd_ps(c, c, sq);
    }
    const float var = _mm512_reduce_add_ps(sq) / static_cast<float>(n);
    const __m512 inv = _mm512_set1_ps(1.0f / std::sqrt(var + eps));
    for (int64_t i = 0; i < n; i += 16) {
        const __m512 c = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(x + i), m), inv);
        _mm512_storeu_ps(y + i, _mm512_fmadd_ps(c, _mm512_loadu_ps(w + i), _mm512_loadu_ps(b + i)));
    }
}

constexpr int64_t kNormRowsPerJob = 4;

void layer_norm_compute(ggml_tensor* dst, int, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const auto* w = static_cast<const float*>(dst->src[1]->data);
    const auto* b = static_cast<const float*>(dst->src[2]->data);
    const float eps = read_param(dst, 10);
    const int64_t n = x->ne[0], rows = x->ne[1] * x->ne[2] * x->ne[3];
    for_each_job(dst, nth, (rows + kNormRowsPerJob - 1) / kNormRowsPerJob, [&](int64_t job) {
        for (int64_t r = job * kNormRowsPerJob; r < std::min(rows, (job + 1) * kNormRowsPerJob); ++r) {
            const int64_t i1 = r % x->ne[1], i2 = r / x->ne[1] % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
            const auto* row = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] +
                                                             i2 * x->nb[2] + i3 * x->nb[3]);
            norm_row(row, static_cast<float*>(dst->data) + r * n, n, w, b, eps);
        }
    });
}

// Frames of output per job of the convolution module's middle: each job
// gates k - 1 frames more than it writes, so blocks stay well above k.
constexpr int64_t kMinConvFrames = 8;

struct ConvArgs {
    const ggml_tensor* g;
    const ggml_tensor* kernel;
    const ggml_tensor* cache;
    const float *p0, *p1, *p2;  // scale, shift | depthwise bias (or null), layer-norm weight, bias
    bool batch_norm, has_dw_bias, cache_out;
    float eps;
    int64_t left, d, T, B, k, blocks, block;
    float* out;
};

__attribute__((target("avx512f"))) void conv_middle_job(const ConvArgs& a, int64_t job) {
    const int64_t d = a.d, T = a.T, k = a.k;
    const int64_t b = job / a.blocks, t0 = job % a.blocks * a.block, t1 = std::min(T, t0 + a.block);
    if (t0 >= t1) return;
    // The kernel tap-major ([k][d]), and the gated input of this block's
    // frames with the k - 1 around them.
    thread_local std::vector<float> taps, u;
    taps.resize(static_cast<size_t>(k * d));
    for (int64_t c = 0; c < d; ++c) {
        for (int64_t j = 0; j < k; ++j) {
            const char* at = static_cast<const char*>(a.kernel->data) + c * a.kernel->nb[1] + j * a.kernel->nb[0];
            taps[static_cast<size_t>(j * d + c)] = a.kernel->type == GGML_TYPE_F16
                                                       ? ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t*>(at))
                                                       : *reinterpret_cast<const float*>(at);
        }
    }
    const int64_t first = t0 - a.left, frames = t1 - t0 + k - 1;
    u.resize(static_cast<size_t>(frames * d));
    for (int64_t i = 0; i < frames; ++i) {
        const int64_t t = first + i;
        float* row = u.data() + i * d;
        if (t >= 0 && t < T) {
            const float* in = static_cast<const float*>(a.g->data) + (b * T + t) * 2 * d;
            for (int64_t c = 0; c < d; c += 16) {
                const __m512 gate = ggml_runtime::simd::sigmoid(_mm512_loadu_ps(in + d + c));
                _mm512_storeu_ps(row + c, _mm512_mul_ps(_mm512_loadu_ps(in + c), gate));
            }
        } else if (t < 0 && a.cache != nullptr) {
            std::memcpy(row, static_cast<const char*>(a.cache->data) + b * a.cache->nb[2] + (k - 1 + t) * a.cache->nb[1],
                        static_cast<size_t>(d) * sizeof(float));
        } else {
            std::fill(row, row + d, 0.0f);
        }
    }
    for (int64_t t = t0; t < t1; ++t) {
        float* y = a.out + (b * T + t) * d;
        const float* window = u.data() + (t - t0) * d;
        for (int64_t c = 0; c < d; c += 16) {
            __m512 acc = _mm512_setzero_ps();
            for (int64_t j = 0; j < k; ++j) {
                acc = _mm512_fmadd_ps(_mm512_loadu_ps(taps.data() + j * d + c), _mm512_loadu_ps(window + j * d + c), acc);
            }
            if (a.batch_norm) {
                acc = _mm512_fmadd_ps(acc, _mm512_loadu_ps(a.p0 + c), _mm512_loadu_ps(a.p1 + c));
                acc = ggml_runtime::simd::silu(acc);
            } else if (a.has_dw_bias) {
                acc = _mm512_add_ps(acc, _mm512_loadu_ps(a.p0 + c));
            }
            _mm512_storeu_ps(y + c, acc);
        }
        if (!a.batch_norm) {
            norm_row(y, y, d, a.p1, a.p2, a.eps);
            for (int64_t c = 0; c < d; c += 16) _mm512_storeu_ps(y + c, ggml_runtime::simd::silu(_mm512_loadu_ps(y + c)));
        }
    }
    if (a.cache_out && t1 == T) {
        // u's last k - 1 frames (T - k + 1 onwards, the left context being
        // k - 1) end this block's window.
        float* tail = a.out + (a.B * T + b * (k - 1)) * d;
        std::memcpy(tail, u.data() + (frames - (k - 1)) * d, static_cast<size_t>((k - 1) * d) * sizeof(float));
    }
}

#pragma GCC diagnostic pop

void conv_middle_compute(ggml_tensor* dst, int, int nth, void*) {
    ConvArgs a{};
    a.g = dst->src[0];
    a.kernel = dst->src[1];
    a.cache = dst->src[2];
    a.batch_norm = dst->op_params[8] != 0;
    a.has_dw_bias = dst->op_params[9] != 0;
    a.p0 = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
    a.p1 = static_cast<const float*>(dst->src[4]->data);
    a.p2 = dst->src[5] != nullptr ? static_cast<const float*>(dst->src[5]->data) : nullptr;
    a.eps = read_param(dst, 10);
    a.left = dst->op_params[11];
    a.d = a.g->ne[0] / 2;
    a.T = a.g->ne[1];
    a.B = a.g->ne[2];
    a.k = a.kernel->ne[0];
    a.cache_out = dst->ne[1] > a.T * a.B;
    a.blocks = std::clamp<int64_t>((2 * nth + a.B - 1) / a.B, 1, std::max<int64_t>(1, a.T / kMinConvFrames));
    a.block = (a.T + a.blocks - 1) / a.blocks;
    a.out = static_cast<float*>(dst->data);
    for_each_job(dst, nth, a.B * a.blocks, [&](int64_t job) { conv_middle_job(a, job); });
}

#else

void layer_norm_compute(ggml_tensor*, int, int, void*) { GGML_ABORT("fused layer norm needs x86-64"); }
void conv_middle_compute(ggml_tensor*, int, int, void*) { GGML_ABORT("fused convolution needs x86-64"); }

#endif

}  // namespace

bool cpu_kernels(const ggml_runtime::Session* session) {
    return session != nullptr && !session->use_gpu && session->pack_products &&
           ggml_runtime::packed_products_supported();
}

ggml_tensor* fused_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
    GGML_ASSERT(x->ne[0] % 16 == 0 && ggml_nelements(weight) == x->ne[0] && ggml_nelements(bias) == x->ne[0]);
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float)) x = ggml_cont(ctx, ggml_cast(ctx, x, GGML_TYPE_F32));
    ggml_tensor* args[] = {x, as_f32(ctx, weight), as_f32(ctx, bias)};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3,
                                    layer_norm_compute, GGML_N_TASKS_MAX, nullptr);
    write_param(y, 10, eps);
    ggml_set_name(y, "fused_layer_norm");
    return y;
}

ConvMiddleResult fused_conv_middle(ggml_context* ctx, const ConvMiddle& step) {
    ggml_tensor* g = step.g;
    const int64_t d = g->ne[0] / 2, T = g->ne[1], B = g->ne[2] * g->ne[3], k = step.kernel->ne[0];
    GGML_ASSERT(g->ne[0] == 2 * d && d % 16 == 0 && step.kernel->ne[1] == d);
    GGML_ASSERT(step.cache == nullptr || (step.cache->ne[0] == d && step.cache->ne[1] == k - 1));
    GGML_ASSERT((step.cache == nullptr && !step.cache_out) || step.left == k - 1);
    if (g->type != GGML_TYPE_F32 || !ggml_is_contiguous(g)) g = ggml_cont(ctx, ggml_cast(ctx, g, GGML_TYPE_F32));
    g = ggml_reshape_3d(ctx, g, 2 * d, T, B);
    const bool batch_norm = step.scale != nullptr;
    ggml_tensor* cache = step.cache;
    if (cache != nullptr && (cache->type != GGML_TYPE_F32 || cache->nb[0] != sizeof(float))) {
        cache = ggml_cont(ctx, ggml_cast(ctx, cache, GGML_TYPE_F32));
    }
    ggml_tensor* args[] = {g,
                           step.kernel,
                           cache,
                           batch_norm ? as_f32(ctx, step.scale) : as_f32(ctx, step.bias),
                           batch_norm ? as_f32(ctx, step.shift) : as_f32(ctx, step.ln_weight),
                           batch_norm ? nullptr : as_f32(ctx, step.ln_bias)};
    // The k - 1 frames of the cache to carry on follow the output rows.
    const int64_t rows = T * B + (step.cache_out ? (k - 1) * B : 0);
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F32, d, rows, 1, 1, args, 6, conv_middle_compute, GGML_N_TASKS_MAX, nullptr);
    y->op_params[8] = batch_norm ? 1 : 0;
    y->op_params[9] = !batch_norm && step.bias != nullptr ? 1 : 0;
    write_param(y, 10, step.eps);
    y->op_params[11] = step.left;
    ggml_set_name(y, "fused_conv_middle");
    ConvMiddleResult result;
    result.out = ggml_view_3d(ctx, y, d, T, B, y->nb[1], y->nb[1] * T, 0);
    if (step.cache_out) {
        result.cache_out = ggml_view_3d(ctx, y, d, k - 1, B, y->nb[1], y->nb[1] * (k - 1), y->nb[1] * T * B);
    }
    return result;
}

}  // namespace tessaro::asr
