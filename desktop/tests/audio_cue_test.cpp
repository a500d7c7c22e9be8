// The recording chimes: their sample layout at the common rates, playback
// in the device's format, and the cue thread's coalescing and stop-chime
// hold-back. Output devices are scripted (there is no sound card); a real
// chime into PulseAudio is in audio_pulse_test.cpp.
#include "audio/cue.h"
#include "audio/fake_host.h"
#include "audio/pulse_fixture.h"
#include "audio/system_mute.h"
#include "platform/log/log.h"
#include "platform/runtime/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>

namespace {

using namespace audio::cue;
using namespace audio::testing;
using namespace std::chrono_literals;

TEST(AudioCueTest, SendBeforeInitIsDroppedWithAWarning) {
    LogCapture logs;
    send(CueRequest::Start);
    EXPECT_EQ(logs.matching("recording-cue: not initialized; cue dropped").size(), 1u);
}

// With no sink of their own, the audio modules' records are the program's:
// its filter, its format and the crash-report mapping all see them.
TEST(AudioCueTest, RecordsGoThroughTheProgramLogAndItsFilter) {
    namespace pl = platform::log;
    std::vector<pl::Record> seen;
    const int id = pl::add_observer([&](const pl::Record &record) { seen.push_back(record); });
    pl::set_filter(pl::Filter::parse("info,quillory_desktop_lib::audio::capture=error"));
    audio::log::write(audio::log::CUE, audio::log::Level::Warn, "recording-cue: heard");
    audio::log::write(audio::log::CAPTURE, audio::log::Level::Warn, "below its module's filter");
    pl::set_filter(pl::Filter::parse(""));
    pl::remove_observer(id);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, audio::log::CUE);
    EXPECT_EQ(seen[0].level, pl::Level::warn);
    EXPECT_EQ(seen[0].message, "recording-cue: heard");
}

TEST(AudioCueTest, ChimeLayoutAt48kHzAnd44_1kHz) {
    struct Case {
        CuePhase phase;
        double rate;
        std::size_t length, attack, second_onset, low_onset, fade;
    };
    const Case cases[] = {
        {CuePhase::Start, 48'000, 26'880, 1'344, 3'360, 0, 1'920},
        {CuePhase::Stop, 48'000, 24'960, 1'344, 3'120, 3'120, 1'920},
        {CuePhase::Start, 44'100, 24'696, 1'235, 3'087, 0, 1'764},
        {CuePhase::Stop, 44'100, 22'932, 1'235, 2'867, 2'867, 1'764},
    };
    for (const auto &c : cases) {
        const auto layout = chime_layout(c.phase, c.rate);
        EXPECT_EQ(layout.length, c.length);
        EXPECT_EQ(layout.attack, c.attack);
        EXPECT_EQ(layout.onsets[0], 0u);
        EXPECT_EQ(layout.onsets[1], c.second_onset);
        EXPECT_EQ(layout.onsets[2], c.low_onset);
        EXPECT_EQ(layout.fade, c.fade);

        const auto chime = synthesize_chime(c.phase, c.rate);
        ASSERT_EQ(chime.size(), c.length);
        EXPECT_EQ(chime.front(), 0.0f);
        float peak = 0;
        for (float v : chime) peak = std::max(peak, std::fabs(v));
        EXPECT_NEAR(peak, 0.07f, 1e-6f);
        // The fade ends on the last sample: one step of the fade from silence.
        EXPECT_LT(std::fabs(chime.back()), 0.07f / static_cast<float>(c.fade) + 1e-6f);
    }
}

TEST(AudioCueTest, PartialsAtOrAboveTheCeilingAreLeftOut) {
    // At 600 Hz the ceiling is 270 Hz: of the start chime only the 146.83 Hz
    // low tone remains, so the chime is that tone alone, normalised and faded.
    const double rate = 600.0;
    const auto chime = synthesize_chime(CuePhase::Start, rate);
    const auto layout = chime_layout(CuePhase::Start, rate);
    std::vector<double> tone(chime.size());
    double peak = 0;
    for (std::size_t j = 0; j < tone.size(); ++j) {
        const double t = static_cast<double>(j) / rate;
        const double w = j < layout.attack ? 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(j) / static_cast<double>(layout.attack)) : 1.0;
        tone[j] = std::exp(-t / 0.08) * w * 0.35 * std::sin(2 * M_PI * 146.83 * t);
        peak = std::max(peak, std::fabs(tone[j]));
    }
    for (std::size_t j = 0; j + layout.fade < tone.size(); ++j)
        ASSERT_NEAR(chime[j], tone[j] * 0.07 / peak, 1e-6) << j;

    // At 300 Hz (ceiling 135 Hz) nothing fits: silence, with a gain of 0.
    const auto silent = synthesize_chime(CuePhase::Stop, 300.0);
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float v) { return v == 0.0f; }));
}

