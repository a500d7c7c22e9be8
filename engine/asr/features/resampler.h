#pragma once

// Streaming polyphase windowed-sinc resampler: converts audio at any rate
// the engine accepts to the model's rate, chunk by chunk, with the same
// output as one call over the whole buffer.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaro::audio {

bool supported_input_sample_rate(int32_t rate);

class AudioResampler {
public:
    AudioResampler(int32_t in_rate, int32_t out_rate);

    // Appends to `out` every output sample whose taps are all present.
    void process(const float *samples, size_t n, std::vector<float> *out);
    // Appends the remaining samples (the tail repeats the last input sample);
    // the total is the input length scaled by the rate ratio, halves rounded up.
    void finish(std::vector<float> *out);

private:
    float produce_one() const;
    float input_at(uint64_t index) const;
    void emit(std::vector<float> *out);

    int32_t in_rate;
    int32_t out_rate;
    uint64_t gcd;
    uint64_t phases;
    bool exact_phases;
    std::vector<float> coeffs;
    std::vector<float> history;
    uint64_t history_start = 0;
    uint64_t total_in = 0;
    uint64_t emitted = 0;
    uint64_t src_pos = 0;
    uint64_t src_frac = 0;
    bool finished = false;
};

std::vector<float> resample_audio(const float *samples, size_t n, int32_t in_rate, int32_t out_rate);

// The resampler over signed 16-bit little-endian PCM byte streams.
class Pcm16Resampler {
public:
    Pcm16Resampler(int32_t in_rate, int32_t out_rate);

    void process(const uint8_t *bytes, size_t len, std::vector<uint8_t> *out);
    void finish(std::vector<uint8_t> *out);

private:
    void append_pcm(std::vector<uint8_t> *out);

    AudioResampler resampler;
    std::vector<float> input_scratch;
    std::vector<float> output_scratch;
    uint64_t total_out = 0;
};

}  // namespace tessaro::audio
