#include "runtime/ggml/packed_product.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <ggml-backend.h>

#include "runtime/ggml/packed_product_q8.h"
#include "runtime/ggml/session.h"

#include "runtime/ggml/vector_math.h"

namespace ggml_runtime {

namespace {

// Reduction depth of one pass over a panel: its slice (32 x 256 F16, 16 KB)
// stays in the first-level cache while every activation tile reads it.
constexpr int64_t kDepth = 256;
// Activation rows per register tile: 2 x 12 accumulators plus the two
// weight vectors and a broadcast fit the 32 vector registers.
constexpr int kTileRows = 12;
// The epilogue's activation and scale, in the two slots before the job
// counters.
constexpr size_t kActivationSlot = 10, kScaleSlot = 11;
static_assert(kScaleSlot < detail::kJobCounterSlot);
// ggml's record: a function, a task count and a pointer (24 bytes).
static_assert(2 * sizeof(void*) + sizeof(int64_t) <= kActivationSlot * sizeof(int32_t));

bool rows_evenly_spaced(const ggml_tensor* x) {
    return x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) &&
           x->nb[2] == static_cast<size_t>(x->ne[1]) * x->nb[1] && x->nb[3] == static_cast<size_t>(x->ne[2]) * x->nb[2];
}

#if defined(__x86_64__)

// GCC 12 warns about the undefined pass-through operands inside
// _mm512_cvtph_ps and other intrinsics themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// y[j][0..31] (+)= sum over `depth` of panel[d][0..31] * x[j][d], j < NR,
// plus bias[0..31] when given (on the last pass).
template <int NR>
__attribute__((target("avx512f,f16c"))) void tile(const ggml_fp16_t* panel, const float* x, size_t x_stride,
                                                  float* y, size_t y_stride, int64_t depth, bool first,
                                                  const float* bias) {
    // Fully unrolled, so that the accumulators live in registers.
    __m512 lo[NR], hi[NR];
#pragma GCC unroll 12
    for (int j = 0; j < NR; ++j) {
        lo[j] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(y + j * y_stride);
        hi[j] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(y + j * y_stride + 16);
    }
    for (int64_t d = 0; d < depth; ++d) {
        const auto* column = reinterpret_cast<const __m256i*>(panel + d * kPackedPanelRows);
        const __m512 a0 = _mm512_cvtph_ps(_mm256_loadu_si256(column));
        const __m512 a1 = _mm512_cvtph_ps(_mm256_loadu_si256(column + 1));
#pragma GCC unroll 12
        for (int j = 0; j < NR; ++j) {
            const __m512 b = _mm512_set1_ps(x[j * x_stride + d]);
            lo[j] = _mm512_fmadd_ps(a0, b, lo[j]);
            hi[j] = _mm512_fmadd_ps(a1, b, hi[j]);
        }
    }
    if (bias != nullptr) {
        const __m512 b0 = _mm512_loadu_ps(bias), b1 = _mm512_loadu_ps(bias + 16);
#pragma GCC unroll 12
        for (int j = 0; j < NR; ++j) {
            lo[j] = _mm512_add_ps(lo[j], b0);
            hi[j] = _mm512_add_ps(hi[j], b1);
        }
    }
#pragma GCC unroll 12
    for (int j = 0; j < NR; ++j) {
        _mm512_storeu_ps(y + j * y_stride, lo[j]);
        _mm512_storeu_ps(y + j * y_stride + 16, hi[j]);
    }
}

// The epilogue over `n` stored rows of one panel's 32 outputs, while they
// are still in the first-level cache.
__attribute__((target("avx512f"))) void finish(float* y, size_t y_stride, const float* residual, int n,
                                               ProductEpilogue::Activation activation, float scale) {
    using Activation = ProductEpilogue::Activation;
    const __m512 s = _mm512_set1_ps(scale);
    for (int j = 0; j < n; ++j) {
        float* row = y + j * y_stride;
        for (int h = 0; h < 32; h += 16) {
            __m512 v = _mm512_loadu_ps(row + h);
            if (activation == Activation::Silu) v = simd::silu(v);
            if (activation == Activation::Relu) v = _mm512_max_ps(v, _mm512_setzero_ps());
            if (residual != nullptr) {
                v = _mm512_fmadd_ps(v, s, _mm512_loadu_ps(residual + j * y_stride + h));
            } else if (scale != 1.0f) {
                v = _mm512_mul_ps(v, s);
            }
            _mm512_storeu_ps(row + h, v);
        }
    }
}

#pragma GCC diagnostic pop

using TileFn = void (*)(const ggml_fp16_t*, const float*, size_t, float*, size_t, int64_t, bool, const float*);
constexpr TileFn kTiles[kTileRows + 1] = {nullptr,  tile<1>, tile<2>, tile<3>,  tile<4>,  tile<5>, tile<6>,
                                          tile<7>,  tile<8>, tile<9>, tile<10>, tile<11>, tile<12>};

// Jobs are (panel, range of activation rows), panels fastest, handed out
// one at a time (detail::for_each_job).
void compute(ggml_tensor* dst, int, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const int64_t depth = x->ne[0], out = dst->ne[0];
    const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
    const int64_t panels = out / kPackedPanelRows;
    const int64_t tiles = (rows + kTileRows - 1) / kTileRows;
    // Split the rows too when the panels alone leave threads short of work.
    const int64_t row_groups = std::clamp<int64_t>((2 * nth + panels - 1) / panels, 1, tiles);
    const int64_t group_rows = (tiles + row_groups - 1) / row_groups * kTileRows;
    const int64_t jobs = panels * row_groups;
    const auto* weights = static_cast<const ggml_fp16_t*>(w->data);
    const auto* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const auto* residual = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
    const auto activation = static_cast<ProductEpilogue::Activation>(dst->op_params[kActivationSlot]);
    float scale = 1.0f;
    std::memcpy(&scale, &dst->op_params[kScaleSlot], sizeof scale);
    const bool epilogue = activation != ProductEpilogue::Activation::None || residual != nullptr || scale != 1.0f;
    const auto* xs = static_cast<const float*>(x->data);
    auto* ys = static_cast<float*>(dst->data);
    const size_t x_stride = x->nb[1] / sizeof(float);
    const size_t y_stride = static_cast<size_t>(out);
    detail::for_each_job(dst, nth, jobs, [&](int64_t job) {
        const int64_t p = job % panels;
        const int64_t r0 = job / panels * group_rows, r1 = std::min(rows, r0 + group_rows);
        if (r0 >= r1) return;  // the last groups can be empty
        const ggml_fp16_t* panel = weights + p * depth * kPackedPanelRows;
        for (int64_t d0 = 0; d0 < depth; d0 += kDepth) {
            const int64_t slice = std::min(kDepth, depth - d0);
            const bool last = d0 + slice == depth;
            detail::for_each_even_tile(r0, r1, kTileRows, [&](int64_t r, int n) {
                float* y = ys + r * y_stride + p * kPackedPanelRows;
                kTiles[n](panel + d0 * kPackedPanelRows, xs + r * x_stride + d0, x_stride, y, y_stride, slice,
                          d0 == 0, last && bias != nullptr ? bias + p * kPackedPanelRows : nullptr);
                if (last && epilogue) {
                    finish(y, y_stride, residual != nullptr ? residual + (y - ys) : nullptr, n, activation, scale);
                }
            });
        }
    });
}

#else

void compute(ggml_tensor*, int, int, void*) { GGML_ABORT("packed F16 products need x86-64"); }

#endif

}  // namespace

