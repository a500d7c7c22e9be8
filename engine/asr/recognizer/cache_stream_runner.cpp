/*
 * Transcribes a stream with an encoder that carries its left context in a cache, so each mel row
 * is fed as new audio once. step turns samples into rows, process_one_chunk encodes and decodes
 * them, and poll_endpoint hands a detected end to finish_endpoint, which pushes the last frames
 * out with zero rows and clears decoder and cache for the next utterance. finalize does a similar
 * flush at the end of the stream. clock_ counts encoder frames and gives words their times;
 * mel_clock_ counts real rows and corrects clock_ after a flush, whose padding would otherwise
 * shift later words.
 */
#include "asr/recognizer/cache_stream_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "asr/decoder/transducer_decoders.h"
#include "asr/recognizer/final_update.h"
#include "runtime/ggml/diagnostics.h"

namespace tessaro::asr {

namespace {

using ggml_runtime::diagnostics::ms_since;

// Words end where the encoded audio ends: the decoder may place a word in a
// flush's zero padding or, with a TDT duration, past the frames encoded.
void clamp_word_times(std::vector<WordTiming>& words, int64_t limit) {
    // Both ends are limited, so order is kept: with a limit of 50, a word at 48 to 53 becomes 48
    // to 50, and one at 51 to 53 becomes 50 to 50.
    for (WordTiming& w : words) {
        w.start_frame = std::min(w.start_frame, limit);
        w.end_frame = std::min(w.end_frame, limit);
    }
}

}  // namespace

CacheStreamRunner::CacheStreamRunner(RnntModel* model, const RecognizerConfig& config,
                                     std::shared_ptr<SileroVadModel> vad_model)
    : model_(model) {
    if (model == nullptr) throw std::runtime_error("CacheStreamRunner: null model");
    int right = model->encoder_config().train_right_ctx;
    // A negative setting keeps the right context the model was trained with.
    if (config.streaming.right_context >= 0) {
        model->set_cache_right_ctx(config.streaming.right_context);
        right = config.streaming.right_context;
    }
    enc_ = model->encoder_config();
    enc_.train_right_ctx = right;
    enc_.chunk_size = right + 1;
    // One entry per cached left frame plus the current chunk: 70 left and 13 right give 84.
    attn_mask_.assign(static_cast<size_t>(std::max(enc_.train_left_ctx + right + 1, 0)), 0.0f);
    const MelSpecConfig& mel = model->mel_config();
    n_mels_ = mel.n_mels;
    hop_ = mel.hop();
    n_fft_ = mel.n_fft;
    sample_rate_ = mel.sample_rate;
    ms_per_frame_ = ms_per_encoder_frame(*model);
    decoder_ = model->make_transducer_decoder(config.decoder);
    vad_ = make_stream_vad(*model, config.vad, config.endpointing, vad_model);
}

CacheStreamRunner::~CacheStreamRunner() = default;

void CacheStreamRunner::feed_audio(const float* samples, size_t count) {
    if (finalized_) return;
    samples_.insert(samples_.end(), samples, samples + count);
}

void CacheStreamRunner::set_request_options(const AsrRequestOptions& options) {
    options_ = options;
    decoder_->set_request_options(options_);
    vad_.endpointer->request_silence_ms = options_.endpoint_silence_ms;
}

void CacheStreamRunner::force_eou() {
    // Remembered here as well as in the endpointer, because a forced end flushes all pending audio
    // while a detected one may leave rows for the next utterance.
    forced_ = true;
    vad_.endpointer->force_pending = true;
}

double CacheStreamRunner::seconds_fed() const {
    return static_cast<double>(samples_start_ + samples_.size()) / sample_rate_;
}

void CacheStreamRunner::prime() {
    // The zeros must come directly before the first unread row, so rows already read have to go
    // first.
    compact_mel_buffer();
    mel_.insert(mel_.begin(), static_cast<size_t>(kLookBack) * static_cast<size_t>(n_mels_), 0.0f);
    primed_ = true;
}

StreamingUpdate CacheStreamRunner::step() {
    StreamingUpdate update;
    if (finalized_) return update;
    const uint64_t end = samples_start_ + samples_.size();
    const int32_t fresh = produce_new_mel_frames(model_->frontend(), samples_, samples_start_, frames_produced_, new_rows_);
    // The detector is fed only along with new rows; until then its samples stay buffered, since
    // trim_buffers keeps everything from vad_fed_ on.
    if (fresh > 0) {
        if (vad_.vad) {
            if (end > vad_fed_)
                vad_.vad->observe_audio(samples_.data() + (vad_fed_ - samples_start_), end - vad_fed_);
            vad_fed_ = end;
            // Runs before frames_produced_ advances, because that is still the stream index of the
            // first fresh row. Rows enter mel_ already masked and are not masked again.
            if (vad_.masker) vad_.masker->apply(new_rows_.data(), fresh, frames_produced_);
        }
        mel_.insert(mel_.end(), new_rows_.begin(), new_rows_.begin() + static_cast<ptrdiff_t>(fresh) * n_mels_);
        frames_produced_ += fresh;
    }

    step_tokens_.clear();
    while (unread_rows() >= static_cast<size_t>(mel_frames_per_call())) {
        if (!primed_) prime();
        process_one_chunk(false);
        // Leaves the loop at an utterance end so that one update carries one utterance; rows set
        // aside by the flush wait in mel_ for the next step.
        if (poll_endpoint(update, true)) break;
    }
    if (!update.is_final) {
        update.transcript = transcript_;
        // Outside the loop fewer rows than a full call remain, so an end found here flushes them
        // all into the closing utterance.
        poll_endpoint(update, false);
        if (!update.is_final && wants_words()) {
            update.words = decoder_->word_timings();
            clamp_word_times(update.words, clock_);
        }
    }
    // Copied after both polls, because a flush inside them adds tokens too.
    update.token_ids = step_tokens_;
    update.audio_seconds = static_cast<float>(seconds_fed());
    trim_buffers();
    return update;
}

void CacheStreamRunner::process_one_chunk(bool final) {
    const bool timing = ggml_runtime::diagnostics::timing();
    const auto started = std::chrono::system_clock::now();
    // Has to come before the encoder call, as it describes the cache as earlier chunks left it.
    upload_attn_mask();
    // The cache slot is requested with the first chunk and then kept; later resets only clear its
    // contents.
    if (encoder_state_.owner == nullptr || encoder_state_.slot < 0) encoder_state_ = model_->make_cache_state();
    int n = 0;
    model_->encode_cache_aware(encoder_state_, mel_.data() + read_offset_, mel_frames_per_call(), attn_mask_.data(),
                               static_cast<int>(attn_mask_.size()), encoded_, n, prompt_index_);
    encoded_frames_ = n;
    const double encode_ms = timing ? ms_since(started) : 0.0;
    const auto decode_started = std::chrono::system_clock::now();
    // The cache fills up to the left context: with 70 frames and 14 per chunk it goes 14, 28, 42,
    // 56, 70 and stays there.
    valid_cache_frames_ = std::min(enc_.train_left_ctx, valid_cache_frames_ + n);
    if (decoder_ && n > 0) {
        decoder_->set_finalizing(final);
        // Read before the new tokens are added; afterwards the start of an utterance could not be
        // told.
        const bool utterance_was_empty = tokens_.empty();
        const std::vector<int> fresh = decoder_->step(encoded_.data(), model_->rnnt_config().joint_dim, n, clock_);
        tokens_.insert(tokens_.end(), fresh.begin(), fresh.end());
        step_tokens_.insert(step_tokens_.end(), fresh.begin(), fresh.end());
        if (!fresh.empty()) track_languages(fresh, utterance_was_empty);
    }
    if (timing)
        std::fprintf(stderr, "[timing] cache-chunk enc_frames=%d encode=%.2f decode=%.2f ms\n", n, encode_ms,
                     ms_since(decode_started));
    // Advances only after decoding, since the decoder was given clock_ as the frame number of the
    // chunk's first frame.
    clock_ += n;
    chunk_count_ += 1;
    // A flush's chunks hold padding: finish_endpoint and finalize count
    // their real rows themselves.
    if (!final) mel_clock_ += mel_frames_per_chunk();
    // Moves on by a chunk, not by a whole call, so where a call is longer its last rows are read
    // again as the next one's look-back.
    read_offset_ = std::min(read_offset_ + static_cast<size_t>(mel_frames_per_chunk()) * static_cast<size_t>(n_mels_),
                            mel_.size());
}

void CacheStreamRunner::track_languages(const std::vector<int>& fresh, bool utterance_was_empty) {
    if (utterance_was_empty) languages_.clear();
    // The old length marks where the search for new tags begins: from 25 bytes it starts at 15,
    // from 4 bytes at 0.
    const size_t old = transcript_.size();
    append_sentencepiece_tokens(transcript_, fresh, decoder_->vocab());
    // A tag is at most 10 bytes, so ten bytes before the append see one split across chunks.
    std::string tail = transcript_.substr(std::max<size_t>(old, 10) - 10);
    // The whole transcript is scanned only when its end shows a complete tag; codes are then
    // listed once each, in the order found.
    if (extract_language_tags(tail).empty()) return;
    for (auto& code : extract_language_tags(transcript_))
        if (std::find(languages_.begin(), languages_.end(), code) == languages_.end()) languages_.push_back(code);
}

void CacheStreamRunner::upload_attn_mask() {
    const int m = static_cast<int>(attn_mask_.size());
    if (m <= 0) return;
    // Closes the cache positions not yet filled, which lie at the front: with 70 left frames and
    // 14 valid, the first 56 entries get the large negative value. Left open, the encoder would
    // attend to zeros as if they were audio.
    const int unfilled = enc_.train_left_ctx - valid_cache_frames_;
    std::fill(attn_mask_.begin(), attn_mask_.end(), 0.0f);
    if (unfilled >= 1) std::fill_n(attn_mask_.begin(), std::min(unfilled, m), -1000000000.0f);
}

void CacheStreamRunner::compact_mel_buffer() {
    // read_offset_ counts floats, not rows, so it can be used for the erase directly.
    if (read_offset_ == 0) return;
    mel_.erase(mel_.begin(), mel_.begin() + static_cast<ptrdiff_t>(read_offset_));
    read_offset_ = 0;
}

bool CacheStreamRunner::poll_endpoint(StreamingUpdate& update, bool in_chunk_loop) {
    // closing_ is set while a flush runs and from finalize until reset, so the step inside
    // finalize cannot end an utterance by itself.
    if (!vad_.endpointer || closing_) return false;
    double now_ms = 0.0, last_speech_ms = 0.0;
    if (vad_.vad && vad_.endpointer->vad_based) {
        const int64_t frames = static_cast<int64_t>(enc_.subsampling_factor) * clock_;
        now_ms = static_cast<double>(frames) * hop_ * 1000.0 / sample_rate_;
        last_speech_ms = vad_scan_.last_speech_ms(*vad_.vad, frames, hop_, sample_rate_);
    } else {
        now_ms = static_cast<double>(clock_) * ms_per_frame_;
        last_speech_ms = decoder_last_speech_ms(*decoder_, ms_per_frame_);
    }
    if (!vad_.endpointer->poll(now_ms, last_speech_ms)) return false;
    // Between chunks, unread rows lie after the detected end and belong to the next utterance. A
    // forced end, or one found after the loop, takes them along.
    const bool carry = in_chunk_loop && !forced_;
    forced_ = false;
    finish_endpoint(update, carry);
    return true;
}

void CacheStreamRunner::finish_endpoint(StreamingUpdate& update, bool carry) {
    compact_mel_buffer();
    const size_t row = static_cast<size_t>(n_mels_);
    std::vector<float> aside;
    if (carry) {
        const size_t keep = std::min(static_cast<size_t>(kLookBack) * row, mel_.size());
        // The flush keeps only the look-back rows the encoder still needs; the newer rows return
        // to mel_ once the caches are cleared.
        aside.assign(mel_.begin() + static_cast<ptrdiff_t>(keep), mel_.end());
        mel_.resize(keep);
    }
    // Rows of real audio this flush encodes: everything after the look-back.
    const int64_t rows = static_cast<int64_t>(mel_.size() / row);
    // Look-back rows were counted with an earlier chunk or are priming zeros, so they are left
    // out. This is computed before prime and the padding add more rows.
    const int64_t real_rows = carry ? 0 : std::max<int64_t>(rows - (primed_ ? kLookBack : 0), 0);
    const int64_t chunks_before = chunk_count_;
    closing_ = true;
    if (!mel_.empty()) {
        if (!primed_) prime();
        // Enough zeros to push every real row through. If a call takes 121 rows and a chunk 112,
        // 20 unread rows grow to 253 and give two chunks, leaving 141 and then 29.
        mel_.insert(mel_.end(), static_cast<size_t>(mel_frames_per_call() + mel_frames_per_chunk()) * row, 0.0f);
        while (unread_rows() >= static_cast<size_t>(mel_frames_per_call())) process_one_chunk(true);
    }
    // The clock follows the real frames only, never the padding: a carried
    // end encoded none, and the next utterance starts where this one's
    // audio ended, its words included.
    mel_clock_ += real_rows;
    // Overwrites the frames the flush added. The division drops a partial frame, but mel_clock_
    // keeps its rows, so nothing is lost over several utterances: 1003 rows at factor 8 give 125,
    // and 5 more give 126.
    clock_ = mel_clock_ / std::max(enc_.subsampling_factor, 1);
    // Must come before the decoder reset, since the closing result is read from the decoder.
    close_utterance(decoder_.get(), options_, tokens_, transcript_, update);
    clamp_word_times(update.words, clock_);
    decoder_->reset();
    // Cache contents and valid_cache_frames_ are cleared together; otherwise the mask would open
    // positions that hold no audio.
    zero_caches();
    valid_cache_frames_ = 0;
    std::fill(attn_mask_.begin(), attn_mask_.end(), 0.0f);
    mel_ = std::move(aside);
    // The carried rows have no look-back in front of them, so the next chunk must be primed again.
    primed_ = false;
    read_offset_ = 0;
    if (carry) chunk_count_ = chunks_before;  // that flush encoded only look-back and zero rows
    encoded_.clear();
    encoded_frames_ = 0;
    closing_ = false;
}

void CacheStreamRunner::zero_caches() {
    if (encoder_state_.owner != nullptr && encoder_state_.slot >= 0) model_->reset_cache_state(encoder_state_);
}

StreamingUpdate CacheStreamRunner::finalize() {
    StreamingUpdate update;
    if (finalized_) {
        fill_final_update(update, decoder_.get(), wants_words(), transcript_, options_.max_alternatives,
                          static_cast<float>(seconds_fed()));
        clamp_word_times(update.words, clock_);
        return update;
    }
    // Set before step, and left set, so no endpoint can split the closing audio.
    closing_ = true;
    // The detector gets the last samples and is flushed before step, so its timeline is complete
    // when the final rows are masked.
    if (vad_.vad) {
        const uint64_t end = samples_start_ + samples_.size();
        if (end > vad_fed_) vad_.vad->observe_audio(samples_.data() + (vad_fed_ - samples_start_), end - vad_fed_);
        vad_fed_ = end;
        vad_.vad->flush_timeline();
    }
    update.token_ids = step().token_ids;
    // Taken before priming and padding, which add rows that are not audio.
    const int64_t real_rows = pending_mel_frames();
    if (unread_rows() >= 1) {
        if (!primed_) prime();
        mel_.insert(mel_.end(),
                    static_cast<size_t>(mel_frames_per_chunk() + mel_frames_per_call()) * static_cast<size_t>(n_mels_),
                    0.0f);
        // The tokens from step are already in the update; without clearing they would be added
        // twice.
        step_tokens_.clear();
        while (unread_rows() >= static_cast<size_t>(mel_frames_per_call())) process_one_chunk(true);
        update.token_ids.insert(update.token_ids.end(), step_tokens_.begin(), step_tokens_.end());
    }
    mel_clock_ += real_rows;
    clock_ = mel_clock_ / std::max(enc_.subsampling_factor, 1);
    finalized_ = true;
    decoder_->finalize();
    fill_final_update(update, decoder_.get(), wants_words(), transcript_, options_.max_alternatives,
                      static_cast<float>(seconds_fed()));
    clamp_word_times(update.words, clock_);
    return update;
}

void CacheStreamRunner::trim_buffers() {
    compact_mel_buffer();
    // First sample the next mel frame needs, half an FFT before its centre; it is negative at the
    // start of a stream, hence the limit at 0.
    int64_t keep = static_cast<int64_t>(hop_) * frames_produced_ - n_fft_ / 2;
    keep = std::max<int64_t>(keep, 0);
    if (vad_.vad) keep = std::min<int64_t>(keep, static_cast<int64_t>(vad_fed_));
    const uint64_t end = samples_start_ + samples_.size();
    const uint64_t target = std::min<uint64_t>(static_cast<uint64_t>(keep), end);
    if (target > samples_start_) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(target - samples_start_));
        samples_start_ = target;
    }
    if (vad_.vad) {
        int64_t margin = 256;
        if (vad_.masker) margin = std::max<int64_t>(margin, 2 * static_cast<int64_t>(vad_.masker->get_search_radius()));
        // clock_ is converted to mel frames: at factor 8, clock 100 and margin 256, the timeline
        // before frame 544 is dropped.
        const int64_t before = static_cast<int64_t>(enc_.subsampling_factor) * clock_ - margin;
        if (before > 0) vad_.vad->discard_timeline_before(before);
    }
}

