#include "transcription/wav.h"

#include <algorithm>
#include <cmath>

namespace transcription::wav {

namespace {

void put_u16(char *out, std::uint16_t value) {
    out[0] = static_cast<char>(value & 0xff);
    out[1] = static_cast<char>(value >> 8);
}

void put_u32(char *out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

std::expected<std::string, std::string> encode_pcm_to_wav(std::span<const float> samples, std::uint32_t sample_rate) {
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
    std::string file(44 + samples.size() * 2, '\0');
    char *h = file.data();
    std::copy_n("RIFF", 4, h);
    put_u32(h + 4, data_size + 36);
    std::copy_n("WAVE", 4, h + 8);
    std::copy_n("fmt ", 4, h + 12);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, 1);
    put_u32(h + 24, sample_rate);
    put_u32(h + 28, sample_rate * 2);
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    std::copy_n("data", 4, h + 36);
    put_u32(h + 40, data_size);
    char *out = h + 44;
    for (const float sample : samples) {
        // NaN fails both comparisons of the clamp, so it is caught first.
        const float clamped = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
        const auto value = static_cast<std::int16_t>(std::clamp(clamped * 32767.0f, -32768.0f, 32767.0f));
        put_u16(out, static_cast<std::uint16_t>(value));
        out += 2;
    }
    return file;
}

}  // namespace transcription::wav
