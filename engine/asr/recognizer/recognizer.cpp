#include "asr/recognizer/recognizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

#include "asr/recognizer/buffered_stream_runner.h"
#include "asr/recognizer/cache_stream_runner.h"
#include "asr/thread_name.h"
#include "runtime/ggml/logging.h"

#include <ggml-backend.h>

namespace tessaro::asr {

namespace {

const char* head_name(HeadKind kind) {
    switch (kind) {
        case HeadKind::Ctc: return "ctc";
        case HeadKind::Rnnt: return "rnnt";
        case HeadKind::Tdt: return "tdt";
    }
    return "unknown";
}

// Whether the vocabulary holds a sentence-ending piece, so the model writes
// its own punctuation.
bool vocabulary_has_punctuation(const std::vector<std::string>& vocab) {
    static const std::string mark = "\xE2\x96\x81";
    for (std::string piece : vocab) {
        if (piece.size() > 2 && piece.compare(0, mark.size(), mark) == 0) piece.erase(0, mark.size());
        if (piece == "." || piece == "?" || piece == "!" || piece == "\xE0\xA5\xA4" || piece == "\xE0\xA5\xA5")
            return true;
    }
    return false;
}

// Sets the calling thread's cohort target and puts the old one back.
class CohortTarget {
public:
    explicit CohortTarget(int target) : saved_(g_batch_cohort_target) { g_batch_cohort_target = target; }
    ~CohortTarget() { g_batch_cohort_target = saved_; }
    CohortTarget(const CohortTarget&) = delete;
    CohortTarget& operator=(const CohortTarget&) = delete;

private:
    int saved_;
};

constexpr double kMaxStreamingWindowSeconds = std::numeric_limits<int>::max() / 100;

}  // namespace

Recognizer::Recognizer(RecognizerConfig config)
    : backend_(std::make_unique<ggml_runtime::BackendManager>(config.device_index >= 0,
                                                               std::max(config.device_index, 0), std::string())),
      config_(std::move(config)),
      stream_ingress_(config_.batching),
      offline_ingress_(config_.batching) {
    const auto& s = config_.streaming;
    if (!(s.chunk_seconds > 0.0f) || !(s.left_padding_seconds >= 0.0f) || !(s.right_padding_seconds >= 0.0f))
        throw std::invalid_argument("invalid streaming geometry: chunk_size must be > 0 and paddings must be >= 0");
    // A window's feature frames (100 a second) are counted in int; past that
    // its sample counts overflowed and a stream never left its first push.
    const double window = static_cast<double>(s.chunk_seconds) + s.left_padding_seconds + s.right_padding_seconds;
    if (!(window <= kMaxStreamingWindowSeconds))
        throw std::invalid_argument(ggml_runtime::string_format(
            "invalid streaming geometry: chunk_seconds + left_padding_seconds + right_padding_seconds is %g s, above "
            "the %.0f s a streaming window can span",
            window, kMaxStreamingWindowSeconds));
    model_ = std::shared_ptr<AsrModel>(AsrModel::load(*backend_, config_.model.path, config_.batching));
    display_name_ = config_.model.name.empty() ? model_->name() : config_.model.name;
    model_emits_punctuation_ = vocabulary_has_punctuation(model_->vocab());
    postprocessor_ = std::make_unique<postproc::Postprocessor>(config_.postprocessing, backend_.get(),
                                                               model_emits_punctuation_, config_.batching);
    const bool vad_wanted = config_.vad.masker.enabled || (config_.endpointing.enabled && config_.endpointing.vad_based);
    if (!config_.vad.model_path.empty() && vad_wanted) {
        vad_model_ = std::make_shared<SileroVadModel>(*backend_, config_.vad.model_path, config_.batching);
        GGML_RUNTIME_LOG(ggml_runtime::kLogInfo, "[recognizer] VAD weights/session loaded once and shared across streams\n");
    }
    if (!config_.diarization.model_path.empty()) {
        diar_geometry_ = config_.diarization.preset.empty() ? config_.diarization.geometry
                                                            : DiarGeometry::preset(config_.diarization.preset);
        diarizer_ = std::make_unique<DiarModel>(*backend_, config_.diarization.model_path, config_.batching);
        GGML_RUNTIME_LOG(ggml_runtime::kLogInfo, "[recognizer] diarizer loaded: %s (spkcache=%d fifo=%d chunk=%d rc=%d)\n",
                         config_.diarization.model_path.c_str(), diar_geometry_.spkcache_len, diar_geometry_.fifo_len,
                         diar_geometry_.chunk_len, diar_geometry_.chunk_right_context);
    }
    log_model_status();
}

// Members go in reverse order: the backend manager last, after every model on it.
Recognizer::~Recognizer() = default;

int32_t Recognizer::sample_rate() const { return model_->mel_config().sample_rate; }

double Recognizer::ms_per_enc_frame() const { return ms_per_encoder_frame(*model_); }

std::vector<std::string> Recognizer::supported_languages() const {
    auto languages = model_->prompt_languages();
    if (languages.empty()) languages.push_back("en-US");
    return languages;
}

BatchMetrics Recognizer::vad_batch_metrics() const { return vad_model_ ? vad_model_->batch_metrics() : BatchMetrics{}; }

bool Recognizer::can_stream() const {
    return model_->head_kind() == HeadKind::Ctc || model_->encoder_config().cache_supported;
}

std::unique_ptr<AsrRunner> Recognizer::make_runner() const {
    if (model_->head_kind() == HeadKind::Ctc)
        return std::make_unique<BufferedStreamRunner>(static_cast<CtcModel*>(model_.get()), config_, vad_model_);
    if (!model_->encoder_config().cache_supported)
        throw std::runtime_error("this transducer encoder is offline-only and cannot serve StreamingRecognize");
    return std::make_unique<CacheStreamRunner>(static_cast<RnntModel*>(model_.get()), config_, vad_model_);
}

RecognitionResult Recognizer::recognize(const float* samples, size_t count, AsrRequestOptions options,
                                        const std::string& language, int32_t rate) {
    struct InFlight {
        std::atomic<int32_t>& counter;
        ~InFlight() { counter.fetch_sub(1); }
    };
    const int32_t active = in_flight_offline_.fetch_add(1) + 1;
    InFlight in_flight{in_flight_offline_};
    const int32_t cohort = offline_ingress_.arrive(active);
    CohortTarget target(std::max(cohort, 0));

    bool vulkan = false;
    if (backend_->gpu_backend != nullptr) {
        const std::string name = ggml_backend_name(backend_->gpu_backend);
        vulkan = name.rfind("Vulkan", 0) == 0;
    }
    const bool too_long = exceeds_offline_position_limit(*model_, count, rate);
    bool streaming = false;
    if (model_->head_kind() == HeadKind::Ctc)
        streaming = too_long;
    else if (model_->encoder_config().cache_supported)
        streaming = too_long || vulkan;
    std::unique_ptr<AsrRunner> runner =
        streaming ? make_runner() : std::make_unique<OfflineRunner>(model_.get(), config_);
    log_execution_status(streaming);
    if (model_->has_prompt()) runner->set_prompt_index(model_->prompt_index_for_lang(language));
    options.language_code = language;
    RecognitionStream stream(this, std::move(runner), std::move(options), false);
    stream.push(samples, count, rate);
    return stream.finish();
}

std::unique_ptr<RecognitionStream> Recognizer::streaming_recognize(AsrRequestOptions options,
                                                                   const std::string& language, bool ingress) {
    options.language_code = language;
    auto runner = make_runner();
    log_execution_status(true);
    if (model_->has_prompt()) runner->set_prompt_index(model_->prompt_index_for_lang(language));
    return std::make_unique<RecognitionStream>(this, std::move(runner), std::move(options), ingress);
}

void Recognizer::log_model_status() const {
    if (!config_.verbose) return;
    const std::string backend = backend_->gpu_backend != nullptr ? ggml_backend_name(backend_->gpu_backend) : "CPU";
    std::fprintf(stderr, "[asr] model=%s head=%s backend=%s%s%s\n", display_name_.c_str(),
                 head_name(model_->head_kind()), backend.c_str(), vad_model_ ? " vad=on" : "",
                 diarizer_ ? " diarization=on" : "");
}

void Recognizer::log_execution_status(bool streaming) const {
    if (!config_.verbose) return;
    const EncoderConfig& enc = model_->encoder_config();
    const char* head = head_name(model_->head_kind());
    if (!streaming) {
        std::call_once(offline_logged_, [&] {
            if (enc.offline_left_ctx < 0 && enc.offline_right_ctx < 0)
                std::fprintf(stderr, "[asr] mode=offline head=%s attention=full-context\n", head);
            else
                std::fprintf(stderr, "[asr] mode=offline head=%s attention-left=%d attention-right=%d encoder-frames\n",
                             head, enc.offline_left_ctx, enc.offline_right_ctx);
        });
        return;
    }
    std::call_once(streaming_logged_, [&] {
        const auto& s = config_.streaming;
        if (model_->head_kind() == HeadKind::Ctc) {
            std::fprintf(stderr, "[asr] mode=streaming head=ctc chunk=%.2fs left=%.2fs right=%.2fs window=%.2fs\n",
                         s.chunk_seconds, s.left_padding_seconds, s.right_padding_seconds,
                         s.chunk_seconds + s.left_padding_seconds + s.right_padding_seconds);
            return;
        }
        const int left = enc.train_left_ctx;
        const int right = s.right_context >= 0 ? s.right_context : enc.train_right_ctx;
        std::fprintf(stderr,
                     "[asr] mode=streaming head=%s left=%d center=1 right=%d attention=%d encoder-frames step=%.0fms\n",
                     head, left, right, left + 1 + right, ms_per_enc_frame() * (right + 1));
    });
}

void Recognizer::warmup() {
    const bool streaming = can_stream();
    std::unique_ptr<AsrRunner> runner =
        streaming ? make_runner() : std::make_unique<OfflineRunner>(model_.get(), config_);
    if (model_->has_prompt()) runner->set_prompt_index(model_->prompt_index_for_lang("auto"));
    const auto& s = config_.streaming;
    const double window = static_cast<double>(s.left_padding_seconds) + s.chunk_seconds + s.right_padding_seconds;
    const int passes = window <= 4.0 ? 40 : std::max(1, static_cast<int>(window * 10 + 0.999));
    const int32_t rate = sample_rate();
    const std::vector<float> piece(rate < 20 ? 1 : static_cast<size_t>(rate / 10), 0.0f);
    for (int i = 0; i < passes; ++i) {
        runner->feed_audio(piece.data(), piece.size());
        runner->step();
    }
    runner->finalize();
    runner.reset();

    const int batch = std::min(config_.batching.max_batch, config_.batching.state_slots);
    if (streaming && config_.device_index >= 0 && config_.batching.enabled && batch > 1) {
        warm_batch_shape(batch, passes, piece);
        warm_batch_shape(batch, passes, piece);
        GGML_RUNTIME_LOG(ggml_runtime::kLogInfo, "[recognizer] warmed streaming batch shape B=%d\n", batch);
    }
    if (diarizer_) {
        DiarStream stream(*diarizer_, diar_geometry_);
        const std::vector<float> second(static_cast<size_t>(std::max(diarizer_->mel_config.sample_rate, 1)), 0.0f);
        for (int i = 0; i < 24; ++i) stream.feed_audio(second.data(), second.size());
        stream.finish();
    }
}

void Recognizer::warm_batch_shape(int batch, int passes, const std::vector<float>& piece) {
    std::vector<std::unique_ptr<AsrRunner>> runners;
    for (int i = 0; i < batch; ++i) {
        runners.push_back(make_runner());
        if (model_->has_prompt()) runners.back()->set_prompt_index(model_->prompt_index_for_lang("auto"));
    }
    std::atomic<int> ready{0};
    std::atomic<bool> start{false};
    std::vector<std::exception_ptr> failures(static_cast<size_t>(batch));
    std::vector<std::thread> threads;
    for (int i = 0; i < batch; ++i) {
        threads.emplace_back([&, i] {
            name_this_thread("tessaro-warm");
            CohortTarget target(batch);
            ready.fetch_add(1);
            while (!start.load()) std::this_thread::yield();
            try {
                for (int p = 0; p < passes; ++p) {
                    runners[static_cast<size_t>(i)]->feed_audio(piece.data(), piece.size());
                    runners[static_cast<size_t>(i)]->step();
                }
                runners[static_cast<size_t>(i)]->finalize();
            } catch (...) {
                failures[static_cast<size_t>(i)] = std::current_exception();
            }
        });
    }
    while (ready.load() != batch) std::this_thread::yield();
    start.store(true);
    for (auto& t : threads) t.join();
    for (auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace tessaro::asr
