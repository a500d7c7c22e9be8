/*
 * Builds three encoder steps as single ggml custom nodes and computes them: a layer norm, the
 * middle of the convolution module and relative-position attention. At graph build, a builder
 * checks shapes, converts some inputs to plain F32 and stores the scalars and the chosen kernel
 * table in an op state passed as userdata. At compute time, the matching callback rebuilds an
 * argument struct from the node's sources, cuts the work into jobs and calls a kernel for each.
 * Builder and callback agree on the sources by slot number alone, so the two must change together.
 */
#include "asr/encoder/fused_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/ggml/custom_ops.h"
#include "runtime/ggml/packed_product.h"
#include "runtime/ggml/simd.h"

namespace tessaro::asr {

namespace {

using ggml_runtime::as_f32;
using ggml_runtime::CpuPath;
using ggml_runtime::for_each_even_tile;
using ggml_runtime::for_each_job;
using ggml_runtime::JobCounters;
using ggml_runtime::make_op_state;

// Row r of a tensor whose rows are contiguous F32 values.
const float* row_of(const ggml_tensor* t, int64_t r) {
    // Splits a flat row number into its three outer indices. With ne[1] = 4 and ne[2] = 3, row 17
    // becomes i1 = 1, i2 = 4 % 3 = 1 and i3 = 17 / 12 = 1. The byte strides then place it, so the
    // rows themselves may lie apart in memory, as in a view.
    const int64_t i1 = r % t->ne[1], i2 = r / t->ne[1] % t->ne[2], i3 = r / (t->ne[1] * t->ne[2]);
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                          i3 * t->nb[3]);
}

inline const float* at(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                          i3 * t->nb[3]);
}

// Expects n >= 0 and m > 0, and m need not be a power of two; round_up(33, 32) gives 64 and
// round_up(64, 32) stays 64.
int64_t round_up(int64_t n, int64_t m) { return (n + m - 1) / m * m; }

// out[d][r] = row(r)[d] for r < rows, d < depth, in blocks of 16 x 16 so
// that reads and writes each stay within 16 cache lines.
template <typename Row>
void transpose(Row row, int64_t rows, int64_t depth, float* out, int64_t out_stride) {
    // The std::min bounds cut the last block short when rows or depth is not a multiple of 16.
    // out_stride must be at least rows, or the output rows overlap. row(r) is called again for
    // every block of 16 depths, so it should be cheap.
    for (int64_t r0 = 0; r0 < rows; r0 += 16) {
        for (int64_t d0 = 0; d0 < depth; d0 += 16) {
            for (int64_t r = r0; r < std::min(rows, r0 + 16); ++r) {
                const float* in = row(r);
                for (int64_t d = d0; d < std::min(depth, d0 + 16); ++d) out[d * out_stride + r] = in[d];
            }
        }
    }
}

// What the kernels read, gathered from the node and its state.
struct LayerNormArgs {
    const ggml_tensor* x;
    const float *w, *b;
    float eps;
    float* out;
};

struct ConvArgs {
    const ggml_tensor* g;
    const ggml_tensor* kernel;
    const ggml_tensor* cache;
    const float *p0, *p1, *p2;  // scale, shift | depthwise bias (or null), layer-norm weight, bias
    // batch_norm decides how p0, p1 and p2 are read: scale and shift with p2 null, or bias, weight
    // and bias of the layer norm.
    bool batch_norm, has_dw_bias, cache_out;
    float eps;
    // Each of the B sequences is cut into `blocks` jobs of up to `block` frames.
    int64_t left, d, T, B, k, blocks, block;
    float* out;
};

struct AttArgs {
    const ggml_tensor *q, *k, *v, *pos, *mask;
    const float *bias_u, *bias_v;
    float scale;
    int64_t dk, heads, T, L, B, blocks, block;
    float* out;
};

// One path's kernels.
struct FusedKernels {
    // Takes a half-open range of rows, while the two job kernels below take one job number and
    // work out their share from the argument struct.
    void (*layer_norm_rows)(const LayerNormArgs&, int64_t, int64_t);
    void (*conv_middle_job)(const ConvArgs&, int64_t);
    void (*attention_job)(const AttArgs&, int64_t);
};

using PanelTileFn = void (*)(const float*, size_t, const float*, size_t, float*, size_t, int64_t);

// Frames of output per job of the convolution module's middle: each job
// gates k - 1 frames more than it writes, so blocks stay well above k.
constexpr int64_t kMinConvFrames = 8;
// and at most, so that a job's gated frames stay in the second-level cache.
constexpr int64_t kMaxConvFrames = 64;
// Queries per attention job at least: a job lays out its head's keys,
// values and the positions its queries read, so that is done for as many
// rows as the threads' share of work allows.
constexpr int64_t kQueryRows = 16;
// and at most: the scores of a job's rows stay a few hundred kilobytes for
// utterances of minutes.
constexpr int64_t kMaxQueryRows = 64;
// Keys, positions and head widths are padded to whole panels of 32 columns.
constexpr int64_t kPanel = 32;
// Layer-norm rows per job.
constexpr int64_t kNormRowsPerJob = 4;

