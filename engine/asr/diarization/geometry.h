#pragma once

// Sizes of the streaming diarizer's memory in diarizer frames, and the
// turning of per-frame speaker probabilities into speaker segments.
//
// Probability matrices are row-major frames x speakers: speaker s of frame f
// is element f * n_spk + s.

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::asr {

struct DiarGeometry {
    int32_t spkcache_len = 160;
    int32_t fifo_len = 80;
    int32_t chunk_len = 20;
    int32_t spkcache_update_period = 80;
    int32_t chunk_left_context = 0;
    int32_t chunk_right_context = 0;

    // "streaming" or "offline"; any other name is std::invalid_argument.
    static DiarGeometry preset(const std::string& name);
    // Checks the geometry against the model; std::invalid_argument
    // "diar geometry: ..." at the first check that fails.
    void validate(int n_spk, int sil_frames_per_spk, int max_frames) const;
};

struct DiarSegmentationCfg {
    float start_threshold = 0.641f;
    float end_threshold = 0.561f;
    double start_padding = 0.229;
    double end_padding = 0.079;
    double min_duration = 0.511;
    double merge_gap = 0.296;
};

struct DiarSegment {
    double start = 0;
    double end = 0;
    int32_t speaker = 0;
};

// Hysteresis thresholds per speaker, padding, gap merging and a minimum
// duration; the result is sorted by start time. The configuration is taken
// as given, unchecked.
std::vector<DiarSegment> diar_segments_from_probs(const float* probs, int64_t n_frames, int n_spk,
                                                  double seconds_per_frame, const DiarSegmentationCfg& cfg);

}  // namespace tessaro::asr
