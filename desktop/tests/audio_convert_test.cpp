// Sample conversion of the ten formats, mono mixing, the streaming
// resampler and the level bands.
#include "audio/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <variant>

namespace {

using namespace audio::capture;
using platform::audio::InputChunk;
using platform::audio::SampleFormat;

// Checks the pure functions between a device's raw samples and the 16 kHz mono take: conversion
// and mixing, then resampling, then the level bands. None of it needs a host or a stream. Single
// values go through convert_to_mono() as one-sample chunks, and resample_all() feeds one resampler
// chunk by chunk, because that object carries its position and last sample from call to call.
// Expected values are worked out by hand or pinned as figures.
template <typename T>
float convert_one(SampleFormat format, T value) {
    std::vector<float> mono;
    convert_to_mono(InputChunk{&value, 1, format}, 1, mono);
    return mono.at(0);
}

// The variant's active type has to match format, since the chunk carries only an address and a
// format tag. An int8_t tagged I16 would be read past its end.
struct FormatCase {
    SampleFormat format;
    std::variant<std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t, std::uint32_t,
                 std::uint64_t, float, double>
        value;
    float expected;
};

// I8 and I16 divide by their largest value, so the minimum falls slightly below -1: -128 / 127 is
// -1.007874. I32 and I64 map the minimum to -1 and half scale to 0.5. Unsigned formats stretch 0
// to max over -1 to 1, so 128 in U8 gives 2 * 128 / 255 - 1, about 0.0039.
TEST(AudioConvertTest, EveryFormatConvertsByItsOwnRule) {
    const FormatCase cases[] = {
        {SampleFormat::I8, std::int8_t{127}, 1.0f},
        {SampleFormat::I8, std::int8_t{-128}, -1.007874f},
        {SampleFormat::I8, std::int8_t{64}, 0.503937f},
        {SampleFormat::I16, std::int16_t{32767}, 1.0f},
        {SampleFormat::I16, std::int16_t{-32768}, -1.0000305f},
        {SampleFormat::I16, std::int16_t{16384}, 0.50001526f},
        {SampleFormat::I32, std::numeric_limits<std::int32_t>::min(), -1.0f},
        {SampleFormat::I32, std::int32_t{1 << 30}, 0.5f},
        {SampleFormat::I64, std::numeric_limits<std::int64_t>::min(), -1.0f},
        {SampleFormat::I64, std::int64_t{1} << 62, 0.5f},
        {SampleFormat::U8, std::uint8_t{0}, -1.0f},
        {SampleFormat::U8, std::uint8_t{255}, 1.0f},
        {SampleFormat::U8, std::uint8_t{128}, 0.003921628f},
        {SampleFormat::U16, std::uint16_t{0}, -1.0f},
        {SampleFormat::U16, std::uint16_t{65535}, 1.0f},
        {SampleFormat::U16, std::uint16_t{32768}, 1.5258789e-05f},
        {SampleFormat::U32, std::uint32_t{0}, -1.0f},
        {SampleFormat::U32, std::numeric_limits<std::uint32_t>::max(), 1.0f},
        {SampleFormat::U32, std::uint32_t{1u << 31}, 2.3283064e-10f},
        {SampleFormat::U64, std::uint64_t{0}, -1.0f},
        {SampleFormat::U64, std::uint64_t{1} << 63, 0.0f},
        {SampleFormat::U64, std::numeric_limits<std::uint64_t>::max(), 1.0f},
        {SampleFormat::F32, 0.25f, 0.25f},
        {SampleFormat::F32, -1.5f, -1.5f},  // never clamped
        {SampleFormat::F64, 0.1, 0.1f},
    };
    for (const auto &c : cases) {
        // visit passes the value on in its own type, so convert_one() takes the address of a
        // sample of the right width.
        const float got = std::visit([&](auto v) { return convert_one(c.format, v); }, c.value);
        // Tight enough to tell I16's -1.0000305 from a plain -1.
        EXPECT_NEAR(got, c.expected, 2e-7f) << platform::audio::sample_format_name(c.format);
    }
}

TEST(AudioConvertTest, StereoFramesAverageAndATrailingPartialFrameIsDropped) {
    const std::int16_t stereo[] = {32767, 0, -32768, -32768, 1000};
    std::vector<float> mono;
    // Five samples make two frames: (32767, 0) gives 0.5 and (-32768, -32768) gives about
    // -1.00003. The fifth has no partner and yields no output.
    convert_to_mono(InputChunk{stereo, 5, SampleFormat::I16}, 2, mono);
    ASSERT_EQ(mono.size(), 2u);
    EXPECT_FLOAT_EQ(mono[0], (32767.0f / 32767.0f + 0.0f) / 2.0f);
    EXPECT_FLOAT_EQ(mono[1], (-32768.0f / 32767.0f + -32768.0f / 32767.0f) / 2.0f);

    // A reported channel count of 0 converts every sample on its own.
    mono.clear();
    convert_to_mono(InputChunk{stereo, 3, SampleFormat::I16}, 0, mono);
    EXPECT_EQ(mono.size(), 3u);
}

// One resampler serves the whole input, so state crosses the chunk borders as it does in a stream.
// chunk must be above 0, or the loop would not advance.
std::vector<float> resample_all(std::uint32_t rate, const std::vector<float> &input, std::size_t chunk) {
    StreamingResampler resampler;
    std::vector<float> out;
    for (std::size_t i = 0; i < input.size(); i += chunk) {
        // The last chunk may be shorter; without the limit, subspan() would reach past the end of
        // the input.
        const std::size_t n = std::min(chunk, input.size() - i);
        resampler.process(std::span(input).subspan(i, n), rate, out);
    }
    return out;
}

TEST(AudioConvertTest, ResamplerTable) {
    std::vector<float> ramp;
    for (int i = 1; i <= 48; ++i) ramp.push_back(static_cast<float>(i));

    // 48 kHz: every third input sample, the first output being the third input.
    const auto from48 = resample_all(48'000, ramp, 48);
    // Output k sits at input position k * rate / 16000, counted from 1. Here the step is 3, so 48
    // samples give 16 outputs.
    ASSERT_EQ(from48.size(), 16u);
    EXPECT_FLOAT_EQ(from48[0], 3.0f);
    EXPECT_FLOAT_EQ(from48[1], 6.0f);

    // 44.1 kHz: x2 + 0.75625 * (x3 - x2).
    const std::vector<float> x = {0.1f, 0.2f, 0.7f, 0.4f, 0.0f};
    const auto from44 = resample_all(44'100, x, 5);
    ASSERT_FALSE(from44.empty());
    // The step is 44100 / 16000 = 2.75625, so the first output lies 0.75625 of the way from x2 to
    // x3, at 0.578125.
    EXPECT_NEAR(from44[0], 0.2f + 0.75625f * (0.7f - 0.2f), 1e-6f);

    // 8 kHz: x1, x1, (x1 + x2) / 2, x2.
    const auto from8 = resample_all(8'000, {10.0f, 20.0f}, 2);
    // The step is 0.5, giving positions 0.5, 1, 1.5 and 2. Nothing precedes x1, so position 0.5
    // repeats it rather than blending up from silence.
    ASSERT_EQ(from8.size(), 4u);
    EXPECT_FLOAT_EQ(from8[0], 10.0f);
    EXPECT_FLOAT_EQ(from8[1], 10.0f);
    EXPECT_FLOAT_EQ(from8[2], 15.0f);
    EXPECT_FLOAT_EQ(from8[3], 20.0f);

    // 16 kHz: copied unchanged, state untouched.
    StreamingResampler same;
    std::vector<float> out;
    same.process(x, 16'000, out);
    EXPECT_EQ(out, x);
    // The pass-through must not count samples or remember one.
    EXPECT_EQ(same.consumed, 0u);
    EXPECT_FALSE(same.previous.has_value());
}

TEST(AudioConvertTest, ResamplerGivesTheSameOutputWhateverTheChunking) {
    std::vector<float> signal;
    for (int i = 0; i < 4410; ++i) signal.push_back(std::sin(static_cast<float>(i) * 0.05f));
    for (const std::uint32_t rate : {44'100u, 48'000u, 22'050u, 8'000u}) {
        const auto whole = resample_all(rate, signal, signal.size());
        // Multiplying before dividing keeps this exact: 4410 * 16000 / 44100 is 1600, while 16000
        // / 44100 alone would be 0 in integers.
        EXPECT_EQ(whole.size(), signal.size() * 16'000 / rate) << rate;
        // The floats are compared exactly, so positions may not pick up rounding that depends on
        // where the input was cut. With chunks of one, each blend of two samples needs one kept
        // from an earlier call.
        for (const std::size_t chunk : {1u, 7u, 441u}) EXPECT_EQ(resample_all(rate, signal, chunk), whole) << rate;
    }
}

TEST(AudioConvertTest, LevelBands) {
    LevelBands levels{};
    // Empty input still writes every band: levels starts at zero and has to come back at the 0.15
    // floor.
    compute_band_levels_into({}, levels);
    for (float v : levels) EXPECT_FLOAT_EQ(v, 0.15f);

    const std::vector<float> zeros(1024, 0.0f);
    compute_band_levels_into(zeros, levels);
    for (float v : levels) EXPECT_FLOAT_EQ(v, 0.15f);

    const std::vector<float> full(1024, 1.0f);
    compute_band_levels_into(full, levels);
    const float expected[] = {0.8562f, 1.0f, 1.0f, 0.9887f, 0.8500f, 0.9901f, 1.0f};
    for (std::size_t d = 0; d < LEVEL_BAND_COUNT; ++d) EXPECT_NEAR(levels[d], expected[d], 1e-3f) << d;

    // Three samples: chunks of one, bands 3 to 6 take the overall level.
    const std::vector<float> three = {0.001f, 0.002f, 0.003f};
    compute_band_levels_into(three, levels);
    // The root mean square is about 0.00216, times 50 is 0.108, and tanh gives about 0.1076. That
    // is below the floor, so the bands checked here come out at 0.15.
    const float overall = std::tanh(std::sqrt((1e-6f + 4e-6f + 9e-6f) / 3.0f) * 50.0f);
    for (std::size_t d = 3; d < LEVEL_BAND_COUNT; ++d) EXPECT_FLOAT_EQ(levels[d], std::max(0.15f, overall));
}

}  // namespace