#if defined(__x86_64__)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The same kernel source is included twice, with V naming the vector type it is written against.
// The namespaces keep the two copies apart, so that each has its own kKernels for kernels_for to
// pick from.
TESSARO_SIMD_BEGIN(TESSARO_SIMD_AVX512)
namespace avx512 {
using V = ggml_runtime::simd::Avx512;
#include "asr/encoder/fused_kernels.inc"
}  // namespace avx512
TESSARO_SIMD_END

TESSARO_SIMD_BEGIN(TESSARO_SIMD_AVX2)
namespace avx2 {
using V = ggml_runtime::simd::Avx2;
#include "asr/encoder/fused_kernels.inc"
}  // namespace avx2
TESSARO_SIMD_END

#pragma GCC diagnostic pop

const FusedKernels& kernels_for(CpuPath path) {
    // Reached from the builders, so a wrong path fails while the graph is being built and not on a
    // worker thread.
    if (path == CpuPath::Generic) throw std::invalid_argument("fused operations need the AVX2 or AVX-512 path");
    return path == CpuPath::Avx512 ? avx512::kKernels : avx2::kKernels;
}

#else

const FusedKernels& kernels_for(CpuPath) { throw std::invalid_argument("fused operations need x86-64"); }

#endif

struct LayerNormOp {
    // Shared by all threads that compute the node, which is how they divide the jobs between them.
    JobCounters jobs;
    const FusedKernels* kernels = nullptr;
    float eps = 0.0f;
};

struct ConvMiddleOp {
    JobCounters jobs;
    const FusedKernels* kernels = nullptr;
    bool batch_norm = false, has_dw_bias = false;
    float eps = 0.0f;
    int left = 0;
};

struct AttentionOp {
    JobCounters jobs;
    const FusedKernels* kernels = nullptr;
    float scale = 1.0f;
};

// The thread index goes unused because the split is made through op.jobs. Ten rows make (10 + 3) /
// 4 = 3 jobs, covering rows 0-3, 4-7 and 8-9; the std::min ends the last one at the real row
// count.
void layer_norm_compute(ggml_tensor* dst, int, int nth, void* userdata) {
    auto& op = *static_cast<LayerNormOp*>(userdata);
    const LayerNormArgs a{dst->src[0], static_cast<const float*>(dst->src[1]->data),
                          static_cast<const float*>(dst->src[2]->data), op.eps, static_cast<float*>(dst->data)};
    const int64_t rows = a.x->ne[1] * a.x->ne[2] * a.x->ne[3];
    for_each_job(op.jobs, nth, (rows + kNormRowsPerJob - 1) / kNormRowsPerJob, [&](int64_t job) {
        op.kernels->layer_norm_rows(a, job * kNormRowsPerJob, std::min(rows, (job + 1) * kNormRowsPerJob));
    });
}

void conv_middle_compute(ggml_tensor* dst, int, int nth, void* userdata) {
    auto& op = *static_cast<ConvMiddleOp*>(userdata);
    ConvArgs a{};
    a.g = dst->src[0];
    a.kernel = dst->src[1];
    a.cache = dst->src[2];
    a.batch_norm = op.batch_norm;
    a.has_dw_bias = op.has_dw_bias;
    // Null when a layer norm is used without a depthwise bias; has_dw_bias records the same fact
    // for the kernel.
    a.p0 = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
    a.p1 = static_cast<const float*>(dst->src[4]->data);
    a.p2 = dst->src[5] != nullptr ? static_cast<const float*>(dst->src[5]->data) : nullptr;
    a.eps = op.eps;
    a.left = op.left;
    a.d = a.g->ne[0] / 2;
    a.T = a.g->ne[1];
    a.B = a.g->ne[2];
    a.k = a.kernel->ne[0];
    // The request for a cache is read off the output's size: with T = 10, B = 2 and k = 9 the node
    // has 20 rows without it and 36 with it. With k = 1 there are no frames to carry, and this
    // stays false.
    a.cache_out = dst->ne[1] > a.T * a.B;
    // Aims at two jobs per thread over all sequences, within the limits on frames per job. With 8
    // threads, B = 1 and T = 200, 16 blocks are wanted, the limits are 4 and 25, and each block
    // gets (200 + 15) / 16 = 13 frames. The max with 1 keeps the upper limit valid for utterances
    // shorter than kMinConvFrames.
    a.blocks = std::clamp<int64_t>((2 * nth + a.B - 1) / a.B, (a.T + kMaxConvFrames - 1) / kMaxConvFrames,
                                   std::max<int64_t>(1, a.T / kMinConvFrames));
    a.block = (a.T + a.blocks - 1) / a.blocks;
    a.out = static_cast<float*>(dst->data);
    for_each_job(op.jobs, nth, a.B * a.blocks, [&](int64_t job) { op.kernels->conv_middle_job(a, job); });
}

