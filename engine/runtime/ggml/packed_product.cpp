#include "runtime/ggml/packed_product.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

#include <ggml-backend.h>

#include "runtime/ggml/custom_ops.h"
#include "runtime/ggml/logging.h"
#include "runtime/ggml/packed_product_q8.h"
#include "runtime/ggml/simd.h"

namespace ggml_runtime {

namespace {

// Reduction depth of one pass over a panel: its slice (32 x 256 F16, 16 KB)
// stays in the first-level cache while every activation tile reads it.
constexpr int64_t kDepth = 256;

using TileFn = void (*)(const ggml_fp16_t*, const float*, size_t, float*, size_t, int64_t, bool, const float*);
using FinishFn = void (*)(float*, size_t, const float*, int, ProductEpilogue::Activation, float);
using MirrorFn = void (*)(float*, size_t, const float*, size_t, float*, int);

// One path's kernels: tiles[n] for n activation rows, n <= tile_rows, each
// covering part_rows rows of a panel. With prefetch, the tiles of each pass
// ask for the next pass's weights; with group_small_weights, the rows of a
// small weight's product are taken in groups (max_group_rows). laid_tiles,
// where given, read activations laid out tile by tile (lay_tile) instead of
// the rows. every_other_tiles sum over every other depth, for the mirrored
// product's halves, which mirror combines.
struct F16Kernels {
    const TileFn* tiles;
    int tile_rows;
    int part_rows;
    FinishFn finish;
    bool prefetch;
    bool group_small_weights;
    const TileFn* laid_tiles;
    const TileFn* every_other_tiles;
    MirrorFn mirror;
};

#if defined(__x86_64__)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

TESSARO_SIMD_BEGIN(TESSARO_SIMD_AVX512)
namespace avx512 {
using V = simd::Avx512;
#include "runtime/ggml/packed_product_tiles.inc"
}  // namespace avx512
TESSARO_SIMD_END

TESSARO_SIMD_BEGIN(TESSARO_SIMD_AVX2)
namespace avx2 {
using V = simd::Avx2;
#include "runtime/ggml/packed_product_tiles.inc"
}  // namespace avx2
TESSARO_SIMD_END

#pragma GCC diagnostic pop

const F16Kernels& kernels_for(CpuPath path) {
    if (path == CpuPath::Generic) throw std::invalid_argument("packed products need the AVX2 or AVX-512 path");
    return path == CpuPath::Avx512 ? avx512::kKernels : avx2::kKernels;
}

#else

const F16Kernels& kernels_for(CpuPath) { throw std::invalid_argument("packed products need x86-64"); }

#endif

bool rows_evenly_spaced(const ggml_tensor* x) {
    return x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) &&
           x->nb[2] == static_cast<size_t>(x->ne[1]) * x->nb[1] && x->nb[3] == static_cast<size_t>(x->ne[2]) * x->nb[2];
}

struct ProductOp {
    JobCounters jobs;
    // Tiles whose activations are laid out: the next to take, those done,
    // and the threads that have left the node.
    std::atomic<int32_t> next_lay{0}, laid{0}, left{0};
    const F16Kernels* kernels = nullptr;
    ProductEpilogue::Activation activation = ProductEpilogue::Activation::None;
    float scale = 1.0f;
};

// Rows per job of a weight small enough to stay in the second-level cache
// (a convolution's kernel over many frames): each panel reads every row of
// its job, so the rows are taken in groups whose activations (64 KB) and
// outputs (256 KB) stay there for all panels, instead of streaming every
// row from memory once per panel. 0 (no limit) for larger weights, whose
// own bytes would then stream once per group.
int64_t max_group_rows(int64_t depth, int64_t out, int64_t tile_rows) {
    constexpr int64_t kSmallWeightBytes = 256 << 10, kGroupInputBytes = 64 << 10, kGroupOutputBytes = 256 << 10;
    if (depth * out * static_cast<int64_t>(sizeof(ggml_fp16_t)) > kSmallWeightBytes) return 0;
    const int64_t rows = std::min(kGroupInputBytes / (depth * static_cast<int64_t>(sizeof(float))),
                                  kGroupOutputBytes / (out * static_cast<int64_t>(sizeof(float))));
    return std::max<int64_t>(1, rows / tile_rows) * tile_rows;
}

// One job's passes over its panel, kDepth deep each, and inside each pass
// the job's tiles of rows [r0, r1), with part_fn(d0, slice, r, n, part)
// for every part of the panel.
template <class PartFn>
void for_each_pass(const F16Kernels& k, const ggml_fp16_t* panel, int64_t depth, int64_t r0, int64_t r1,
                   PartFn&& part_fn) {
    const int64_t tiles = (r1 - r0 + k.tile_rows - 1) / k.tile_rows;
    for (int64_t d0 = 0; d0 < depth; d0 += kDepth) {
        const int64_t slice = std::min(kDepth, depth - d0);
        // The next pass's slice follows this one in the panel; without
        // asking, the first tile of every pass waits for it from memory.
        SpreadPrefetch next_pass(panel + (d0 + slice) * kPackedPanelRows,
                                 k.prefetch ? static_cast<size_t>(std::min(kDepth, depth - d0 - slice) *
                                                                  kPackedPanelRows) * sizeof(ggml_fp16_t)
                                            : 0,
                                 tiles);
        // The parts of the panel inside the tile loop: a tile's
        // activations stay in the first-level cache for all of them.
        for_each_even_tile(r0, r1, k.tile_rows, [&](int64_t r, int n) {
            next_pass.next();
            for (int64_t part = 0; part < kPackedPanelRows; part += k.part_rows) part_fn(d0, slice, r, n, part);
        });
    }
}

// The tiles of a product's jobs, counting the tiles of every group of rows
// in turn, as for_each_even_tile cuts each group.
struct JobTiles {
    JobTiles(const detail::ProductJobs& jobs, int64_t tile_rows_)
        : tile_rows(tile_rows_),
          per_group(jobs.group_rows / tile_rows_),
          full_groups(jobs.rows / jobs.group_rows),
          group_rows(jobs.group_rows),
          rows(jobs.rows),
          count(full_groups * per_group + (rows - full_groups * group_rows + tile_rows_ - 1) / tile_rows_) {}

