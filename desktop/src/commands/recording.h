// The recording registry: the one place that decides whether a take may
// begin and which phase the current take is in. It admits one take at a time
// (a dictation take or a polish run), remembers the last cancelled and
// delivered ids, and keeps out what must not overlap a take: a second take,
// a model switch, a microphone switch, a shortcut change. Holders act
// through leases whose destructors release what they hold, so every early
// return ends a take without clean-up code of its own.
//
// Lock order: the managed capture, then this registry, then the
// push-to-talk session lock. Key handlers and holders of the push-to-talk
// lock only use the try-lock questions (accepts_recording, busy_notice,
// capture_id).
#pragma once

#include "auth/account_session.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/sync.h"
#include "transcription/streaming_handle.h"
#include "vocabulary/policy.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace audio::capture {
class AudioCapture;
}

namespace commands::recording {

using Instant = platform::runtime::MonotonicTime;

enum class SessionKind : std::uint8_t { Polish = 0, Dictation = 1 };

enum class SessionPhase : std::uint8_t {
    Admitted = 0,
    Capturing = 1,
    StopRequested = 2,
    AudioClosed = 3,
    Transcribing = 4,
    Expired = 5,
    Delivering = 6,
};

struct Session {
    std::string id;
    SessionKind kind = SessionKind::Dictation;
    SessionPhase phase = SessionPhase::Admitted;
    bool cancelled = false;
    bool released = false;
    bool pause_on_release = false;
    std::optional<auth::AccountSession> account;
    std::shared_ptr<const vocabulary::FrozenVocabulary> vocabulary;
    std::optional<::transcription::streaming::StreamHandle> stream;
    std::uint64_t workers = 0;
    const char *startup_source = "start_command";
    Instant pressed_at{};
    Instant admitted_at{};
    std::optional<Instant> capture_ready_at;
    std::map<std::string, double> stages;
    std::optional<Instant> audio_closed_at;
    const char *release_source = "native_release";
    std::optional<Instant> released_at;
    std::optional<Instant> release_intake_paused_at;
    std::optional<Instant> release_audio_closed_at;
    // Stopped by its length limit (or at it): its audio is the first 120 s.
    bool cut_at_limit = false;
    bool stopping_at_limit = false;  // the limit's own stop, not the page's
};

struct PendingShortcutPress {
    std::string id;
    Instant pressed_at{};
    std::optional<Instant> released_at;
    bool pause_on_release = false;
};

struct Inner {
    std::deque<std::string> cancelled_ids;  // at most 64, oldest first
    std::deque<std::string> delivered_ids;  // at most 64, oldest first
    std::optional<Session> active;
    std::optional<PendingShortcutPress> pending_press;
    std::optional<std::string> queued_activation;
    bool shortcut_update_reserved = false;
    bool capture_update_reserved = false;
};

struct StartupMarker {
    const char *source = "start_command";
    std::optional<Instant> capture_ready_at;
    std::map<std::string, double> stages;
    Instant pressed_at{};
    Instant admitted_at{};
};

struct ReleaseMarker {
    const char *source = "native_release";
    std::optional<Instant> audio_closed_at;
    std::optional<Instant> intake_paused_at;
    Instant released_at{};
};

class RecordingSessions;
class WorkerLease;

// Holds a take for the command responsible for it; dropping it while armed
// ends the take.
class SessionLease {
public:
    SessionLease(SessionLease &&other) noexcept;
    SessionLease &operator=(SessionLease &&) = delete;
    ~SessionLease();

    const std::string &id() const { return id_; }
    bool armed() const { return armed_; }

    // Phase 0 to 1 and 2 to 3; each hands the take back to the registry
    // (disarms) on success and stays armed on failure.
    std::expected<void, std::string> commit_capturing();
    std::expected<void, std::string> commit_audio_closed();
    // Phase 0 or 4 to 6.
    std::expected<void, std::string> begin_delivery();

