/*
 * Builds the ggml graphs of a transducer head: a one-step LSTM predictor, the joint that combines
 * it with encoder frames, and a two-layer prompt fusion. Tensors are declared through
 * define_tensors and filled through set_data, and the build methods then wire them into a caller's
 * graph. The predictor keeps no state of its own: the caller passes h and c in and gets their
 * successors back. The joint is cut into two projections and a tail, so each side can be projected
 * once and combined later.
 */
#include "asr/decoder/rnnt_modules.h"

#include <stdexcept>

namespace tessaro::asr {

using ggml_runtime::ggml_bf_tensor;
using ggml_runtime::Session;
using ggml_runtime::TensorBag;
using ggml_runtime::TensorContainer;

namespace {

// Layers take and return a TensorBag; this wraps the one input and unwraps the one output so that
// graph code can chain plain tensors. The buffer type is passed separately because a bare
// ggml_tensor pointer does not bring along the bag entry's buft.
ggml_tensor* apply(Session* session, ggml_runtime::Linear& layer, ggml_tensor* x, ggml_backend_buffer_type_t buft,
                   TensorContainer* graph) {
    TensorBag in;
    in.append(x, buft);
    return layer.build_graph(session, in, graph)[0].tensor;
}

}  // namespace

// ---- RnntPredictorModule ----------------------------------------------------

RnntPredictorModule::RnntPredictorModule(std::string name_, const RnntConfig& config_)
    : name(std::move(name_)), config(config_) {
    // Layer 0 reads the embedding and deeper layers read the hidden state below them. Each
    // projection is four times pred_hidden wide because one multiplication yields all four gates,
    // 2560 values for a hidden size of 640.
    for (int l = 0; l < config.pred_num_layers; ++l) {
        const std::string n = std::to_string(l);
        const int in = l == 0 ? config.pred_embed_dim : config.pred_hidden;
        ih.push_back(std::make_unique<ggml_runtime::Linear>("decoder.prediction.dec_rnn.lstm.ih_l" + n, in,
                                                            4 * config.pred_hidden, true));
        hh.push_back(std::make_unique<ggml_runtime::Linear>("decoder.prediction.dec_rnn.lstm.hh_l" + n,
                                                            config.pred_hidden, 4 * config.pred_hidden, true));
    }
}

// The embedding takes the element type reported by the loader. It has one row per vocabulary
// entry, blank included, because the decoders feed blank_id as the first label.
void RnntPredictorModule::define_tensors(Session* session) {
    session->model_tensors->new_tensor_2d(embed_name, session->loader()->weight_type(embed_name), config.pred_embed_dim,
                                          config.vocab_size);
    for (size_t l = 0; l < ih.size(); ++l) {
        ih[l]->define_tensors(session);
        hh[l]->define_tensors(session);
    }
}

void RnntPredictorModule::set_data(Session* session) {
    session->load_weight(embed_name);
    for (size_t l = 0; l < ih.size(); ++l) {
        ih[l]->set_data(session);
        hh[l]->set_data(session);
    }
}

// Advances every stream by one label. Recurrence across labels is up to the caller, who feeds the
// returned states into the next run.
TensorBag RnntPredictorModule::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    const size_t layers = static_cast<size_t>(config.pred_num_layers);
    // Two layers need five tensors: labels, h0, c0, h1, c1. Further entries are ignored.
    if (inputs.size() < 2 * layers + 1) throw std::runtime_error("RnntPredictorModule: missing inputs");
    const ggml_bf_tensor embed = session->model_tensors->get_tensor(embed_name);
    ggml_context* ctx = ctx_of(graph, embed.buft);
    const int64_t p = config.pred_hidden;
    ggml_tensor* labels = inputs[0].tensor;
    // The label count sets the batch size, and each state must hold exactly pred_hidden * B values
    // for the reshapes below to hold.
    const int64_t b = labels->ne[0];
    ggml_tensor* x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, embed.tensor, labels), config.pred_embed_dim, b);

    TensorBag states;
    for (size_t l = 0; l < layers; ++l) {
        const ggml_bf_tensor h_in = inputs[1 + 2 * l], c_in = inputs[2 + 2 * l];
        ggml_tensor* h_prev = ggml_reshape_2d(ctx, h_in.tensor, p, b);
        ggml_tensor* c_prev = ggml_reshape_2d(ctx, c_in.tensor, p, b);
        ggml_tensor* gates = ggml_add(ctx, apply(session, *ih[l], x, embed.buft, graph),
                                      apply(session, *hh[l], h_prev, embed.buft, graph));  // [4P, B]
        // Cuts gate k out of every stream's column: the offset skips k * P elements and the stride
        // stays that of the full 4P column. With P = 640, gate 2 covers elements 1280 to 1919.
        // ggml_cont packs the result, as the view has gaps between streams.
        auto gate = [&](int k) {
            return ggml_cont(
                ctx, ggml_view_2d(ctx, gates, p, b, gates->nb[1], static_cast<size_t>(k * p) * ggml_element_size(gates)));
        };
        // The order input, forget, candidate, output is the PyTorch LSTM weight layout; reordering
        // these slices would misread the weights.
        ggml_tensor* i = ggml_sigmoid(ctx, gate(0));
        ggml_tensor* f = ggml_sigmoid(ctx, gate(1));
        ggml_tensor* g = ggml_tanh(ctx, gate(2));
        ggml_tensor* o = ggml_sigmoid(ctx, gate(3));
        ggml_tensor* c = ggml_add(ctx, ggml_mul(ctx, f, c_prev), ggml_mul(ctx, i, g));
        ggml_tensor* h = ggml_mul(ctx, o, ggml_tanh(ctx, c));
        // States are appended as h then c per layer, with the buffer types of the matching inputs,
        // so outputs from index 1 on line up with inputs from index 1 on.
        states.append(h, h_in.buft);
        states.append(c, c_in.buft);
        x = h;
    }
    // The top h appears twice, once as the prediction and once among the states. Two layers give
    // h1, h0, c0, h1, c1.
    TensorBag out;
    out.append(x, embed.buft);
    for (const auto& t : states.tensors) out.append(t);
    return out;
}

