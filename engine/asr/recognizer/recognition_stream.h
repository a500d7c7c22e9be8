#pragma once

// One recognition in progress: audio pushed in pieces at any supported rate,
// converted to the model's rate, fed to a runner (and to a streaming
// diarizer when speaker tags were asked for); runner updates become partial
// and final results, final text through the recognizer's post-processor.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "asr/diarization/diar_stream.h"
#include "asr/features/resampler.h"
#include "asr/recognition_records.h"
#include "asr/recognizer/runner.h"

namespace tessaro::asr {

class Recognizer;

class RecognitionStream {
public:
    // The recognizer must outlive the stream.
    RecognitionStream(Recognizer* recognizer, std::unique_ptr<AsrRunner> runner, AsrRequestOptions options,
                      bool ingress);
    ~RecognitionStream();
    RecognitionStream(const RecognitionStream&) = delete;
    RecognitionStream& operator=(const RecognitionStream&) = delete;

    // sample_rate 0: the model's rate. Feeds audio only; never steps.
    void push(const float* samples, size_t count, int32_t sample_rate = 0);
    // One runner step; a result when it produced something to report.
    std::optional<RecognitionResult> next();
    void force_endpoint();
    RecognitionResult finish();

    RecognitionResult build_result_(const StreamingUpdate& update, bool final) const;
    void flush_diar_deficit_(const StreamingUpdate& update);

    AsrRunner& runner() { return *runner_; }
    DiarStream* diar_stream() { return diar_.get(); }
    bool has_resampler() const { return resampler_ != nullptr; }
    int32_t input_rate() const { return input_rate_; }

private:
    Alternative build_alternative(const std::string& transcript, const std::vector<WordTiming>& words,
                                  float confidence, bool speaker_tags, const std::vector<std::string>& languages,
                                  const std::string& postproc_language) const;

    Recognizer* recognizer_;
    std::unique_ptr<AsrRunner> runner_;
    std::unique_ptr<DiarStream> diar_;
    AsrRequestOptions options_;
    int32_t input_rate_ = 0;
    std::unique_ptr<audio::AudioResampler> resampler_;
    std::vector<float> resampled_;
    bool resampler_flushed_ = false;
    bool ingress_ = false;
    int32_t cohort_target_ = 0;
    float last_audio_processed_ = -1.0f;
};

}  // namespace tessaro::asr
