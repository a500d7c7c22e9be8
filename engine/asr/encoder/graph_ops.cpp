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
    const int64_t P = bd->ne[0], T = bd->ne[1], h = bd->ne[2], B = bd->ne[3];
    // One zero in front of every query's row, then reading the rows with a
    // stride one longer moves each query's window by one more position.
    ggml_tensor* padded = ggml_cont(ctx, pad_lr(ctx, bd, 1, 0, 0, 0));  // [P + 1, T, h, B]
    ggml_tensor* rows = ggml_reshape_4d(ctx, padded, T, P + 1, h, B);
    ggml_tensor* dropped = ggml_view_4d(ctx, rows, T, P, h, B, rows->nb[1], rows->nb[2], rows->nb[3], rows->nb[1]);
    ggml_tensor* shifted = ggml_reshape_4d(ctx, ggml_cont(ctx, dropped), P, T, h, B);
    ggml_tensor* first = ggml_view_4d(ctx, shifted, keys, T, h, B, shifted->nb[1], shifted->nb[2], shifted->nb[3], 0);
    return ggml_cont(ctx, first);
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
