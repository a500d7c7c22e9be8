// Takes of the live stream, shared by the runs against the scripted fake of
// the engine's C interface and against the real library: takes admitted in a
// private registry whose job reads a buffer the test fills (`StreamTakes`),
// and one live take over a real capture of a private PulseAudio null sink
// with espeak-ng speech played into it (`LiveTake`).
#pragma once

#include "audio/capture.h"
#include "audio/pulse_fixture.h"
#include "commands/audio.h"
#include "commands/recording.h"
#include "platform/runtime/runtime.h"
#include "transcription/nemotron.h"
#include "transcription/streaming.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace streaming_fixture {

namespace nemotron = transcription::nemotron;
namespace streaming = transcription::streaming;
using audio::capture::TakeBuffer;
using audio::capture::TakeBufferHandle;
using namespace std::chrono_literals;

inline TakeBufferHandle buffer_of(std::size_t samples, float value = 0.0f) {
    auto buffer = std::make_shared<TakeBuffer>();
    buffer->samples.assign(samples, value);
    return buffer;
}

inline void grow(const TakeBufferHandle &buffer, std::size_t samples, float value = 0.0f) {
    std::lock_guard lock(buffer->mutex);
    buffer->samples.insert(buffer->samples.end(), samples, value);
}

inline streaming::Outcome finish(const streaming::StreamHandle &handle) {
    auto outcome = platform::runtime::block_on(platform::runtime::process_runtime(), handle.finish());
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? *outcome : std::unexpected(outcome.error());
}

// Counts the job's passes over a capture that holds samples. The job
// pushes what it read before it looks again, so a second such pass means a
// push has been made; a test waits on it instead of on time.
class ViewWatch {
public:
    // The job may outlive a failed test's watch: the count is shared.
    streaming::CaptureViewSource wrap(streaming::CaptureViewSource inner) {
        return [state = state_, inner = std::move(inner)]() -> std::expected<streaming::CaptureView, std::string> {
            auto view = inner();
            if (view && view->buffer) {
                bool holds_samples;
                {
                    std::lock_guard lock(view->buffer->mutex);
                    holds_samples = !view->buffer->samples.empty();
                }
                std::lock_guard lock(state->mutex);
                if (holds_samples) ++state->passes;
                state->changed.notify_all();
            }
            return view;
        };
    }

