// "punctuation": the punctuation and capitalisation BERT: "pnc.*" metadata
// (sizes, tokenizer ids, WordPiece vocabulary, label lists), the three
// embedding tables "pnc.token_embd", "pnc.pos_embd", "pnc.type_embd", the
// norm "pnc.embd_norm", blocks "pnc.blk.<i>.{attn_q,attn_k,attn_v,attn_out,
// ffn_up,ffn_down,attn_norm,ffn_norm}" and the heads "pnc.punct_head",
// "pnc.capit_head".
#include <stdexcept>

#include "models/kinds/encoder_parts.h"

namespace tessaro::testmodels {

namespace {

// Special tokens first, then whole words and "##" continuations.
std::vector<std::string> wordpiece_vocabulary(int64_t size) {
    // The order is part of the contract: a token's id is its index here, and the build function
    // stores ids 0 to 3 for these four as fixed numbers.
    std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]"};
    static const char* kWords[] = {"hello", "world", "how", "are", "you", "the", "a", "is", "it", "we",
                                   "go", "to", "new", "york", "today", "what", "time", "yes", "no", "ok"};
    // The loop runs on the length reached, not on i. For size 32 it adds 28 entries: the 20 whole
    // words, then "##he1" for i = 20 up to "##is1" for i = 27. The number at the end grows with
    // each further pass over the words.
    for (int64_t i = 0; static_cast<int64_t>(vocab.size()) < size; ++i) {
        const std::string word = kWords[i % 20];
        vocab.push_back(i < 20 ? word : "##" + word.substr(0, 2) + std::to_string(i / 20));
    }
    // Has an effect only for sizes below 4, where the loop adds nothing and the special tokens
    // themselves are cut; otherwise the length is already exact.
    vocab.resize(static_cast<size_t>(size));
    return vocab;
}

}  // namespace

// The build function checks the head count, writes the metadata, then the tensors. The same
// dimension values feed both, so the sizes a reader finds in the keys agree with the tensor
// shapes.
ModelKind make_punctuation_kind() {
    ModelKind kind;
    kind.name = "punctuation";
    kind.summary = "punctuation and capitalisation BERT with WordPiece vocabulary";
    kind.dims = {
        {"hidden", 16, 1, "hidden size"},
        {"n_layers", 2, 1, "blocks"},
        {"n_heads", 2, 1, "attention heads (must divide hidden)"},
        {"intermediate", 32, 1, "feed-forward width"},
        {"max_positions", 64, 1, "rows of the position table"},
        {"max_seq", 32, 1, "longest sequence the runner sends"},
        {"type_vocab", 2, 1, "rows of the token-type table"},
        {"vocab", 32, 5, "WordPiece entries (4 special tokens first)"},
        {"unit_norms", 0, 0, "1: every layer norm has weight 1 and bias 0, so random labels vary with the input"},
    };
    kind.build = [](KindContext& k) {
        const int64_t hidden = k.dim("hidden"), inner = k.dim("intermediate");
        // Checked before the first key is set, so a refused combination adds nothing to the
        // builder. Hidden 16 with 3 heads leaves 1 over and throws.
        if (hidden % k.dim("n_heads") != 0) {
            throw std::invalid_argument("n_heads must divide hidden");
        }
        // These lists also set the widths of the two heads at the end, 4 and 2, so a label added
        // here widens its head with it.
        const std::vector<std::string> punct = {"O", ",", ".", "?"};
        const std::vector<std::string> capit = {"O", "U"};
        GgufBuilder& out = k.out;
        out.set_u32("pnc.hidden_size", static_cast<uint32_t>(hidden));
        out.set_u32("pnc.n_layers", static_cast<uint32_t>(k.dim("n_layers")));
        out.set_u32("pnc.n_heads", static_cast<uint32_t>(k.dim("n_heads")));
        out.set_u32("pnc.intermediate_size", static_cast<uint32_t>(inner));
        out.set_u32("pnc.max_position_embeddings", static_cast<uint32_t>(k.dim("max_positions")));
        out.set_u32("pnc.max_seq_length", static_cast<uint32_t>(k.dim("max_seq")));
        out.set_u32("pnc.type_vocab_size", static_cast<uint32_t>(k.dim("type_vocab")));
        // These ids must follow any change to the order of the special tokens in
        // wordpiece_vocabulary.
        out.set_u32("pnc.tokenizer.cls_id", 2);
        out.set_u32("pnc.tokenizer.sep_id", 3);
        out.set_u32("pnc.tokenizer.pad_id", 0);
        out.set_u32("pnc.tokenizer.unk_id", 1);
        out.set_string_array("pnc.punct.labels", punct);
        out.set_string_array("pnc.capit.labels", capit);
        out.set_string_array("pnc.tokenizer.vocab", wordpiece_vocabulary(k.dim("vocab")));

        // With unit_norms set, the tensors bypass k.weight and its random mode, so weight 1 and
        // bias 0 hold in every weight mode while the other tensors stay as chosen. Names and
        // shapes are the same either way.
        const auto norm = [&k](const std::string& name) {
            if (k.dim("unit_norms") == 0) {
                write_layer_norm(k, name, k.dim("hidden"));
                return;
            }
            k.out.add_constant(name + ".weight", GGML_TYPE_F32, {k.dim("hidden")}, 1.0f);
            k.out.add_constant(name + ".bias", GGML_TYPE_F32, {k.dim("hidden")}, 0.0f);
        };
        const ggml_type table = k.options.matrix_type;
        // With hidden as ne0, each token, position or type owns one run of hidden consecutive
        // values, as a row lookup needs.
        k.weight("pnc.token_embd.weight", table, {hidden, k.dim("vocab")}, KindContext::identity());
        k.weight("pnc.pos_embd.weight", table, {hidden, k.dim("max_positions")}, KindContext::constant(0.0f));
        k.weight("pnc.type_embd.weight", table, {hidden, k.dim("type_vocab")}, KindContext::constant(0.0f));
        norm("pnc.embd_norm");
        for (int64_t i = 0; i < k.dim("n_layers"); ++i) {
            const std::string block = "pnc.blk." + std::to_string(i) + ".";
            for (const char* part : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
                write_linear(k, block + part, hidden, hidden, true);
            }
            write_linear(k, block + "ffn_up", hidden, inner, true);
            // The way back from inner to hidden, so that the block's output has the width of its
            // input and blocks can be stacked.
            write_linear(k, block + "ffn_down", inner, hidden, true);
            norm(block + "attn_norm");
            norm(block + "ffn_norm");
        }
        // One output per label, in the order of the label arrays in the metadata.
        write_linear(k, "pnc.punct_head", hidden, static_cast<int64_t>(punct.size()), true);
        write_linear(k, "pnc.capit_head", hidden, static_cast<int64_t>(capit.size()), true);
    };
    return kind;
}

}  // namespace tessaro::testmodels
