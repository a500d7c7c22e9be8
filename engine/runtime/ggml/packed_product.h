#pragma once

// Products of F16 weight matrices with F32 activations on the CPU, with the
// weights laid out once, at load, for register-tiled kernels (AVX-512 or
// AVX2, cpu_path.h); and the record of which weights a session laid out so.
//
// ggml's own F16 product rounds the activations to F16 and multiplies row by
// row dot products, converting both operands on every pass. Here a weight
// is stored in panels of 32 output rows, each panel depth-major (the 32
// values of one input column side by side), so the kernel converts each
// weight value once per tile of activation rows, keeps the activations in
// F32 and accumulates the tile's outputs in registers: 32 outputs x 12 rows
// on AVX-512, 16 outputs (half a panel) x 6 rows on AVX2. Both paths read
// the same panels (as do the Q8_0 kernels theirs, packed_product_q8.h), so
// the layout never depends on the instruction set.
//
// A packed weight holds no ordinary ggml matrix any more: PackedWeights
// records it, weight_product is the one way to multiply by it, and a graph
// in which any other operation reads it is refused before it computes
// (PackedWeights::check_graph, called by the session for every new graph).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <ggml.h>

#include "runtime/ggml/cpu_path.h"

namespace ggml_runtime {

// Output rows per panel of a packed weight.
inline constexpr int64_t kPackedPanelRows = 32;

// Whether `weight` can be packed as a matrix of rows of `depth` values (an
// F16 [in, out] matrix with depth in, or a convolution kernel [kw, kh, c_in,
// c_out] with depth kw kh c_in) in host memory, with a multiple of the panel
// height of rows.
bool can_pack_f16_matrix(const ggml_tensor* weight, int64_t depth);

// Re-lays the bytes of such a weight in place into panels. Afterwards only
// packed_f16_product may read it.
void pack_f16_matrix(ggml_tensor* weight, int64_t depth);

// What a weight product does to its outputs before they are stored:
// y = residual + scale * activation(W x + bias). Done by the kernel while the
// outputs are still in cache, it saves a pass (and a graph node, a barrier
// for every thread) per step.
struct ProductEpilogue {
    enum class Activation { None, Silu, Relu };
    Activation activation = Activation::None;
    float scale = 1.0f;
    ggml_tensor* residual = nullptr;  // F32, as many values as the output
};

// y [out, n1, n2, n3] = W x (+ bias [out]) for a packed weight W of rows of
// in values and activations x [in, n1, n2, n3] (other types are cast to F32,
// scattered rows copied), then the epilogue, by the kernels of `path` (not
// Generic). Bias and epilogue are applied as the outputs are stored.
ggml_tensor* packed_f16_product(ggml_context* ctx, CpuPath path, ggml_tensor* packed, ggml_tensor* x,
                                ggml_tensor* bias = nullptr, const ProductEpilogue& epilogue = {});

// Whether the rows of x [depth, 2n - 1] (F32, in host memory) mirror about
// the middle one as a table of sines (even entries) and cosines (odd ones)
// of the relative positions n - 1 .. -(n - 1) does: row n - 1 + k is row
// n - 1 - k with its even entries negated, exactly, for every k < n.
bool mirrors_sines_and_cosines(const ggml_tensor* x);

// y [out, 2n - 1] = W x for a packed F16 weight W and such rows x
// (mirrors_sines_and_cosines): with a the sum over the even entries of row
// n - 1 - k and b over its odd ones, that row's product is a + b and its
// mirror's b - a, so each pair of rows costs the multiply-adds of one. The
// position projection of relative attention reads such a table.
ggml_tensor* packed_f16_mirrored_product(ggml_context* ctx, CpuPath path, ggml_tensor* packed, ggml_tensor* x);

// Whether `node` is the node of packed_f16_product or of
// packed_f16_mirrored_product.
bool is_packed_f16_product(const ggml_tensor* node);

// The epilogue as separate ggml operations on y = W x + b.
ggml_tensor* apply_epilogue(ggml_context* ctx, ggml_tensor* y, const ProductEpilogue& epilogue);

// The weights one session laid out for the packed products, and the path
// whose kernels it uses for them (and for its other own kernels). A session
// makes it when it loads its model; Generic packs nothing.
class PackedWeights {
public:
    explicit PackedWeights(CpuPath path = CpuPath::Generic) : path_(path) {}

    CpuPath path() const { return path_; }

    // Lays a loaded F16 or Q8_0 weight out for its packed product as rows of
    // `depth` values when the path has kernels and the weight fits them;
    // returns whether it did.
    bool pack(ggml_tensor* weight, int64_t depth);

    // The row length `weight` (or a reshape of it) was packed with; 0 when
    // it was not packed.
    int64_t depth(const ggml_tensor* weight) const;

    // Throws std::runtime_error, naming the node and the weight, when an
    // operation other than a packed product reads a packed weight (a plain
    // ggml_mul_mat, or any other custom operation, would compute garbage
    // from the re-laid bytes).
    void check_graph(ggml_cgraph* graph) const;

private:
    CpuPath path_;
    std::unordered_map<const ggml_tensor*, int64_t> depths_;
};

namespace detail {

// How both packed products cut their work: jobs of (panel, range of
// activation rows), panels fastest, handed out one at a time. The rows are
// split too, in groups of whole tiles, when the panels alone would leave
// threads short of work, or when a group would exceed max_group_rows (if
// given: a multiple of tile_rows).
struct ProductJobs {
    ProductJobs(int64_t out, int64_t rows_, int64_t tile_rows, int nth, int64_t max_group_rows = 0)
        : rows(rows_), panels(out / kPackedPanelRows) {
        const int64_t tiles = (rows + tile_rows - 1) / tile_rows;
        int64_t groups = (2 * nth + panels - 1) / panels;
        if (max_group_rows > 0) groups = std::max(groups, (tiles * tile_rows + max_group_rows - 1) / max_group_rows);
        groups = std::clamp<int64_t>(groups, 1, tiles);
        group_rows = (tiles + groups - 1) / groups * tile_rows;
        count = panels * groups;
    }
    int64_t panel(int64_t job) const { return job % panels; }
    // Rows [first, end) of the job; empty for the last groups of some splits.
    int64_t first(int64_t job) const { return job / panels * group_rows; }
    int64_t end(int64_t job) const { return std::min(rows, first(job) + group_rows); }

    int64_t rows, panels, group_rows = 0, count = 0;
};

}  // namespace detail

// W x (+ bias), then the epilogue: through the packed kernel of W's type
// (F16 or Q8_0) when `packed` holds W, else ggml_mul_mat followed by the
// ggml operations the encoder used before the epilogue existed (so unpacked
// results stay as they were).
ggml_tensor* weight_product(const PackedWeights& packed, ggml_context* ctx, ggml_tensor* w, ggml_tensor* x,
                            ggml_tensor* bias = nullptr, const ProductEpilogue& epilogue = {});

}  // namespace ggml_runtime