    // False after 20 s.
    bool wait_for_passes(int count) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 20s, [&] { return state_->passes >= count; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int passes = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One loaded model (the deriving fixture makes it) and takes admitted in a
// registry of their own.
class StreamTakes : public ::testing::Test {
protected:
    // Admits a take in `registry`, attaches a new handle and starts its job
    // over `view`.
    streaming::StreamHandle start(commands::recording::RecordingSessions &registry, const std::string &id,
                                  streaming::CaptureViewSource view, float gain = 1.0f,
                                  std::vector<std::string> hints = {}) {
        auto lease = registry.admit(id);
        EXPECT_TRUE(lease) << lease.error();
        auto handle = streaming::StreamHandle::create(gain);
        auto worker = lease->attach_stream(handle);
        EXPECT_TRUE(worker) << worker.error();
        leases.push_back(std::make_unique<commands::recording::SessionLease>(std::move(*lease)));
        streaming::StreamHandle::spawn(handle, std::move(view), *engine, std::move(hints), std::move(*worker));
        return handle;
    }

    static streaming::CaptureViewSource fixed(TakeBufferHandle buffer, std::uint64_t drops = 0) {
        return [buffer, drops]() -> std::expected<streaming::CaptureView, std::string> {
            return streaming::CaptureView{buffer, drops};
        };
    }

    // Registries outlive the jobs, which release their worker leases after
    // the outcome is written.
    static commands::recording::RecordingSessions &registry() {
        static auto *instance = new commands::recording::RecordingSessions();
        return *instance;
    }

    // Ends the takes and waits for their jobs to release them, so the next
    // take starts on an idle registry.
    void settle() {
        leases.clear();
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!registry().try_is_idle() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(registry().try_is_idle());
    }

    void TearDown() override { settle(); }

    static std::string fresh_id(const std::string &name) {
        static int counter = 0;
        return name + "-" + std::to_string(++counter);
    }

    std::optional<nemotron::NemotronTranscriber> engine;
    std::vector<std::unique_ptr<commands::recording::SessionLease>> leases;
};

// A take admitted in the registry the recording commands use (only it opens
// the capture's intake for a take) over a real capture of a private
// PulseAudio's null sink. The steps are separate so a test can look in
// between; call each under ASSERT_NO_FATAL_FAILURE.
class LiveTake {
public:
    static constexpr const char *ID = "live-take";

    // The private server, the speech to play and a capture that delivers.
    void prepare() {
        using namespace audio::testing;
        scratch_ = scratch_folder("streaming-take");
        pulse_.emplace(scratch_);
        ASSERT_TRUE(pulse_->ready()) << "private PulseAudio did not start";
        audio::set_audio_host(nullptr);
        const auto wav = scratch_ / "speech.wav";
        ASSERT_EQ(run_shell("espeak-ng -s 170 -w '" + wav.string() + "' 'streaming while the key is held down' && sox '" +
                            wav.string() + "' '" + (scratch_ / "speech48.wav").string() + "' rate 48000 channels 2"),
                  0);

        managed_ = std::make_shared<commands::audio::ManagedAudioCapture>();
        auto built = audio::capture::AudioCapture::new_excluding(std::nullopt, std::nullopt);
        ASSERT_TRUE(built) << built.error().text();
        // The null sink's monitor starts delivering about a second after
        // the stream opens.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while ((*built)->tick_count() < 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE((*built)->tick_count(), 3u);
        managed_->slot.lock()->capture = std::move(*built);
    }

    // Admits the take, opens its intake and starts its stream.
    void start(const nemotron::NemotronTranscriber &engine, std::vector<std::string> hints) {
        auto &sessions = commands::recording::RECORDING_SESSIONS;
        auto admitted = sessions.admit(ID);
        ASSERT_TRUE(admitted) << admitted.error();
        admitted_ = true;
        lease_.emplace(std::move(*admitted));
        {
            auto slot = managed_->slot.lock();
            ASSERT_TRUE(lease_->start_capture(*slot->capture));
        }
        handle_.emplace(streaming::StreamHandle::create(1.0f));
        auto worker = lease_->attach_stream(*handle_);
        ASSERT_TRUE(worker) << worker.error();
        streaming::StreamHandle::spawn(
            *handle_, views.wrap([managed = managed_] { return commands::audio::streaming_capture_view(*managed); }),
            engine, std::move(hints), std::move(*worker));
        ASSERT_TRUE(lease_->commit_capturing());
    }

    void play() { ASSERT_EQ(audio::testing::run_shell("paplay '" + (scratch_ / "speech48.wav").string() + "'"), 0); }

    bool intake_open() { return managed_->slot.lock()->capture->intake_open(); }

    // The stop as the recording commands make it: the registry's stop, the
    // capture paused, the finish asked; then the stream's outcome.
    streaming::Outcome stop() {
        auto &sessions = commands::recording::RECORDING_SESSIONS;
        auto stopping = sessions.request_stop(ID);
        EXPECT_TRUE(stopping) << stopping.error();
        if (!stopping) return std::unexpected(stopping.error());
        {
            auto slot = managed_->slot.lock();
            slot->capture->pause();
            if (auto stream = stopping->stream()) stream->request_finish();
            EXPECT_TRUE(stopping->commit_audio_closed());
        }
        return finish(*handle_);
    }

    std::vector<float> taken() { return managed_->slot.lock()->capture->take_buffer(); }

    // Whatever failed, the take ends and its stream with it.
    ~LiveTake() {
        if (admitted_) {
            auto &sessions = commands::recording::RECORDING_SESSIONS;
            if (auto cancelled = sessions.cancel(ID); cancelled && *cancelled) sessions.finish_cancelled_capture(ID);
        }
        lease_.reset();
        if (managed_) managed_->slot.lock()->capture.reset();
    }

    ViewWatch views;

private:
    std::filesystem::path scratch_;
    std::optional<audio::testing::PrivatePulse> pulse_;
    std::shared_ptr<commands::audio::ManagedAudioCapture> managed_;
    bool admitted_ = false;
    std::optional<commands::recording::SessionLease> lease_;
    std::optional<streaming::StreamHandle> handle_;
};

}  // namespace streaming_fixture
