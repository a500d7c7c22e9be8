// The log-mel front-end: features against an independent numpy reference,
// the frame-count rules, the streaming rule, the filterbank swap and the
// WAV reader (including headers that lie about their size).
#include "asr/features/fe.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tessaro::asr::MelSpecConfig;
using tessaro::asr::MelSpectrogramExtractor;
using tessaro::asr::produce_new_mel_frames;
using tessaro::asr::read_wav_mono_16k;

constexpr float kLogGuardValue = -16.635532f;  // ln(2^-24)

// Reads raw floats in the machine's byte order. A file that cannot be opened gives an empty
// vector, which the size checks of the caller catch, and up to three trailing bytes are dropped.
std::vector<float> read_f32(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

// One line of the manifest. The normalize flag here is the argument given to compute and is
// separate from the one inside config.
struct ReferenceCase {
    std::string name;
    MelSpecConfig config;
    bool center = false, normalize = false;
    size_t n_samples = 0;
    int32_t n_frames = 0;
};

class MelReference : public testing::Test {
protected:
    // Runs once, before the first test of the suite. The script writes the manifest, signals and
    // expected features into the scratch folder, and a non-zero exit fails the suite. The single
    // quotes keep paths with spaces in one piece.
    static void SetUpTestSuite() {
        dir_ = engine_test::scratch_dir("mel_reference");
        const auto script = engine_test::source_dir() / "engine/tests/reference/mel_reference.py";
        const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + dir_.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static std::vector<ReferenceCase> cases() {
        std::vector<ReferenceCase> list;
        std::ifstream in(dir_ / "manifest.txt");
        std::string line;
        // A blank line would add a case with no name and so upset the count that the test checks.
        while (std::getline(in, line)) {
            std::istringstream f(line);
            ReferenceCase c;
            MelSpecConfig &m = c.config;
            int normalize = 0, center_window = 0, periodic = 0, mask = 0, center = 0, norm_call = 0;
            // The order of these reads is the column order of the manifest, so the two have to
            // change together.
            f >> c.name >> m.sample_rate >> m.n_fft >> m.n_mels >> m.window_size >> m.window_stride >> m.preemph >>
                normalize >> m.f_min >> m.f_max >> center_window >> periodic >> mask >> center >> norm_call >>
                c.n_samples >> c.n_frames;
            m.normalize = normalize, m.center_window = center_window, m.hann_periodic = periodic;
            m.mask_invalid_frames = mask;
            c.center = center, c.normalize = norm_call;
            list.push_back(c);
        }
        return list;
    }

    static inline std::filesystem::path dir_;
};

TEST_F(MelReference, FeaturesOfSeveralSignalsMatchTheNumpyReference) {
    const auto list = cases();
    // A fixed count, because a missing or shortened manifest would otherwise pass with fewer
    // comparisons or none.
    ASSERT_EQ(list.size(), 5u);
    for (const auto &c : list) {
        SCOPED_TRACE(c.name);
        const auto signal = read_f32(dir_ / (c.name + ".signal.f32"));
        const auto expected = read_f32(dir_ / (c.name + ".mel.f32"));
        // Ties the signal file to the manifest, so a truncated file is reported here and not as a
        // feature mismatch.
        ASSERT_EQ(signal.size(), c.n_samples);

        MelSpectrogramExtractor fe(c.config);
        std::vector<float> out;
        // Starts at a value no frame count can have, so a compute that fails to set it is noticed.
        int32_t n_frames = -1;
        fe.compute(signal.data(), signal.size(), out, n_frames, c.center, c.normalize);
        ASSERT_EQ(n_frames, c.n_frames);
        ASSERT_EQ(out.size(), expected.size());

        const std::string kind = c.normalize ? "mel_normalized" : "mel_log";
        const double tol = engine_test::tolerance(kind + "_max_abs");
        const double mean_tol = engine_test::tolerance(kind + "_mean_abs");
        double worst = 0, total = 0;
        size_t worst_at = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            const double diff = std::fabs(double(out[i]) - expected[i]);
            total += diff;
            // The comma keeps both assignments under the if, so the index always belongs to the
            // worst value.
            if (diff > worst) worst = diff, worst_at = i;
        }
        const size_t n_mels = static_cast<size_t>(c.config.n_mels);
        // Features are stored frame by frame, so the index splits by division: with 80 bands, 8045
        // is frame 100, band 45.
        EXPECT_LE(worst, tol) << "frame " << worst_at / n_mels << " band " << worst_at % n_mels << ": "
                              << out[worst_at] << " vs " << expected[worst_at];
        EXPECT_LE(total / double(out.size()), mean_tol);
    }
}

// Fixed seeds make the samples repeatable, which the exact comparisons below need only in the
// sense that both sides read the same vector.
std::vector<float> test_signal(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = 0.4f * std::sin(0.06f * static_cast<float>(i)) * std::sin(0.0005f * static_cast<float>(i)) + noise(rng);
    return x;
}

TEST(MelFrontEnd, FrameCountsValidRowsAndSilenceFollowTheRules) {
    struct Case {
        size_t n;
        bool center, normalize;
        int32_t frames;
        const char *what;
    };
    // Centred input gets 256 samples on both sides, so 16000 gives (16512 - 512) / 160 + 1 = 101
    // frames. Uncentred input gets 256 in all: 255 samples make 511, one short of a frame, and 256
    // make exactly 512.
    const Case cases[] = {
        {16000, true, false, 101, "one second centred"},
        {0, true, false, 1, "empty input centred: one frame of pure guard"},
        {0, false, false, 0, "empty input uncentred: no frames"},
        {159, true, true, 1, "under one hop: one frame, nothing valid"},
        {255, false, false, 0, "uncentred, padded length one short of n_fft"},
        {256, false, false, 1, "uncentred, padded length exactly n_fft"},
    };
    MelSpectrogramExtractor fe(MelSpecConfig{});
    const auto signal = test_signal(16000, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Stale contents on purpose: the case with no frames must clear them, not just report
        // zero.
        std::vector<float> out{1.0f, 2.0f};
        int32_t n_frames = -1;
        fe.compute(signal.data(), c.n, out, n_frames, c.center, c.normalize);
        EXPECT_EQ(n_frames, c.frames);
        EXPECT_EQ(out.size(), static_cast<size_t>(c.frames) * 80);
    }

    std::vector<float> out;
    int32_t n_frames = 0;
    fe.compute(nullptr, 0, out, n_frames, true, false);
    for (const float v : out) EXPECT_NEAR(v, kLogGuardValue, 1e-5f);
    // With no valid row there is nothing to take a mean from, and the result must be zeros, not
    // the guard value or NaN.
    fe.compute(nullptr, 0, out, n_frames, true, true);
    for (const float v : out) EXPECT_EQ(v, 0.0f);
    // A row is valid for each whole hop of input, and 159 / 160 is 0, so the one frame is zeroed
    // as well.
    fe.compute(signal.data(), 159, out, n_frames, true, true);
    for (const float v : out) EXPECT_EQ(v, 0.0f);

    // 100 valid rows of 101: with normalisation the last row is zero, and
    // each band of the valid rows has mean 0 and unit deviation.
    fe.compute(signal.data(), 16000, out, n_frames, true, true);
    ASSERT_EQ(n_frames, 101);
    for (int m = 0; m < 80; ++m) EXPECT_EQ(out[100 * 80 + m], 0.0f);
    // The first, a middle and the last band stand for all 80.
    for (int m : {0, 40, 79}) {
        double sum = 0, sq = 0;
        for (int t = 0; t < 100; ++t) sum += out[t * 80 + m], sq += double(out[t * 80 + m]) * out[t * 80 + m];
        EXPECT_NEAR(sum / 100, 0.0, 1e-4);
        // The deviation divides by 99, one less than the number of valid rows. Had the features
        // been scaled with a divisor of 100, this would come out near 1.005 and miss the limit of
        // 0.001.
        EXPECT_NEAR(std::sqrt((sq - sum * sum / 100) / 99), 1.0, 1e-3);
    }
}

TEST(MelFrontEnd, MaskInvalidFramesZeroesRowsPastTheLastWholeHop) {
    MelSpecConfig config;
    config.mask_invalid_frames = true;
    MelSpectrogramExtractor fe(config);
    const auto signal = test_signal(1000, 2);
    std::vector<float> out;
    int32_t n_frames = 0;
    // Normalisation is off, so the zeros can only come from the mask.
    fe.compute(signal.data(), signal.size(), out, n_frames, true, false);
    ASSERT_EQ(n_frames, 7);  // (256 + 1000 + 256 - 512) / 160 + 1
    // 1000 samples hold six whole hops, so rows 0 to 5 are valid and row 6 must be zero. The
    // equality works both ways: a zero in a valid row fails too.
    for (int t = 0; t < 7; ++t)
        for (int m = 0; m < 80; ++m)
            EXPECT_EQ(out[t * 80 + m] == 0.0f, t == 6) << t << " " << m;
}

TEST(MelFrontEnd, WindowSitsAtTheStartOrInTheMiddleOfTheFftFrame) {
    // A lone sample inside the window's reach gives energy; outside it the
    // frame is pure guard. The periodic Hann window is 0 at its first value.
    struct Case {
        bool center_window;
        size_t position;
        bool energy;
    };
    // The window is 400 samples long. At the start it covers 0 to 399; in the middle it is shifted
    // by (512 - 400) / 2 = 56 and covers 56 to 455. Position 56 itself would show nothing, as the
    // window is 0 there.
    const Case cases[] = {
        {false, 1, true},  {false, 399, true}, {false, 400, false}, {false, 511, false},
        {true, 55, false}, {true, 57, true},   {true, 455, true},   {true, 456, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "center_window=" << c.center_window << " position=" << c.position);
        MelSpecConfig config;
        // Pre-emphasis would carry part of the lone sample into the next position and blur the
        // edge being tested.
        config.preemph = 0.0f;
        config.center_window = c.center_window;
        MelSpectrogramExtractor fe(config);
        std::vector<float> x(512, 0.0f);
        x[c.position] = 1.0f;
        std::vector<float> out;
        int32_t n_frames = 0;
        fe.compute(x.data(), x.size(), out, n_frames, false, false);
        ASSERT_GE(n_frames, 1);
        const std::vector<float> zeros(512, 0.0f);
        std::vector<float> silent;
        fe.compute(zeros.data(), zeros.size(), silent, n_frames, false, false);
        // Only the first row counts. The next one starts 160 samples later, where position 400
        // falls at 240, inside the window, and would show energy.
        const bool any_energy = !std::equal(silent.begin(), silent.begin() + 80, out.begin());
        EXPECT_EQ(any_energy, c.energy);
    }
}

TEST(MelFrontEnd, ConfigurationsItCannotComputeAreRefused) {
    MelSpecConfig not_power_of_two;
    not_power_of_two.n_fft = 500;
    try {
        MelSpectrogramExtractor fe(not_power_of_two);
        // Makes the test fail when the constructor accepts the size.
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "n_fft must be power of 2 for this FE");
    }
    MelSpecConfig long_window;
    long_window.window_size = 0.05f;  // 800 samples in a 512-sample frame
    // The braces matter: with parentheses the statement would declare a new variable named
    // long_window instead of passing the config.
    EXPECT_THROW(MelSpectrogramExtractor{long_window}, std::invalid_argument);
    MelSpecConfig no_bands;
    no_bands.n_mels = 0;
    EXPECT_THROW(MelSpectrogramExtractor{no_bands}, std::invalid_argument);
    MelSpecConfig no_hop;
    no_hop.window_stride = 0.0f;
    EXPECT_THROW(MelSpectrogramExtractor{no_hop}, std::invalid_argument);
}

