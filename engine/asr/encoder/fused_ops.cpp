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

using ggml_runtime::detail::for_each_job;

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
// and at most, so that a job's gated frames stay in the second-level cache.
constexpr int64_t kMaxConvFrames = 64;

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


// ---- relative-position attention ----

// Queries per job at least: a job lays out its head's keys, values and the
// positions its queries read, so that is done for as many rows as the
// threads' share of work allows.
constexpr int64_t kQueryRows = 16;
// and at most: the scores of a job's rows stay a few hundred kilobytes
// for utterances of minutes.
constexpr int64_t kMaxQueryRows = 64;
// The products below are register tiles of up to 12 rows by 32 columns, as
// in the packed weight product: a "panel" operand holds 32 columns side by
// side for each step of the sum, the other is read a row at a time.
constexpr int64_t kPanel = 32;
constexpr int kMaxTileRows = 12;

int64_t round_up(int64_t n, int64_t m) { return (n + m - 1) / m * m; }

// y[r][0..32) = sum over d < depth of panel[d * panel_stride + 0..32) * x[r * x_stride + d], r < NR.
template <int NR>
__attribute__((target("avx512f"))) void panel_tile(const float* panel, size_t panel_stride, const float* x,
                                                   size_t x_stride, float* y, size_t y_stride, int64_t depth) {
    __m512 lo[NR], hi[NR];
#pragma GCC unroll 12
    for (int r = 0; r < NR; ++r) lo[r] = hi[r] = _mm512_setzero_ps();
    for (int64_t d = 0; d < depth; ++d) {
        const __m512 a0 = _mm512_loadu_ps(panel + d * panel_stride);
        const __m512 a1 = _mm512_loadu_ps(panel + d * panel_stride + 16);
#pragma GCC unroll 12
        for (int r = 0; r < NR; ++r) {
            const __m512 xb = _mm512_set1_ps(x[r * x_stride + d]);
            lo[r] = _mm512_fmadd_ps(a0, xb, lo[r]);
            hi[r] = _mm512_fmadd_ps(a1, xb, hi[r]);
        }
    }
#pragma GCC unroll 12
    for (int r = 0; r < NR; ++r) {
        _mm512_storeu_ps(y + r * y_stride, lo[r]);
        _mm512_storeu_ps(y + r * y_stride + 16, hi[r]);
    }
}

using PanelTileFn = void (*)(const float*, size_t, const float*, size_t, float*, size_t, int64_t);
constexpr PanelTileFn kPanelTiles[kMaxTileRows + 1] = {
    nullptr,           panel_tile<1>, panel_tile<2>, panel_tile<3>,  panel_tile<4>,  panel_tile<5>, panel_tile<6>,
    panel_tile<7>,     panel_tile<8>, panel_tile<9>, panel_tile<10>, panel_tile<11>, panel_tile<12>};

// y [rows][columns] = x [rows][depth] times the panels [depth][columns]
// (columns a multiple of 32), rows spread evenly over the fewest tiles.
void panel_product(const float* panels, size_t panel_stride, int64_t columns, const float* x, size_t x_stride,
                   int64_t rows, float* y, size_t y_stride, int64_t depth) {
    const int64_t tiles = (rows + kMaxTileRows - 1) / kMaxTileRows;
    for (int64_t c = 0; c < columns; c += kPanel) {
        for (int64_t t = 0, r = 0; t < tiles; ++t) {
            const int n = static_cast<int>(rows / tiles + (t < rows % tiles ? 1 : 0));
            kPanelTiles[n](panels + c, panel_stride, x + r * x_stride, x_stride, y + r * y_stride + c, y_stride, depth);
            r += n;
        }
    }
}

struct AttArgs {
    const ggml_tensor *q, *k, *v, *pos, *mask;
    const float *bias_u, *bias_v;
    float scale;
    int64_t dk, heads, T, L, B, blocks, block;
    float* out;
};

inline const float* at(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                          i3 * t->nb[3]);
}

// out[d][r] = row(r)[d] for r < rows, d < depth, in blocks of 16 x 16 so
// that reads and writes each stay within 16 cache lines.
template <typename Row>
void transpose(Row row, int64_t rows, int64_t depth, float* out, int64_t out_stride) {
    for (int64_t r0 = 0; r0 < rows; r0 += 16) {
        for (int64_t d0 = 0; d0 < depth; d0 += 16) {
            for (int64_t r = r0; r < std::min(rows, r0 + 16); ++r) {
                const float* in = row(r);
                for (int64_t d = d0; d < std::min(depth, d0 + 16); ++d) out[d * out_stride + r] = in[d];
            }
        }
    }
}

__mmask16 tail_mask(int64_t remaining) {
    return remaining >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << remaining) - 1);
}