bool packed_products_supported() {
#if defined(__x86_64__)
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("f16c");
    return supported;
#else
    return false;
#endif
}

bool can_pack_f16_matrix(const ggml_tensor* weight, int64_t depth) {
    return packed_products_supported() && weight != nullptr && weight->type == GGML_TYPE_F16 && depth > 0 &&
           ggml_nelements(weight) % (depth * kPackedPanelRows) == 0 && ggml_is_contiguous(weight) &&
           weight->buffer != nullptr && ggml_backend_buffer_is_host(weight->buffer);
}

void pack_f16_matrix(ggml_tensor* weight, int64_t depth) {
    GGML_ASSERT(can_pack_f16_matrix(weight, depth));
    const int64_t out = ggml_nelements(weight) / depth;
    auto* data = static_cast<ggml_fp16_t*>(weight->data);
    const std::vector<ggml_fp16_t> rows(data, data + depth * out);
    for (int64_t p = 0; p < out / kPackedPanelRows; ++p) {
        ggml_fp16_t* panel = data + p * depth * kPackedPanelRows;
        for (int64_t r = 0; r < kPackedPanelRows; ++r) {
            const ggml_fp16_t* row = rows.data() + (p * kPackedPanelRows + r) * depth;
            for (int64_t d = 0; d < depth; ++d) panel[d * kPackedPanelRows + r] = row[d];
        }
    }
}

