// The persistent capture stream over a scripted host: the test thread
// plays the audio thread, so chunk order, floods, silence and error storms
// are exact. Real capture through PulseAudio is in audio_pulse_test.cpp.
#include "audio/capture.h"
#include "audio/fake_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

using namespace audio::capture;
using namespace audio::testing;
using namespace std::chrono_literals;

// Drives one persistent capture stream from the test thread, which delivers chunks and errors
// straight into the fake device's stream. Each test lists devices on the fake host, builds the
// capture, opens a take with start_with_intake(), delivers samples, pauses, and then compares the
// buffer, counters, emitted events and log records. A collector thread works alongside, so tests
// poll with a time limit where its output is due, or call drain_pending_samples() themselves. The
// order is fixed: install the host and arm the deadline, add devices, build, and only then
// deliver.
class AudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_shared<FakeHost>();
        audio::set_audio_host(host);
        // A start opens the intake only while the capture deadline lies ahead, so without this
        // line takes would stay empty; IntakeFollowsTheDeadline overrides it.
        arm_capture_deadline(std::chrono::steady_clock::now() + 120s);
        // These counters are process-wide and outlive a test. Left alone, the 60 errors of the
        // storm test would count towards the next test's total.
        STREAM_ERROR_COUNT = 0;
        LAST_STREAM_ERROR_EMIT_MS = 0;
        STREAM_DEVICE_FLAGGED_DEAD = false;
    }
    void TearDown() override {
        // The capture goes first, while the fake host is still installed. Members are destroyed in
        // reverse order, so without this reset logs would be gone before the capture ended.
        capture.reset();
        audio::set_audio_host(nullptr);
        set_wall_clock_ms_for_testing(nullptr);
    }

    // Call this before build(), which picks from the listed devices. The returned pointer is how a
    // test later reaches the stream built on the device.
    std::shared_ptr<FakeDevice> add(std::string name, StreamConfig config) {
        auto device = FakeDevice::input(std::move(name), config);
        host->listed.push_back(device);
        return device;
    }

    void build(std::optional<std::string> preferred = std::nullopt) {
        auto built = AudioCapture::new_excluding(preferred, std::nullopt);
        // On failure this returns from build() with the error text, before *built could be read
        // without a value.
        ASSERT_TRUE(built.has_value()) << built.error().text();
        capture = std::move(*built);
    }

    // Needs build() first, because last_stream comes from building the capture. The count is in
    // samples, not frames: 24 values on a stereo device are 12 frames. T has to match the device's
    // format, float for F32 and int16_t for I16.
    template <typename T>
    static void deliver(FakeDevice &device, const std::vector<T> &samples) {
        device.last_stream->deliver(samples.data(), samples.size());
    }

    std::shared_ptr<FakeHost> host;
    AudioCapture::Ptr capture;
    LogCapture logs;
};

