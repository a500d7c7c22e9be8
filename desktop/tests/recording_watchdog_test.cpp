// Microphone repairs that need a device misbehaving on cue: streams that
// open and never call back. Only the fake audio host can give those; its
// input streams deliver only what a test hands them. Time is the registry's
// manual clock (polls, windows) and its wall view (cooldowns).
#include "audio/capture.h"
#include "audio/fake_host.h"
#include "auth/service.h"
#include "auth/service/lifecycle.h"
#include "auth/testing.h"
#include "commands/audio.h"
#include "commands/recording.h"
#include "commands/transcription.h"
#include "commands/transcription/mic_recovery.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace std::chrono_literals;
using namespace audio::testing;
using commands::recording::RECORDING_SESSIONS;
namespace cmd = commands::audio;
namespace recovery = commands::transcription::mic_recovery;

std::string fresh_id(const std::string &name) {
    static std::atomic<int> counter{0};
    return name + "-" + std::to_string(++counter);
}

// Detached tasks may still sleep on it after a test ends.
platform::runtime::ManualClock &manual_clock() {
    static auto *clock = new platform::runtime::ManualClock();
    return *clock;
}

class Logs {
public:
    Logs() {
        id_ = platform::log::add_observer([this](const platform::log::Record &r) {
            std::lock_guard lock(mutex_);
            lines_.push_back(r.message);
        });
    }
    ~Logs() { platform::log::remove_observer(id_); }
    std::size_t count_starting(const std::string &prefix) {
        std::lock_guard lock(mutex_);
        return std::ranges::count_if(lines_, [&](const std::string &l) { return l.starts_with(prefix); });
    }

private:
    int id_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class MicrophoneRepairs : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_shared<FakeHost>();
        const platform::audio::StreamConfig mono{1, 16'000, platform::audio::SampleFormat::F32};
        for (const char *name : {"mic-a", "mic-b"}) {
            devices.push_back(FakeDevice::input(name, mono));
            host->listed.push_back(devices.back());
        }
        host->default_input_name = "mic-a";
        audio::set_audio_host(host);
        RECORDING_SESSIONS.use_clock(&manual_clock());
        cmd::use_wall_clock(&manual_clock().wall());
        cmd::LAST_STREAM_RECOVERY_MS.store(0);
        recovery::LAST_MIC_RECOVERY_EXHAUSTED_MS.store(0);
        audio::capture::AUDIO_STREAM_REBUILD_REQUESTED.store(false);
        // Takes opened here without an admission still need an open intake
        // deadline (real time: the capture's own).
        audio::capture::arm_capture_deadline(std::chrono::steady_clock::now() + 120s);
        ASSERT_TRUE(cmd::rebuild_audio_capture(*managed->slot.lock(), std::nullopt));
    }
    void TearDown() override {
        if (auto active = RECORDING_SESSIONS.active_id()) (void)cmd::cancel_recording_session(*active, *managed);
        managed->slot.lock()->capture.reset();
        RECORDING_SESSIONS.use_clock(nullptr);
        cmd::use_wall_clock(nullptr);
        audio::set_audio_host(nullptr);
    }

    // A take capturing on the current stream, as start_recording leaves it.
    std::string capturing_take() {
        const std::string id = fresh_id("watched");
        auto lease = RECORDING_SESSIONS.admit(id);
        EXPECT_TRUE(lease) << lease.error();
        {
            auto slot = managed->slot.lock();
            EXPECT_TRUE(lease->start_capture(*slot->capture));
        }
        EXPECT_TRUE(lease->commit_capturing());
        return id;
    }

    // Runs a task to its end, moving the clock `step` each time it sleeps;
    // answers how many steps it took.
    template <class T>
    int drive(platform::runtime::JoinHandle<T> handle, std::chrono::milliseconds step,
              const std::function<void(int)> &each = {}) {
        int steps = 0;
        while (!handle.is_finished()) {
            if (!manual_clock().wait_for_sleepers(1, 200ms)) continue;
            if (each) each(steps);
            manual_clock().advance(step);
            ++steps;
        }
        return steps;
    }

    std::string device_name() { return managed->slot.lock()->capture->device_name(); }

