// The WAV file a cloud take is uploaded as: 16-bit PCM, one channel.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace transcription::wav {

// The 44-byte RIFF header and each sample clamped to [-1, 1], scaled by
// 32767 and truncated toward zero (NaN becomes 0), little-endian. The file
// is 44 + 2 × samples bytes. Never fails; the size fields wrap beyond about
// 2^31 samples, far above the upload limit.
std::expected<std::string, std::string> encode_pcm_to_wav(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace transcription::wav