// ---- RnntJointModule --------------------------------------------------------

RnntJointModule::RnntJointModule(std::string name_, const RnntConfig& config_)
    : name(std::move(name_)),
      config(config_),
      enc(std::make_unique<ggml_runtime::Linear>("joint.enc", config.encoder_dim, config.joint_dim, true)),
      pred(std::make_unique<ggml_runtime::Linear>("joint.pred", config.pred_hidden, config.joint_dim, true)),
      out(std::make_unique<ggml_runtime::Linear>("joint.joint_net.2", config.joint_dim,
                                                 config.vocab_size + static_cast<int>(config.durations.size()), true)) {}

void RnntJointModule::define_encoder_tensors(Session* session) { enc->define_tensors(session); }
void RnntJointModule::set_encoder_data(Session* session) { enc->set_data(session); }
void RnntJointModule::define_decoder_tensors(Session* session) {
    pred->define_tensors(session);
    out->define_tensors(session);
}
void RnntJointModule::set_decoder_data(Session* session) {
    pred->set_data(session);
    out->set_data(session);
}
// Declares both halves in one session, as build_graph needs all three layers;
// build_encoder_projection alone needs only the encoder half.
void RnntJointModule::define_tensors(Session* session) {
    define_encoder_tensors(session);
    define_decoder_tensors(session);
}
void RnntJointModule::set_data(Session* session) {
    set_encoder_data(session);
    set_decoder_data(session);
}

ggml_tensor* RnntJointModule::build_encoder_projection(Session* session, ggml_bf_tensor encoder, TensorContainer* graph) {
    return apply(session, *enc, encoder.tensor, encoder.buft, graph);
}

ggml_tensor* RnntJointModule::build_predictor_projection(Session* session, ggml_bf_tensor predictor,
                                                         TensorContainer* graph) {
    return apply(session, *pred, predictor.tensor, predictor.buft, graph);
}

