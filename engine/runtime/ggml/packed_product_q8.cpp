#include "runtime/ggml/packed_product_q8.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include <ggml-backend.h>

#include "runtime/ggml/packed_product.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ggml_runtime {

namespace {

constexpr int64_t kBlock = 32;
constexpr int64_t kPanelRows = kPackedPanelRows;
// One block of a panel: 32 F16 scales, then 8 groups of four columns of
// 32 rows. The same 32 x 34 bytes the rows' ordinary blocks take.
constexpr size_t kScaleBytes = kPanelRows * sizeof(ggml_fp16_t);
constexpr size_t kPanelBlockBytes = kScaleBytes + kPanelRows * kBlock;
static_assert(kPanelBlockBytes == kPanelRows * (sizeof(ggml_fp16_t) + kBlock));

// One quantised activation block: its scale, -128 x the sum of its values,
// and the values.
struct ActivationBlock {
    float scale;
    int32_t correction;
    int8_t values[kBlock];
};
static_assert(sizeof(ActivationBlock) == 40);

// Blocks per pass over a panel: the slice (16 x 1088 bytes) stays in the
// first-level cache while every activation tile reads it.
constexpr int64_t kPassBlocks = 16;
// Activation rows per register tile: 6 x (2 integer + 2 float accumulators)
// plus the two weight vectors, two scale vectors and a broadcast fit the 32
// vector registers.
constexpr int kTileRows = 6;
// Activation rows per quantisation job.
constexpr int64_t kQuantizeRows = 4;
// The job counters, from detail::kJobCounterSlot on, in order: the next
// quantisation job, the quantisation jobs done, the next product job, the
// threads finished.
constexpr size_t kCounterSlot = detail::kJobCounterSlot;
static_assert(GGML_MAX_OP_PARAMS >= (kCounterSlot + 4) * sizeof(int32_t));

#if defined(__x86_64__)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Quantises activation rows [r0, r1) of x into blocks, `blocks` per row.
__attribute__((target("avx512f,avx512bw"))) void quantize(const ggml_tensor* x, int64_t r0, int64_t r1,
                                                         ActivationBlock* quantized) {
    const int64_t blocks = x->ne[0] / kBlock;
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i1 = r % x->ne[1], i2 = r / x->ne[1] % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
        const auto* row = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] +
                                                          i2 * x->nb[2] + i3 * x->nb[3]);
        ActivationBlock* out = quantized + r * blocks;
        for (int64_t b = 0; b < blocks; ++b) {
            const __m512 v0 = _mm512_loadu_ps(row + b * kBlock), v1 = _mm512_loadu_ps(row + b * kBlock + 16);
            const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(v0), _mm512_abs_ps(v1)));
            const __m512 inverse = _mm512_set1_ps(amax != 0.0f ? 127.0f / amax : 0.0f);
            const __m512i q0 = _mm512_cvt_roundps_epi32(_mm512_mul_ps(v0, inverse),
                                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            const __m512i q1 = _mm512_cvt_roundps_epi32(_mm512_mul_ps(v1, inverse),
                                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            out[b].scale = amax / 127.0f;
            out[b].correction = -128 * _mm512_reduce_add_epi32(_mm512_add_epi32(q0, q1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[b].values), _mm512_cvtepi32_epi8(q0));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[b].values + 16), _mm512_cvtepi32_epi8(q1));
        }
    }
}

// y[j][0..31] (+)= the product of `blocks` blocks of a panel with the
// activation rows j < NR, plus bias[0..31] when given (on the last pass).
template <int NR>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void tile(const uint8_t* panel, const uint8_t* x,
                                                                  size_t x_stride, float* y, size_t y_stride,
                                                                  int64_t blocks, bool first, const float* bias) {
    __m512 lo[NR], hi[NR];
#pragma GCC unroll 6
    for (int j = 0; j < NR; ++j) {
        lo[j] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(y + j * y_stride);
        hi[j] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(y + j * y_stride + 16);
    }
    for (int64_t b = 0; b < blocks; ++b) {
        const uint8_t* block = panel + b * kPanelBlockBytes;
        const uint8_t* xb = x + b * sizeof(ActivationBlock);
        __m512i ilo[NR], ihi[NR];
#pragma GCC unroll 6
        for (int j = 0; j < NR; ++j) {
            int32_t correction;
            std::memcpy(&correction, xb + j * x_stride + offsetof(ActivationBlock, correction), sizeof correction);
            ilo[j] = ihi[j] = _mm512_set1_epi32(correction);
        }
#pragma GCC unroll 8
        for (int g = 0; g < kBlock / 4; ++g) {
            const uint8_t* group = block + kScaleBytes + g * 4 * kPanelRows;
            const __m512i w0 = _mm512_loadu_si512(group), w1 = _mm512_loadu_si512(group + 64);
#pragma GCC unroll 6
            for (int j = 0; j < NR; ++j) {
                int32_t four;
                std::memcpy(&four, xb + j * x_stride + offsetof(ActivationBlock, values) + 4 * g, sizeof four);
                const __m512i v = _mm512_set1_epi32(four);
                ilo[j] = _mm512_dpbusd_epi32(ilo[j], w0, v);
                ihi[j] = _mm512_dpbusd_epi32(ihi[j], w1, v);
            }
        }
        const __m512 s0 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block)));
        const __m512 s1 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block) + 1));