TEST(MelFrontEnd, SetMelBasisChecksItsShapeAndKeepsTheOldBankOnMismatch) {
    MelSpectrogramExtractor fe(MelSpecConfig{});
    const auto signal = test_signal(4000, 3);
    std::vector<float> before, after;
    int32_t n_frames = 0;
    fe.compute(signal.data(), signal.size(), before, n_frames, true, false);

    // All zeros, so if the refused call stored it anyway, the features computed afterwards would
    // change.
    std::vector<float> bank(80 * 257, 0.0f);
    try {
        fe.set_mel_basis(bank.data(), 257, 80);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "MelSpectrogramExtractor::set_mel_basis: shape mismatch - got (257, 80), expected (80, 257)");
    }
    fe.compute(signal.data(), signal.size(), after, n_frames, true, false);
    // Exact equality is right here, since the same input goes through the same bank twice.
    EXPECT_EQ(before, after);

    // A bank that picks bin m alone for band m.
    for (int m = 0; m < 80; ++m) bank[m * 257 + m] = 1.0f;
    // The bank is stored band by band, 257 bins each, so band 2 has its single one at 2 * 257 + 2
    // = 516.
    fe.set_mel_basis(bank.data(), 80, 257);
    fe.compute(signal.data(), signal.size(), after, n_frames, true, false);
    // Shows that the new bank is really used by compute, which the getter alone would not prove.
    EXPECT_NE(before, after);
    EXPECT_EQ(fe.get_mel_basis(), bank);
}

