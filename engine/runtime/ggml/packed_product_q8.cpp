#include "runtime/ggml/packed_product_q8.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <ggml-backend.h>

#include "runtime/ggml/custom_ops.h"
#include "runtime/ggml/simd.h"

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
// Activation rows per quantisation job.
constexpr int64_t kQuantizeRows = 4;

using TileFn = void (*)(const uint8_t*, int, const uint8_t*, size_t, float*, size_t, int64_t, bool, const float*);
using QuantizeFn = void (*)(const float*, int64_t, ActivationBlock*);
using FinishFn = void (*)(float*, size_t, const float*, int, ProductEpilogue::Activation, float);

// One path's kernels: tiles[n] for n activation rows, n <= tile_rows, each
// covering part_rows rows of a panel.
struct Q8Kernels {
    const TileFn* tiles;
    int tile_rows;
    int part_rows;
    QuantizeFn quantize;
    FinishFn finish;
};

// The activation row r of x (any layout with contiguous rows).
const float* activation_row(const ggml_tensor* x, int64_t r) {
    const int64_t i1 = r % x->ne[1], i2 = r / x->ne[1] % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
    return reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] + i2 * x->nb[2] +
                                          i3 * x->nb[3]);
}

#if defined(__x86_64__)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

TESSARO_SIMD_BEGIN(TESSARO_SIMD_AVX512, "avx512vnni")
namespace avx512 {

using V = simd::Avx512;

// Quantises one activation row of `blocks` blocks of 32 values.
void quantize(const float* row, int64_t blocks, ActivationBlock* out) {
    for (int64_t b = 0; b < blocks; ++b) {
        const __m512 v0 = _mm512_loadu_ps(row + b * kBlock), v1 = _mm512_loadu_ps(row + b * kBlock + 16);
        const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(v0), _mm512_abs_ps(v1)));
        const __m512 inverse = _mm512_set1_ps(amax != 0.0f ? 127.0f / amax : 0.0f);
        const __m512i q0 =
            _mm512_cvt_roundps_epi32(_mm512_mul_ps(v0, inverse), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m512i q1 =
            _mm512_cvt_roundps_epi32(_mm512_mul_ps(v1, inverse), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        out[b].scale = amax / 127.0f;
        out[b].correction = -128 * _mm512_reduce_add_epi32(_mm512_add_epi32(q0, q1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[b].values), _mm512_cvtepi32_epi8(q0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[b].values + 16), _mm512_cvtepi32_epi8(q1));
    }
}

// vpdpbusd on 512-bit registers: 6 rows x (2 integer + 2 float
// accumulators), two weight vectors, two scale vectors and a broadcast fit
// the 32 registers.
struct D {
    using I = __m512i;
    static constexpr int kTileRows = 6;
    static I start(int32_t correction) { return _mm512_set1_epi32(correction); }
    static I load(const uint8_t* p) { return _mm512_loadu_si512(p); }
    static I dot(I sums, I w, int32_t four) { return _mm512_dpbusd_epi32(sums, w, _mm512_set1_epi32(four)); }
    static V::F to_float(I sums) { return _mm512_cvtepi32_ps(sums); }
};

#include "runtime/ggml/packed_product_q8_tiles.inc"

constexpr Q8Kernels kKernels{kTiles.data(), D::kTileRows, kPartRows, quantize, finish<kPartRows>};

}  // namespace avx512
TESSARO_SIMD_END

TESSARO_SIMD_BEGIN(TESSARO_SIMD_AVX2)
namespace avx2 {

using V = simd::Avx2;

// As avx512::quantize, in 8-lane vectors: the same scale, the same rounding
// (to nearest, ties to even, whatever the rounding mode), the same bytes.
void quantize(const float* row, int64_t blocks, ActivationBlock* out) {
    for (int64_t b = 0; b < blocks; ++b) {
        __m256 v[4];
        __m256 top = V::zero();
        for (int i = 0; i < 4; ++i) {
            v[i] = V::load(row + b * kBlock + 8 * i);
            top = V::max(top, V::abs(v[i]));
        }
        const float amax = V::reduce_max(top);
        const __m256 inverse = V::set1(amax != 0.0f ? 127.0f / amax : 0.0f);
        __m256i q[4];
        for (int i = 0; i < 4; ++i) {
            q[i] = _mm256_cvttps_epi32(
                _mm256_round_ps(V::mul(v[i], inverse), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        }
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(q[0], q[1]), _mm256_add_epi32(q[2], q[3]));
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
        out[b].scale = amax / 127.0f;
        out[b].correction = -128 * _mm_cvtsi128_si32(s);
        // Packing interleaves the 128-bit halves: q0[0..3] q1[0..3] q2[0..3]
        // q3[0..3] | q0[4..7] ...; the dword permutation puts the values
        // back in order. |q| <= 127, so nothing saturates.
        const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[b].values),
                            _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    }
}

// vpmaddubsw on the signed weights (see the header): |w| times x with w's
// sign, pairs summed in int16, then pairs of pairs widened by vpmaddwd.
// The signed weights and their magnitudes take four registers, so tiles are
// of 2 rows: 2 x (2 integer + 2 float accumulators) beside them.
struct D {
    struct Weights {
        __m256i sign, magnitude;
    };
    using I = __m256i;
    static constexpr int kTileRows = 2;
    static I start(int32_t) { return _mm256_setzero_si256(); }
    static Weights load(const uint8_t* p) {
        const __m256i w = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                           _mm256_set1_epi8(static_cast<char>(0x80)));
        return {w, _mm256_abs_epi8(w)};
    }
    static I dot(I sums, const Weights& w, int32_t four) {
        const __m256i pairs = _mm256_maddubs_epi16(w.magnitude, _mm256_sign_epi8(_mm256_set1_epi32(four), w.sign));
        sums = _mm256_add_epi32(sums, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
        // Kept in order: regrouped into a tree of partial sums (integer
        // addition allows it), the eight groups' sums outgrow the registers.
        asm("" : "+x"(sums));
        return sums;
    }
    static V::F to_float(I sums) { return _mm256_cvtepi32_ps(sums); }
};

#include "runtime/ggml/packed_product_q8_tiles.inc"

constexpr Q8Kernels kKernels{kTiles.data(), D::kTileRows, kPartRows, quantize, finish<kPartRows>};

}  // namespace avx2
TESSARO_SIMD_END

