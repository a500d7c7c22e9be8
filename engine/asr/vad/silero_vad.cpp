#include "asr/vad/silero_vad.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tessaro::asr {

namespace {

// The model is handed at most this many windows (160 ms) per call, so the
// few batch shapes that occur stay in its graph cache.
constexpr size_t kMaxWindowsPerCall = 5;

}  // namespace

SileroVad::SileroVad(const SileroVadConfig &cfg) : config(cfg) {
    if (config.window_size <= 0) throw std::invalid_argument("SileroVad: window size must be positive");
    window_buffer.assign(static_cast<size_t>(config.window_size), 0.0f);
}

SileroVad::~SileroVad() = default;

void SileroVad::set_binarizer(float speech_thr, float silence_thr, int32_t hop) {
    if (hop <= 0) throw std::invalid_argument("SileroVad: frame hop must be positive");
    speech_threshold = speech_thr;
    silence_threshold = silence_thr;
    frame_hop = hop;
}

void SileroVad::run_windows(const float *, int32_t, std::vector<float> &) {
    throw std::logic_error("SileroVad: this detector has no model to run windows");
}

int32_t SileroVad::feed_audio(const float *samples, size_t count, std::vector<float> &out) {
    pending.insert(pending.end(), samples, samples + count);
    const size_t window = static_cast<size_t>(config.window_size);
    int32_t run = 0;
    while (pending.size() >= window) {
        const size_t k = std::min(pending.size() / window, kMaxWindowsPerCall);
        std::vector<float> window_probs;
        run_windows(pending.data(), static_cast<int32_t>(k), window_probs);
        out.insert(out.end(), window_probs.begin(), window_probs.end());
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(k * window));
        run += static_cast<int32_t>(k);
    }
    return run;
}

int32_t SileroVad::flush(std::vector<float> &out) {
    if (pending.empty()) return 0;
    std::fill(window_buffer.begin(), window_buffer.end(), 0.0f);
    const size_t n = std::min(window_buffer.size(), pending.size());
    std::copy_n(pending.begin(), n, window_buffer.begin());
    std::vector<float> window_probs;
    run_windows(window_buffer.data(), 1, window_probs);
    out.insert(out.end(), window_probs.begin(), window_probs.end());
    pending.clear();
    return 1;
}

void SileroVad::observe_audio(const float *samples, size_t count) {
    probs.clear();
    if (count == 0) return;
    feed_audio(samples, count, probs);
    for (const float p : probs) binarize_window(p, static_cast<int64_t>(windows_seen++));
}

void SileroVad::flush_timeline() {
    probs.clear();
    flush(probs);
    for (const float p : probs) binarize_window(p, static_cast<int64_t>(windows_seen++));
}

void SileroVad::binarize_window(float p, int64_t w) {
    // Hysteresis: between the two thresholds the previous state holds.
    if (p > speech_threshold)
        speech = true;
    else if (p < silence_threshold)
        speech = false;

    const int64_t a = w * config.window_size / frame_hop;
    const int64_t b = (w + 1) * config.window_size / frame_hop;
    const int64_t end = get_timeline_end();
    if (end < b) timeline.resize(static_cast<size_t>(b - timeline_start), 0);
    for (int64_t f = std::max(a, timeline_start); f < b; ++f)
        timeline[static_cast<size_t>(f - timeline_start)] = speech ? 1 : 0;
    if (a < b && speech) last_speech_frame = b - 1;
}

bool SileroVad::frame_speech(int64_t f) const {
    if (f < timeline_start) return false;
    if (f < get_timeline_end()) return timeline[static_cast<size_t>(f - timeline_start)] != 0;
    // Frames no window has reached yet take the present state.
    return speech;
}

void SileroVad::discard_timeline_before(int64_t f) {
    if (f <= timeline_start) return;
    f = std::min(f, get_timeline_end());
    timeline.erase(timeline.begin(), timeline.begin() + static_cast<std::ptrdiff_t>(f - timeline_start));
    timeline_start = f;
}

void SileroVad::reset() {
    pending.clear();
    timeline.clear();
    probs.clear();
    speech = false;
    windows_seen = 0;
    last_speech_frame = -1;
    timeline_start = 0;
}

bool VadEndpointer::poll(double now_ms, double speech_end_ms) {
    if (speech_end_ms > last_speech_end_ms) {
        armed = true;
        last_speech_end_ms = speech_end_ms;
    }
    if (force_pending) {
        armed = false;
        force_pending = false;
        return true;
    }
    if (enabled && armed) {
        const double threshold = request_silence_ms > 0.0f ? request_silence_ms : silence_ms;
        if (now_ms - last_speech_end_ms >= threshold) {
            armed = false;
            return true;
        }
    }
    return false;
}

void VadEndpointer::reset() {
    last_speech_end_ms = 0.0;
    armed = false;
    force_pending = false;
}

namespace {

int32_t ms_to_frames(float ms, int32_t sample_rate, int32_t frame_hop) {
    return static_cast<int32_t>(
        std::floor(ms / 1000.0f * static_cast<float>(sample_rate) / static_cast<float>(frame_hop) + 0.5f));
}

}  // namespace

VadMasker::VadMasker(const SileroVad *detector, int32_t width, VadMaskerCfg masker_cfg)
    : vad(detector), frame_width(width), cfg(masker_cfg) {
    if (vad == nullptr) throw std::invalid_argument("VadMasker: detector is null");
    const int32_t rate = vad->get_config().sample_rate;
    const int32_t hop = vad->get_frame_hop();
    pad_before_frames = ms_to_frames(cfg.pad_before_ms, rate, hop);
    pad_after_frames = ms_to_frames(cfg.pad_after_ms, rate, hop);
    max_gap_frames = ms_to_frames(cfg.max_gap_ms, rate, hop);
    search_radius = std::max({pad_before_frames, pad_after_frames, max_gap_frames}) + 1;
}

bool VadMasker::decide_masked(int64_t t) const {
    if (vad->frame_speech(t)) return false;
    int64_t prev = -1, next = -1;
    bool has_prev = false, has_next = false;
    for (int64_t f = t - 1; f >= t - search_radius; --f) {
        if (vad->frame_speech(f)) {
            prev = f;
            has_prev = true;
            break;
        }
    }
    for (int64_t f = t + 1; f <= t + search_radius; ++f) {
        if (vad->frame_speech(f)) {
            next = f;
            has_next = true;
            break;
        }
    }
    if (has_next) {
        if (has_prev && t - prev <= pad_after_frames) return false;
        if (next - t <= pad_before_frames) return false;
        if (!has_prev) return true;
        return next - prev - 1 > max_gap_frames;
    }
    return !has_prev || t - prev > pad_after_frames;
}

void VadMasker::apply(float *rows, int32_t n, int64_t first) const {
    if (frame_width <= 0) return;
    for (int32_t i = 0; i < n; ++i) {
        if (!decide_masked(first + i)) continue;
        float *row = rows + static_cast<size_t>(i) * static_cast<size_t>(frame_width);
        std::fill(row, row + frame_width, cfg.fill_value);
    }
}

}  // namespace tessaro::asr