void attention_compute(ggml_tensor* dst, int, int nth, void* userdata) {
    auto& op = *static_cast<AttentionOp*>(userdata);
    AttArgs a{};
    a.q = dst->src[0];
    a.k = dst->src[1];
    a.v = dst->src[2];
    a.pos = dst->src[3];
    a.bias_u = static_cast<const float*>(dst->src[4]->data);
    a.bias_v = static_cast<const float*>(dst->src[5]->data);
    a.mask = dst->src[6];
    a.scale = op.scale;
    a.dk = a.q->ne[0];
    a.heads = a.q->ne[1];
    a.T = a.q->ne[2];
    a.B = a.q->ne[3];
    a.L = a.k->ne[2];
    // Again about two jobs per thread, now spread over sequences and heads. With 16 threads, B =
    // 1, 8 heads and T = 100, (32 + 7) / 8 = 4 blocks per head are wanted, the limits are 2 and 7,
    // and each block holds 25 queries. The division relies on B and heads being nonzero, which
    // fits_rel_attention has checked.
    const int64_t per_head = std::clamp<int64_t>((2 * nth + a.B * a.heads - 1) / (a.B * a.heads),
                                                 (a.T + kMaxQueryRows - 1) / kMaxQueryRows,
                                                 (a.T + kQueryRows - 1) / kQueryRows);
    a.block = (a.T + per_head - 1) / per_head;
    // Counted again because rounding the block size up can leave fewer blocks than wanted: 321
    // queries in 20 blocks give blocks of 17, and 19 of those already cover 323. A twentieth would
    // start past the last query.
    a.blocks = (a.T + a.block - 1) / a.block;
    a.out = static_cast<float*>(dst->data);
    for_each_job(op.jobs, nth, a.B * a.heads * a.blocks, [&](int64_t job) { op.kernels->attention_job(a, job); });
}

}  // namespace

CpuPath kernel_path(const ggml_runtime::Session* session) {
    // A null session counts as Generic, so cpu_kernels answers false for it.
    return session != nullptr ? session->packed_weights().path() : CpuPath::Generic;
}

bool cpu_kernels(const ggml_runtime::Session* session) { return kernel_path(session) != CpuPath::Generic; }

ggml_tensor* fused_layer_norm(ggml_context* ctx, CpuPath path, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias,
                              float eps) {
    GGML_ASSERT(x->ne[0] % 16 == 0 && ggml_nelements(weight) == x->ne[0] && ggml_nelements(bias) == x->ne[0]);
    auto* op = make_op_state<LayerNormOp>(ctx);
    op->kernels = &kernels_for(path);
    op->eps = eps;
    // Only the values within a row must be adjacent; gaps between rows do not force a copy.
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float)) x = ggml_cont(ctx, ggml_cast(ctx, x, GGML_TYPE_F32));
    ggml_tensor* args[] = {x, as_f32(ctx, weight), as_f32(ctx, bias)};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3,
                                    layer_norm_compute, GGML_N_TASKS_MAX, op);
    ggml_set_name(y, "fused_layer_norm");
    return y;
}

