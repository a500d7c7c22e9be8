// Speech models: a FastConformer encoder under the "asr" metadata prefix with
// a CTC head ("ctc") or a transducer head ("rnnt", "tdt"), and the
// transducer trained for cache-aware streaming ("cache-aware").
//
// Metadata: "general.architecture" = "asr", "asr.head_type", "general.name",
// the encoder keys prefix + ".encoder.*", the front-end keys prefix + ".preprocessor.*",
// "asr.tokenizer.vocab", and the head keys "asr.ctc.*" or "asr.rnnt.*" /
// "asr.tdt.durations". Tensors: "encoder.pre_encode.conv.<i>" and ".out",
// "encoder.pos_enc.pe", "encoder.layers.<i>.*" (norms, feed-forwards,
// self_attn with separate linear_q/k/v, conv module), then the head:
// "decoder.decoder_layers.0" (CTC) or "decoder.prediction.*" and "joint.*"
// (transducer), "prompt_kernel.*" with language prompts.
#include <cmath>
#include <stdexcept>

#include "models/kinds/encoder_parts.h"

namespace tessaro::testmodels {

using C = KindContext;

// Entries read name, default, minimum, help. build_model enforces the minimum, while rules that a
// lower bound cannot express (divisibility, odd kernel, power of two) are checked in
// write_encoder. The CTC and transducer kinds append their own dimensions to this list.
std::vector<DimSpec> encoder_dims() {
    return {
        {"d_model", 16, 1, "encoder width"},
        {"n_layers", 2, 1, "conformer layers"},
        {"n_heads", 2, 1, "attention heads (must divide d_model)"},
        {"d_ff", 32, 1, "feed-forward inner width"},
        {"conv_kernel", 3, 1, "depthwise convolution kernel (odd)"},
        {"subsampling", 8, 2, "time reduction of the front (power of two)"},
        {"sub_channels", 4, 1, "channels of the front's convolutions"},
        {"features", 16, 1, "mel features per frame (feat_in)"},
        {"n_fft", 512, 2, "FFT length of the front-end"},
        {"pos_emb_max_len", 64, 1, "rows of the relative position table on each side"},
        {"vocab", 12, 2, "vocabulary size (tokens without blank)"},
        {"use_bias", 1, 0, "1: layers have biases"},
        {"layer_norm_conv", 0, 0, "1: the convolution module normalises with a layer norm"},
        {"causal", 0, 0, "1: causal convolution context"},
        {"cache_supported", 0, 0, "1: the encoder is declared trained for cache-aware streaming"},
        {"with_pe", 1, 0, "1: store the position table encoder.pos_enc.pe"},
        {"with_fb", 0, 0, "1: store the mel filterbank preprocessor.fb"},
    };
}

// The shape is {in, out}, input width first, so in oracle mode the layer copies the first min(in,
// out) components and leaves further outputs at zero. Only the weight follows the matrix_type
// option; the bias stays F32.
void write_linear(KindContext& k, const std::string& name, int64_t in, int64_t out, bool bias) {
    k.weight(name + ".weight", k.options.matrix_type, {in, out}, C::identity());
    if (bias) {
        k.weight(name + ".bias", GGML_TYPE_F32, {out}, C::constant(0.0f));
    }
}

void write_layer_norm(KindContext& k, const std::string& name, int64_t width) {
    k.weight(name + ".weight", GGML_TYPE_F32, {width}, C::constant(1.0f));
    k.weight(name + ".bias", GGML_TYPE_F32, {width}, C::constant(0.0f));
}

// A batch norm divides by the square root of this tensor, so plain random weights, which may be
// negative, won't do. Draws use a fixed scale of 0.5 instead of options.scale and are shifted by
// 1, which keeps them above zero as long as they lie within 0.5 of it. Oracle mode stores 1.
static void positive_variance(KindContext& k, const std::string& name, int64_t channels) {
    std::vector<float> values(static_cast<size_t>(channels), 1.0f);
    if (k.options.weights == WeightMode::random) {
        values = GgufBuilder::random_values(k.out.seed(), name, values.size(), 0.5f);
        for (float& v : values) {
            v += 1.0f;
        }
    }
    k.out.add_tensor(name, GGML_TYPE_F32, {1, channels}, values);
}

// The relative position table: row r holds position max_len - 1 - r, with
// sine in even and cosine in odd entries.
static std::vector<float> position_table(int64_t d, int64_t max_len) {
    // Positions run from max_len - 1 down to -(max_len - 1), with zero in the middle row: max_len
    // 64 gives 127 rows, from 63 to -63.
    const int64_t rows = 2 * max_len - 1;
    std::vector<float> table(static_cast<size_t>(d * rows));
    for (int64_t r = 0; r < rows; ++r) {
        const double pos = static_cast<double>(max_len - 1 - r);
        for (int64_t i = 0; i < d; i += 2) {
            // This is 10000^(-i/d): for d = 16 the rate is 1 at i = 0 and 0.01 at i = 8.
            const double rate = std::exp(-static_cast<double>(i) * std::log(10000.0) / static_cast<double>(d));
            table[static_cast<size_t>(r * d + i)] = static_cast<float>(std::sin(pos * rate));
            // With an odd d the last sine has no cosine partner; writing one would land in the
            // next row, or past the end of the table in the last row.
            if (i + 1 < d) {
                table[static_cast<size_t>(r * d + i + 1)] = static_cast<float>(std::cos(pos * rate));
            }
        }
    }
    return table;
}

// The prefix changes the metadata keys and which optional ones appear, but tensor names stay the
// same for every prefix. The geometry is checked before anything is written, so a rejected one
// leaves the output untouched.
void write_encoder(KindContext& k, const std::string& prefix) {
    const int64_t d = k.dim("d_model"), h = k.dim("n_heads"), d_ff = k.dim("d_ff");
    const int64_t kernel = k.dim("conv_kernel"), factor = k.dim("subsampling"), channels = k.dim("sub_channels");
    const int64_t feat_in = k.dim("features");
    const bool bias = k.dim("use_bias") != 0;
    // dim() throws for an undeclared name, so has_dim() is asked first; a kind without these
    // dimensions then gets the symmetric, non-streaming encoder.
    const bool causal = k.has_dim("causal") && k.dim("causal") != 0;
    const bool cache = k.has_dim("cache_supported") && k.dim("cache_supported") != 0;
    const bool layer_norm_conv = k.dim("layer_norm_conv") != 0;
    // Each head works on d / h components, the first size of pos_bias_u and pos_bias_v below: 16 /
    // 2 = 8 by default.
    if (d % h != 0) {
        throw std::invalid_argument("n_heads must divide d_model");
    }
    // An odd kernel has a centre tap, so symmetric padding of (kernel - 1) / 2 on both sides keeps
    // the frame count.
    if (kernel % 2 == 0) {
        throw std::invalid_argument("conv_kernel must be odd");
    }
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 6 & 5 is 4 and is
    // refused. Zero would pass this test, but the declared minimum of 2 stops it earlier.
    if ((factor & (factor - 1)) != 0) {
        throw std::invalid_argument("subsampling must be a power of two");
    }

    GgufBuilder& out = k.out;
    out.set_u32(prefix + ".encoder.d_model", static_cast<uint32_t>(d));
    out.set_u32(prefix + ".encoder.n_layers", static_cast<uint32_t>(k.dim("n_layers")));
    out.set_u32(prefix + ".encoder.n_heads", static_cast<uint32_t>(h));
    out.set_u32(prefix + ".encoder.d_ff", static_cast<uint32_t>(d_ff));
    out.set_u32(prefix + ".encoder.conv_kernel_size", static_cast<uint32_t>(kernel));
    out.set_u32(prefix + ".encoder.subsampling_factor", static_cast<uint32_t>(factor));
    out.set_u32(prefix + ".encoder.subsampling_conv_channels", static_cast<uint32_t>(channels));
    out.set_u32(prefix + ".encoder.feat_in", static_cast<uint32_t>(feat_in));
    out.set_u32(prefix + ".encoder.pos_emb_max_len", static_cast<uint32_t>(k.dim("pos_emb_max_len")));
    out.set_bool(prefix + ".encoder.xscaling", true);
    out.set_bool(prefix + ".encoder.use_bias", bias);
    out.set_string(prefix + ".encoder.conv_norm", layer_norm_conv ? "layer_norm" : "batch_norm");
    // The two flags are independent: cache changes only metadata, while causal also changes the
    // width of the subsampled features further down.
    if (prefix == "asr") {
        out.set_string(prefix + ".encoder.conv_context", causal ? "causal" : "symmetric");
        out.set_string(prefix + ".encoder.att_context_style", cache ? "chunked_limited" : "regular");
        out.set_bool(prefix + ".encoder.cache_supported", cache);
        out.set_u32(prefix + ".encoder.train_left_ctx", 70);
        out.set_u32(prefix + ".encoder.train_right_ctx", 13);
        out.set_i32(prefix + ".encoder.offline_left_ctx", -1);
        out.set_i32(prefix + ".encoder.offline_right_ctx", -1);
    }

    out.set_u32(prefix + ".preprocessor.sample_rate", 16000);
    // At 16 kHz the window is 400 samples, which the default FFT of 512 holds, and the stride is
    // 160. With subsampling 8, one encoder frame covers 80 ms.
    out.set_f32(prefix + ".preprocessor.window_size", 0.025f);
    out.set_f32(prefix + ".preprocessor.window_stride", 0.01f);
    out.set_u32(prefix + ".preprocessor.n_fft", static_cast<uint32_t>(k.dim("n_fft")));
    out.set_u32(prefix + ".preprocessor.features", static_cast<uint32_t>(feat_in));
    out.set_f32(prefix + ".preprocessor.preemph", 0.97f);
    if (prefix == "asr") {
        out.set_string(prefix + ".preprocessor.normalize", "per_feature");
    } else {
        out.set_f32(prefix + ".preprocessor.log_zero_guard", 5.9604645e-8f);
    }
    // Layouts other than "asr" get the filterbank regardless of with_fb. The tensor name carries
    // no prefix.
    if (prefix != "asr" || (k.has_dim("with_fb") && k.dim("with_fb") != 0)) {
        // A real FFT of n_fft samples has n_fft / 2 + 1 distinct bins, 257 for 512. In oracle mode
        // each mel filter is then the plain average of all bins.
        const int64_t bins = k.dim("n_fft") / 2 + 1;
        k.weight("preprocessor.fb", GGML_TYPE_F32, {bins, feat_in}, C::constant(1.0f / static_cast<float>(bins)));
    }

    // The front: stride-2 stages over [features, frames].
    const std::string pre = "encoder.pre_encode";
    // The power-of-two check makes the logarithm a whole number, so the truncating cast loses
    // nothing: factor 8 gives 3 stages.
    const int stages = static_cast<int>(std::log2(static_cast<double>(factor)));
    k.weight(pre + ".conv.0.weight", GGML_TYPE_F32, {3, 3, 1, channels}, C::constant(1.0f / 9.0f));
    k.weight(pre + ".conv.0.bias", GGML_TYPE_F32, {1, 1, channels, 1}, C::constant(0.0f));
    int64_t freq = feat_in;
    // Follows the feature axis through a stride-2 convolution of kernel 3. Symmetric padding
    // rounds up, 16 → 8 → 4 → 2; causal padding adds one more column, 16 → 9 → 5 → 3. This must
    // agree with the engine's padding, since it sets the input width of ".out".
    freq = causal ? freq / 2 + 1 : (freq + 1) / 2;
    for (int s = 1; s < stages; ++s) {
        // Stage 1 uses indices 2 and 3, stage 2 uses 5 and 6. The indices skipped between them (1,
        // 4, ...) have no tensors.
        const int i = 3 * s - 1;
        const std::string dw = pre + ".conv." + std::to_string(i), pw = pre + ".conv." + std::to_string(i + 1);
        k.weight(dw + ".weight", GGML_TYPE_F32, {3, 3, 1, channels}, C::constant(1.0f / 9.0f));
        k.weight(dw + ".bias", GGML_TYPE_F32, {1, 1, channels, 1}, C::constant(0.0f));
        // identity() looks at the first two sizes only, here 1 x 1, so every oracle entry is 1 and
        // each output channel is the sum of all input channels.
        k.weight(pw + ".weight", GGML_TYPE_F32, {1, 1, channels, channels}, C::identity());
        k.weight(pw + ".bias", GGML_TYPE_F32, {1, 1, channels, 1}, C::constant(0.0f));
        freq = causal ? freq / 2 + 1 : (freq + 1) / 2;
    }
    // The channels and remaining feature columns of a frame are flattened together: 4 * 2 = 8
    // inputs by default, 4 * 3 = 12 when causal. This layer has a bias even when use_bias is 0.
    write_linear(k, pre + ".out", channels * freq, d, true);

    if (k.dim("with_pe") != 0) {
        const int64_t max_len = k.dim("pos_emb_max_len");
        // Written directly, not through k.weight, so the table holds true sinusoids in random mode
        // too.
        out.add_tensor("encoder.pos_enc.pe", GGML_TYPE_F32, {d, 2 * max_len - 1}, position_table(d, max_len));
    }

    for (int64_t layer = 0; layer < k.dim("n_layers"); ++layer) {
        const std::string l = "encoder.layers." + std::to_string(layer);
        // These norms have a bias whatever use_bias says.
        for (const char* norm : {".norm_feed_forward1", ".norm_self_att", ".norm_conv", ".norm_feed_forward2", ".norm_out"}) {
            write_layer_norm(k, l + norm, d);
        }
        for (const char* ff : {".feed_forward1", ".feed_forward2"}) {
            write_linear(k, l + ff + ".linear1", d, d_ff, bias);
            write_linear(k, l + ff + ".linear2", d_ff, d, bias);
        }
        const std::string att = l + ".self_attn";
        k.weight(att + ".pos_bias_u", GGML_TYPE_F32, {d / h, h}, C::constant(0.0f));
        k.weight(att + ".pos_bias_v", GGML_TYPE_F32, {d / h, h}, C::constant(0.0f));
        for (const char* part : {".linear_q", ".linear_k", ".linear_v", ".linear_out"}) {
            write_linear(k, att + part, d, d, bias);
        }
        // The position projection never has a bias, even when use_bias is 1.
        write_linear(k, att + ".linear_pos", d, d, false);

        const std::string conv = l + ".conv";
        // The output is twice as wide because a conformer's gated linear unit halves it again. In
        // oracle mode the first d outputs copy the input and the gate half is zero.
        write_linear(k, conv + ".pointwise_conv1", d, 2 * d, bias);
        k.weight(conv + ".depthwise_conv.weight", GGML_TYPE_F32, {kernel, 1, d}, C::constant(1.0f / static_cast<float>(kernel)));
        if (bias) {
            k.weight(conv + ".depthwise_conv.bias", GGML_TYPE_F32, {d}, C::constant(0.0f));
        }
        // Both variants keep the ".batch_norm" name; the conv_norm key and the presence of the
        // running statistics tell them apart. The layer norm has shape {d}, the batch norm {1, d}.
        if (layer_norm_conv) {
            write_layer_norm(k, conv + ".batch_norm", d);
        } else {
            k.weight(conv + ".batch_norm.weight", GGML_TYPE_F32, {1, d}, C::constant(1.0f));
            k.weight(conv + ".batch_norm.bias", GGML_TYPE_F32, {1, d}, C::constant(0.0f));
            k.weight(conv + ".batch_norm.running_mean", GGML_TYPE_F32, {1, d}, C::constant(0.0f));
            positive_variance(k, conv + ".batch_norm.running_var", d);
        }
        write_linear(k, conv + ".pointwise_conv2", d, d, bias);
    }
}

namespace {

enum class Head { ctc, rnnt, tdt };

// Entry 0 is "<unk>" and the blank is not listed: callers give it the id just past the end. Size
// 12 yields "<unk>", "▁a", "b", up to "▁k".
std::vector<std::string> vocabulary(int64_t size) {
    std::vector<std::string> pieces;
    pieces.reserve(static_cast<size_t>(size));
    pieces.emplace_back("<unk>");
    for (int64_t i = 1; i < size; ++i) {
        // Word starts and continuations alternate: "▁a", "b", "▁c", ...
        std::string piece(1, static_cast<char>('a' + (i - 1) % 26));
        // From the second round of the alphabet a number keeps the pieces distinct: i = 27 gives
        // "▁a1", i = 28 gives "b1".
        if ((i - 1) / 26 > 0) {
            piece += std::to_string((i - 1) / 26);
        }
        pieces.push_back(i % 2 == 1 ? "\xE2\x96\x81" + piece : piece);
    }
    return pieces;
}

// The last three have a minimum of 0, so a test may switch them off or set them to zero.
std::vector<DimSpec> transducer_dims() {
    auto dims = encoder_dims();
    dims.push_back({"pred_embed", 8, 1, "prediction network embedding width"});
    dims.push_back({"pred_hidden", 8, 1, "prediction network LSTM width"});
    dims.push_back({"pred_layers", 1, 1, "prediction network LSTM layers"});
    dims.push_back({"joint_dim", 8, 1, "joint network width"});
    dims.push_back({"num_prompts", 0, 0, "language prompts (0: none)"});
    dims.push_back({"prompt_weights", 1, 0, "0: declare prompts without the prompt_kernel tensors"});
    dims.push_back({"max_symbols", 10, 0, "asr.rnnt.max_symbols_per_step"});
    return dims;
}

// Leaves out general.architecture and the asr.* keys. num_classes does not count the blank, yet
// the head has vocab + 1 outputs, with the blank last.
void write_legacy_ctc_model(KindContext& k) {
    const int64_t vocab = k.dim("vocab");
    k.out.set_string_array("parakeet-ctc.tokenizer.vocab", vocabulary(vocab));
    write_encoder(k, "parakeet-ctc");
    k.out.set_u32("parakeet-ctc.decoder.num_classes", static_cast<uint32_t>(vocab));
    k.out.set_u32("parakeet-ctc.decoder.blank_id", static_cast<uint32_t>(vocab));
    write_linear(k, "decoder.decoder_layers.0", k.dim("d_model"), vocab + 1, true);
}

void write_speech_model(KindContext& k, Head head) {
    // The head is tested first because only the CTC kind declares "legacy"; reading it for a
    // transducer would throw.
    if (head == Head::ctc && k.dim("legacy") != 0) {
        write_legacy_ctc_model(k);
        return;
    }
    const int64_t vocab = k.dim("vocab");
    k.out.set_string("general.architecture", "asr");
    k.out.set_string("general.name", head == Head::ctc ? "test-ctc" : head == Head::rnnt ? "test-rnnt" : "test-tdt");
    k.out.set_string("asr.head_type", head == Head::ctc ? "ctc" : head == Head::rnnt ? "rnnt" : "tdt");
    k.out.set_string_array("asr.tokenizer.vocab", vocabulary(vocab));
    write_encoder(k, "asr");
    const int64_t d = k.dim("d_model");

    if (head == Head::ctc) {
        k.out.set_u32("asr.ctc.num_classes", static_cast<uint32_t>(vocab));
        k.out.set_u32("asr.ctc.blank_id", static_cast<uint32_t>(vocab));
        write_linear(k, "decoder.decoder_layers.0", d, vocab + 1, true);
        return;
    }

    const int64_t embed = k.dim("pred_embed"), hidden = k.dim("pred_hidden"), layers = k.dim("pred_layers");
    const int64_t joint = k.dim("joint_dim"), prompts = k.dim("num_prompts");
    const int64_t classes = vocab + 1;  // blank last
    // Unlike asr.ctc.num_classes, this count includes the blank: 13 for a vocab of 12. The
    // embedding table likewise has a row for the blank.
    k.out.set_u32("asr.rnnt.vocab_size", static_cast<uint32_t>(classes));
    k.out.set_u32("asr.rnnt.blank_id", static_cast<uint32_t>(vocab));
    k.out.set_u32("asr.rnnt.pred_embed_dim", static_cast<uint32_t>(embed));
    k.out.set_u32("asr.rnnt.pred_hidden", static_cast<uint32_t>(hidden));
    k.out.set_u32("asr.rnnt.pred_num_layers", static_cast<uint32_t>(layers));
    k.out.set_u32("asr.rnnt.joint_dim", static_cast<uint32_t>(joint));
    k.out.set_u32("asr.rnnt.max_symbols_per_step", static_cast<uint32_t>(k.dim("max_symbols")));
    // Stays empty for RNNT, so the joint output below is then just the classes. TDT shares all
    // asr.rnnt.* keys and adds only this list.
    std::vector<int32_t> durations;
    if (head == Head::tdt) {
        durations = {0, 1, 2, 3, 4};
        k.out.set_i32_array("asr.tdt.durations", durations);
    }

    k.weight("decoder.prediction.embed.weight", k.options.matrix_type, {embed, classes}, C::identity());
    for (int64_t l = 0; l < layers; ++l) {
        const std::string n = std::to_string(l);
        // The three gates and the cell candidate are stacked in one matrix, hence 4 * hidden. Only
        // the first layer reads the embedding; later ones read the hidden state of the layer
        // below.
        write_linear(k, "decoder.prediction.dec_rnn.lstm.ih_l" + n, l == 0 ? embed : hidden, 4 * hidden, true);
        write_linear(k, "decoder.prediction.dec_rnn.lstm.hh_l" + n, hidden, 4 * hidden, true);
    }
    write_linear(k, "joint.enc", d, joint, true);
    // In oracle mode the prediction side is zero: the joint's argmax is then
    // the largest component of the projected frame (with joint_dim equal to
    // the logit count), so a test picks tokens and durations frame by frame.
    k.weight("joint.pred.weight", k.options.matrix_type, {hidden, joint}, C::constant(0.0f));
    k.weight("joint.pred.bias", GGML_TYPE_F32, {joint}, C::constant(0.0f));
    // One logit per class plus one per duration: with 12 tokens, RNNT has 13 and TDT has 13 + 5 =
    // 18.
    write_linear(k, "joint.joint_net.2", joint, classes + static_cast<int64_t>(durations.size()), true);

    if (prompts > 0) {
        k.out.set_u32("asr.rnnt.num_prompts", static_cast<uint32_t>(prompts));
        std::vector<std::string> dictionary = {"auto:0"};
        static const char* kLanguages[] = {"en", "de", "fr", "es", "it", "pt", "nl", "pl"};
        // Slot 0 is "auto", so 3 prompts give auto:0, en:1, de:2. The limit of 8 is the length of
        // kLanguages; slots beyond it exist in num_prompts but have no name.
        for (int64_t i = 1; i < prompts && i <= 8; ++i) {
            dictionary.push_back(std::string(kLanguages[i - 1]) + ":" + std::to_string(i));
        }
        k.out.set_string_array("asr.rnnt.prompt_dictionary", dictionary);
        if (k.dim("prompt_weights") != 0) {
            // The input is the encoder width plus one entry per prompt: d = 16 with 3 prompts maps
            // 19 → 32 → 16, so the result fits joint.enc again.
            write_linear(k, "prompt_kernel.0", d + prompts, 2 * d, true);
            write_linear(k, "prompt_kernel.2", 2 * d, d, true);
        }
    }
}

// dims is taken by value, so the cache-aware defaults do not leak into other kinds. They are only
// defaults: options.dims can still override them.
ModelKind speech_kind(std::string name, std::string summary, std::vector<DimSpec> dims, Head head,
                      bool cache_aware = false) {
    if (cache_aware) {
        for (auto& spec : dims) {
            if (spec.name == "cache_supported" || spec.name == "causal") {
                spec.default_value = 1;
            }
            // The streaming window (left context 70, chunk 14) must fit the table.
            if (spec.name == "pos_emb_max_len") {
                // 70 + 14 = 84 positions exceed the usual 64 but fit in 96.
                spec.default_value = 96;
            }
        }
    }
    return ModelKind{std::move(name), std::move(summary), std::move(dims),
                     [head](KindContext& k) { write_speech_model(k, head); }};
}

}  // namespace

// Standard Base64 with padding: "M" becomes "TQ==".
std::string base64_encode(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : bytes) {
        // The cast stops a negative char from setting all the upper bits. Bits already emitted are
        // never cleared; they shift out at the top, and the mask with 63 hides them.
        bits = (bits << 8) | static_cast<uint8_t>(c);
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 63];
        }
    }
    // One or two leftover bytes leave 2 or 4 bits, which are filled with zeros on the right to
    // make a last digit.
    if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
    while (out.size() % 4 != 0) out += '=';
    return out;
}

