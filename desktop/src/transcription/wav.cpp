/*
 * Builds a complete mono 16-bit WAV file in memory: a fixed 44-byte header written field by field,
 * then the samples converted in one pass. The byte helpers fix the order as little-endian whatever
 * the host uses.
 */
#include "transcription/wav.h"

#include <algorithm>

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
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
    put_u32(h + 4, data_size + 36);
    std::copy_n("WAVE", 4, h + 8);
    std::copy_n("fmt ", 4, h + 12);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, 1);
    put_u32(h + 24, sample_rate);
    // Bytes per second: 16,000 samples of 2 bytes give 32,000.
    put_u32(h + 28, sample_rate * 2);
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    std::copy_n("data", 4, h + 36);
    put_u32(h + 40, data_size);
    char *out = h + 44;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float x = samples[i];
        // Written without branches so the loop vectorises; NaN fails every
        // comparison and lands on 0. Within [-1, 1] the product needs no
        // second clamp.
        const float clamped = x > 1.0f ? 1.0f : (x >= -1.0f ? x : (x < -1.0f ? -1.0f : 0.0f));
        // Going through int16_t first keeps the sign as two's complement: -1.0 gives -32767,
        // stored as 0x8001, bytes 01 80.
        const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(clamped * 32767.0f));
        out[2 * i] = static_cast<char>(value & 0xff);
        out[2 * i + 1] = static_cast<char>(value >> 8);
    }
    return file;
}

}  // namespace transcription::wav
