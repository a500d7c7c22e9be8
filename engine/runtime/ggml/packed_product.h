#pragma once

// Products of F16 weight matrices with F32 activations on the CPU, with the
// weights laid out once, at load, for a register-tiled AVX-512 kernel.
//
// ggml's own F16 product rounds the activations to F16 and multiplies row by
// row dot products, converting both operands on every pass. Here a weight
// is stored in panels of 32 output rows, each panel depth-major (the 32
// values of one input column side by side), so the kernel converts each
// weight value once per tile of 12 activation rows, keeps the activations in
// F32 and accumulates 32 x 12 outputs in registers.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <ggml.h>

namespace ggml_runtime {

class Session;

// Output rows per panel of a packed weight.
inline constexpr int64_t kPackedPanelRows = 32;

// Whether this CPU runs the packed kernel (x86-64 with AVX-512F and F16C).
bool packed_products_supported();

// Whether `weight` can be packed as a matrix of rows of `depth` values (an
// F16 [in, out] matrix with depth in, or a convolution kernel [kw, kh, c_in,
// c_out] with depth kw kh c_in) in host memory, with a multiple of the panel
// height of rows, on a CPU that runs the kernel.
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
// scattered rows copied), then the epilogue. Bias and epilogue are applied as
// the outputs are stored.
ggml_tensor* packed_f16_product(ggml_context* ctx, ggml_tensor* packed, ggml_tensor* x, ggml_tensor* bias = nullptr,
                                const ProductEpilogue& epilogue = {});

// W x (+ bias), then the epilogue: through the packed kernel of W's type
// (F16 or Q8_0) when the session packed W (the Q8_0 kernel leaves the
// epilogue to ggml operations after it), else ggml_mul_mat followed by the
// ggml operations the encoder used before the epilogue existed (so unpacked
// results stay as they were).
ggml_tensor* weight_product(const Session* session, ggml_context* ctx, ggml_tensor* w, ggml_tensor* x,
                            ggml_tensor* bias = nullptr, const ProductEpilogue& epilogue = {});

// The epilogue as separate ggml operations on y = W x + b.
ggml_tensor* apply_epilogue(ggml_context* ctx, ggml_tensor* y, const ProductEpilogue& epilogue);

namespace detail {

// Where in a custom operation's parameters its job counters live: past
// ggml's custom-operation record (a function, a task count and a pointer).
inline constexpr size_t kJobCounterSlot = 12;
static_assert(GGML_MAX_OP_PARAMS >= (kJobCounterSlot + 2) * sizeof(int32_t));

// Runs job_fn(job) for jobs [0, jobs) of a custom operation, handed out one
// at a time from counters in the node's parameters, so a thread the system
// delays takes fewer jobs instead of holding the others at the next barrier.
// The last of the nth threads out resets the counters for the next run of
// the graph, which cannot start before every thread has left the node.
template <class F>
void for_each_job(ggml_tensor* dst, int nth, int64_t jobs, F&& job_fn) {
    std::atomic_ref<int32_t> next(dst->op_params[kJobCounterSlot]), finished(dst->op_params[kJobCounterSlot + 1]);
    for (int64_t job = next.fetch_add(1, std::memory_order_relaxed); job < jobs;
         job = next.fetch_add(1, std::memory_order_relaxed)) {
        job_fn(job);
    }
    if (finished.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
        next.store(0, std::memory_order_relaxed);
        finished.store(0, std::memory_order_relaxed);
    }
}

// Calls tile(first_row, rows) for the rows [r0, r1) spread evenly over the
// fewest tiles of at most `max_rows`: 14 rows as 7 + 7, not 12 + 2, whose
// short tile leaves the vector units idle.
template <class Tile>
void for_each_even_tile(int64_t r0, int64_t r1, int64_t max_rows, Tile&& tile) {
    const int64_t count = r1 - r0, n_tiles = (count + max_rows - 1) / max_rows;
    for (int64_t t = 0, r = r0; t < n_tiles; ++t) {
        const int n = static_cast<int>(count / n_tiles + (t < count % n_tiles ? 1 : 0));
        tile(r, n);
        r += n;
    }
}

}  // namespace detail

}  // namespace ggml_runtime