    // The rows [r, r + n) of tile `index` < count; every group but the last
    // holds group_rows rows (a multiple of the tile's).
    void rows_of(int64_t index, int64_t& r, int& n) const {
        const int64_t group = std::min(index / per_group, full_groups);
        const int64_t first = group * group_rows;
        even_tile(first, std::min(rows, first + group_rows), tile_rows, index - group * per_group, r, n);
    }

    int64_t tile_rows, per_group, full_groups, group_rows, rows, count;
};

// Lays the activations of the tile of rows [r, r + n) out pass by pass:
// for each depth of a pass the n rows' values side by side, at laid + d0 *
// rows + r * slice. A tile then reads one run of memory, which the
// hardware's prefetch follows, instead of n rows, and addresses it with one
// register.
void lay_tile(const float* xs, size_t x_stride, int64_t depth, int64_t rows, int64_t r, int n, float* laid) {
    for (int64_t d0 = 0; d0 < depth; d0 += kDepth) {
        const int64_t slice = std::min(kDepth, depth - d0);
        float* block = laid + d0 * rows + r * slice;
        for (int j = 0; j < n; ++j) {
            const float* row = xs + (r + j) * x_stride + d0;
            for (int64_t d = 0; d < slice; ++d) block[d * n + j] = row[d];
        }
    }
}

// One node, so one barrier between graph operations: with laid tiles the
// threads first lay the activations out, a tile at a time, into the space
// past the outputs; each waits only for tiles other threads have taken, not
// for threads still on their way. The last thread out resets the counters
// for the next run.
void compute(ggml_tensor* dst, int, int nth, void* userdata) {
    auto& op = *static_cast<ProductOp*>(userdata);
    const F16Kernels& k = *op.kernels;
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const int64_t depth = x->ne[0], out = ggml_nelements(w) / depth, rows = x->ne[1] * x->ne[2] * x->ne[3];
    const detail::ProductJobs jobs(out, rows, k.tile_rows, nth,
                                   k.group_small_weights ? max_group_rows(depth, out, k.tile_rows) : 0);
    const auto* weights = static_cast<const ggml_fp16_t*>(w->data);
    const auto* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const auto* residual = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
    const bool epilogue =
        op.activation != ProductEpilogue::Activation::None || residual != nullptr || op.scale != 1.0f;
    const auto* xs = static_cast<const float*>(x->data);
    auto* ys = static_cast<float*>(dst->data);
    const size_t x_stride = x->nb[1] / sizeof(float);
    const size_t y_stride = static_cast<size_t>(out);
    float* laid = k.laid_tiles != nullptr ? ys + out * rows : nullptr;
    if (laid != nullptr) {
        const JobTiles tiles(jobs, k.tile_rows);
        for (int64_t t = op.next_lay.fetch_add(1, std::memory_order_relaxed); t < tiles.count;
             t = op.next_lay.fetch_add(1, std::memory_order_relaxed)) {
            int64_t r = 0;
            int n = 0;
            tiles.rows_of(t, r, n);
            lay_tile(xs, x_stride, depth, rows, r, n, laid);
            op.laid.fetch_add(1, std::memory_order_release);
        }
        wait_for_jobs(op.laid, tiles.count);
    }
    for_each_job(op.jobs, nth, jobs.count, [&](int64_t job) {
        const int64_t p = jobs.panel(job), r0 = jobs.first(job), r1 = jobs.end(job);
        if (r0 >= r1) return;
        const ggml_fp16_t* panel = weights + p * depth * kPackedPanelRows;
        for_each_pass(k, panel, depth, r0, r1, [&](int64_t d0, int64_t slice, int64_t r, int n, int64_t part) {
            const bool last = d0 + slice == depth;
            const int64_t o = p * kPackedPanelRows + part;
            float* y = ys + r * y_stride + o;
            const float* bias_part = last && bias != nullptr ? bias + o : nullptr;
            if (laid != nullptr) {
                k.laid_tiles[n](panel + d0 * kPackedPanelRows + part, laid + d0 * rows + r * slice, 1, y, y_stride,
                                slice, d0 == 0, bias_part);
            } else {
                k.tiles[n](panel + d0 * kPackedPanelRows + part, xs + r * x_stride + d0, x_stride, y, y_stride, slice,
                           d0 == 0, bias_part);
            }
            if (last && epilogue) {
                k.finish(y, y_stride, residual != nullptr ? residual + (y - ys) : nullptr, n, op.activation, op.scale);
            }
        });
    });
    if (laid != nullptr && op.left.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
        op.next_lay.store(0, std::memory_order_relaxed);
        op.laid.store(0, std::memory_order_relaxed);
        op.left.store(0, std::memory_order_relaxed);
    }
}

// The mirrored product (packed_f16_mirrored_product): jobs over the rows of
// the first half and the middle row, each giving its mirrored row too.
void mirrored_compute(ggml_tensor* dst, int, int nth, void* userdata) {
    auto& op = *static_cast<ProductOp*>(userdata);
    const F16Kernels& k = *op.kernels;
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const int64_t depth = x->ne[0], out = dst->ne[0], n = (x->ne[1] + 1) / 2;
    const detail::ProductJobs jobs(out, n, k.tile_rows, nth);
    const auto* weights = static_cast<const ggml_fp16_t*>(w->data);
    const auto* xs = static_cast<const float*>(x->data);
    auto* ys = static_cast<float*>(dst->data);
    const size_t x_stride = x->nb[1] / sizeof(float);
    const size_t y_stride = static_cast<size_t>(out);
    // The odd half's sums of a job's rows, until the last pass combines them.
    thread_local std::vector<float> odd;
    odd.resize(static_cast<size_t>(jobs.group_rows * kPackedPanelRows));
    const size_t odd_stride = kPackedPanelRows;
    for_each_job(op.jobs, nth, jobs.count, [&](int64_t job) {
        const int64_t p = jobs.panel(job), r0 = jobs.first(job), r1 = jobs.end(job);
        if (r0 >= r1) return;
        const ggml_fp16_t* panel = weights + p * depth * kPackedPanelRows;
        for_each_pass(k, panel, depth, r0, r1, [&](int64_t d0, int64_t slice, int64_t r, int rows, int64_t part) {
            const int64_t o = p * kPackedPanelRows + part;
            const ggml_fp16_t* at = panel + d0 * kPackedPanelRows + part;
            const float* xr = xs + r * x_stride + d0;
            float* y = ys + r * y_stride + o;
            float* b = odd.data() + (r - r0) * odd_stride + part;
            // Even depths into the row itself, odd ones aside.
            k.every_other_tiles[rows](at, xr, x_stride, y, y_stride, slice / 2, d0 == 0, nullptr);
            k.every_other_tiles[rows](at + kPackedPanelRows, xr + 1, x_stride, b, odd_stride, slice / 2, d0 == 0,
                                      nullptr);
            if (d0 + slice == depth) k.mirror(y, y_stride, b, odd_stride, ys + (2 * n - 2 - r) * y_stride + o, rows);
        });
    });
}

ggml_tensor* base_of(const ggml_tensor* t) { return t->view_src != nullptr ? t->view_src : const_cast<ggml_tensor*>(t); }

}  // namespace

