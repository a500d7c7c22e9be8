#include "runtime/ggml/packed_product_q8.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <stdexcept>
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

// Blocks per pass over a panel for the kernels that read it directly: the
// slice (16 x 1088 bytes) stays in the first-level cache while every
// activation tile reads it.
constexpr int64_t kPassBlocks = 16;
// Activation rows per quantisation job.
constexpr int64_t kQuantizeRows = 4;

using TileFn = void (*)(const uint8_t*, int, const uint8_t*, size_t, float*, size_t, int64_t, bool, const float*);
using QuantizeFn = void (*)(const float*, int64_t, uint8_t*);
using PrepareFn = void (*)(const uint8_t*, int64_t, uint8_t*);
using FinishFn = void (*)(float*, size_t, const float*, int, ProductEpilogue::Activation, float);

// One path's kernels: tiles[n] for n activation rows, n <= tile_rows, each
// covering part_rows rows of a panel, in passes of pass_blocks blocks.
// quantize writes an activation row as blocks of block_bytes. Where prepare
// is given, each pass of a panel is first re-laid by it into the thread's
// scratch, and the tiles read that instead (run_prepared). Kernels without
// full_range cannot take a weight value of -128.
struct Q8Kernels {
    bool full_range;
    const TileFn* tiles;
    int tile_rows;
    int part_rows;
    int64_t pass_blocks;
    size_t block_bytes;
    QuantizeFn quantize;
    PrepareFn prepare;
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
void quantize(const float* row, int64_t blocks, uint8_t* bytes) {
    auto* out = reinterpret_cast<ActivationBlock*>(bytes);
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

constexpr Q8Kernels kKernels{true,        kTiles.data(), D::kTileRows, kPartRows,
                             kPassBlocks, sizeof(ActivationBlock), quantize, nullptr, finish<kPartRows>};

}  // namespace avx512
TESSARO_SIMD_END

TESSARO_SIMD_BEGIN(TESSARO_SIMD_AVX2)
namespace avx2 {

using V = simd::Avx2;

// One block of 32 values quantised as avx512::quantize does, in 8-lane
// vectors: the same scale (returned), the same rounding (to nearest, ties to
// even, whatever the rounding mode), the same bytes (returned in order);
// `sum` gets the values' sums in its lanes.
__m256i quantize_block(const float* x, float& scale, __m256i& sum) {
    __m256 v[4];
    __m256 top = V::zero();
    for (int i = 0; i < 4; ++i) {
        v[i] = V::load(x + 8 * i);
        top = V::max(top, V::abs(v[i]));
    }
    const float amax = V::reduce_max(top);
    const __m256 inverse = V::set1(amax != 0.0f ? 127.0f / amax : 0.0f);
    __m256i q[4];
    for (int i = 0; i < 4; ++i) {
        q[i] = _mm256_cvttps_epi32(_mm256_round_ps(V::mul(v[i], inverse), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    sum = _mm256_add_epi32(_mm256_add_epi32(q[0], q[1]), _mm256_add_epi32(q[2], q[3]));
    scale = amax / 127.0f;
    // Packing interleaves the 128-bit halves: q0[0..3] q1[0..3] q2[0..3]
    // q3[0..3] | q0[4..7] ...; the dword permutation puts the values back in
    // order. |q| <= 127, so nothing saturates.
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The blocks the AVX-VNNI kernels read.
void quantize(const float* row, int64_t blocks, uint8_t* bytes) {
    auto* out = reinterpret_cast<ActivationBlock*>(bytes);
    for (int64_t b = 0; b < blocks; ++b) {
        __m256i sum;
        const __m256i values = quantize_block(row + b * kBlock, out[b].scale, sum);
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
        out[b].correction = -128 * _mm_cvtsi128_si32(s);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[b].values), values);
    }
}

// The plain AVX2 kernels multiply with vpmaddubsw, unsigned bytes by signed
// ones into pairs of int16 sums, and widen the pairs with vpmaddwd. Offset
// activations would saturate the pairs (2 x 255 x 127 > 32767), so the
// unsigned operand is |x| and the signed one the weights, with the signs of
// x folded in. A step then costs two multiplies and an add per 32 products,
// as few as a kernel on offset operands spends (one that risks those
// saturated pairs), and no sign instruction beside them: on CPUs that run
// vpsignb on the multiplier's ports that would take a third of the step.
// The block sums are exact, the same as the other kernels'.
//
// The signs: for a pair of columns (x0, x1), x0 w0 + x1 w1 = s0 (|x0| w0 +
// |x1| (s0 s1 w1)), s = the sign of x. So a group of four columns, two
// pairs, reads one of four forms of the weights, w1 and w3 each negated or
// not as s0 s1 and s2 s3 say, and vpmaddwd takes s0 and s2 in place of its
// ones. The four forms are made once per pass of a panel for all activation
// rows. A weight of -128 has no negation in a byte: such a matrix is not
// packed for these kernels (can_pack_q8_matrix), and ggml's own product
// takes it.
//
// An activation block for them: its scale, |x|, and for each group of four
// columns what its signs choose, decoded once at quantisation rather than
// in every tile that reads the row: vpmaddwd's pair of int16 multipliers
// s0, s2, and the byte offset of the group's form of the weights.
struct SignedBlock {
    float scale;
    uint8_t magnitudes[kBlock];
    int32_t signs[kBlock / 4];
    uint16_t forms[kBlock / 4];
};
static_assert(sizeof(SignedBlock) == 84);

// A prepared block of a panel: the 32 scales as F32, then the four forms of
// its groups of four columns, each as the panel lays them out.
constexpr size_t kFormBytes = kPanelRows * kBlock;
constexpr size_t kPreparedScaleBytes = kPanelRows * sizeof(float);
constexpr size_t kPreparedBlockBytes = kPreparedScaleBytes + 4 * kFormBytes;
// Blocks per pass: the prepared slice (2 x 4224 bytes) stays in the
// first-level cache beside the job's sums (run_prepared).
constexpr int64_t kPreparedPassBlocks = 2;

// For the four sign bits n of a group: the byte offset of its form of the
// weights, and s0, s2 as vpmaddwd's pair of int16 multipliers.
constexpr std::array<int32_t, 16> kFormOffsets = [] {
    std::array<int32_t, 16> out{};
    for (uint32_t n = 0; n < 16; ++n) {
        const uint32_t form = ((n ^ n >> 1) & 1) | ((n >> 2 ^ n >> 3) & 1) << 1;
        out[n] = static_cast<int32_t>(form * kFormBytes);
    }
    return out;
}();
constexpr std::array<int32_t, 16> kLeadingSigns = [] {
    std::array<int32_t, 16> out{};
    for (uint32_t n = 0; n < 16; ++n) {
        out[n] = static_cast<int32_t>(((n & 1) != 0 ? 0xffffu : 1u) | ((n & 4) != 0 ? 0xffff0000u : 0x10000u));
    }
    return out;
}();

void quantize_signed(const float* row, int64_t blocks, uint8_t* bytes) {
    auto* out = reinterpret_cast<SignedBlock*>(bytes);
    for (int64_t b = 0; b < blocks; ++b) {
        __m256i sum;
        const __m256i values = quantize_block(row + b * kBlock, out[b].scale, sum);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[b].magnitudes), _mm256_abs_epi8(values));
        const auto negative = static_cast<uint32_t>(_mm256_movemask_epi8(values));
        for (int g = 0; g < kBlock / 4; ++g) {
            const uint32_t n = negative >> (4 * g) & 15;
            out[b].signs[g] = kLeadingSigns[n];
            out[b].forms[g] = static_cast<uint16_t>(kFormOffsets[n]);
        }
    }
}

void prepare(const uint8_t* panel, int64_t blocks, uint8_t* prepared) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    // vpsignb's sign sources: negate byte 1, byte 3, or both of each row's four.
    const __m256i second = _mm256_set1_epi32(0x0101ff01), fourth = _mm256_set1_epi32(0xff010101),
                  both = _mm256_set1_epi32(static_cast<int>(0xff01ff01));
    for (int64_t b = 0; b < blocks; ++b) {
        const uint8_t* block = panel + b * kPanelBlockBytes;
        uint8_t* out = prepared + b * kPreparedBlockBytes;
        const auto* scales = reinterpret_cast<const ggml_fp16_t*>(block);
        for (int64_t v = 0; v < kPanelRows; v += V::kLanes) {
            V::store(reinterpret_cast<float*>(out) + v, V::load_f16(scales + v));
        }
        for (size_t i = 0; i < kFormBytes; i += 32) {
            const __m256i w =
                _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + kScaleBytes + i)), flip);
            auto* form = reinterpret_cast<__m256i*>(out + kPreparedScaleBytes + i);
            _mm256_storeu_si256(form, w);
            _mm256_storeu_si256(form + kFormBytes / 32, _mm256_sign_epi8(w, second));
            _mm256_storeu_si256(form + 2 * kFormBytes / 32, _mm256_sign_epi8(w, fourth));
            _mm256_storeu_si256(form + 3 * kFormBytes / 32, _mm256_sign_epi8(w, both));
        }
    }
}

