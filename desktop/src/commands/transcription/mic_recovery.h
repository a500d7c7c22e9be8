// In-place microphone recovery after a take without audio: confirm that
// the stream is really silent, rebuild it on the same device, and if that
// brings no callbacks back, fail over to the next input. The take itself is
// not saved; the outcome only decides what the user is told. A recovery that
// gave up holds off the next one for 30 s.
#pragma once

#include "commands/audio.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace commands::transcription::mic_recovery {

extern std::atomic<std::uint64_t> LAST_MIC_RECOVERY_EXHAUSTED_MS;

struct MicRecoverySnapshot {
    std::optional<std::uint64_t> elapsed_since_start_ms;
    std::string device;
    std::optional<std::string> preferred_device;
    std::uint64_t ticks_since_start = 0;
};

struct Rebuilt {
    std::string device;
};
struct Skipped {};
struct Failed {
    std::string text;
};
using MicRebuildResult = std::variant<Rebuilt, Skipped, Failed>;

enum class Outcome { AliveLate, RestoredSameDevice, RestoredFailover, Aborted, Exhausted };

std::optional<MicRecoverySnapshot> mic_recovery_snapshot(commands::audio::ManagedAudioCapture &managed);
std::optional<std::uint64_t> mic_ticks_since_start(commands::audio::ManagedAudioCapture &managed);
std::optional<std::uint64_t> mic_capture_tick(commands::audio::ManagedAudioCapture &managed);
bool mic_capture_is_recording(commands::audio::ManagedAudioCapture &managed);

MicRebuildResult rebuild_capture_for_mic_recovery(commands::audio::ManagedAudioCapture &managed,
                                                  const commands::audio::AppHandlePtr &app,
                                                  const std::optional<std::string> &preferred,
                                                  const std::vector<std::string> &excluded);
asio::awaitable<MicRebuildResult> spawn_mic_rebuild(commands::audio::ManagedCapturePtr managed,
                                                    commands::audio::AppHandlePtr app,
                                                    std::optional<std::string> preferred,
                                                    std::vector<std::string> excluded);
asio::awaitable<bool> wait_for_fresh_capture_tick(commands::audio::ManagedCapturePtr managed,
                                                  std::uint64_t timeout_ms);
std::uint64_t unix_now_ms();

asio::awaitable<Outcome> attempt_mic_zero_sample_recovery(commands::audio::ManagedCapturePtr managed,
                                                          commands::audio::AppHandlePtr app);

}  // namespace commands::transcription::mic_recovery