    // Commits the guard first (without the registry lock), then stores it.
    std::expected<void, std::string> bind_account(auth::AccountSession account);
    // A copy of the bound account once its guard still commits.
    std::expected<auth::AccountSession, std::string> account_session();
    std::expected<void, std::string> bind_vocabulary(std::shared_ptr<const vocabulary::FrozenVocabulary> frozen);
    std::shared_ptr<const vocabulary::FrozenVocabulary> vocabulary();
    std::expected<WorkerLease, std::string> attach_stream(::transcription::streaming::StreamHandle stream);
    std::optional<::transcription::streaming::StreamHandle> stream();
    std::expected<void, std::string> ensure_active();
    // Opens the capture's intake for the take, with the registry locked while
    // the capture waits for its callbacks; the caller holds the managed
    // capture.
    std::expected<void, std::string> start_capture(::audio::capture::AudioCapture &capture);
    void record_startup_stage(const std::string &stage, Instant started_at);
    std::optional<StartupMarker> startup_marker();
    std::optional<ReleaseMarker> release_marker();
    bool empty_audio_is_expected();
    // The take was stopped by, or at, its length limit.
    bool cut_at_limit();

private:
    friend class RecordingSessions;
    SessionLease(RecordingSessions *registry, std::string id) : registry_(registry), id_(std::move(id)) {}
    RecordingSessions *registry_;
    std::string id_;
    bool armed_ = true;
};

// Held by a take's live stream: the take's record, and with it the refusal
// of new admissions, outlives the take's armed lease until the stream ends.
class WorkerLease {
public:
    WorkerLease(WorkerLease &&other) noexcept : registry_(std::exchange(other.registry_, nullptr)), id_(std::move(other.id_)) {}
    WorkerLease &operator=(WorkerLease &&) = delete;
    ~WorkerLease();
    const std::string &id() const { return id_; }

private:
    friend class SessionLease;
    WorkerLease(RecordingSessions *registry, std::string id) : registry_(registry), id_(std::move(id)) {}
    RecordingSessions *registry_;
    std::string id_;
};

// A model switch waiting for the take to end; no new take is admitted
// while it stands.
class ActivationLease {
public:
    ActivationLease(ActivationLease &&other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)), model_(std::move(other.model_)) {}
    ActivationLease &operator=(ActivationLease &&) = delete;
    ~ActivationLease();
    const std::string &model() const { return model_; }
    // This lease's model is still the queued one and no take is active: the
    // switch may land now. Reads the state even on a poisoned lock.
    bool is_idle() const;

private:
    friend class RecordingSessions;
    ActivationLease(RecordingSessions *registry, std::string model) : registry_(registry), model_(std::move(model)) {}
    RecordingSessions *registry_;
    std::string model_;
};

// A microphone change in progress.
class CaptureUpdateLease {
public:
    CaptureUpdateLease(CaptureUpdateLease &&other) noexcept : registry_(std::exchange(other.registry_, nullptr)) {}
    CaptureUpdateLease &operator=(CaptureUpdateLease &&) = delete;
    ~CaptureUpdateLease();

private:
    friend class RecordingSessions;
    explicit CaptureUpdateLease(RecordingSessions *registry) : registry_(registry) {}
    RecordingSessions *registry_;
};

// A shortcut change in progress.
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

// The key layer's shortcut session, kept in step with the takes of the
// process-wide registry. Push-to-talk sits above the registry, so it hands
// these calls down (once, as the program starts) instead of the registry
// calling up into it; until then there is no shortcut session to keep.
struct ShortcutSessionLink {
    // A take with this id is being admitted; an error refuses it.
    std::expected<void, std::string> (*claim)(const std::string &id) = nullptr;
    // A take or a pending press with this id ended; true when it was the
    // shortcut session.
    bool (*finish)(const std::string &id) = nullptr;
    // The shortcut session, while one waits for or holds a take.
    std::optional<std::string> (*current)() = nullptr;
};
void link_shortcut_sessions(const ShortcutSessionLink *link);

// The two steps the key-release tail runs under the registry lock.
enum class CaptureStep { CloseIntakeFlag, Pause };

class RecordingSessions {
public:
    // `process_wide` is true only for RECORDING_SESSIONS: other instances
    // keep their own state but leave the push-to-talk session, the capture
    // deadline and the capture's intake flag alone.
    explicit RecordingSessions(bool process_wide = false) : process_wide_(process_wide) {}
    RecordingSessions(const RecordingSessions &) = delete;
    RecordingSessions &operator=(const RecordingSessions &) = delete;

    // Admission and phases.
    std::expected<SessionLease, std::string> admit(const std::string &id, SessionKind kind = SessionKind::Dictation);
    std::expected<void, std::string> transition(const std::string &id, SessionPhase from, SessionPhase to);
    std::expected<SessionLease, std::string> request_stop(const std::string &id);
    // A take still capturing at its length limit (120 s after admission) is
    // stopped, not discarded: phase 1 to 2 for the limit's own stop, which
    // marks it cut. `capture_limit` is when, while the take is capturing.
    std::optional<Instant> capture_limit(const std::string &id);
    std::expected<SessionLease, std::string> stop_at_limit(const std::string &id);
    // For a take the limit stopped: false while that stop is still closing
    // the audio, true once it has; none for any other take. A page's stop
    // arriving after the limit's answers with it.
    std::optional<bool> stopped_at_limit(const std::string &id);
    std::expected<SessionLease, std::string> begin_transcription(const std::string &id);
    // True when the take moved to phase 5 and the caller must now clean up
    // its capture, then call finish_cancelled_capture.
    std::expected<bool, std::string> cancel(const std::string &id);
    // The page reloaded: cancels a dictation take not yet handed to the
    // dictation command; (id, capture clean-up needed).
    std::optional<std::pair<std::string, bool>> cancel_unsubmitted();
    void finish_cancelled_capture(const std::string &id);
    bool capture_cleanup_pending(const std::string &id);
    // None when nothing expired; else whether the capture must be cleaned up.
    std::optional<bool> expire_capture(const std::string &id, Instant now);
    std::optional<Instant> capture_deadline(const std::string &id);
    bool awaiting_submit(const std::string &id);
    bool was_cancelled(const std::string &id);
    std::optional<std::string> active_id();
    std::optional<std::string> capture_id();  // try-lock