// Feeds one signal in uneven chunks and collects the frames each chunk completes. The joined rows
// must equal the offline rows, both when the whole signal stays in the buffer and when used
// samples are dropped.
TEST(MelStreaming, NewFramesEqualTheOfflineRowsWhateverTheChunking) {
    for (const bool trim : {false, true}) {
        for (const bool center_window : {false, true}) {
            SCOPED_TRACE(testing::Message() << "trim=" << trim << " center_window=" << center_window);
            MelSpecConfig config;
            config.center_window = center_window;
            MelSpectrogramExtractor fe(config);
            const auto signal = test_signal(12345, 4);
            std::vector<float> offline;
            int32_t offline_frames = 0;
            // Normalisation stays off because its mean and deviation depend on the whole signal,
            // which a stream has not seen yet.
            fe.compute(signal.data(), signal.size(), offline, offline_frames, true, false);

            std::vector<float> buffer, streamed, chunk_out;
            // Position in the whole signal of the first sample in the buffer. It must move forward
            // by exactly the number of samples erased.
            uint64_t buffer_start = 0;
            int64_t next_frame = 0;
            // Sizes on both sides of the 160-sample hop, one just under the 512-sample frame, and
            // a large one that completes many frames at once.
            const size_t chunks[] = {1, 100, 159, 160, 161, 511, 1024, 3000};
            size_t pos = 0, i = 0;
            while (pos < signal.size()) {
                // The sizes repeat in a cycle, and the last chunk is cut to what is left: two full
                // cycles take 10232 samples, and the third ends with 1021 instead of 1024.
                const size_t take = std::min(chunks[i++ % std::size(chunks)], signal.size() - pos);
                buffer.insert(buffer.end(), signal.begin() + pos, signal.begin() + pos + take);
                pos += take;
                // Returns how many frames are new and leaves only those rows in chunk_out, so the
                // caller has to advance next_frame itself.
                const int32_t got = produce_new_mel_frames(fe, buffer, buffer_start, next_frame, chunk_out);
                ASSERT_EQ(chunk_out.size(), static_cast<size_t>(got) * 80);
                streamed.insert(streamed.end(), chunk_out.begin(), chunk_out.end());
                next_frame += got;
                // Frame t is centred on sample 160t and starts 256 before it, so frame 10 needs
                // the signal from sample 1344 on.
                const int64_t keep_from = next_frame * 160 - 256;
                // The comparison is signed because keep_from is negative for frames 0 and 1, at
                // -256 and -96. As an unsigned number it would look huge and the erase would run
                // past the buffer.
                if (trim && keep_from > static_cast<int64_t>(buffer_start)) {
                    buffer.erase(buffer.begin(), buffer.begin() + (keep_from - static_cast<int64_t>(buffer_start)));
                    buffer_start = static_cast<uint64_t>(keep_from);
                }
            }
            // Frames whose window ends by the last sample: (12345 - 256) / 160 + 1.
            EXPECT_EQ(next_frame, 76);
            // The offline run has 12345 / 160 + 1 = 78 rows. The last two reach past the final
            // sample into the padding, so the stream does not produce them.
            ASSERT_LE(streamed.size(), offline.size());
            // Bit for bit, with no tolerance: chunking and trimming must not change the
            // arithmetic.
            EXPECT_TRUE(std::equal(streamed.begin(), streamed.end(), offline.begin()));
        }
    }
}