bool can_pack_f16_matrix(const ggml_tensor* weight, int64_t depth) {
    return weight != nullptr && weight->type == GGML_TYPE_F16 && depth > 0 &&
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

ggml_tensor* packed_f16_product(ggml_context* ctx, CpuPath path, ggml_tensor* packed, ggml_tensor* x, ggml_tensor* bias,
                                const ProductEpilogue& epilogue) {
    GGML_ASSERT(ggml_nelements(packed) % (x->ne[0] * kPackedPanelRows) == 0);
    const F16Kernels& kernels = kernels_for(path);
    const int64_t out = ggml_nelements(packed) / x->ne[0];
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    if (!rows_evenly_spaced(x)) x = ggml_cont(ctx, x);
    GGML_ASSERT(bias == nullptr || ggml_nelements(bias) == out);
    GGML_ASSERT(epilogue.residual == nullptr ||
                ggml_nelements(epilogue.residual) == out * x->ne[1] * x->ne[2] * x->ne[3]);
    bias = as_f32(ctx, bias);
    ggml_tensor* residual = as_f32(ctx, epilogue.residual);
    auto* op = make_op_state<ProductOp>(ctx);
    op->kernels = &kernels;
    op->activation = epilogue.activation;
    op->scale = epilogue.scale;
    ggml_tensor* args[] = {packed, x, bias, residual};
    const int n_args = residual != nullptr ? 4 : bias != nullptr ? 3 : 2;
    // The node holds the outputs, then (where the kernels read them so) the
    // laid-out activations; the caller sees the outputs.
    const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
    const int64_t laid_floats = kernels.laid_tiles != nullptr ? x->ne[0] * rows : 0;
    ggml_tensor* node = ggml_custom_4d(ctx, GGML_TYPE_F32, out * rows + laid_floats, 1, 1, 1, args, n_args, compute,
                                       GGML_N_TASKS_MAX, op);
    ggml_set_name(node, "packed_product");
    const size_t row = static_cast<size_t>(out) * sizeof(float);
    return ggml_view_4d(ctx, node, out, x->ne[1], x->ne[2], x->ne[3], row, row * x->ne[1], row * x->ne[1] * x->ne[2], 0);
}

bool mirrors_sines_and_cosines(const ggml_tensor* x) {
    const ggml_tensor* base = base_of(x);
    if (x->type != GGML_TYPE_F32 || x->data == nullptr || base->buffer == nullptr ||
        !ggml_backend_buffer_is_host(base->buffer) || x->ne[0] % 2 != 0 || x->ne[1] % 2 != 1 || x->ne[2] != 1 ||
        x->ne[3] != 1 || x->nb[0] != sizeof(float)) {
        return false;
    }
    const int64_t n = (x->ne[1] + 1) / 2;
    const auto row = [&](int64_t r) {
        return reinterpret_cast<const float*>(static_cast<const char*>(x->data) + r * x->nb[1]);
    };
    for (int64_t k = 0; k < n; ++k) {
        const float *before = row(n - 1 - k), *after = row(n - 1 + k);
        for (int64_t i = 0; i < x->ne[0]; i += 2) {
            // Compared as values: the middle row's sines may be -0.
            if (after[i] != -before[i] || after[i + 1] != before[i + 1]) return false;
        }
    }
    return true;
}

ggml_tensor* packed_f16_mirrored_product(ggml_context* ctx, CpuPath path, ggml_tensor* packed, ggml_tensor* x) {
    GGML_ASSERT(x->ne[0] % 2 == 0 && x->ne[1] % 2 == 1 && x->ne[2] == 1 && x->ne[3] == 1);
    GGML_ASSERT(packed->type == GGML_TYPE_F16 && ggml_nelements(packed) % (x->ne[0] * kPackedPanelRows) == 0);
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float));
    auto* op = make_op_state<ProductOp>(ctx);
    op->kernels = &kernels_for(path);
    ggml_tensor* args[] = {packed, x};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, ggml_nelements(packed) / x->ne[0], x->ne[1], 1, 1, args, 2,
                                    mirrored_compute, GGML_N_TASKS_MAX, op);
    ggml_set_name(y, "packed_product");
    return y;
}

