/*
 * Runs a transducer speech model: an encoder turns audio features into frames already projected to
 * the joint's width, and a decoder predicts from the last token and picks labels by argmax. Each
 * stream owns one slot, a row in state tensors kept with the decoder session, and gives it back
 * when its state object dies. A predict reads one bank of that row and writes the other, and a
 * joint reads the projection the predict left, so predict comes first. Decoder calls go through
 * shared batchers, guided by the count of steps in flight. The streaming and offline encoders end
 * in the same tail, and the offline path is built on first use.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "asr/decoder/transducer_decoders.h"
#include "asr/decoder_batchers.h"
#include "asr/model.h"
#include "runtime/ggml/diagnostics.h"
#include "runtime/ggml/logging.h"

namespace tessaro::asr {

using ggml_runtime::ggml_bf_tensor;
using ggml_runtime::Session;
using ggml_runtime::TensorBag;
using ggml_runtime::TensorContainer;

namespace {

// Bounds of settings no tensor backs. A frame of 80 ms holding more than
// 100 tokens, or a duration skipping more than 100 frames, is no speech;
// either would only let a file stretch a short take to minutes.
constexpr int32_t kMaxSymbolsPerStep = 100;
constexpr int32_t kMaxDuration = 100;

// Leading blanks, then decimal digits up to the first other character; none gives 0.
int parse_prompt_index(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // The bound is tested before each digit, so the largest result is 99999999 * 10 + 9 =
    // 999999999, which fits an int. Digits after that are ignored, and " 12abc" gives 12.
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 100000000) value = value * 10 + (text[i++] - '0');
    return value;
}

// A tensor can exist before it has memory, so the buffer and data pointers are checked as well as
// the tensor itself.
bool valid_device(const ggml_runtime::DeviceTensor& t) {
    return t.tensor != nullptr && t.buft != nullptr && t.tensor->buffer != nullptr && t.tensor->data != nullptr;
}

}  // namespace

// ---- graph modules ------------------------------------------------------------------------

void RnntModel::RnntEncoderTail::define_tensors(Session* session) {
    // The joint's weights are split between two sessions: the encoder half is defined here, the
    // decoder half in RnntDecoderStages. Both work on the same joint module.
    joint->define_encoder_tensors(session);
    if (prompt_fusion != nullptr) prompt_fusion->define_tensors(session);
}

void RnntModel::RnntEncoderTail::set_data(Session* session) {
    joint->set_encoder_data(session);
    if (prompt_fusion != nullptr) prompt_fusion->set_data(session);
}

TensorBag RnntModel::RnntEncoderTail::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    ggml_bf_tensor x = inputs[0];
    // Fusion needs the prompt as a second input. With the encoder frames alone the module is
    // skipped, even when the model has one, and the frames go straight to the projection.
    if (prompt_fusion != nullptr && inputs.size() == 2) x = prompt_fusion->build_graph(session, inputs, graph)[0];
    TensorBag out;
    out.append(joint->build_encoder_projection(session, x, graph), x.buft);
    return out;
}

void RnntModel::OfflineEncoderRoot::define_tensors(Session* session) {
    encoder->define_tensors(session);
    tail->define_tensors(session);
}

void RnntModel::OfflineEncoderRoot::set_data(Session* session) {
    encoder->set_data(session);
    tail->set_data(session);
}

// The encoder sees the whole input bag, but only its first output goes on to the tail. The prompt,
// when given, is passed along as the second tail input, which is what switches fusion on there.
TensorBag RnntModel::OfflineEncoderRoot::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    const TensorBag encoded = encoder->build_graph(session, inputs, graph);
    TensorBag tail_in;
    tail_in.append(encoded[0]);
    if (inputs.size() > 1) tail_in.append(inputs[1]);
    return tail->build_graph(session, tail_in, graph);
}

// Bank comes first, then layer: bank 1, layer 0 is "rnnt.state.h1.0". Defining, zeroing and graph
// building all find the tensors through these names, so a change here reaches them together.
std::string RnntModel::RnntDecoderStages::h_name(int bank, int layer) {
    return "rnnt.state.h" + std::to_string(bank) + "." + std::to_string(layer);
}

std::string RnntModel::RnntDecoderStages::c_name(int bank, int layer) {
    return "rnnt.state.c" + std::to_string(bank) + "." + std::to_string(layer);
}

// Two banks of h and c for each layer, plus one projection row. With 2 layers, pred_hidden 640 and
// joint_dim 640, a bank is 2 * 2 * 640 = 2560 floats, so a slot takes (5120 + 640) * 4 = 23040
// bytes. Keep this in step with define_tensors, as the arena check relies on it.
double RnntModel::RnntDecoderStages::slot_bytes(const RnntConfig& cfg) {
    const double per_bank = 2.0 * cfg.pred_num_layers * cfg.pred_hidden;
    return (2 * per_bank + cfg.joint_dim) * static_cast<double>(sizeof(float));
}

void RnntModel::RnntDecoderStages::define_tensors(Session* session) {
    predictor->define_tensors(session);
    joint->define_decoder_tensors(session);
    const RnntConfig& cfg = predictor->config;
    // The streams' states, zeroed at load.
    auto state = [&](const std::string& name, int64_t width) {
        // A slot is one row: dimension 0 is the state width and dimension 1 the slot number. The
        // gathers, scatters and partial clears below depend on this layout.
        session->model_tensors->new_tensor_2d(name, GGML_TYPE_F32, width, slot_count);
        session->mark_not_from_file(name);
    };
    // There are two banks so that a step can write its new state without overwriting the one it
    // started from.
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < cfg.pred_num_layers; ++i) {
            state(h_name(b, i), cfg.pred_hidden);
            state(c_name(b, i), cfg.pred_hidden);
        }
    // The projection has a single row per slot, not one per bank, so each predict replaces the one
    // before it.
    state(kProjection, cfg.joint_dim);
}

void RnntModel::RnntDecoderStages::set_data(Session* session) {
    predictor->set_data(session);
    joint->set_decoder_data(session);
    // Slots start out flagged as not needing a clear, so the first stream to take one relies on
    // this zeroing.
    auto zero = [&](const std::string& name) {
        ggml_tensor* t = session->model_tensors->get_tensor(name).tensor;
        ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
    };
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < predictor->config.pred_num_layers; ++i) {
            zero(h_name(b, i));
            zero(c_name(b, i));
        }
    zero(kProjection);
}

// One module serves several graphs, and the name of the first input chooses which.
// "rnnt.joint.enc" is the joint alone; the predict names end in the bank to read, so
// "rnnt.predict.1" reads bank 1 and writes bank 0. Input 1 is the list of slots in each case. The
// fused forms take encoder frames as input 2, and the RNNT one may add a bias as input 3.
TensorBag RnntModel::RnntDecoderStages::build_graph(Session* session, TensorBag inputs, TensorContainer* graph) {
    const std::string name = ggml_get_name(inputs[0].tensor);
    TensorContainer& model = *session->model_tensors;
    const ggml_bf_tensor projection = model.get_tensor(kProjection);
    ggml_context* ctx = graph->ctx_for_buft(projection.buft).first;
    const int64_t j = predictor->config.joint_dim;

    if (name == "rnnt.joint.enc") {
        ggml_tensor* slots = inputs[1].tensor;
        // Gathers the saved projection of each stream in the batch, [J, B], and reshapes it to [J,
        // 1, B], so that one prediction stands beside all frames of its stream.
        ggml_tensor* p = ggml_reshape_3d(ctx, ggml_get_rows(ctx, projection.tensor, slots), j, 1, slots->ne[0]);
        ggml_tensor* bias = inputs.size() > 2 ? inputs[2].tensor : nullptr;
        return joint->build_joint_tail(session, inputs[0], {p, projection.buft}, graph, true, bias);
    }

    // The name must be the prefix plus exactly one character. That keeps the three forms apart:
    // "rnnt.predict_joint_rnnt.0" matches neither of the shorter prefixes.
    auto starts = [&](const std::string& prefix) { return name.size() == prefix.size() + 1 && name.rfind(prefix, 0) == 0; };
    const bool predict = starts("rnnt.predict.");
    const bool fused_tdt = starts("rnnt.predict_joint.");
    const bool fused_rnnt = starts("rnnt.predict_joint_rnnt.");
    // Calling back() on an empty string is undefined, so an empty name gets a character that falls
    // through to the error below.
    const char digit = name.empty() ? '?' : name.back();
    if (!(predict || fused_tdt || fused_rnnt) || (digit != '0' && digit != '1'))
        throw std::runtime_error("RnntDecoderStages: unknown input signature '" + name + "'");
    // b is the bank read and o the bank written.
    const int b = digit - '0', o = 1 - b;

    ggml_tensor* slots = inputs[1].tensor;
    TensorBag predictor_in;
    predictor_in.append(inputs[0]);
    for (int i = 0; i < predictor->config.pred_num_layers; ++i) {
        // Picks the rows of the batch's slots, so streams with scattered slots become one dense
        // batch. The predictor expects its first input followed by h and c of each layer in turn.
        const ggml_bf_tensor h = model.get_tensor(h_name(b, i)), c = model.get_tensor(c_name(b, i));
        predictor_in.append(ggml_get_rows(ctx, h.tensor, slots), h.buft);
        predictor_in.append(ggml_get_rows(ctx, c.tensor, slots), c.buft);
    }
    const TensorBag predicted = predictor->build_graph(session, predictor_in, graph);
    ggml_tensor* p = joint->build_predictor_projection(session, predicted[0], graph);  // [J, B]

    TensorBag writes;
    // ggml_set_rows writes into the arena itself and returns a view of it, so the new state stays
    // on the device after the run. The slots of one batch must be distinct: two writes to the same
    // row have no defined winner.
    writes.append(ggml_set_rows(ctx, projection.tensor, ggml_cont(ctx, p), slots), projection.buft);
    for (int i = 0; i < predictor->config.pred_num_layers; ++i) {
        const ggml_bf_tensor h = model.get_tensor(h_name(o, i)), c = model.get_tensor(c_name(o, i));
        // The predictor returns its output at index 0, then h and c for each layer. Layer 1 is
        // therefore at 3 and 4.
        writes.append(ggml_set_rows(ctx, h.tensor, ggml_cont(ctx, predicted[1 + 2 * static_cast<size_t>(i)].tensor), slots),
                      h.buft);
        writes.append(ggml_set_rows(ctx, c.tensor, ggml_cont(ctx, predicted[2 + 2 * static_cast<size_t>(i)].tensor), slots),
                      c.buft);
    }
    if (predict) return writes;

    // The joint takes the fresh prediction directly instead of reading the stored row back, so its
    // result does not depend on when the row write runs.
    ggml_tensor* p3 = ggml_reshape_3d(ctx, p, j, 1, p->ne[1]);
    // Only the fused RNNT form looks for a bias; the fused TDT form passes none on.
    ggml_tensor* bias = fused_rnnt && inputs.size() > 3 ? inputs[3].tensor : nullptr;
    TensorBag out = joint->build_joint_tail(session, inputs[2], {p3, projection.buft}, graph, true, bias);
    // The joint does not depend on the state writes, so they must be outputs too, or the graph
    // would have no reason to compute them. They follow the joint's outputs, whose positions stay
    // the same.
    for (const auto& w : writes.tensors) out.append(w);
    return out;
}

// Gives the slot back through a plain pointer, so the model must outlive the stream states it
// made.
RnntModel::RnntDecoderState::~RnntDecoderState() {
    if (owner != nullptr && slot >= 0) owner->release_decoder_slot(slot);
}

// ---- construction ---------------------------------------------------------------------------

RnntModel::RnntModel(ggml_runtime::BackendManager& backend, Common&& common, const BatchingConfig& batching)
    : AsrModel(backend, std::move(common), batching), batching_(batching) {
    const ggml_runtime::GGUFLoader& l = *loader_;
    RnntConfig& cfg = rnnt_config_;
    cfg.encoder_dim = encoder_.d_model;
    // The joint's output has a row per class and one per duration; the
    // durations are read first, so the classes are bounded by their count.
    const std::vector<int32_t> durations = l.get_i32_array("asr.tdt.durations");
    cfg.vocab_size = l.get_count("asr.rnnt.vocab_size", 1025, 2,
                                 ggml_runtime::GGUFLoader::count_limit(1, static_cast<int64_t>(durations.size())));
    // The default blank, 1024, is the last of the default 1025 classes. A file that changes one of
    // the two may have to change the other to pass the check below.
    cfg.blank_id = l.get_count("asr.rnnt.blank_id", 1024, 0);
    if (cfg.blank_id >= cfg.vocab_size)
        l.refuse_value("asr.rnnt.blank_id", cfg.blank_id,
                       "is outside the " + std::to_string(cfg.vocab_size) + " classes");
    cfg.pred_embed_dim = l.get_count("asr.rnnt.pred_embed_dim", 640);
    // Each LSTM layer's products have four gates of pred_hidden rows.
    cfg.pred_hidden = l.get_count("asr.rnnt.pred_hidden", 640, 1, ggml_runtime::GGUFLoader::count_limit(4));
    cfg.pred_num_layers = l.get_count("asr.rnnt.pred_num_layers", 2);
    cfg.joint_dim = l.get_count("asr.rnnt.joint_dim", 640);
    cfg.max_symbols_per_step = l.get_count("asr.rnnt.max_symbols_per_step", 10, 0, kMaxSymbolsPerStep);
    // An empty list marks a plain RNNT model and a filled one a TDT model. This choice later
    // decides which decoder is built and whether the TDT calls are allowed.
    cfg.durations.assign(durations.begin(), durations.end());
    // Zero is a valid duration. A list of 0, 1, 2, 3, 4 passes, while -1 or 101 stops the load.
    for (const int32_t d : cfg.durations)
        if (d < 0 || d > kMaxDuration)
            throw std::runtime_error("Model metadata asr.tdt.durations holds " + std::to_string(d) + ", outside [0, " +
                                     std::to_string(kMaxDuration) + "]: " + l.path());
    // One module per layer is built next: the file must hold every one.
    l.require_tensors("asr.rnnt.pred_num_layers", cfg.pred_num_layers, [](int64_t i) {
        return "decoder.prediction.dec_rnn.lstm.ih_l" + std::to_string(i) + ".weight";
    });

    std::string line = "[asr_model] rnnt vocab=" + std::to_string(cfg.vocab_size) + " blank=" +
                       std::to_string(cfg.blank_id) + " pred_hidden=" + std::to_string(cfg.pred_hidden) +
                       " joint_dim=" + std::to_string(cfg.joint_dim);
    if (!cfg.durations.empty()) {
        line += " durations=";
        for (const int d : cfg.durations) line += std::to_string(d) + ",";
    }
    GGML_RUNTIME_LOG(ggml_runtime::kLogInfo, "%s\n", line.c_str());

    num_prompts_ = l.get_count("asr.rnnt.num_prompts", 0, 0);
    if (l.has_key("asr.rnnt.prompt_dictionary")) {
        for (const std::string& entry : l.get_string_array("asr.rnnt.prompt_dictionary")) {
            // Splits at the last colon, so a key may hold colons itself: "a:b:7" gives key "a:b"
            // and index 7. Entries without a colon are skipped. The index is not range checked
            // here but where a prompt is built.
            const size_t colon = entry.rfind(':');
            if (colon == std::string::npos) continue;
            prompt_dictionary_[entry.substr(0, colon)] = parse_prompt_index(entry.substr(colon + 1));
        }
    }
    if (num_prompts_ > 0) {
        if (l.has_tensor("prompt_kernel.0.weight")) {
            GGML_RUNTIME_LOG(ggml_runtime::kLogInfo, "[asr_model] prompt fusion enabled: num_prompts=%d languages=%zu\n",
                             num_prompts_, prompt_dictionary_.size());
            prompt_fusion_ = std::make_unique<PromptFusionModule>(encoder_.d_model, num_prompts_);
        } else {
            // Without the fusion weights prompts are switched off. From here on a positive
            // num_prompts_ means that prompt_fusion_ exists.
            num_prompts_ = 0;
        }
    }

    predictor_ = std::make_unique<RnntPredictorModule>("rnnt_predictor", cfg);
    joint_ = std::make_unique<RnntJointModule>("rnnt_joint", cfg);
    // At least one slot is kept, so a setting of zero still leaves room for one stream.
    slot_count_ = std::max(1, batching.state_slots);
    check_state_arena(slot_count_, RnntDecoderStages::slot_bytes(cfg), "transducer predictor states");
    // The streaming encoder and the offline root both hold this tail by plain pointer, and the
    // tail points to the joint and the fusion module, so those must be made first and outlive it.
    encoder_tail_ = std::make_unique<RnntEncoderTail>(joint_.get(), prompt_fusion_.get());
    // Made before the predictor states: a slot count its caches could never
    // fit is then refused before either arena takes memory.
    if (encoder_.cache_supported)
        cache_encoder_ = std::make_unique<CacheAwareEncoder>(backend_, loader_.get(), encoder_, mel_.n_mels,
                                                             encoder_tail_.get(), cfg.joint_dim, batching);

    decoder_stages_ = std::make_unique<RnntDecoderStages>(predictor_.get(), joint_.get(), slot_count_);
    decoder_session_ = std::make_unique<Session>(&backend_, decoder_stages_.get(), loader_.get());
    decoder_session_->graph_cache_capacity = 64;
    decoder_session_->init_model();
    // The states are zeroed at load, so no slot needs a clear until it has been used and released.
    slot_in_use_.assign(static_cast<size_t>(slot_count_), false);
    slot_needs_zero_.assign(static_cast<size_t>(slot_count_), false);
    decoder_batchers_ = std::make_unique<DecoderBatchers>(this, batching);

    // Both encoder paths make their sessions on first use; a file whose
    // encoder weights they could not run is refused now instead.
    FastConformerEncoder encoder("encoder", offline_encoder_config());
    // The root and its encoder are locals. The session that points to them is a temporary that
    // ends with the next statement, before they do.
    OfflineEncoderRoot root(&encoder, encoder_tail_.get());
    make_offline_session(&root)->check_weights();
}

// Used for the weight check at load and for the real session later, so both see the same settings.
// The session does not own the root, which must outlive it.
std::unique_ptr<Session> RnntModel::make_offline_session(ggml_runtime::Module* root) {
    auto session = std::make_unique<Session>(&backend_, root, loader_.get());
    session->weight_load_hook = planar_q8_weight_load_hook();
    session->graph_cache_capacity = 16;
    return session;
}

// Offline runs see the whole take, so caching is off. For a cache-capable encoder, a negative
// offline context means unset and falls back to the trained one: -1 with a trained left context of
// 70 becomes 70, while 0 is kept as a real value.
EncoderConfig RnntModel::offline_encoder_config() const {
    EncoderConfig cfg = encoder_;
    cfg.cache_mode = CacheMode::Disabled;
    if (cfg.cache_supported) {
        if (cfg.offline_left_ctx < 0) cfg.offline_left_ctx = cfg.train_left_ctx;
        if (cfg.offline_right_ctx < 0) cfg.offline_right_ctx = cfg.train_right_ctx;
    }
    return cfg;
}

RnntModel::~RnntModel() = default;

// ---- prompts ------------------------------------------------------------------------------------

int RnntModel::prompt_index_for_lang(const std::string& lang) const {
    // An exact match wins, then the "auto" entry, and -1 means no prompt. Both encode paths accept
    // -1 and set no prompt for it.
    if (num_prompts_ <= 0) return -1;
    auto it = prompt_dictionary_.find(lang);
    if (it != prompt_dictionary_.end()) return it->second;
    it = prompt_dictionary_.find("auto");
    return it != prompt_dictionary_.end() ? it->second : -1;
}

std::vector<std::string> RnntModel::prompt_languages() const {
    std::vector<std::string> out;
    for (const auto& [lang, index] : prompt_dictionary_) out.push_back(lang);
    return out;
}

// ---- slots and cohorts ------------------------------------------------------------------------

int RnntModel::acquire_decoder_slot(bool& needs_zero) {
    // Takes the lowest free slot, waiting up to slot_wait_ for one, and throws if none comes free.
    // The dirty flag moves to the caller through needs_zero and is cleared in the arena, so the
    // caller then carries the duty to have the slot cleared before its state is read.
    needs_zero = false;
    std::unique_lock lock(slot_lock_);
    // Must run with slot_lock_ held: finding the slot and marking it used have to be one step, or
    // two streams could share a row.
    auto take = [&]() -> int {
        for (size_t s = 0; s < slot_in_use_.size(); ++s)
            if (!slot_in_use_[s]) {
                slot_in_use_[s] = true;
                needs_zero = slot_needs_zero_[s];
                slot_needs_zero_[s] = false;
                return static_cast<int>(s);
            }
        return -1;
    };
    int slot = take();
    if (slot >= 0) return slot;
    const auto deadline = std::chrono::steady_clock::now() + slot_wait_;
    // The wait drops the lock, and its predicate guards against spurious wakeups. After it,
    // whether woken or timed out, take() runs once more and decides the outcome.
    slot_freed_.wait_until(lock, deadline, [&] {
        return std::find(slot_in_use_.begin(), slot_in_use_.end(), false) != slot_in_use_.end();
    });
    slot = take();
    if (slot < 0) throw std::runtime_error("RnntModel: predictor-state arena is full");
    return slot;
}

void RnntModel::release_decoder_slot(int slot) {
    {
        std::lock_guard lock(slot_lock_);
        if (slot < 0 || static_cast<size_t>(slot) >= slot_in_use_.size()) return;
        // The row is only marked dirty here, not cleared. Both flags change under one lock, so a
        // new owner cannot get the slot without also learning that it holds old state.
        slot_needs_zero_[static_cast<size_t>(slot)] = true;
        slot_in_use_[static_cast<size_t>(slot)] = false;
    }
    // Notified after the lock is dropped, so the woken thread can take it at once. One freed slot
    // serves one waiter.
    slot_freed_.notify_one();
}

void RnntModel::zero_decoder_slot(int slot) { zero_decoder_slots({slot}); }

void RnntModel::zero_decoder_slots(std::vector<int> slots) {
    if (slots.empty()) return;
    // Sorting and removing duplicates lets neighbouring slots be cleared together: {5, 2, 3, 3}
    // becomes 2, 3, 5 and is cleared as two runs, 2 to 3 and 5 alone.
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    std::vector<ggml_tensor*> tensors;
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < rnnt_config_.pred_num_layers; ++i) {
            tensors.push_back(decoder_session_->model_tensors->get_tensor(RnntDecoderStages::h_name(b, i)).tensor);
            tensors.push_back(decoder_session_->model_tensors->get_tensor(RnntDecoderStages::c_name(b, i)).tensor);
        }
    tensors.push_back(decoder_session_->model_tensors->get_tensor(RnntDecoderStages::kProjection).tensor);
    // Held for all the clears, so they do not mix with other work done under the backend mutex.
    std::lock_guard lock(backend_.mutex);
    for (size_t i = 0; i < slots.size();) {
        size_t k = i + 1;
        while (k < slots.size() && slots[k] == slots[k - 1] + 1) ++k;
        const size_t first = static_cast<size_t>(slots[i]), count = k - i;
        // nb[1] is the byte stride of one row, hence of one slot, so the offset and length cover
        // just this run in each tensor.
        for (ggml_tensor* t : tensors) ggml_backend_tensor_memset(t, 0, first * t->nb[1], count * t->nb[1]);
        i = k;
    }
}

std::unique_ptr<RnntStreamState> RnntModel::make_rnnt_stream_state() {
    bool needs_zero = false;
    const int slot = acquire_decoder_slot(needs_zero);
    return std::make_unique<RnntDecoderState>(this, slot, needs_zero);
}

void RnntModel::begin_decode_step() {
    // The caller's hint of how many streams step together: 1 means alone, more than 1 is an
    // expected group size, and other values give no hint.
    const int c = g_batch_cohort_target;
    // With nothing to wait for, the step is counted at once and the cohort is bypassed.
    if (!batching_.enabled || batching_.max_batch <= 1 || batching_.max_wait_us <= 0 || c == 1) {
        steps_in_flight_.fetch_add(1);
        decoder_batchers_->notify_scheduler();
        return;
    }
    std::unique_lock lock(cohort_lock_);
    // Read under the lock, this number lets a waiter tell that its own cohort was released, even
    // if another has begun to gather since.
    const uint64_t generation = cohort_generation_;
    ++cohort_arrivals_;
    // The first arrival sets the size and the deadline for the whole cohort. With max_batch 8, a
    // hint of 3 gives a target of 3, while no hint or a hint of 12 gives 8.
    if (cohort_arrivals_ == 1) {
        cohort_target_ = c > 1 && c < batching_.max_batch ? c : batching_.max_batch;
        cohort_deadline_ = std::chrono::steady_clock::now() + std::chrono::microseconds(batching_.max_wait_us);
    } else if (c > 1) {
        // A later hint can only lower the target, so the cohort does not wait for more streams
        // than the smallest hint promises.
        cohort_target_ = std::min(cohort_target_, std::min(c, batching_.max_batch));
    }
    // The arrival that fills the cohort releases it and goes on without waiting.
    if (cohort_arrivals_ >= cohort_target_) {
        release_cohort();
        return;
    }
    cohort_cv_.wait_until(lock, cohort_deadline_, [&] { return cohort_generation_ != generation; });
    // On a timeout the first waiter to get the lock back releases everyone gathered so far. The
    // others then see a new generation and do not release again.
    if (cohort_generation_ == generation) release_cohort();
}

// Called with cohort_lock_ held.
void RnntModel::release_cohort() {
    // Adds the whole cohort in one go, so the scheduler sees all its steps in flight before the
    // first of them submits work.
    steps_in_flight_.fetch_add(cohort_arrivals_);
    ++cohort_generation_;
    cohort_arrivals_ = 0;
    cohort_target_ = 0;
    cohort_cv_.notify_all();
    decoder_batchers_->notify_scheduler();
}

// Each begin_decode_step needs exactly one matching call here, on error paths too, or the batchers
// would go on counting a step that submits nothing. The scheduler is woken because the count it
// works with has changed.
void RnntModel::end_decode_step() {
    steps_in_flight_.fetch_sub(1);
    decoder_batchers_->notify_scheduler();
}

// ---- engine operations ----------------------------------------------------------------------------

RnntModel::RnntDecoderState& RnntModel::checked_state(RnntStreamState& state, const char* operation) {
    auto* s = dynamic_cast<RnntDecoderState*>(&state);
    // A slot number means something only in the arena it came from, so a state made by another
    // model is refused before its slot is used.
    if (s == nullptr || s->owner != this || s->slot < 0)
        throw std::invalid_argument(std::string(operation) + ": stream state belongs to another engine");
    return *s;
}

void RnntModel::predict_rnnt(RnntStreamState& state, int token, int bank) {
    // bank names the bank holding the stream's current state, and the new state goes to the other
    // one. To go on from this step the caller passes the other bank next; passing the same one
    // again predicts from the old state.
    RnntDecoderState& s = checked_state(state, "predict_rnnt");
    if (bank != 0 && bank != 1) throw std::invalid_argument("predict_rnnt: active bank must be 0 or 1");
    decoder_batchers_->predict(s.slot, token, bank, steps_in_flight_.load(), s.needs_zero);
    // Cleared only after the call returns. If predict throws, the flag stays set and the next try
    // asks for the clear again.
    s.needs_zero = false;
}

void RnntModel::joint_argmax(RnntStreamState& state, const float* frames, int width, int frame_count, int* labels,
                             const float* bias) {
    // Uses the projection that the stream's last predict stored, so one must have run on this
    // state first. The copy takes its length from the result, so labels must have room for each
    // token the joint returns.
    RnntDecoderState& s = checked_state(state, "joint_argmax");
    if (width != rnnt_config_.joint_dim || frame_count <= 0)
        throw std::runtime_error("joint_argmax: invalid projected encoder shape");
    const auto result =
        decoder_batchers_->joint(s.slot, frames, frame_count, bias, rnnt_config_.vocab_size, steps_in_flight_.load());
    std::copy(result.tokens.begin(), result.tokens.end(), labels);
}

void RnntModel::joint_argmax_device(RnntStreamState& state, const ggml_runtime::DeviceTensor& frames, int first_frame,
                                    int width, int frame_count, int* labels, const float* bias) {
    RnntDecoderState& s = checked_state(state, "joint_argmax_device");
    // The frames must already be projected, so their width is joint_dim, not the encoder's own
    // width.
    if (!valid_device(frames) || width != rnnt_config_.joint_dim || first_frame < 0 || frame_count <= 0)
        throw std::runtime_error("joint_argmax_device: invalid projected encoder input");
    const auto result =
        decoder_batchers_->run_joint_device(s.slot, frames, first_frame, frame_count, bias, rnnt_config_.vocab_size);
    std::copy(result.tokens.begin(), result.tokens.end(), labels);
}

void RnntModel::predict_and_joint_rnnt_argmax_device(RnntStreamState& state, int token, int bank,
                                                     const ggml_runtime::DeviceTensor& frames, int first_frame,
                                                     int width, int frame_count, int* labels, const float* bias) {
    // Does a predict and a joint in one graph run, with the joint using the prediction just made.
    // The bank rule is the same as for predict_rnnt: the new state lands in the bank not named
    // here.
    RnntDecoderState& s = checked_state(state, "predict_and_joint_rnnt_argmax_device");
    if (!valid_device(frames) || width != rnnt_config_.joint_dim || first_frame < 0 || frame_count <= 0)
        throw std::runtime_error("predict_and_joint_rnnt_argmax_device: invalid projected encoder input");
    if (bank != 0 && bank != 1)
        throw std::invalid_argument("predict_and_joint_rnnt_argmax_device: active bank must be 0 or 1");
    const auto result = decoder_batchers_->run_fused_rnnt_device(s.slot, token, bank, frames, first_frame, frame_count,
                                                                 bias, rnnt_config_.vocab_size, s.needs_zero);
    s.needs_zero = false;
    std::copy(result.tokens.begin(), result.tokens.end(), labels);
}

void RnntModel::joint_tdt_argmax(RnntStreamState& state, const float* frames, int width, int frame_count, int* tokens,
                                 int* durations) {
    if (rnnt_config_.durations.empty()) throw std::runtime_error("joint_tdt_argmax called for a non-TDT model");
    RnntDecoderState& s = checked_state(state, "joint_tdt_argmax");
    if (width != rnnt_config_.joint_dim || frame_count <= 0)
        throw std::runtime_error("joint_tdt_argmax: invalid projected encoder shape");
    // The same batched joint as for RNNT, with no bias. For a TDT model its result also carries a
    // duration for each token.
    const auto result = decoder_batchers_->joint(s.slot, frames, frame_count, nullptr, rnnt_config_.vocab_size,
                                                 steps_in_flight_.load());
    // Token i and duration i belong together, so lists of unequal length are refused before
    // anything is copied out.
    if (result.tokens.size() != result.durations.size())
        throw std::runtime_error("TDT joint did not return duration argmax values");
    std::copy(result.tokens.begin(), result.tokens.end(), tokens);
    std::copy(result.durations.begin(), result.durations.end(), durations);
}

void RnntModel::predict_and_joint_tdt_argmax(RnntStreamState& state, int token, int bank, const float* frame, int width,
                                             int* token_out, int* duration_out) {
    if (rnnt_config_.durations.empty()) throw std::runtime_error("fused TDT decoder stage called for a non-TDT model");
    auto* s = dynamic_cast<RnntDecoderState*>(&state);
    if (s == nullptr || s->owner != this || s->slot < 0)
        throw std::invalid_argument("fused TDT stream state belongs to another engine");
    if (width != rnnt_config_.joint_dim) throw std::runtime_error("fused TDT joint received an invalid encoder width");
    if (bank != 0 && bank != 1) throw std::invalid_argument("fused TDT active bank must be 0 or 1");
    // Handles a single frame, so one token and one duration come back. The at(0) reads below throw
    // if either is missing.
    const auto result =
        decoder_batchers_->predict_joint_tdt(s->slot, token, bank, frame, steps_in_flight_.load(), s->needs_zero);
    s->needs_zero = false;
    *token_out = result.tokens.at(0);
    *duration_out = result.durations.at(0);
}

std::vector<int> RnntModel::encode_phrase(const std::string& text) const { return tokenize(text); }

std::unique_ptr<Decoder> RnntModel::make_transducer_decoder(const DecoderConfig& config) {
    // The durations in the file decide, not the caller. The config reaches only the RNNT decoder,
    // so its settings have no effect on a TDT model.
    if (!rnnt_config_.durations.empty()) return std::make_unique<TdtGreedyDecoder>(this);
    return std::make_unique<RnntGreedyDecoder>(this, config);
}

// ---- streaming encoder ---------------------------------------------------------------------------

namespace {
// Shared by the streaming calls below. cache_encoder_ exists only if the model file's encoder
// supports caching.
[[noreturn]] void no_cache_encoder() { throw std::runtime_error("model encoder does not support cache-aware streaming"); }
}  // namespace

CacheAwareEncoder::State RnntModel::make_cache_state() {
    if (!cache_encoder_) no_cache_encoder();
    return cache_encoder_->make_state();
}

void RnntModel::reset_cache_state(CacheAwareEncoder::State& state) {
    if (!cache_encoder_) no_cache_encoder();
    cache_encoder_->reset_state(state);
}

// Takes no stream state: the setting belongs to the one encoder that the streams share.
void RnntModel::set_cache_right_ctx(int right_ctx) {
    if (!cache_encoder_) no_cache_encoder();
    cache_encoder_->set_right_ctx(right_ctx);
}

void RnntModel::encode_cache_aware(CacheAwareEncoder::State& state, const float* mel, int frames, const float* mask,
                                   int mask_len, std::vector<float>& out, int& out_frames, int prompt_index,
                                   ggml_runtime::DeviceTensor* device_out) {
    if (!cache_encoder_) no_cache_encoder();
    // An index outside the range, such as the -1 for no language, takes the plain call at the end
    // with a null prompt instead of failing.
    if (prompt_fusion_ && prompt_index >= 0 && prompt_index < num_prompts_) {
        const int chunk = cache_encoder_->chunk_frames();
        // One row per frame of the chunk, each with the same single 1. With 4 frames, 128 prompts
        // and index 5, the ones sit at 5, 133, 261 and 389.
        std::vector<float> prompt(static_cast<size_t>(chunk) * static_cast<size_t>(num_prompts_), 0.0f);
        for (int t = 0; t < chunk; ++t)
            prompt[static_cast<size_t>(t) * static_cast<size_t>(num_prompts_) + static_cast<size_t>(prompt_index)] = 1.0f;
        cache_encoder_->encode(state, mel, frames, mask, mask_len, out, out_frames, prompt.data(), num_prompts_,
                               device_out);
        return;
    }
    cache_encoder_->encode(state, mel, frames, mask, mask_len, out, out_frames, nullptr, 0, device_out);
}

// ---- offline path ------------------------------------------------------------------------------------

void RnntModel::ensure_offline_path() {
    // Held for the whole build, so callers arriving together wait for one build instead of each
    // starting their own.
    std::lock_guard lock(offline_lock_);
    if (offline_batcher_) return;
    // Built aside and installed whole: a failed first build leaves no half path.
    auto frontend = std::make_unique<MelSpectrogramExtractor>(mel_, &backend_, batching_);
    apply_model_mel_basis(*frontend);
    auto encoder = std::make_unique<FastConformerEncoder>("encoder", offline_encoder_config());
    auto root = std::make_unique<OfflineEncoderRoot>(encoder.get(), encoder_tail_.get());
    auto session = make_offline_session(root.get());
    session->init_model();
    offline_frontend_ = std::move(frontend);
    offline_encoder_ = std::move(encoder);
    offline_root_ = std::move(root);
    offline_session_ = std::move(session);
    // Set last, because its presence is what marks the path as ready. Requests are grouped by
    // frame count, so a batch holds takes of equal length and needs no padding.
    offline_batcher_ = std::make_unique<OfflineEncoderBatcher>(
        batching_, [this](const int& frames, std::vector<OfflineRequest>&& requests) {
            return run_offline_batch(frames, std::move(requests));
        });
}

void RnntModel::infer_offline(const float* samples, size_t n, std::vector<float>& out, int& out_frames,
                              int prompt_index) {
    // Must come before offline_frontend_ is touched, since that is made here on first use. The
    // second call inside infer_offline_from_mel then returns at once.
    ensure_offline_path();
    const auto start = std::chrono::steady_clock::now();
    std::vector<float> mel;
    int32_t mel_frames = 0;
    offline_frontend_->compute(samples, n, mel, mel_frames, true, true);
    // Despite its name, this marks the end of the feature step and the start of encoding. The
    // encoder time logged below includes any wait in the batcher.
    const auto encoded = std::chrono::steady_clock::now();
    infer_offline_from_mel(mel.data(), mel_frames, out, out_frames, prompt_index);
    if (ggml_runtime::diagnostics::timing()) {
        const auto end = std::chrono::steady_clock::now();
        auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        std::fprintf(stderr, "[timing] offline-transducer frames=%d enc_frames=%d fe=%.2f encoder+encproj=%.2f ms\n",
                     mel_frames, out_frames, ms(encoded - start), ms(end - encoded));
    }
}

void RnntModel::infer_offline_from_mel(const float* mel, int frames, std::vector<float>& out, int& out_frames,
                                       int prompt_index) {
    // Cleared first, so a call with no frames returns an empty result and not what the caller's
    // buffer held before.
    out.clear();
    out_frames = 0;
    if (frames <= 0) return;
    ensure_offline_path();
    OfflineRequest request;
    // The request owns a copy of the features, frames * feat_in floats, because it is moved into
    // the batcher and run together with others.
    request.features.assign(mel, mel + static_cast<size_t>(frames) * static_cast<size_t>(encoder_.feat_in));
    request.prompt_index = prompt_index;
    OfflineResult result = offline_batcher_->run(frames, std::move(request), g_batch_cohort_target);
    out = std::move(result.encoded);
    out_frames = result.frames;
}

std::vector<RnntModel::OfflineResult> RnntModel::run_offline_batch(int frames, std::vector<OfflineRequest>&& requests) {
    const size_t b = requests.size(), t = static_cast<size_t>(frames), c = static_cast<size_t>(encoder_.feat_in);
    const size_t j = static_cast<size_t>(rnnt_config_.joint_dim), p = static_cast<size_t>(num_prompts_);
    // Works out how many frames the encoder's subsampling leaves, one halving per stage. With a
    // factor of 8 there are three stages: 100 frames become 51, 26, 14 in the causal case and 50,
    // 25, 13 otherwise. The prompt rows and the output buffer are sized from this, so it must
    // follow the encoder's own rounding.
    int64_t te = frames;
    const int stages = static_cast<int>(std::log2(static_cast<double>(encoder_.subsampling_factor)));
    for (int k = 0; k < stages; ++k) te = encoder_.conv_context == ConvContext::Causal ? te / 2 + 1 : (te + 1) / 2;
    std::vector<float> packed(b * t * c, 0.0f);
    for (size_t i = 0; i < b; ++i) {
        // The batcher groups by frame count, so the sizes should agree. A mismatch would shift the
        // data of the takes packed after it.
        if (requests[i].features.size() != t * c) throw std::runtime_error("offline transducer feature shape mismatch");
        std::copy(requests[i].features.begin(), requests[i].features.end(),
                  packed.begin() + static_cast<std::ptrdiff_t>(i * t * c));
    }
    std::vector<Session::Input> inputs(1);
    inputs[0].name = "input.features";
    inputs[0].data = packed.data();
    // ggml lists the fastest-moving dimension first: features, frames, one channel, then batch.
    inputs[0].shape = {static_cast<int64_t>(c), static_cast<int64_t>(t), 1, static_cast<int64_t>(b)};
    std::vector<float> prompts;
    // Takes with and without a prompt can share a batch, so the input is given whenever the model
    // has fusion. A take with no valid index keeps all-zero rows.
    if (prompt_fusion_) {
        prompts.assign(p * static_cast<size_t>(te) * b, 0.0f);
        for (size_t i = 0; i < b; ++i) {
            const int v = requests[i].prompt_index;
            if (v < 0 || v >= num_prompts_) continue;
            for (int64_t k = 0; k < te; ++k) prompts[(i * static_cast<size_t>(te) + static_cast<size_t>(k)) * p + static_cast<size_t>(v)] = 1.0f;
        }
        Session::Input prompt;
        prompt.name = "encoder.offline.prompt";
        prompt.data = prompts.data();
        prompt.shape = {static_cast<int64_t>(p), te, static_cast<int64_t>(b)};
        inputs.push_back(prompt);
    }
    std::vector<float> encoded(static_cast<size_t>(te) * b * j, 0.0f);
    std::vector<Session::Output> outputs(1);
    outputs[0].index = 0;
    outputs[0].data = encoded.data();
    // The capacity is in bytes, not floats.
    outputs[0].capacity = encoded.size() * sizeof(float);
    offline_session_->run(inputs, outputs);
    const auto& ne = outputs[0].ne;
    // The output must be [joint_dim, frames, batch]. With another layout the slices below would
    // hand one take's frames to another.
    if (static_cast<size_t>(ne[0]) != j || static_cast<size_t>(ne[2]) != b)
        throw std::runtime_error("offline transducer graph lost its batch dimension");
    // The frame count is taken from the graph's own output, not from the estimate above. Take i
    // then starts at i * j * tp, as each take's frames lie in one block.
    const size_t tp = static_cast<size_t>(ne[1]);
    std::vector<OfflineResult> results(b);
    for (size_t i = 0; i < b; ++i) {
        results[i].frames = static_cast<int>(tp);
        results[i].encoded.assign(encoded.begin() + static_cast<std::ptrdiff_t>(i * j * tp),
                                  encoded.begin() + static_cast<std::ptrdiff_t>((i + 1) * j * tp));
    }
    return results;
}

// ---- diagnostics and metrics ----------------------------------------------------------------------------

std::vector<AsrModel::DiagSession> RnntModel::diagnostic_sessions() const {
    std::vector<DiagSession> out;
    if (frontend_->has_gpu_path()) out.push_back({"streaming frontend", frontend_->gpu_session()});
    out.push_back({rnnt_config_.durations.empty() ? "RNNT decoder stages" : "TDT decoder stages", decoder_session_.get()});
    if (cache_encoder_) out.push_back({"cache-aware encoder", cache_encoder_->session()});
    if (offline_frontend_ && offline_frontend_->has_gpu_path())
        out.push_back({"offline frontend", offline_frontend_->gpu_session()});
    if (offline_session_) out.push_back({"offline transducer encoder", offline_session_.get()});
    return out;
}

// Without a streaming encoder this gives empty metrics, so callers need not ask first. The offline
// getters do the same before the first offline call.
BatchMetrics RnntModel::encoder_batch_metrics() const { return cache_encoder_ ? cache_encoder_->batch_metrics() : BatchMetrics{}; }
BatchMetrics RnntModel::offline_encoder_batch_metrics() const {
    return offline_batcher_ ? offline_batcher_->metrics() : BatchMetrics{};
}
BatchMetrics RnntModel::offline_frontend_batch_metrics() const {
    return offline_frontend_ ? offline_frontend_->batch_metrics() : BatchMetrics{};
}
bool RnntModel::offline_frontend_uses_gpu() const { return offline_frontend_ && offline_frontend_->has_gpu_path(); }

namespace {
BatchMetrics combine(const BatchMetrics& a, const BatchMetrics& b) {
    BatchMetrics m;
    m.batches = a.batches + b.batches;
    m.items = a.items + b.items;
    m.single_batches = a.single_batches + b.single_batches;
    // The one field that is not a sum: the two sources run separate batches, so largest sizes of 4
    // and 6 give 6, not 10.
    m.max_batch_seen = std::max(a.max_batch_seen, b.max_batch_seen);
    m.target_batches = a.target_batches + b.target_batches;
    m.deadline_batches = a.deadline_batches + b.deadline_batches;
    m.target_sum = a.target_sum + b.target_sum;
    m.wait_ns_sum = a.wait_ns_sum + b.wait_ns_sum;
    m.full_batches = a.full_batches + b.full_batches;
    m.quorum_batches = a.quorum_batches + b.quorum_batches;
    m.queued_jobs_sum = a.queued_jobs_sum + b.queued_jobs_sum;
    m.queue_depth_sum = a.queue_depth_sum + b.queue_depth_sum;
    m.exec_ns_sum = a.exec_ns_sum + b.exec_ns_sum;
    return m;
}
}  // namespace

// A fused run does both jobs, so it counts here and in joint_batch_metrics. Adding the two results
// would count the fused runs twice.
BatchMetrics RnntModel::predictor_batch_metrics() const {
    return combine(decoder_batchers_->predictor_metrics().snapshot(), decoder_batchers_->fused_metrics().snapshot());
}
BatchMetrics RnntModel::joint_batch_metrics() const {
    return combine(decoder_batchers_->joint_metrics().snapshot(), decoder_batchers_->fused_metrics().snapshot());
}

}  // namespace tessaro::asr
