/*
 * Gives each token of a text a punctuation label and a capitalization label with a BERT-style
 * network run through ggml. read_pnc_config checks the file's settings, and PncModel builds the
 * module, session and batcher from them. infer() validates one sequence and queues it under its
 * rounded-up length; run_batch pads the gathered sequences to the longest, runs the graph once and
 * trims the answers. build_graph and run_batch must agree on the pnc.in.* input names, on the
 * shapes, and on the output order: punctuation for all sequences, then capitalization for all.
 */
#include "asr/postproc/pnc_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "runtime/ggml/modules.h"

namespace tessaro::asr::pnc {

using ggml_runtime::ggml_bf_tensor;
using ggml_runtime::GGUFLoader;
using ggml_runtime::LayerNorm;
using ggml_runtime::Linear;
using ggml_runtime::Session;
using ggml_runtime::TensorBag;
using ggml_runtime::TensorContainer;

namespace {

// Added to the attention scores of padding before the softmax. Its exponential underflows to zero,
// so padded keys get no weight. Being finite, it cannot turn a row into NaN the way minus infinity
// would if every key were masked.
constexpr float kMaskedKey = -1000000000.0f;

// Ends loading with an error that names the model file. It does not return, so code after a call
// can rely on the checked condition.
[[noreturn]] void refuse(const GGUFLoader& loader, const std::string& what) {
    throw std::runtime_error("pnc: " + what + ": " + loader.path());
}

// Layers take and return bags, so a single tensor is wrapped on the way in and read back with [0]
// on the way out.
TensorBag bag_of(ggml_tensor* t, ggml_backend_buffer_type_t buft) {
    TensorBag bag;
    bag.append(t, buft);
    return bag;
}

}  // namespace

// BERT-style encoder (token, position and type embeddings, post-norm blocks
// with a GELU feed-forward) and the two heads' arg-max per position.
class PncBertModule : public ggml_runtime::Module {
public:
    struct Block {
        std::unique_ptr<Linear> attn_q, attn_k, attn_v, attn_out, ffn_up, ffn_down;
        std::unique_ptr<LayerNorm> attn_norm, ffn_norm;

        // Must list every layer of the block. One left out would have no tensors declared and no
        // weights loaded, while build_graph would still use it.
        std::vector<ggml_runtime::Module*> members() const {
            return {attn_q.get(), attn_k.get(), attn_v.get(), attn_out.get(),
                    attn_norm.get(), ffn_up.get(), ffn_down.get(), ffn_norm.get()};
        }
    };

    explicit PncBertModule(const PncConfig& c) : config(c) {
        const int32_t H = c.hidden_size;
        const std::array<int64_t, 4> norm_shape{H, 1, 1, 1};
        embd_norm = std::make_unique<LayerNorm>("pnc.embd_norm", norm_shape);
        for (int32_t i = 0; i < c.n_layers; ++i) {
            // The prefix has to match the tensor names in the file: the query projection of layer
            // 3 is "pnc.blk.3.attn_q". PncModel's constructor checks for the layers under the same
            // names.
            const std::string p = "pnc.blk." + std::to_string(i) + ".";
            Block b;
            b.attn_q = std::make_unique<Linear>(p + "attn_q", H, H, true);
            b.attn_k = std::make_unique<Linear>(p + "attn_k", H, H, true);
            b.attn_v = std::make_unique<Linear>(p + "attn_v", H, H, true);
            b.attn_out = std::make_unique<Linear>(p + "attn_out", H, H, true);
            b.attn_norm = std::make_unique<LayerNorm>(p + "attn_norm", norm_shape);
            b.ffn_up = std::make_unique<Linear>(p + "ffn_up", H, c.intermediate_size, true);
            b.ffn_down = std::make_unique<Linear>(p + "ffn_down", c.intermediate_size, H, true);
            b.ffn_norm = std::make_unique<LayerNorm>(p + "ffn_norm", norm_shape);
            blocks.push_back(std::move(b));
        }
        // Each head is as wide as its label list, so the arg-max over its output is directly an
        // index into that list.
        punct_head = std::make_unique<Linear>("pnc.punct_head", H, static_cast<int32_t>(c.punct_labels.size()), true);
        capit_head = std::make_unique<Linear>("pnc.capit_head", H, static_cast<int32_t>(c.capit_labels.size()), true);
    }