// Rows per tile: 3 x 4 integer accumulators (a whole panel), |x|, the signs
// and the step's sum fill 15 of the 16 registers. The F32 sums live in
// memory (run_prepared keeps them in the first-level cache), updated once
// per block.
constexpr int kTileRows = 3;
constexpr int kPartRows = kPanelRows;

// y[j][0..32) (+)= the product of `blocks` prepared blocks of a panel with
// the activation rows j < NR. No bias: run_prepared adds it with the sums.
template <int NR>
void tile(const uint8_t* prepared, int, const uint8_t* x, size_t x_stride, float* y, size_t y_stride, int64_t blocks,
          bool first, const float*) {
    constexpr int kVectors = kPanelRows / V::kLanes;
    for (int64_t b = 0; b < blocks; ++b) {
        const uint8_t* block = prepared + b * kPreparedBlockBytes;
        const auto row = [&](int j) -> const SignedBlock& {
            return *reinterpret_cast<const SignedBlock*>(x + j * x_stride + b * sizeof(SignedBlock));
        };
        __m256i sums[NR][kVectors];
#pragma GCC unroll 3
        for (int j = 0; j < NR; ++j) {
            for (int v = 0; v < kVectors; ++v) sums[j][v] = _mm256_setzero_si256();
        }
#pragma GCC unroll 8
        for (int g = 0; g < kBlock / 4; ++g) {
            const uint8_t* group = block + kPreparedScaleBytes + g * 4 * kPanelRows;
#pragma GCC unroll 3
            for (int j = 0; j < NR; ++j) {
                const SignedBlock& a = row(j);
                int32_t magnitudes;
                std::memcpy(&magnitudes, a.magnitudes + 4 * g, sizeof magnitudes);
                const __m256i m = _mm256_set1_epi32(magnitudes), s = _mm256_set1_epi32(a.signs[g]);
                const auto* w = reinterpret_cast<const __m256i*>(group + a.forms[g]);
#pragma GCC unroll 4
                for (int v = 0; v < kVectors; ++v) {
                    __m256i t = _mm256_add_epi32(sums[j][v],
                                                 _mm256_madd_epi16(_mm256_maddubs_epi16(m, _mm256_loadu_si256(w + v)), s));
                    // Kept in order: regrouped into a tree of partial sums
                    // (integer addition allows it), the eight groups' sums
                    // outgrow the registers.
                    asm("" : "+x"(t));
                    sums[j][v] = t;
                }
            }
        }
        const auto* scales = reinterpret_cast<const float*>(block);
        const bool store = first && b == 0;
        __m256 row_scales[NR];
#pragma GCC unroll 3
        for (int j = 0; j < NR; ++j) row_scales[j] = V::set1(row(j).scale);
#pragma GCC unroll 4
        for (int v = 0; v < kVectors; ++v) {
#pragma GCC unroll 3
            for (int j = 0; j < NR; ++j) {
                float* out = y + j * y_stride + v * V::kLanes;
                const __m256 p = V::mul(_mm256_cvtepi32_ps(sums[j][v]), V::load(scales + v * V::kLanes));
                V::store(out, store ? V::mul(p, row_scales[j]) : V::fmadd(p, row_scales[j], V::load(out)));
            }
        }
    }
}