TEST(MelStreaming, CountsFramesTheBufferCompletes) {
    MelSpectrogramExtractor fe(MelSpecConfig{});
    const std::vector<float> buffer = test_signal(8000, 5);
    std::vector<float> out;
    // (8000 - 256) / 160 + 1 = 49 frames have all their samples. Frame 49 would need 49 * 160 +
    // 256 = 8096.
    EXPECT_EQ(produce_new_mel_frames(fe, buffer, 0, 0, out), 49);
    EXPECT_EQ(out.size(), 49u * 80);
    EXPECT_EQ(produce_new_mel_frames(fe, buffer, 0, 49, out), 0);
    // The vector held 49 rows from the call before, so a call with nothing new must clear it.
    EXPECT_TRUE(out.empty());
    // A negative frame index yields no frames and does not throw.
    EXPECT_EQ(produce_new_mel_frames(fe, buffer, 0, -3, out), 0);
    const std::vector<float> short_buffer(200, 0.1f);
    EXPECT_EQ(produce_new_mel_frames(fe, short_buffer, 0, 0, out), 0);  // frame 0 needs 256 samples
    // A buffer that no longer holds what the next frame needs is refused, not misread.
    EXPECT_THROW(produce_new_mel_frames(fe, buffer, 4000, 10, out), std::invalid_argument);
    // Frame 0 reads from the very first sample, so a buffer that starts at 100 is already too
    // late. In the call above, frame 10 starts at 1344, long before 4000.
    EXPECT_THROW(produce_new_mel_frames(fe, buffer, 100, 0, out), std::invalid_argument);
}

