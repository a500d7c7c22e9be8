// What a recognition gives back.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace voxtrel {

struct TranscriptionSegment {
    std::string text;
    float start = 0.0f;  // seconds
    float end = 0.0f;
    bool operator==(const TranscriptionSegment &) const = default;
};

struct TranscriptionResult {
    std::string text;
    std::optional<std::vector<TranscriptionSegment>> segments;
};

// How finely the segments of a result are cut.
enum class TimestampGranularity { Token, Word, Segment };

struct TranscribeOptions {
    std::optional<std::string> language;  // not used by Parakeet models
    std::optional<TimestampGranularity> granularity;  // Token when absent
};

}  // namespace voxtrel
