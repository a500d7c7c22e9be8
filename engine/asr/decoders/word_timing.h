#pragma once

#include <cstdint>
#include <string>

namespace tessaro::asr {

// One decoded word; start and end are encoder-frame indices counted from the
// start of the stream.
struct WordTiming {
    std::string text;
    int64_t start = 0;
    int64_t end = 0;
    float confidence = 0.0f;
};

}  // namespace tessaro::asr
