/*
 * Builds the ggml graphs that turn audio features into encoder frames: a subsampling front, then a
 * stack of conformer layers. The cache mode fixed at construction picks one of two paths. Offline,
 * a whole utterance runs through a sequence module with masks; cached, one chunk per stream runs
 * through layers whose keys, values and convolution context live in model tensors, read at the
 * start of a layer and written back at the end of the graph. Cached use needs an order:
 * define_tensors, set_data, one run of build_precompute_graph, then build_graph for the chunks.
 * The last two functions check the model's metadata and refuse one weight layout at load.
 */
#include "asr/encoder/fastconformer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "asr/encoder/graph_ops.h"
#include "runtime/ggml/packed_product.h"

namespace tessaro::asr {

namespace {

std::string indexed(const std::string& prefix, int i) { return prefix + std::to_string(i); }

}  // namespace

// C++ initialises members in the order of their declaration, so cfg_ has to stay declared ahead of
// pre_encode and pos_enc, which are built from it. The sub-modules get fixed "encoder." names,
// while build_precompute_graph looks tensors up under name, so the two prefixes must agree.
FastConformerEncoder::FastConformerEncoder(std::string name_, EncoderConfig cfg)
    : name(std::move(name_)),
      cfg_(cfg),
      pre_encode(std::make_unique<SubSampling>("encoder.pre_encode", cfg_)),
      pos_enc(std::make_unique<ggml_runtime::RelPositionalEncoding>("encoder.pos_enc", cfg_.d_model,
                                                                    cfg_.pos_emb_max_len)) {
    // Just one of sequence and cached_layers is filled. In cached mode sequence stays null, which
    // is why the other methods branch on cache_mode before touching it.
    if (cfg_.cache_mode == CacheMode::Disabled) {
        sequence = std::make_unique<ggml_runtime::SequenceModule>("encoder.layers");
        for (int i = 0; i < cfg_.n_layers; ++i) {
            sequence->append(std::make_unique<ConformerLayer>(indexed("encoder.layers.", i), cfg_));
        }
    } else {
        for (int i = 0; i < cfg_.n_layers; ++i) {
            cached_layers.push_back(std::make_unique<ConformerLayer>(indexed("encoder.layers.", i), cfg_));
        }
    }
}

FastConformerEncoder::~FastConformerEncoder() {
    pre_encode.reset();
    pos_enc.reset();
    sequence.reset();
    for (auto& layer : cached_layers) {
        layer.reset();
    }
}

std::string FastConformerEncoder::kv_cache_name(int i) const { return indexed(name + ".cache.kv.", i); }
std::string FastConformerEncoder::conv_cache_name(int i) const { return indexed(name + ".cache.conv.", i); }
std::string FastConformerEncoder::pos_proj_name(int i) const { return indexed(name + ".cache.pos_proj.", i); }
// The three "out" names are graph entries, not model tensors: build_graph registers a layer's
// renewed caches under them in its first loop and finds them again in its second.
std::string FastConformerEncoder::k_cache_out_name(int i) const { return indexed(name + ".cache.k_out.", i); }
std::string FastConformerEncoder::v_cache_out_name(int i) const { return indexed(name + ".cache.v_out.", i); }
std::string FastConformerEncoder::conv_cache_out_name(int i) const { return indexed(name + ".cache.conv_out.", i); }
std::string FastConformerEncoder::attn_mask_name() const { return name + ".cache.attn_mask"; }

int64_t FastConformerEncoder::pos_proj_rows() const {
    // The relative shift reads W + 2K - 1 positions; up to three farther ones
    // (never read) give the position scores a row count the CPU's tiled
    // product takes, without padding on every chunk.
    const int64_t W = cfg_.train_left_ctx, K = cfg_.chunk_size;
    // With W = 70 and K = 14 the shift needs 97 rows. The cap, 2 * 84 - 1 = 167, is the whole
    // window that build_precompute_graph projects; without it the rounding could ask for rows past
    // that window when W is small.
    return std::min(tiled_rows(W + 2 * K - 1), 2 * (W + K) - 1);
}

// Bytes for one stream, not multiplied by cache_slots. With the default settings a layer holds 2 *
// 1024 * 70 + 1024 * 8 = 151552 floats, and 42 layers come to 25460736 bytes. The arithmetic is in
// double, so large settings do not overflow int32_t.
double FastConformerEncoder::stream_cache_bytes(const EncoderConfig& cfg) {
    const double d = cfg.d_model, W = cfg.train_left_ctx, k = cfg.conv_kernel_size;
    return cfg.n_layers * (2 * d * W + d * (k - 1)) * static_cast<double>(sizeof(float));
}

void FastConformerEncoder::define_tensors(Session* session) {
    pre_encode->define_tensors(session);
    pos_enc->define_tensors(session);
    if (cfg_.cache_mode == CacheMode::Disabled) {
        sequence->define_tensors(session);
        return;
    }
    for (auto& layer : cached_layers) {
        layer->define_tensors(session);
    }
    TensorContainer& model = *session->model_tensors;
    const int64_t d = cfg_.d_model, W = cfg_.train_left_ctx;
    const int64_t k = cfg_.conv_kernel_size, slots = cfg_.cache_slots;
    // The streams' caches and the position projections, made at load.
    for (int i = 0; i < cfg_.n_layers; ++i) {
        // A slot is one flattened row of d * W floats, so a stream's whole history can be picked
        // or replaced by row number. Plane 0 along the last dimension holds the keys, plane 1 the
        // values; build_graph relies on that order for reading and writing.
        model.new_tensor_3d(kv_cache_name(i), GGML_TYPE_F32, d * W, slots, 2);
        model.new_tensor_2d(conv_cache_name(i), GGML_TYPE_F32, d * (k - 1), slots);
        session->mark_not_from_file(kv_cache_name(i));
        session->mark_not_from_file(conv_cache_name(i));
    }
    const int64_t h = cfg_.n_heads, d_k = d / h;
    for (int i = 0; i < cfg_.n_layers; ++i) {
        // Sized by pos_proj_rows(), as is the view copied into it by build_precompute_graph; the
        // two must keep using the same count.
        model.new_tensor_3d(pos_proj_name(i), GGML_TYPE_F32, d_k, pos_proj_rows(), h);
        session->mark_not_from_file(pos_proj_name(i));
    }
}

// Loads the weights and, in cached mode, clears the caches. The position projections are not
// filled here, because they are a product of loaded weights: build_precompute_graph has to run
// after this and before the first chunk.
void FastConformerEncoder::set_data(Session* session) {
    pre_encode->set_data(session);
    pos_enc->set_data(session);
    if (cfg_.cache_mode == CacheMode::Disabled) {
        sequence->set_data(session);
        return;
    }
    for (auto& layer : cached_layers) {
        layer->set_data(session);
    }
    for (int i = 0; i < cfg_.n_layers; ++i) {
        for (const std::string& n : {kv_cache_name(i), conv_cache_name(i)}) {
            ggml_tensor* t = session->model_tensors->get_tensor(n).tensor;
            // The first chunk of a stream reads its slot before any graph has written to it, so
            // the memory must start out defined. This clears all slots at once, in both planes.
            ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
        }
    }
}

TensorBag FastConformerEncoder::build_pre_encode(Session* session, TensorBag inputs, TensorContainer* graph) {
    return pre_encode->build_graph(session, std::move(inputs), graph);
}

// Additive mask [T, T] from the context limits: 0 where a query may see a key, -1e9 where it may
// not. A negative limit becomes T, which no distance inside the utterance reaches, so that side is
// open.
ggml_tensor* FastConformerEncoder::offline_mask(ggml_context* ctx, int64_t T) const {
    const int64_t L = cfg_.offline_left_ctx < 0 ? T : cfg_.offline_left_ctx;
    const int64_t R = cfg_.offline_right_ctx < 0 ? T : cfg_.offline_right_ctx;
    ggml_tensor* g = ggml_arange(ctx, 0.0f, static_cast<float>(T), 1.0f);
    if (cfg_.chunked_limited) {
        // Frame numbers become chunk numbers, with R + 1 frames to a chunk. With R = 13, frames 0
        // to 13 are chunk 0 and frame 100 is in chunk 7.
        g = ggml_floor(ctx, ggml_scale(ctx, g, 1.0f / static_cast<float>(R + 1)));
    }
    // Query index i along dimension 1, key index j along dimension 0.
    ggml_tensor* gi = ggml_repeat_4d(ctx, ggml_reshape_2d(ctx, g, 1, T), T, T, 1, 1);
    ggml_tensor* gj = ggml_repeat_4d(ctx, ggml_reshape_2d(ctx, g, T, 1), T, T, 1, 1);
    ggml_tensor* diff = ggml_sub(ctx, gi, gj);
    ggml_tensor* a = nullptr;
    ggml_tensor* b = nullptr;
    if (cfg_.chunked_limited) {
        // Here diff counts chunks. With L = 70 and R = 13 a query sees its own chunk and 70 / 14 =
        // 5 before it: frame 100, in chunk 7, sees chunks 2 to 7, frames 28 to 111. The right
        // limit is the end of the query's own chunk, so b has no bias.
        a = ggml_scale_bias(ctx, diff, 1.0f, -static_cast<float>(L / (R + 1)));
        b = ggml_scale(ctx, diff, -1.0f);
    } else {
        // Here diff counts frames, and the window slides with the query: with L = 70 and R = 13,
        // frame 100 sees frames 30 to 113.
        a = ggml_scale_bias(ctx, diff, 1.0f, -static_cast<float>(L));
        b = ggml_scale_bias(ctx, diff, -1.0f, -static_cast<float>(R));
    }
    // Both excesses are clipped at zero before they are added, or a large margin on one side would
    // hide a breach on the other. One chunk too far right gives a = -6 and b = 1 in the example
    // above, whose plain sum is negative and would pass as visible.
    ggml_tensor* outside = ggml_step(ctx, ggml_add(ctx, ggml_relu(ctx, a), ggml_relu(ctx, b)));
    return ggml_scale(ctx, outside, -1e9f);
}

// Offline layers over ready embeddings. Entry 0 is the embeddings [d, T, B], optional entry 1 an
// additive attention mask with its batch in dimension 3, optional entry 2 the multiplicative mask
// of the convolution input.
TensorBag FastConformerEncoder::build_graph_from_embeddings(Session* session, TensorBag inputs,
                                                            TensorContainer* graph) {
    GGML_ASSERT(cfg_.cache_mode == CacheMode::Disabled);
    const ggml_bf_tensor in = inputs[0];
    ggml_context* ctx = ctx_of(graph, in.buft);
    ggml_tensor* x = in.tensor;
    if (cfg_.xscaling) {
        x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(cfg_.d_model)));
    }
    TensorBag first;
    first.append(x, in.buft);
    TensorBag with_pos = pos_enc->build_graph(session, first, graph);
    // On a GPU the position window is cast to the type of the weights it is multiplied with. Layer
    // 0 is looked up to decide for the whole stack, since the layers share one window.
    if (session->use_gpu && session->loader() != nullptr &&
        session->loader()->tensor_type(name + ".layers.0.self_attn.linear_pos.weight") == GGML_TYPE_BF16) {
        ggml_bf_tensor& pos = with_pos.tensors[1];
        pos.tensor = ggml_cast(ctx_of(graph, pos.buft), pos.tensor, GGML_TYPE_BF16);
    }

    const int64_t T = x->ne[1];
    ggml_tensor* mask = nullptr;
    if (cfg_.offline_left_ctx < 0 && cfg_.offline_right_ctx < 0) {
        mask = inputs.size() > 1 ? inputs[1].tensor : nullptr;
    } else {
        mask = offline_mask(ctx, T);
        if (inputs.size() > 1) {
            const int64_t B = inputs[1].tensor->ne[3];
            // Both masks are additive, so the sum blocks a pair that either one blocks; a pair
            // blocked twice gets -2e9, which works the same. The context mask is repeated over the
            // batch because it does not depend on the stream.
            mask = ggml_add(ctx, ggml_repeat_4d(ctx, mask, T, T, 1, B), ggml_repeat_4d(ctx, inputs[1].tensor, T, T, 1, B));
        }
    }
    TensorBag layer_in = with_pos;
    if (mask != nullptr) {
        layer_in.append(mask, in.buft);
    }
    // Layers read their entries by position: 2 is the attention mask, 3 the convolution mask. This
    // append therefore has to come after the one above.
    if (inputs.size() > 2) {
        layer_in.append(inputs[2]);
    }
    TensorBag out = sequence->build_graph(session, layer_in, graph);
    TensorBag result;
    result.append(out.size() > 0 ? out[0] : layer_in[0]);
    return result;
}

