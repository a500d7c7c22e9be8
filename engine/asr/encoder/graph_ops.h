#pragma once

// Small graph-building helpers shared by the encoder modules.

#include <ggml.h>

namespace tessaro::asr {

// Zero padding on dimensions 0 and 1 built as a pad at the end followed by a
// circular roll, so that backends without left padding still run it. A shift
// not smaller than the padded extent counts as 0.
ggml_tensor* pad_lr(ggml_context* ctx, ggml_tensor* t, int before0, int after0, int before1, int after1);

// Transformer-XL relative shift: bd [P, T, ...] (row w of a query = window
// position w) to [keys, T, ...] where entry (key j, query i) is bd at row
// T - 1 - i + j. `keys` is T offline and the key count in streaming. The
// result is a strided view of the contiguous bd (P >= T + keys - 1).
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* bd, int64_t keys);

// The CPU's tiled F32 product takes only a first operand whose row count
// (ne1) is a multiple of 4; any other count falls back to one dot product
// per result entry, several times slower, which is what the attention score
// products of an odd frame count used to get. On the CPU these pad such an
// operand with zero rows (one copy) so the product runs tiled.
int64_t tiled_rows(int64_t n);
ggml_tensor* pad_rows_for_tiling(ggml_context* ctx, ggml_tensor* t, bool on_cpu);
// keys^T queries ([n, T, h, B] from keys [d_k, n, h, B] and contiguous
// queries [d_k, T, h, B]); a strided view of the first n rows when padded.
ggml_tensor* score_product(ggml_context* ctx, ggml_tensor* keys, ggml_tensor* queries, bool on_cpu);

// softmax(scores * scale + mask) over the keys, in one fused operation
// where the mask allows: none, [keys, 1 or >= T, heads or 1, B or 1].
ggml_tensor* attention_softmax(ggml_context* ctx, ggml_tensor* scores, ggml_tensor* mask, float scale);

// Frames of all sequences as one matrix [ne0, frames x batch] (x must be
// contiguous): a product with a 2-D weight then runs as one matrix product
// instead of one per sequence, reading each weight once per graph.
ggml_tensor* as_rows(ggml_context* ctx, ggml_tensor* x);
// Back to [ne0, T, B] after a product on as_rows.
ggml_tensor* as_sequences(ggml_context* ctx, ggml_tensor* y, int64_t T, int64_t B);

}  // namespace tessaro::asr