ConvMiddleResult fused_conv_middle(ggml_context* ctx, CpuPath path, const ConvMiddle& step) {
    ggml_tensor* g = step.g;
    const int64_t d = g->ne[0] / 2, T = g->ne[1], B = g->ne[2] * g->ne[3], k = step.kernel->ne[0];
    GGML_ASSERT(g->ne[0] == 2 * d && d % 16 == 0 && step.kernel->ne[1] == d);
    GGML_ASSERT(step.cache == nullptr || (step.cache->ne[0] == d && step.cache->ne[1] == k - 1));
    // With left = k - 1, frame 0 reads u from -(k - 1) to 0, exactly the frames the cache
    // supplies. For k = 9 that is u[-8] to u[0].
    GGML_ASSERT((step.cache == nullptr && !step.cache_out) || step.left == k - 1);
    // The presence of scale selects the batch norm; step.bias is then ignored, since the folding
    // has already taken it in.
    const bool batch_norm = step.scale != nullptr;
    auto* op = make_op_state<ConvMiddleOp>(ctx);
    op->kernels = &kernels_for(path);
    op->batch_norm = batch_norm;
    op->has_dw_bias = !batch_norm && step.bias != nullptr;
    op->eps = step.eps;
    op->left = step.left;
    // Stricter than for the cache below: the reshape that follows needs g contiguous throughout,
    // not just within its rows.
    if (g->type != GGML_TYPE_F32 || !ggml_is_contiguous(g)) g = ggml_cont(ctx, ggml_cast(ctx, g, GGML_TYPE_F32));
    g = ggml_reshape_3d(ctx, g, 2 * d, T, B);
    ggml_tensor* cache = step.cache;
    if (cache != nullptr && (cache->type != GGML_TYPE_F32 || cache->nb[0] != sizeof(float))) {
        cache = ggml_cont(ctx, ggml_cast(ctx, cache, GGML_TYPE_F32));
    }
    // conv_middle_compute reads these by position, and slots 2, 3 and 5 may be null. The kernel
    // goes in unconverted, in its stored type.
    ggml_tensor* args[] = {g,
                           step.kernel,
                           cache,
                           batch_norm ? as_f32(ctx, step.scale) : as_f32(ctx, step.bias),
                           batch_norm ? as_f32(ctx, step.shift) : as_f32(ctx, step.ln_weight),
                           batch_norm ? nullptr : as_f32(ctx, step.ln_bias)};
    // The k - 1 frames of the cache to carry on follow the output rows.
    const int64_t rows = T * B + (step.cache_out ? (k - 1) * B : 0);
    // One node yields one tensor, so both results share it as flat rows and are handed out as
    // views. With T = 10, B = 2 and k = 9, rows 0-19 are the output and rows 20-35 the cache, 8
    // per sequence.
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F32, d, rows, 1, 1, args, 6, conv_middle_compute, GGML_N_TASKS_MAX, op);
    ggml_set_name(y, "fused_conv_middle");
    ConvMiddleResult result;
    result.out = ggml_view_3d(ctx, y, d, T, B, y->nb[1], y->nb[1] * T, 0);
    if (step.cache_out) {
        result.cache_out = ggml_view_3d(ctx, y, d, k - 1, B, y->nb[1], y->nb[1] * (k - 1), y->nb[1] * T * B);
    }
    return result;
}

bool fits_rel_attention(const ggml_tensor* mask, int64_t d_k, int64_t heads, int64_t T, int64_t L, int64_t B) {
    // Empty dimensions are refused here, as attention_compute divides by the number of sequences
    // times heads.
    if (d_k < 1 || heads < 1 || T < 1 || L < 1 || B < 1) return false;
    // Lets a caller test a mask beforehand; fused_rel_attention asserts the same conditions. A
    // mask with more than T query rows is accepted, one with fewer only if it has a single row.
    return mask == nullptr || (mask->type == GGML_TYPE_F32 && mask->nb[0] == sizeof(float) && mask->ne[0] == L &&
                               (mask->ne[1] == 1 || mask->ne[1] >= T) && (mask->ne[2] == 1 || mask->ne[2] == heads) &&
                               (mask->ne[3] == 1 || mask->ne[3] == B));
}

ggml_tensor* fused_rel_attention(ggml_context* ctx, CpuPath path, const RelAttention& att) {
    const int64_t d_k = att.q->ne[0], heads = att.q->ne[1], T = att.q->ne[2], B = att.q->ne[3], L = att.k->ne[2];
    GGML_ASSERT(fits_rel_attention(att.mask, d_k, heads, T, L, B));
    for (const ggml_tensor* t : {att.q, att.k, att.v, att.pos}) {
        GGML_ASSERT(t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[0] == d_k);
    }
    GGML_ASSERT(att.k->ne[1] == heads && att.v->ne[1] == heads && att.v->ne[2] == L && att.k->ne[3] == B &&
                att.v->ne[3] == B);
    // The position index T - 1 - i + j runs from 0 (last query, first key) to T + L - 2 (first
    // query, last key). For T = 4 and L = 6 that is 0 to 8, hence 9 rows.
    GGML_ASSERT(att.pos->ne[2] == heads && att.pos->ne[1] >= T + L - 1);
    auto* op = make_op_state<AttentionOp>(ctx);
    op->kernels = &kernels_for(path);
    op->scale = att.scale;
    ggml_tensor* args[] = {att.q, att.k, att.v, att.pos, as_f32(ctx, att.bias_u), as_f32(ctx, att.bias_v), att.mask};
    // The mask comes last so that it can be dropped from the count; src[6] then stays null, which
    // attention_compute passes on as no mask.
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, d_k * heads, T, B, 1, args, att.mask != nullptr ? 7 : 6,
                                    attention_compute, GGML_N_TASKS_MAX, op);
    ggml_set_name(y, "fused_rel_attention");
    return y;
}

}  // namespace tessaro::asr