bool is_packed_f16_product(const ggml_tensor* node) {
    const ggml_custom_op_t function = custom_op_function(node);
    return function == compute || function == mirrored_compute;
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

bool PackedWeights::pack(ggml_tensor* weight, int64_t depth) {
    if (path_ == CpuPath::Generic) return false;
    if (can_pack_f16_matrix(weight, depth)) {
        pack_f16_matrix(weight, depth);
    } else if (can_pack_q8_matrix(weight, depth, path_)) {
        pack_q8_matrix(weight, depth);
    } else {
        return false;
    }
    depths_[weight] = depth;
    return true;
}

int64_t PackedWeights::depth(const ggml_tensor* weight) const {
    if (depths_.empty() || weight == nullptr) return 0;
    // A reshape of a packed weight (a 3-D pointwise kernel read as a matrix).
    if (weight->view_src != nullptr && weight->view_offs == 0 &&
        ggml_nelements(weight) == ggml_nelements(weight->view_src)) {
        weight = weight->view_src;
    }
    const auto it = depths_.find(weight);
    return it == depths_.end() ? 0 : it->second;
}

void PackedWeights::check_graph(ggml_cgraph* graph) const {
    if (depths_.empty()) return;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* node = ggml_graph_node(graph, i);
        // Views compute nothing: what reads them is checked in their stead.
        if (node->op == GGML_OP_VIEW || node->op == GGML_OP_RESHAPE || node->op == GGML_OP_PERMUTE ||
            node->op == GGML_OP_TRANSPOSE) {
            continue;
        }
        for (int s = 0; s < GGML_MAX_SRC; ++s) {
            if (node->src[s] == nullptr) continue;
            const ggml_tensor* weight = base_of(node->src[s]);
            if (!depths_.contains(weight)) continue;
            // The packed products take their weight first, recognised by
            // their compute functions (not by op: every custom operation is
            // GGML_OP_CUSTOM); im2col reads only the kernel's shape.
            if (s == 0 && (is_packed_f16_product(node) || is_packed_q8_product(node) || node->op == GGML_OP_IM2COL))
                continue;
            throw std::runtime_error(string_format(
                "%s node '%s' reads the packed weight '%s', whose bytes only the packed product can read",
                ggml_op_desc(node), ggml_get_name(node), ggml_get_name(weight)));
        }
    }
}

ggml_tensor* weight_product(const PackedWeights& packed, ggml_context* ctx, ggml_tensor* w, ggml_tensor* x,
                            ggml_tensor* bias, const ProductEpilogue& epilogue) {
    const int64_t depth = packed.depth(w);
    if (depth == 0) {
        ggml_tensor* y = ggml_mul_mat(ctx, w, x);
        if (bias != nullptr) y = ggml_add_inplace(ctx, y, bias);
        return apply_epilogue(ctx, y, epilogue);
    }
    GGML_ASSERT(depth == x->ne[0]);  // a packed weight has no other reading
    if (w->type == GGML_TYPE_Q8_0) return packed_q8_product(ctx, packed.path(), w, x, bias, epilogue);
    return packed_f16_product(ctx, packed.path(), w, x, bias, epilogue);
}

}  // namespace ggml_runtime
