// Sample conversion to 32-bit float mono, the streaming resampler to
// 16 kHz and the level bands of the page's meter. All of it runs on the
// audio thread or the collector: no locks, no waiting.
#include "audio/capture.h"

#include <cmath>
#include <cstring>

namespace audio::capture {

// The signed divisors are 127 and 32767, not 128 and 32768: the most
// negative integer lands slightly below -1 and stays there.
float sample_to_f32(std::int8_t v) { return static_cast<float>(v) / 127.0f; }
float sample_to_f32(std::int16_t v) { return static_cast<float>(v) / 32767.0f; }
float sample_to_f32(std::int32_t v) { return static_cast<float>(v) * 0x1p-31f; }
float sample_to_f32(std::int64_t v) { return static_cast<float>(static_cast<double>(v) * 0x1p-63); }
float sample_to_f32(std::uint8_t v) { return static_cast<float>(v) / 255.0f * 2.0f - 1.0f; }
float sample_to_f32(std::uint16_t v) { return static_cast<float>(v) / 65535.0f * 2.0f - 1.0f; }
float sample_to_f32(std::uint32_t v) { return static_cast<float>(static_cast<double>(v) / 4294967295.0 * 2.0 - 1.0); }
float sample_to_f32(std::uint64_t v) { return static_cast<float>(static_cast<double>(v) * 0x1p-64 * 2.0 - 1.0); }
float sample_to_f32(float v) { return v; }
float sample_to_f32(double v) { return static_cast<float>(v); }

namespace {

template <typename T>
void mono_from(const void *data, std::size_t samples, std::uint16_t channels, std::vector<float> &mono) {
    const auto *in = static_cast<const std::byte *>(data);
    auto at = [in](std::size_t i) {
        T v;
        std::memcpy(&v, in + i * sizeof(T), sizeof(T));
        return sample_to_f32(v);
    };
    if (channels <= 1) {
        for (std::size_t i = 0; i < samples; ++i) mono.push_back(at(i));
        return;
    }
    const std::size_t frames = samples / channels;
    const float divisor = static_cast<float>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += at(f * channels + c);
        mono.push_back(sum / divisor);
    }
}

float band_level(std::span<const float> samples) {
    float sum = 0.0f;
    for (const float s : samples) sum += s * s;
    return std::tanh(std::sqrt(sum / static_cast<float>(samples.size())) * 50.0f);
}

}  // namespace

void convert_to_mono(const platform::audio::InputChunk &chunk, std::uint16_t channels, std::vector<float> &mono) {
    switch (chunk.format) {
    case SampleFormat::I8: return mono_from<std::int8_t>(chunk.data, chunk.samples, channels, mono);
    case SampleFormat::I16: return mono_from<std::int16_t>(chunk.data, chunk.samples, channels, mono);
    case SampleFormat::I32: return mono_from<std::int32_t>(chunk.data, chunk.samples, channels, mono);
    case SampleFormat::I64: return mono_from<std::int64_t>(chunk.data, chunk.samples, channels, mono);
    case SampleFormat::U8: return mono_from<std::uint8_t>(chunk.data, chunk.samples, channels, mono);
    case SampleFormat::U16: return mono_from<std::uint16_t>(chunk.data, chunk.samples, channels, mono);
    case SampleFormat::U32: return mono_from<std::uint32_t>(chunk.data, chunk.samples, channels, mono);
    case SampleFormat::U64: return mono_from<std::uint64_t>(chunk.data, chunk.samples, channels, mono);
    case SampleFormat::F32: return mono_from<float>(chunk.data, chunk.samples, channels, mono);
    case SampleFormat::F64: return mono_from<double>(chunk.data, chunk.samples, channels, mono);
    }
}

void StreamingResampler::process(std::span<const float> input, std::uint32_t source_rate, std::vector<float> &output) {
    if (source_rate == OUTPUT_SAMPLE_RATE) {
        output.insert(output.end(), input.begin(), input.end());
        return;
    }
    const std::uint64_t s = source_rate;
    const std::uint64_t t = OUTPUT_SAMPLE_RATE;
    for (const float x : input) {
        const float p = previous.value_or(x);
        ++consumed;
        while (s * (produced + 1) <= t * consumed) {
            const double frac = static_cast<double>(s * (produced + 1) - t * (consumed - 1)) / static_cast<double>(t);
            output.push_back(static_cast<float>(frac) * (x - p) + p);
            ++produced;
        }
        previous = x;
    }
}

void compute_band_levels_into(std::span<const float> samples, LevelBands &levels) {
    const std::size_t length = samples.size();
    if (length == 0) {
        levels.fill(0.15f);
        return;
    }
    const float overall = band_level(samples);
    const std::size_t chunk = std::max<std::size_t>(length / LEVEL_BAND_COUNT, 1);
    for (std::size_t d = 0; d < LEVEL_BAND_COUNT; ++d) {
        const std::size_t lo = std::min(length, chunk * d);
        const std::size_t hi = std::min(length, chunk * (d + 1));
        float v = overall;
        if (lo != hi) {
            const float b = band_level(samples.subspan(lo, hi - lo));
            v = b * 0.6f + 0.4f * overall +
                std::sin(static_cast<float>(d) * 1.5f + 5.0f * overall) * 0.15f * overall;
        }
        levels[d] = std::min(1.0f, std::max(0.15f, v));
    }
}

}  // namespace audio::capture
