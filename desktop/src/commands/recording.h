// The recording registry: one take at a time. Only what start-up, exit, the
// recording links and the shortcut commands ask of it stands here until the
// recording commands are built on it: admission and phase moves, cancelling
// a take and finishing its capture, and the shortcut-update reservation.
// Model activations and capture updates are not queued here yet.
#pragma once

#include "platform/runtime/sync.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace commands::recording {

enum class SessionPhase : std::uint8_t {
    Admitted = 0,
    Capturing = 1,
    StopRequested = 2,
    AudioClosed = 3,
    Transcribing = 4,
    Expired = 5,
    Delivering = 6,
};

// What a take's start looked like, for its latency record.
struct StartupMarker {
    const char *source = "start_command";  // or "native_shortcut"
    std::optional<std::chrono::steady_clock::time_point> capture_ready_at;
    std::map<std::string, double> stages;  // start-up stage name to milliseconds
    std::chrono::steady_clock::time_point pressed_at;
    std::chrono::steady_clock::time_point admitted_at;
};

// How a take's recording ended, for its latency record.
struct ReleaseMarker {
    const char *source = "native_release";  // or "stop_command"
    std::optional<std::chrono::steady_clock::time_point> audio_closed_at;
    std::optional<std::chrono::steady_clock::time_point> intake_paused_at;
    std::chrono::steady_clock::time_point released_at;
};

struct Session {
    std::string id;
    SessionPhase phase = SessionPhase::Admitted;
    bool cancelled = false;
};

struct Inner {
    std::deque<std::string> cancelled_ids;  // at most 64, oldest first
    std::deque<std::string> delivered_ids;  // at most 64, oldest first
    std::optional<Session> active;
    bool shortcut_update_reserved = false;
};

class RecordingSessions;

// Holds a take for the command responsible for it; dropping it while armed
// ends the take.
class SessionLease {
public:
    SessionLease(SessionLease &&other) noexcept;
    SessionLease &operator=(SessionLease &&) = delete;
    ~SessionLease();
    const std::string &id() const { return id_; }
    // The registry keeps the take on its own from here.
    void disarm() { armed_ = false; }

private:
    friend class RecordingSessions;
    SessionLease(RecordingSessions *registry, std::string id) : registry_(registry), id_(std::move(id)) {}
    RecordingSessions *registry_;
    std::string id_;
    bool armed_ = true;
};

// A shortcut change in progress: no take is admitted while it stands.
class ShortcutUpdateLease {
public:
    ShortcutUpdateLease(ShortcutUpdateLease &&other) noexcept : registry_(std::exchange(other.registry_, nullptr)) {}
    ShortcutUpdateLease &operator=(ShortcutUpdateLease &&) = delete;
    ~ShortcutUpdateLease();

private:
    friend class RecordingSessions;
    explicit ShortcutUpdateLease(RecordingSessions *registry) : registry_(registry) {}
    RecordingSessions *registry_;
};

class RecordingSessions {
public:
    std::expected<SessionLease, std::string> admit(const std::string &id);
    std::expected<void, std::string> transition(const std::string &id, SessionPhase from, SessionPhase to);

    // The active take's id, or none (also on a poisoned lock).
    std::optional<std::string> active_id();
    // Only tries the lock: contention or poisoning answers false.
    bool accepts_recording();
    // True when the take moved to "expired" and its capture still needs
    // closing (then finish_cancelled_capture).
    std::expected<bool, std::string> cancel(const std::string &id);
    void finish_cancelled_capture(const std::string &id);
    bool capture_cleanup_pending(const std::string &id);
    std::expected<ShortcutUpdateLease, std::string> reserve_shortcut_update();

private:
    friend class SessionLease;
    friend class ShortcutUpdateLease;
    void end(const std::string &id);
    platform::runtime::PoisonableMutex<Inner> inner_;
};

extern RecordingSessions RECORDING_SESSIONS;

}  // namespace commands::recording