    // Shortcut presses.
    void mark_shortcut_press(const std::string &id, bool pause_on_release);
    // True when the caller must not wait for a quiet tail.
    bool release_shortcut(const std::string &id);
    void expire_pending_shortcut(const std::string &id);

    // Gates.
    bool accepts_recording();                 // try-lock
    std::optional<const char *> busy_notice();  // try-lock
    std::expected<ActivationLease, std::string> queue_activation(const std::string &model);
    std::expected<CaptureUpdateLease, std::string> reserve_capture_update();
    std::expected<ShortcutUpdateLease, std::string> reserve_shortcut_update();
    // The registry holds no take, no queued activation and no reservation;
    // never waits (false when contended or poisoned).
    bool try_is_idle();

    // Runs `step` under the registry lock while the take is capturing
    // (phase 1, not cancelled, not an immediate-release press already
    // released); none otherwise.
    template <class F>
    using StepResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F &>>, std::monostate,
                                          std::invoke_result_t<F &>>;
    template <class F>
    std::optional<StepResult<F>> with_recording(const std::string &id, F &&step) {
        auto inner = inner_.lock();
        if (inner.poisoned() || !recording(*inner, id)) return std::nullopt;
        if constexpr (std::is_void_v<std::invoke_result_t<F &>>) {
            step();
            return std::monostate{};
        } else {
            return step();
        }
    }
    // The key-release tail's steps, run while the take is active, not
    // cancelled and before phase 5. CloseIntakeFlag answers the flag's
    // previous value, Pause answers true; none when not run.
    std::optional<bool> with_capture(const std::string &id, CaptureStep step,
                                     ::audio::capture::AudioCapture *capture = nullptr);

    // Every change of the registry's state is announced: a task that waits
    // for the registry (a take cancelled, stopped or ended, the registry
    // idle) subscribes, reads what it waits for, and awaits the next change,
    // so no change between its look and its wait is lost.
    platform::runtime::WatchReceiver<std::uint64_t> changes() const { return changes_.subscribe(); }
    // Completes once `ready()` holds, read again after each change (and at
    // once when it already holds). Cancellable, like every runtime wait.
    template <class F>
    asio::awaitable<void> until(F ready) const {
        auto changed = changes();
        while (!ready())
            if (!co_await changed.changed()) co_return;
    }

    // The monotonic clock of admissions, stamps and deadlines; tests drive
    // it with a ManualClock (nullptr restores the system clock).
    void use_clock(const platform::runtime::MonotonicClock *clock);
    Instant now() const;
    const platform::runtime::MonotonicClock &clock() const;

    // Poisons the registry as a thread panicking inside it would, and reads
    // its state whatever the lock says (tests).
    void poison_for_testing();
    Inner inspect_for_testing() { return *inner_.lock(); }

private:
    friend class SessionLease;
    friend class WorkerLease;
    friend class ActivationLease;
    friend class CaptureUpdateLease;
    friend class ShortcutUpdateLease;

    // Announces a change as it goes, after the guard declared below it.
    struct Announce {
        const RecordingSessions &registry;
        ~Announce() { registry.changes_.send_modify([](std::uint64_t &n) { ++n; }); }
    };

    bool recording(const Inner &inner, const std::string &id) const;
    void end_take(const std::string &id);
    void release_worker(const std::string &id);
    bool finish_push_to_talk(const std::string &id) const;
    void close_intake_flag() const;

    platform::runtime::PoisonableMutex<Inner> inner_;
    platform::runtime::WatchSender<std::uint64_t> changes_ = platform::runtime::watch_channel<std::uint64_t>(0).first;
    std::atomic<const platform::runtime::MonotonicClock *> clock_{nullptr};
    const bool process_wide_;
};

extern RecordingSessions RECORDING_SESSIONS;

}  // namespace commands::recording
