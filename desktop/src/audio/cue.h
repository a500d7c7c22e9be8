// The start and stop chimes: synthesised on request at the default output
// device's rate and played by one dedicated thread, so callers never wait.
#pragma once

#include "audio/seams.h"
#include "platform/audio/host.h"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::runtime {
class MonotonicClock;
}

namespace audio::cue {

enum class CuePhase { Start, Stop };
enum class CueRequest { Start, Stop, Preview };

std::string_view phase_text(CuePhase phase);

// The receiving end of the cue channel (unbounded, many senders, one receiver).
class CueReceiver;

void init(AppHandlePtr app);
void send(CueRequest request);
// Ends the cue thread: what is queued is dropped, a chime being played
// finishes, and the thread lets go of the application handle before this
// returns. For the program's way out, while everything the thread uses still
// exists; later requests are dropped with a warning.
void shutdown();
// The clock of the cue thread's waits; nullptr restores the real one. The
// clock must outlive the cue thread, which runs until shutdown or the end of
// the process.
void set_clock_for_testing(const platform::runtime::MonotonicClock *clock);
void play_for_phase_name(std::string_view phase);
std::expected<void, std::string> play_cue_blocking(CuePhase phase);
void handle_request(const AppHandlePtr &app, CueRequest request);
std::optional<CueRequest> wait_for_system_unmute_or_newer(CueReceiver &receiver);

// Sample positions of a chime at one rate.
struct ChimeLayout {
    std::size_t length = 0;         // N
    std::size_t attack = 0;         // A
    std::size_t onsets[3] = {};     // first note, second note, low tone
    std::size_t fade = 0;           // F
};
ChimeLayout chime_layout(CuePhase phase, double sample_rate);
std::vector<float> synthesize_chime(CuePhase phase, double sample_rate);

// Plays a chime buffer on a device in the configuration's format.
std::expected<void, std::string> play_chime(platform::audio::Device &device, const platform::audio::StreamConfig &config,
                                            std::shared_ptr<const std::vector<float>> chime);

}  // namespace audio::cue
