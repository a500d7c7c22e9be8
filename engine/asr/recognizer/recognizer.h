#pragma once

// The engine's top-level object for one speech model: it owns the backends,
// the model and the optional voice-activity, diarization and punctuation
// models, recognises whole buffers, opens recognition streams and picks the
// runner that drives the model for each.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asr/diarization/diar_stream.h"
#include "asr/model.h"
#include "asr/postproc/postprocessor.h"
#include "asr/recognizer/ingress_coordinator.h"
#include "asr/recognizer/recognition_stream.h"
#include "asr/recognizer/recognizer_config.h"
#include "asr/recognizer/runner.h"
#include "runtime/ggml/backend.h"

namespace tessaro::asr {

class Recognizer {
public:
    // Builds everything or throws, leaving nothing behind.
    explicit Recognizer(RecognizerConfig config);
    ~Recognizer();
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    // sample_rate 0: the model's rate.
    RecognitionResult recognize(const float* samples, size_t count, AsrRequestOptions options,
                                const std::string& language, int32_t sample_rate = 0);
    std::unique_ptr<RecognitionStream> streaming_recognize(AsrRequestOptions options, const std::string& language,
                                                           bool ingress = false);
    std::unique_ptr<AsrRunner> make_runner() const;
    void warmup();

    std::vector<std::string> supported_languages() const;
    int32_t sample_rate() const;
    double ms_per_enc_frame() const;
    void log_model_status() const;
    void log_execution_status(bool streaming) const;
    BatchMetrics vad_batch_metrics() const;

    // What its streams use.
    AsrModel& model() const { return *model_; }
    const RecognizerConfig& config() const { return config_; }
    const std::string& display_name() const { return display_name_; }
    DiarModel* diarizer() const { return diarizer_.get(); }
    const DiarGeometry& diar_geometry() const { return diar_geometry_; }
    const postproc::Postprocessor& postprocessor() const { return *postprocessor_; }
    IngressBatchCoordinator& stream_ingress() { return stream_ingress_; }
    IngressBatchCoordinator& offline_ingress() { return offline_ingress_; }
    std::atomic<int32_t>& live_ingress_streams() { return live_ingress_streams_; }
    std::atomic<int32_t>& in_flight_offline() { return in_flight_offline_; }
    ggml_runtime::BackendManager& backend() const { return *backend_; }
    bool model_emits_punctuation() const { return model_emits_punctuation_; }

private:
    bool can_stream() const;
    void warm_batch_shape(int batch, int passes, const std::vector<float>& piece);

    std::unique_ptr<ggml_runtime::BackendManager> backend_;
    std::shared_ptr<AsrModel> model_;
    std::unique_ptr<DiarModel> diarizer_;
    std::string display_name_;
    RecognizerConfig config_;
    IngressBatchCoordinator stream_ingress_;
    IngressBatchCoordinator offline_ingress_;
    std::atomic<int32_t> in_flight_offline_{0};
    std::atomic<int32_t> live_ingress_streams_{0};
    std::unique_ptr<postproc::Postprocessor> postprocessor_;
    std::shared_ptr<SileroVadModel> vad_model_;
    mutable std::once_flag offline_logged_;
    mutable std::once_flag streaming_logged_;
    DiarGeometry diar_geometry_;
    bool model_emits_punctuation_ = false;
};

}  // namespace tessaro::asr
