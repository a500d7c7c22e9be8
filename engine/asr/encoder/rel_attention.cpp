/*
 * Turns encoder frames and a table of position encodings into attention output, for offline graphs
 * in which the number of keys equals the number of queries. The position module appends a window
 * of its table to the input bag, and the attention module expects that bag: frames at entry 0,
 * window at entry 1. One product with a fused weight yields queries, keys and values, which are
 * then scored by either a fused CPU kernel or a chain of ggml operations. Tensors are defined and
 * checked first, then filled and packed, and graphs are built from them afterwards, since graph
 * building picks its paths by weight type and packing.
 */
#include "asr/encoder/rel_attention.h"

#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "asr/encoder/fused_ops.h"
#include "asr/encoder/graph_ops.h"
#include "runtime/ggml/logging.h"
#include "runtime/ggml/packed_product.h"

namespace ggml_runtime {

namespace {

// The file's projections the fused one is assembled from, in its order.
constexpr std::array<const char*, 3> kProjections = {".linear_q", ".linear_k", ".linear_v"};

// Planar storage needs three things at once: a fused type of Q8_0, a file-wide layout of
// tensor_planar_v1, and no block_q8_0 override for the qkv weights. The override lets a planar
// file keep these projections in ordinary blocks.
bool is_planar_q8(const GGUFLoader& loader, ggml_type fused_type) {
    const std::string qkv_layout = loader.get_string("asr.encoder.qkv_q8_layout", "");
    if (fused_type != GGML_TYPE_Q8_0) {
        return false;
    }
    const std::string layout = loader.get_string("asr.encoder.q8_layout", "");
    return layout == "tensor_planar_v1" && qkv_layout != "block_q8_0";
}

// Compares the first four characters, so a numbered device name such as CUDA0 matches too. A null
// buffer type counts as not CUDA.
bool buft_is_cuda(ggml_backend_buffer_type_t buft) {
    return buft != nullptr && std::strncmp(ggml_backend_buft_name(buft), "CUDA", 4) == 0;
}

}  // namespace

// ---- RelPositionalEncoding ----

RelPositionalEncoding::RelPositionalEncoding(std::string name_, int32_t d_model_, int32_t max_len_)
    : name(std::move(name_)), pe_name(name + ".pe"), d_model(d_model_), max_len(max_len_) {}

// One row per relative position from one end of the range to the other, hence 2 * max_len - 1 rows
// with position 0 at row max_len - 1. For max_len 5 that is 9 rows centred on row 4.
void RelPositionalEncoding::define_tensors(Session* session) {
    session->model_tensors->new_tensor_2d(pe_name, GGML_TYPE_F32, d_model, 2 * static_cast<int64_t>(max_len) - 1);
    session->mark_not_from_file(pe_name);  // a file without it gets a zero table
}

void RelPositionalEncoding::set_data(Session* session) {
    ggml_tensor* table = session->model_tensors->get_tensor(pe_name).tensor;
    const size_t n = ggml_nbytes(table);
    GGUFLoader* loader = session->loader();
    // A session without a loader and a file without the table both fall through to the zero fill.
    // That case is logged, not thrown, so loading goes on.
    if (loader != nullptr && loader->has_tensor(pe_name)) {
        ggml_backend_tensor_set(table, loader->read_tensor(pe_name, n), 0, n);
        return;
    }
    GGML_RUNTIME_LOG(kLogError, "pos_enc: no GGUF pe tensor and no pe_bin_path set\n");
    // A zero table leaves the position term out instead of reading stale memory.
    ggml_backend_tensor_memset(table, 0, 0, n);
}

TensorBag RelPositionalEncoding::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    const int64_t T = inputs[0].tensor->ne[1];
    // The window below starts at row max_len - T and ends at row max_len + T - 2. With T above
    // max_len the start would be negative, so longer inputs have to stop here.
    if (T > max_len) {
        throw std::runtime_error(name + ": input has " + std::to_string(T) +
                                 " encoder frames, exceeding the offline positional-encoding limit of " +
                                 std::to_string(max_len));
    }
    const ggml_bf_tensor table = session->model_tensors->get_tensor(pe_name);
    ggml_context* ctx = graph->ctx_for_buft(table.buft).first;
    // A view of the table's middle, without a copy, that keeps position 0 at window row T - 1,
    // where the relative shift expects it. With max_len 5 and T 3, the view starts at row 2 and
    // covers rows 2 to 6, and table row 4 becomes window row 2.
    ggml_tensor* window = ggml_view_2d(ctx, table.tensor, d_model, 2 * T - 1, table.tensor->nb[1],
                                       static_cast<size_t>(max_len - T) * table.tensor->nb[1]);
    TensorBag out = inputs;
    out.append(window, table.buft);
    return out;
}

