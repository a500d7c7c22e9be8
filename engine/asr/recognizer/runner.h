#pragma once

// What drives a model for one recognition: the runner interface, the offline
// runner that decodes a whole recording at the end, and the pieces both
// streaming runners share (their voice-activity objects and the
// end-of-utterance clocks).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asr/decoder/decoder.h"
#include "asr/model.h"
#include "asr/recognition_records.h"
#include "asr/recognizer/recognizer_config.h"
#include "asr/vad/silero_vad.h"

namespace tessaro::asr {

// Turns the audio of one recognition (mono, at the model's rate) into
// updates. Called by one thread at a time: construction, set_prompt_index,
// set_request_options, any mix of feed_audio / step / force_eou, one
// finalize.
class AsrRunner {
public:
    virtual ~AsrRunner() = default;
    virtual void feed_audio(const float* samples, size_t count) = 0;
    virtual StreamingUpdate step() = 0;
    virtual StreamingUpdate finalize() = 0;
    virtual void reset() = 0;
    virtual void set_prompt_index(int) {}
    virtual std::vector<std::string> detected_languages() const { return {}; }
    virtual void set_request_options(const AsrRequestOptions& options) = 0;
    virtual void force_eou() = 0;
};

// Whether offline encoding of `samples` at `sample_rate` (0 or less: the
// model's) needs more positions than the encoder's position table holds.
bool exceeds_offline_position_limit(const AsrModel& model, size_t samples, int32_t sample_rate);

// Hop of the model's front-end in samples.
int32_t mel_hop(const AsrModel& model);
// Milliseconds of one encoder frame.
double ms_per_encoder_frame(const AsrModel& model);

class OfflineRunner : public AsrRunner {
public:
    OfflineRunner(AsrModel* model, const RecognizerConfig& config);

    void feed_audio(const float* samples, size_t count) override;
    StreamingUpdate step() override { return {}; }
    StreamingUpdate finalize() override;
    void reset() override;
    void set_prompt_index(int index) override { prompt_index_ = index; }
    std::vector<std::string> detected_languages() const override { return languages_; }
    void set_request_options(const AsrRequestOptions& options) override { options_ = options; }
    void force_eou() override {}

    // Longest prefix of the buffer the encoder takes in one pass.
    size_t max_offline_samples() const;
    // The centre of the quietest 100 ms window in [end - search, end).
    size_t snap_to_quiet(size_t end, size_t search) const;
    // (start, length) pairs covering the buffer, cut at quiet points.
    std::vector<std::pair<size_t, size_t>> offline_segments() const;
    void pad_audio_to_bucket();

    const std::vector<float>& samples() const { return samples_; }

private:
    AsrModel* model_;
    DecoderConfig decoder_config_;
    std::unique_ptr<Decoder> decoder_;  // CTC heads only
    AsrRequestOptions options_;
    std::vector<float> samples_;
    int prompt_index_ = -1;
    uint64_t bucket_samples_ = 0;
    bool finalized_ = false;
    std::vector<std::string> languages_;
};

// The voice-activity objects of one streaming runner.
struct StreamVad {
    std::unique_ptr<SileroVad> vad;       // with a VAD model, for masking or VAD endpointing
    std::unique_ptr<VadMasker> masker;    // when masking is on
    std::unique_ptr<VadEndpointer> endpointer;  // always
};

// Uses `shared` when set, else loads the model privately (batching off) and
// hands it back through `shared`.
StreamVad make_stream_vad(AsrModel& model, const RecognizerConfig::Vad& vad,
                          const RecognizerConfig::Endpointing& endpointing, std::shared_ptr<SileroVadModel>& shared);

// The VAD side of the end-of-utterance clock: scans the timeline up to
// `frames` (mel frames) and remembers the latest speech frame.
struct VadSpeechScan {
    int64_t position = 0;
    int64_t latest_speech = -1;

    // Milliseconds after the latest speech frame seen, 0 when none.
    double last_speech_ms(const SileroVad& vad, int64_t frames, int32_t hop, int32_t sample_rate);
    void reset() { *this = {}; }
};

// The decoder side: just after the decoder's last emitted frame, 0 when none.
double decoder_last_speech_ms(const Decoder& decoder, double ms_per_enc_frame);

}  // namespace tessaro::asr