// Expects both inputs already projected to joint_dim. The bias matters only with argmax, since the
// plain logits return before it is applied.
TensorBag RnntJointModule::build_joint_tail(Session* session, ggml_bf_tensor encoder, ggml_bf_tensor predictor,
                                            TensorContainer* graph, bool argmax, ggml_tensor* bias) {
    ggml_context* ctx = ctx_of(graph, encoder.buft);
    const int64_t j = config.joint_dim;
    ggml_tensor* p = predictor.tensor;
    // A third dimension above 1 means [J, 1, B]; otherwise ne[1] is the batch, which also gives 1
    // for [J, 1, 1].
    const int64_t b = p->ne[2] > 1 ? p->ne[2] : p->ne[1];
    // Counting elements makes flat and three-dimensional encoder shapes equivalent: 24 frames in
    // all with B = 4 give T = 6. The total must divide evenly by B.
    const int64_t frames = ggml_nelements(encoder.tensor) / j;
    const int64_t t = frames / b;
    ggml_tensor* e = ggml_reshape_3d(ctx, encoder.tensor, j, t, b);
    ggml_tensor* pr = ggml_reshape_3d(ctx, p, j, 1, b);
    ggml_tensor* hidden = ggml_relu(ctx, ggml_add(ctx, e, pr));  // the prediction broadcast over the frames
    hidden = ggml_reshape_2d(ctx, hidden, j, t * b);
    ggml_tensor* logits = apply(session, *out, hidden, encoder.buft, graph);  // [V + N, T*B]
    const int64_t rows = logits->ne[0];
    TensorBag result;
    if (!argmax) {
        result.append(b > 1 ? ggml_reshape_3d(ctx, logits, rows, t, b) : logits, encoder.buft);
        return result;
    }
    const bool tdt = !config.durations.empty();
    if (bias != nullptr) {
        if (tdt) throw std::runtime_error("TDT joint logit bias is not supported");
        // The bias becomes [rows, 1, streams] and is broadcast over the frames. A bias of just one
        // row is shared by every stream.
        ggml_tensor* shaped = ggml_reshape_3d(ctx, logits, rows, t, b);
        logits = ggml_reshape_2d(ctx, ggml_add(ctx, shaped, ggml_reshape_3d(ctx, bias, rows, 1, ggml_nelements(bias) / rows)),
                                 rows, t * b);
    }
    if (!tdt) {
        result.append(ggml_reshape_2d(ctx, ggml_argmax(ctx, logits), t, b), encoder.buft);
        return result;
    }
    // Tokens and durations share one output row but need separate argmaxes. With V = 1025 and five
    // durations, logits 1025 to 1029 become duration indices 0 to 4, which point into
    // config.durations and are not frame counts themselves.
    const int64_t v = config.vocab_size, n = rows - v;
    ggml_tensor* tokens = ggml_cont(ctx, ggml_view_2d(ctx, logits, v, t * b, logits->nb[1], 0));
    ggml_tensor* durations = ggml_cont(
        ctx, ggml_view_2d(ctx, logits, n, t * b, logits->nb[1], static_cast<size_t>(v) * ggml_element_size(logits)));
    result.append(ggml_reshape_2d(ctx, ggml_argmax(ctx, tokens), t, b), encoder.buft);
    result.append(ggml_reshape_2d(ctx, ggml_argmax(ctx, durations), t, b), encoder.buft);
    return result;
}

// Takes unprojected encoder and predictor outputs, projects both, and returns logits without
// argmax or bias.
TensorBag RnntJointModule::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    ggml_bf_tensor e{build_encoder_projection(session, inputs[0], graph), inputs[0].buft};
    ggml_bf_tensor p{build_predictor_projection(session, inputs[1], graph), inputs[1].buft};
    return build_joint_tail(session, e, p, graph, false);
}

// ---- PromptFusionModule -----------------------------------------------------

PromptFusionModule::PromptFusionModule(int width_, int prompts_)
    : width(width_),
      prompts(prompts_),
      first(std::make_unique<ggml_runtime::Linear>("prompt_kernel.0", width_ + prompts_, 2 * width_, true)),
      second(std::make_unique<ggml_runtime::Linear>("prompt_kernel.2", 2 * width_, width_, true)) {}

void PromptFusionModule::define_tensors(Session* session) {
    first->define_tensors(session);
    second->define_tensors(session);
}

void PromptFusionModule::set_data(Session* session) {
    first->set_data(session);
    second->set_data(session);
}

// Joins frame and prompt features along dimension 0, so both inputs must agree in T and B. The
// second layer returns to the frame width, which lets the result stand in for the original frames.
TensorBag PromptFusionModule::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    ggml_context* ctx = ctx_of(graph, inputs[0].buft);
    ggml_tensor* x = ggml_concat(ctx, inputs[0].tensor, inputs[1].tensor, 0);
    x = ggml_relu(ctx, apply(session, *first, x, inputs[0].buft, graph));
    TensorBag out;
    out.append(apply(session, *second, x, inputs[0].buft, graph), inputs[0].buft);
    return out;
}

}  // namespace tessaro::asr
