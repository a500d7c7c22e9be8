#pragma once

// The stand-alone speaker diarizer of the library: loads a diarization model
// once, then diarizes whole buffers or opens streams that take audio in
// pieces at any supported sample rate.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/batching.h"
#include "asr/diarization/diar_stream.h"
#include "asr/diarization/geometry.h"
#include "asr/features/resampler.h"

namespace tessaro::asr {

enum class DiarizationMode : int { Streaming = 0, Offline = 1 };

struct DiarizationResult {
    std::vector<DiarSegment> segments;
    std::vector<float> frame_probabilities;  // frames x speakers
    int64_t first_frame = 0;
    int64_t frame_count = 0;
    int speakers = 0;
    double seconds_per_frame = 0;
    double audio_seconds = 0;
};

class DiarizationStream {
public:
    DiarizationStream(std::shared_ptr<DiarModel> model, const DiarGeometry& geometry);

    // rate 0 is the model's rate; the first push fixes the stream's rate.
    void push(const float* samples, size_t n, int rate);
    void finish();

    int64_t frame_count() const { return stream_->frame_count(); }
    int64_t frame_probs_start() const { return stream_->first_kept_frame; }
    const std::vector<float>& frame_probabilities() const { return stream_->kept_probs; }
    int num_speakers() const { return stream_->n_spk; }
    double seconds_per_frame() const { return stream_->seconds_per_frame; }
    std::vector<DiarSegment> segments(const DiarSegmentationCfg& cfg) const { return stream_->segments(cfg); }

private:
    std::shared_ptr<DiarModel> model_;
    std::unique_ptr<DiarStream> stream_;
    std::unique_ptr<audio::AudioResampler> resampler_;
    std::vector<float> resampled_;
    int input_rate_ = 0;
};

class Diarizer {
public:
    // A negative device index runs on the CPU only.
    static std::shared_ptr<Diarizer> load(int device_index, const std::string& path, DiarGeometry geometry,
                                          BatchingConfig batching);

    Diarizer(std::shared_ptr<DiarModel> model, DiarGeometry geometry);

    int sample_rate() const;
    int num_speakers() const;
    double seconds_per_frame() const;
    BatchMetrics batch_metrics() const;

    std::unique_ptr<DiarizationStream> streaming_diarize() const;
    // Mode Offline is one full-context pass; every other value streams.
    DiarizationResult diarize(const float* samples, size_t n, int rate, DiarizationMode mode,
                              const DiarSegmentationCfg& cfg) const;

private:
    std::shared_ptr<DiarModel> model_;
    DiarGeometry geometry_;
};

}  // namespace tessaro::asr
