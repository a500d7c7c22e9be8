#include "asr/diarization/diar_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace tessaro::asr {

namespace {

MelSpecConfig mel_config_of(const SortformerModelConfig& c) {
    MelSpecConfig m;
    m.sample_rate = c.sample_rate;
    m.n_fft = c.n_fft;
    m.n_mels = c.features;
    m.window_size = c.window_size;
    m.window_stride = c.window_stride;
    m.preemph = c.preemph;
    m.log_guard = c.log_zero_guard;
    m.normalize = true;
    m.center_window = true;
    m.hann_periodic = false;
    m.mask_invalid_frames = false;
    m.f_min = 0.0f;
    m.f_max = 0.0f;
    return m;
}

// A length of audio as a person reads it: "3.2 s", "400 s".
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds < 100.0 ? "%.1f s" : "%.0f s", seconds);
    return text;
}

BatchingConfig unbatched() {
    BatchingConfig b;
    b.enabled = false;
    return b;
}

}  // namespace

DiarModel::DiarModel(ggml_runtime::BackendManager& backend, const std::string& path, const BatchingConfig& batching)
    : model(backend, path, batching), mel_config(mel_config_of(model.config())), frontend(mel_config, nullptr, unbatched()) {
    frontend.set_mel_basis(model.filterbank().data(), model.config().features, model.config().n_fft / 2 + 1);
}

std::vector<float> DiarModel::diarize_offline(const float* samples, size_t n, int64_t* frame_count) {
    // Peak normalisation by the largest magnitude: a buffer of only negative
    // samples must not divide by zero or flip its sign.
    float peak = 0.0f;
    for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(samples[i]));
    const float scale = 1.0f / (peak + 0.001f);
    std::vector<float> scaled(samples, samples + n);
    for (float& v : scaled) v *= scale;

    std::vector<float> mel;
    int32_t mel_frames = 0;
    frontend.compute(scaled.data(), scaled.size(), mel, mel_frames, true, true);
    const int64_t T = model.subsampled_len(mel_frames);
    const int64_t table = model.config().encoder.pos_emb_max_len;
    if (T > table)
        throw std::invalid_argument("diarize_offline: " + std::to_string(T) + " encoder frames exceeds the rel-pos table (" +
                                    std::to_string(table) + " = ~" +
                                    seconds_text(static_cast<double>(table) * model.config().seconds_per_frame()) +
                                    "); use DiarStream for long-form audio");
    if (frame_count != nullptr) *frame_count = 0;
    if (mel_frames <= 0) return {};
    SortformerModel::ChunkOutput out = model.run_chunk(mel.data(), mel_frames, nullptr, 0, nullptr, 0);
    if (frame_count != nullptr) *frame_count = out.frames;
    return std::move(out.probs);
}

DiarStream::DiarStream(DiarModel& model_, const DiarGeometry& geometry_)
    : model(model_),
      geometry(geometry_),
      n_spk(model_.model.config().num_speakers),
      subsampling(model_.model.config().encoder.subsampling_factor),
      seconds_per_frame(model_.model.config().seconds_per_frame()),
      cache(geometry_, model_.model.config().scoring, n_spk, model_.model.config().encoder.d_model),
      gate(n_spk),
      n_mels(model_.frontend.get_config().n_mels) {
    const SortformerModelConfig& c = model.model.config();
    geometry.validate(n_spk, c.scoring.spkcache_sil_frames_per_spk, c.encoder.pos_emb_max_len);
}

void DiarStream::reset() {
    const SortformerModelConfig& c = model.model.config();
    cache = AoscState(geometry, c.scoring, n_spk, c.encoder.d_model);
    gate.reset();
    audio.clear();
    first_sample = 0;
    mel.clear();
    first_mel_frame = 0;
    next_chunk_mel = 0;
    finished = false;
    kept_probs.clear();
    first_kept_frame = 0;
    emitted_segments.clear();
}

void DiarStream::feed_audio(const float* samples, size_t n) {
    if (finished) return;
    audio.insert(audio.end(), samples, samples + n);
    ensure_mel();
    run_ready_chunks(false);
}

void DiarStream::finish() {
    if (finished) return;
    finished = true;
    const int half = model.mel_config.n_fft / 2;
    if (!audio.empty()) {
        // The signal fades out the way the pre-emphasis filter would carry it on.
        float v = audio.back();
        for (int i = 0; i < half; ++i) {
            v *= model.mel_config.preemph;
            audio.push_back(v);
        }
    } else if (first_sample > 0) {
        audio.assign(static_cast<size_t>(half), 0.0f);
    }
    ensure_mel();
    run_ready_chunks(true);
}

void DiarStream::flush_available(int64_t target) {
    while (frame_count() < target)
        if (!run_one_chunk(true, false)) break;
}

void DiarStream::set_compaction(int64_t trigger, int64_t retain) {
    if (!(retain > 0 && retain < trigger))
        throw std::invalid_argument("compaction: need trigger_frames > retain_frames > 0");
    trigger_frames = trigger;
    retain_frames = retain;
}

void DiarStream::ensure_mel() {
    std::vector<float> fresh;
    if (produce_new_mel_frames(model.frontend, audio, static_cast<uint64_t>(first_sample), mel_frames_available(),
                               fresh) > 0)
        mel.insert(mel.end(), fresh.begin(), fresh.end());
}