    void define_tensors(Session* session) override {
        const GGUFLoader& loader = *session->loader();
        const int64_t H = config.hidden_size;
        // Declares an embedding table with the type stored in the file, so its rows need no
        // conversion. The row length H comes first because ggml_get_rows selects along the second
        // dimension.
        const auto table = [&](const char* name, int64_t rows) {
            session->model_tensors->new_tensor_2d(name, loader.weight_type(name), H, rows);
        };
        table("pnc.token_embd.weight", static_cast<int64_t>(config.vocab.size()));
        // One row for each position. infer() turns away sequences longer than this.
        table("pnc.pos_embd.weight", config.max_position_embeddings);
        table("pnc.type_embd.weight", config.type_vocab_size);
        for (ggml_runtime::Module* m : members()) m->define_tensors(session);
    }

    // Fills what define_tensors declared, the three tables and then the layers, so the two methods
    // have to cover the same set.
    void set_data(Session* session) override {
        for (const char* name : {"pnc.token_embd.weight", "pnc.pos_embd.weight", "pnc.type_embd.weight"})
            session->load_weight(name);
        for (ggml_runtime::Module* m : members()) m->set_data(session);
    }

    // Ignores the bag it is given and finds its inputs by name in the graph container. Sequence
    // length and batch size are read from the shape of the ids, so a graph fits one pair of T and
    // B.
    TensorBag build_graph(Session* session, TensorBag, TensorContainer* graph) override {
        const TensorContainer& model = *session->model_tensors;
        const ggml_bf_tensor tok = model.get_tensor("pnc.token_embd.weight");
        const ggml_bf_tensor pos = model.get_tensor("pnc.pos_embd.weight");
        const ggml_bf_tensor typ = model.get_tensor("pnc.type_embd.weight");
        ggml_context* ctx = graph->ctx_for_buft(tok.buft).first;
        const ggml_bf_tensor ids = graph->get_tensor("pnc.in.ids");
        const ggml_bf_tensor positions = graph->get_tensor("pnc.in.pos");
        const ggml_bf_tensor types = graph->get_tensor("pnc.in.typ");
        const int64_t T = ids.tensor->ne[0], B = ids.tensor->ne[1];
        const int64_t H = config.hidden_size, n_heads = config.n_heads, head_dim = H / n_heads;

        // Rows gathered for all sequences at once: [H, T, B].
        const auto gather = [&](ggml_tensor* table, ggml_tensor* index) {
            return ggml_get_rows(ctx, table, ggml_reshape_1d(ctx, index, T * B));
        };
        ggml_tensor* h = ggml_add(ctx, ggml_add(ctx, gather(tok.tensor, ids.tensor), gather(pos.tensor, positions.tensor)),
                                  gather(typ.tensor, types.tensor));
        // Undoes the flattening in gather. Sequences lie one after another, so with T = 16 and B =
        // 2 row 17 becomes position 1 of sequence 1.
        h = ggml_reshape_3d(ctx, h, H, T, B);
        h = embd_norm->build_graph(session, bag_of(h, tok.buft), graph)[0].tensor;

        // Missing when the batch is a single sequence, which has no padding to hide.
        ggml_tensor* mask = graph->has_tensor("pnc.in.mask") ? graph->get_tensor("pnc.in.mask").tensor : nullptr;
        // Keeps the scores from growing with the head size. With hidden size 768 and 12 heads,
        // head_dim is 64 and the factor is 0.125.
        const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
        const auto heads = [&](Linear& proj, ggml_tensor* x) {
            ggml_tensor* y = proj.build_graph(session, bag_of(x, tok.buft), graph)[0].tensor;
            // Splits H into heads, then moves the heads behind the positions so that ggml_mul_mat
            // treats each head as a separate matrix. The permute changes just the strides, and
            // ggml_cont writes the result out in the new order.
            y = ggml_reshape_4d(ctx, y, head_dim, n_heads, T, B);
            return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [head_dim, T, heads, B]
        };
        for (Block& b : blocks) {
            ggml_tensor* q = heads(*b.attn_q, h);
            ggml_tensor* k = heads(*b.attn_k, h);
            ggml_tensor* v = heads(*b.attn_v, h);
            // ggml_mul_mat sums over the first dimension, head_dim, and leaves the keys first.
            // That is the dimension the softmax normalizes, so each query's weights add up to 1.
            ggml_tensor* scores = ggml_scale_inplace(ctx, ggml_mul_mat(ctx, k, q), scale);  // [keys, queries, heads, B]
            // The mask has shape [T, 1, 1, B] and is broadcast over queries and heads, so it hides
            // the padded keys of each sequence separately.
            if (mask != nullptr) scores = ggml_add(ctx, scores, mask);
            scores = ggml_soft_max_inplace(ctx, scores);
            // Brings the values to [T, head_dim, heads, B] so that the sum runs over the keys. The
            // ggml_cont is required: ggml_mul_mat does not accept a transposed first operand.
            ggml_tensor* context = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)), scores);
            // Puts the heads of a position side by side again. The copy must come before the
            // reshape, which needs contiguous memory to join them into H.
            context = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, context, 0, 2, 1, 3)), H, T, B);
            ggml_tensor* attended = b.attn_out->build_graph(session, bag_of(context, tok.buft), graph)[0].tensor;
            // The sum with the block's input comes first and the norm after it. h is read both by
            // the projections and by this sum, so nothing in between may overwrite it in place.
            h = b.attn_norm->build_graph(session, bag_of(ggml_add(ctx, h, attended), tok.buft), graph)[0].tensor;
            ggml_tensor* up = b.ffn_up->build_graph(session, bag_of(h, tok.buft), graph)[0].tensor;
            // Working in place is fine here because up has no other reader.
            ggml_tensor* down =
                b.ffn_down->build_graph(session, bag_of(ggml_gelu_inplace(ctx, up), tok.buft), graph)[0].tensor;
            h = b.ffn_norm->build_graph(session, bag_of(ggml_add(ctx, h, down), tok.buft), graph)[0].tensor;
        }

        TensorBag out;
        // Heads are the outer loop, so output number is head * B + b. For B = 3, outputs 0 to 2
        // are punctuation and 3 to 5 capitalization, which is how run_batch reads them.
        for (Linear* head : {punct_head.get(), capit_head.get()}) {
            ggml_tensor* logits = head->build_graph(session, bag_of(h, tok.buft), graph)[0].tensor;  // [labels, T, B]
            for (int64_t b = 0; b < logits->ne[2]; ++b) {
                // ggml_argmax works on a matrix, so the three-dimensional logits are taken apart
                // into one [labels, T] slice for each sequence.
                ggml_tensor* row = ggml_view_2d(ctx, logits, logits->ne[0], T, logits->nb[1],
                                                static_cast<size_t>(b) * logits->nb[2]);
                ggml_tensor* best = ggml_argmax(ctx, ggml_cont(ctx, row));
                // T 32-bit integers for each output, the size run_batch reserves.
                out.append(ggml_reshape_2d(ctx, best, T, 1), tok.buft);
            }
        }
        return out;
    }

    PncConfig config;
    std::unique_ptr<LayerNorm> embd_norm;
    std::vector<Block> blocks;
    std::unique_ptr<Linear> punct_head, capit_head;

