#pragma once

// Products of Q8_0 weight matrices with F32 activations on the CPU, as
// integer dot products (AVX-512 VNNI) on weights laid out once, at load.
//
// ggml's own Q8_0 product quantises the activations to blocks of 32 int8
// values with a scale each and multiplies row by row dot products. Here the
// activations are quantised the same way (with an F32 scale) inside the
// product's node, and a weight is stored in panels of 32 output rows: for
// each block of 32 input columns, the 32 rows' F16 scales, then the values
// four columns at a time, the four bytes of each row side by side, as
// vpdpbusd reads them. The layout takes exactly the bytes of the ordinary
// blocks, so the weight is re-laid in place.
//
// vpdpbusd multiplies unsigned by signed bytes: the weights are stored
// offset by +128, and every activation block carries -128 times the sum of
// its values, which starts its integer sums. Each block's sums are exact;
// they are turned to F32 and scaled by weight scale x activation scale.

#include <cstdint>

#include <ggml.h>

namespace ggml_runtime {

// Whether this CPU runs the packed Q8_0 kernel (x86-64 with AVX-512F, BW
// and VNNI).
bool packed_q8_products_supported();

// Whether `weight` can be packed as a Q8_0 matrix of rows of `depth` values
// (a multiple of 32) in host memory, with a multiple of 32 rows, on a CPU
// that runs the kernel.
bool can_pack_q8_matrix(const ggml_tensor* weight, int64_t depth);

// Re-lays the blocks of such a weight in place into panels. Afterwards only
// packed_q8_product may read it.
void pack_q8_matrix(ggml_tensor* weight, int64_t depth);

// y [out, n1, n2, n3] = W x (+ bias [out]) for a packed Q8_0 weight W of
// rows of in values and activations x [in, n1, n2, n3] (other types are cast
// to F32). The activations are quantised per block of 32 values: scale
// max|x| / 127, values x * 127 / max|x| rounded to the nearest integer, ties
// to even. The bias is added as the outputs are stored.
ggml_tensor* packed_q8_product(ggml_context* ctx, ggml_tensor* packed, ggml_tensor* x, ggml_tensor* bias = nullptr);

}  // namespace ggml_runtime
