#include "asr/encoder/graph_ops.h"

namespace tessaro::asr {

ggml_tensor* pad_lr(ggml_context* ctx, ggml_tensor* t, int before0, int after0, int before1, int after1) {
    ggml_tensor* padded = ggml_pad_ext(ctx, t, 0, before0 + after0, 0, before1 + after1, 0, 0, 0, 0);
    const int shift0 = before0 < padded->ne[0] ? before0 : 0;
    const int shift1 = before1 < padded->ne[1] ? before1 : 0;
    if (shift0 == 0 && shift1 == 0) {
        return padded;
    }
    return ggml_roll(ctx, padded, shift0, shift1, 0, 0);
}

ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* bd, int64_t keys) {
    GGML_ASSERT(ggml_is_contiguous(bd));
    const int64_t P = bd->ne[0], T = bd->ne[1];
    GGML_ASSERT(P >= T + keys - 1);
    // Entry (key j, query i) sits at j + (T - 1) + i * (P - 1) of the
    // contiguous bd: reading its rows with a stride one shorter shifts each
    // query's window by one more position, without copying anything.
    const size_t e = ggml_element_size(bd);
    return ggml_view_4d(ctx, bd, keys, T, bd->ne[2], bd->ne[3], static_cast<size_t>(P - 1) * e, bd->nb[2], bd->nb[3],
                        static_cast<size_t>(T - 1) * e);
}

int64_t tiled_rows(int64_t n) { return (n + 3) / 4 * 4; }

ggml_tensor* pad_rows_for_tiling(ggml_context* ctx, ggml_tensor* t, bool on_cpu) {
    const int64_t padded = tiled_rows(t->ne[1]);
    if (!on_cpu || padded == t->ne[1]) return t;
    return ggml_pad(ctx, t, 0, static_cast<int>(padded - t->ne[1]), 0, 0);
}

ggml_tensor* score_product(ggml_context* ctx, ggml_tensor* keys, ggml_tensor* queries, bool on_cpu) {
    const int64_t n = keys->ne[1];
    ggml_tensor* full = ggml_mul_mat(ctx, pad_rows_for_tiling(ctx, keys, on_cpu), queries);
    if (full->ne[0] == n) return full;
    return ggml_view_4d(ctx, full, n, full->ne[1], full->ne[2], full->ne[3], full->nb[1], full->nb[2], full->nb[3], 0);
}

ggml_tensor* attention_softmax(ggml_context* ctx, ggml_tensor* scores, ggml_tensor* mask, float scale) {
    if (mask == nullptr) return ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    const int64_t keys = scores->ne[0], T = scores->ne[1], B = scores->ne[3];
    const bool fits = mask->type == GGML_TYPE_F32 && mask->ne[0] == keys && (mask->ne[1] == 1 || mask->ne[1] >= T) &&
                      scores->ne[2] % mask->ne[2] == 0 && B % mask->ne[3] == 0;
    if (!fits) {
        ggml_tensor* s = ggml_add(ctx, ggml_scale_inplace(ctx, scores, scale), mask);
        return ggml_soft_max_inplace(ctx, s);
    }
    // A per-key mask is spread over the queries: far smaller than the
    // scores, and it lets the soft-max add it in the same pass.
    if (mask->ne[1] == 1) mask = ggml_repeat_4d(ctx, mask, keys, T, mask->ne[2], mask->ne[3]);
    else if (!ggml_is_contiguous(mask)) mask = ggml_cont(ctx, mask);
    return ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
}

ggml_tensor* as_rows(ggml_context* ctx, ggml_tensor* x) {
    if (x->ne[2] * x->ne[3] == 1) {
        return x;
    }
    return ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1] * x->ne[2] * x->ne[3]);
}

ggml_tensor* as_sequences(ggml_context* ctx, ggml_tensor* y, int64_t T, int64_t B) {
    if (ggml_n_dims(y) <= 2 && y->ne[1] == T && B == 1) {
        return y;
    }
    return ggml_reshape_3d(ctx, y, y->ne[0], T, B);
}

}  // namespace tessaro::asr