TESSARO_SIMD_BEGIN(TESSARO_SIMD_AVX2, "avxvnni")
namespace avx_vnni {

using V = simd::Avx2;

// vpdpbusd on 256-bit registers (AVX-VNNI's VEX form): 3 rows x (2 integer
// + 2 float accumulators), two weight vectors and a broadcast fit the 16
// registers.
struct D {
    using I = __m256i;
    static constexpr int kTileRows = 3;
    static I start(int32_t correction) { return _mm256_set1_epi32(correction); }
    static I load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static I dot(I sums, I w, int32_t four) { return _mm256_dpbusd_avx_epi32(sums, w, _mm256_set1_epi32(four)); }
    static V::F to_float(I sums) { return _mm256_cvtepi32_ps(sums); }
};

#include "runtime/ggml/packed_product_q8_tiles.inc"

constexpr Q8Kernels kKernels{kTiles.data(), D::kTileRows, kPartRows, avx2::quantize, finish<kPartRows>};

}  // namespace avx_vnni
TESSARO_SIMD_END

#pragma GCC diagnostic pop

// The AVX-512 path takes the 256-bit kernels on a CPU without AVX-512 VNNI.
const Q8Kernels& kernels_for(CpuPath path) {
    switch (path) {
    case CpuPath::Generic: break;
    case CpuPath::Avx2: return avx2::kKernels;
    case CpuPath::AvxVnni: return avx_vnni::kKernels;
    case CpuPath::Avx512:
        if (cpu_has_avx512_vnni()) return avx512::kKernels;
        return cpu_runs(CpuPath::AvxVnni) ? avx_vnni::kKernels : avx2::kKernels;
    }
    throw std::invalid_argument("packed products need the AVX2 or AVX-512 path");
}

inline void pause() { _mm_pause(); }

#else

const Q8Kernels& kernels_for(CpuPath) { throw std::invalid_argument("packed products need x86-64"); }

inline void pause() {}

#endif

struct ProductOp {
    // The next quantisation job, the quantisation jobs done, the next
    // product job, the threads finished.
    std::atomic<int32_t> next_quantize{0}, quantized{0}, next{0}, finished{0};
    const Q8Kernels* kernels = nullptr;
    ProductEpilogue::Activation activation = ProductEpilogue::Activation::None;
    float scale = 1.0f;
};

