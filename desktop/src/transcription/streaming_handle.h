// The part of the streaming pipeline a take's record holds: the handle that
// links a take to its live stream job, and what that job reads. It sits in
// a header of its own, apart from transcription/streaming.h, so the
// recording registry can keep a take's handle without including the
// engines: the registry stays below them, and the engines reach down to it
// for their worker lease.
#pragma once

#include "audio/capture.h"
#include "platform/runtime/channel.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace commands::recording {
class WorkerLease;
}
namespace transcription::nemotron {
class NemotronTranscriber;
}

namespace transcription::streaming {

using Outcome = std::expected<std::string, std::string>;

// What the job reads of the capture on each pass: the current take buffer
// and the samples dropped since the take began.
struct CaptureView {
    ::audio::capture::TakeBufferHandle buffer;
    std::uint64_t dropped_since_start = 0;
};
using CaptureViewSource = std::function<std::expected<CaptureView, std::string>()>;

// What the job body needs besides the engine and the hint words.
struct StreamInputs {
    struct Flags {
        std::atomic<bool> cancel{false};
        std::atomic<bool> finish{false};
    };
    std::shared_ptr<Flags> flags;
    float gain = 1.0f;
    CaptureViewSource view;
};

// Failure texts of the stream.
inline constexpr const char *RECORDING_CANCELLED = "Recording cancelled";
inline constexpr const char *WORKER_STOPPED = "Streaming worker stopped unexpectedly";

class StreamHandle {
public:
    using Flags = StreamInputs::Flags;

    // Both flags cleared, no outcome yet. `gain` is the take's configured
    // input gain.
    static StreamHandle create(float gain);

    // The registry's side: the take was cancelled or its lease ended.
    void cancel() const { state_->flags->cancel.store(true); }
    bool is_cancelled() const { return state_->flags->cancel.load(); }
    // Asks the job to drain what the capture still holds and finish.
    void request_finish() const { state_->flags->finish.store(true); }
    bool finish_requested() const { return state_->flags->finish.load(); }
    float input_gain() const { return state_->gain; }
    const std::shared_ptr<Flags> &flags() const { return state_->flags; }

    // Starts the take's job on the blocking pool and returns at once. The job
    // runs `engine.with_stream_vocabulary`, writes its outcome, then releases
    // `worker` so the registry may forget the take. Only the first call on a
    // take's handle starts a job; a second finds no writer and does nothing.
    static void spawn(const StreamHandle &handle, CaptureViewSource view, nemotron::NemotronTranscriber engine,
                      std::vector<std::string> hint_words, commands::recording::WorkerLease worker);

    // Sets the finish flag and waits for the job's outcome; every call
    // returns the same outcome. No time limit: it returns once the job has
    // drained the capture and the engine gave its final text.
    asio::awaitable<Outcome> finish() const;

private:
    struct State {
        std::shared_ptr<Flags> flags;
        float gain = 1.0f;
        std::mutex mutex;  // over `sender`
        std::optional<platform::runtime::WatchSender<std::optional<Outcome>>> sender;
        std::optional<platform::runtime::WatchReceiver<std::optional<Outcome>>> receiver;
    };
    explicit StreamHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace transcription::streaming