// The outer product gives one angle per pair of div term and position. Cosines and sines are then
// each spread by an interleave vector and summed, so those vectors decide which places of a row
// hold which function. With [0, 1] for the cosines and [1, 0] for the sines, an angle would become
// the pair (sin, cos). These calls only add graph nodes: the table has values once the graph has
// been computed.
ggml_bf_tensor RelPositionalEncoding::get_pe_tensor(Session* session, TensorContainer* graph) {
    const TensorContainer& model = *session->model_tensors;
    const ggml_bf_tensor div_term = model.get_tensor(name + ".div_term");
    ggml_tensor* positions = model.get_tensor(name + ".positions").tensor;
    ggml_tensor* interleave_1 = model.get_tensor(name + ".interleave_1").tensor;
    ggml_tensor* interleave_2 = model.get_tensor(name + ".interleave_2").tensor;
    ggml_context* ctx = graph->ctx_for_buft(div_term.buft).first;
    ggml_tensor* a = ggml_out_prod(ctx, div_term.tensor, positions);
    // The two leading dimensions of 1 make the next outer product expand each angle by the
    // interleave vector alone, giving [2, 1, D, N] for a two-entry vector, D div terms and N
    // positions. The later reshape joins this into rows of 2 * D.
    ggml_tensor* c = ggml_reshape_4d(ctx, ggml_cos(ctx, a), 1, 1, a->ne[0], a->ne[1]);
    ggml_tensor* s = ggml_reshape_4d(ctx, ggml_sin(ctx, a), 1, 1, a->ne[0], a->ne[1]);
    ggml_tensor* t1 = ggml_out_prod(ctx, interleave_1, c);
    ggml_tensor* t2 = ggml_out_prod(ctx, interleave_2, s);
    t1 = ggml_reshape_2d(ctx, t1, t1->ne[0] * t1->ne[1] * t1->ne[2], t1->ne[3]);
    t2 = ggml_reshape_2d(ctx, t2, t2->ne[0] * t2->ne[1] * t2->ne[2], t2->ne[3]);
    ggml_tensor* table = ggml_add_inplace(ctx, t1, t2);
    session->model_tensors->cache_tensor(pe_name, table, div_term.buft);
    return {table, div_term.buft};
}

// ---- RelPositionMultiHeadAttention ----

RelPositionMultiHeadAttention::RelPositionMultiHeadAttention(std::string name_, int32_t n_heads_, int32_t d_model_,
                                                             bool has_bias_)
    : name(std::move(name_)),
      pos_bias_u_name(name + ".pos_bias_u"),
      pos_bias_v_name(name + ".pos_bias_v"),
      qkv_weight_name(name + ".linear_qkv.weight"),
      qkv_bias_name(name + ".linear_qkv.bias"),
      n_heads(n_heads_),
      d_model(d_model_),
      d_k(d_model_ / n_heads_),
      has_bias(has_bias_),
      linear_out(std::make_unique<Linear>(name + ".linear_out", d_model_, d_model_, has_bias_)),
      linear_pos(std::make_unique<Linear>(name + ".linear_pos", d_model_, d_model_, false)) {
    // d_k comes from an integer division, so a remainder would be lost silently: d_model 10 with 4
    // heads gives d_k 2, and the heads would cover only 8 of 10 features.
    if (n_heads_ <= 0 || d_model_ % n_heads_ != 0) {
        throw std::invalid_argument(name + ": d_model " + std::to_string(d_model_) +
                                    " is not a multiple of n_heads " + std::to_string(n_heads_));
    }
}

