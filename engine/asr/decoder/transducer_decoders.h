#pragma once

// Greedy decoders of transducer heads, one per stream: RNNT (with word
// boosting and a sentence-end bias while an utterance is finalised) and TDT
// (token-and-duration). Both drive the networks only through RnntEngine.
//
// Each keeps five decode counters, read as a whole by decode_counters(), in
// this order: 0 steps (calls of step that decoded at least one frame),
// 1 frames given to those steps, 2 tokens emitted, 3 prediction-network
// runs, 4 joint-network runs (a fused prediction-and-joint call counts as
// one of each).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/decoder/context_biasing.h"
#include "asr/decoder/decoder.h"
#include "asr/decoder/rnnt_engine.h"
#include "asr/recognition_records.h"

namespace tessaro::asr {

using DecodeCounters = std::array<uint64_t, 5>;

// Shared word assembly of the transducer decoders.
class TransducerWords {
public:
    void clear();
    // `end` is the word's end frame after this piece; a marked sentence end
    // joins the open word only when `join_sentence_end` is set.
    void add(const std::string& piece, int64_t frame, int64_t end, bool join_sentence_end);
    void flush();
    const std::vector<WordTiming>& words() const { return words_; }
    void set_last_end(int64_t end) { word_.end_frame = end; }

private:
    std::vector<WordTiming> words_;
    bool open_ = false;
    WordTiming word_;
};

class RnntGreedyDecoder : public Decoder {
public:
    RnntGreedyDecoder(RnntEngine* engine, const DecoderConfig& config);

    void reset() override;
    void reset_utterance() override;
    std::vector<int> step(const float* frames, int width, int frame_count, int64_t frame_offset) override;
    std::vector<int> step_device(const ggml_runtime::DeviceTensor& frames, int width, int frame_count,
                                 int64_t frame_offset) override;
    int blank_id() const override { return engine_->rnnt_config().blank_id; }
    const std::vector<std::string>& vocab() const override { return engine_->vocab(); }
    void finalize() override { words_.flush(); }
    int64_t last_emit_frame() const override { return last_emit_frame_; }
    void set_finalizing(bool on) override { finalizing_ = on; }
    void set_compute_timestamps(bool on) override { compute_timestamps_ = on; }
    const std::vector<WordTiming>& word_timings() const override { return words_.words(); }
    void set_request_options(const AsrRequestOptions& options) override;

    DecodeCounters decode_counters() const { return counters_; }
    bool boosting_active() const { return boosting_; }
    float boost_weight() const { return boost_weight_; }

private:
    void build_punct_bias();
    std::vector<int> decode(const float* host, const ggml_runtime::DeviceTensor* device, int width, int frame_count,
                            int64_t frame_offset);

    RnntEngine* engine_;
    std::unique_ptr<RnntStreamState> state_;
    int last_label_ = 0;
    int bank_ = 0;
    bool prediction_current_ = false;
    std::vector<int> labels_;
    int64_t emitted_ = 0;
    int64_t last_emit_frame_ = -1;
    std::vector<float> punct_bias_;
    bool has_punct_ = false;
    bool finalizing_ = false;
    bool compute_timestamps_ = false;
    TransducerWords words_;
    ContextBiasingTree tree_;
    int node_ = 0;
    bool boosting_ = false;
    float boost_scale_;
    float boost_depth_weight_;
    float boost_weight_ = 1.0f;
    double boost_max_;
    std::vector<float> boost_bias_;
    std::vector<int> boosted_labels_;
    DecodeCounters counters_{};
};

class TdtGreedyDecoder : public Decoder {
public:
    explicit TdtGreedyDecoder(RnntEngine* engine);

    void reset() override;
    void reset_utterance() override;
    std::vector<int> step(const float* frames, int width, int frame_count, int64_t frame_offset) override;
    int blank_id() const override { return engine_->rnnt_config().blank_id; }
    const std::vector<std::string>& vocab() const override { return engine_->vocab(); }
    void finalize() override { words_.flush(); }
    int64_t last_emit_frame() const override { return last_emit_frame_; }
    void set_compute_timestamps(bool on) override { compute_timestamps_ = on; }
    const std::vector<WordTiming>& word_timings() const override { return words_.words(); }

    DecodeCounters decode_counters() const { return counters_; }
    int pending_skip() const { return pending_skip_; }

private:
    RnntEngine* engine_;
    std::unique_ptr<RnntStreamState> state_;
    int last_label_ = 0;
    int bank_ = 0;
    bool prediction_current_ = false;
    int pending_skip_ = 0;
    int64_t emitted_ = 0;
    int64_t last_emit_frame_ = -1;
    bool compute_timestamps_ = false;
    TransducerWords words_;
    DecodeCounters counters_{};
};

}  // namespace tessaro::asr