template <size_t... I>
constexpr std::array<TileFn, sizeof...(I) + 1> tiles_up_to(std::index_sequence<I...>) {
    return {nullptr, tile<static_cast<int>(I) + 1>...};
}

#include "runtime/ggml/product_epilogue.inc"

constexpr auto kTiles = tiles_up_to(std::make_index_sequence<kTileRows>());
constexpr Q8Kernels kKernels{false,      kTiles.data(), kTileRows,       kPartRows, kPreparedPassBlocks,
                             sizeof(SignedBlock), quantize_signed, prepare, finish<kPartRows>};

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

constexpr Q8Kernels kKernels{true,        kTiles.data(), D::kTileRows, kPartRows,
                             kPassBlocks, sizeof(ActivationBlock), avx2::quantize, nullptr, finish<kPartRows>};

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

constexpr size_t kScratchBytes = avx2::kPreparedPassBlocks * avx2::kPreparedBlockBytes;
// Rows of one job of the preparing kernels: their sums (16 KB) stay in the
// first-level cache beside the prepared pass.
constexpr int64_t kMaxPreparedJobRows = 42 * avx2::kTileRows;

#else

const Q8Kernels& kernels_for(CpuPath) { throw std::invalid_argument("packed products need x86-64"); }

constexpr size_t kScratchBytes = 1;
constexpr int64_t kMaxPreparedJobRows = 1;