RelPositionMultiHeadAttention::~RelPositionMultiHeadAttention() {
    linear_out.reset();
    linear_pos.reset();
}

void RelPositionMultiHeadAttention::define_tensors(Session* session) {
    TensorContainer& model = *session->model_tensors;
    model.new_tensor_2d(pos_bias_u_name, GGML_TYPE_F32, d_k, n_heads);
    model.new_tensor_2d(pos_bias_v_name, GGML_TYPE_F32, d_k, n_heads);
    if (session->loader() == nullptr) {
        throw std::runtime_error("Tensor not found: " + name + ".linear_q.weight");
    }
    // The query's type sets the type of the whole fused weight. The key and value parts must match
    // it, which check_fused_parts enforces before any bytes are copied.
    const ggml_type type = session->loader()->weight_type(name + ".linear_q.weight");
    // The three projections side by side, copied from the file's three.
    const ggml_bf_tensor fused = model.new_tensor_2d(qkv_weight_name, type, d_model, 3 * static_cast<int64_t>(d_model));
    // The file holds the three parts under their own names, not this fused one, so the session
    // must not look for it there. set_data fills it instead.
    session->mark_not_from_file(qkv_weight_name);
    if (has_bias) {
        model.new_tensor_1d(qkv_bias_name, GGML_TYPE_F32, 3 * static_cast<int64_t>(d_model));
        session->mark_not_from_file(qkv_bias_name);
    }
    check_fused_parts(*session->loader(), fused);
    linear_pos->define_tensors(session);
    linear_out->define_tensors(session);
}

// Here rather than while copying: a session built on first use checks its
// weights when its owner is made (Session::check_weights), and a file the
// fused projection cannot be assembled from is refused then.
void RelPositionMultiHeadAttention::check_fused_parts(const GGUFLoader& loader, const ggml_bf_tensor& fused) const {
    const bool planar = is_planar_q8(loader, fused.tensor->type);
    // Planar weights are refused on every buffer type: this test stops those outside CUDA, and the
    // one after the part checks stops the rest.
    if (planar && !buft_is_cuda(fused.buft)) {
        throw std::runtime_error("fused qkv(" + name + "): tensor_planar_v1 Q8 weights require CUDA");
    }
    auto require = [&](const std::string& part, const std::array<int64_t, 4>& shape) {
        if (!loader.has_tensor(part)) {
            throw std::runtime_error("Model tensor " + part + " is not in the file: " + loader.path());
        }
        loader.check_tensor(part, shape);
    };
    for (const char* projection : kProjections) {
        const std::string part = name + projection + ".weight";
        // The type is asked for only when the part exists, which leaves a missing part to the
        // clearer message in require. Equal types matter because set_data copies raw bytes without
        // converting them.
        if (loader.has_tensor(part) && loader.tensor_type(part) != fused.tensor->type) {
            throw std::runtime_error("fused qkv(" + name + "): " + part + " dtype " +
                                     std::to_string(static_cast<int>(loader.tensor_type(part))) + " != fused dtype " +
                                     std::to_string(static_cast<int>(fused.tensor->type)));
        }
        require(part, {d_model, d_model, 1, 1});
    }
    if (planar) {
        throw std::runtime_error("tensor-planar Q8 weights require TESSARO_GGML_PATCHED");
    }
    if (!has_bias) {
        return;
    }
    // The fused bias is created as F32 and filled by raw copies as well, so a part in another type
    // would be misread.
    for (const char* projection : kProjections) {
        const std::string part = name + projection + ".bias";
        if (loader.has_tensor(part) && loader.tensor_type(part) != GGML_TYPE_F32) {
            throw std::runtime_error("fused qkv(" + name + "): " + part + " is not f32");
        }
        require(part, {d_model, 1, 1, 1});
    }
}

