#include "asr/diarization/diarizer.h"

#include <stdexcept>

namespace tessaro::asr {

namespace {

constexpr const char* kRateError = "input sample rate must be between 8000 and 96000 Hz";

bool rate_in_range(int rate) { return rate >= 8000 && rate <= 96000; }

// The backend manager lives as long as any holder of the model.
struct DiarizerResources {
    DiarizerResources(int device_index, const std::string& path, const BatchingConfig& batching)
        : backend(device_index >= 0, device_index < 0 ? 0 : device_index), model(backend, path, batching) {}
    ggml_runtime::BackendManager backend;
    DiarModel model;
};

}  // namespace

DiarizationStream::DiarizationStream(std::shared_ptr<DiarModel> model, const DiarGeometry& geometry)
    : model_(std::move(model)) {
    if (!model_) throw std::invalid_argument("diarization model must not be null");
    stream_ = std::make_unique<DiarStream>(*model_, geometry);
}

void DiarizationStream::push(const float* samples, size_t n, int rate) {
    if (samples == nullptr && n > 0) throw std::invalid_argument("samples must not be null");
    if (rate < 0) throw std::invalid_argument(kRateError);
    const int model_rate = model_->mel_config.sample_rate;
    if (rate == 0) rate = model_rate;
    if (!rate_in_range(rate)) throw std::invalid_argument(kRateError);
    if (input_rate_ == 0) {
        input_rate_ = rate;
        if (rate != model_rate) resampler_ = std::make_unique<audio::AudioResampler>(rate, model_rate);
    } else if (rate != input_rate_) {
        throw std::invalid_argument("input sample rate cannot change within a stream");
    }
    if (n == 0) return;
    if (!resampler_) {
        stream_->feed_audio(samples, n);
        return;
    }
    resampled_.clear();
    resampler_->process(samples, n, &resampled_);
    if (!resampled_.empty()) stream_->feed_audio(resampled_.data(), resampled_.size());
}

void DiarizationStream::finish() {
    if (resampler_) {
        resampled_.clear();
        resampler_->finish(&resampled_);
        resampler_.reset();
        if (!resampled_.empty()) stream_->feed_audio(resampled_.data(), resampled_.size());
    }
    stream_->finish();
}

std::shared_ptr<Diarizer> Diarizer::load(int device_index, const std::string& path, DiarGeometry geometry,
                                         BatchingConfig batching) {
    auto resources = std::make_shared<DiarizerResources>(device_index, path, batching);
    std::shared_ptr<DiarModel> model(resources, &resources->model);
    return std::make_shared<Diarizer>(std::move(model), geometry);
}

Diarizer::Diarizer(std::shared_ptr<DiarModel> model, DiarGeometry geometry) : model_(std::move(model)), geometry_(geometry) {
    if (!model_) throw std::invalid_argument("diarization model must not be null");
    const SortformerModelConfig& c = model_->model.config();
    geometry_.validate(c.num_speakers, c.scoring.spkcache_sil_frames_per_spk, c.encoder.pos_emb_max_len);
}

int Diarizer::sample_rate() const { return model_->model.config().sample_rate; }
int Diarizer::num_speakers() const { return model_->model.config().num_speakers; }
double Diarizer::seconds_per_frame() const { return model_->model.config().seconds_per_frame(); }
BatchMetrics Diarizer::batch_metrics() const { return model_->model.batch_metrics(); }

std::unique_ptr<DiarizationStream> Diarizer::streaming_diarize() const {
    return std::make_unique<DiarizationStream>(model_, geometry_);
}

DiarizationResult Diarizer::diarize(const float* samples, size_t n, int rate, DiarizationMode mode,
                                    const DiarSegmentationCfg& cfg) const {
    if (samples == nullptr && n > 0) throw std::invalid_argument("samples must not be null");
    const int model_rate = sample_rate();
    std::vector<float> resampled;
    const float* audio = samples;
    size_t count = n;
    if (rate <= 0) {
        if (rate < 0 || !rate_in_range(model_rate)) throw std::invalid_argument(kRateError);
        rate = model_rate;
    } else {
        if (!rate_in_range(rate)) throw std::invalid_argument(kRateError);
        if (rate != model_rate) {
            resampled = audio::resample_audio(samples, n, rate, model_rate);
            audio = resampled.data();
            count = resampled.size();
        }
    }

    DiarizationResult result;
    result.audio_seconds = static_cast<double>(n) / static_cast<double>(rate);
    result.speakers = num_speakers();
    result.seconds_per_frame = seconds_per_frame();
    if (mode == DiarizationMode::Offline) {
        int64_t frames = 0;
        result.frame_probabilities = model_->diarize_offline(audio, count, &frames);
        result.segments =
            diar_segments_from_probs(result.frame_probabilities.data(), frames, result.speakers, result.seconds_per_frame, cfg);
        result.first_frame = 0;
        result.frame_count = frames;
        return result;
    }
    const std::unique_ptr<DiarizationStream> stream = streaming_diarize();
    stream->push(audio, count, model_rate);
    stream->finish();
    result.segments = stream->segments(cfg);
    result.frame_probabilities = stream->frame_probabilities();
    result.first_frame = stream->frame_probs_start();
    result.frame_count = stream->frame_count();
    return result;
}

}  // namespace tessaro::asr
