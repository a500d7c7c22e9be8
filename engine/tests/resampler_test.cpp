// The streaming resampler: chunked input gives the one-call output bit for
// bit, lengths round as documented, a sine keeps its amplitude, and the
// PCM wrapper saturates symmetrically.
#include "asr/features/resampler.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using tessaro::audio::AudioResampler;
using tessaro::audio::Pcm16Resampler;
using tessaro::audio::resample_audio;

std::vector<float> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.9f, 0.9f);
    std::vector<float> x(n);
    for (auto &v : x) v = u(rng);
    return x;
}

bool bit_equal(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(AudioResampler, ChunkedInputGivesTheOneCallOutputBitForBit) {
    const int rates[][2] = {{48000, 16000}, {44100, 16000}, {8000, 16000}, {22050, 16000},
                            {96000, 16000}, {16000, 16000}, {11025, 16000}, {16000, 44101}};
    const auto input = noise(20011, 7);
    for (const auto &r : rates) {
        SCOPED_TRACE(testing::Message() << r[0] << " -> " << r[1]);
        const auto whole = resample_audio(input.data(), input.size(), r[0], r[1]);
        const uint64_t expected =
            (static_cast<uint64_t>(input.size()) * r[1] + static_cast<uint64_t>(r[0] / 2)) / static_cast<uint64_t>(r[0]);
        EXPECT_EQ(whole.size(), expected);
        for (const size_t chunk : {size_t{1}, size_t{7}, size_t{160}, size_t{4099}}) {
            AudioResampler resampler(r[0], r[1]);
            std::vector<float> out;
            for (size_t pos = 0; pos < input.size(); pos += chunk)
                resampler.process(input.data() + pos, std::min(chunk, input.size() - pos), &out);
            resampler.finish(&out);
            EXPECT_TRUE(bit_equal(out, whole)) << "chunk " << chunk;
        }
    }
}

TEST(AudioResampler, OutputLengthRoundsTheScaledInputLength) {
    const auto input = noise(1000, 8);
    AudioResampler resampler(48000, 16000);
    std::vector<float> out;
    resampler.process(input.data(), input.size(), &out);
    EXPECT_LT(out.size(), 333u);  // the last outputs wait for their lookahead
    resampler.finish(&out);
    EXPECT_EQ(out.size(), 333u);  // (16,000,000 + 24,000) / 48,000
    resampler.finish(&out);
    EXPECT_EQ(out.size(), 333u);
    EXPECT_THROW(resampler.process(input.data(), 1, &out), std::logic_error);

    AudioResampler idle(44100, 16000);
    idle.finish(&out);
    EXPECT_EQ(out.size(), 333u);
}

TEST(AudioResampler, SineKeepsItsAmplitude) {
    const double tol = engine_test::tolerance("resampler_sine_amplitude_rel");
    const int rates[][2] = {{48000, 16000}, {44100, 16000}, {8000, 16000}, {22050, 16000}, {16000, 48000}};
    for (const double freq : {440.0, 1000.0, 3000.0}) {
        for (const auto &r : rates) {
            SCOPED_TRACE(testing::Message() << freq << " Hz, " << r[0] << " -> " << r[1]);
            std::vector<float> x(static_cast<size_t>(r[0]));  // one second
            for (size_t i = 0; i < x.size(); ++i)
                x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * double(i) / r[0]));
            const auto y = resample_audio(x.data(), x.size(), r[0], r[1]);
            // Away from the edges, the output is the same sine at the new rate.
            double sq = 0, err = 0;
            size_t n = 0;
            for (size_t k = y.size() / 4; k < 3 * y.size() / 4; ++k, ++n) {
                sq += double(y[k]) * y[k];
                const double ideal = 0.5 * std::sin(2 * std::numbers::pi * freq * double(k) / r[1]);
                err = std::max(err, std::fabs(y[k] - ideal));
            }
            const double amplitude = std::sqrt(2 * sq / double(n));
            EXPECT_NEAR(amplitude, 0.5, 0.5 * tol);
            EXPECT_LT(err, 0.5 * 5 * tol);  // in phase, not just the right level
        }
    }
}

TEST(AudioResampler, DoublingTheRateKeepsTheInputOnEvenOutputs) {
    const auto x = noise(400, 9);
    const auto y = resample_audio(x.data(), x.size(), 8000, 16000);
    ASSERT_EQ(y.size(), 800u);
    for (size_t k = 0; k < 400; ++k) EXPECT_NEAR(y[2 * k], x[k], 1e-6f) << k;
}