#pragma GCC unroll 6
        for (int j = 0; j < NR; ++j) {
            float scale;
            std::memcpy(&scale, xb + j * x_stride + offsetof(ActivationBlock, scale), sizeof scale);
            const __m512 sx = _mm512_set1_ps(scale);
            lo[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(ilo[j]), _mm512_mul_ps(s0, sx), lo[j]);
            hi[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(ihi[j]), _mm512_mul_ps(s1, sx), hi[j]);
        }
    }
    if (bias != nullptr) {
        const __m512 b0 = _mm512_loadu_ps(bias), b1 = _mm512_loadu_ps(bias + 16);
#pragma GCC unroll 6
        for (int j = 0; j < NR; ++j) {
            lo[j] = _mm512_add_ps(lo[j], b0);
            hi[j] = _mm512_add_ps(hi[j], b1);
        }
    }
#pragma GCC unroll 6
    for (int j = 0; j < NR; ++j) {
        _mm512_storeu_ps(y + j * y_stride, lo[j]);
        _mm512_storeu_ps(y + j * y_stride + 16, hi[j]);
    }
}

#pragma GCC diagnostic pop

using TileFn = void (*)(const uint8_t*, const uint8_t*, size_t, float*, size_t, int64_t, bool, const float*);
constexpr TileFn kTiles[kTileRows + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

// One node, so one barrier between graph operations, as ggml's own Q8_0
// product has: the threads first quantise the activations, a few rows at a
// time, into the space past the outputs; each waits only for quantisation
// jobs other threads have taken, not for threads still on their way. Then
// the product's jobs as in the F16 product: (panel, range of activation
// rows), panels fastest, handed out one at a time. The counters sit in the
// node's parameters; the last thread out resets them for the next run.
void compute(ggml_tensor* dst, int, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const int64_t blocks = x->ne[0] / kBlock, out = ggml_nelements(w) / x->ne[0];
    const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
    auto* ys = static_cast<float*>(dst->data);
    auto* quantized = reinterpret_cast<ActivationBlock*>(ys + out * rows);
    std::atomic_ref<int32_t> next_quantize(dst->op_params[kCounterSlot]), quantized_jobs(dst->op_params[kCounterSlot + 1]);
    std::atomic_ref<int32_t> next(dst->op_params[kCounterSlot + 2]), finished(dst->op_params[kCounterSlot + 3]);
    const int64_t quantize_jobs = (rows + kQuantizeRows - 1) / kQuantizeRows;
    for (int64_t job = next_quantize.fetch_add(1, std::memory_order_relaxed); job < quantize_jobs;
         job = next_quantize.fetch_add(1, std::memory_order_relaxed)) {
        quantize(x, job * kQuantizeRows, std::min(rows, (job + 1) * kQuantizeRows), quantized);
        quantized_jobs.fetch_add(1, std::memory_order_release);
    }
    for (int spins = 0; quantized_jobs.load(std::memory_order_acquire) < quantize_jobs; ++spins) {
        if (spins < 4096) {
            _mm_pause();
        } else {
            std::this_thread::yield();  // the thread we wait for may be off the CPU
        }
    }
    const int64_t panels = out / kPanelRows;
    const int64_t tiles = (rows + kTileRows - 1) / kTileRows;
    const int64_t row_groups = std::clamp<int64_t>((2 * nth + panels - 1) / panels, 1, tiles);
    const int64_t group_rows = (tiles + row_groups - 1) / row_groups * kTileRows;
    const int64_t jobs = panels * row_groups;
    const auto* weights = static_cast<const uint8_t*>(w->data);
    const auto* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const auto* xs = reinterpret_cast<const uint8_t*>(quantized);
    const size_t x_stride = blocks * sizeof(ActivationBlock);
    const size_t y_stride = static_cast<size_t>(out);
    for (int64_t job = next.fetch_add(1, std::memory_order_relaxed); job < jobs;
         job = next.fetch_add(1, std::memory_order_relaxed)) {
        const int64_t p = job % panels;
        const int64_t r0 = job / panels * group_rows, r1 = std::min(rows, r0 + group_rows);
        if (r0 >= r1) continue;
        const uint8_t* panel = weights + p * blocks * kPanelBlockBytes;
        for (int64_t b0 = 0; b0 < blocks; b0 += kPassBlocks) {
            const int64_t slice = std::min(kPassBlocks, blocks - b0);
            const bool last = b0 + slice == blocks;
            detail::for_each_even_tile(r0, r1, kTileRows, [&](int64_t r, int n) {
                kTiles[n](panel + b0 * kPanelBlockBytes, xs + r * x_stride + b0 * sizeof(ActivationBlock), x_stride,
                          ys + r * y_stride + p * kPanelRows, y_stride, slice, b0 == 0,
                          last && bias != nullptr ? bias + p * kPanelRows : nullptr);
            });
        }
    }
    if (finished.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
        next_quantize.store(0, std::memory_order_relaxed);
        quantized_jobs.store(0, std::memory_order_relaxed);
        next.store(0, std::memory_order_relaxed);
        finished.store(0, std::memory_order_relaxed);
    }
}

#else

void compute(ggml_tensor*, int, int, void*) { GGML_ABORT("packed Q8_0 products need x86-64"); }

#endif

}  // namespace