// Cached inputs: entry 0 goes to the front, entry 1 is the attention mask over cached and new
// frames, entry 2 the slot numbers. The result is the encoder output followed by the cache writes,
// layer by layer.
TensorBag FastConformerEncoder::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    TensorBag front = pre_encode->build_graph(session, inputs, graph);
    if (cfg_.cache_mode == CacheMode::Disabled) {
        TensorBag embeddings;
        const ggml_bf_tensor f = front[0];
        ggml_context* ctx = ctx_of(graph, f.buft);
        embeddings.append(ggml_reshape_3d(ctx, f.tensor, f.tensor->ne[0], f.tensor->ne[1], f.tensor->ne[2]), f.buft);
        // Just the embeddings are passed on, so on this path the layers get an attention mask only
        // when a context limit is set in the configuration.
        return build_graph_from_embeddings(session, embeddings, graph);
    }

    const ggml_bf_tensor f = front[0];
    ggml_context* xctx = ctx_of(graph, f.buft);
    ggml_tensor* x = ggml_reshape_3d(xctx, f.tensor, f.tensor->ne[0], f.tensor->ne[1], f.tensor->ne[2]);
    if (cfg_.xscaling) {
        x = ggml_scale(xctx, x, std::sqrt(static_cast<float>(cfg_.d_model)));
    }
    if (cfg_.pre_encode_drop > 0) {
        const int64_t drop = cfg_.pre_encode_drop;
        // Skips the first frames of the chunk on the time axis, so the front must yield more than
        // pre_encode_drop of them. The view keeps the old stride between streams and leaves gaps
        // when B > 1; ggml_cont packs the frames again.
        x = ggml_cont(xctx, ggml_view_3d(xctx, x, x->ne[0], x->ne[1] - drop, x->ne[2], x->nb[1], x->nb[2],
                                         static_cast<size_t>(drop) * x->nb[1]));
    }
    const ggml_bf_tensor mask = inputs[1];
    const ggml_bf_tensor ids = inputs[2];
    (void)inputs[3];
    const int64_t B = ids.tensor->ne[0];
    ggml_context* ictx = ctx_of(graph, ids.buft);
    // The slot numbers come as two columns of B, one for each plane of the key and value tensor.
    // The convolution cache has no planes and takes the first column alone.
    ggml_tensor* ids0 = ggml_view_1d(ictx, ids.tensor, B, 0);
    // With one slot and one stream there is no row to choose: the caches are read in place through
    // views and written back by a plain copy, and the slot numbers are not consulted.
    const bool single = cfg_.cache_slots == 1 && B == 1;

    const TensorContainer& model = *session->model_tensors;
    const int64_t d = cfg_.d_model, W = cfg_.train_left_ctx, km1 = cfg_.conv_kernel_size - 1;
    ggml_bf_tensor current{x, f.buft};
    for (int i = 0; i < cfg_.n_layers; ++i) {
        const ggml_bf_tensor kv = model.get_tensor(kv_cache_name(i));
        const ggml_bf_tensor cc = model.get_tensor(conv_cache_name(i));
        ggml_context* cctx = ctx_of(graph, kv.buft);
        LayerCacheIO io;
        if (single) {
            io.k_cache = ggml_reshape_3d(cctx, ggml_view_1d(cctx, kv.tensor, d * W, 0), d, W, 1);
            io.v_cache = ggml_reshape_3d(cctx, ggml_view_1d(cctx, kv.tensor, d * W, kv.tensor->nb[2]), d, W, 1);
            io.conv_cache = ggml_reshape_3d(cctx, cc.tensor, d, km1, 1);
        } else {
            // Gathers the rows of the B streams from both planes in one operation; the two views
            // below then split keys from values at nb[2].
            ggml_tensor* g = ggml_get_rows(cctx, kv.tensor, ids.tensor);  // [d W, B, 2]
            io.k_cache = ggml_reshape_3d(cctx, ggml_view_2d(cctx, g, d * W, B, g->nb[1], 0), d, W, B);
            io.v_cache = ggml_reshape_3d(cctx, ggml_view_2d(cctx, g, d * W, B, g->nb[1], g->nb[2]), d, W, B);
            io.conv_cache = ggml_reshape_3d(cctx, ggml_get_rows(cctx, cc.tensor, ids0), d, km1, B);
        }
        io.attn_mask = mask.tensor;
        io.pos_proj = model.get_tensor(pos_proj_name(i)).tensor;
        // The layer must hand back exactly W frames of keys and values, since the write below
        // reshapes them to rows of d * W.
        io.cache_len = static_cast<int32_t>(W);
        TensorBag layer_in;
        layer_in.append(current);
        current = cached_layers[static_cast<size_t>(i)]->build_graph(session, layer_in, graph, &io)[0];
        if (io.k_cache_out != nullptr) {
            graph->cache_tensor(k_cache_out_name(i), io.k_cache_out, mask.buft);
        }
        if (io.v_cache_out != nullptr) {
            graph->cache_tensor(v_cache_out_name(i), io.v_cache_out, mask.buft);
        }
        if (io.conv_cache_out != nullptr) {
            graph->cache_tensor(conv_cache_out_name(i), io.conv_cache_out, mask.buft);
        }
    }

    // ggml computes only what its graph outputs reach, and nothing in the encoder output depends
    // on the writes, so they are returned as outputs too. They follow the output because, with
    // in-place views, a slot must not be overwritten before its layer has read it.
    TensorBag result;
    result.append(current);
    for (int i = 0; i < cfg_.n_layers; ++i) {
        const ggml_bf_tensor kv = model.get_tensor(kv_cache_name(i));
        const ggml_bf_tensor cc = model.get_tensor(conv_cache_name(i));
        ggml_context* cctx = ctx_of(graph, kv.buft);
        if (graph->has_tensor(k_cache_out_name(i)) && graph->has_tensor(v_cache_out_name(i))) {
            ggml_tensor* k_out = graph->get_tensor(k_cache_out_name(i)).tensor;
            ggml_tensor* v_out = graph->get_tensor(v_cache_out_name(i)).tensor;
            // Joining along dimension 3 gives [d, W, B, 2], with keys first, which flattens to the
            // layout of the cache tensor: one row per stream in each of two planes.
            ggml_tensor* t = ggml_reshape_3d(cctx, ggml_concat(cctx, k_out, v_out, 3), d * W, B, 2);
            ggml_tensor* write = single ? ggml_cpy(cctx, t, kv.tensor) : ggml_set_rows(cctx, kv.tensor, t, ids.tensor);
            result.append(write, kv.buft);
        }
        if (graph->has_tensor(conv_cache_out_name(i))) {
            ggml_tensor* c_out = graph->get_tensor(conv_cache_out_name(i)).tensor;
            ggml_tensor* write =
                single ? ggml_cpy(cctx, c_out, cc.tensor)
                       : ggml_set_rows(cctx, cc.tensor, ggml_reshape_2d(cctx, ggml_cont(cctx, c_out), d * km1, B), ids0);
            result.append(write, cc.buft);
        }
    }
    return result;
}