TEST(AudioResampler, RefusesBadRatesAndNullBuffers) {
    struct Case {
        int in, out;
        const char *message;
    };
    const Case cases[] = {{7999, 16000, "input sample rate must be between 8000 and 96000 Hz"},
                          {96001, 16000, "input sample rate must be between 8000 and 96000 Hz"},
                          {16000, 0, "output sample rate must be positive"}};
    for (const auto &c : cases) {
        try {
            AudioResampler r(c.in, c.out);
            ADD_FAILURE() << c.in << " -> " << c.out;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_NO_THROW(AudioResampler(8000, 1));
    EXPECT_NO_THROW(AudioResampler(96000, 16000));

    AudioResampler r(48000, 16000);
    std::vector<float> out;
    float one = 0.5f;
    EXPECT_THROW(r.process(&one, 1, nullptr), std::invalid_argument);
    EXPECT_THROW(r.process(nullptr, 1, &out), std::invalid_argument);
    EXPECT_NO_THROW(r.process(nullptr, 0, &out));
    EXPECT_THROW(r.finish(nullptr), std::invalid_argument);
}

TEST(Pcm16Resampler, SaturatesSymmetricallyAndRefusesOddChunks) {
    Pcm16Resampler same(16000, 16000);
    std::vector<uint8_t> out;
    const uint8_t odd[3] = {1, 2, 3};
    try {
        same.process(odd, 3, &out);
        FAIL();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "signed 16-bit PCM chunk has an odd byte count");
    }
    EXPECT_THROW(same.process(odd, 2, nullptr), std::invalid_argument);
    EXPECT_THROW(same.process(nullptr, 2, &out), std::invalid_argument);

    // Samples are read as v / 32768 and written as round(x * 32767), ties to
    // even; full-scale negative input (-32768) comes back as -32767.
    const uint8_t pcm[] = {0x00, 0x80, 0xff, 0x7f, 0x00, 0x40, 0x01, 0x00};
    same.process(pcm, sizeof pcm, &out);
    same.finish(&out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x01, 0x80, 0xfe, 0x7f, 0x00, 0x40, 0x01, 0x00}));

    // A full-scale square wave overshoots when its rate doubles: the peaks
    // saturate at +-32767 and never wrap or reach -32768.
    std::vector<uint8_t> square;
    for (int i = 0; i < 400; ++i) {
        const uint16_t v = (i / 20) % 2 ? 0x8000 : 0x7fff;
        square.push_back(static_cast<uint8_t>(v & 0xff));
        square.push_back(static_cast<uint8_t>(v >> 8));
    }
    Pcm16Resampler up(8000, 16000);
    std::vector<uint8_t> upsampled;
    up.process(square.data(), square.size(), &upsampled);
    up.finish(&upsampled);
    int saturated_high = 0, saturated_low = 0;
    for (size_t i = 0; i < upsampled.size(); i += 2) {
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(upsampled[i] | (upsampled[i + 1] << 8)));
        EXPECT_NE(v, -32768);
        saturated_high += v == 32767;
        saturated_low += v == -32767;
    }
    EXPECT_GT(saturated_high, 0);
    EXPECT_GT(saturated_low, 0);
}

TEST(Pcm16Resampler, ChunkedBytesMatchOneCall) {
    const auto x = noise(5000, 10);
    std::vector<uint8_t> bytes;
    for (const float v : x) {
        const auto s = static_cast<uint16_t>(static_cast<int16_t>(v * 32767.0f));
        bytes.push_back(static_cast<uint8_t>(s & 0xff));
        bytes.push_back(static_cast<uint8_t>(s >> 8));
    }
    std::vector<uint8_t> whole, chunked;
    Pcm16Resampler one(44100, 16000), many(44100, 16000);
    one.process(bytes.data(), bytes.size(), &whole);
    one.finish(&whole);
    for (size_t pos = 0; pos < bytes.size(); pos += 98) many.process(bytes.data() + pos, std::min<size_t>(98, bytes.size() - pos), &chunked);
    many.finish(&chunked);
    EXPECT_EQ(whole.size(), 2u * ((5000u * 16000 + 22050) / 44100));
    EXPECT_EQ(whole, chunked);
}

}  // namespace
