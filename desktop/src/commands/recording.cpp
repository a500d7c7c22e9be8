#include "commands/recording.h"

#include "audio/capture.h"
#include "utils/push_to_talk.h"

#include <algorithm>

namespace commands::recording {

RecordingSessions RECORDING_SESSIONS;

namespace {

constexpr std::size_t RING_CAPACITY = 64;
constexpr const char *UNAVAILABLE = "Recording state unavailable";

std::unexpected<std::string> refuse(const char *text) { return std::unexpected(std::string(text)); }

bool holds(const std::deque<std::string> &ring, const std::string &id) { return std::ranges::find(ring, id) != ring.end(); }

void remember_cancelled(Inner &inner, const std::string &id) {
    if (holds(inner.cancelled_ids, id)) return;
    if (inner.cancelled_ids.size() == RING_CAPACITY) inner.cancelled_ids.pop_front();
    inner.cancelled_ids.push_back(id);
}

bool valid_id(const std::string &id) {
    return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool is_active(const Inner &inner, const std::string &id) { return inner.active && inner.active->id == id; }

}  // namespace

SessionLease::SessionLease(SessionLease &&other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(std::move(other.id_)), armed_(other.armed_) {}

SessionLease::~SessionLease() {
    if (registry_ && armed_) registry_->end(id_);
}

ShortcutUpdateLease::~ShortcutUpdateLease() {
    // Cleared even on a poisoned lock: a reservation never outlives its lease.
    if (registry_) registry_->inner_.lock()->shortcut_update_reserved = false;
}

std::expected<SessionLease, std::string> RecordingSessions::admit(const std::string &id) {
    if (!valid_id(id)) return refuse("Invalid recording session ID");
    auto inner = inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    if (holds(inner->cancelled_ids, id)) return refuse("Recording cancelled");
    if (inner->shortcut_update_reserved) return refuse("Recording settings are being updated. Try again shortly.");
    if (inner->active) return refuse("The previous recording or polish operation is still finishing. Try again shortly.");
    if (auto claimed = utils::push_to_talk::claim_recording_session(id); !claimed)
        return std::unexpected(claimed.error());
    inner->active = Session{id};
    return SessionLease(this, id);
}

std::expected<void, std::string> RecordingSessions::transition(const std::string &id, SessionPhase from,
                                                               SessionPhase to) {
    auto inner = inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    if (holds(inner->cancelled_ids, id)) return refuse("Recording cancelled");
    if (!is_active(*inner, id)) return refuse("Recording session is no longer active");
    if (inner->active->cancelled) return refuse("Recording cancelled");
    if (inner->active->phase != from) return refuse("Invalid recording transition");
    if (to == SessionPhase::AudioClosed) utils::push_to_talk::finish_recording_session(id);
    inner->active->phase = to;
    return {};
}

void RecordingSessions::end(const std::string &id) {
    auto inner = inner_.lock();
    if (inner.poisoned() || !is_active(*inner, id)) return;
    if (inner->active->phase == SessionPhase::Delivering) {
        if (inner->delivered_ids.size() == RING_CAPACITY) inner->delivered_ids.pop_front();
        inner->delivered_ids.push_back(id);
    }
    utils::push_to_talk::finish_recording_session(id);
    inner->active.reset();
}

std::optional<std::string> RecordingSessions::active_id() {
    auto inner = inner_.lock();
    if (inner.poisoned() || !inner->active) return std::nullopt;
    return inner->active->id;
}

bool RecordingSessions::accepts_recording() {
    auto inner = inner_.try_lock();
    return inner && !inner->poisoned() && !(*inner)->active && !(*inner)->shortcut_update_reserved;
}

std::expected<bool, std::string> RecordingSessions::cancel(const std::string &id) {
    if (id.empty() || id.size() > 64) return refuse("Invalid recording session ID");
    auto inner = inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    if (holds(inner->delivered_ids, id)) return refuse("Text delivery already completed.");
    bool capture_open = false;
    if (is_active(*inner, id)) {
        Session &take = *inner->active;
        if (take.phase == SessionPhase::Delivering)
            return refuse("Text delivery has already started; wait for this take to finish.");
        take.cancelled = true;
        if (take.phase == SessionPhase::Admitted) ::audio::capture::pause_active_recording_flag();
        if (take.phase == SessionPhase::Capturing || take.phase == SessionPhase::AudioClosed) {
            take.phase = SessionPhase::Expired;
            capture_open = true;
        }
    }
    remember_cancelled(*inner, id);
    utils::push_to_talk::finish_recording_session(id);
    return capture_open;
}

void RecordingSessions::finish_cancelled_capture(const std::string &id) {
    auto inner = inner_.lock();
    if (inner.poisoned() || !is_active(*inner, id)) return;
    if (!inner->active->cancelled || inner->active->phase != SessionPhase::Expired) return;
    utils::push_to_talk::finish_recording_session(id);
    inner->active.reset();
}

bool RecordingSessions::capture_cleanup_pending(const std::string &id) {
    auto inner = inner_.lock();
    if (inner.poisoned()) return true;
    if (!is_active(*inner, id)) return false;
    switch (inner->active->phase) {
    case SessionPhase::Admitted:
    case SessionPhase::Capturing:
    case SessionPhase::StopRequested:
    case SessionPhase::Expired: return true;
    default: return false;
    }
}

std::expected<ShortcutUpdateLease, std::string> RecordingSessions::reserve_shortcut_update() {
    auto inner = inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    // A press that waits for its take counts as a take.
    if (inner->active || utils::push_to_talk::shortcut_session_id())
        return refuse("Finish or cancel the current recording before changing shortcuts.");
    if (inner->shortcut_update_reserved) return refuse("Another settings change is finishing. Try again shortly.");
    inner->shortcut_update_reserved = true;
    return ShortcutUpdateLease(this);
}

}  // namespace commands::recording