// softmax(s[0..L) * scale + mask) in place.
__attribute__((target("avx512f"))) void masked_softmax(float* s, int64_t L, float scale, const float* mask) {
    const __m512 k = _mm512_set1_ps(scale);
    __m512 top = _mm512_set1_ps(-INFINITY);
    for (int64_t j = 0; j < L; j += 16) {
        const __mmask16 m = tail_mask(L - j);
        __m512 x = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, s + j), k);
        if (mask != nullptr) x = _mm512_add_ps(x, _mm512_maskz_loadu_ps(m, mask + j));
        _mm512_mask_storeu_ps(s + j, m, x);
        top = _mm512_mask_max_ps(top, m, top, x);
    }
    const __m512 mx = _mm512_set1_ps(_mm512_reduce_max_ps(top));
    __m512 total = _mm512_setzero_ps();
    for (int64_t j = 0; j < L; j += 16) {
        const __mmask16 m = tail_mask(L - j);
        const __m512 e = _mm512_maskz_mov_ps(m, ggml_runtime::simd::exp(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, s + j), mx)));
        _mm512_mask_storeu_ps(s + j, m, e);
        total = _mm512_add_ps(total, e);
    }
    const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(total));
    for (int64_t j = 0; j < L; j += 16) {
        const __mmask16 m = tail_mask(L - j);
        _mm512_mask_storeu_ps(s + j, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, s + j), inv));
    }
}

__attribute__((target("avx512f"))) void attention_job(const AttArgs& a, int64_t job) {
    const int64_t dk = a.dk, T = a.T, L = a.L;
    const int64_t b = job / (a.heads * a.blocks), hd = job / a.blocks % a.heads;
    const int64_t i0 = job % a.blocks * a.block, i1 = std::min(T, i0 + a.block), n = i1 - i0;
    if (n <= 0) return;
    // Keys and the window positions the block reads, transposed into panels
    // ([d_k][Lp] and [d_k][Wp], zero past the end): query i reads positions
    // T - 1 - i + j, from offset i1 - 1 - i of the first read, T - i1.
    // Values padded to whole panels ([L][dp]).
    const int64_t Lp = round_up(L, kPanel), W = n + L - 1, Wp = round_up(W, kPanel), w0 = T - i1;
    const int64_t dp = round_up(dk, kPanel);
    thread_local std::vector<float> kt, pt, vp, qu, qv, s, bd, o;
    kt.assign(static_cast<size_t>(dk * Lp), 0.0f);
    pt.assign(static_cast<size_t>(dk * Wp), 0.0f);
    vp.assign(static_cast<size_t>(L * dp), 0.0f);
    qu.resize(static_cast<size_t>(n * dk));
    qv.resize(static_cast<size_t>(n * dk));
    s.resize(static_cast<size_t>(n * Lp));
    bd.resize(static_cast<size_t>(n * Wp));
    o.resize(static_cast<size_t>(n * dp));
    for (int64_t j = 0; j < L; ++j) {
        std::memcpy(vp.data() + j * dp, at(a.v, hd, j, b), static_cast<size_t>(dk) * sizeof(float));
    }
    transpose([&](int64_t j) { return at(a.k, hd, j, b); }, L, dk, kt.data(), Lp);
    transpose([&](int64_t w) { return at(a.pos, w0 + w, hd, 0); }, W, dk, pt.data(), Wp);
    const float* bu = a.bias_u + hd * dk;
    const float* bv = a.bias_v + hd * dk;
    for (int64_t i = 0; i < n; ++i) {
        const float* q = at(a.q, hd, i0 + i, b);
        for (int64_t d = 0; d < dk; ++d) {
            qu[static_cast<size_t>(i * dk + d)] = q[d] + bu[d];
            qv[static_cast<size_t>(i * dk + d)] = q[d] + bv[d];
        }
    }
    panel_product(kt.data(), static_cast<size_t>(Lp), Lp, qu.data(), static_cast<size_t>(dk), n, s.data(),
                  static_cast<size_t>(Lp), dk);
    panel_product(pt.data(), static_cast<size_t>(Wp), Wp, qv.data(), static_cast<size_t>(dk), n, bd.data(),
                  static_cast<size_t>(Wp), dk);
    for (int64_t i = 0; i < n; ++i) {
        float* row = s.data() + i * Lp;
        const float* shifted = bd.data() + i * Wp + (n - 1 - i);
        for (int64_t j = 0; j < L; j += 16) {
            const __mmask16 m = tail_mask(L - j);
            _mm512_mask_storeu_ps(row + j, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, row + j),
                                                            _mm512_maskz_loadu_ps(m, shifted + j)));
        }
        const float* mrow = nullptr;
        if (a.mask != nullptr) {
            mrow = at(a.mask, a.mask->ne[1] == 1 ? 0 : i0 + i, a.mask->ne[2] == 1 ? 0 : hd, a.mask->ne[3] == 1 ? 0 : b);
        }
        masked_softmax(row, L, a.scale, mrow);
    }
    panel_product(vp.data(), static_cast<size_t>(dp), dp, s.data(), static_cast<size_t>(Lp), n, o.data(),
                  static_cast<size_t>(dp), L);
    for (int64_t i = 0; i < n; ++i) {
        std::memcpy(a.out + ((b * T + i0 + i) * a.heads + hd) * dk, o.data() + i * dp,
                    static_cast<size_t>(dk) * sizeof(float));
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
    a.blocks = std::clamp<int64_t>((2 * nth + a.B - 1) / a.B, (a.T + kMaxConvFrames - 1) / kMaxConvFrames,
                                   std::max<int64_t>(1, a.T / kMinConvFrames));
    a.block = (a.T + a.blocks - 1) / a.blocks;
    a.out = static_cast<float*>(dst->data);
    for_each_job(dst, nth, a.B * a.blocks, [&](int64_t job) { conv_middle_job(a, job); });
}