void RelPositionMultiHeadAttention::set_data(Session* session) {
    session->load_weight(pos_bias_u_name);
    session->load_weight(pos_bias_v_name);
    // define_tensors checked the parts' types and shapes.
    GGUFLoader& loader = *session->loader();
    ggml_tensor* fused = session->model_tensors->get_tensor(qkv_weight_name).tensor;
    // The projections are stacked along the rows, so each takes one contiguous third. For d_model
    // 512 in F16 the weight has 512 * 1536 * 2 = 1572864 bytes, and the parts start at 0, 524288
    // and 1048576.
    const size_t part = ggml_nbytes(fused) / 3;
    // The order of kProjections fixes where each part lands, and build_graph_masked cuts its
    // output at the same places. Changing one without the other would swap queries, keys and
    // values without an error.
    for (size_t i = 0; i < kProjections.size(); ++i) {
        const std::string part_name = name + kProjections[i] + ".weight";
        ggml_backend_tensor_set(fused, loader.read_tensor(part_name, part), i * part, part);
    }
    if (has_bias) {
        ggml_tensor* bias = session->model_tensors->get_tensor(qkv_bias_name).tensor;
        const size_t m = ggml_nbytes(bias) / 3;
        for (size_t i = 0; i < kProjections.size(); ++i) {
            const std::string part_name = name + kProjections[i] + ".bias";
            ggml_backend_tensor_set(bias, loader.read_tensor(part_name, m), i * m, m);
        }
    }
    linear_pos->set_data(session);
    linear_out->set_data(session);
    // Packing comes last, once the weights hold their data. The graph later asks whether
    // linear_pos and linear_out are packed to choose between its product paths.
    session->pack_weight(qkv_weight_name);
    session->pack_weight(linear_pos->weight_name);
    session->pack_weight(linear_out->weight_name);
}

// The attention's heads [d, T, B] in ggml's operations, before the output
// projection: Q, K, V [d_k, h, T, B] views of the fused projection, P the
// position projections [d_k, h, 2T - 1].
ggml_tensor* RelPositionMultiHeadAttention::attention_heads(Session* session, ggml_context* ctx, ggml_tensor* Q,
                                                            ggml_tensor* K, ggml_tensor* V, ggml_tensor* P,
                                                            ggml_tensor* mask, float scale) {
    const TensorContainer& model = *session->model_tensors;
    const int64_t T = Q->ne[2], B = Q->ne[3];
    // Queries, keys and positions stay strided views ([d_k, T or 2T - 1, h,
    // B], rows of d_k contiguous): the bias additions write the queries out
    // contiguously, and the products read keys and positions row by row.
    // GPU kernels keep their contiguous copies.
    const auto heads_first = [&](ggml_tensor* t) {
        // Swaps heads and frames, [d_k, h, T, B] to [d_k, T, h, B], so that the matrix products
        // run over frames separately for each head and sequence.
        ggml_tensor* view = ggml_permute(ctx, t, 0, 2, 1, 3);
        return session->use_gpu ? ggml_cont(ctx, view) : view;
    };
    ggml_tensor* q = heads_first(Q);
    ggml_tensor* k = heads_first(K);
    ggml_tensor* p = heads_first(P);
    // Values go straight to [T, d_k, h, B], the layout the weighted sum reads.
    ggml_tensor* v = ggml_cont(ctx, ggml_permute(ctx, V, 1, 2, 0, 3));

    // Each head has its own bias vector. The shape [d_k, 1, h, 1] lets it broadcast over all
    // frames and sequences.
    ggml_tensor* u_bias = ggml_reshape_4d(ctx, model.get_tensor(pos_bias_u_name).tensor, d_k, 1, n_heads, 1);
    ggml_tensor* v_bias = ggml_reshape_4d(ctx, model.get_tensor(pos_bias_v_name).tensor, d_k, 1, n_heads, 1);
    // Both sums read q, so neither may be done in place. Each also produces the contiguous queries
    // that score_product requires.
    ggml_tensor* q_u = ggml_add(ctx, q, u_bias);
    ggml_tensor* q_v = ggml_add(ctx, q, v_bias);

    const bool on_cpu = !session->use_gpu;
    ggml_tensor* ac = tessaro::asr::score_product(ctx, k, q_u, on_cpu);                     // [T, T, h, B]
    // Padding may add zero rows at the end, for instance 9 rows becoming 12 for T = 5. They do no
    // harm, because the shift reads no row beyond 2T - 2.
    ggml_tensor* bd = ggml_mul_mat(ctx, tessaro::asr::pad_rows_for_tiling(ctx, p, on_cpu), q_v);  // [>= 2T - 1, T, h, B]
    // Lines the position scores up with the content scores by picking row T - 1 - i + j for query
    // i and key j. With T = 3, query 0 and key 0 read row 2 (position 0), query 2 and key 0 read
    // row 0, and query 0 and key 2 read row 4.
    bd = tessaro::asr::rel_shift(ctx, bd, T);
    // When the keys were padded, ac is a strided view into a larger result. A plain add then
    // writes the sum to a new contiguous tensor, while a contiguous ac can be overwritten since
    // nothing else reads it.
    ggml_tensor* scores = ggml_is_contiguous(ac) ? ggml_add_inplace(ctx, ac, bd) : ggml_add(ctx, ac, bd);

    ggml_tensor* attn = tessaro::asr::attention_softmax(ctx, scores, mask, scale);
    // The product sums over dimension 0, which is the keys in both operands. This is why the
    // values were laid out with T first.
    ggml_tensor* out = ggml_mul_mat(ctx, v, attn);  // [d_k, T, h, B]
    // Heads must sit next to each other within a frame before d_k and h can merge into d_model,
    // and the reshape needs contiguous memory, so the permuted result is copied first.
    return ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), d_model, T, B);
}

