#include "asr/diarization/geometry.h"

#include <algorithm>
#include <stdexcept>

namespace tessaro::asr {

DiarGeometry DiarGeometry::preset(const std::string& name) {
    if (name == "streaming") return DiarGeometry{160, 80, 20, 80, 0, 0};
    if (name == "offline") return DiarGeometry{312, 100, 100, 100, 0, 0};
    throw std::invalid_argument("unknown diarizer geometry preset '" + name + "' (expected streaming | offline)");
}

void DiarGeometry::validate(int n_spk, int sil_frames_per_spk, int max_frames) const {
    const auto fail = [](const std::string& text) { throw std::invalid_argument("diar geometry: " + text); };
    if (chunk_len < 1) fail("chunk_len must be >= 1 (got " + std::to_string(chunk_len) + ")");
    if (spkcache_update_period < 1)
        fail("spkcache_update_period must be >= 1 (got " + std::to_string(spkcache_update_period) + ")");
    if (fifo_len < 0 || chunk_left_context < 0 || chunk_right_context < 0) fail("fifo_len and contexts must be >= 0");
    // 64-bit sums: metadata and caller values are 32-bit and may be large.
    const int64_t needed = (1 + static_cast<int64_t>(sil_frames_per_spk)) * n_spk;
    if (spkcache_len < needed)
        fail("spkcache_len must be >= (1 + sil_frames_per_spk) * n_spk = " + std::to_string(needed) + " (got " +
             std::to_string(spkcache_len) + ")");
    const int64_t total = static_cast<int64_t>(spkcache_len) + fifo_len + chunk_left_context + chunk_len +
                          chunk_right_context;
    if (total > max_frames)
        fail("total sequence length " + std::to_string(total) + " exceeds the encoder rel-pos table (" +
             std::to_string(max_frames) + ")");
}

std::vector<DiarSegment> diar_segments_from_probs(const float* probs, int64_t n_frames, int n_spk,
                                                  double seconds_per_frame, const DiarSegmentationCfg& cfg) {
    std::vector<DiarSegment> result;
    if (n_spk <= 0 || n_frames <= 0) return result;
    const double audio_len = static_cast<double>(n_frames) * seconds_per_frame;
    const auto start_time = [&](int64_t frame) {
        const double t = static_cast<double>(frame) * seconds_per_frame - cfg.start_padding;
        return t > 0 ? t : 0.0;
    };
    for (int s = 0; s < n_spk; ++s) {
        std::vector<DiarSegment> raw;
        bool open = false;
        int64_t opened = 0;
        for (int64_t f = 0; f < n_frames; ++f) {
            const float p = probs[f * n_spk + s];
            if (!open) {
                if (p > cfg.start_threshold) {
                    open = true;
                    opened = f;
                }
            } else if (p < cfg.end_threshold) {
                const double end = static_cast<double>(f) * seconds_per_frame + cfg.end_padding;
                raw.push_back({start_time(opened), std::min(end, audio_len), s});
                open = false;
            }
        }
        if (open) raw.push_back({start_time(opened), audio_len, s});

        std::vector<DiarSegment> merged;
        for (const auto& seg : raw) {
            if (!merged.empty() && cfg.merge_gap > seg.start - merged.back().end)
                merged.back().end = std::max(merged.back().end, seg.end);
            else
                merged.push_back(seg);
        }
        for (const auto& seg : merged)
            if (seg.end - seg.start >= cfg.min_duration) result.push_back(seg);
    }
    std::sort(result.begin(), result.end(), [](const DiarSegment& a, const DiarSegment& b) { return a.start < b.start; });
    return result;
}

}  // namespace tessaro::asr