bool DiarStream::run_one_chunk(bool final, bool keep_partial) {
    const int64_t S = subsampling;
    const int64_t b = next_chunk_mel;
    const int64_t available = mel_frames_available();
    int64_t end = b + S * geometry.chunk_len;
    int64_t right = S * geometry.chunk_right_context;
    if (!final) {
        if (available < end + right) return false;
    } else {
        end = std::min(end, available);
        if (!keep_partial && end > b) end = b + (end - b) / S * S;
        if (end <= b) return false;
    }
    const int64_t left = std::min<int64_t>(S * geometry.chunk_left_context, b);
    right = std::max<int64_t>(0, std::min(right, available - end));
    const int64_t h = (end - b) + left + right;
    if (h < 1) return false;
    if (b - left < first_mel_frame) throw std::runtime_error("DiarStream: mel window trimmed too aggressively");

    const float* window = mel.data() + (b - left - first_mel_frame) * n_mels;
    SortformerModel::ChunkOutput out =
        model.model.run_chunk(window, static_cast<int>(h), cache.cache_frames > 0 ? cache.cache_embeddings.data() : nullptr,
                              cache.cache_frames, cache.fifo_frames > 0 ? cache.fifo_embeddings.data() : nullptr,
                              cache.fifo_frames);
    const int lc = static_cast<int>(std::lround(static_cast<double>(left) / static_cast<double>(S)));
    const int rc = static_cast<int>((right + S - 1) / S);
    const std::vector<float> chunk = cache.update(out.chunk_embeddings.data(), out.chunk_frames, out.probs.data(), lc, rc);
    gate.append(chunk, kept_probs);
    maybe_compact();

    next_chunk_mel = end;
    const int64_t keep_mel = std::max<int64_t>(0, end - S * geometry.chunk_left_context);
    if (keep_mel > first_mel_frame) {
        const int64_t drop = std::min<int64_t>(keep_mel - first_mel_frame, static_cast<int64_t>(mel.size()) / n_mels);
        mel.erase(mel.begin(), mel.begin() + drop * n_mels);
        first_mel_frame += drop;
    }
    const int64_t keep_sample =
        std::max<int64_t>(0, first_mel_frame * model.mel_config.hop() - model.mel_config.n_fft / 2);
    if (keep_sample > first_sample) {
        const int64_t drop = std::min<int64_t>(keep_sample - first_sample, static_cast<int64_t>(audio.size()));
        audio.erase(audio.begin(), audio.begin() + drop);
        first_sample += drop;
    }
    return true;
}

bool DiarStream::run_ready_chunks(bool final) {
    bool ran = false;
    while (run_one_chunk(final, final)) ran = true;
    return ran;
}

void DiarStream::maybe_compact() {
    const int64_t F = static_cast<int64_t>(kept_probs.size()) / n_spk;
    if (F <= trigger_frames) return;
    const int64_t need = static_cast<int64_t>(std::ceil(1.104 / seconds_per_frame));
    int64_t run = 0, cut = -1;
    for (int64_t f = 0; f < F - retain_frames; ++f) {
        bool silent = true;
        for (int s = 0; s < n_spk; ++s) silent = silent && kept_probs[static_cast<size_t>(f * n_spk + s)] < 0.561f;
        run = silent ? run + 1 : 0;
        if (run >= need) cut = f - need / 2;
    }
    if (cut <= 0) return;
    const double offset = static_cast<double>(first_kept_frame) * seconds_per_frame;
    for (DiarSegment seg : diar_segments_from_probs(kept_probs.data(), cut, n_spk, seconds_per_frame, DiarSegmentationCfg{})) {
        seg.start += offset;
        seg.end += offset;
        emitted_segments.push_back(seg);
    }
    kept_probs.erase(kept_probs.begin(), kept_probs.begin() + cut * n_spk);
    first_kept_frame += cut;
}

std::vector<DiarSegment> DiarStream::segments(const DiarSegmentationCfg& cfg) const {
    std::vector<DiarSegment> result = emitted_segments;
    const double offset = static_cast<double>(first_kept_frame) * seconds_per_frame;
    for (DiarSegment seg : diar_segments_from_probs(kept_probs.data(), static_cast<int64_t>(kept_probs.size()) / n_spk,
                                                    n_spk, seconds_per_frame, cfg)) {
        seg.start += offset;
        seg.end += offset;
        result.push_back(seg);
    }
    return result;
}

int DiarStream::speaker_for_frames(int64_t a, int64_t b) const {
    const int64_t count = frame_count();
    if (kept_probs.empty() || count == 0) return -1;
    const int64_t start = std::min(std::max(a, first_kept_frame), count - 1);
    const int64_t end = std::max(std::min(b, count), start + 1);
    std::vector<double> sums(static_cast<size_t>(n_spk), 0.0);
    for (int64_t f = start; f < end; ++f)
        for (int s = 0; s < n_spk; ++s)
            sums[static_cast<size_t>(s)] += kept_probs[static_cast<size_t>((f - first_kept_frame) * n_spk + s)];
    int best = 0;
    for (int s = 1; s < n_spk; ++s)
        if (sums[static_cast<size_t>(s)] > sums[static_cast<size_t>(best)]) best = s;
    return best;
}

int DiarStream::speaker_for_time(double t0, double t1) const {
    return speaker_for_frames(static_cast<int64_t>(t0 / seconds_per_frame),
                              static_cast<int64_t>(std::ceil(t1 / seconds_per_frame)));
}

int DiarStream::speaker_for_word_time(double t0, double t1) const {
    const int64_t start = static_cast<int64_t>(t0 / seconds_per_frame);
    return speaker_for_frames(start, std::min(static_cast<int64_t>(std::ceil(t1 / seconds_per_frame)), start + 2));
}

}  // namespace tessaro::asr
