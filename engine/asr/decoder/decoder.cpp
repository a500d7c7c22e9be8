#include "asr/decoder/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace tessaro::asr {

namespace {

bool ctc_debug() {
    static const bool on = std::getenv("TESSARO_CTC_DEBUG") != nullptr;
    return on;
}

}  // namespace

bool starts_with_word_mark(const std::string& piece) { return piece.rfind(kWordStartMark, 0) == 0; }

bool is_marked_sentence_end(const std::string& piece) {
    if (!starts_with_word_mark(piece)) return false;
    const std::string rest = piece.substr(3);
    return rest == "." || rest == "?" || rest == "!" || rest == "\xE0\xA5\xA4" || rest == "\xE0\xA5\xA5";
}

std::vector<int> Decoder::step_device(const ggml_runtime::DeviceTensor&, int, int, int64_t) {
    throw std::runtime_error("decoder does not accept device-resident encoder output");
}

void Decoder::set_request_options(const AsrRequestOptions& options) {
    set_compute_timestamps(options.enable_word_time_offsets || options.enable_speaker_diarization);
    if (!options.speech_contexts.empty()) {
        static std::once_flag notice;
        std::call_once(notice, [] {
            std::fprintf(stderr,
                         "[asr] speech_contexts (word boosting) ignored: this head has no LM; boosting requires the "
                         "Flashlight decoder (--lm-path/--lexicon).\n");
        });
    }
}

void append_sentencepiece_tokens(std::string& out, const std::vector<int>& ids, const std::vector<std::string>& vocab) {
    const bool was_empty = out.empty();
    for (const int id : ids) {
        if (id < 0 || static_cast<size_t>(id) >= vocab.size()) continue;
        const std::string& piece = vocab[static_cast<size_t>(id)];
        if (piece.empty()) continue;
        if (is_marked_sentence_end(piece)) {
            out += piece.substr(3);
            continue;
        }
        for (size_t i = 0; i < piece.size();) {
            if (piece.compare(i, 3, kWordStartMark) == 0) {
                out += ' ';
                i += 3;
            } else {
                out += piece[i++];
            }
        }
    }
    if (was_empty) out.erase(0, out.find_first_not_of(' ') == std::string::npos ? out.size() : out.find_first_not_of(' '));
}

std::string detokenize_sentencepiece(const std::vector<int>& ids, const std::vector<std::string>& vocab) {
    std::string out;
    append_sentencepiece_tokens(out, ids, vocab);
    return out;
}

// ---- GreedyCtcDecoder ----------------------------------------------------------

GreedyCtcDecoder::GreedyCtcDecoder(int blank_id, std::vector<std::string> vocab)
    : blank_id_(blank_id), vocab_(std::move(vocab)) {
    reset();
}

void GreedyCtcDecoder::reset() {
    last_non_blank_frame_ = -1;
    reset_utterance();
}

void GreedyCtcDecoder::reset_utterance() {
    prev_id_ = -1;
    last_token_ = -1;
    last_token_frame_ = -3;
    prob_sum_ = 0.0;
    emitted_ = 0;
    words_.clear();
    word_ = WordTiming{};
    word_open_ = false;
}

float GreedyCtcDecoder::confidence() const {
    return emitted_ == 0 ? 1.0f : static_cast<float>(prob_sum_ / static_cast<double>(emitted_));
}

std::vector<int> GreedyCtcDecoder::step(const float* frames, int width, int frame_count, int64_t frame_offset) {
    if (frame_count <= 0 || width <= 0) return {};
    std::vector<int> ids(static_cast<size_t>(frame_count));
    std::vector<float> probs(static_cast<size_t>(frame_count));
    for (int t = 0; t < frame_count; ++t) {
        const float* row = frames + static_cast<size_t>(t) * static_cast<size_t>(width);
        int best = 0;
        for (int c = 1; c < width; ++c)
            if (row[c] > row[best]) best = c;  // the first maximum wins
        ids[static_cast<size_t>(t)] = best;
        probs[static_cast<size_t>(t)] = std::exp(row[best]);
    }
    return step_compact(ids.data(), probs.data(), frame_count, frame_offset);
}

std::vector<int> GreedyCtcDecoder::step_compact(const int* ids, const float* probabilities, int frame_count,
                                                int64_t frame_offset) {
    std::vector<int> out;
    for (int t = 0; t < frame_count; ++t) {
        const int64_t f = frame_offset + t;
        const int id = ids[t];
        const float p = probabilities[t];
        if (ctc_debug()) {
            const char* piece = id >= 0 && static_cast<size_t>(id) < vocab_.size() ? vocab_[static_cast<size_t>(id)].c_str() : "?";
            std::fprintf(stderr, "[ctc-dbg] frame=%lld id=%d piece=%s prob=%.3f prev=%d\n", static_cast<long long>(f), id,
                         piece, static_cast<double>(p), prev_id_);
        }
        if (id == blank_id_) {
            prev_id_ = id;
            continue;
        }
        last_non_blank_frame_ = f;
        // A token split across two calls (possibly with blanks between, as
        // window edges cut them) is emitted once.
        if (out.empty() && id == last_token_ && f - last_token_frame_ < 3) {
            last_token_frame_ = f;
            prev_id_ = id;
            continue;
        }
        if (id == prev_id_) {
            if (id == last_token_) last_token_frame_ = f;
        } else {
            out.push_back(id);
            ++emitted_;
            last_token_ = id;
            prob_sum_ += p;
            last_token_frame_ = f;
            if (compute_timestamps_ && id >= 0 && static_cast<size_t>(id) < vocab_.size())
                add_piece(vocab_[static_cast<size_t>(id)], f, p);
        }
        prev_id_ = id;
    }
    return out;
}

void GreedyCtcDecoder::add_piece(const std::string& piece, int64_t frame, float probability) {
    std::string text = piece;
    if (starts_with_word_mark(piece)) {
        text = piece.substr(3);
        if (!(is_marked_sentence_end(piece) && word_open_)) {
            flush_word();
            word_open_ = true;
            word_.start_frame = frame;
            word_.confidence = 1.0f;
        }
    } else if (!word_open_) {
        word_open_ = true;
        word_.start_frame = frame;
        word_.confidence = 1.0f;
    }
    word_.text += text;
    word_.end_frame = frame + 1;
    word_.confidence = std::min(word_.confidence, probability);
}

void GreedyCtcDecoder::flush_word() {
    if (word_open_ && !word_.text.empty()) words_.push_back(word_);
    word_ = WordTiming{};
    word_open_ = false;
}

}  // namespace tessaro::asr