private:
    // All layers in one list for define_tensors and set_data. The pointers are borrowed from this
    // module and are used at once, not stored.
    std::vector<ggml_runtime::Module*> members() const {
        std::vector<ggml_runtime::Module*> all{embd_norm.get()};
        for (const Block& b : blocks)
            for (ggml_runtime::Module* m : b.members()) all.push_back(m);
        all.push_back(punct_head.get());
        all.push_back(capit_head.get());
        return all;
    }
};

// Reads the settings and then checks what no single key can show: how the values fit together. The
// code below relies on these checks and does not repeat them.
PncConfig read_pnc_config(const GGUFLoader& loader) {
    PncConfig c;
    constexpr int32_t kMax = 1 << 20;
    c.hidden_size = loader.get_count("pnc.hidden_size", 768, 1, kMax);
    c.n_layers = loader.get_count("pnc.n_layers", 12, 0, 4096);
    c.n_heads = loader.get_count("pnc.n_heads", 12, 1, kMax);
    c.intermediate_size = loader.get_count("pnc.intermediate_size", 3072, 1, kMax);
    c.max_position_embeddings = loader.get_count("pnc.max_position_embeddings", 512, 1, kMax);
    c.max_seq_length = loader.get_count("pnc.max_seq_length", 128, 1, kMax);
    c.type_vocab_size = loader.get_count("pnc.type_vocab_size", 2, 0, kMax);
    c.cls_id = loader.get_count("pnc.tokenizer.cls_id", 101, 0);
    c.sep_id = loader.get_count("pnc.tokenizer.sep_id", 102, 0);
    c.pad_id = loader.get_count("pnc.tokenizer.pad_id", 0, 0);
    c.unk_id = loader.get_count("pnc.tokenizer.unk_id", 100, 0);
    c.punct_labels = loader.get_string_array("pnc.punct.labels");
    c.capit_labels = loader.get_string_array("pnc.capit.labels");
    c.vocab = loader.get_string_array("pnc.tokenizer.vocab");

    // build_graph divides with integers. A hidden size of 770 with 12 heads would give 64 for
    // each, which covers 768 values, and the reshape into heads would not fit.
    if (c.hidden_size % c.n_heads != 0)
        refuse(loader, "pnc.hidden_size " + std::to_string(c.hidden_size) + " is not divisible by pnc.n_heads " +
                           std::to_string(c.n_heads));
    // A sequence of the permitted maximum length would otherwise be rejected by infer(), as 600
    // tokens would be with 512 positions.
    if (c.max_seq_length > c.max_position_embeddings)
        refuse(loader, "pnc.max_seq_length " + std::to_string(c.max_seq_length) +
                           " exceeds pnc.max_position_embeddings " + std::to_string(c.max_position_embeddings));
    // run_batch gives every token type 0, so the type table needs at least that row.
    if (c.type_vocab_size < 1) refuse(loader, "pnc.type_vocab_size must be at least 1");
    // An empty list would make a head with no outputs, leaving the arg-max nothing to choose from.
    if (c.punct_labels.empty()) refuse(loader, "pnc.punct.labels is missing or empty");
    if (c.capit_labels.empty()) refuse(loader, "pnc.capit.labels is missing or empty");
    if (c.vocab.empty()) refuse(loader, "pnc.tokenizer.vocab is missing or empty");
    // Special ids are checked here because infer() sees just the caller's tokens. The padding id
    // in particular goes from run_batch straight into the embedding lookup. A negative id would
    // become a huge value in the cast and be refused too.
    const auto in_vocab = [&](const char* key, int32_t id) {
        if (static_cast<size_t>(id) >= c.vocab.size())
            refuse(loader, std::string(key) + " " + std::to_string(id) + " is outside the vocabulary of " +
                               std::to_string(c.vocab.size()) + " entries");
    };
    in_vocab("pnc.tokenizer.cls_id", c.cls_id);
    in_vocab("pnc.tokenizer.sep_id", c.sep_id);
    in_vocab("pnc.tokenizer.pad_id", c.pad_id);
    in_vocab("pnc.tokenizer.unk_id", c.unk_id);
    return c;
}

