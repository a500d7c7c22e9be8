#pragma once

// Products of Q8_0 weight matrices with F32 activations on the CPU, as
// integer dot products on weights laid out once, at load.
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
//
// One layout, three integer kernels, by path (cpu_path.h): AVX-512 VNNI
// (32 rows x 6 activation rows per tile), AVX-VNNI (vpdpbusd on 256-bit
// registers, half a panel x 3 rows) and plain AVX2 (a panel x 3 rows),
// whose vpmaddubsw would saturate on offset operands. It multiplies |x| by
// the signed weights instead, the signs of x folded into one of four forms
// of each group of weights that it makes per pass of a panel (see the AVX2
// kernels in the source); its pairs stay within 2 x 127 x 127, within int16,
// and vpmaddwd widens them. Those kernels have no form for a weight of -128
// (which ggml's quantisation never writes): such a matrix is not packed for
// them. All three give the same exact block sums.

#include <cstdint>

#include <ggml.h>

#include "runtime/ggml/cpu_path.h"
#include "runtime/ggml/packed_product.h"

namespace ggml_runtime {

// Whether `weight` can be packed as a Q8_0 matrix of rows of `depth` values
// (a multiple of 32) in host memory, with a multiple of 32 rows, for the
// kernels of `path` (not Generic): those of plain AVX2 take no value of -128,
// which ggml's own quantisation never makes.
bool can_pack_q8_matrix(const ggml_tensor* weight, int64_t depth, CpuPath path);

// Re-lays the blocks of such a weight in place into panels. Afterwards only
// packed_q8_product may read it.
void pack_q8_matrix(ggml_tensor* weight, int64_t depth);

// y [out, n1, n2, n3] = W x (+ bias [out]) for a packed Q8_0 weight W of
// rows of in values and activations x [in, n1, n2, n3] (other types are cast
// to F32), then the epilogue, by the kernels of `path` (not Generic). The
// activations are quantised per block of 32 values: scale max|x| / 127,
// values x * 127 / max|x| rounded to the nearest integer, ties to even. Bias
// and epilogue are applied as the outputs are stored.
ggml_tensor* packed_q8_product(ggml_context* ctx, CpuPath path, ggml_tensor* packed, ggml_tensor* x,
                               ggml_tensor* bias = nullptr, const ProductEpilogue& epilogue = {});

// Whether `node` is the product node of packed_q8_product (the node, not the
// view of its outputs that the function returns).
bool is_packed_q8_product(const ggml_tensor* node);

}  // namespace ggml_runtime