// The prefix applies to the vocabulary only; the model itself goes under the "asr" key in every
// layout.
void embed_sentencepiece(GgufBuilder& out, const std::string& serialized_model, const std::vector<std::string>& pieces,
                         const std::string& prefix) {
    out.set_string("asr.tokenizer.spm_model", base64_encode(serialized_model));
    out.set_string_array(prefix + ".tokenizer.vocab", pieces);
}

// "legacy" must be declared here, as write_speech_model reads it for each CTC model.
ModelKind make_ctc_kind() {
    auto dims = encoder_dims();
    dims.push_back({"legacy", 0, 0, "1: legacy layout (no general.architecture, parakeet-ctc.* keys)"});
    return speech_kind("ctc", "FastConformer encoder with a CTC head", dims, Head::ctc);
}

ModelKind make_rnnt_kind() {
    return speech_kind("rnnt", "FastConformer encoder with an RNNT head", transducer_dims(), Head::rnnt);
}

ModelKind make_tdt_kind() {
    return speech_kind("tdt", "FastConformer encoder with a TDT head (durations 0..4)", transducer_dims(), Head::tdt);
}

// The file still says head type "rnnt" and name "test-rnnt"; it differs from the rnnt kind only
// through its default dimensions.
ModelKind make_cache_aware_kind() {
    return speech_kind("cache-aware", "RNNT model whose causal encoder is trained for cache-aware streaming",
                       transducer_dims(), Head::rnnt, true);
}

}  // namespace tessaro::testmodels