// The order of the steps matters: the configuration shapes the module, the session is built over
// module and loader, and the batcher comes last because its callback runs the finished session.
PncModel::PncModel(ggml_runtime::BackendManager& backend, const std::string& path, const BatchingConfig& batching)
    : backend_(&backend) {
    loader_ = std::make_unique<GGUFLoader>(path);
    config_ = read_pnc_config(*loader_);
    // Bounded by the file before one block per layer is built.
    loader_->require_tensors("pnc.n_layers", config_.n_layers,
                             [](int64_t i) { return "pnc.blk." + std::to_string(i) + ".attn_q.weight"; });
    module_ = std::make_unique<PncBertModule>(config_);
    // The session receives plain pointers to the module and the loader, so both have to outlive
    // it.
    session_ = std::make_unique<Session>(backend_, module_.get(), loader_.get());
    // Graphs differ by sequence length and batch size, so room is kept for several: twice the
    // largest batch, held between 16 and 32. A max_batch of 4 gives 16, 12 gives 24 and 64 gives
    // 32. The 64-bit product cannot overflow.
    session_->graph_cache_capacity = static_cast<size_t>(std::clamp<int64_t>(2 * static_cast<int64_t>(batching.max_batch), 16, 32));
    session_->init_model();
    // This pointer and the callback below both refer to this object, so it has to stay at the same
    // address while the batcher exists.
    batcher_.model = this;
    batcher_.batcher = std::make_unique<PncBatcher::Batcher>(
        batching, [this](const int& key, std::vector<std::vector<int>>&& requests) {
            return run_batch(key, std::move(requests));
        });
}

// The batcher goes first, while the session and module that its callback uses still exist.
PncModel::~PncModel() { batcher_.batcher.reset(); }

// Labels one sequence. On return punct and capit hold n entries each, indices into the configured
// label lists. Input is checked before it is queued, so a bad request fails in its own call and
// does not spoil a batch shared with others.
void PncModel::infer(const int32_t* ids, size_t n, std::vector<int>& punct, std::vector<int>& capit) {
    if (n == 0) throw std::invalid_argument("PncModel::infer: empty token sequence");
    // Out-of-range rows would stop the process inside ggml.
    if (n > static_cast<size_t>(config_.max_position_embeddings))
        throw std::invalid_argument("PncModel::infer: " + std::to_string(n) + " tokens exceed the position table (" +
                                    std::to_string(config_.max_position_embeddings) + ")");
    for (size_t i = 0; i < n; ++i)
        if (ids[i] < 0 || static_cast<size_t>(ids[i]) >= config_.vocab.size())
            throw std::invalid_argument("PncModel::infer: token id " + std::to_string(ids[i]) +
                                        " is outside the vocabulary");
    std::vector<int> request(ids, ids + n);
    // Rounds the length up to a multiple of 16: 1 and 16 give 16, 17 gives 32. Requests with the
    // same key differ by at most 15 tokens, which limits the padding in a batch.
    const int key = static_cast<int>((n + 15) / 16 * 16);
    PncBatcher::Result result = batcher_.batcher->run(key, std::move(request), g_batch_cohort_target);
    punct = std::move(result.punct);
    capit = std::move(result.capit);
}

