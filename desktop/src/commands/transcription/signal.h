// Signal preparation of a stopped take before it reaches an engine: find
// where somebody speaks, cut the silence around it with a margin, and end the
// take with a short stretch of silence (engines tend to drop a last word that
// runs into the very end of the buffer).
//
// Pure functions of their arguments, safe on any thread. Samples are mono
// 32-bit floats, nominally within -1..1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace commands::transcription::signal {

// Sample indexes, start <= end <= the number of samples, end exclusive.
struct AudibleRange {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const AudibleRange &) const = default;
};

// From the first run of at least three audible 20 ms windows to the end of
// the last such run; none when the take holds no such run (too quiet). A
// window is audible when it is full length and the variance of its samples
// is at least 1e-6, so a DC offset is silence and a lone click of one or two
// windows neither starts nor extends the range.
std::optional<AudibleRange> audible_sample_range(std::span<const float> samples, std::uint32_t sample_rate);

// Keeps the range with 150 ms before it and 300 ms after it (as far as the
// take reaches); no range keeps everything.
std::vector<float> trim_silence(std::vector<float> samples, std::optional<AudibleRange> range,
                                std::uint32_t sample_rate);

}  // namespace commands::transcription::signal

namespace commands::transcription {

// Appends 300 ms of zeros.
std::vector<float> pad_trailing_silence(std::vector<float> samples, std::uint32_t sample_rate);

}  // namespace commands::transcription
