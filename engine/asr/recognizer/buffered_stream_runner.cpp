/*
 * Transcribes a stream by sliding a window over buffered audio. feed_audio only appends samples;
 * step shows them to the voice detector, runs process_window for each chunk whose right context
 * has arrived, polls for an utterance end and trims the buffers, and finalize decodes what is
 * left. Positions are absolute counts from the start of the stream, and samples_start_ and
 * mel_start_ translate them into buffer offsets, so they must move together with each erase. After
 * finalize new audio is ignored until reset.
 */
#include "asr/recognizer/buffered_stream_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "asr/recognizer/final_update.h"
#include "runtime/ggml/diagnostics.h"

namespace tessaro::asr {

namespace {

using ggml_runtime::diagnostics::ms_since;

// Seconds to samples in single precision, as the geometry has always been
// computed: 0.16 s at 16 kHz is 2560 samples, not 2559.
uint64_t seconds_to_samples(float seconds, int rate) {
    const float samples = seconds * static_cast<float>(rate);
    // Zero, negative and NaN lengths all fail the comparison and give 0, which keeps the unsigned
    // conversion defined.
    return samples > 0.0f ? static_cast<uint64_t>(samples) : 0;
}

}  // namespace

BufferedStreamRunner::BufferedStreamRunner(CtcModel* model, const RecognizerConfig& config,
                                           std::shared_ptr<SileroVadModel> vad_model)
    : model_(model) {
    if (model == nullptr) throw std::invalid_argument("BufferedStreamRunner: null model");
    const MelSpecConfig& mel = model->mel_config();
    sample_rate_ = mel.sample_rate;
    // At least 1, because hop_ is a divisor in the window arithmetic.
    hop_ = std::max(mel.hop(), 1);
    n_fft_ = mel.n_fft;
    n_mels_ = mel.n_mels;
    subsampling_ = std::max(model->encoder_config().subsampling_factor, 1);
    ms_per_frame_ = ms_per_encoder_frame(*model);
    chunk_samples_ = seconds_to_samples(config.streaming.chunk_seconds, sample_rate_);
    left_samples_ = seconds_to_samples(config.streaming.left_padding_seconds, sample_rate_);
    right_samples_ = seconds_to_samples(config.streaming.right_padding_seconds, sample_rate_);
    // Counts on 100 mel frames per second: a 0.16 s chunk with subsampling 8 gives 0.16 * 12.5 = 2
    // encoder frames.
    chunk_enc_frames_ =
        static_cast<int>(config.streaming.chunk_seconds * (100.0f / static_cast<float>(subsampling_)));
    samples_per_enc_frame_ = static_cast<uint64_t>(subsampling_) * static_cast<uint64_t>(hop_);
    decoder_ = make_ctc_decoder(*model, config.decoder);
    // Stays null for any other decoder; process_window uses it to choose between compact ids with
    // probabilities and full log-probabilities.
    greedy_ = dynamic_cast<GreedyCtcDecoder*>(decoder_.get());
    vad_ = make_stream_vad(*model, config.vad, config.endpointing, vad_model);
    masker_epsilon_ = config.vad.masker.norm_epsilon;
    // The decoder has to note speech frames only when endpointing relies on it instead of on the
    // voice detector.
    decoder_->set_track_speech_frame(config.endpointing.enabled && !config.endpointing.vad_based);
}

BufferedStreamRunner::~BufferedStreamRunner() = default;

void BufferedStreamRunner::feed_audio(const float* samples, size_t count) {
    if (finalized_) return;
    samples_.insert(samples_.end(), samples, samples + count);
}

void BufferedStreamRunner::set_request_options(const AsrRequestOptions& options) {
    options_ = options;
    decoder_->set_request_options(options_);
    vad_.endpointer->request_silence_ms = options_.endpoint_silence_ms;
}

// Only sets a flag; the end is taken by a later poll_endpoint, so it shows up in the update of a
// following step.
void BufferedStreamRunner::force_eou() { vad_.endpointer->force_pending = true; }

StreamingUpdate BufferedStreamRunner::step() {
    StreamingUpdate update;
    update.transcript = transcript_;
    if (finalized_) return update;
    const uint64_t end = end_index();
    if (vad_.vad) {
        // The offset is valid because trim_buffers never drops samples the detector has not yet
        // seen.
        if (end > vad_fed_) vad_.vad->observe_audio(samples_.data() + (vad_fed_ - samples_start_), end - vad_fed_);
        vad_fed_ = end;
    }
    // A chunk waits for its right context: with 2560 samples for each, the first window runs at
    // 5120 samples and the next at 7680.
    while (end >= window_pos_ + chunk_samples_ + right_samples_) {
        // Near the start of the stream less left context exists, so the window is cut at sample 0.
        const uint64_t a = window_pos_ >= left_samples_ ? window_pos_ - left_samples_ : 0;
        const StreamingUpdate window = process_window(a, window_pos_ + chunk_samples_ + right_samples_, false);
        update.token_ids.insert(update.token_ids.end(), window.token_ids.begin(), window.token_ids.end());
        update.transcript = transcript_;
        window_pos_ += chunk_samples_;
        // Stops at an utterance end so that one update describes one utterance; windows still
        // ready are taken by the next step.
        if (poll_endpoint(update)) break;
    }
    // Counts audio whose chunk has been passed, not audio fed, so it lags by the right context and
    // any incomplete chunk.
    update.audio_seconds = static_cast<float>(static_cast<double>(window_pos_) / sample_rate_);
    if (!update.is_final) {
        // Polls even when no window was ready, so a forced end does not have to wait for more
        // audio.
        poll_endpoint(update);
        if (!update.is_final && wants_words()) update.words = decoder_->word_timings();
    }
    trim_buffers();
    return update;
}

void BufferedStreamRunner::ensure_mel_cache() {
    const int32_t fresh = produce_new_mel_frames(model_->frontend(), samples_, samples_start_, frames_produced_, new_rows_);
    if (fresh <= 0) return;
    // Rows are cached as the frontend made them; masking and normalisation work on a copy in
    // process_window, since overlapping windows need different statistics for the same row.
    mel_.insert(mel_.end(), new_rows_.begin(), new_rows_.begin() + static_cast<ptrdiff_t>(fresh) * n_mels_);
    frames_produced_ += fresh;
}

StreamingUpdate BufferedStreamRunner::process_window(uint64_t a, uint64_t b, bool final) {
    StreamingUpdate update;
    last_skip_ = last_take_ = 0;
    last_decoded_ = false;
    const bool timing = ggml_runtime::diagnostics::timing();
    const auto started = std::chrono::system_clock::now();
    ensure_mel_cache();
    const double mel_ms = timing ? ms_since(started) : 0.0;

    const int64_t first = static_cast<int64_t>(a / static_cast<uint64_t>(hop_));
    const int64_t wanted = static_cast<int64_t>((b - a) / static_cast<uint64_t>(hop_)) + 1;
    // Only frames whose analysis window ends inside the window: frames past b
    // exist only when more audio happened to be pushed before this step, and
    // would make the result depend on how the audio was cut into pieces.
    const int64_t complete_by_b =
        b >= static_cast<uint64_t>(n_fft_ / 2) ? static_cast<int64_t>((b - n_fft_ / 2) / hop_) + 1 : 0;
    // With hop 160, an FFT of 512 and a window from 0 to 5120, 33 frames are wanted but only (5120
    // - 256) / 160 + 1 = 31 are complete, so n is at most 31.
    const int64_t n = std::min({wanted, frames_produced_ - first, complete_by_b - first});
    int frames = 0;
    int classes = 0;
    std::vector<float> logprobs;
    std::vector<int> ids;
    std::vector<float> probs;
    if (n >= 1) {
        const auto mask_started = std::chrono::system_clock::now();
        const size_t row = static_cast<size_t>(n_mels_);
        // Needs first >= mel_start_, which trim_buffers keeps by dropping only rows before the
        // next window's left edge.
        const auto from = mel_.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(first - mel_start_) * row);
        std::vector<float> window(from, from + static_cast<ptrdiff_t>(static_cast<size_t>(n) * row));
        if (vad_.masker) vad_.masker->apply(window.data(), static_cast<int32_t>(n), first);
        const double epsilon = vad_.masker ? static_cast<double>(masker_epsilon_) : 1e-5;
        // Normalises each mel band over this window to zero mean and unit deviation, dividing by n
        // rather than n - 1. The epsilon keeps the division defined for a constant band or a
        // single frame.
        for (size_t f = 0; f < row; ++f) {
            double sum = 0.0;
            for (int64_t t = 0; t < n; ++t) sum += window[static_cast<size_t>(t) * row + f];
            const double mean = sum / static_cast<double>(n);
            double squares = 0.0;
            for (int64_t t = 0; t < n; ++t) {
                const double d = window[static_cast<size_t>(t) * row + f] - mean;
                squares += d * d;
            }
            const double scale = std::sqrt(squares / static_cast<double>(n)) + epsilon;
            for (int64_t t = 0; t < n; ++t) {
                float& v = window[static_cast<size_t>(t) * row + f];
                v = static_cast<float>((v - mean) / scale);
            }
        }
        const double mask_ms = timing ? ms_since(mask_started) : 0.0;
        const auto infer_started = std::chrono::system_clock::now();
        if (greedy_ != nullptr)
            model_->infer_ctc_greedy_from_mel(window.data(), static_cast<int>(n), ids, probs, frames);
        else
            model_->infer_ctc_from_mel(window.data(), static_cast<int>(n), logprobs, frames, classes);
        if (timing)
            std::fprintf(stderr, "[timing] buffered-chunk n_win=%d mel_cache=%.2f mask+norm=%.2f infer=%.2f ms\n",
                         static_cast<int>(n), mel_ms, mask_ms, ms_since(infer_started));
    }
    // The greedy path never sets classes, so a zero there means failure only for the other
    // decoders.
    if (frames == 0 || (greedy_ == nullptr && classes == 0)) return update;