BatchMetrics PncModel::batch_metrics() const {
    return batcher_.batcher->metrics();
}

// Runs one batch and returns results in the order of the requests. The key is not used: the width
// is the longest request, so lengths 18 and 25 run at 25 and not at their key of 32. infer() lets
// no empty sequence through, so T is at least 1.
std::vector<PncModel::PncBatcher::Result> PncModel::run_batch(const int&, std::vector<std::vector<int>>&& requests) {
    const int64_t B = static_cast<int64_t>(requests.size());
    int64_t T = 0;
    for (const auto& r : requests) T = std::max<int64_t>(T, static_cast<int64_t>(r.size()));
    // Starting from the padding id leaves the tail of each shorter row already filled once its
    // tokens are copied in.
    std::vector<int32_t> ids(static_cast<size_t>(B * T), config_.pad_id), pos(static_cast<size_t>(B * T)),
        typ(static_cast<size_t>(B * T), 0);
    std::vector<float> mask(static_cast<size_t>(B * T), 0.0f);
    for (int64_t b = 0; b < B; ++b) {
        const auto& r = requests[static_cast<size_t>(b)];
        std::copy(r.begin(), r.end(), ids.begin() + b * T);
        // Positions restart at 0 for each sequence and also cover the padding, so every index is a
        // valid row. With T = 25 and 18 tokens, mask entries 18 to 24 are the ones set.
        for (int64_t i = 0; i < T; ++i) {
            pos[static_cast<size_t>(b * T + i)] = static_cast<int32_t>(i);
            if (i >= static_cast<int64_t>(r.size())) mask[static_cast<size_t>(b * T + i)] = kMaskedKey;
        }
    }
    std::vector<Session::Input> inputs;
    // Stores the data pointer without copying, so the vectors must stay alive and keep their size
    // until the session has run.
    const auto add = [&inputs](const char* name, ggml_type type, const void* data, std::vector<int64_t> shape) {
        Session::Input in;
        in.name = name;
        in.type = type;
        in.data = data;
        in.shape = std::move(shape);
        inputs.push_back(std::move(in));
    };
    add("pnc.in.ids", GGML_TYPE_I32, ids.data(), {T, B});
    add("pnc.in.pos", GGML_TYPE_I32, pos.data(), {T, B});
    add("pnc.in.typ", GGML_TYPE_I32, typ.data(), {T, B});
    // The shape lines up with scores of [keys, queries, heads, B]. With one sequence T equals its
    // length and there is no padding, so the mask is left out and build_graph skips the addition.
    if (B > 1) add("pnc.in.mask", GGML_TYPE_F32, mask.data(), {T, 1, 1, B});

    std::vector<std::vector<int32_t>> labels(static_cast<size_t>(2 * B), std::vector<int32_t>(static_cast<size_t>(T), 0));
    std::vector<Session::Output> outputs(static_cast<size_t>(2 * B));
    // Outputs are bound by index in the order build_graph appends them. Capacity is in bytes, and
    // the pointers hold because labels is not resized afterwards.
    for (int64_t i = 0; i < 2 * B; ++i) {
        outputs[static_cast<size_t>(i)].index = static_cast<int>(i);
        outputs[static_cast<size_t>(i)].data = labels[static_cast<size_t>(i)].data();
        outputs[static_cast<size_t>(i)].capacity = static_cast<size_t>(T) * sizeof(int32_t);
    }
    session_->run(inputs, outputs);

    std::vector<PncBatcher::Result> results(static_cast<size_t>(B));
    for (int64_t b = 0; b < B; ++b) {
        // Drops the labels computed for padding. The requests were copied from and not moved, so
        // their sizes still give the true lengths.
        const size_t len = requests[static_cast<size_t>(b)].size();
        const auto& p = labels[static_cast<size_t>(b)];
        const auto& c = labels[static_cast<size_t>(B + b)];
        results[static_cast<size_t>(b)].punct.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(len));
        results[static_cast<size_t>(b)].capit.assign(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(len));
    }
    return results;
}

}  // namespace tessaro::asr::pnc
