#pragma once

// The loaded diarization model as the engine sees it (DiarModel: the
// Sortformer network plus its own mel front-end) and one streaming
// diarization (DiarStream): audio in pieces, chunks with left and right
// context through the network with the stream's speaker cache, gated
// per-frame speaker probabilities out, speaker lookups and segments. Old
// probabilities of long streams are turned into segments and dropped, so a
// stream's memory stays bounded.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/batching.h"
#include "asr/diarization/geometry.h"
#include "asr/diarization/sortformer.h"
#include "asr/diarization/speaker_cache.h"
#include "asr/features/fe.h"

namespace tessaro::asr {

class DiarModel {
public:
    DiarModel(ggml_runtime::BackendManager& backend, const std::string& path, const BatchingConfig& batching);

    // Full-context diarization of one buffer at the model's rate: ungated
    // probabilities, frames x speakers. Refused beyond the encoder's
    // position table (std::invalid_argument).
    std::vector<float> diarize_offline(const float* samples, size_t n, int64_t* frame_count = nullptr);

    SortformerModel model;
    MelSpecConfig mel_config;
    MelSpectrogramExtractor frontend;
};

class DiarStream {
public:
    DiarStream(DiarModel& model, const DiarGeometry& geometry);

    void reset();
    void feed_audio(const float* samples, size_t n);
    void finish();
    // Runs shortened chunks until the frame count reaches `target` or
    // nothing more can run, without waiting for more audio.
    void flush_available(int64_t target);
    void set_compaction(int64_t trigger_frames, int64_t retain_frames);

    // Speaker index with the most probability mass over the frames, -1
    // while the stream has none.
    int speaker_for_frames(int64_t first, int64_t end) const;
    int speaker_for_time(double t0, double t1) const;
    // Only a word's first two frames decide its speaker.
    int speaker_for_word_time(double t0, double t1) const;
    std::vector<DiarSegment> segments(const DiarSegmentationCfg& cfg) const;

    int64_t frame_count() const { return first_kept_frame + static_cast<int64_t>(kept_probs.size()) / n_spk; }

    void ensure_mel();
    bool run_one_chunk(bool final, bool keep_partial);
    bool run_ready_chunks(bool final);
    void maybe_compact();

    DiarModel& model;
    DiarGeometry geometry;
    int n_spk;
    int subsampling;
    double seconds_per_frame;
    AoscState cache;
    ChannelBirthGate gate;
    std::vector<float> audio;
    int64_t first_sample = 0;
    std::vector<float> mel;
    int64_t first_mel_frame = 0;
    int64_t next_chunk_mel = 0;
    int n_mels;
    bool finished = false;
    std::vector<float> kept_probs;
    int64_t first_kept_frame = 0;
    std::vector<DiarSegment> emitted_segments;
    int64_t trigger_frames = 15000;
    int64_t retain_frames = 7500;

private:
    int64_t mel_frames_available() const { return first_mel_frame + static_cast<int64_t>(mel.size()) / n_mels; }
};

}  // namespace tessaro::asr