// One node, so one barrier between graph operations, as ggml's own Q8_0
// product has: the threads first quantise the activations, a few rows at a
// time, into the space past the outputs; each waits only for quantisation
// jobs other threads have taken, not for threads still on their way. Then
// the product's jobs as in the F16 product (detail::ProductJobs). The last
// thread out resets the counters for the next run.
void compute(ggml_tensor* dst, int, int nth, void* userdata) {
    auto& op = *static_cast<ProductOp*>(userdata);
    const Q8Kernels& k = *op.kernels;
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const int64_t blocks = x->ne[0] / kBlock, out = ggml_nelements(w) / x->ne[0];
    const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
    auto* ys = static_cast<float*>(dst->data);
    auto* quantized = reinterpret_cast<ActivationBlock*>(ys + out * rows);
    const int64_t quantize_jobs = (rows + kQuantizeRows - 1) / kQuantizeRows;
    for (int64_t job = op.next_quantize.fetch_add(1, std::memory_order_relaxed); job < quantize_jobs;
         job = op.next_quantize.fetch_add(1, std::memory_order_relaxed)) {
        for (int64_t r = job * kQuantizeRows; r < std::min(rows, (job + 1) * kQuantizeRows); ++r) {
            k.quantize(activation_row(x, r), blocks, quantized + r * blocks);
        }
        op.quantized.fetch_add(1, std::memory_order_release);
    }
    for (int spins = 0; op.quantized.load(std::memory_order_acquire) < quantize_jobs; ++spins) {
        if (spins < 4096) {
            pause();
        } else {
            std::this_thread::yield();  // the thread we wait for may be off the CPU
        }
    }
    const detail::ProductJobs jobs(out, rows, k.tile_rows, nth);
    const auto* weights = static_cast<const uint8_t*>(w->data);
    const auto* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const auto* residual = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
    const bool epilogue =
        op.activation != ProductEpilogue::Activation::None || residual != nullptr || op.scale != 1.0f;
    const auto* xs = reinterpret_cast<const uint8_t*>(quantized);
    const size_t x_stride = blocks * sizeof(ActivationBlock);
    const size_t y_stride = static_cast<size_t>(out);
    for (int64_t job = op.next.fetch_add(1, std::memory_order_relaxed); job < jobs.count;
         job = op.next.fetch_add(1, std::memory_order_relaxed)) {
        const int64_t p = jobs.panel(job), r0 = jobs.first(job), r1 = jobs.end(job);
        if (r0 >= r1) continue;
        const uint8_t* panel = weights + p * blocks * kPanelBlockBytes;
        for (int64_t b0 = 0; b0 < blocks; b0 += kPassBlocks) {
            const int64_t slice = std::min(kPassBlocks, blocks - b0);
            const bool last = b0 + slice == blocks;
            for_each_even_tile(r0, r1, k.tile_rows, [&](int64_t r, int n) {
                for (int part = 0; part < kPanelRows; part += k.part_rows) {
                    const int64_t o = p * kPanelRows + part;
                    float* y = ys + r * y_stride + o;
                    k.tiles[n](panel + b0 * kPanelBlockBytes, part, xs + r * x_stride + b0 * sizeof(ActivationBlock),
                               x_stride, y, y_stride, slice, b0 == 0, last && bias != nullptr ? bias + o : nullptr);
                    if (last && epilogue) {
                        k.finish(y, y_stride, residual != nullptr ? residual + (y - ys) : nullptr, n, op.activation,
                                 op.scale);
                    }
                }
            });
        }
    }
    if (op.finished.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
        op.next_quantize.store(0, std::memory_order_relaxed);
        op.quantized.store(0, std::memory_order_relaxed);
        op.next.store(0, std::memory_order_relaxed);
        op.finished.store(0, std::memory_order_relaxed);
    }
}

}  // namespace

bool can_pack_q8_matrix(const ggml_tensor* weight, int64_t depth) {
    return weight != nullptr && weight->type == GGML_TYPE_Q8_0 && depth > 0 && depth % kBlock == 0 &&
           ggml_nelements(weight) % (depth * kPanelRows) == 0 && ggml_is_contiguous(weight) &&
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

ggml_tensor* packed_q8_product(ggml_context* ctx, CpuPath path, ggml_tensor* packed, ggml_tensor* x, ggml_tensor* bias,
                               const ProductEpilogue& epilogue) {
    GGML_ASSERT(x->ne[0] % kBlock == 0 && ggml_nelements(packed) % (x->ne[0] * kPanelRows) == 0);
    const Q8Kernels& kernels = kernels_for(path);
    const int64_t out = ggml_nelements(packed) / x->ne[0];
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    if (x->nb[0] != sizeof(float)) x = ggml_cont(ctx, x);
    const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
    GGML_ASSERT(bias == nullptr || ggml_nelements(bias) == out);
    GGML_ASSERT(epilogue.residual == nullptr || ggml_nelements(epilogue.residual) == out * rows);
    bias = as_f32(ctx, bias);
    ggml_tensor* residual = as_f32(ctx, epilogue.residual);
    auto* op = make_op_state<ProductOp>(ctx);
    op->kernels = &kernels;
    op->activation = epilogue.activation;
    op->scale = epilogue.scale;
    // The node holds the outputs, then the quantised activations; the
    // caller sees the outputs.
    const auto quantized_floats = static_cast<int64_t>(x->ne[0] / kBlock * sizeof(ActivationBlock) / sizeof(float));
    ggml_tensor* args[] = {packed, x, bias, residual};
    const int n_args = residual != nullptr ? 4 : bias != nullptr ? 3 : 2;
    ggml_tensor* node = ggml_custom_4d(ctx, GGML_TYPE_F32, (out + quantized_floats) * rows, 1, 1, 1, args, n_args,
                                       compute, GGML_N_TASKS_MAX, op);
    ggml_set_name(node, "packed_q8_product");
    const size_t row = static_cast<size_t>(out) * sizeof(float);
    return ggml_view_4d(ctx, node, out, x->ne[1], x->ne[2], x->ne[3], row, row * x->ne[1], row * x->ne[1] * x->ne[2], 0);
}

bool is_packed_q8_product(const ggml_tensor* node) { return custom_op_function(node) == compute; }

}  // namespace ggml_runtime