    // Maps the left context to encoder frames, multiplying first to keep precision: 25600 samples
    // before a 2560-sample chunk of 2 frames give 25600 * 2 / 2560 = 20. At the start of the
    // stream it is 0.
    const int skip = static_cast<int>((window_pos_ - a) * static_cast<uint64_t>(chunk_enc_frames_) / chunk_samples_);
    int take = frames - skip;
    // Frames past the chunk are right context and get decoded by later windows, so they are cut
    // here. A final window has no successor and keeps everything after the skip.
    if (!final) {
        if (take >= chunk_enc_frames_ && chunk_enc_frames_ > 0) take = chunk_enc_frames_;
        else if (take <= 0 || take >= chunk_enc_frames_) take = 0;
    }
    // Leaves last_decoded_ false, which tells finalize that the decoder has not been finalised by
    // this window.
    if (take <= 0) return update;
    last_skip_ = skip;
    last_take_ = take;
    last_decoded_ = true;

    // Frame number of the chunk in the whole stream, so word times do not restart with each
    // window: sample 25600 at 1280 samples per frame is frame 20.
    const int64_t offset = static_cast<int64_t>(window_pos_ / std::max<uint64_t>(1, samples_per_enc_frame_));
    std::vector<int> fresh;
    if (greedy_ != nullptr)
        fresh = greedy_->step_compact(ids.data() + skip, probs.data() + skip, take, offset);
    else
        fresh = decoder_->step(logprobs.data() + static_cast<size_t>(skip) * static_cast<size_t>(classes), classes,
                               take, offset);
    tokens_.insert(tokens_.end(), fresh.begin(), fresh.end());
    update.token_ids.assign(fresh.begin(), fresh.end());

