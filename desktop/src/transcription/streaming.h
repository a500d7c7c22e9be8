// The live stream of one take with the streaming engine: while the user
// speaks, a job on the blocking pool reads the take's samples from the
// capture as they arrive and feeds them to a native stream, so the final
// text is ready almost as soon as the key goes up.
//
// `StreamHandle` links the take (the recording registry keeps a copy) to its
// job: the cancel and finish flags both sides share, the result slot the job
// writes once, and the take's input gain. `Cursor` reads the growing take
// buffer without losing or repeating a sample, and ends the stream with a
// clear sentence when the capture dropped samples or switched buffers.
#pragma once

#include "audio/capture.h"
#include "platform/runtime/channel.h"
#include "transcription/nemotron.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace commands::recording {
class WorkerLease;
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

// Samples of the capture at 16 kHz.
inline constexpr std::size_t CHUNK_SAMPLES = 8'960;        // 0.56 s, the engine's chunk
inline constexpr std::size_t BACKLOG_LIMIT = 128'000;      // 8 s unread
inline constexpr std::size_t BUFFER_LIMIT = 1'920'000;     // 120 s of take

class Cursor {
public:
    explicit Cursor(::audio::capture::TakeBufferHandle buffer) : buffer_(std::move(buffer)) {}

    // The next samples past the cursor, at most one chunk (empty when none
    // arrived), read from the view's buffer; a failure ends the stream.
    std::expected<std::vector<float>, std::string> read(const CaptureView &view);

    std::size_t position() const { return position_; }
    const ::audio::capture::TakeBufferHandle &buffer() const { return buffer_; }

private:
    ::audio::capture::TakeBufferHandle buffer_;
    std::uint64_t accepted_drops_ = 0;
    std::size_t position_ = 0;
};

// The take's input gain on one chunk: a gain that is not a finite number
// above 0 counts as 1, others are held to 1..12; within single-precision
// epsilon of 1 the samples stay as they are, otherwise each is scaled and
// held to -1..1.
void apply_gain(std::span<float> samples, float configured_gain);

}  // namespace transcription::streaming