TensorBag RelPositionMultiHeadAttention::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    return build_graph_masked(session, std::move(inputs), graph, nullptr);
}

// Makes two independent choices: how the heads are computed (fused kernel or attention_heads) and
// how they are projected (packed product with the residual built in, or linear_out followed by an
// add). All combinations give the output as entry 0 and the unprojected heads as entry 1.
TensorBag RelPositionMultiHeadAttention::build_graph_masked(Session* session, TensorBag inputs,
                                                            TensorContainer* graph, ggml_tensor* mask,
                                                            ggml_tensor* residual) {
    const ggml_bf_tensor in = inputs[0];
    ggml_context* ctx = graph->ctx_for_buft(in.buft).first;
    const TensorContainer& model = *session->model_tensors;
    ggml_tensor* x = in.tensor;
    ggml_tensor* w = model.get_tensor(qkv_weight_name).tensor;
    const bool bf16_on_gpu = session->use_gpu && w->type == GGML_TYPE_BF16;
    // Brings the input to the weight's type, so both operands of the GPU product are BF16. Only
    // the local x changes; the caller's tensor and the residual stay as they are.
    if (bf16_on_gpu && x->type == GGML_TYPE_F32) {
        x = ggml_cast(ctx, x, GGML_TYPE_BF16);
    }
    const int64_t T = x->ne[1], B = x->ne[2];
    ggml_tensor* b = has_bias ? model.get_tensor(qkv_bias_name).tensor : nullptr;
    ggml_tensor* qkv = linear_product(session, ctx, w, tessaro::asr::as_rows(ctx, x), b, x);
    qkv = ggml_reshape_3d(ctx, qkv, 3 * static_cast<int64_t>(d_model), T, B);  // [3d, T, B]
    const size_t e = ggml_element_size(qkv);
    // Splits a slice of each fused row into heads without copying. The frame stride stays that of
    // the full 3 * d_model row, so a view skips the other two projections. For d_model 512, 8
    // heads and F32, heads are 256 bytes apart and frames 6144, with K starting at byte 2048 and V
    // at 4096.
    auto head_view = [&](size_t offset) {
        return ggml_view_4d(ctx, qkv, d_k, n_heads, T, B, d_k * e, qkv->nb[1], qkv->nb[2], offset);
    };
    ggml_tensor* Q = head_view(0);
    ggml_tensor* K = head_view(static_cast<size_t>(d_model) * e);
    ggml_tensor* V = head_view(2 * static_cast<size_t>(d_model) * e);

    const ggml_bf_tensor window = inputs[1];
    ggml_tensor* w_pos = model.get_tensor(linear_pos->weight_name).tensor;
    ggml_tensor* P = nullptr;
    // A table of sines and cosines mirrors about position 0, so the
    // projections of each position and of its negative share one row's
    // multiply-adds.
    if (session->is_packed(w_pos) && w_pos->type == GGML_TYPE_F16 && !linear_pos->has_bias &&
        mirrors_sines_and_cosines(window.tensor)) {
        // Negating a position keeps its cosines and flips its sines. If the cosine terms of a
        // product sum to 5 and the sine terms to 2, the position gives 7 and its negative gives 3.
        // A bias would have to be added separately, so the condition asks for a projection without
        // one.
        P = packed_f16_mirrored_product(ctx, session->packed_weights().path(), w_pos, window.tensor);
    } else {
        TensorBag pos_in;
        pos_in.append(ggml_reshape_4d(ctx, window.tensor, window.tensor->ne[0], window.tensor->ne[1], 1, 1), in.buft);
        P = linear_pos->build_graph(session, pos_in, graph)[0].tensor;
    }
    const int64_t n_pos = window.tensor->ne[1];
    P = ggml_reshape_3d(ctx, P, d_k, n_heads, n_pos);

    ggml_tensor* heads = nullptr;
    // Keeps the spread of the scores from growing with the head width; d_k = 64 gives 0.125. The
    // factor applies to the sum of content and position scores, before the mask is added.
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_k));
    // The fused kernel is used only with F32 projections and a mask and shape it accepts;
    // everything else takes the ggml operations. Both branches must return heads as [d_model, T,
    // B], because the code below treats them alike.
    if (tessaro::asr::cpu_kernels(session) && qkv->type == GGML_TYPE_F32 && P->type == GGML_TYPE_F32 &&
        tessaro::asr::fits_rel_attention(mask, d_k, n_heads, T, T, B)) {
        tessaro::asr::RelAttention att;
        att.q = Q;
        att.k = K;
        att.v = V;
        att.pos = ggml_permute(ctx, P, 0, 2, 1, 3);  // [d_k, 2T - 1, h]
        att.bias_u = model.get_tensor(pos_bias_u_name).tensor;
        att.bias_v = model.get_tensor(pos_bias_v_name).tensor;
        att.mask = mask;
        att.scale = scale;
        heads = tessaro::asr::fused_rel_attention(ctx, tessaro::asr::kernel_path(session), att);
    } else {
        heads = attention_heads(session, ctx, Q, K, V, P, mask, scale);
    }

    ggml_tensor* w_out = model.get_tensor(linear_out->weight_name).tensor;
    TensorBag result;
    // With a packed weight the residual is added as the product stores its output, which saves a
    // separate add node. Without a residual, or with an unpacked weight, linear_out builds the
    // product.
    if (residual != nullptr && session->is_packed(w_out)) {
        ProductEpilogue step;
        step.residual = residual;
        ggml_tensor* y = weight_product(session->packed_weights(), ctx, w_out, tessaro::asr::as_rows(ctx, heads),
                                        has_bias ? model.get_tensor(linear_out->bias_name).tensor : nullptr, step);
        result.append(ggml_reshape_3d(ctx, y, d_model, T, B), in.buft);
    } else {
        TensorBag head_bag;
        head_bag.append(tessaro::asr::as_rows(ctx, heads), in.buft);
        result = linear_out->build_graph(session, head_bag, graph);
        result.tensors[0].tensor = ggml_reshape_3d(ctx, result[0].tensor, d_model, T, B);
        // This path has to give the same sum as the packed one, so the residual is added after the
        // sequences have their [d_model, T, B] shape back.
        if (residual != nullptr) result.tensors[0].tensor = ggml_add(ctx, residual, result[0].tensor);
    }
    result.append(heads, in.buft);
    return result;
}

}  // namespace ggml_runtime