    std::string text;
    if (final) {
        decoder_->finalize();
        text = decoder_->final_transcript();
    } else {
        text = decoder_->partial_transcript();
    }
    // A decoder that returns no text gets its transcript rebuilt from all tokens collected so far,
    // not just the fresh ones.
    transcript_ = text.empty() ? detokenize_sentencepiece(tokens_, decoder_->vocab()) : text;
    update.transcript = transcript_;
    if (wants_words()) update.words = decoder_->word_timings();
    return update;
}

bool BufferedStreamRunner::poll_endpoint(StreamingUpdate& update) {
    if (!vad_.endpointer || no_more_endpoints_) return false;
    double now_ms = 0.0, last_speech_ms = 0.0;
    // Both branches measure time at window_pos_, the end of the decoded chunks. The detector has
    // already heard the right context, but silence there must not end an utterance before its
    // words are decoded.
    if (vad_.vad && vad_.endpointer->vad_based) {
        const int64_t frames = static_cast<int64_t>(window_pos_ / static_cast<uint64_t>(hop_));
        now_ms = static_cast<double>(frames) * hop_ * 1000.0 / sample_rate_;
        last_speech_ms = vad_scan_.last_speech_ms(*vad_.vad, frames, hop_, sample_rate_);
    } else {
        now_ms = static_cast<double>(window_pos_) / sample_rate_ * 1000.0;
        last_speech_ms = decoder_last_speech_ms(*decoder_, ms_per_frame_);
    }
    if (!vad_.endpointer->poll(now_ms, last_speech_ms)) return false;
    // The window bookkeeping stays: the next utterance's first window still
    // sees the audio before this end as its left context.
    close_utterance(decoder_.get(), options_, tokens_, transcript_, update);
    return true;
}