// Projects the position window once per layer and stores it, so that chunks need no product with
// linear_pos. The stored rows depend on W, K and the loaded weights and must be computed again if
// any of these change.
TensorBag FastConformerEncoder::build_precompute_graph(Session* session, TensorContainer* graph) {
    const TensorContainer& model = *session->model_tensors;
    const ggml_bf_tensor pe = model.get_tensor(name + ".pos_enc.pe");
    ggml_context* ctx = ctx_of(graph, pe.buft);
    const int64_t d = cfg_.d_model, h = cfg_.n_heads, d_k = d / h;
    const int64_t W = cfg_.train_left_ctx, K = cfg_.chunk_size, M = W + K;
    // A shorter table would make the row offset below negative, and the cast to size_t would turn
    // that into a huge one.
    if (cfg_.pos_emb_max_len < M) {
        throw std::runtime_error(name + ": pos_emb_max_len " + std::to_string(cfg_.pos_emb_max_len) +
                                 " is shorter than the streaming window of " + std::to_string(M) + " frames");
    }
    // The table has 2 * pos_emb_max_len - 1 rows with distance zero in the middle, and the window
    // is centred on it. With 5000 and M = 84 it starts at row 4916 and takes 167 rows, up to 5082,
    // around the middle row 4999.
    ggml_tensor* win = ggml_view_2d(ctx, pe.tensor, d, 2 * M - 1, pe.tensor->nb[1],
                                    static_cast<size_t>(cfg_.pos_emb_max_len - M) * pe.tensor->nb[1]);
    TensorBag result;
    for (int i = 0; i < cfg_.n_layers; ++i) {
        ggml_tensor* wp = model.get_tensor(indexed(name + ".layers.", i) + ".self_attn.linear_pos.weight").tensor;
        ggml_tensor* t = ggml_runtime::weight_product(session->packed_weights(), ctx, wp, win);
        t = ggml_reshape_3d(ctx, t, d_k, h, 2 * M - 1);
        t = ggml_permute(ctx, t, 0, 2, 1, 3);  // [d_k, 2M - 1, h]
        // Keeps the leading rows of each head. With W = 70 and K = 14 the middle is row 83, and
        // the 97 rows needed are the 83 before it, the middle itself and the 13 after it.
        ggml_tensor* kept = ggml_view_3d(ctx, t, d_k, pos_proj_rows(), h, t->nb[1], t->nb[2], 0);
        const ggml_bf_tensor dst = model.get_tensor(pos_proj_name(i));
        result.append(ggml_cpy(ctx, kept, dst.tensor), dst.buft);
    }
    return result;
}

