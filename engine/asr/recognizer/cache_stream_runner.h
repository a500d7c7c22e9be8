#pragma once

// The streaming runner of transducer models whose encoder was trained for
// cache-aware streaming: log-mel frames are cut into fixed chunks of
// (right context + 1) encoder frames, each encoded with the stream's
// attention and convolution caches and decoded greedily; an utterance closes
// at an end of utterance (found or forced) or when the stream finishes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/recognizer/runner.h"

namespace tessaro::asr {

class CacheStreamRunner : public AsrRunner {
public:
    static constexpr int kLookBack = 9;  // mel frames presented before each chunk's new ones

    CacheStreamRunner(RnntModel* model, const RecognizerConfig& config, std::shared_ptr<SileroVadModel> vad_model);
    ~CacheStreamRunner() override;

    void feed_audio(const float* samples, size_t count) override;
    StreamingUpdate step() override;
    StreamingUpdate finalize() override;
    void reset() override;
    void set_prompt_index(int index) override { prompt_index_ = index; }
    std::vector<std::string> detected_languages() const override { return languages_; }
    void set_request_options(const AsrRequestOptions& options) override;
    void force_eou() override;

    void process_one_chunk(bool final);
    bool poll_endpoint(StreamingUpdate& update, bool in_chunk_loop);
    void finish_endpoint(StreamingUpdate& update, bool carry);
    void zero_caches();
    void upload_attn_mask();
    void compact_mel_buffer();
    void trim_buffers();
    int take_encoder_frames(std::vector<float>& out, int& frames, int& width) const;
    std::array<uint64_t, 5> rnnt_decode_stats() const;

    // Geometry and progress, for callers that watch a stream.
    int right_context() const { return enc_.train_right_ctx; }
    int chunk_encoder_frames() const { return enc_.chunk_size; }
    int mel_frames_per_chunk() const { return enc_.chunk_size * enc_.subsampling_factor; }
    int mel_frames_per_call() const { return mel_frames_per_chunk() + kLookBack; }
    int attention_mask_length() const { return static_cast<int>(attn_mask_.size()); }
    int64_t encoder_frame_clock() const { return clock_; }
    // Mel frames of real audio the encoder has consumed; the encoder-frame
    // clock is their whole encoder frames.
    int64_t mel_frames_encoded() const { return mel_clock_; }
    int64_t chunks_encoded() const { return chunk_count_; }
    int64_t mel_frames_produced() const { return frames_produced_; }
    size_t buffered_samples() const { return samples_.size(); }
    size_t buffered_mel_rows() const { return mel_.size() / static_cast<size_t>(n_mels_); }
    // Unread mel frames of real audio, the look-back rows not counted.
    int64_t pending_mel_frames() const {
        return std::max<int64_t>(static_cast<int64_t>(unread_rows()) - (primed_ ? kLookBack : 0), 0);
    }
    const SileroVad* vad() const { return vad_.vad.get(); }

private:
    size_t unread_rows() const { return (mel_.size() - read_offset_) / static_cast<size_t>(n_mels_); }
    void prime();
    void track_languages(const std::vector<int>& fresh, bool utterance_was_empty);
    bool wants_words() const { return options_.enable_word_time_offsets || options_.enable_speaker_diarization; }
    double seconds_fed() const;

    RnntModel* model_;
    AsrRequestOptions options_;
    int prompt_index_ = -1;
    std::vector<std::string> languages_;
    EncoderConfig enc_;
    int n_mels_ = 0;
    int hop_ = 0;
    int n_fft_ = 0;
    int sample_rate_ = 0;
    double ms_per_frame_ = 0.0;

    StreamVad vad_;
    uint64_t vad_fed_ = 0;
    bool forced_ = false;
    VadSpeechScan vad_scan_;

    std::vector<float> samples_;
    uint64_t samples_start_ = 0;
    std::vector<float> mel_;
    size_t read_offset_ = 0;  // floats
    int64_t frames_produced_ = 0;
    std::vector<float> new_rows_;

    CacheAwareEncoder::State encoder_state_;
    std::vector<float> attn_mask_;
    int valid_cache_frames_ = 0;
    int64_t chunk_count_ = 0;
    int64_t clock_ = 0;
    int64_t mel_clock_ = 0;
    bool finalized_ = false;
    bool closing_ = false;
    bool primed_ = false;
    std::vector<float> encoded_;
    int encoded_frames_ = 0;

    std::unique_ptr<Decoder> decoder_;
    std::vector<int32_t> tokens_;
    std::string transcript_;
    std::vector<int32_t> step_tokens_;
};

}  // namespace tessaro::asr
