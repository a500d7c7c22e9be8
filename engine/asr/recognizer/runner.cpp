#include "asr/recognizer/runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "asr/recognizer/final_update.h"
#include "runtime/ggml/diagnostics.h"

namespace tessaro::asr {

int32_t mel_hop(const AsrModel& model) { return model.mel_config().hop(); }

double ms_per_encoder_frame(const AsrModel& model) {
    const int32_t rate = model.mel_config().sample_rate;
    if (rate <= 0) return 0.0;
    return static_cast<double>(mel_hop(model)) * model.encoder_config().subsampling_factor * 1000.0 / rate;
}

bool exceeds_offline_position_limit(const AsrModel& model, size_t samples, int32_t sample_rate) {
    if (samples == 0) return false;
    const int32_t model_rate = model.mel_config().sample_rate;
    if (sample_rate <= 0) sample_rate = model_rate;
    if (sample_rate <= 0 || model_rate <= 0) return false;
    const long double scaled = static_cast<long double>(samples) * model_rate / sample_rate;
    const long double n = std::ceil(scaled) + 1;
    const int32_t hop = std::max(mel_hop(model), 1);
    long long frames = static_cast<long long>(std::floor(n / hop)) + 1;
    const EncoderConfig& enc = model.encoder_config();
    const int stages = static_cast<int>(std::log2(std::max(enc.subsampling_factor, 1)));
    const bool causal = enc.conv_context == ConvContext::Causal;
    for (int i = 0; i < stages; ++i) frames = causal ? frames / 2 + 1 : (frames + 1) / 2;
    return frames > enc.pos_emb_max_len;
}

// ---- offline runner ------------------------------------------------------------------------------

OfflineRunner::OfflineRunner(AsrModel* model, const RecognizerConfig& config)
    : model_(model), decoder_config_(config.decoder) {
    if (model == nullptr) throw std::invalid_argument("OfflineRunner: null model");
    if (config.batching.offline_bucket_ms > 0)
        bucket_samples_ = static_cast<uint64_t>(model->mel_config().sample_rate) *
                          static_cast<uint64_t>(config.batching.offline_bucket_ms) / 1000;
    if (model->head_kind() == HeadKind::Ctc)
        decoder_ = make_ctc_decoder(static_cast<const CtcModel&>(*model), decoder_config_);
}

void OfflineRunner::feed_audio(const float* samples, size_t count) {
    if (finalized_) throw std::runtime_error("OfflineRunner: feed_audio after finalize");
    samples_.insert(samples_.end(), samples, samples + count);
}

void OfflineRunner::reset() {
    samples_.clear();
    languages_.clear();
    finalized_ = false;
    if (decoder_) decoder_->reset();
}

size_t OfflineRunner::max_offline_samples() const {
    const size_t n = samples_.size();
    const int32_t rate = model_->mel_config().sample_rate;
    if (!exceeds_offline_position_limit(*model_, n, rate)) return n;
    const size_t hop = static_cast<size_t>(std::max(mel_hop(*model_), 1));
    size_t lo = static_cast<size_t>(std::max(rate, 0));
    size_t hi = n;
    size_t gap = hi > lo ? hi - lo : 0;
    while (gap > hop) {
        gap /= 2;
        const size_t mid = lo + gap;
        if (exceeds_offline_position_limit(*model_, mid, rate)) {
            hi = mid;
        } else {
            lo = mid;
            gap = hi - mid;
        }
    }
    return lo;
}

size_t OfflineRunner::snap_to_quiet(size_t end, size_t search) const {
    const int32_t rate = model_->mel_config().sample_rate;
    const size_t window = static_cast<size_t>(rate / 10);
    const size_t step = std::max<size_t>(static_cast<size_t>(rate / 20), 1);
    if (search >= end || search < 2 * window || end > samples_.size() || (end - search) + window > end) return end;
    size_t best = end;
    double best_energy = 0.0;
    for (size_t s = end - search; s + window <= end; s += step) {
        double energy = 0.0;
        for (size_t i = s; i < s + window; ++i) energy += static_cast<double>(samples_[i]) * samples_[i];
        if (best == end || energy < best_energy) {
            best = s;
            best_energy = energy;
        }
    }
    return best == end ? end : best + step;
}

std::vector<std::pair<size_t, size_t>> OfflineRunner::offline_segments() const {
    const size_t max = max_offline_samples();
    const size_t n = samples_.size();
    std::vector<std::pair<size_t, size_t>> segments;
    if (n <= max || max == 0) {
        segments.emplace_back(0, n);
        return segments;
    }
    size_t pos = 0;
    while (n - pos > max) {
        const size_t cut = snap_to_quiet(pos + max, max / 10);
        const size_t e = std::max(pos + max / 2, cut);
        segments.emplace_back(pos, e - pos);
        pos = e;
    }
    segments.emplace_back(pos, n - pos);
    return segments;
}

void OfflineRunner::pad_audio_to_bucket() {
    const size_t n = samples_.size();
    if (bucket_samples_ == 0 || n == 0) return;
    const size_t target = static_cast<size_t>(bucket_samples_ * ((n + bucket_samples_ - 1) / bucket_samples_));
    if (target != n && !exceeds_offline_position_limit(*model_, target, model_->mel_config().sample_rate))
        samples_.resize(target, 0.0f);
}

StreamingUpdate OfflineRunner::finalize() {
    if (finalized_) throw std::runtime_error("OfflineRunner: finalize called twice");
    finalized_ = true;
    StreamingUpdate update;
    update.is_final = true;
    update.confidence = 1.0f;
    const size_t n = samples_.size();
    update.audio_seconds = static_cast<float>(static_cast<double>(n) / model_->mel_config().sample_rate);
    if (n == 0) return update;

    pad_audio_to_bucket();
    const auto segments = offline_segments();
    // Each segment's encoder frames start at the frame of its first sample:
    // the encoder rounds a segment's frame count up, so adding the counts
    // would run the clock ahead by up to a frame at every cut.
    const int64_t frame_samples = static_cast<int64_t>(mel_hop(*model_)) * model_->encoder_config().subsampling_factor;
    auto frame_of = [&](size_t sample) {
        return frame_samples > 0 ? (static_cast<int64_t>(sample) + frame_samples / 2) / frame_samples : 0;
    };
    std::vector<int32_t> tokens;
    std::unique_ptr<Decoder> transducer_decoder;
    Decoder* decoder = decoder_.get();
    if (model_->head_kind() != HeadKind::Ctc) {
        transducer_decoder = static_cast<RnntModel&>(*model_).make_transducer_decoder(decoder_config_);
        decoder = transducer_decoder.get();
    }
    decoder->set_compute_timestamps(options_.enable_word_time_offsets);
    decoder->set_request_options(options_);

    if (model_->head_kind() == HeadKind::Ctc) {
        auto& ctc = static_cast<CtcModel&>(*model_);
        auto* greedy = dynamic_cast<GreedyCtcDecoder*>(decoder);
        for (const auto& [start, length] : segments) {
            const int64_t offset = frame_of(start);
            std::vector<int> fresh;
            int frames = 0;
            if (greedy != nullptr) {
                std::vector<int> ids;
                std::vector<float> probs;
                ctc.infer_ctc_greedy(samples_.data() + start, length, ids, probs, frames);
                fresh = greedy->step_compact(ids.data(), probs.data(), frames, offset);
            } else {
                std::vector<float> logprobs;
                int classes = 0;
                ctc.infer_ctc(samples_.data() + start, length, logprobs, frames, classes);
                fresh = decoder->step(logprobs.data(), classes, frames, offset);
            }
            tokens.insert(tokens.end(), fresh.begin(), fresh.end());
        }
    } else {
        auto& rnnt = static_cast<RnntModel&>(*model_);
        const auto started = std::chrono::steady_clock::now();
        int64_t encoded_frames = 0;
        for (const auto& [start, length] : segments) {
            std::vector<float> encoded;
            int frames = 0;
            rnnt.infer_offline(samples_.data() + start, length, encoded, frames, prompt_index_);
            const auto fresh = decoder->step(encoded.data(), rnnt.rnnt_config().joint_dim, frames, frame_of(start));
            encoded_frames += frames;
            tokens.insert(tokens.end(), fresh.begin(), fresh.end());
        }
        if (ggml_runtime::diagnostics::timing()) {
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            std::fprintf(stderr, "[timing] offline-transducer decode frames=%lld segments=%zu = %.2f ms\n",
                         static_cast<long long>(encoded_frames), segments.size(), ms);
        }
    }

    decoder->finalize();
    update.token_ids = tokens;
    update.transcript = decoder->final_transcript();
    if (update.transcript.empty()) update.transcript = detokenize_sentencepiece(tokens, decoder->vocab());
    languages_ = extract_language_tags(update.transcript);
    if (options_.enable_word_time_offsets || options_.enable_speaker_diarization) {
        update.words = decoder->word_timings();
        // The encoder's last frame (and a TDT word's duration) may reach
        // into the padding after the audio; no word ends after what was
        // received.
        const int64_t last = frame_samples > 0 ? static_cast<int64_t>(n) / frame_samples : 0;
        for (WordTiming& w : update.words) {
            w.start_frame = std::min(w.start_frame, last);
            w.end_frame = std::min(w.end_frame, last);
        }
    }
    update.confidence = decoder->confidence();
    if (options_.max_alternatives > 1) {
        for (auto& ids : decoder->additional_hypotheses(options_.max_alternatives))
            update.hypotheses.push_back(Hypothesis{detokenize_sentencepiece(ids, decoder->vocab()), 0.0f, {}});
    }
    return update;
}

// ---- shared streaming pieces ---------------------------------------------------------------------

StreamVad make_stream_vad(AsrModel& model, const RecognizerConfig::Vad& vad,
                          const RecognizerConfig::Endpointing& endpointing, std::shared_ptr<SileroVadModel>& shared) {
    StreamVad out;
    const bool vad_endpointing = endpointing.enabled && endpointing.vad_based;
    if (!vad.model_path.empty() && (vad.masker.enabled || vad_endpointing)) {
        if (!shared) {
            BatchingConfig off;
            off.enabled = false;
            shared = std::make_shared<SileroVadModel>(model.backend(), vad.model_path, off);
        }
        out.vad = std::make_unique<SileroVad>(shared);
        out.vad->set_binarizer(vad.masker.speech_threshold, vad.masker.silence_threshold, mel_hop(model));
        if (vad.masker.enabled)
            out.masker = std::make_unique<VadMasker>(out.vad.get(), model.mel_config().n_mels, vad.masker);
    }
    out.endpointer = std::make_unique<VadEndpointer>();
    out.endpointer->enabled = endpointing.enabled;
    out.endpointer->vad_based = endpointing.vad_based;
    out.endpointer->silence_ms = endpointing.silence_ms;
    if (vad_endpointing && !out.vad)
        std::fprintf(stderr,
                     "[asr] endpointing: vad_based EOU requested but no VAD model loaded; using decoder token-silence "
                     "instead.\n");
    return out;
}

double VadSpeechScan::last_speech_ms(const SileroVad& vad, int64_t frames, int32_t hop, int32_t sample_rate) {
    const int64_t limit = std::min(frames, vad.get_timeline_end());
    for (int64_t f = std::max(position, vad.get_timeline_start()); f < limit; ++f)
        if (vad.frame_speech(f)) latest_speech = f;
    position = std::max(position, limit);
    if (latest_speech < 0) return 0.0;
    return static_cast<double>(latest_speech + 1) * hop * 1000.0 / sample_rate;
}

double decoder_last_speech_ms(const Decoder& decoder, double ms_per_enc_frame) {
    const int64_t frame = decoder.last_emit_frame();
    return frame >= 0 ? static_cast<double>(frame + 1) * ms_per_enc_frame : 0.0;
}

}  // namespace tessaro::asr
