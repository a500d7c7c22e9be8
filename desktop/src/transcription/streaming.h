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
#include "transcription/nemotron.h"
#include "transcription/streaming_handle.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace transcription::streaming {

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