ggml_tensor* packed_f16_product(ggml_context* ctx, ggml_tensor* packed, ggml_tensor* x, ggml_tensor* bias,
                                const ProductEpilogue& epilogue) {
    GGML_ASSERT(ggml_nelements(packed) % (x->ne[0] * kPackedPanelRows) == 0);
    const int64_t out = ggml_nelements(packed) / x->ne[0];
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    if (!rows_evenly_spaced(x)) x = ggml_cont(ctx, x);
    if (bias != nullptr) {
        GGML_ASSERT(ggml_nelements(bias) == out);
        if (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias)) {
            bias = ggml_cont(ctx, ggml_cast(ctx, bias, GGML_TYPE_F32));
        }
    }
    ggml_tensor* residual = epilogue.residual;
    if (residual != nullptr) {
        GGML_ASSERT(ggml_nelements(residual) == out * x->ne[1] * x->ne[2] * x->ne[3]);
        if (residual->type != GGML_TYPE_F32 || !ggml_is_contiguous(residual)) {
            residual = ggml_cont(ctx, ggml_cast(ctx, residual, GGML_TYPE_F32));
        }
    }
    ggml_tensor* args[] = {packed, x, bias, residual};
    const int n_args = residual != nullptr ? 4 : bias != nullptr ? 3 : 2;
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F32, out, x->ne[1], x->ne[2], x->ne[3], args, n_args, compute, GGML_N_TASKS_MAX,
                       nullptr);
    y->op_params[kActivationSlot] = static_cast<int32_t>(epilogue.activation);
    std::memcpy(&y->op_params[kScaleSlot], &epilogue.scale, sizeof epilogue.scale);
    ggml_set_name(y, "packed_product");
    return y;
}

ggml_tensor* apply_epilogue(ggml_context* ctx, ggml_tensor* y, const ProductEpilogue& epilogue) {
    if (epilogue.activation == ProductEpilogue::Activation::Silu) y = ggml_silu(ctx, y);
    if (epilogue.activation == ProductEpilogue::Activation::Relu) y = ggml_relu(ctx, y);
    if (epilogue.scale != 1.0f) y = ggml_scale(ctx, y, epilogue.scale);
    if (epilogue.residual != nullptr) {
        y = ggml_add(ctx, epilogue.residual, ggml_reshape_4d(ctx, y, epilogue.residual->ne[0], epilogue.residual->ne[1],
                                                              epilogue.residual->ne[2], epilogue.residual->ne[3]));
    }
    return y;
}

ggml_tensor* weight_product(const Session* session, ggml_context* ctx, ggml_tensor* w, ggml_tensor* x,
                            ggml_tensor* bias, const ProductEpilogue& epilogue) {
    const int64_t depth = session != nullptr ? session->packed_depth(w) : 0;
    if (depth == 0) {
        ggml_tensor* y = ggml_mul_mat(ctx, w, x);
        if (bias != nullptr) y = ggml_add_inplace(ctx, y, bias);
        return apply_epilogue(ctx, y, epilogue);
    }
    GGML_ASSERT(depth == x->ne[0]);  // a packed weight has no other reading
    if (w->type == GGML_TYPE_Q8_0) return apply_epilogue(ctx, packed_q8_product(ctx, w, x, bias), epilogue);
    return packed_f16_product(ctx, w, x, bias, epilogue);
}

}  // namespace ggml_runtime