void attention_compute(ggml_tensor* dst, int, int nth, void*) {
    AttArgs a{};
    a.q = dst->src[0];
    a.k = dst->src[1];
    a.v = dst->src[2];
    a.pos = dst->src[3];
    a.bias_u = static_cast<const float*>(dst->src[4]->data);
    a.bias_v = static_cast<const float*>(dst->src[5]->data);
    a.mask = dst->src[6];
    a.scale = read_param(dst, 10);
    a.dk = a.q->ne[0];
    a.heads = a.q->ne[1];
    a.T = a.q->ne[2];
    a.B = a.q->ne[3];
    a.L = a.k->ne[2];
    const int64_t per_head = std::clamp<int64_t>((2 * nth + a.B * a.heads - 1) / (a.B * a.heads),
                                                 (a.T + kMaxQueryRows - 1) / kMaxQueryRows,
                                                 (a.T + kQueryRows - 1) / kQueryRows);
    a.block = (a.T + per_head - 1) / per_head;
    a.blocks = (a.T + a.block - 1) / a.block;
    a.out = static_cast<float*>(dst->data);
    for_each_job(dst, nth, a.B * a.heads * a.blocks, [&](int64_t job) { attention_job(a, job); });
}

#else

void layer_norm_compute(ggml_tensor*, int, int, void*) { GGML_ABORT("fused layer norm needs x86-64"); }
void conv_middle_compute(ggml_tensor*, int, int, void*) { GGML_ABORT("fused convolution needs x86-64"); }
void attention_compute(ggml_tensor*, int, int, void*) { GGML_ABORT("fused attention needs x86-64"); }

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

bool fits_rel_attention(const ggml_tensor* mask, int64_t d_k, int64_t heads, int64_t T, int64_t L, int64_t B) {
    if (d_k < 1 || heads < 1 || T < 1 || L < 1 || B < 1) return false;
    return mask == nullptr || (mask->type == GGML_TYPE_F32 && mask->nb[0] == sizeof(float) && mask->ne[0] == L &&
                               (mask->ne[1] == 1 || mask->ne[1] >= T) && (mask->ne[2] == 1 || mask->ne[2] == heads) &&
                               (mask->ne[3] == 1 || mask->ne[3] == B));
}

ggml_tensor* fused_rel_attention(ggml_context* ctx, const RelAttention& att) {
    const int64_t d_k = att.q->ne[0], heads = att.q->ne[1], T = att.q->ne[2], B = att.q->ne[3], L = att.k->ne[2];
    GGML_ASSERT(fits_rel_attention(att.mask, d_k, heads, T, L, B));
    for (const ggml_tensor* t : {att.q, att.k, att.v, att.pos}) {
        GGML_ASSERT(t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[0] == d_k);
    }
    GGML_ASSERT(att.k->ne[1] == heads && att.v->ne[1] == heads && att.v->ne[2] == L && att.k->ne[3] == B &&
                att.v->ne[3] == B);
    GGML_ASSERT(att.pos->ne[2] == heads && att.pos->ne[1] >= T + L - 1);
    ggml_tensor* args[] = {att.q, att.k, att.v, att.pos, as_f32(ctx, att.bias_u), as_f32(ctx, att.bias_v), att.mask};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, d_k * heads, T, B, 1, args, att.mask != nullptr ? 7 : 6,
                                    attention_compute, GGML_N_TASKS_MAX, nullptr);
    write_param(y, 10, att.scale);
    ggml_set_name(y, "fused_rel_attention");
    return y;
}

}  // namespace tessaro::asr
