#include "asr/recognizer/recognition_stream.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "asr/recognizer/recognizer.h"
#include "runtime/ggml/diagnostics.h"

namespace tessaro::asr {

namespace {

// Sets the calling thread's cohort target for one runner call: the stream's
// own when it has one, else what the thread already had (never negative).
class RunnerCohort {
public:
    explicit RunnerCohort(int32_t stream_target) : saved_(g_batch_cohort_target) {
        g_batch_cohort_target = stream_target > 0 ? stream_target : std::max(saved_, 0);
    }
    ~RunnerCohort() { g_batch_cohort_target = saved_; }
    RunnerCohort(const RunnerCohort&) = delete;
    RunnerCohort& operator=(const RunnerCohort&) = delete;

private:
    int saved_;
};

std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

RecognitionStream::RecognitionStream(Recognizer* recognizer, std::unique_ptr<AsrRunner> runner,
                                     AsrRequestOptions options, bool ingress)
    : recognizer_(recognizer), runner_(std::move(runner)), options_(std::move(options)), ingress_(ingress) {
    runner_->set_request_options(options_);
    if (options_.enable_speaker_diarization) {
        if (recognizer_->diarizer() == nullptr)
            throw std::invalid_argument(
                "speaker diarization requested but no diarizer model is loaded (start the server with --diar-model)");
        diar_ = std::make_unique<DiarStream>(*recognizer_->diarizer(), recognizer_->diar_geometry());
    }
    if (ingress_) recognizer_->live_ingress_streams().fetch_add(1);
}

RecognitionStream::~RecognitionStream() {
    if (ingress_) recognizer_->live_ingress_streams().fetch_sub(1);
}

void RecognitionStream::push(const float* samples, size_t count, int32_t sample_rate) {
    if (count == 0) return;
    if (samples == nullptr) throw std::invalid_argument("audio samples must not be null");
    if (sample_rate < 0) throw std::invalid_argument("input sample rate must be 0 or positive");
    if (sample_rate == 0) sample_rate = recognizer_->sample_rate();
    if (!audio::supported_input_sample_rate(sample_rate))
        throw std::invalid_argument("input sample rate must be between 8000 and 96000 Hz");
    if (input_rate_ != 0 && sample_rate != input_rate_)
        throw std::invalid_argument("input sample rate cannot change within a stream");
    if (input_rate_ == 0) {
        if (sample_rate != recognizer_->sample_rate())
            resampler_ = std::make_unique<audio::AudioResampler>(sample_rate, recognizer_->sample_rate());
        input_rate_ = sample_rate;
    }
    if (ingress_) cohort_target_ = recognizer_->stream_ingress().arrive(recognizer_->live_ingress_streams().load());
    if (!resampler_) {
        runner_->feed_audio(samples, count);
        if (diar_) diar_->feed_audio(samples, count);
        return;
    }
    resampled_.clear();
    resampler_->process(samples, count, &resampled_);
    if (resampled_.empty()) return;
    runner_->feed_audio(resampled_.data(), resampled_.size());
    if (diar_) diar_->feed_audio(resampled_.data(), resampled_.size());
}

std::optional<RecognitionResult> RecognitionStream::next() {
    RunnerCohort cohort(cohort_target_);
    const StreamingUpdate update = runner_->step();
    if (update.is_final) {
        flush_diar_deficit_(update);
        last_audio_processed_ = std::max(last_audio_processed_, update.audio_seconds);
        return build_result_(update, true);
    }
    cohort_target_ = 0;
    if (update.audio_seconds > last_audio_processed_) {
        last_audio_processed_ = update.audio_seconds;
        if (!update.transcript.empty()) return build_result_(update, false);
    }
    return std::nullopt;
}

void RecognitionStream::force_endpoint() { runner_->force_eou(); }

RecognitionResult RecognitionStream::finish() {
    RunnerCohort cohort(cohort_target_);
    cohort_target_ = 0;
    if (resampler_ && !resampler_flushed_) {
        resampled_.clear();
        resampler_->finish(&resampled_);
        if (!resampled_.empty()) {
            runner_->feed_audio(resampled_.data(), resampled_.size());
            if (diar_) diar_->feed_audio(resampled_.data(), resampled_.size());
        }
        resampler_flushed_ = true;
    }
    if (diar_) diar_->finish();
    return build_result_(runner_->finalize(), true);
}

void RecognitionStream::flush_diar_deficit_(const StreamingUpdate& update) {
    if (!diar_ || update.words.empty()) return;
    const double seconds = static_cast<double>(update.words.back().end_frame) * recognizer_->ms_per_enc_frame() / 1000.0;
    const auto target = static_cast<int64_t>(std::ceil(seconds / diar_->seconds_per_frame));
    const int64_t frontier = diar_->frame_count();
    if (target <= frontier) return;
    diar_->flush_available(target);
    if (ggml_runtime::diagnostics::timing())
        std::fprintf(stderr, "[diar] on-demand flush at final: frontier %lld -> %lld frames (target %lld)\n",
                     static_cast<long long>(frontier), static_cast<long long>(diar_->frame_count()),
                     static_cast<long long>(target));
}

RecognitionResult RecognitionStream::build_result_(const StreamingUpdate& update, bool final) const {
    RecognitionResult result;
    result.is_final = final;
    result.stability = final ? 1.0f : 0.0f;
    result.channel_tag = 1;
    result.audio_processed = update.audio_seconds;
    if (!final) {
        Alternative alternative;
        alternative.transcript = update.transcript;
        alternative.confidence = 0.0f;
        result.alternatives.push_back(std::move(alternative));
        return result;
    }
    const std::vector<std::string> languages = runner_->detected_languages();
    const std::string first_language = languages.empty() ? std::string() : languages.front();
    std::string postproc_language = options_.language_code;
    const std::string lowered = lower_ascii(postproc_language);
    if ((lowered.empty() || lowered == "auto") && !first_language.empty()) postproc_language = first_language;
    const size_t limit = static_cast<size_t>(std::max(options_.max_alternatives, 1));
    result.alternatives.push_back(build_alternative(update.transcript, update.words, update.confidence, true,
                                                    languages, postproc_language));
    for (const Hypothesis& h : update.hypotheses) {
        if (result.alternatives.size() >= limit) break;
        result.alternatives.push_back(
            build_alternative(h.transcript, h.words, h.confidence, false, languages, postproc_language));
    }
    return result;
}

Alternative RecognitionStream::build_alternative(const std::string& transcript, const std::vector<WordTiming>& words,
                                                 float confidence, bool speaker_tags,
                                                 const std::vector<std::string>& languages,
                                                 const std::string& postproc_language) const {
    std::vector<std::string> tags;
    for (const auto& code : languages) tags.push_back("<" + code + ">");
    std::vector<WordTiming> timings;
    for (const auto& w : words)
        if (std::find(tags.begin(), tags.end(), w.text) == tags.end()) timings.push_back(w);
    const bool words_wanted = options_.enable_word_time_offsets || options_.enable_speaker_diarization;

    Alternative alternative;
    alternative.transcript = recognizer_->postprocessor().apply(transcript, options_, words_wanted ? &timings : nullptr,
                                                                postproc_language);
    alternative.confidence = confidence;
    alternative.language_codes = languages;
    if (!words_wanted) return alternative;
    const double ms = recognizer_->ms_per_enc_frame();
    const std::string first_language = languages.empty() ? std::string() : languages.front();
    for (const auto& t : timings) {
        Word word;
        word.text = t.text;
        word.start_time = static_cast<int32_t>(static_cast<double>(t.start_frame) * ms + 0.5);
        word.end_time = static_cast<int32_t>(static_cast<double>(t.end_frame) * ms + 0.5);
        word.confidence = t.confidence;
        word.language_code = first_language;
        if (speaker_tags && diar_) {
            const int speaker = diar_->speaker_for_word_time(word.start_time / 1000.0, word.end_time / 1000.0);
            word.speaker_tag = speaker < 0 ? 0 : speaker + 1;
        }
        alternative.words.push_back(std::move(word));
    }
    return alternative;
}

}  // namespace tessaro::asr