#endif

struct ProductOp {
    // The next quantisation job, the quantisation jobs done, the next
    // product job, the threads finished.
    std::atomic<int32_t> next_quantize{0}, quantized{0}, next{0}, finished{0};
    const Q8Kernels* kernels = nullptr;
    ProductEpilogue::Activation activation = ProductEpilogue::Activation::None;
    float scale = 1.0f;
};

// What every job of one run of the product reads and writes.
struct ProductRun {
    const Q8Kernels& k;
    const uint8_t* weights;
    int64_t blocks;
    const uint8_t* quantized;
    size_t x_stride;
    float* ys;
    size_t y_stride;
    const float* bias;
    const float* residual;
    ProductEpilogue::Activation activation;
    float scale;

    bool epilogue() const {
        return activation != ProductEpilogue::Activation::None || residual != nullptr || scale != 1.0f;
    }
};

// Rows [r0, r1) of panel p for the kernels that read the panel directly,
// in passes: each tile adds a pass to its outputs in y.
void run_direct(const ProductRun& run, int64_t p, int64_t r0, int64_t r1) {
    const Q8Kernels& k = run.k;
    const uint8_t* panel = run.weights + p * run.blocks * kPanelBlockBytes;
    for (int64_t b0 = 0; b0 < run.blocks; b0 += k.pass_blocks) {
        const int64_t slice = std::min(k.pass_blocks, run.blocks - b0);
        const bool last = b0 + slice == run.blocks;
        for_each_even_tile(r0, r1, k.tile_rows, [&](int64_t r, int n) {
            for (int part = 0; part < kPanelRows; part += k.part_rows) {
                const int64_t o = p * kPanelRows + part;
                float* y = run.ys + r * run.y_stride + o;
                k.tiles[n](panel + b0 * kPanelBlockBytes, part, run.quantized + r * run.x_stride + b0 * k.block_bytes,
                           run.x_stride, y, run.y_stride, slice, b0 == 0,
                           last && run.bias != nullptr ? run.bias + o : nullptr);
                if (last && run.epilogue()) {
                    k.finish(y, run.y_stride, run.residual != nullptr ? run.residual + (y - run.ys) : nullptr, n,
                             run.activation, run.scale);
                }
            }
        });
    }
}