TEST_F(AudioCaptureTest, ATakeKeepsOnlyWhatArrivesWhileTheIntakeIsOpenAndSendsLevels) {
    auto mic = add("Mic", {1, 16'000, SampleFormat::F32});
    build();
    auto app = std::make_shared<RecordingApp>();
    capture->set_app_handle(app);
    EXPECT_EQ(capture->device_name(), "Mic");
    EXPECT_EQ(capture->config_source(), "default_input_config");

    std::this_thread::sleep_for(20ms);  // let the collector take its first look
    deliver(*mic, std::vector<float>(320, 0.9f));  // idle: counted, thrown away
    EXPECT_TRUE(capture->start_with_intake(true).has_value());
    EXPECT_TRUE(capture->intake_open());
    EXPECT_TRUE(active_recording_flag_is_set());
    std::vector<float> expected;
    for (int chunk = 0; chunk < 20; ++chunk) {
        std::vector<float> samples(320);
        // expected grows only after this loop, so the sine's phase runs on across chunks. A lost,
        // repeated or swapped chunk therefore shows up in the final comparison.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.01f * static_cast<float>(expected.size() + i));
        expected.insert(expected.end(), samples.begin(), samples.end());
        deliver(*mic, samples);
        std::this_thread::sleep_for(5ms);
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;  // ends a broken run only
    // Levels are sent from another thread, so the test waits for two payloads before it pauses the
    // take.
    while (app->payloads("audio-levels").size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    capture->pause();
    deliver(*mic, std::vector<float>(320, 0.5f));  // after the pause: not kept

    const auto levels = app->payloads("audio-levels");
    ASSERT_GE(levels.size(), 2u);
    ASSERT_EQ(levels.back()["levels"].size(), LEVEL_BAND_COUNT);
    for (const auto &v : levels.back()["levels"]) EXPECT_GE(v.get<float>(), 0.15f);
    // 20 chunks of 320 samples are 6,400, which at 16 kHz is 0.4 s. The chunks before the start
    // and after the pause add nothing.
    EXPECT_FLOAT_EQ(capture->duration_seconds(), static_cast<float>(expected.size()) / 16'000.0f);
    EXPECT_EQ(capture->take_buffer(), expected);
    // The first call handed the take over and left the buffer empty.
    EXPECT_TRUE(capture->take_buffer().empty());
    // Ticks count callbacks, not kept chunks: 20 during the take plus the one after the pause. The
    // idle chunk came before the start and is not included.
    EXPECT_EQ(capture->ticks_since_start(), 21u);
    EXPECT_FALSE(logs.matching("Microphone callback received first audio chunk").empty());
    EXPECT_FALSE(logs.matching("Recording disabled (stream continues in idle mode, callback_seen: true, "
                               "buffered_samples: 6400)").empty());
}

TEST_F(AudioCaptureTest, StereoI16At48kHzIsMixedAndResampledFreshForEachTake) {
    auto mic = add("Mic", {2, 48'000, SampleFormat::I16});
    build();
    std::vector<std::int16_t> chunk;
    for (std::int16_t i = 1; i <= 12; ++i) {
        chunk.push_back(static_cast<std::int16_t>(i * 1000));
        chunk.push_back(static_cast<std::int16_t>(i * 1000 + 500));
    }
    // Each channel is scaled by 32767 first and the two are then averaged: mono(3) is (3000 +
    // 3500) / 2 / 32767, about 0.0992.
    const auto mono = [](int i) { return (i * 1000 / 32767.0f + (i * 1000 + 500) / 32767.0f) / 2.0f; };
    for (int take = 0; take < 2; ++take) {
        ASSERT_TRUE(capture->start_with_intake(true).has_value());
        deliver(*mic, chunk);
        capture->pause();
        const auto samples = capture->take_buffer();
        // 48 kHz to 16 kHz keeps one frame in three, so 12 frames give 4 samples, taken at frames
        // 3, 6, 9 and 12.
        ASSERT_EQ(samples.size(), 4u) << take;
        EXPECT_FLOAT_EQ(samples[0], mono(3)) << take;
        EXPECT_FLOAT_EQ(samples[1], mono(6)) << take;
    }
}

TEST_F(AudioCaptureTest, IntakeFollowsTheDeadline) {
    auto mic = add("Mic", {1, 16'000, SampleFormat::F32});
    build();

    INTAKE_DEADLINE.deadline_ns = 0;  // never armed
    // The start itself succeeds even though the intake stays closed, so callers have to ask
    // intake_open() to know whether sound is being kept.
    ASSERT_TRUE(capture->start_with_intake(true).has_value());
    EXPECT_FALSE(capture->intake_open());
    EXPECT_FALSE(logs.matching("Recording prepared with intake closed (released during startup)").empty());

    arm_capture_deadline(std::chrono::steady_clock::now() + 1h);
    // There is no pause() since the previous start, so this one has to open the intake which that
    // start left closed.
    ASSERT_TRUE(capture->start_with_intake(true).has_value());
    ASSERT_TRUE(capture->intake_open());
    deliver(*mic, std::vector<float>(100, 0.1f));
    // The deadline moves to now (a release sets it so): the next chunk is late.
    arm_capture_deadline(std::chrono::steady_clock::now());
    deliver(*mic, std::vector<float>(100, 0.2f));  // past the deadline: closes the intake, not stored
    EXPECT_FALSE(capture->intake_open());
    EXPECT_EQ(capture->take_buffer(), std::vector<float>(100, 0.1f));
}

TEST_F(AudioCaptureTest, DroppedSamplesAreLoggedAtTheFirstDropAndEachDoubling) {
    auto mic = add("Mic", {1, 16'000, SampleFormat::F32});
    build();
    ASSERT_TRUE(capture->start_with_intake(true).has_value());
    const auto drops = [&] { return logs.matching("Audio ring buffer full").size(); };
    // Cumulative drops 10, 15, 20, 40, 100: each but 15 is logged. Where a
    // record is due the test waits for it, so the collector sees every step
    // before the next flood; the limit only ends a broken run.
    const struct {
        std::size_t extra;
        bool logged;
    } floods[] = {{10, true}, {5, false}, {5, true}, {20, true}, {60, true}};
    std::size_t due = 0;
    for (const auto &flood : floods) {
        // Emptying the ring first makes the loss exact: a chunk of RING_CAPACITY + 10 then drops
        // 10 samples.
        capture->drain_pending_samples();
        deliver(*mic, std::vector<float>(RING_CAPACITY + flood.extra, 0.0f));
        // With 10 logged, the next record is due at 20, so 15 is silent. Nothing needs waiting for
        // here: should the collector first look at 20, the same record results. After 40 the next
        // is due at 80, which 100 passes.
        if (!flood.logged) continue;
        ++due;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (drops() < due && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    }
    const auto records = logs.matching("Audio ring buffer full");
    ASSERT_EQ(records.size(), 4u);
    // The equals sign and the bracket pin the whole number; a bare 10 would also match inside 100.
    const char *counts[] = {"=10)", "=20)", "=40)", "=100)"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(records[i].message.find(counts[i]), std::string::npos);
    EXPECT_EQ(records[2].level, audio::log::Level::Info);
    EXPECT_EQ(records[3].level, audio::log::Level::Warn);
    EXPECT_EQ(capture->dropped_since_start(), 100u);
}

TEST_F(AudioCaptureTest, AnErrorStormIsThrottledAndDeclaresTheDeviceDeadOnce) {
    auto mic = add("Mic", {1, 16'000, SampleFormat::F32});
    build();
    auto app = std::make_shared<RecordingApp>();
    capture->set_app_handle(app);
    // SetUp puts the last logged error at 0 ms, so a clock starting this high is far past the 10 s
    // gap and the first error is due for logging.
    std::uint64_t now_ms = 1'000'000;
    set_wall_clock_ms_for_testing([&] { return now_ms; });
    const auto gone = HostError::device_not_available();

    mic->last_stream->fail(gone);  // 1st: logged
    now_ms += 5'000;
    mic->last_stream->fail(gone);  // 2nd, 5 s later: not logged
    now_ms += 5'000;
    mic->last_stream->fail(gone);  // 10 s after the last logged one: logged
    EXPECT_EQ(logs.matching("Audio stream error (cumulative=").size(), 2u);
    EXPECT_FALSE(logs.matching("Audio stream error (cumulative=3): The requested device is no longer available.").empty());
    // The clock stands still here, so these 57 errors all fall inside the throttling gap, yet each
    // one still raises the cumulative count.
    for (int i = 4; i <= 60; ++i) mic->last_stream->fail(gone);

    EXPECT_EQ(STREAM_ERROR_COUNT.load(), 60u);
    EXPECT_TRUE(STREAM_DEVICE_FLAGGED_DEAD.load());
    const auto died = app->payloads("audio-device-died");
    // The event is sent once for the whole storm, so the application shows one message and not one
    // per error.
    ASSERT_EQ(died.size(), 1u);
    EXPECT_EQ(died[0].dump(),
              R"({"last_error":"The requested device is no longer available. For example, it has been unplugged.",)"
              R"("message":"Your microphone stopped responding. Reconnect it, or restart Quillory to recover."})");
    const auto dead = logs.matching("cumulative errors — flagging device as dead");
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].level, audio::log::Level::Error);
}

TEST_F(AudioCaptureTest, ADeviceThatNeverCallsBackLeavesAnEmptyTakeAndTellsOnItself) {
    add("Silent", {1, 48'000, SampleFormat::I16});
    build();
    ASSERT_TRUE(capture->start_with_intake(true).has_value());
    std::this_thread::sleep_for(30ms);
    capture->pause();
    EXPECT_EQ(capture->ticks_since_start(), 0u);
    // The time since the intake opened stays readable after the pause. Together with zero ticks it
    // tells a dead device from a take that was merely short.
    EXPECT_GE(capture->millis_since_intake_opened().value_or(0), 30u);
    EXPECT_TRUE(capture->take_buffer().empty());
    EXPECT_FALSE(logs.matching("callback_seen: false, buffered_samples: 0").empty());
}

TEST_F(AudioCaptureTest, QuietTailLooksOnlyAtTheLast120ms) {
    auto mic = add("Mic", {1, 16'000, SampleFormat::F32});
    build();
    struct Case {
        const char *what;
        std::vector<float> samples;
        bool quiet;
    };
    std::vector<float> edge(QUIET_TAIL_SAMPLES, 0.008f);
    std::vector<float> loud_inside = edge;
    // Negative on purpose: the limit applies to the magnitude, and a signed comparison would call
    // this sample quiet.
    loud_inside[5] = -0.0081f;
    std::vector<float> loud_before = edge;
    // This makes the take one sample longer than the tail, so the loud sample lies just outside
    // it.
    loud_before.insert(loud_before.begin(), 0.9f);
    std::vector<float> with_nan = edge;
    // A NaN compares false with every limit, so the check has to be written so that such a sample
    // counts as not quiet.
    with_nan.back() = std::nanf("");
    const Case cases[] = {{"all at the limit", edge, true},
                          {"one just above", loud_inside, false},
                          {"loud sample older than the tail", loud_before, true},
                          {"NaN", with_nan, false},
                          {"empty", {}, true}};
    for (const auto &c : cases) {
        // The buffer is not taken between cases. The empty case follows the NaN one, so it is
        // quiet only because a start discards the previous take.
        ASSERT_TRUE(capture->start_with_intake(true).has_value());
        if (!c.samples.empty()) deliver(*mic, c.samples);
        capture->pause();
        EXPECT_EQ(recording_tail_is_quiet(), c.quiet) << c.what;
    }
    // Someone else holding the take buffer: not quiet, and no waiting.
    std::lock_guard hold(capture->take_buffer_handle()->mutex);
    // This very thread holds the lock, so a check that waited for it would never return.
    EXPECT_FALSE(recording_tail_is_quiet());
}

TEST_F(AudioCaptureTest, ATakeKeepsItsFirst120Seconds) {
    auto mic = add("Mic", {1, 16'000, SampleFormat::F32});
    build();
    ASSERT_TRUE(capture->start_with_intake(true).has_value());
    const std::vector<float> second(16'000, 0.25f);
    // This is 130 s of audio delivered without waiting, so the 120 s deadline from SetUp, which
    // runs in real time, is not what ends the take.
    for (int s = 0; s < 130; ++s) {
        for (std::size_t i = 0; i < second.size(); i += 8'000)
            mic->last_stream->deliver(second.data() + i, 8'000);
        // Moves each second out of the ring before the next arrives, so that the limit reached is
        // the take's and not the ring's.
        capture->drain_pending_samples();
    }
    capture->pause();
    EXPECT_FLOAT_EQ(capture->duration_seconds(), 120.0f);
    // 120 s at 16 kHz are 1,920,000 samples; the last 10 s delivered are not stored.
    EXPECT_EQ(capture->take_buffer().size(), TAKE_BUFFER_LIMIT);
}

TEST_F(AudioCaptureTest, IdleReleaseAndColdStart) {
    auto mic = add("Mic", {1, 16'000, SampleFormat::F32});
    build();
    EXPECT_TRUE(capture->resume_stream().has_value());  // running: nothing changes
    ASSERT_TRUE(capture->start_with_intake(true).has_value());
    EXPECT_FALSE(capture->stream_started_cold());
    EXPECT_FALSE(capture->release_idle_stream());  // recording
    deliver(*mic, std::vector<float>(10, 0.3f));
    // A second start reports success but changes nothing. If it began a new take, the 10 samples
    // checked below would be lost.
    EXPECT_TRUE(capture->start_with_intake(true).has_value());  // already recording: buffer kept
    EXPECT_FALSE(logs.matching("Already recording, ignoring start request").empty());
    capture->pause();
    EXPECT_EQ(capture->take_buffer().size(), 10u);

    EXPECT_TRUE(capture->release_idle_stream());
    EXPECT_FALSE(capture->stream_running());
    EXPECT_FALSE(mic->last_stream->playing());
    // Already released, so there is nothing left to stop and the answer is false.
    EXPECT_FALSE(capture->release_idle_stream());
    // A start brings a released stream back by itself, with no resume_stream() call, and marks the
    // take as started cold.
    ASSERT_TRUE(capture->start_with_intake(true).has_value());
    EXPECT_TRUE(mic->last_stream->playing());
    EXPECT_TRUE(capture->stream_started_cold());
    EXPECT_FALSE(logs.matching("Resumed released microphone 'Mic'").empty());

    // True means that this call ended a recording; the repeat finds the flag already clear and
    // returns false.
    EXPECT_TRUE(pause_active_recording_flag());
    EXPECT_FALSE(pause_active_recording_flag());
    EXPECT_FALSE(active_recording_flag_is_set());
}

TEST_F(AudioCaptureTest, ConstructionFallsThroughCandidatesAndReportsTheLastError) {
    // Being the default puts this device ahead of Good, so the build has to fail once before it
    // falls through.
    host->default_input_name = "Broken";
    auto broken = add("Broken", {1, 16'000, SampleFormat::F32});
    broken->build_error = HostError::backend("device busy");
    add("Good", {2, 44'100, SampleFormat::U8});
    build();
    EXPECT_EQ(capture->device_name(), "Good");
    EXPECT_EQ(capture->sample_format(), SampleFormat::U8);
    EXPECT_FALSE(logs.matching("Microphone 'Broken' failed stream build (Failed to build a F32 microphone stream: "
                               "A backend-specific error has occurred: device busy); trying next candidate.")
                     .empty());
    capture.reset();

    // Removes Good, the last one added. With Broken alone, its build error is the one that reaches
    // the caller.
    host->listed.pop_back();
    auto failed = AudioCapture::new_excluding(std::nullopt, std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(),
              "Failed to build a F32 microphone stream: A backend-specific error has occurred: device busy");

    // Excluding the only device leaves no candidate to try, which is a different error from a
    // candidate that failed to build.
    auto excluded = AudioCapture::new_excluding(std::nullopt, std::string("Broken"));
    ASSERT_FALSE(excluded.has_value());
    EXPECT_EQ(excluded.error().kind, AudioCaptureError::Kind::NoUsableMicrophone);
}

}  // namespace