    std::shared_ptr<FakeHost> host;
    std::vector<std::shared_ptr<FakeDevice>> devices;
    cmd::ManagedCapturePtr managed = std::make_shared<cmd::ManagedAudioCapture>();
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    Logs logs;
};

TEST_F(MicrophoneRepairs, ASilentStreamIsRebuiltThenFailedOverOnce) {
    const std::string id = capturing_take();
    auto task = platform::runtime::spawn(platform::runtime::process_runtime(),
                                         cmd::recover_if_stream_silently_dead(app, id, managed, std::nullopt));
    int rebuilt_after = -1;
    const int steps = drive(std::move(task), 25ms, [&](int step) {
        if (rebuilt_after < 0 && logs.count_starting("Recording started but no microphone audio arrived within 400 ms"))
            rebuilt_after = step;
    });
    EXPECT_EQ(rebuilt_after, 16);  // 400 ms of a running stream
    EXPECT_EQ(steps, 16 + 8);      // then 200 ms before the fail-over
    EXPECT_EQ(logs.count_starting("Audio stream rebuilt and recording resumed after silent-death recovery"), 1u);
    EXPECT_EQ(logs.count_starting("Rebuilt audio stream on 'mic-a' is still delivering zero callbacks"), 1u);
    EXPECT_EQ(logs.count_starting("Failed over to microphone 'mic-b' after repeated silent death on 'mic-a'"), 1u);
    EXPECT_EQ(device_name(), "mic-b");
    EXPECT_TRUE(managed->slot.lock()->capture->intake_open());
    EXPECT_EQ(cmd::LAST_STREAM_RECOVERY_MS.load(), cmd::now_ms() - 8 * 25);  // stamped at the rebuild
}

