/*
 * Turns joint-projected encoder frames into token ids by greedy search, for RNNT and TDT heads,
 * and groups the pieces into timed words. Both decoders keep the engine's stream state, the last
 * emitted label, the current bank and a flag telling whether the prediction for that label has
 * been run. Blanks leave all of these alone, while a token flips the bank and makes the prediction
 * stale. This state outlives a step call, so a stream can arrive in chunks, provided they come in
 * order and frame_offset gives each chunk's absolute position.
 */
#include "asr/decoder/transducer_decoders.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace tessaro::asr {

namespace {

// Ends a decode step however the step leaves.
class StepBracket {
public:
    // Keeps a null engine when bracketing is not wanted, so both hooks are skipped together. If
    // begin_decode_step throws, the destructor does not run and no end call follows.
    explicit StepBracket(RnntEngine* engine) : engine_(engine->brackets_decode_steps() ? engine : nullptr) {
        if (engine_ != nullptr) engine_->begin_decode_step();
    }
    ~StepBracket() {
        if (engine_ != nullptr) engine_->end_decode_step();
    }
    // A copy would end the same step twice.
    StepBracket(const StepBracket&) = delete;
    StepBracket& operator=(const StepBracket&) = delete;

private:
    RnntEngine* engine_;
};

// "$" followed only by A-Z and "_": a class placeholder, never tokenized.
bool is_class_placeholder(const std::string& phrase) {
    // "$DATE_X" matches, while "$" alone and "$5" do not and are tokenized like other phrases.
    if (phrase.size() < 2 || phrase[0] != '$') return false;
    return std::all_of(phrase.begin() + 1, phrase.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// A tensor that has only metadata, with no backend buffer or data, is rejected too.
bool valid_device_tensor(const ggml_runtime::DeviceTensor& t) {
    return t.tensor != nullptr && t.buft != nullptr && t.tensor->buffer != nullptr && t.tensor->data != nullptr;
}

std::unique_ptr<RnntStreamState> new_state(RnntEngine* engine) {
    auto state = engine->make_rnnt_stream_state();
    if (!state) throw std::runtime_error("RnntEngine returned a null stream state");
    return state;
}

}  // namespace

// ---- TransducerWords -----------------------------------------------------------

void TransducerWords::clear() {
    // Discards the word in progress as well; flush is the call that keeps it.
    words_.clear();
    word_ = WordTiming{};
    open_ = false;
}

// A piece with a word mark closes the open word and starts another; an unmarked piece extends the
// open word. The start frame comes from the first piece and the end frame from the latest.
void TransducerWords::add(const std::string& piece, int64_t frame, int64_t end, bool join_sentence_end) {
    std::string text = piece;
    if (starts_with_word_mark(piece)) {
        // Drops the three bytes of the word mark from the text.
        text = piece.substr(3);
        // With join_sentence_end, a marked sentence end is glued to the open word, giving "hello."
        // instead of "hello" and a separate ".".
        if (!(join_sentence_end && open_ && is_marked_sentence_end(piece))) {
            flush();
            open_ = true;
            word_.start_frame = frame;
            word_.confidence = 1.0f;
        }
    } else if (!open_) {
        // No word is open after a clear or flush, so even an unmarked piece has to start one.
        open_ = true;
        word_.start_frame = frame;
        word_.confidence = 1.0f;
    }
    word_.text += text;
    word_.end_frame = end;
}

void TransducerWords::flush() {
    // A word made of a bare mark has no text and is dropped.
    if (open_ && !word_.text.empty()) words_.push_back(word_);
    word_ = WordTiming{};
    open_ = false;
}

// ---- RnntGreedyDecoder ----------------------------------------------------------

RnntGreedyDecoder::RnntGreedyDecoder(RnntEngine* engine, const DecoderConfig& config)
    : engine_(engine),
      boost_scale_(static_cast<float>(config.boost_scale)),
      boost_depth_weight_(static_cast<float>(config.boost_depth_weight)),
      boost_max_(config.boost_max) {
    if (engine_ == nullptr) throw std::invalid_argument("RnntGreedyDecoder requires an engine");
    build_punct_bias();
    reset();
}

// Prepares an additive bias with one value per logit. Only pieces exactly equal to a listed ending
// are raised, and without a match has_punct_ stays as it was and decode passes no punctuation
// bias. The loop stops at the shorter of the two lists, as the vocabulary may hold fewer pieces
// than there are logits.
void RnntGreedyDecoder::build_punct_bias() {
    const RnntConfig& cfg = engine_->rnnt_config();
    punct_bias_.assign(static_cast<size_t>(std::max(cfg.vocab_size, 0)), 0.0f);
    const auto& pieces = engine_->vocab();
    static const std::string kEnds[] = {".", "?", "!", "\xE0\xA5\xA4", "\xE2\x96\x81.", "\xE2\x96\x81?"};
    for (size_t i = 0; i < pieces.size() && i < punct_bias_.size(); ++i) {
        if (std::find(std::begin(kEnds), std::end(kEnds), pieces[i]) != std::end(kEnds)) {
            punct_bias_[i] = 7.5f;
            has_punct_ = true;
        }
    }
}

// Starts a stream from nothing: blank is the first label and the prediction is marked stale, so
// the first decode runs the predictor. The request's boosting tree and weight are kept.
void RnntGreedyDecoder::reset() {
    state_ = new_state(engine_);
    last_label_ = engine_->rnnt_config().blank_id;
    bank_ = 0;
    prediction_current_ = false;
    emitted_ = 0;
    last_emit_frame_ = -1;
    words_.clear();
    finalizing_ = false;
    node_ = 0;
}

// Keeps the predictor state and last label, so the next utterance continues from the same context.
void RnntGreedyDecoder::reset_utterance() {
    words_.clear();
    node_ = 0;
}

// Boosting is switched off first, so every early return leaves it off. The node is reset along
// with the tree because it is a position inside the old one.
void RnntGreedyDecoder::set_request_options(const AsrRequestOptions& options) {
    set_compute_timestamps(options.enable_word_time_offsets || options.enable_speaker_diarization);
    tree_ = ContextBiasingTree{};
    node_ = 0;
    boost_weight_ = 1.0f;
    boosting_ = false;
    if (options.speech_contexts.empty() || boost_scale_ <= 0.0f) return;

    float max_boost = 0.0f;
    std::vector<std::vector<int>> phrases;
    for (const auto& context : options.speech_contexts) {
        // One strength serves the whole request: the highest positive boost applies to the phrases
        // of all contexts.
        if (context.boost > 0.0f) max_boost = std::max(max_boost, context.boost);
        if (!engine_->can_encode_phrases()) continue;
        for (const auto& phrase : context.phrases) {
            if (is_class_placeholder(phrase)) continue;
            std::vector<int> ids = engine_->encode_phrase(phrase);
            if (!ids.empty()) phrases.push_back(std::move(ids));
        }
    }
    if (phrases.empty()) {
        // Printed once per process, not per decoder.
        static std::once_flag notice;
        std::call_once(notice, [] {
            std::fprintf(stderr,
                         "[asr] RNNT word boosting requested but no phrases could be tokenized (no embedded "
                         "SentencePiece tokenizer in the GGUF?); boosting disabled.\n");
        });
        return;
    }
    // Limits the boost to between 0.1 and boost_max_, and uses 1 if no context has a positive
    // boost. With a maximum of 20 and a scale of 0.5, a boost of 30 gives 20 * 0.5 = 10.
    const float c = max_boost > 0.0f ? std::max(0.1f, std::min(static_cast<float>(boost_max_), max_boost)) : 1.0f;
    boost_weight_ = c * boost_scale_;
    tree_.build(phrases, std::vector<float>(phrases.size(), 1.0f), boost_depth_weight_);
    boosting_ = tree_.size() > 1;
}

std::vector<int> RnntGreedyDecoder::step(const float* frames, int width, int frame_count, int64_t frame_offset) {
    return decode(frames, nullptr, width, frame_count, frame_offset);
}

std::vector<int> RnntGreedyDecoder::step_device(const ggml_runtime::DeviceTensor& frames, int width, int frame_count,
                                                int64_t frame_offset) {
    if (!valid_device_tensor(frames)) throw std::runtime_error("RnntGreedyDecoder: invalid device encoder output");
    return decode(nullptr, &frames, width, frame_count, frame_offset);
}

// Exactly one of host and device is non-null. Each pass scores all remaining frames with the
// current prediction, which stays valid until a token is emitted. For labels blank, blank, 5, 7 it
// moves to the third frame and emits 5; the 7 is thrown away because it was scored before 5 was
// known, and the next pass starts again at that third frame.
std::vector<int> RnntGreedyDecoder::decode(const float* host, const ggml_runtime::DeviceTensor* device, int width,
                                           int frame_count, int64_t frame_offset) {
    const RnntConfig& cfg = engine_->rnnt_config();
    if (width != cfg.joint_dim)
        throw std::runtime_error("RnntGreedyDecoder: encoder input is not joint-projected (got " + std::to_string(width) +
                                 ", expected " + std::to_string(cfg.joint_dim) + ")");
    if (frame_count <= 0) return {};
    StepBracket bracket(engine_);
    // The counters hold, in order, steps, frames, emitted tokens, predictor runs and joint runs.
    ++counters_[0];
    counters_[1] += static_cast<uint64_t>(frame_count);

    std::vector<int> out;
    const int blank = cfg.blank_id;
    const int vocab_size = cfg.vocab_size;
    const int limit = std::max(cfg.max_symbols_per_step, 1);
    const auto& pieces = engine_->vocab();
    // h is the frame being decoded and s the number of tokens already emitted on it.
    int h = 0, s = 0;
    while (h < frame_count) {
        const int r = frame_count - h;
        const float* bias = finalizing_ && has_punct_ ? punct_bias_.data() : nullptr;
        if (boosting_) {
            const auto boost = tree_.step_boost(node_);
            if (bias != nullptr)
                boost_bias_ = punct_bias_;
            else
                boost_bias_.assign(static_cast<size_t>(vocab_size), 0.0f);
            // Scores count relative to the base: a score of 3 over a base of 1 with weight 2 adds
            // 4. These come on top of the punctuation bias when that is active.
            for (const auto& [token, score] : boost.boosts)
                if (token != blank && token >= 0 && token < vocab_size)
                    boost_bias_[static_cast<size_t>(token)] += (score - boost.base) * boost_weight_;
            // Blank is pushed out of reach so that the boosted argmax yields a real token wherever
            // the plain pass found one.
            if (blank >= 0 && blank < vocab_size) boost_bias_[static_cast<size_t>(blank)] = -1.0e30f;
        }
        labels_.assign(static_cast<size_t>(r), blank);
        bool have_labels = false;
        if (!prediction_current_) {
            // The combined call saves an engine round trip. With boosting on, prediction and joint
            // are run separately.
            if (device != nullptr && !boosting_) {
                engine_->predict_and_joint_rnnt_argmax_device(*state_, last_label_, bank_, *device, h, width, r,
                                                              labels_.data(), bias);
                ++counters_[4];
                have_labels = true;
            } else {
                engine_->predict_rnnt(*state_, last_label_, bank_);
            }
            ++counters_[3];
            prediction_current_ = true;
        }
        if (!have_labels) {
            if (device != nullptr)
                engine_->joint_argmax_device(*state_, *device, h, width, r, labels_.data(), bias);
            else
                engine_->joint_argmax(*state_, host + static_cast<size_t>(h) * static_cast<size_t>(width), width, r,
                                      labels_.data(), bias);
            ++counters_[4];
        }
        if (boosting_) {
            // A second joint over the same frames. Plain labels blank, 12 and boosted labels 40,
            // 31 merge to blank, 31.
            boosted_labels_.assign(static_cast<size_t>(r), blank);
            if (device != nullptr)
                engine_->joint_argmax_device(*state_, *device, h, width, r, boosted_labels_.data(), boost_bias_.data());
            else
                engine_->joint_argmax(*state_, host + static_cast<size_t>(h) * static_cast<size_t>(width), width, r,
                                      boosted_labels_.data(), boost_bias_.data());
            ++counters_[4];
            // Boosting picks among tokens only: the blank decision is the unboosted one.
            for (size_t i = 0; i < labels_.size(); ++i)
                if (labels_[i] != blank) labels_[i] = boosted_labels_[i];
        }
        const auto first = std::find_if(labels_.begin(), labels_.end(), [&](int l) { return l != blank; });
        // Only blanks remain. The prediction stays current, so the next step reuses it without
        // running the predictor.
        if (first == labels_.end()) break;
        const int i = static_cast<int>(first - labels_.begin());
        // The per-frame count restarts only when the frame really changes.
        if (i > 0) s = 0;
        h += i;

        const int token = *first;
        out.push_back(token);
        ++emitted_;
        ++counters_[2];
        const int64_t e = frame_offset + h;
        last_emit_frame_ = e;
        if (compute_timestamps_ && token >= 0 && static_cast<size_t>(token) < pieces.size())
            words_.add(pieces[static_cast<size_t>(token)], e, e + 1, true);

        // The prediction just used left its successor state in the other bank. Flipping makes that
        // state the starting point for the new label; these three updates belong together.
        bank_ ^= 1;
        last_label_ = token;
        prediction_current_ = false;
        if (boosting_) node_ = tree_.advance(node_, token);
        // Leaves a frame after the limit even without a blank, so a joint that keeps favouring
        // tokens cannot hold the loop there forever.
        if (++s >= limit) {
            s = 0;
            ++h;
        }
    }
    return out;
}

// ---- TdtGreedyDecoder -------------------------------------------------------------

TdtGreedyDecoder::TdtGreedyDecoder(RnntEngine* engine) : engine_(engine) {
    // The null test comes first because the second operand dereferences the engine.
    if (engine_ == nullptr || engine_->rnnt_config().durations.empty())
        throw std::invalid_argument("TdtGreedyDecoder requires TDT durations");
    reset();
}

void TdtGreedyDecoder::reset() {
    state_ = new_state(engine_);
    last_label_ = engine_->rnnt_config().blank_id;
    bank_ = 0;
    prediction_current_ = false;
    pending_skip_ = 0;
    emitted_ = 0;
    last_emit_frame_ = -1;
    words_.clear();
}

// Also drops the carried skip, so the next step starts at its first frame; the predictor context
// is kept.
void TdtGreedyDecoder::reset_utterance() {
    words_.clear();
    pending_skip_ = 0;
}

// Scores one frame at a time, since the predicted duration decides which frame comes next.
std::vector<int> TdtGreedyDecoder::step(const float* frames, int width, int frame_count, int64_t frame_offset) {
    const RnntConfig& cfg = engine_->rnnt_config();
    if (width != cfg.joint_dim) throw std::runtime_error("TdtGreedyDecoder: invalid encoder projection width");
    if (frame_count <= 0) return {};
    StepBracket bracket(engine_);
    ++counters_[0];
    counters_[1] += static_cast<uint64_t>(frame_count);

    std::vector<int> out;
    const int blank = cfg.blank_id;
    const int limit = std::max(cfg.max_symbols_per_step, 1);
    const auto& pieces = engine_->vocab();
    // The skip may exceed this whole chunk: a skip of 6 with 4 frames bypasses the loop and leaves
    // 2 for the next call.
    int t = pending_skip_;
    pending_skip_ = 0;
    int symbols = 0;
    while (t < frame_count) {
        // Reached by a run of zero-duration tokens on one frame; the decoder then moves on by one.
        if (symbols >= limit) {
            ++t;
            symbols = 0;
            continue;
        }
        const float* frame = frames + static_cast<size_t>(t) * static_cast<size_t>(width);
        int token = blank, index = 0;
        if (prediction_current_) {
            engine_->joint_tdt_argmax(*state_, frame, width, 1, &token, &index);
        } else {
            engine_->predict_and_joint_tdt_argmax(*state_, last_label_, bank_, frame, width, &token, &index);
            ++counters_[3];
        }
        ++counters_[4];
        // Set only after the engine call returns, so a throw during prediction leaves it marked
        // stale.
        prediction_current_ = true;
        if (index < 0 || static_cast<size_t>(index) >= cfg.durations.size())
            throw std::runtime_error("TDT joint returned an invalid duration index");
        const int d = cfg.durations[static_cast<size_t>(index)];
        if (d < 0) throw std::runtime_error("TDT duration values must be non-negative");
        if (token == blank) {
            // A blank moves at least one frame. With duration 0 the same frame and prediction
            // would otherwise repeat endlessly.
            t += std::max(d, 1);
            symbols = 0;
            continue;
        }
        out.push_back(token);
        ++emitted_;
        ++counters_[2];
        const int64_t e = frame_offset + t;
        last_emit_frame_ = e;
        // The word end covers the predicted duration, at least one frame. Marked sentence ends are
        // not joined here and start their own word.
        if (compute_timestamps_ && token >= 0 && static_cast<size_t>(token) < pieces.size())
            words_.add(pieces[static_cast<size_t>(token)], e, e + std::max(d, 1), false);
        bank_ ^= 1;
        last_label_ = token;
        prediction_current_ = false;
        ++symbols;
        // Duration 0 stays on the frame and lets the next prediction emit there too, counting
        // towards the limit.
        if (d > 0) {
            t += d;
            symbols = 0;
        }
    }
    // Carries a jump over the chunk's end: from frame 6 of 8, a duration of 4 reaches 10, so the
    // next chunk starts at its frame 2.
    pending_skip_ = std::max(0, t - frame_count);
    return out;
}

}  // namespace tessaro::asr
