// "sortformer": the speaker diarizer: a FastConformer encoder with
// "sortformer.encoder.*" / "sortformer.preprocessor.*" metadata, the
// projection "encoder_proj", a post-layer-norm transformer "transformer.layers.<i>"
// and the head "head.first_hidden_to_hidden", "head.single_hidden_to_spks";
// "preprocessor.fb" is required.
#include <stdexcept>

#include "models/kinds/encoder_parts.h"

namespace tessaro::testmodels {

// Describes the diarizer model and how to build it. The dimensions are the shared encoder's, less
// a few, plus those of the transformer and the speaker head. On a build, write_encoder adds the
// encoder's keys and tensors first; then come the transformer and scoring metadata, the projection
// from encoder to transformer width, the transformer blocks and the head. Everything goes into the
// one builder of the context.
ModelKind make_sortformer_kind() {
    ModelKind kind;
    kind.name = "sortformer";
    kind.summary = "Sortformer speaker diarizer (encoder, transformer, sigmoid speaker head)";
    for (const auto& spec : encoder_dims()) {
        // with_fb is dropped because write_encoder always adds the filterbank for this prefix, so
        // there is nothing to choose; the other three are likewise not offered for this kind.
        if (spec.name != "causal" && spec.name != "cache_supported" && spec.name != "with_fb" && spec.name != "vocab") {
            kind.dims.push_back(spec);
        }
    }
    kind.dims.push_back({"hidden", 16, 1, "transformer width"});
    // The t_ prefix keeps these apart from the encoder's own n_layers and n_heads, which share
    // this list.
    kind.dims.push_back({"t_layers", 2, 1, "transformer blocks"});
    kind.dims.push_back({"t_heads", 2, 1, "transformer heads (must divide hidden)"});
    kind.dims.push_back({"inner", 32, 1, "transformer feed-forward width"});
    kind.dims.push_back({"speakers", 4, 1, "speaker channels"});
    kind.dims.push_back({"silent", 0, 0, "1: the speaker head gives every frame probability sigmoid(-10)"});
    kind.build = [](KindContext& k) {
        const int64_t d = k.dim("d_model"), hidden = k.dim("hidden"), inner = k.dim("inner");
        // Done before write_encoder, so a bad head count throws while this build has added nothing
        // yet.
        if (hidden % k.dim("t_heads") != 0) {
            throw std::invalid_argument("t_heads must divide hidden");
        }
        GgufBuilder& out = k.out;
        write_encoder(k, "sortformer");
        out.set_u32("sortformer.transformer.n_layers", static_cast<uint32_t>(k.dim("t_layers")));
        out.set_u32("sortformer.transformer.hidden_size", static_cast<uint32_t>(hidden));
        out.set_u32("sortformer.transformer.inner_size", static_cast<uint32_t>(inner));
        out.set_u32("sortformer.transformer.n_heads", static_cast<uint32_t>(k.dim("t_heads")));
        // Matches the norms written per block below, which follow their sub-layers.
        out.set_bool("sortformer.transformer.pre_ln", false);
        out.set_u32("sortformer.num_speakers", static_cast<uint32_t>(k.dim("speakers")));
        out.set_u32("sortformer.scoring.spkcache_sil_frames_per_spk", 3);
        out.set_f32("sortformer.scoring.pred_score_threshold", 0.25f);
        out.set_f32("sortformer.scoring.scores_boost_latest", 0.05f);
        out.set_f32("sortformer.scoring.sil_threshold", 0.2f);
        out.set_f32("sortformer.scoring.strong_boost_rate", 0.75f);
        out.set_f32("sortformer.scoring.weak_boost_rate", 1.5f);
        out.set_f32("sortformer.scoring.min_pos_scores_rate", 0.5f);

        // Bridges the two widths: the encoder works in d_model, and all layers from here on take
        // hidden values.
        write_linear(k, "encoder_proj", d, hidden, true);
        for (int64_t i = 0; i < k.dim("t_layers"); ++i) {
            const std::string block = "transformer.layers." + std::to_string(i);
            for (const char* part : {".first_sub_layer.query_net", ".first_sub_layer.key_net",
                                     ".first_sub_layer.value_net", ".first_sub_layer.out_projection"}) {
                write_linear(k, block + part, hidden, hidden, true);
            }
            write_layer_norm(k, block + ".layer_norm_1", hidden);
            write_linear(k, block + ".second_sub_layer.dense_in", hidden, inner, true);
            write_linear(k, block + ".second_sub_layer.dense_out", inner, hidden, true);
            write_layer_norm(k, block + ".layer_norm_2", hidden);
        }
        write_linear(k, "head.first_hidden_to_hidden", hidden, hidden, true);
        // Zero weights cancel whatever the transformer puts out, leaving the bias alone:
        // sigmoid(-10) is about 0.000045, far below the silence threshold of 0.2 set above.
        // add_constant makes this hold in random mode too, and the shapes equal those of the
        // ordinary head.
        if (k.dim("silent") != 0) {
            out.add_constant("head.single_hidden_to_spks.weight", k.options.matrix_type, {hidden, k.dim("speakers")}, 0.0f);
            out.add_constant("head.single_hidden_to_spks.bias", GGML_TYPE_F32, {k.dim("speakers")}, -10.0f);
        } else {
            write_linear(k, "head.single_hidden_to_spks", hidden, k.dim("speakers"), true);
        }
    };
    return kind;
}

}  // namespace tessaro::testmodels
