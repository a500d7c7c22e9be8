#pragma once

// Plain value records of the engine's recognition interface: the decoder
// choice, the per-request options, a runner's update of one step and the
// public result.

#include <cstdint>
#include <string>
#include <vector>

#include "asr/decoder/word_timing.h"

namespace tessaro::asr {

struct DecoderConfig {
    int32_t type = 0;  // 0: the model's greedy decoder; 1: an LM beam decoder this engine does not contain
    std::string lm_path;
    std::string lexicon_path;
    std::string beam_extra_path;
    // Settings of that beam decoder, carried and not read.
    int32_t beam_size = 32;
    int32_t beam_size_token = 16;
    double beam_lm_weight = 20.0;
    double beam_word_score = 0.8;
    double beam_sil_score = 1.0;
    double beam_threshold = 10.0;
    // Word boosting of the transducer greedy decoder.
    double boost_scale = 1.0;
    double boost_depth_weight = 2.0;
    double boost_max = 5.0;
};

struct AsrRequestOptions {
    struct Boost {
        std::vector<std::string> phrases;
        float boost = 0.0f;
    };

    std::string language_code;
    int32_t max_alternatives = 1;
    bool enable_word_time_offsets = false;
    bool verbatim = false;
    bool enable_automatic_punctuation = false;
    bool profanity_filter = false;
    std::vector<Boost> speech_contexts;
    float endpoint_silence_ms = -1.0f;
    bool enable_speaker_diarization = false;
    int32_t extra_int = 8;
};

struct Hypothesis {
    std::string transcript;
    float confidence = 0.0f;
    std::vector<WordTiming> words;
};

// A runner's output of one step or of finalisation.
struct StreamingUpdate {
    std::vector<int32_t> token_ids;
    std::string transcript;
    std::vector<WordTiming> words;  // frames; only when word times or speakers were asked for
    std::vector<Hypothesis> hypotheses;
    bool is_final = false;
    float confidence = 1.0f;
    float audio_seconds = 0.0f;
};

struct Word {
    std::string text;
    int32_t start_time = 0;  // milliseconds from the start of the stream
    int32_t end_time = 0;
    float confidence = 0.0f;
    std::string language_code;
    int32_t speaker_tag = 0;  // 0: none; else the diarizer's speaker index + 1
};

struct Alternative {
    std::string transcript;
    float confidence = 0.0f;
    std::vector<Word> words;
    std::vector<std::string> language_codes;
};

struct RecognitionResult {
    std::vector<Alternative> alternatives;
    bool is_final = false;
    float stability = 0.0f;
    int32_t channel_tag = 1;
    float audio_processed = 0.0f;
};

}  // namespace tessaro::asr
