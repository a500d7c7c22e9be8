#pragma once

#include <cstdint>
#include <string>

namespace tessaro::asr {

// One decoded word. Frames are encoder frames counted from the start of the
// stream; the end is exclusive.
struct WordTiming {
    std::string text;
    int64_t start_frame = 0;
    int64_t end_frame = 0;
    float confidence = 1.0f;
};

}  // namespace tessaro::asr