// --- WAV reader -----------------------------------------------------------

void put_u16(std::string &s, uint32_t v) {
    // Low byte first, the order RIFF files use; bits above the sixteenth are dropped.
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Low half first, so 0x00010002 is written as 02 00 01 00.
void put_u32(std::string &s, uint32_t v) {
    put_u16(s, v & 0xffff);
    put_u16(s, v >> 16);
}

// Builds a whole WAV file in memory. The claimed data size is separate from the data so that a
// test can make the two disagree, and the extra chunk goes before the format chunk, where the
// reader has to step over it.
std::string wav_bytes(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const std::string &data,
                      uint32_t claimed_data_size, const std::string &extra_chunk = {}) {
    std::string s = "RIFF";
    // The RIFF size stays 0 in every file, so the tests that read successfully also show that the
    // reader does not rely on it.
    put_u32(s, 0);
    s += "WAVE";
    s += extra_chunk;
    s += "fmt ";
    // The format chunk's body is 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes.
    put_u32(s, 16);
    put_u16(s, tag);
    put_u16(s, channels);
    put_u32(s, rate);
    put_u32(s, rate * channels * bits / 8);
    put_u16(s, static_cast<uint16_t>(channels * bits / 8));
    put_u16(s, bits);
    s += "data";
    put_u32(s, claimed_data_size);
    s += data;
    return s;
}

std::string write_file(const std::string &name, const std::string &bytes) {
    const auto path = engine_test::scratch_dir("wav_reader") / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller opens the path for reading.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

std::string pcm16(std::initializer_list<int16_t> values) {
    std::string s;
    // The cast keeps the two's complement bits: -2 becomes 0xFFFE and is written as FE FF.
    for (const int16_t v : values) put_u16(s, static_cast<uint16_t>(v));
    return s;
}

TEST(WavReader, ReadsPcm16AndFloatMixingChannelsDown) {
    std::vector<float> out;
    int32_t rate = 0;
    // Three frames of two channels, 12 bytes. The first pair shows that channels are averaged as
    // integers before scaling: averaging floats would give -0.5 / 32768, not 0.
    const auto stereo = pcm16({1, -2, 16384, 16384, -32768, -32768});
    ASSERT_TRUE(read_wav_mono_16k(write_file("stereo.wav", wav_bytes(1, 2, 16000, 16, stereo, 12)), out, rate));
    EXPECT_EQ(rate, 16000);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f, -1.0f}));  // trunc(-1/2) = 0

    std::string floats(12, '\0');
    const float values[] = {0.25f, -0.5f, 0.75f};
    std::memcpy(floats.data(), values, 12);
    // A chunk with a four-byte body that the reader must skip. The explicit length is needed
    // because the size field contains zero bytes, which would end a plain literal early.
    const auto extra = std::string("LIST") + std::string("\x04\0\0\0", 4) + "abcd";
    ASSERT_TRUE(read_wav_mono_16k(write_file("float.wav", wav_bytes(3, 1, 44100, 32, floats, 12, extra)), out, rate));
    EXPECT_EQ(rate, 44100);  // reported, not converted
    EXPECT_EQ(out, (std::vector<float>{0.25f, -0.5f, 0.75f}));
}

