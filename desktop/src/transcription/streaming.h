// The live stream of one take, as far as the recording registry and the
// recording commands touch it: the cancel and finish flags shared by the
// take and its stream job, and the take's input gain. The job itself
// (spawn, finish, the result slot) comes with the streaming engine.
#pragma once

#include <atomic>
#include <memory>

namespace transcription::streaming {

class StreamHandle {
public:
    struct Flags {
        std::atomic<bool> cancel{false};
        std::atomic<bool> finish{false};
    };

    // Both flags cleared.
    static StreamHandle create(float input_gain) { return StreamHandle(std::make_shared<Flags>(), input_gain); }

    void cancel() const { flags_->cancel.store(true); }
    bool is_cancelled() const { return flags_->cancel.load(); }
    void request_finish() const { flags_->finish.store(true); }
    bool finish_requested() const { return flags_->finish.load(); }
    float input_gain() const { return input_gain_; }
    const std::shared_ptr<Flags> &flags() const { return flags_; }

private:
    StreamHandle(std::shared_ptr<Flags> flags, float gain) : flags_(std::move(flags)), input_gain_(gain) {}
    std::shared_ptr<Flags> flags_;
    float input_gain_;
};

}  // namespace transcription::streaming
