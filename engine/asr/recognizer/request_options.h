#pragma once

// What one recognition request or stream asks for.

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::asr {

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

}  // namespace tessaro::asr