TEST(WavReader, RefusesWhatItCannotRead) {
    struct Case {
        const char *name;
        std::string bytes;
    };
    // Covers sample formats, a channel count of zero and broken starts. The RIFX entry is
    // otherwise a well-formed file with one sample: substr(4) removes its own tag.
    const Case cases[] = {
        {"24bit.wav", wav_bytes(1, 1, 16000, 24, std::string(6, '\0'), 6)},
        {"pcm32.wav", wav_bytes(1, 1, 16000, 32, std::string(8, '\0'), 8)},
        {"float16.wav", wav_bytes(3, 1, 16000, 16, std::string(4, '\0'), 4)},
        {"alaw.wav", wav_bytes(6, 1, 16000, 8, std::string(4, '\0'), 4)},
        {"nochannels.wav", wav_bytes(1, 0, 16000, 16, std::string(4, '\0'), 4)},
        {"notriff.wav", "RIFX" + wav_bytes(1, 1, 16000, 16, pcm16({1}), 2).substr(4)},
        {"short.wav", "RIFF"},
        {"empty.wav", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A marker value: a refused file must leave the caller's samples as they were.
        std::vector<float> out{7.0f};
        int32_t rate = 5;
        EXPECT_FALSE(read_wav_mono_16k(write_file(c.name, c.bytes), out, rate));
        EXPECT_EQ(out, std::vector<float>{7.0f});
    }
    std::vector<float> out;
    int32_t rate = 0;
    // A path that cannot be opened is reported by the return value, like a bad file.
    EXPECT_FALSE(read_wav_mono_16k("/nonexistent/file.wav", out, rate));
}

TEST(WavReader, HeaderClaimingGigabytesReadsOnlyWhatTheFileHolds) {
    // A data chunk that claims 4 GiB but holds four samples: the reader must
    // neither allocate the claim nor invent samples for it.
    std::vector<float> out;
    int32_t rate = 0;
    const auto path = write_file("liar.wav", wav_bytes(1, 1, 16000, 16, pcm16({100, 200, 300, 400}), 0xFFFFFFF0u));
    ASSERT_TRUE(read_wav_mono_16k(path, out, rate));
    EXPECT_EQ(out.size(), 4u);
    // Checks the last sample, so the tail of the data was read and not just counted.
    EXPECT_FLOAT_EQ(out[3], 400.0f / 32768.0f);

    // The same lie in a chunk before the data ends the scan without a read.
    const auto huge_extra = std::string("junk") + std::string("\xf0\xff\xff\xff", 4);
    const auto path2 =
        write_file("liar2.wav", wav_bytes(1, 1, 16000, 16, pcm16({1, 2}), 4, huge_extra));
    // The chunk starts at byte 12 and its body at 20. Added in 32 bits, 20 + 0xFFFFFFF0 would wrap
    // round to 4 and send the scan backwards. The format chunk comes later and is never reached.
    EXPECT_FALSE(read_wav_mono_16k(path2, out, rate));
}

}  // namespace

namespace {

// Runs in a child process started by the test below, so that the timing
// switch, read once per process, is seen from the start.
TEST(MelTiming, DISABLED_ChildComputesTwice) {
    // The DISABLED_ prefix keeps this out of normal runs; the parent asks for it by name.
    MelSpectrogramExtractor fe(MelSpecConfig{});
    const auto x = test_signal(1600, 6);
    std::vector<float> out;
    int32_t n_frames = 0;
    fe.compute(x.data(), x.size(), out, n_frames, true, true);
    // No samples and no frames: even a call with nothing to do must print its line.
    fe.compute(x.data(), 0, out, n_frames, false, false);
}

TEST(MelTiming, TimingSwitchPrintsOneLinePerCompute) {
    // The pid is written out because /proc/self would be resolved in the shell that popen starts.
    // The filter names only the child test, so the child does not start another one. Error output
    // is merged because popen reads standard output alone.
    const std::string command = "TESSARO_TIMING=1 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=MelTiming.DISABLED_ChildComputesTwice "
                                "--gtest_also_run_disabled_tests 2>&1";
    FILE *child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, child) != nullptr) output += buffer;
    // Waits for the child after its output has been read to the end; the status is 0 only if the
    // child's own test passed.
    ASSERT_EQ(pclose(child), 0) << output;
    // 1600 samples centred give 1600 / 160 + 1 = 11 frames.
    EXPECT_NE(output.find("[timing] fe path=cpu n_samples=1600 n_frames=11 = "), std::string::npos) << output;
    EXPECT_NE(output.find("[timing] fe path=cpu n_samples=0 n_frames=0 = "), std::string::npos) << output;
}

}  // namespace
