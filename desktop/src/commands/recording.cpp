#include "commands/recording.h"

#include "audio/capture.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace commands::recording {

RecordingSessions RECORDING_SESSIONS(true);

namespace {

// Constant-initialised, so the key layer may link itself during its own
// static initialisation, whichever unit starts first.
constinit std::atomic<const ShortcutSessionLink *> SHORTCUT_LINK{nullptr};

using namespace std::chrono_literals;

constexpr std::size_t RING_CAPACITY = 64;
constexpr auto CAPTURE_LIMIT = 120s;
// The capture stops taking samples at 120 s, when the take is stopped and
// handed on; one that cannot be stopped expires 2 s later.
constexpr auto CAPTURING_DEADLINE = CAPTURE_LIMIT + 2s;
// A stop this close to the limit comes from it too: the page keeps a timer
// of its own, started just before the take's admission.
constexpr auto AT_LIMIT = CAPTURE_LIMIT - 500ms;
constexpr auto SUBMIT_DEADLINE = 30s;
constexpr auto IMMEDIATE_RELEASE_WINDOW = 300ms;

constexpr const char *UNAVAILABLE = "Recording state unavailable";
constexpr const char *INVALID_ID = "Invalid recording session ID";
constexpr const char *CANCELLED = "Recording cancelled";
constexpr const char *SETTINGS_UPDATING = "Recording settings are being updated. Try again shortly.";
constexpr const char *PREVIOUS_STILL_FINISHING =
    "The previous recording or polish operation is still finishing. Try again shortly.";
constexpr const char *MODEL_ACTIVATING = "MODEL_ACTIVATING: Finishing your model change. Try recording again shortly.";
constexpr const char *NO_LONGER_ACTIVE = "Recording session is no longer active";
constexpr const char *INVALID_TRANSITION = "Invalid recording transition";
constexpr const char *INVALID_DELIVERY = "Invalid delivery transition";
constexpr const char *DELIVERY_COMPLETED = "Text delivery already completed.";
constexpr const char *DELIVERY_STARTED = "Text delivery has already started; wait for this take to finish.";
constexpr const char *ACTIVATION_PENDING = "Model activation already pending";
constexpr const char *MICROPHONE_CHANGE_REFUSED =
    "Finish the current recording or settings change before switching microphones.";
constexpr const char *SHORTCUT_CHANGE_REFUSED = "Finish or cancel the current recording before changing shortcuts.";
constexpr const char *OTHER_SETTINGS_CHANGE = "Another settings change is finishing. Try again shortly.";
constexpr const char *STREAMING_STARTED = "Streaming already started";
constexpr const char *ACCOUNT_GONE = "Recording account is no longer available";
constexpr const char *DICTIONARY_CAPTURED = "Dictionary was already captured for this take";

std::unexpected<std::string> refuse(const char *text) { return std::unexpected(std::string(text)); }

bool holds(const std::deque<std::string> &ring, const std::string &id) { return std::ranges::find(ring, id) != ring.end(); }

void remember_cancelled(Inner &inner, const std::string &id) {
    if (holds(inner.cancelled_ids, id)) return;
    if (inner.cancelled_ids.size() == RING_CAPACITY) inner.cancelled_ids.pop_front();
    inner.cancelled_ids.push_back(id);
}

void remember_delivered(Inner &inner, const std::string &id) {
    if (inner.delivered_ids.size() == RING_CAPACITY) inner.delivered_ids.pop_front();
    inner.delivered_ids.push_back(id);
}

bool valid_admission_id(const std::string &id) {
    return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

Session *active_with(Inner &inner, const std::string &id) {
    return inner.active && inner.active->id == id ? &*inner.active : nullptr;
}

// The take of a lease's binding calls: active, not cancelled, still starting.
Session *starting_take(Inner &inner, const std::string &id) {
    Session *take = active_with(inner, id);
    return take && !take->cancelled && take->phase == SessionPhase::Admitted ? take : nullptr;
}

void cancel_stream(const Session &take) {
    if (take.stream) take.stream->cancel();
}

bool updates_reserved(const Inner &inner) { return inner.shortcut_update_reserved || inner.capture_update_reserved; }

bool idle(const Inner &inner) { return !inner.active && !inner.queued_activation && !updates_reserved(inner); }

double millis_since(Instant started, Instant now) {
    if (now < started) return 0.0;
    const auto elapsed = now - started;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace

// ---- Clock and process-wide side effects -------------------------------------

void RecordingSessions::use_clock(const platform::runtime::MonotonicClock *clock) { clock_.store(clock); }

Instant RecordingSessions::now() const { return clock().now(); }

const platform::runtime::MonotonicClock &RecordingSessions::clock() const {
    const auto *clock = clock_.load();
    return clock ? *clock : platform::runtime::system_monotonic_clock();
}

void link_shortcut_sessions(const ShortcutSessionLink *link) { SHORTCUT_LINK.store(link); }

bool RecordingSessions::finish_push_to_talk(const std::string &id) const {
    const auto *link = process_wide_ ? SHORTCUT_LINK.load() : nullptr;
    return link && link->finish(id);
}

void RecordingSessions::close_intake_flag() const {
    if (process_wide_) ::audio::capture::pause_active_recording_flag();
}

void RecordingSessions::poison_for_testing() {
    try {
        auto inner = inner_.lock();
        throw std::runtime_error("poisoned for a test");
    } catch (const std::runtime_error &) {
    }
}

// ---- Admission and phases ------------------------------------------------------

std::expected<SessionLease, std::string> RecordingSessions::admit(const std::string &id, SessionKind kind) {
    const Announce announced{*this};
    if (!valid_admission_id(id)) return refuse(INVALID_ID);
    auto inner = inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    if (holds(inner->cancelled_ids, id)) return refuse(CANCELLED);
    if (updates_reserved(*inner)) return refuse(SETTINGS_UPDATING);
    if (inner->active) return refuse(PREVIOUS_STILL_FINISHING);
    if (inner->queued_activation) return refuse(MODEL_ACTIVATING);
    if (const auto *link = process_wide_ ? SHORTCUT_LINK.load() : nullptr)
        if (auto claimed = link->claim(id); !claimed) return std::unexpected(claimed.error());

    const Instant admitted_at = now();
    if (process_wide_) {
        // The capture compares its deadline with the real monotonic clock,
        // also while tests drive the registry's own.
        const Instant real_admission =
            clock_.load() ? std::chrono::steady_clock::now() : admitted_at;
        ::audio::capture::arm_capture_deadline(real_admission + CAPTURE_LIMIT);
    }

    std::optional<PendingShortcutPress> press = std::exchange(inner->pending_press, std::nullopt);
    if (press && press->id != id) press.reset();

    Session take;
    take.id = id;
    take.kind = kind;
    take.admitted_at = admitted_at;
    if (press) {
        take.startup_source = "native_shortcut";
        take.pressed_at = press->pressed_at;
        take.released_at = press->released_at;
        take.pause_on_release = press->pause_on_release;
    } else {
        take.pressed_at = admitted_at;
    }
    inner->active = std::move(take);
    return SessionLease(this, id);
}

std::expected<void, std::string> RecordingSessions::transition(const std::string &id, SessionPhase from,
                                                               SessionPhase to) {
    const Announce announced{*this};
    auto inner = inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    if (holds(inner->cancelled_ids, id)) return refuse(CANCELLED);
    Session *take = active_with(*inner, id);
    if (!take) return refuse(NO_LONGER_ACTIVE);
    if (take->cancelled) return refuse(CANCELLED);
    if (take->phase != from) return refuse(INVALID_TRANSITION);
    if (to == SessionPhase::StopRequested && !take->released_at) {
        take->release_source = "stop_command";
        take->released_at = now();
    }
    if (to == SessionPhase::AudioClosed) {
        const Instant closed = now();
        take->audio_closed_at = closed;
        if (take->released_at) take->release_audio_closed_at = closed;
        finish_push_to_talk(id);
    }
    take->phase = to;
    return {};
}

std::expected<SessionLease, std::string> RecordingSessions::request_stop(const std::string &id) {
    const Announce announced{*this};
    if (auto moved = transition(id, SessionPhase::Capturing, SessionPhase::StopRequested); !moved)
        return std::unexpected(moved.error());
    auto inner = inner_.lock();
    if (Session *take = inner.poisoned() ? nullptr : active_with(*inner, id))
        take->cut_at_limit = now() >= take->admitted_at + AT_LIMIT;
    return SessionLease(this, id);
}

std::optional<Instant> RecordingSessions::capture_limit(const std::string &id) {
    auto inner = inner_.lock();
    if (inner.poisoned()) return std::nullopt;
    const Session *take = active_with(*inner, id);
    if (!take || take->kind != SessionKind::Dictation || take->cancelled || take->phase != SessionPhase::Capturing)
        return std::nullopt;
    return take->admitted_at + CAPTURE_LIMIT;
}

std::expected<SessionLease, std::string> RecordingSessions::stop_at_limit(const std::string &id) {
    const Announce announced{*this};
    {
        auto inner = inner_.lock();
        if (inner.poisoned()) return refuse(UNAVAILABLE);
        const Session *take = active_with(*inner, id);
        if (!take) return refuse(NO_LONGER_ACTIVE);
        if (now() < take->admitted_at + CAPTURE_LIMIT) return refuse(INVALID_TRANSITION);
    }
    auto stopping = request_stop(id);
    if (!stopping) return stopping;
    auto inner = inner_.lock();
    if (Session *take = inner.poisoned() ? nullptr : active_with(*inner, id)) {
        take->cut_at_limit = true;
        take->stopping_at_limit = true;
    }
    return stopping;
}

std::optional<bool> RecordingSessions::stopped_at_limit(const std::string &id) {
    auto inner = inner_.lock();
    if (inner.poisoned()) return std::nullopt;
    const Session *take = active_with(*inner, id);
    if (!take || !take->stopping_at_limit || take->cancelled) return std::nullopt;
    if (take->phase == SessionPhase::StopRequested) return false;
    return take->phase != SessionPhase::Expired;
}

std::expected<SessionLease, std::string> RecordingSessions::begin_transcription(const std::string &id) {
    if (auto moved = transition(id, SessionPhase::AudioClosed, SessionPhase::Transcribing); !moved)
        return std::unexpected(moved.error());
    return SessionLease(this, id);
}

void RecordingSessions::end_take(const std::string &id) {
    const Announce announced{*this};
    auto inner = inner_.lock();
    if (inner.poisoned()) return;
    Session *take = active_with(*inner, id);
    if (!take) return;
    if (take->phase == SessionPhase::Delivering) remember_delivered(*inner, id);
    finish_push_to_talk(id);
    cancel_stream(*take);
    take->released = true;
    if (take->workers == 0) inner->active.reset();
}

void RecordingSessions::release_worker(const std::string &id) {
    const Announce announced{*this};
    auto inner = inner_.lock();
    if (inner.poisoned()) return;
    Session *take = active_with(*inner, id);
    if (!take) return;
    const std::uint64_t before = take->workers;
    if (take->workers > 0) --take->workers;
    if (before <= 1 && take->released) inner->active.reset();
}

std::expected<bool, std::string> RecordingSessions::cancel(const std::string &id) {
    const Announce announced{*this};
    if (id.empty() || id.size() > 64) return refuse(INVALID_ID);
    auto inner = inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    if (holds(inner->delivered_ids, id)) return refuse(DELIVERY_COMPLETED);
    bool cleanup = false;
    if (Session *take = active_with(*inner, id)) {
        if (take->phase == SessionPhase::Delivering) return refuse(DELIVERY_STARTED);
        take->cancelled = true;
        if (take->phase == SessionPhase::Admitted) close_intake_flag();
        cancel_stream(*take);
        if (take->phase == SessionPhase::Capturing || take->phase == SessionPhase::AudioClosed) {
            take->phase = SessionPhase::Expired;
            cleanup = true;
        }
    }
    remember_cancelled(*inner, id);
    finish_push_to_talk(id);
    return cleanup;
}

std::optional<std::pair<std::string, bool>> RecordingSessions::cancel_unsubmitted() {
    const Announce announced{*this};
    auto inner = inner_.lock();
    if (inner.poisoned() || !inner->active) return std::nullopt;
    Session &take = *inner->active;
    if (take.kind != SessionKind::Dictation || take.cancelled || take.phase > SessionPhase::AudioClosed ||
        holds(inner->delivered_ids, take.id))
        return std::nullopt;
    take.cancelled = true;
    if (take.phase == SessionPhase::Admitted) close_intake_flag();
    cancel_stream(take);
    bool cleanup = false;
    if (take.phase == SessionPhase::Capturing || take.phase == SessionPhase::AudioClosed) {
        take.phase = SessionPhase::Expired;
        cleanup = true;
    }
    std::string id = take.id;
    remember_cancelled(*inner, id);
    finish_push_to_talk(id);
    return std::pair{std::move(id), cleanup};
}

void RecordingSessions::finish_cancelled_capture(const std::string &id) {
    const Announce announced{*this};
    auto inner = inner_.lock();
    if (inner.poisoned()) return;
    Session *take = active_with(*inner, id);
    if (!take || !take->cancelled || take->phase != SessionPhase::Expired) return;
    finish_push_to_talk(id);
    cancel_stream(*take);
    take->released = true;
    if (take->workers == 0) inner->active.reset();
}

bool RecordingSessions::capture_cleanup_pending(const std::string &id) {
    auto inner = inner_.lock();
    if (inner.poisoned()) return true;
    const Session *take = active_with(*inner, id);
    if (!take) return false;
    switch (take->phase) {
    case SessionPhase::Admitted:
    case SessionPhase::Capturing:
    case SessionPhase::StopRequested:
    case SessionPhase::Expired: return true;
    default: return false;
    }
}

namespace {

// The instant at which an unattended dictation take expires, if any.
std::optional<Instant> deadline_of(const Session &take) {
    if (take.kind != SessionKind::Dictation || take.cancelled) return std::nullopt;
    switch (take.phase) {
    case SessionPhase::Admitted:
    case SessionPhase::Capturing:
    case SessionPhase::StopRequested: return take.admitted_at + CAPTURING_DEADLINE;
    case SessionPhase::AudioClosed:
        if (!take.audio_closed_at) return std::nullopt;
        return *take.audio_closed_at + SUBMIT_DEADLINE;
    default: return std::nullopt;
    }
}

}  // namespace

std::optional<Instant> RecordingSessions::capture_deadline(const std::string &id) {
    auto inner = inner_.lock();
    if (inner.poisoned()) return std::nullopt;
    const Session *take = active_with(*inner, id);
    return take ? deadline_of(*take) : std::nullopt;
}

std::optional<bool> RecordingSessions::expire_capture(const std::string &id, Instant at) {
    const Announce announced{*this};
    auto inner = inner_.lock();
    if (inner.poisoned()) return std::nullopt;
    Session *take = active_with(*inner, id);
    if (!take) return std::nullopt;
    const auto deadline = deadline_of(*take);
    if (!deadline || at < *deadline) return std::nullopt;
    if (take->phase == SessionPhase::StopRequested) {
        // The stop in progress finishes the take.
        close_intake_flag();
        return std::nullopt;
    }
    take->cancelled = true;
    cancel_stream(*take);
    close_intake_flag();
    bool cleanup = false;
    if (take->phase == SessionPhase::Capturing || take->phase == SessionPhase::AudioClosed) {
        take->phase = SessionPhase::Expired;
        cleanup = true;
    }
    remember_cancelled(*inner, id);
    finish_push_to_talk(id);
    return cleanup;
}

bool RecordingSessions::awaiting_submit(const std::string &id) {
    auto inner = inner_.lock();
    if (inner.poisoned()) return false;
    const Session *take = active_with(*inner, id);
    return take && !take->cancelled && take->phase == SessionPhase::AudioClosed;
}

bool RecordingSessions::was_cancelled(const std::string &id) { return holds(inner_.lock()->cancelled_ids, id); }

std::optional<std::string> RecordingSessions::active_id() {
    auto inner = inner_.lock();
    if (inner.poisoned() || !inner->active) return std::nullopt;
    return inner->active->id;
}

std::optional<std::string> RecordingSessions::capture_id() {
    auto inner = inner_.try_lock();
    if (!inner || inner->poisoned() || !(*inner)->active) return std::nullopt;
    const Session &take = *(*inner)->active;
    if (take.cancelled || take.phase > SessionPhase::Transcribing) return std::nullopt;
    return take.id;
}

// ---- Shortcut presses ------------------------------------------------------------

void RecordingSessions::mark_shortcut_press(const std::string &id, bool pause_on_release) {
    const Announce announced{*this};
    const Instant pressed = now();
    auto inner = inner_.lock();
    if (inner.poisoned()) return;
    inner->pending_press = PendingShortcutPress{id, pressed, std::nullopt, pause_on_release};
}

bool RecordingSessions::release_shortcut(const std::string &id) {
    const Announce announced{*this};
    const Instant released = now();
    auto inner = inner_.lock();
    if (inner.poisoned()) return false;
    if (Session *take = active_with(*inner, id); take && !take->cancelled) {
        if (!take->released_at) {
            take->release_source = "native_release";
            take->released_at = released;
            take->release_intake_paused_at.reset();
            take->release_audio_closed_at.reset();
        }
        if (!take->pause_on_release) return false;
        const bool was_open = process_wide_ && ::audio::capture::pause_active_recording_flag();
        if (was_open && !take->release_intake_paused_at) take->release_intake_paused_at = now();
        return true;
    }
    if (inner->pending_press && inner->pending_press->id == id) {
        if (!inner->pending_press->released_at) inner->pending_press->released_at = released;
        return inner->pending_press->pause_on_release;
    }
    return false;
}

void RecordingSessions::expire_pending_shortcut(const std::string &id) {
    const Announce announced{*this};
    auto inner = inner_.lock();
    if (inner.poisoned() || inner->active) return;
    if (finish_push_to_talk(id)) remember_cancelled(*inner, id);
}

// ---- Gates ---------------------------------------------------------------------

bool RecordingSessions::accepts_recording() {
    auto inner = inner_.try_lock();
    return inner && !inner->poisoned() && idle(**inner);
}

bool RecordingSessions::try_is_idle() { return accepts_recording(); }

std::optional<const char *> RecordingSessions::busy_notice() {
    auto inner = inner_.try_lock();
    if (!inner || inner->poisoned()) return std::nullopt;
    const Inner &state = **inner;
    if (!state.active) {
        if (updates_reserved(state)) return SETTINGS_UPDATING;
        if (state.queued_activation) return "Finishing your model change. Try again in a moment.";
        return std::nullopt;
    }
    const Session &take = *state.active;
    if (take.kind == SessionKind::Polish) return "Polish is still finishing. Try again in a moment.";
    if (take.cancelled || take.phase >= SessionPhase::StopRequested)
        return "Your last dictation is still finishing. Try again in a moment.";
    return std::nullopt;
}

std::expected<ActivationLease, std::string> RecordingSessions::queue_activation(const std::string &model) {
    const Announce announced{*this};
    auto inner = inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    if (inner->queued_activation || updates_reserved(*inner)) return refuse(ACTIVATION_PENDING);
    inner->queued_activation = model;
    return ActivationLease(this, model);
}

std::expected<CaptureUpdateLease, std::string> RecordingSessions::reserve_capture_update() {
    const Announce announced{*this};
    auto inner = inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    if (!idle(*inner)) return refuse(MICROPHONE_CHANGE_REFUSED);
    inner->capture_update_reserved = true;
    return CaptureUpdateLease(this);
}

std::expected<ShortcutUpdateLease, std::string> RecordingSessions::reserve_shortcut_update() {
    const Announce announced{*this};
    auto inner = inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    if (inner->active) return refuse(SHORTCUT_CHANGE_REFUSED);
    // A press that waits for its take counts as a take.
    if (const auto *link = process_wide_ ? SHORTCUT_LINK.load() : nullptr; link && link->current())
        return refuse(SHORTCUT_CHANGE_REFUSED);
    if (inner->queued_activation || updates_reserved(*inner)) return refuse(OTHER_SETTINGS_CHANGE);
    inner->shortcut_update_reserved = true;
    return ShortcutUpdateLease(this);
}

// ---- Steps under the lock ------------------------------------------------------------

bool RecordingSessions::recording(const Inner &inner, const std::string &id) const {
    if (!inner.active || inner.active->id != id) return false;
    const Session &take = *inner.active;
    if (take.cancelled || take.phase != SessionPhase::Capturing) return false;
    return !(take.pause_on_release && take.released_at);
}

std::optional<bool> RecordingSessions::with_capture(const std::string &id, CaptureStep step,
                                                    ::audio::capture::AudioCapture *capture) {
    auto inner = inner_.lock();
    if (inner.poisoned()) return std::nullopt;
    const Session *take = active_with(*inner, id);
    if (!take || take->cancelled || take->phase == SessionPhase::Expired || take->phase == SessionPhase::Delivering)
        return std::nullopt;
    switch (step) {
    case CaptureStep::CloseIntakeFlag: return ::audio::capture::pause_active_recording_flag();
    case CaptureStep::Pause:
        if (!capture) return std::nullopt;
        capture->pause();
        return true;
    }
    return std::nullopt;
}

// ---- Leases ----------------------------------------------------------------------------

SessionLease::SessionLease(SessionLease &&other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(std::move(other.id_)), armed_(other.armed_) {}

SessionLease::~SessionLease() {
    if (registry_ && armed_) registry_->end_take(id_);
}

std::expected<void, std::string> SessionLease::commit_capturing() {
    auto moved = registry_->transition(id_, SessionPhase::Admitted, SessionPhase::Capturing);
    if (moved) armed_ = false;
    return moved;
}

std::expected<void, std::string> SessionLease::commit_audio_closed() {
    auto moved = registry_->transition(id_, SessionPhase::StopRequested, SessionPhase::AudioClosed);
    if (moved) armed_ = false;
    return moved;
}

std::expected<void, std::string> SessionLease::begin_delivery() {
    const RecordingSessions::Announce announced{*registry_};
    auto inner = registry_->inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    Session *take = active_with(*inner, id_);
    if (!take) return refuse(NO_LONGER_ACTIVE);
    if (take->cancelled) return refuse(CANCELLED);
    if ((static_cast<std::uint8_t>(take->phase) & 0b11) != 0) return refuse(INVALID_DELIVERY);
    take->phase = SessionPhase::Delivering;
    return {};
}

std::expected<void, std::string> SessionLease::bind_account(auth::AccountSession account) {
    if (auto committed = account.guard.commit(); !committed) return committed;
    auto inner = registry_->inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    Session *take = starting_take(*inner, id_);
    if (!take) return refuse(CANCELLED);
    take->account = std::move(account);
    return {};
}

std::expected<auth::AccountSession, std::string> SessionLease::account_session() {
    std::optional<auth::AccountSession> account;
    {
        auto inner = registry_->inner_.lock();
        if (inner.poisoned()) return refuse(UNAVAILABLE);
        const Session *take = active_with(*inner, id_);
        if (!take || take->cancelled) return refuse(CANCELLED);
        if (!take->account) return refuse(ACCOUNT_GONE);
        account = take->account;
    }
    if (auto committed = account->guard.commit(); !committed) return std::unexpected(committed.error());
    return std::move(*account);
}

std::expected<void, std::string> SessionLease::bind_vocabulary(std::shared_ptr<const vocabulary::FrozenVocabulary> frozen) {
    auto inner = registry_->inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    Session *take = starting_take(*inner, id_);
    if (!take) return refuse(CANCELLED);
    if (take->vocabulary) return refuse(DICTIONARY_CAPTURED);
    take->vocabulary = std::move(frozen);
    return {};
}

std::shared_ptr<const vocabulary::FrozenVocabulary> SessionLease::vocabulary() {
    auto inner = registry_->inner_.lock();
    if (inner.poisoned()) return nullptr;
    const Session *take = active_with(*inner, id_);
    return take ? take->vocabulary : nullptr;
}

std::expected<WorkerLease, std::string> SessionLease::attach_stream(transcription::streaming::StreamHandle stream) {
    auto inner = registry_->inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    Session *take = starting_take(*inner, id_);
    if (!take) return refuse(CANCELLED);
    if (take->stream) return refuse(STREAMING_STARTED);
    ++take->workers;
    take->stream = std::move(stream);
    return WorkerLease(registry_, id_);
}

std::optional<transcription::streaming::StreamHandle> SessionLease::stream() {
    auto inner = registry_->inner_.lock();
    if (inner.poisoned()) return std::nullopt;
    const Session *take = active_with(*inner, id_);
    return take ? take->stream : std::nullopt;
}

std::expected<void, std::string> SessionLease::ensure_active() {
    auto inner = registry_->inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    const Session *take = active_with(*inner, id_);
    if (!take || take->cancelled) return refuse(CANCELLED);
    return {};
}

std::expected<void, std::string> SessionLease::start_capture(::audio::capture::AudioCapture &capture) {
    auto inner = registry_->inner_.lock();
    if (inner.poisoned()) return refuse(UNAVAILABLE);
    Session *take = starting_take(*inner, id_);
    if (!take) return refuse(CANCELLED);
    // A key that went up before the capture was ready: the intake opens
    // closed, so the take records nothing.
    const bool open_intake = !(take->pause_on_release && take->released_at);
    if (auto started = capture.start_with_intake(open_intake); !started)
        return std::unexpected("Microphone failed to start: " + started.error());
    if (open_intake && capture.intake_open()) take->capture_ready_at = registry_->now();
    return {};
}

void SessionLease::record_startup_stage(const std::string &stage, Instant started_at) {
    const Instant finished = registry_->now();
    auto inner = registry_->inner_.lock();
    if (inner.poisoned()) return;
    if (Session *take = active_with(*inner, id_)) take->stages[stage] = millis_since(started_at, finished);
}

std::optional<StartupMarker> SessionLease::startup_marker() {
    auto inner = registry_->inner_.lock();
    if (inner.poisoned()) return std::nullopt;
    const Session *take = active_with(*inner, id_);
    if (!take) return std::nullopt;
    return StartupMarker{take->startup_source, take->capture_ready_at, take->stages, take->pressed_at,
                         take->admitted_at};
}

std::optional<ReleaseMarker> SessionLease::release_marker() {
    auto inner = registry_->inner_.lock();
    if (inner.poisoned()) return std::nullopt;
    const Session *take = active_with(*inner, id_);
    if (!take || !take->released_at) return std::nullopt;
    return ReleaseMarker{take->release_source, take->release_audio_closed_at, take->release_intake_paused_at,
                         *take->released_at};
}

bool SessionLease::cut_at_limit() {
    auto inner = registry_->inner_.lock();
    if (inner.poisoned()) return false;
    const Session *take = active_with(*inner, id_);
    return take && take->cut_at_limit;
}

bool SessionLease::empty_audio_is_expected() {
    auto inner = registry_->inner_.lock();
    if (inner.poisoned()) return false;
    const Session *take = active_with(*inner, id_);
    if (!take || !take->pause_on_release || !take->released_at) return false;
    if (!take->capture_ready_at) return true;
    if (*take->released_at <= *take->capture_ready_at) return true;
    return *take->released_at - *take->capture_ready_at < IMMEDIATE_RELEASE_WINDOW;
}

WorkerLease::~WorkerLease() {
    if (registry_) registry_->release_worker(id_);
}

ActivationLease::~ActivationLease() {
    if (!registry_) return;
    const RecordingSessions::Announce announced{*registry_};
    // Cleared even on a poisoned lock: a reservation never outlives its lease.
    auto inner = registry_->inner_.lock();
    if (inner->queued_activation == model_) inner->queued_activation.reset();
}

bool ActivationLease::is_idle() const {
    auto inner = registry_->inner_.lock();
    return inner->queued_activation == model_ && !inner->active;
}

CaptureUpdateLease::~CaptureUpdateLease() {
    if (!registry_) return;
    const RecordingSessions::Announce announced{*registry_};
    registry_->inner_.lock()->capture_update_reserved = false;
}

ShortcutUpdateLease::~ShortcutUpdateLease() {
    if (!registry_) return;
    const RecordingSessions::Announce announced{*registry_};
    registry_->inner_.lock()->shortcut_update_reserved = false;
}

}  // namespace commands::recording