void CacheStreamRunner::reset() {
    samples_.clear();
    samples_start_ = 0;
    mel_.clear();
    read_offset_ = 0;
    frames_produced_ = 0;
    vad_fed_ = 0;
    forced_ = false;
    valid_cache_frames_ = 0;
    chunk_count_ = 0;
    clock_ = 0;
    mel_clock_ = 0;
    vad_scan_.reset();
    encoded_.clear();
    encoded_frames_ = 0;
    primed_ = finalized_ = closing_ = false;
    if (vad_.vad) vad_.vad->reset();
    vad_.endpointer->reset();
    // Clears the cache but keeps its slot for the next stream.
    zero_caches();
    std::fill(attn_mask_.begin(), attn_mask_.end(), 0.0f);
    decoder_->reset();
    tokens_.clear();
    transcript_.clear();
    step_tokens_.clear();
    languages_.clear();
}

int CacheStreamRunner::take_encoder_frames(std::vector<float>& out, int& frames, int& width) const {
    // Copies the latest chunk's frames only; after an endpoint there are none, because
    // finish_endpoint empties them.
    out = encoded_;
    frames = encoded_frames_;
    width = model_->rnnt_config().joint_dim;
    return frames;
}

std::array<uint64_t, 5> CacheStreamRunner::rnnt_decode_stats() const {
    if (const auto* rnnt = dynamic_cast<const RnntGreedyDecoder*>(decoder_.get())) return rnnt->decode_counters();
    if (const auto* tdt = dynamic_cast<const TdtGreedyDecoder*>(decoder_.get())) return tdt->decode_counters();
    // A decoder of another type reports five zeros.
    return {};
}

}  // namespace tessaro::asr