// Rows [r0, r1) of panel p for the kernels that prepare each pass of it: the
// tiles add the passes to sums of the whole job, kept apart from y (whose
// rows of one panel all fall into the same few cache sets) and in the
// first-level cache with the prepared pass; the next tile's activations
// and the next pass's weights are asked for ahead. y gets the sums, the
// bias and the epilogue at the end.
void run_prepared(const ProductRun& run, int64_t p, int64_t r0, int64_t r1) {
    const Q8Kernels& k = run.k;
    alignas(64) uint8_t prepared[kScratchBytes];
    alignas(64) float sums[kMaxPreparedJobRows * kPanelRows];
    const uint8_t* panel = run.weights + p * run.blocks * kPanelBlockBytes;
    const int64_t tiles = (r1 - r0 + k.tile_rows - 1) / k.tile_rows;
    for (int64_t b0 = 0; b0 < run.blocks; b0 += k.pass_blocks) {
        const int64_t slice = std::min(k.pass_blocks, run.blocks - b0);
        k.prepare(panel + b0 * kPanelBlockBytes, slice, prepared);
        SpreadPrefetch next_pass(
            panel + (b0 + slice) * kPanelBlockBytes,
            static_cast<size_t>(std::min(k.pass_blocks, run.blocks - b0 - slice)) * kPanelBlockBytes, tiles);
        for_each_even_tile(r0, r1, k.tile_rows, [&](int64_t r, int n) {
            for (int64_t j = r + n; j < std::min(r1, r + n + k.tile_rows); ++j) {
                prefetch_range(run.quantized + j * run.x_stride + b0 * k.block_bytes, slice * k.block_bytes);
            }
            next_pass.next();
            k.tiles[n](prepared, 0, run.quantized + r * run.x_stride + b0 * k.block_bytes, run.x_stride,
                       sums + (r - r0) * kPanelRows, kPanelRows, slice, b0 == 0, nullptr);
        });
    }
    const int64_t o = p * kPanelRows;
    for (int64_t r = r0; r < r1; ++r) {
        const float* s = sums + (r - r0) * kPanelRows;
        float* y = run.ys + r * run.y_stride + o;
        for (int64_t i = 0; i < kPanelRows; ++i) y[i] = run.bias != nullptr ? s[i] + run.bias[o + i] : s[i];
    }
    if (run.epilogue()) {
        float* y = run.ys + r0 * run.y_stride + o;
        k.finish(y, run.y_stride, run.residual != nullptr ? run.residual + (y - run.ys) : nullptr,
                 static_cast<int>(r1 - r0), run.activation, run.scale);
    }
}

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
    auto* quantized = reinterpret_cast<uint8_t*>(ys + out * rows);
    const size_t x_stride = blocks * k.block_bytes;
    const int64_t quantize_jobs = (rows + kQuantizeRows - 1) / kQuantizeRows;
    for (int64_t job = op.next_quantize.fetch_add(1, std::memory_order_relaxed); job < quantize_jobs;
         job = op.next_quantize.fetch_add(1, std::memory_order_relaxed)) {
        for (int64_t r = job * kQuantizeRows; r < std::min(rows, (job + 1) * kQuantizeRows); ++r) {
            k.quantize(activation_row(x, r), blocks, quantized + r * x_stride);
        }
        op.quantized.fetch_add(1, std::memory_order_release);
    }
    wait_for_jobs(op.quantized, quantize_jobs);
    const detail::ProductJobs jobs(out, rows, k.tile_rows, nth, k.prepare != nullptr ? kMaxPreparedJobRows : 0);
    const ProductRun run{k,
                         static_cast<const uint8_t*>(w->data),
                         blocks,
                         quantized,
                         x_stride,
                         ys,
                         static_cast<size_t>(out),
                         dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr,
                         dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr,
                         op.activation,
                         op.scale};
    for (int64_t job = op.next.fetch_add(1, std::memory_order_relaxed); job < jobs.count;
         job = op.next.fetch_add(1, std::memory_order_relaxed)) {
        const int64_t p = jobs.panel(job), r0 = jobs.first(job), r1 = jobs.end(job);
        if (r0 >= r1) continue;
        if (k.prepare != nullptr) {
            run_prepared(run, p, r0, r1);
        } else {
            run_direct(run, p, r0, r1);
        }
    }
    if (op.finished.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
        op.next_quantize.store(0, std::memory_order_relaxed);
        op.quantized.store(0, std::memory_order_relaxed);
        op.next.store(0, std::memory_order_relaxed);
        op.finished.store(0, std::memory_order_relaxed);
    }
}

// Whether any of the weight's values (not its scales) is -128.
bool holds_minus_128(const ggml_tensor* weight) {
    constexpr size_t kRowBlockBytes = sizeof(ggml_fp16_t) + kBlock;
    const auto* data = static_cast<const uint8_t*>(weight->data);
    const size_t size = ggml_nbytes(weight);
    // memchr finds the byte fast; a scale byte that happens to equal it is
    // stepped over.
    for (const void* hit = std::memchr(data, 0x80, size); hit != nullptr;) {
        const auto at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        if (at % kRowBlockBytes >= sizeof(ggml_fp16_t)) return true;
        hit = at + 1 < size ? std::memchr(data + at + 1, 0x80, size - at - 1) : nullptr;
    }
    return false;
}

// Whether the weight's shape and memory fit the panels.
bool fits_panels(const ggml_tensor* weight, int64_t depth) {
    return weight != nullptr && weight->type == GGML_TYPE_Q8_0 && depth > 0 && depth % kBlock == 0 &&
           ggml_nelements(weight) % (depth * kPanelRows) == 0 && ggml_is_contiguous(weight) &&
           weight->buffer != nullptr && ggml_backend_buffer_is_host(weight->buffer);
}

}  // namespace

bool can_pack_q8_matrix(const ggml_tensor* weight, int64_t depth, CpuPath path) {
    return fits_panels(weight, depth) && (kernels_for(path).full_range || !holds_minus_128(weight));
}

void pack_q8_matrix(ggml_tensor* weight, int64_t depth) {
    GGML_ASSERT(fits_panels(weight, depth));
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
    const auto quantized_floats =
        static_cast<int64_t>((x->ne[0] / kBlock * kernels.block_bytes + sizeof(float) - 1) / sizeof(float));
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