void BufferedStreamRunner::trim_buffers() {
    const uint64_t window_start = window_pos_ >= left_samples_ ? window_pos_ - left_samples_ : 0;
    uint64_t keep = window_start;
    // The next mel frame is centred on frames_produced_ * hop_ and reaches half an FFT back: after
    // 31 frames of hop 160 and an FFT of 512, samples from 31 * 160 - 256 = 4704 on are still
    // needed.
    const int64_t mel_needs = frames_produced_ * hop_ - n_fft_ / 2;
    if (mel_needs < static_cast<int64_t>(keep)) keep = static_cast<uint64_t>(std::max<int64_t>(mel_needs, 0));
    if (vad_.vad) keep = std::min(keep, vad_fed_);
    keep = std::min(keep, end_index());
    // Moving the start by exactly the erased count leaves end_index() unchanged.
    if (keep > samples_start_) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(keep - samples_start_));
        samples_start_ = keep;
    }
    const int64_t first_row = static_cast<int64_t>(window_start / static_cast<uint64_t>(hop_));
    if (first_row > mel_start_) {
        const size_t drop = static_cast<size_t>(first_row - mel_start_);
        if (buffered_mel_rows() >= drop) {
            mel_.erase(mel_.begin(), mel_.begin() + static_cast<ptrdiff_t>(drop * static_cast<size_t>(n_mels_)));
            mel_start_ = first_row;
        }
    }
    if (vad_.vad) {
        // Keeps some history behind the window for the speech scan and the masker: 256 mel frames,
        // or twice the search radius if that is more, so a radius of 200 keeps 400.
        int64_t margin = 256;
        if (vad_.masker) margin = std::max<int64_t>(margin, 2 * static_cast<int64_t>(vad_.masker->get_search_radius()));
        if (first_row - margin > 0) vad_.vad->discard_timeline_before(first_row - margin);
    }
}

StreamingUpdate BufferedStreamRunner::finalize() {
    StreamingUpdate update;
    const auto seconds = [this] { return static_cast<float>(static_cast<double>(end_index()) / sample_rate_); };
    // A repeated call decodes nothing; it fills the update again from the stored state, without
    // token ids.
    if (finalized_) {
        fill_final_update(update, decoder_.get(), wants_words(), transcript_, options_.max_alternatives, seconds());
        return update;
    }
    // Set before step, so that the remaining audio cannot be split off as a separate utterance
    // while the stream is being closed.
    no_more_endpoints_ = true;
    update.token_ids = step().token_ids;
    if (vad_.vad) vad_.vad->flush_timeline();
    const uint64_t end = end_index();
    bool finalize_here = true;
    // What remains includes the right context that step was holding back, so one final window runs
    // up to the last sample.
    if (window_pos_ < end) {
        const uint64_t a = window_pos_ >= left_samples_ ? window_pos_ - left_samples_ : 0;
        const StreamingUpdate last = process_window(a, end, true);
        update.token_ids.insert(update.token_ids.end(), last.token_ids.begin(), last.token_ids.end());
        window_pos_ = end;
        finalize_here = !last_decoded_;
    }
    if (finalize_here) {
        // Every stream ends with exactly one decoder finalize.
        decoder_->finalize();
        std::string text = decoder_->final_transcript();
        // An empty final text keeps the last partial transcript instead of erasing it.
        if (!text.empty()) transcript_ = std::move(text);
    }
    finalized_ = true;
    fill_final_update(update, decoder_.get(), wants_words(), transcript_, options_.max_alternatives, seconds());
    return update;
}

// Returns to sample 0 for a new stream; options_ is left as it was set.
void BufferedStreamRunner::reset() {
    samples_.clear();
    samples_start_ = 0;
    mel_.clear();
    mel_start_ = 0;
    frames_produced_ = 0;
    window_pos_ = 0;
    tokens_.clear();
    transcript_.clear();
    finalized_ = no_more_endpoints_ = false;
    decoder_->reset();
    if (vad_.vad) vad_.vad->reset();
    vad_.endpointer->reset();
    vad_fed_ = 0;
    vad_scan_.reset();
}

}  // namespace tessaro::asr