TEST_F(MicrophoneRepairs, WithinTheCooldownOnlyTheNextStartRebuilds) {
    // The cooldown is measured when the 400 ms of silence are over.
    cmd::LAST_STREAM_RECOVERY_MS.store(cmd::now_ms() - 2'599);
    const std::string id = capturing_take();
    drive(platform::runtime::spawn(platform::runtime::process_runtime(),
                                   cmd::recover_if_stream_silently_dead(app, id, managed, std::nullopt)),
          25ms);
    EXPECT_EQ(logs.count_starting("Silent-stream-death recovery skipped (within cooldown window)"), 1u);
    EXPECT_EQ(logs.count_starting("Recording started but no microphone audio"), 0u);
    EXPECT_TRUE(audio::capture::AUDIO_STREAM_REBUILD_REQUESTED.load());
    EXPECT_EQ(device_name(), "mic-a");
}

TEST_F(MicrophoneRepairs, AStreamThatDeliversOrAStoppedTakeEndsTheWatchdogQuietly) {
    const std::string id = capturing_take();
    const float chunk[160] = {};
    drive(platform::runtime::spawn(platform::runtime::process_runtime(),
                                   cmd::recover_if_stream_silently_dead(app, id, managed, std::nullopt)),
          25ms, [&](int step) {
              if (step == 5) static_cast<FakeStream *>(devices[0]->last_stream)->deliver(chunk, 160);
          });
    ASSERT_TRUE(cmd::cancel_recording_session(id, *managed));
    const std::string stopped = capturing_take();
    ASSERT_TRUE(cmd::cancel_recording_session(stopped, *managed));
    drive(platform::runtime::spawn(platform::runtime::process_runtime(),
                                   cmd::recover_if_stream_silently_dead(app, stopped, managed, std::nullopt)),
          25ms);
    EXPECT_EQ(logs.count_starting("Recording started but no microphone audio"), 0u);
    EXPECT_EQ(logs.count_starting("Silent-stream-death recovery skipped"), 0u);
}

// After a take without samples: (what the rebuilt streams do, outcome).
TEST_F(MicrophoneRepairs, RecoveryAfterATakeWithoutAudio) {
    const float chunk[160] = {};
    auto run = [&](const std::function<void(int)> &each) {
        auto handle = platform::runtime::spawn(platform::runtime::process_runtime(),
                                               recovery::attempt_mic_zero_sample_recovery(managed, app));
        drive(handle, 50ms, each);
        return *handle.join_blocking();
    };
    auto silent_stopped_take = [&] {
        auto slot = managed->slot.lock();
        ASSERT_TRUE(slot->capture->start_with_intake(true));
        slot->capture->pause();
    };

    // A stream whose first callback comes during the confirm window.
    silent_stopped_take();
    EXPECT_EQ(run([&](int step) {
                  if (step == 30) static_cast<FakeStream *>(devices[0]->last_stream)->deliver(chunk, 160);
              }),
              recovery::Outcome::AliveLate);
    EXPECT_EQ(device_name(), "mic-a");

    // The same device delivers again once rebuilt.
    silent_stopped_take();
    auto *silent_stream = devices[0]->last_stream;
    EXPECT_EQ(run([&](int) {
                  if (devices[0]->last_stream != silent_stream)
                      static_cast<FakeStream *>(devices[0]->last_stream)->deliver(chunk, 160);
              }),
              recovery::Outcome::RestoredSameDevice);

    // Nothing delivers: the fail-over excludes exactly the silent device,
    // then the recovery gives up and holds off the next one for 30 s.
    silent_stopped_take();
    EXPECT_EQ(run({}), recovery::Outcome::Exhausted);
    EXPECT_EQ(device_name(), "mic-b");
    EXPECT_EQ(recovery::LAST_MIC_RECOVERY_EXHAUSTED_MS.load(), cmd::now_ms());
    silent_stopped_take();
    manual_clock().advance(29s);
    EXPECT_EQ(run({}), recovery::Outcome::Exhausted);
    EXPECT_EQ(logs.count_starting("Mic recovery: stream on 'mic-b' confirmed silent"), 0u);

    // A take recording meanwhile wins: nothing is touched.
    manual_clock().advance(2s);
    {
        auto slot = managed->slot.lock();
        ASSERT_TRUE(slot->capture->start_with_intake(true));
    }
    EXPECT_EQ(run({}), recovery::Outcome::Aborted);
    EXPECT_EQ(device_name(), "mic-b");
}

// A dictation whose stream never called back: the recovery runs in place,
// and when it gives up the page gets the banner and the next start rebuilds
// the stream.
TEST_F(MicrophoneRepairs, ADictationWithoutAnyCallbackEndsWithTheBanner) {
    auto account = std::make_shared<auth::SharedAuthService>("unused", "unused");
    auth::testing::sign_in(account->service(), "user-1");
    const std::string id = fresh_id("unheard");
    {
        auto lease = RECORDING_SESSIONS.admit(id);
        ASSERT_TRUE(lease) << lease.error();
        auto &service = account->service();
        ASSERT_TRUE(lease->bind_account({"user-1", service.guard(service.lifecycle()->generation())}));
        {
            auto slot = managed->slot.lock();
            ASSERT_TRUE(lease->start_capture(*slot->capture));
        }
        ASSERT_TRUE(lease->commit_capturing());
        auto stopping = RECORDING_SESSIONS.request_stop(id);
        ASSERT_TRUE(stopping) << stopping.error();
        managed->slot.lock()->capture->pause();
        ASSERT_TRUE(stopping->commit_audio_closed());
    }
    commands::transcription::DictationContext context;
    context.app = app;
    context.capture = managed;
    context.engine = std::make_shared<application::models::EngineSlot>();
    context.config = std::make_shared<storage::ConfigState>(storage::config::Config{});
    context.auth = account;
    auto handle = platform::runtime::spawn(platform::runtime::process_runtime(),
                                           commands::transcription::transcribe_and_inject(id, context));
    drive(handle, 50ms);
    const auto result = *handle.join_blocking();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No audio reached Quillory from your microphone. See banner for next steps.");
    EXPECT_TRUE(audio::capture::AUDIO_STREAM_REBUILD_REQUESTED.load());
    const nlohmann::ordered_json banner{
        {"message", "No audio reached Quillory from your microphone. Try recording again \u2014 Quillory will reconnect "
                    "your mic automatically. If it keeps failing, check your distro's mic permission settings or quit "
                    "other apps using the mic."},
        {"platform", "linux"}};
    EXPECT_EQ(app->payloads("mic-no-samples"), std::vector<nlohmann::ordered_json>{banner});
    EXPECT_EQ(device_name(), "mic-b") << "the recovery failed over before it gave up";
    EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording());
}

}  // namespace
