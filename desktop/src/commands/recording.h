// The recording registry: one take at a time. Only what start-up, exit and
// the recording links ask of it stands here until the recording commands
// are built on it.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace commands::recording {

class RecordingSessions {
public:
    // The active take's id, or none.
    std::optional<std::string> active_id() const { return active_; }
    // Idle: no take, nothing reserved.
    bool idle() const { return !active_; }
    // Stand-in: cancels the active take with this id; true when it still
    // needs its capture closed (never, while no capture is taken).
    std::expected<bool, std::string> cancel(const std::string &id);

private:
    std::optional<std::string> active_;
};

struct Registry {
    std::mutex mutex;
    RecordingSessions sessions;

    std::optional<std::string> active_id();
    // Only tries the lock: contention answers false.
    bool accepts_recording();
    std::expected<bool, std::string> cancel(const std::string &id);
};

extern Registry RECORDING_SESSIONS;

}  // namespace commands::recording
