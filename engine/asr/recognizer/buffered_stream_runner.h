#pragma once

// The streaming runner of CTC models. The CTC encoder keeps no state between
// calls, so each chunk of new audio is encoded inside a window with already
// decoded audio before it (left context) and future audio after it (right
// context), and only the chunk's encoder frames are decoded. Mel frames are
// computed once, cached, and normalised per window.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/recognizer/runner.h"

namespace tessaro::asr {

class BufferedStreamRunner : public AsrRunner {
public:
    BufferedStreamRunner(CtcModel* model, const RecognizerConfig& config, std::shared_ptr<SileroVadModel> vad_model);
    ~BufferedStreamRunner() override;

    void feed_audio(const float* samples, size_t count) override;
    StreamingUpdate step() override;
    StreamingUpdate finalize() override;
    void reset() override;
    void set_request_options(const AsrRequestOptions& options) override;
    void force_eou() override;

    void ensure_mel_cache();
    // a, b: absolute sample indices of the window.
    StreamingUpdate process_window(uint64_t a, uint64_t b, bool final);
    void trim_buffers();
    bool poll_endpoint(StreamingUpdate& update);

    // Geometry and progress, for callers that watch a stream.
    uint64_t chunk_samples() const { return chunk_samples_; }
    uint64_t left_samples() const { return left_samples_; }
    uint64_t right_samples() const { return right_samples_; }
    int chunk_encoder_frames() const { return chunk_enc_frames_; }
    uint64_t window_position() const { return window_pos_; }
    size_t buffered_samples() const { return samples_.size(); }
    size_t buffered_mel_rows() const { return mel_.size() / static_cast<size_t>(n_mels_); }
    const SileroVad* vad() const { return vad_.vad.get(); }

    // What the last window decoded: encoder frames skipped as left context,
    // and decoded.
    int last_skip() const { return last_skip_; }
    int last_take() const { return last_take_; }

private:
    bool wants_words() const { return options_.enable_word_time_offsets || options_.enable_speaker_diarization; }
    uint64_t end_index() const { return samples_start_ + samples_.size(); }

    CtcModel* model_;
    std::unique_ptr<Decoder> decoder_;
    GreedyCtcDecoder* greedy_ = nullptr;
    AsrRequestOptions options_;
    int sample_rate_ = 0;
    int hop_ = 0;
    int n_fft_ = 0;
    int n_mels_ = 0;
    int subsampling_ = 8;
    double ms_per_frame_ = 0.0;
    uint64_t chunk_samples_ = 0;
    uint64_t left_samples_ = 0;
    uint64_t right_samples_ = 0;
    int chunk_enc_frames_ = 0;
    uint64_t samples_per_enc_frame_ = 0;

    StreamVad vad_;
    uint64_t vad_fed_ = 0;
    VadSpeechScan vad_scan_;

    std::vector<float> samples_;
    uint64_t samples_start_ = 0;
    std::vector<float> mel_;
    int64_t mel_start_ = 0;
    int64_t frames_produced_ = 0;
    std::vector<float> new_rows_;
    uint64_t window_pos_ = 0;

    std::vector<int32_t> tokens_;
    std::string transcript_;
    bool finalized_ = false;
    bool no_more_endpoints_ = false;
    int last_skip_ = 0;
    int last_take_ = 0;
    bool last_decoded_ = false;
    float masker_epsilon_ = 1e-5f;
};

}  // namespace tessaro::asr
