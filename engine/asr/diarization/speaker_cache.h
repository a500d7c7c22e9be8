#pragma once

// One diarization stream's memory of what it heard: a speaker cache of
// frame embeddings chosen to represent every speaker and a FIFO of the
// newest frames (AoscState), and the gate that keeps a speaker channel
// hidden until it has proven itself (ChannelBirthGate). Both belong to one
// stream and are driven from the thread that drives it.

#include <cstdint>
#include <vector>

#include "asr/diarization/geometry.h"

namespace tessaro::asr {

// Filled from the model's "sortformer.scoring.*" metadata.
struct DiarScoringConfig {
    int32_t spkcache_sil_frames_per_spk = 3;
    float pred_score_threshold = 0.25f;
    float scores_boost_latest = 0.05f;
    float sil_threshold = 0.2f;
    float strong_boost_rate = 0.75f;
    float weak_boost_rate = 1.5f;
    float min_pos_scores_rate = 0.5f;
};

// Embeddings are frame-major rows of emb_dim floats, probabilities rows of
// n_spk floats.
struct AoscState {
    AoscState(const DiarGeometry& geometry, const DiarScoringConfig& scoring, int n_spk, int emb_dim);

    // Consumes one network run over a window of n frames (chunk plus lc left
    // and rc right context frames). `probs` holds the rows of the cache, then
    // the FIFO, then the window; `embeddings` the window's n rows. Returns
    // the probability rows of the chunk proper.
    std::vector<float> update(const float* embeddings, int n, const float* probs, int lc, int rc);
    // Folds the silent frames among these rows into silence_mean.
    void accumulate_silence(const float* embeddings, const float* probs, int64_t frames);
    // Shrinks the cache to spkcache_len rows, keeping per speaker its best
    // scored frames in time order followed by its silence rows.
    void compress(const std::vector<float>& probs);

    DiarGeometry geometry;
    DiarScoringConfig scoring;
    int32_t n_spk;
    int32_t emb_dim;
    std::vector<float> cache_embeddings;
    std::vector<float> cache_probs;  // empty until the cache first overflows
    int32_t cache_frames = 0;
    std::vector<float> fifo_embeddings;
    int32_t fifo_frames = 0;
    std::vector<float> silence_mean;
    int64_t silence_frames = 0;
};

struct ChannelBirthGate {
    static constexpr int64_t kNeverDominant = -4611686018427387904LL;  // -2^62
    static constexpr size_t kHistoryFrames = 128;

    explicit ChannelBirthGate(int n_spk);

    void reset();
    // True when this frame established a channel.
    bool observe(const float* frame);
    // Folds the mass of channels not yet established into the strongest
    // established one.
    void relabel(float* frame) const;
    void push_raw(const float* frame);
    bool is_established(int channel) const;
    // Appends one chunk's raw probabilities to `out`, gated; a birth rewrites
    // the most recent output frames from the raw history.
    void append(const std::vector<float>& raw, std::vector<float>& out);

    int32_t n_spk;
    int64_t frames_seen = 0;
    std::vector<uint8_t> established;
    std::vector<int32_t> strong_count;
    std::vector<int32_t> clean_count;
    std::vector<int64_t> last_dominant;
    std::vector<float> raw_history;
};

}  // namespace tessaro::asr
