#pragma once

// The per-stream decoder interface the recognition runners drive, the timed
// word it produces, the greedy CTC decoder and the SentencePiece text
// functions that turn token ids into text.

#include <cstdint>
#include <string>
#include <vector>

#include "asr/recognition_records.h"
#include "runtime/ggml/session.h"

namespace tessaro::asr {

// One per stream, used by one thread at a time.
class Decoder {
public:
    virtual ~Decoder() = default;

    virtual void reset() = 0;
    virtual void reset_utterance() = 0;
    // frames: frame_count x width floats, frame-major.
    virtual std::vector<int> step(const float* frames, int width, int frame_count, int64_t frame_offset) = 0;
    virtual std::vector<int> step_device(const ggml_runtime::DeviceTensor& frames, int width, int frame_count,
                                         int64_t frame_offset);
    virtual int blank_id() const = 0;
    virtual const std::vector<std::string>& vocab() const = 0;
    virtual std::string partial_transcript() const { return {}; }
    virtual std::string final_transcript() const { return {}; }
    virtual void finalize() = 0;
    virtual int64_t last_emit_frame() const = 0;
    virtual void set_track_speech_frame(bool) {}
    virtual void set_finalizing(bool) {}
    virtual float confidence() const { return 1.0f; }
    virtual void set_compute_timestamps(bool on) = 0;
    virtual const std::vector<WordTiming>& word_timings() const = 0;
    virtual std::vector<std::vector<int>> additional_hypotheses(int) const { return {}; }
    virtual void set_request_options(const AsrRequestOptions& options);
};

// Appends the text of `ids` to `out`: every word-start mark becomes a space,
// except that a mark before a lone sentence-ending mark is dropped; ids
// outside the vocabulary and empty pieces are skipped. When `out` was empty,
// leading spaces are removed.
void append_sentencepiece_tokens(std::string& out, const std::vector<int>& ids, const std::vector<std::string>& vocab);
std::string detokenize_sentencepiece(const std::vector<int>& ids, const std::vector<std::string>& vocab);

// Shared by the word assembly of every decoder.
inline constexpr const char* kWordStartMark = "\xE2\x96\x81";
bool starts_with_word_mark(const std::string& piece);
// The mark followed by exactly ".", "?", "!", "।" or "॥".
bool is_marked_sentence_end(const std::string& piece);

class GreedyCtcDecoder : public Decoder {
public:
    GreedyCtcDecoder(int blank_id, std::vector<std::string> vocab);

    void reset() override;
    void reset_utterance() override;
    // frames: per frame `width` log-probabilities over the classes.
    std::vector<int> step(const float* frames, int width, int frame_count, int64_t frame_offset) override;
    // The same decoding on argmax ids and their probabilities already chosen.
    std::vector<int> step_compact(const int* ids, const float* probabilities, int frame_count, int64_t frame_offset);
    int blank_id() const override { return blank_id_; }
    const std::vector<std::string>& vocab() const override { return vocab_; }
    void finalize() override { flush_word(); }
    int64_t last_emit_frame() const override { return last_non_blank_frame_; }
    float confidence() const override;
    void set_compute_timestamps(bool on) override { compute_timestamps_ = on; }
    const std::vector<WordTiming>& word_timings() const override { return words_; }

private:
    void flush_word();
    void add_piece(const std::string& piece, int64_t frame, float probability);

    int blank_id_;
    std::vector<std::string> vocab_;
    int prev_id_ = -1;
    int last_token_ = -1;
    int64_t last_token_frame_ = -3;
    int64_t last_non_blank_frame_ = -1;
    double prob_sum_ = 0.0;
    int64_t emitted_ = 0;
    bool compute_timestamps_ = false;
    std::vector<WordTiming> words_;
    bool word_open_ = false;
    WordTiming word_;
};

}  // namespace tessaro::asr
