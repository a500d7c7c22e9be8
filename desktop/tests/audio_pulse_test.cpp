// Real audio through a private PulseAudio: a take captured from the null
// sink's monitor while speech plays, a chime played into the sink, and the
// ALSA host's byte handling through the ALSA file plugin.
#include "audio/capture.h"
#include "audio/cue.h"
#include "audio/fake_host.h"
#include "audio/pulse_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <random>

namespace {

using namespace audio::capture;
using namespace audio::testing;
using namespace std::chrono_literals;

// Reads raw 32-bit floats in the machine's own byte order. A trailing partial sample is dropped:
// 10 bytes give two floats. A file that cannot be opened gives an empty vector.
std::vector<float> read_f32(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(bytes.size() / sizeof(float));
    // Copying the bytes avoids reading a char buffer through a float pointer, which alignment and
    // aliasing rules forbid.
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// Sums in double, so that adding up many thousands of small float products does not lose
// precision.
double dot(const float *a, const float *b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * b[i];
    return sum;
}

// One root-mean-square value per full frame; an incomplete last frame is left out, so 400 samples
// with a frame of 160 give two values.
std::vector<double> envelope(const std::vector<float> &x, std::size_t frame) {
    std::vector<double> out;
    for (std::size_t i = 0; i + frame <= x.size(); i += frame) out.push_back(std::sqrt(dot(&x[i], &x[i], frame) / frame));
    return out;
}

// Where `reference` sits inside `captured`: coarse on 10 ms envelopes, then
// sample-exact around it.
std::size_t locate(const std::vector<float> &captured, const std::vector<float> &reference) {
    // 160 samples are 10 ms at 16 kHz, so both inputs must have that rate.
    const std::size_t frame = 160;
    const auto ce = envelope(captured, frame), re = envelope(reference, frame);
    std::size_t best_frame = 0;
    // Envelope values are never negative, so the first lag always replaces this start value.
    double best = -1;
    for (std::size_t lag = 0; lag + re.size() <= ce.size(); ++lag) {
        double s = 0;
        for (std::size_t i = 0; i < re.size(); ++i) s += ce[lag + i] * re[i];
        if (s > best) best = s, best_frame = lag;
    }
    std::size_t best_lag = best_frame * frame;
    // Products of raw samples can sum to a negative value, so the second search needs a far lower
    // start than the first.
    best = -1e300;
    // The lag is unsigned, so subtracting two frames near the start would wrap round to a huge
    // number; the search then begins at 0.
    const std::size_t lo = best_lag > 2 * frame ? best_lag - 2 * frame : 0;
    // Tries each sample from two frames before to two frames after the coarse hit (320 samples
    // each way) and stops where the reference would run past the end of the capture.
    for (std::size_t lag = lo; lag <= best_lag + 2 * frame && lag + reference.size() <= captured.size(); ++lag) {
        const double s = dot(&captured[lag], reference.data(), reference.size());
        // From here `best_frame` holds a lag in samples, no longer a frame number; that is the
        // value returned.
        if (s > best) best = s, best_frame = lag;
    }
    return best_frame;
}

// Waits until the take holds `seconds` more of captured sound: the monitor
// is paced by the sound server, so this waits on the audio itself.
void wait_for_captured(AudioCapture &capture, float seconds) {
    // The target is relative to what the take already holds, so repeated calls each ask for that
    // much new sound.
    const float target = capture.duration_seconds() + seconds;
    const auto until = std::chrono::steady_clock::now() + 30s;  // ends a broken run only
    while (capture.duration_seconds() < target && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    // Tells the two ways out of the loop apart: the target was reached, or the time ran out.
    // gtest's ASSERT macros need a function returning void, so the helper reports this way and not
    // by a result.
    ASSERT_GE(capture.duration_seconds(), target) << "the monitor stopped delivering";
}

// Returns the first device with exactly this name. Null covers both a failed listing and a missing
// name, so callers must check it before use.
std::shared_ptr<platform::audio::Device> find_device(platform::audio::Host &host, const std::string &name) {
    auto devices = host.devices();
    if (!devices) return nullptr;
    for (auto &d : *devices)
        if (d->name() == name) return d;
    return nullptr;
}

// A null sink's monitor starts delivering about a second after the stream
// opens; the program opens its stream at start-up, so a take never sees that.
void wait_until_delivering(AudioCapture &capture) {
    const auto until = std::chrono::steady_clock::now() + 30s;  // ends a broken run only
    while (capture.ticks_since_start() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_GE(capture.ticks_since_start(), 3u) << "the monitor never delivered";
}

// Each test gets a scratch folder and its own sound server. The ALSA configuration must be
// complete before the server object is made, because it is handed over there.
class AudioPulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = scratch_folder("pulse");
        const auto raw = scratch / "in.raw";
        // Both devices are file plugins over the null device: what is recorded from quillory_in
        // comes out of in.raw, and what is played to quillory_out lands in out.raw. The hints make
        // them appear when devices are listed, and find_device can only find listed names.
        alsa_config = "pcm.quillory_in {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n infile \"" +
                      raw.string() + "\"\n format \"raw\"\n hint { show on description \"test input\" }\n}\n" +
                      "pcm.quillory_out {\n type file\n slave.pcm \"null\"\n file \"" + (scratch / "out.raw").string() +
                      "\"\n format \"raw\"\n hint { show on description \"test output\" }\n}\n";
        pulse = std::make_unique<PrivatePulse>(scratch, alsa_config);
        ASSERT_TRUE(pulse->ready()) << "private PulseAudio did not start";
        audio::set_audio_host(nullptr);
        arm_capture_deadline(std::chrono::steady_clock::now() + 120s);
    }
    // Runs after a failed ASSERT too, so the server does not outlive its test; resetting an empty
    // pointer does nothing.
    void TearDown() override { pulse.reset(); }

    std::filesystem::path scratch;
    std::string alsa_config;
    std::unique_ptr<PrivatePulse> pulse;
};

// The same speech takes two ways: sox converts it straight to 16 kHz mono floats as the reference,
// and paplay sends it through the sound server to be captured. The capture is then aligned with
// the reference and compared in shape and loudness.
TEST_F(AudioPulseTest, ATakeFromTheSinkMonitorHoldsThePlayedSpeechAt16kHzMono) {
    const auto wav = scratch / "speech.wav";
    const auto ref = scratch / "ref.raw";
    // The && makes the exit status cover both programs, so a failed synthesis cannot leave the
    // conversion looking successful.
    ASSERT_EQ(run_shell("espeak-ng -s 190 -w '" + wav.string() + "' 'quillory records this sentence' && sox '" +
                        wav.string() + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + ref.string() + "'"),
              0);
    const auto reference = read_f32(ref);
    // At least half a second of reference; a nearly empty one would make the correlation below
    // meaningless.
    ASSERT_GT(reference.size(), 8'000u);

    auto built = AudioCapture::new_excluding(std::nullopt, std::nullopt);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    auto capture = std::move(*built);
    wait_until_delivering(*capture);
    auto app = std::make_shared<RecordingApp>();
    capture->set_app_handle(app);
    ASSERT_TRUE(capture->start_with_intake(true).has_value());
    // Some sound before and after the speech leaves room for it to sit inside the take: the
    // monitor may still be delivering the end when paplay returns.
    wait_for_captured(*capture, 0.15f);
    ASSERT_EQ(run_shell("paplay '" + wav.string() + "'"), 0);
    wait_for_captured(*capture, 0.25f);
    capture->pause();
    const auto captured = capture->take_buffer();
    // `locate` needs a capture at least as long as the reference, or there is no lag to try.
    ASSERT_GT(captured.size(), reference.size());
    // Written as raw floats of 4 bytes each, the same layout as ref.raw.
    std::ofstream(scratch / "captured.raw", std::ios::binary)
        .write(reinterpret_cast<const char *>(captured.data()), static_cast<std::streamsize>(captured.size() * 4));

    const std::size_t lag = locate(captured, reference);
    const float *seg = &captured[lag];
    // Normalised correlation is 1.0 for the same shape at any volume. A copy at half volume would
    // still score 1.0 here, so the gain check below is what catches it with 0.5.
    const double cc = dot(seg, reference.data(), reference.size()) /
                      std::sqrt(dot(seg, seg, reference.size()) * dot(reference.data(), reference.data(), reference.size()));
    const double gain = std::sqrt(dot(seg, seg, reference.size()) / dot(reference.data(), reference.data(), reference.size()));
    EXPECT_GT(cc, 0.97) << "device " << capture->device_name() << " lag " << lag;
    EXPECT_NEAR(gain, 1.0, 0.1);

    const auto levels = app->payloads("audio-levels");
    EXPECT_GT(levels.size(), 10u);
    // Every level has a floor of 0.15, silence included, so values in range alone do not prove
    // that sound arrived; `heard` does that.
    for (const auto &payload : levels)
        for (const auto &v : payload["levels"]) {
            EXPECT_GE(v.get<float>(), 0.15f);
            EXPECT_LE(v.get<float>(), 1.0f);
        }
    const bool heard = std::any_of(levels.begin(), levels.end(), [](auto &p) { return p["levels"][1].template get<float>() > 0.5f; });
    EXPECT_TRUE(heard);
}

// The monitor records what the sink plays, so a take running during the chime shows whether it
// really reached the default output.
TEST_F(AudioPulseTest, AStartChimePlaysIntoTheDefaultOutput) {
    auto built = AudioCapture::new_excluding(std::nullopt, std::nullopt);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    auto capture = std::move(*built);
    wait_until_delivering(*capture);
    ASSERT_TRUE(capture->start_with_intake(true).has_value());
    const auto started = std::chrono::steady_clock::now();
    // The call returns only after playback, so the time around it measures the length of the
    // chime.
    ASSERT_TRUE(audio::cue::play_cue_blocking(audio::cue::CuePhase::Start).has_value());
    const auto took = std::chrono::steady_clock::now() - started;
    wait_for_captured(*capture, 0.2f);
    capture->pause();
    const auto captured = capture->take_buffer();
    float peak = 0;
    std::size_t loud = 0;
    for (float v : captured) {
        peak = std::max(peak, std::fabs(v));
        if (std::fabs(v) > 0.005f) ++loud;
    }
    // Accepts peaks from 0.055 to 0.085, so both a missing chime and one at the wrong volume fail.
    EXPECT_NEAR(peak, 0.07f, 0.015f);
    // 2,000 samples are 125 ms at 16 kHz.
    EXPECT_GT(loud, 2'000u);  // a real chime, not a click
    EXPECT_GE(took, 450ms);  // the sound server buffers a little ahead of real time
    // The player's own watchdog ends a stream 1.06 s after it opened; the
    // bound is far above it so that only a hang fails on a loaded machine.
    EXPECT_LT(took, 10s);
}

// First checks what listing reports and prints, then records the same file once per sample format
// and compares bytes.
TEST_F(AudioPulseTest, AlsaHostDeliversTheDeviceBytesExactly) {
    // 48,000 is a multiple of every frame size used (2, 4 and 8 bytes in stereo), so the
    // comparison ends on a whole frame: 12,000 frames or 0.25 s for I16.
    std::vector<std::uint8_t> bytes(48'000);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (auto &b : bytes) b = static_cast<std::uint8_t>(random());
    std::ofstream(scratch / "in.raw", std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());

    auto host = platform::audio::alsa_host();
    // Listing probes every device; with no JACK server (none runs here) the
    // JACK plugin is no microphone, and nothing but our own log may reach
    // the terminal.
    const auto err_file = scratch / "listing.stderr";
    // Text already buffered must go to the real terminal, not into the file that is searched
    // below.
    std::fflush(stderr);
    // The descriptor itself is redirected, since C libraries write to it directly and replacing a
    // C++ stream buffer would miss that. This copy is what brings the terminal back.
    const int saved_err = ::dup(2);
    const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err_fd, 2);
    auto listed = list_input_devices(*host);
    // Flushed before the descriptor is restored, so that buffered output from the listing still
    // lands in the file.
    std::fflush(stderr);
    ::dup2(saved_err, 2);
    ::close(saved_err);
    ::close(err_fd);
    std::ifstream err_in(err_file);
    // Without the extra parentheses this would be parsed as the declaration of a function.
    const std::string printed((std::istreambuf_iterator<char>(err_in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(printed.find("jack"), std::string::npos) << printed;
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_FALSE(listed->empty());
    EXPECT_TRUE(std::find(listed->begin(), listed->end(), AudioInputDevice{"jack", false}) == listed->end());
    EXPECT_EQ(listed->front(), (AudioInputDevice{"default", true}));
    EXPECT_TRUE(std::find(listed->begin(), listed->end(), AudioInputDevice{"quillory_in", false}) != listed->end());

    // A new stream per format reads the file from its beginning. Comparing bytes and not samples
    // matters for F32, where random bits include NaN, which is unequal even to itself.
    for (const SampleFormat format : {SampleFormat::I16, SampleFormat::U8, SampleFormat::I32, SampleFormat::F32}) {
        platform::audio::StreamConfig config{2, 48'000, format};
        // The callback uses the mutex, buffer and condition by reference, so they are declared
        // before the stream and destroyed after it.
        std::mutex mutex;
        std::vector<std::uint8_t> got;
        std::condition_variable enough;
        auto in = find_device(*host, "quillory_in");
        ASSERT_TRUE(in);
        auto stream = in->build_input_stream(
            config,
            [&](const platform::audio::InputChunk &chunk) {
                EXPECT_EQ(chunk.format, format);
                std::lock_guard lock(mutex);
                const auto *p = static_cast<const std::uint8_t *>(chunk.data);
                // `samples` counts single values over both channels, not frames, so only the size
                // of one sample is multiplied in.
                got.insert(got.end(), p, p + chunk.samples * platform::audio::sample_format_bytes(format));
                if (got.size() >= bytes.size()) enough.notify_all();
            },
            [](const platform::audio::HostError &) {});
        ASSERT_TRUE(stream.has_value()) << stream.error().text();
        ASSERT_TRUE((*stream)->play().has_value());
        {
            std::unique_lock lock(mutex);
            // The predicate is tested under the lock, so bytes that arrived before the wait began
            // are noticed and a spurious wake-up does not end it.
            ASSERT_TRUE(enough.wait_for(lock, 5s, [&] { return got.size() >= bytes.size(); }));
        }
        // The stream goes first, because the lines below use `got` without the lock.
        stream->reset();
        // The last chunk may run past the length of the file, so the surplus is cut off.
        got.resize(bytes.size());
        EXPECT_EQ(got, bytes) << platform::audio::sample_format_name(format);
    }
}

// Plays a stop chime into the file device and compares each stored sample with one converted here.
TEST_F(AudioPulseTest, AChimeIsWrittenInTheDeviceFormat) {
    auto host = platform::audio::alsa_host();
    auto out = find_device(*host, "quillory_out");
    ASSERT_TRUE(out);
    const platform::audio::StreamConfig config{2, 48'000, SampleFormat::I16};
    auto chime = std::make_shared<const std::vector<float>>(
        audio::cue::synthesize_chime(audio::cue::CuePhase::Stop, 48'000.0));
    ASSERT_TRUE(audio::cue::play_chime(*out, config, chime).has_value());

    std::ifstream in(scratch / "out.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::int16_t> written(bytes.size() / 2);
    std::memcpy(written.data(), bytes.data(), written.size() * 2);
    // The chime is mono and the device stereo, so each chime sample takes two values; the device
    // may hold more after them.
    ASSERT_GE(written.size(), chime->size() * 2);
    for (std::size_t i = 0; i < chime->size(); ++i) {
        // 0.5 becomes 16384. 1.0 would become 32768, which does not fit, so it is clamped to
        // 32767; converting an out-of-range float to an integer is undefined. The cast cuts
        // towards zero, so 1.6 becomes 1.
        const auto expected = static_cast<std::int16_t>(std::clamp((*chime)[i] * 32768.0f, -32768.0f, 32767.0f));
        ASSERT_EQ(written[2 * i], expected) << i;
        ASSERT_EQ(written[2 * i + 1], expected) << i;
    }
}

}  // namespace