// Compares the metadata with the file's tensors before sizes are derived from it, and throws with
// the key, its value and the path at the first mismatch. The factor is checked first because
// subsampled_length depends on it.
void validate_encoder_config(const EncoderConfig& cfg, const ggml_runtime::GGUFLoader& loader, const std::string& keys) {
    auto refuse = [&](const std::string& key, int64_t value, const std::string& why) {
        throw std::runtime_error("Model metadata " + keys + key + " = " + std::to_string(value) + " " + why + ": " +
                                 loader.path());
    };
    const int32_t factor = cfg.subsampling_factor;
    // A power of two has a single set bit, so 8 & 7 is 0, while 12 & 11 is 8 and is refused. The
    // stage count is a truncated log2, which would silently treat 12 as 8.
    if (factor < 2 || factor > 64 || (factor & (factor - 1)) != 0)
        refuse("subsampling_factor", factor, "is not a power of two from 2 to 64");
    if (cfg.d_model % cfg.n_heads != 0)
        refuse("n_heads", cfg.n_heads, "does not divide the encoder width " + std::to_string(cfg.d_model));
    loader.require_tensors(keys + "n_layers", cfg.n_layers,
                           [](int64_t i) { return "encoder.layers." + std::to_string(i) + ".norm_feed_forward1.weight"; });
    // The subsampling's first kernel and output projection fix its channels
    // and input width; every size the front builds follows from them.
    const int64_t channels = cfg.subsampling_conv_channels;
    loader.check_tensor("encoder.pre_encode.conv.0.weight", {3, 3, 1, channels});
    loader.check_tensor("encoder.pre_encode.out.weight", {channels * subsampled_length(cfg, cfg.feat_in), cfg.d_model, 1, 1});
    const int64_t table_rows = 2 * static_cast<int64_t>(cfg.pos_emb_max_len) - 1;
    // A table absent from the file has no shape to check, so the file size bounds it instead: 5000
    // positions at width 1024 make 9999 * 1024 * 4 = 40955904 bytes. The 64-bit row count keeps
    // the product from overflowing.
    if (!loader.has_tensor("encoder.pos_enc.pe") &&
        table_rows * cfg.d_model * static_cast<int64_t>(sizeof(float)) > loader.file_size())
        refuse("pos_emb_max_len", cfg.pos_emb_max_len, "asks for a position table larger than the file");
    // The streaming window is the left context, the current frame and the right context: 70 + 1 +
    // 13 = 84 positions by default. build_precompute_graph checks again with the chunk_size
    // actually in use.
    if (cfg.cache_supported &&
        static_cast<int64_t>(cfg.train_left_ctx) + cfg.train_right_ctx + 1 > cfg.pos_emb_max_len)
        refuse("train_left_ctx", cfg.train_left_ctx,
               "with the right context " + std::to_string(cfg.train_right_ctx) + " reaches past the position table of " +
                   std::to_string(cfg.pos_emb_max_len) + " (" + keys + "pos_emb_max_len)");
}