bool packed_q8_products_supported() {
#if defined(__x86_64__)
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vnni");
    return supported;
#else
    return false;
#endif
}

bool can_pack_q8_matrix(const ggml_tensor* weight, int64_t depth) {
    return packed_q8_products_supported() && weight != nullptr && weight->type == GGML_TYPE_Q8_0 && depth > 0 &&
           depth % kBlock == 0 && ggml_nelements(weight) % (depth * kPanelRows) == 0 && ggml_is_contiguous(weight) &&
           weight->buffer != nullptr && ggml_backend_buffer_is_host(weight->buffer);
}

void pack_q8_matrix(ggml_tensor* weight, int64_t depth) {
    GGML_ASSERT(can_pack_q8_matrix(weight, depth));
    // An ordinary block: an F16 scale, then 32 signed values.
    constexpr size_t kRowBlockBytes = sizeof(ggml_fp16_t) + kBlock;
    const int64_t blocks = depth / kBlock, out = ggml_nelements(weight) / depth;
    auto* data = static_cast<uint8_t*>(weight->data);
    const std::vector<uint8_t> rows(data, data + ggml_nbytes(weight));
    for (int64_t p = 0; p < out / kPanelRows; ++p) {
        for (int64_t b = 0; b < blocks; ++b) {
            uint8_t* block = data + (p * blocks + b) * kPanelBlockBytes;
            for (int64_t r = 0; r < kPanelRows; ++r) {
                const uint8_t* source = rows.data() + ((p * kPanelRows + r) * blocks + b) * kRowBlockBytes;
                std::memcpy(block + r * sizeof(ggml_fp16_t), source, sizeof(ggml_fp16_t));
                for (int64_t i = 0; i < kBlock; ++i) {
                    const auto value = static_cast<int8_t>(source[sizeof(ggml_fp16_t) + i]);
                    block[kScaleBytes + (i / 4 * kPanelRows + r) * 4 + i % 4] = static_cast<uint8_t>(value + 128);
                }
            }
        }
    }
}

ggml_tensor* packed_q8_product(ggml_context* ctx, ggml_tensor* packed, ggml_tensor* x, ggml_tensor* bias) {
    GGML_ASSERT(x->ne[0] % kBlock == 0 && ggml_nelements(packed) % (x->ne[0] * kPanelRows) == 0);
    const int64_t out = ggml_nelements(packed) / x->ne[0];
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    if (x->nb[0] != sizeof(float)) x = ggml_cont(ctx, x);
    if (bias != nullptr) {
        GGML_ASSERT(ggml_nelements(bias) == out);
        if (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias)) {
            bias = ggml_cont(ctx, ggml_cast(ctx, bias, GGML_TYPE_F32));
        }
    }
    // The node holds the outputs, then the quantised activations; the
    // caller sees the outputs.
    const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
    const auto quantized_floats = static_cast<int64_t>(x->ne[0] / kBlock * sizeof(ActivationBlock) / sizeof(float));
    ggml_tensor* args[] = {packed, x, bias};
    ggml_tensor* node = ggml_custom_4d(ctx, GGML_TYPE_F32, (out + quantized_floats) * rows, 1, 1, 1, args,
                                       bias != nullptr ? 3 : 2, compute, GGML_N_TASKS_MAX, nullptr);
    const size_t row = static_cast<size_t>(out) * sizeof(float);
    return ggml_view_4d(ctx, node, out, x->ne[1], x->ne[2], x->ne[3], row, row * x->ne[1], row * x->ne[1] * x->ne[2], 0);
}

}  // namespace ggml_runtime