// The cue waits' clock, shared by every test below. It is never destroyed:
// the cue thread may still wait on it while the process ends. It also times
// a stream's give-up, so a chime ends on the fake device's pulls alone, however
// slowly a loaded machine runs its pump.
platform::runtime::ManualClock &cue_clock() {
    static auto *clock = new platform::runtime::ManualClock();
    return *clock;
}

class AudioCuePlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_clock_for_testing(&cue_clock());
        host = std::make_shared<FakeHost>();
        speaker = std::make_shared<FakeDevice>("Speakers");
        speaker->default_output = StreamConfig{2, 48'000, SampleFormat::F32};
        host->output = speaker;
        audio::set_audio_host(host);
    }
    void TearDown() override { audio::set_audio_host(nullptr); }

    std::shared_ptr<FakeHost> host;
    std::shared_ptr<FakeDevice> speaker;
};

TEST_F(AudioCuePlaybackTest, PlayCueBlockingErrorTexts) {
    speaker->default_output = StreamConfig{2, 48'000, SampleFormat::I64};
    EXPECT_EQ(play_cue_blocking(CuePhase::Start).error(), "unsupported output sample format I64");
    speaker->default_output = StreamConfig{2, 48'000, SampleFormat::U64};
    EXPECT_EQ(play_cue_blocking(CuePhase::Stop).error(), "unsupported output sample format U64");
    speaker->default_output = StreamConfig{0, 48'000, SampleFormat::F32};
    EXPECT_EQ(play_cue_blocking(CuePhase::Start).error(), "output device reports zero channels");
    speaker->default_output.reset();
    EXPECT_EQ(play_cue_blocking(CuePhase::Start).error(),
              "default output config: The requested device is no longer available. For example, it has been "
              "unplugged.");
    speaker->default_output = StreamConfig{1, 44'100, SampleFormat::I16};
    speaker->build_error = HostError::backend("busy");
    EXPECT_EQ(play_cue_blocking(CuePhase::Start).error(),
              "build output stream: A backend-specific error has occurred: busy");
    host->output.reset();
    EXPECT_EQ(play_cue_blocking(CuePhase::Start).error(), "no default output device");
    EXPECT_EQ(speaker->output_build_count(), 0u);
}

TEST_F(AudioCuePlaybackTest, PlaybackRunsUntilTheChimeAndFiftyMillisecondsOfSilenceWereTaken) {
    ASSERT_TRUE(play_cue_blocking(CuePhase::Start).has_value());
    const auto played = speaker->played();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0], 26'880u - 1);  // every chime sample but the silent first one
    EXPECT_GE(speaker->built_configs.back().channels, 2);
}

// The cue thread is process-wide: one app handle and one clock for every
// test below.
std::shared_ptr<RecordingApp> cue_app() {
    static auto app = std::make_shared<RecordingApp>();
    return app;
}

class AudioCueThreadTest : public AudioCuePlaybackTest {
protected:
    void SetUp() override {
        AudioCuePlaybackTest::SetUp();
        scratch = scratch_folder("cue");
        ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
        cue_app()->sound_enabled.reset();
        init(cue_app());
    }

    // The cue thread's waits on the clock (unmute polling, the preview's gap).
    void wait_until_the_thread_waits() { ASSERT_TRUE(cue_clock().wait_for_sleepers(1)) << "the cue thread never waited"; }

    void wait_for_plays(std::size_t n) {
        // Waits for the plays themselves; the limit only ends a broken run.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (speaker->played().size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
    }

    void write_marker() {
        const auto path = *audio::system_mute::marker_path();
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << R"({"version":2,"endpoint":"sink","prior_muted":false,"applied_at":"x"})";
    }
    void remove_marker() { std::filesystem::remove(*audio::system_mute::marker_path()); }

    std::filesystem::path scratch;
};

constexpr std::uint64_t START_FRAMES = 26'880 - 1;
constexpr std::uint64_t STOP_FRAMES = 24'960 - 1;

TEST_F(AudioCueThreadTest, AStopChimeWaitsWhileTheOutputIsMuted) {
    auto &clock = cue_clock();
    write_marker();
    send(CueRequest::Stop);
    wait_until_the_thread_waits();
    EXPECT_EQ(speaker->output_build_count(), 0u) << "played while the output was still muted";
    // Unmuted at the next look, long before the 600 ms give-up.
    remove_marker();
    clock.advance(20ms);
    wait_for_plays(1);
    ASSERT_EQ(speaker->played(), std::vector<std::uint64_t>{STOP_FRAMES});

    // Never unmuted: plays at 600 ms anyway, and not a look earlier.
    write_marker();
    send(CueRequest::Stop);
    wait_until_the_thread_waits();
    clock.advance(580ms);
    wait_until_the_thread_waits();
    EXPECT_EQ(speaker->output_build_count(), 1u);
    clock.advance(20ms);
    wait_for_plays(2);
    ASSERT_EQ(speaker->played().size(), 2u);

    // A Start queued during the wait replaces the Stop: a Stop played as
    // well would come first.
    send(CueRequest::Stop);
    wait_until_the_thread_waits();
    send(CueRequest::Start);
    clock.advance(20ms);
    wait_for_plays(3);
    EXPECT_EQ(speaker->played(), (std::vector<std::uint64_t>{STOP_FRAMES, STOP_FRAMES, START_FRAMES}));
    remove_marker();
}

TEST_F(AudioCueThreadTest, RequestsQueuedDuringAChimeCollapseToTheNewest) {
    auto &clock = cue_clock();
    send(CueRequest::Preview);
    wait_until_the_thread_waits();  // between the preview's two chimes
    send(CueRequest::Start);
    send(CueRequest::Stop);
    send(CueRequest::Start);
    clock.advance(380ms);
    wait_for_plays(3);
    // A second preview marks the end of what was queued before it: its
    // first chime is the fourth play unless the queued three played apart.
    send(CueRequest::Preview);
    wait_until_the_thread_waits();
    clock.advance(380ms);
    wait_for_plays(5);
    EXPECT_EQ(speaker->played(),
              (std::vector<std::uint64_t>{START_FRAMES, STOP_FRAMES, START_FRAMES, START_FRAMES, STOP_FRAMES}));
}

TEST_F(AudioCueThreadTest, SoundsOffSilencesStartAndStopButNotThePreview) {
    cue_app()->sound_enabled = false;
    write_marker();  // a muted output must not delay anything when nothing will play
    play_for_phase_name("start");
    play_for_phase_name("stop");
    send(CueRequest::Preview);
    wait_until_the_thread_waits();
    cue_clock().advance(380ms);
    wait_for_plays(2);
    EXPECT_EQ(speaker->played(), (std::vector<std::uint64_t>{START_FRAMES, STOP_FRAMES}));
    remove_marker();
}

TEST_F(AudioCueThreadTest, UnknownPhaseNamesAreLoggedAndIgnored) {
    LogCapture logs;
    play_for_phase_name("Start");
    play_for_phase_name("sto\"p");
    EXPECT_EQ(speaker->output_build_count(), 0u);
    EXPECT_EQ(logs.matching("recording-cue: unknown phase \"Start\"").size(), 1u);
    EXPECT_EQ(logs.matching("recording-cue: unknown phase \"sto\\\"p\"").size(), 1u);
}

// Last of the file: the cue thread does not come back in this process.
TEST_F(AudioCueThreadTest, ShutdownFinishesTheChimeDropsTheQueueAndLetsGoOfTheApplication) {
    send(CueRequest::Preview);
    wait_until_the_thread_waits();  // between the preview's two chimes
    send(CueRequest::Start);
    const long holders = cue_app().use_count();
    auto ended = std::async(std::launch::async, [] { shutdown(); });
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "returned while a chime was still due";
    cue_clock().advance(380ms);
    ended.get();
    // The preview's second chime still played; the queued Start did not.
    EXPECT_EQ(speaker->played(), (std::vector<std::uint64_t>{START_FRAMES, STOP_FRAMES}));
    EXPECT_EQ(cue_app().use_count(), holders - 1) << "the thread still holds the application handle";

    LogCapture logs;
    send(CueRequest::Start);
    EXPECT_EQ(logs.matching("recording-cue: playback thread is gone; cue dropped").size(), 1u);
    shutdown();  // a second call does nothing
}

}  // namespace