// The hook loads nothing: it returns for weights it does not concern and throws for Q8_0 encoder
// weights in a file marked tensor_planar_v1. The tensor type is the same for either layout, so the
// file's metadata has to decide.
ggml_runtime::Session::WeightLoadHook planar_q8_weight_load_hook() {
    return [](const std::string& weight, ggml_bf_tensor dst, ggml_runtime::GGUFLoader* loader) {
        if (loader == nullptr || dst.tensor == nullptr || dst.tensor->type != GGML_TYPE_Q8_0 ||
            weight.rfind("encoder.", 0) != 0) {
            return;
        }
        if (loader->get_string("asr.encoder.q8_layout", "") != "tensor_planar_v1") {
            return;
        }
        // Only the first four letters are compared, so that buffer names with a device number,
        // such as CUDA0, match too. Both outcomes are errors; the branch chooses the message that
        // tells the user what is needed.
        if (dst.buft != nullptr && std::strncmp(ggml_backend_buft_name(dst.buft), "CUDA", 4) == 0) {
            throw std::runtime_error("tensor-planar Q8 weights require TESSARO_GGML_PATCHED");
        }
        throw std::runtime_error("load_weight(" + weight + "): tensor_planar_v1 Q8 weights require a CUDA buffer");
    };
}

}  // namespace tessaro::asr
