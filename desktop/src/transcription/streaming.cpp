/*
 * Connects a take to the background job that transcribes it while it is still being recorded.
 * create prepares shared flags and an empty result slot, spawn moves the slot's only sender into a
 * pool job, and finish raises the finish flag and waits on the slot. Cursor hands out the growing
 * take buffer chunk by chunk and turns any break in the audio into an error, and apply_gain scales
 * samples in place.
 */
#include "transcription/streaming.h"

#include "commands/recording.h"
#include "platform/runtime/runtime.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace transcription::streaming {

namespace {
constexpr const char *DROPPED = "Microphone audio was dropped. Please record again.";
constexpr const char *CHANGED = "Microphone changed during streaming. Please record again.";
constexpr const char *CONTINUITY_LOST = "Streaming audio continuity was lost";
constexpr const char *FELL_BEHIND = "Streaming could not keep up. Try another local model.";
}  // namespace

// ---- The handle -----------------------------------------------------------------

StreamHandle StreamHandle::create(float gain) {
    auto state = std::make_shared<State>();
    state->flags = std::make_shared<Flags>();
    state->gain = gain;
    // The slot starts as nullopt, which finish reads as "no outcome yet", distinct from an outcome
    // holding empty text.
    auto [sender, receiver] = platform::runtime::watch_channel<std::optional<Outcome>>(std::nullopt);
    state->sender.emplace(std::move(sender));
    state->receiver.emplace(std::move(receiver));
    return StreamHandle(std::move(state));
}

void StreamHandle::spawn(const StreamHandle &handle, CaptureViewSource view, nemotron::NemotronTranscriber engine,
                         std::vector<std::string> hint_words, commands::recording::WorkerLease worker) {
    std::optional<platform::runtime::WatchSender<std::optional<Outcome>>> sender;
    {
        std::lock_guard lock(handle.state_->mutex);
        // Taking the sender out under the mutex lets exactly one of several concurrent calls win;
        // the others find nullopt and return.
        sender = std::exchange(handle.state_->sender, std::nullopt);
    }
    if (!sender) return;
    StreamInputs inputs{handle.state_->flags, handle.state_->gain, std::move(view)};
    (void)platform::runtime::spawn_blocking(
        platform::runtime::process_runtime(),
        [engine = std::move(engine), hint_words = std::move(hint_words), inputs = std::move(inputs),
         worker = std::make_shared<commands::recording::WorkerLease>(std::move(worker)),
         sender = std::make_shared<platform::runtime::WatchSender<std::optional<Outcome>>>(std::move(*sender))]() mutable {
            Outcome outcome = engine.with_stream_vocabulary(hint_words, inputs);
            // The outcome is sent before the lease is released, so it can be read by the time the
            // registry may drop the take.
            sender->send(std::move(outcome));
            // The registry keeps the take until its result is written.
            worker.reset();
            sender.reset();
        });
}

asio::awaitable<Outcome> StreamHandle::finish() const {
    request_finish();
    // A receiver of its own, so copies of the handle may wait side by side.
    auto receiver = *state_->receiver;
    for (;;) {
        // Checked before the first wait, so an outcome written earlier returns at once.
        if (auto outcome = receiver.borrow_and_update()) co_return *outcome;
        if (!co_await receiver.changed()) {
            // The sender is gone; a last look catches an outcome sent just before it went, and
            // only an empty slot counts as a stopped worker.
            if (auto outcome = receiver.borrow()) co_return *outcome;
            co_return std::unexpected(std::string(WORKER_STOPPED));
        }
    }
}

// ---- The cursor -----------------------------------------------------------------

std::expected<std::vector<float>, std::string> Cursor::read(const CaptureView &view) {
    if (view.buffer == buffer_) {
        // Any change in the drop count ends the stream, even if the buffer itself looks intact.
        if (view.dropped_since_start != accepted_drops_) return std::unexpected(std::string(DROPPED));
    } else {
        // A new buffer is followed only before anything was read from the old
        // one: joining two buffers mid-take would splice unrelated audio.
        if (position_ != 0) return std::unexpected(std::string(CHANGED));
        buffer_ = view.buffer;
        accepted_drops_ = 0;
        if (view.dropped_since_start != 0) return std::unexpected(std::string(DROPPED));
    }
    if (!buffer_) return std::vector<float>{};

    std::lock_guard lock(buffer_->mutex);
    const std::size_t len = buffer_->samples.size();
    // Must precede the backlog check: with len below position_ the unsigned subtraction there
    // would wrap to a huge number.
    if (len > BUFFER_LIMIT || len < position_) return std::unexpected(std::string(CONTINUITY_LOST));
    if (len - position_ > BACKLOG_LIMIT) return std::unexpected(std::string(FELL_BEHIND));
    // With position_ at 8,960 and 20,000 samples held, this read ends at 17,920 and the next one
    // returns the remaining 2,080.
    const std::size_t end = std::min(len, position_ + CHUNK_SAMPLES);
    std::vector<float> chunk(buffer_->samples.begin() + static_cast<std::ptrdiff_t>(position_),
                             buffer_->samples.begin() + static_cast<std::ptrdiff_t>(end));
    position_ = end;
    return chunk;
}

// ---- Input gain -----------------------------------------------------------------

void apply_gain(std::span<float> samples, float configured_gain) {
    // A gain of 0.5 becomes 1 and 20 becomes 12, so quiet input can be raised but never lowered.
    const float gain =
        std::isfinite(configured_gain) && configured_gain > 0.0f ? std::clamp(configured_gain, 1.0f, 12.0f) : 1.0f;
    // Returning here also skips the clamp, so samples beyond -1..1 pass through unchanged at gain
    // 1.
    if (std::fabs(gain - 1.0f) <= std::numeric_limits<float>::epsilon()) return;
    // At gain 2 a sample of 0.7 becomes 1.4 and is held to 1.
    for (float &sample : samples) sample = std::clamp(sample * gain, -1.0f, 1.0f);
}

}  // namespace transcription::streaming
