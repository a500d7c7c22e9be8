// The recording registry: every phase move and refusal with its exact text,
// the rings of cancelled and delivered ids, shortcut presses, the gates and
// their leases, expiry deadlines on a manual clock, poisoning, and threads
// that take the capture mutex before the registry while others use it.
//
// Most cases run on a private registry, which leaves the push-to-talk
// session and the capture's intake flag alone; the cases that need those run
// on the process-wide one with ids of their own.
#include "auth/testing.h"
#include "commands/recording.h"

#include "audio/capture.h"
#include "auth/service.h"
#include "support/claim.h"
#include "utils/push_to_talk.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using commands::recording::RECORDING_SESSIONS;
using commands::recording::RecordingSessions;
using commands::recording::SessionKind;
using commands::recording::SessionLease;
using commands::recording::SessionPhase;
using P = SessionPhase;

constexpr const char *OK = "ok";
constexpr const char *CANCELLED = "Recording cancelled";
constexpr const char *PREVIOUS = "The previous recording or polish operation is still finishing. Try again shortly.";
constexpr const char *UPDATING = "Recording settings are being updated. Try again shortly.";
constexpr const char *ACTIVATING = "MODEL_ACTIVATING: Finishing your model change. Try recording again shortly.";
constexpr const char *GONE = "Recording session is no longer active";
constexpr const char *BAD_MOVE = "Invalid recording transition";
constexpr const char *BAD_DELIVERY = "Invalid delivery transition";
constexpr const char *DELIVERED = "Text delivery already completed.";
constexpr const char *DELIVERING = "Text delivery has already started; wait for this take to finish.";
constexpr const char *UNAVAILABLE = "Recording state unavailable";
constexpr const char *MIC_REFUSED = "Finish the current recording or settings change before switching microphones.";
constexpr const char *SHORTCUT_REFUSED = "Finish or cancel the current recording before changing shortcuts.";
constexpr const char *OTHER_CHANGE = "Another settings change is finishing. Try again shortly.";
constexpr const char *DICTATION_BUSY = "Your last dictation is still finishing. Try again in a moment.";

// Flattens a result to text: OK on success, the error otherwise. The value itself is dropped, so a
// cancel that answers false also reads as OK; tests that care about the value compare it directly.
template <class T>
std::string outcome(const std::expected<T, std::string> &result) {
    return result ? OK : result.error();
}

// Ids of the process-wide registry stay remembered for the whole run.
std::string fresh_id(const std::string &name) {
    // One counter serves all names and all callers, so the first two calls might give press-1 and
    // other-2. The names passed in must keep to letters, digits and dashes, or admit refuses the
    // id for its form.
    static std::atomic<int> counter{0};
    return name + "-" + std::to_string(++counter);
}

// Signs a user in and pairs the user id with a guard for the session generation current at that
// moment. Signing out later makes that guard stale, which is how a session already bound to a take
// comes to be refused as superseded. The sign-in has to have worked, since state.user is
// dereferenced unchecked.
auth::AccountSession signed_in_account(auth::AuthService &service, const std::string &user) {
    auth::testing::sign_in(service, user);
    const auto state = service.get_state();
    return auth::AccountSession{state.user->id, service.guard(state.session_generation)};
}

// Drives one take to `phase` through the moves the program makes; the
// returned lease is the one a command would hold there (disarmed in 1 and 3).
std::optional<SessionLease> drive(RecordingSessions &registry, const std::string &id, SessionPhase phase,
                                  SessionKind kind = SessionKind::Dictation) {
    // Needs a registry with no active take, no reservation and no queued activation, because the
    // results of the later moves are dereferenced without a check.
    auto lease = registry.admit(id, kind);
    EXPECT_TRUE(lease) << lease.error();
    std::optional<SessionLease> held(std::move(*lease));
    if (phase == P::Admitted) return held;
    EXPECT_TRUE(held->commit_capturing());
    if (phase == P::Capturing) return held;
    // The lease was disarmed by commit_capturing, so dropping it leaves the take running.
    // request_stop then hands out a new, armed lease for the same take, and begin_transcription
    // does the same further down.
    held.reset();
    held.emplace(*registry.request_stop(id));
    if (phase == P::StopRequested) return held;
    EXPECT_TRUE(held->commit_audio_closed());
    if (phase == P::AudioClosed) return held;
    held.reset();
    held.emplace(*registry.begin_transcription(id));
    if (phase == P::Transcribing) return held;
    // Delivery keeps the lease from begin_transcription, still armed. Dropping it in this phase is
    // what ends the take and records its id as delivered.
    EXPECT_TRUE(held->begin_delivery());
    return held;
}

// Where two reasons to refuse hold at once, the expected text shows which check wins: a cancelled
// id comes before a reservation, and an active take comes before a queued activation.
TEST(RecordingRegistry, AdmissionRefusalsInOrder) {
    struct Case {
        const char *name;
        // Puts the registry in the state under test. Leases it takes go into the vector, because a
        // reservation or take would end as soon as its lease was dropped. std::any accepts only
        // copyable types, so each lease is wrapped in a shared_ptr.
        std::function<void(RecordingSessions &, std::vector<std::any> &)> setup;
        std::string id;
        std::string expected;
    };
    // The longest id accepted; the 65-byte case below is one past the limit.
    const std::string longest(64, 'a');
    const std::vector<Case> cases = {
        {"64 bytes of letters", {}, longest, OK},
        {"letters digits dashes", {}, "Ab-09-z", OK},
        {"65 bytes", {}, std::string(65, 'a'), "Invalid recording session ID"},
        {"empty", {}, "", "Invalid recording session ID"},
        {"underscore", {}, "a_b", "Invalid recording session ID"},
        {"space", {}, "a b", "Invalid recording session ID"},
        {"cancelled in advance", [](RecordingSessions &r, auto &) { ASSERT_TRUE(r.cancel("take")); }, "take", CANCELLED},
        {"cancelled beats a reservation",
         [](RecordingSessions &r, auto &keep) {
             // Cancelling an id that was never admitted still records it. With the reservation
             // also in place, admit could answer CANCELLED or UPDATING, and the expected CANCELLED
             // fixes the order of the two checks.
             ASSERT_TRUE(r.cancel("take"));
             keep.emplace_back(std::make_shared<commands::recording::CaptureUpdateLease>(*r.reserve_capture_update()));
         },
         "take", CANCELLED},
        {"capture update reserved",
         [](RecordingSessions &r, auto &keep) {
             keep.emplace_back(std::make_shared<commands::recording::CaptureUpdateLease>(*r.reserve_capture_update()));
         },
         "take", UPDATING},
        {"shortcut update reserved",
         [](RecordingSessions &r, auto &keep) {
             keep.emplace_back(std::make_shared<commands::recording::ShortcutUpdateLease>(*r.reserve_shortcut_update()));
         },
         "take", UPDATING},
        {"a take active",
         [](RecordingSessions &r, auto &keep) {
             // The active take is of the other kind: polish and dictation share one slot, so
             // either blocks the other.
             keep.emplace_back(std::make_shared<SessionLease>(*r.admit("other", SessionKind::Polish)));
         },
         "take", PREVIOUS},
        {"a take active and an activation queued",
         [](RecordingSessions &r, auto &keep) {
             // The take has to be admitted first, since a queued activation would refuse it.
             keep.emplace_back(std::make_shared<SessionLease>(*r.admit("other", SessionKind::Dictation)));
             keep.emplace_back(std::make_shared<commands::recording::ActivationLease>(*r.queue_activation("m")));
         },
         "take", PREVIOUS},
        {"an activation queued, no take",
         [](RecordingSessions &r, auto &keep) {
             keep.emplace_back(std::make_shared<commands::recording::ActivationLease>(*r.queue_activation("m")));
         },
         "take", ACTIVATING},
        {"the same id admitted twice",
         [](RecordingSessions &r, auto &keep) {
             // Admission is not idempotent. Repeating the id of the active take gets the same
             // refusal as a different id.
             keep.emplace_back(std::make_shared<SessionLease>(*r.admit("take", SessionKind::Dictation)));
         },
         "take", PREVIOUS},
    };
    for (const auto &c : cases) {
        // Declared before the kept leases so that it is destroyed after them; locals go in reverse
        // order, and a lease reports back to its registry when it drops.
        RecordingSessions registry;
        std::vector<std::any> keep;
        if (c.setup) c.setup(registry, keep);
        // False when the setup left a take, a reservation or an activation, true when only the id
        // is at fault. A refused admission has to leave either answer as it was.
        const bool idle_before = registry.accepts_recording();
        auto admitted = registry.admit(c.id, SessionKind::Dictation);
        EXPECT_EQ(outcome(admitted), c.expected) << c.name;
        // A refused admission changes nothing.
        if (!admitted) { EXPECT_EQ(registry.accepts_recording(), idle_before) << c.name; }
    }
}

TEST(RecordingRegistry, PhaseMovesAndRefusals) {
    // (phase the take is in, the move tried, its text)
    struct Case {
        SessionPhase in;
        // Gets the lease by reference to the optional, so that a move can put the lease returned
        // by the registry in place of the old one.
        std::function<std::string(RecordingSessions &, std::optional<SessionLease> &)> move;
        const char *name;
        std::string expected;
        std::optional<SessionPhase> then;  // where a later move finds it
    };
    // Calls the registry by id and ignores the lease, which lets a case name a starting phase that
    // differs from the one the take is really in.
    auto transition = [](P from, P to) {
        return [from, to](RecordingSessions &r, std::optional<SessionLease> &) { return outcome(r.transition("t", from, to)); };
    };
    // The armed lease a move returns is kept, as its command would.
    auto keep = [](std::expected<SessionLease, std::string> moved, std::optional<SessionLease> &l) {
        // A refusal returns before the held lease is touched, so the take survives it. On success
        // the new lease must be stored: it is armed, and letting it drop here would end the take
        // and fail the active_id check in the loop.
        if (!moved) return moved.error();
        l.reset();
        l.emplace(std::move(*moved));
        return std::string(OK);
    };
    auto stop = [keep](RecordingSessions &r, std::optional<SessionLease> &l) { return keep(r.request_stop("t"), l); };
    auto transcribe = [keep](RecordingSessions &r, std::optional<SessionLease> &l) {
        return keep(r.begin_transcription("t"), l);
    };
    auto deliver = [](RecordingSessions &, std::optional<SessionLease> &l) { return outcome(l->begin_delivery()); };
    auto capturing = [](RecordingSessions &, std::optional<SessionLease> &l) { return outcome(l->commit_capturing()); };
    auto closed = [](RecordingSessions &, std::optional<SessionLease> &l) { return outcome(l->commit_audio_closed()); };
    // The digits in the names are phase numbers: Admitted is 0, Transcribing is 4 and Delivering
    // is 6. Delivery is accepted from 0 and from 4, and refused from 2 and from 6 with its own
    // text rather than the general one for a bad move.
    const std::vector<Case> cases = {
        {P::Admitted, capturing, "0 to 1", OK, P::Capturing},
        {P::Admitted, stop, "stop while starting", BAD_MOVE, P::Admitted},
        {P::Admitted, deliver, "polish-style delivery from 0", OK, P::Delivering},
        {P::Capturing, stop, "1 to 2", OK, P::StopRequested},
        {P::Capturing, transcribe, "transcribe while capturing", BAD_MOVE, P::Capturing},
        {P::StopRequested, closed, "2 to 3", OK, P::AudioClosed},
        {P::StopRequested, deliver, "deliver from 2", BAD_DELIVERY, P::StopRequested},
        {P::AudioClosed, transcribe, "3 to 4", OK, P::Transcribing},
        {P::AudioClosed, transition(P::Capturing, P::StopRequested), "wrong from", BAD_MOVE, P::AudioClosed},
        {P::Transcribing, deliver, "4 to 6", OK, P::Delivering},
        {P::Delivering, deliver, "6 to 6", BAD_DELIVERY, P::Delivering},
    };
    for (const auto &c : cases) {
        RecordingSessions registry;
        auto lease = drive(registry, "t", c.in);
        EXPECT_EQ(c.move(registry, lease), c.expected) << c.name;
        // Holds for accepted and refused moves alike: a refusal must not cost the take its slot.
        EXPECT_EQ(registry.active_id(), "t") << c.name;
    }

    RecordingSessions registry;
    // The pair of phases is a valid move, so the refusal can only be about the id, which names no
    // active take.
    EXPECT_EQ(outcome(registry.transition("nobody", P::Capturing, P::StopRequested)), GONE);
    auto lease = drive(registry, "t", P::Capturing);
    // The cancelled take stays active until its capture is cleaned up, so request_stop still finds
    // it and answers that it was cancelled, not that it is gone or that the move is invalid.
    ASSERT_TRUE(registry.cancel("t"));
    EXPECT_EQ(outcome(registry.request_stop("t")), CANCELLED);
}

// The answer true means the caller must finish the capture clean-up. It comes in Capturing and
// AudioClosed, where the lease is disarmed and nothing else would end the take. The answer false
// comes where an armed lease is still held, and dropping that lease ends the take.
TEST(RecordingRegistry, CancelByPhase) {
    struct Case {
        SessionPhase in;
        std::string answer;        // "true"/"false" or the refusal
        SessionPhase after;
        bool still_active;         // before any clean-up
    };
    const std::vector<Case> cases = {
        {P::Admitted, "false", P::Admitted, true},
        {P::Capturing, "true", P::Expired, true},
        {P::StopRequested, "false", P::StopRequested, true},
        {P::AudioClosed, "true", P::Expired, true},
        {P::Transcribing, "false", P::Transcribing, true},
        {P::Delivering, DELIVERING, P::Delivering, true},
    };
    for (const auto &c : cases) {
        RecordingSessions registry;
        auto lease = drive(registry, "t", c.in);
        auto stream = transcription::streaming::StreamHandle::create(1.0f);
        // The worker lease returned here is dropped at the end of the statement, but the stream
        // stays attached to the take, so the cancel below can reach it. The local handle sees the
        // cancellation because it shares state with the attached one.
        if (c.in == P::Admitted) { ASSERT_TRUE(lease->attach_stream(stream)); }
        auto answer = registry.cancel("t");
        EXPECT_EQ(answer ? (*answer ? "true" : "false") : answer.error(), c.answer) << int(c.in);
        EXPECT_EQ(registry.active_id().has_value(), c.still_active);
        // Once delivery has begun, cancel is refused and the id is not recorded as cancelled, so
        // the checks after this block do not apply.
        if (c.in == P::Delivering) {
            EXPECT_FALSE(registry.was_cancelled("t"));
            // begin_delivery names the phase as the problem here. For a cancelled take it would
            // have answered CANCELLED, as the checks below show.
            EXPECT_TRUE(lease->begin_delivery().error() == BAD_DELIVERY);  // still delivering, not cancelled
            continue;
        }
        EXPECT_TRUE(registry.was_cancelled("t"));
        if (c.in == P::Admitted) { EXPECT_TRUE(stream.is_cancelled()); }
        // Every later step of a cancelled take is refused.
        if (lease && lease->armed()) {
            // Reached for Admitted, StopRequested and Transcribing. The leases from Capturing and
            // AudioClosed are disarmed and skip these two checks.
            EXPECT_EQ(outcome(lease->ensure_active()), CANCELLED);
            EXPECT_EQ(outcome(lease->begin_delivery()), CANCELLED);
        }
        // A second cancel succeeds and changes nothing more.
        EXPECT_EQ(outcome(registry.cancel("t")), OK);
        if (c.answer == "true") {
            // Until finish_cancelled_capture runs, the cancelled take still occupies the slot and
            // would block the next admission.
            EXPECT_TRUE(registry.capture_cleanup_pending("t"));
            registry.finish_cancelled_capture("t");
            EXPECT_EQ(registry.active_id(), std::nullopt);
        }
    }

    RecordingSessions registry;
    // cancel checks the length of an id, not its characters. The id with an underscore and a space
    // is recorded here, although admit would refuse it for its form.
    EXPECT_EQ(outcome(registry.cancel(std::string(65, 'x'))), "Invalid recording session ID");
    EXPECT_EQ(outcome(registry.cancel("")), "Invalid recording session ID");
    EXPECT_EQ(outcome(registry.cancel("any_bytes here")), OK);
    EXPECT_TRUE(registry.was_cancelled("any_bytes here"));
}

TEST(RecordingRegistry, RingsKeepTheLast64) {
    RecordingSessions registry;
    // Records c0 to c64, which is 65 ids in a ring of 64, so the last one pushes out c0 and leaves
    // c1 to c64.
    for (int i = 0; i < 65; ++i) ASSERT_TRUE(registry.cancel("c" + std::to_string(i)));
    EXPECT_FALSE(registry.was_cancelled("c0"));
    EXPECT_TRUE(registry.was_cancelled("c1"));
    EXPECT_TRUE(registry.admit("c0", SessionKind::Dictation));  // dropped at once
    EXPECT_EQ(outcome(registry.admit("c64", SessionKind::Dictation)), CANCELLED);

    for (int i = 0; i < 65; ++i) {
        // Drives 65 takes, d0 to d64, all the way to delivery. Each lease must be dropped before
        // the next turn, because admission needs the slot free.
        auto lease = drive(registry, "d" + std::to_string(i), P::Delivering);
        lease.reset();  // the end of delivery
    }
    // With d0 pushed out of the delivered ring, cancel treats it as an unknown id and succeeds. d1
    // is still remembered, so it is refused and does not enter the cancelled ring.
    EXPECT_EQ(outcome(registry.cancel("d0")), OK);  // the 65th-last is forgotten
    EXPECT_EQ(outcome(registry.cancel("d1")), DELIVERED);
    EXPECT_EQ(outcome(registry.cancel("d64")), DELIVERED);
    EXPECT_FALSE(registry.was_cancelled("d1"));  // the rings are independent
}

TEST(RecordingRegistry, LeasesEndTakesAndWorkersKeepThem) {
    RecordingSessions registry;
    {
        auto lease = drive(registry, "t", P::Admitted);
        auto stream = transcription::streaming::StreamHandle::create(1.0f);
        // The worker lease is a second hold on the take. The take ends when both this one and the
        // armed lease are gone, whichever goes first.
        auto worker = lease->attach_stream(stream);
        ASSERT_TRUE(worker);
        EXPECT_EQ(outcome(lease->attach_stream(transcription::streaming::StreamHandle::create(1.0f))),
                  "Streaming already started");
        lease.reset();  // the armed lease drops: the stream is told to stop
        EXPECT_TRUE(stream.is_cancelled());
        EXPECT_EQ(registry.active_id(), "t");
        // A take kept alive only by its worker still fills the slot, so a new recording has to
        // wait for the stream to end.
        EXPECT_EQ(outcome(registry.admit("u", SessionKind::Dictation)), PREVIOUS);
        EXPECT_FALSE(registry.accepts_recording());
    }
    // The worker lease went with the block.
    EXPECT_EQ(registry.active_id(), std::nullopt);
    EXPECT_TRUE(registry.accepts_recording());

    // A disarmed lease leaves the take to the registry.
    {
        auto lease = drive(registry, "v", P::Capturing);
    }
    EXPECT_EQ(registry.active_id(), "v");
    EXPECT_EQ(registry.capture_id(), "v");
    // A running capture is not reported as busy. The notice appears once the stop has been
    // requested and the take is finishing.
    EXPECT_EQ(registry.busy_notice(), std::nullopt);
    {
        // This lease is armed and never reaches commit_audio_closed, so leaving the block counts
        // as a stop that failed.
        auto stop = registry.request_stop("v");
        EXPECT_EQ(registry.busy_notice(), std::string(DICTATION_BUSY));
    }  // a failed stop ends the take
    EXPECT_EQ(registry.active_id(), std::nullopt);

    // A worker on a cancelled, cleaned-up take keeps it until the stream ends.
    auto lease = drive(registry, "w", P::Admitted);
    // Takes the lease out of the result so that it can be released at a chosen moment, after the
    // clean-up.
    auto worker = std::make_optional(*lease->attach_stream(transcription::streaming::StreamHandle::create(1.0f)));
    ASSERT_TRUE(lease->commit_capturing());
    lease.reset();
    // Comparing with true asks for two things: that the cancel was accepted, and that it left
    // capture clean-up to do.
    ASSERT_EQ(registry.cancel("w"), true);
    registry.finish_cancelled_capture("w");
    EXPECT_EQ(registry.active_id(), "w");
    worker.reset();
    EXPECT_EQ(registry.active_id(), std::nullopt);
}

TEST(RecordingRegistry, BindingsAndMarkers) {
    // Declared before the registry, which is given a pointer to it and so must not outlive it.
    platform::runtime::ManualClock clock;
    RecordingSessions registry;
    registry.use_clock(&clock);
    const test_support::claim::RefusingPort unreachable;
    auth::AuthService service(unreachable.url(), unreachable.url());
    auto lease = drive(registry, "t", P::Admitted);

    EXPECT_EQ(outcome(lease->account_session()), "Recording account is no longer available");
    auto account = signed_in_account(service, "user-1");
    ASSERT_TRUE(lease->bind_account(account));
    EXPECT_EQ(lease->account_session()->account_id, "user-1");
    // The lease still holds the account, but its guard is checked at each use. Signing out
    // therefore refuses both reading the bound session and binding the same one again.
    auth::testing::sign_out(service);
    EXPECT_EQ(outcome(lease->account_session()), auth::SUPERSEDED);
    EXPECT_EQ(outcome(lease->bind_account(account)), auth::SUPERSEDED);

    auto frozen = std::make_shared<const vocabulary::FrozenVocabulary>();
    ASSERT_TRUE(lease->bind_vocabulary(frozen));
    // The vocabulary can be bound once per take; even the identical object is refused the second
    // time. The comparison after it is between pointers, so the take hands back the very object it
    // was given.
    EXPECT_EQ(outcome(lease->bind_vocabulary(frozen)), "Dictionary was already captured for this take");
    EXPECT_EQ(lease->vocabulary(), frozen);

    const auto started = clock.now();
    // A stage is stored as the milliseconds from the given instant to now, so this advance makes
    // the first stage 1500. A start 5 ms ahead would give -5 and is held at 0.
    clock.advance(1500ms);
    lease->record_startup_stage("start_focus_capture", started);
    lease->record_startup_stage("start_vocabulary_freeze", clock.now() + 5ms);  // in the future: 0
    auto marker = lease->startup_marker();
    ASSERT_TRUE(marker);
    EXPECT_STREQ(marker->source, "start_command");
    EXPECT_DOUBLE_EQ(marker->stages.at("start_focus_capture"), 1500.0);
    EXPECT_DOUBLE_EQ(marker->stages.at("start_vocabulary_freeze"), 0.0);
    EXPECT_EQ(lease->release_marker(), std::nullopt);

    ASSERT_TRUE(lease->commit_capturing());
    // Bindings are for a take that is still starting.
    EXPECT_EQ(outcome(lease->bind_vocabulary(frozen)), CANCELLED);
    clock.advance(2s);
    // The release is stamped when the stop is requested and the close one second later, so the
    // marker's two instants differ by exactly 1 s.
    auto stop = registry.request_stop("t");
    clock.advance(1s);
    ASSERT_TRUE(stop->commit_audio_closed());
    auto release = stop->release_marker();
    ASSERT_TRUE(release);
    EXPECT_STREQ(release->source, "stop_command");
    EXPECT_EQ(*release->audio_closed_at - release->released_at, 1s);
    EXPECT_EQ(release->intake_paused_at, std::nullopt);
}

TEST(RecordingRegistry, ShortcutPressAdoption) {
    platform::runtime::ManualClock clock;
    RecordingSessions registry;
    registry.use_clock(&clock);

    // A press released before admission, closing on release: adopted with
    // its instants; the intake would open closed and empty audio is expected.
    registry.mark_shortcut_press("p", true);
    const auto pressed = clock.now();
    clock.advance(100ms);
    // True tells the caller that the press was one that closes the intake on release. Nothing has
    // been admitted yet, so the release is kept with the pending press until admit picks it up.
    EXPECT_TRUE(registry.release_shortcut("p"));
    clock.advance(100ms);
    auto lease = registry.admit("p", SessionKind::Dictation);
    ASSERT_TRUE(lease);
    auto marker = lease->startup_marker();
    EXPECT_STREQ(marker->source, "native_shortcut");
    EXPECT_EQ(marker->pressed_at, pressed);
    EXPECT_EQ(marker->admitted_at - pressed, 200ms);
    EXPECT_EQ(lease->release_marker()->released_at, pressed + 100ms);
    EXPECT_TRUE(lease->empty_audio_is_expected());
    // Replacing the result with an error destroys the lease inside it. That ends the take and
    // frees the slot for the next admission.
    lease = std::unexpected(std::string());

    // A press for another id is discarded by the admission.
    registry.mark_shortcut_press("a", false);
    // On a private registry no push-to-talk session stands behind the press, so another id is
    // admitted and the take counts as started by command. The process-wide registry refuses in the
    // same position.
    auto other = registry.admit("b", SessionKind::Dictation);
    EXPECT_STREQ(other->startup_marker()->source, "start_command");
    EXPECT_FALSE(other->empty_audio_is_expected());
    EXPECT_FALSE(registry.release_shortcut("a"));  // consumed
    other = std::unexpected(std::string());

    // A toggle press (no pause on release) only stamps the release.
    auto toggle = drive(registry, "c", P::Capturing);
    EXPECT_FALSE(registry.release_shortcut("c"));
    EXPECT_STREQ(toggle->release_marker()->source, "native_release");
    toggle.reset();
    // request_stop would stamp its own source, stop_command, but it leaves a release that is
    // already recorded alone. The earlier instant and source are the ones kept.
    auto stop = registry.request_stop("c");
    EXPECT_STREQ(stop->release_marker()->source, "native_release");  // the key came first
}

TEST(RecordingRegistry, GatesAndReservations) {
    RecordingSessions registry;
    {
        // One change may be pending at a time: while this lease lives, a second activation and
        // both kinds of reservation are refused. Dropping it at the end of the block opens the
        // gate again.
        auto activation = registry.queue_activation("model-a");
        ASSERT_TRUE(activation);
        EXPECT_TRUE(activation->is_idle());
        EXPECT_EQ(outcome(registry.queue_activation("model-b")), "Model activation already pending");
        EXPECT_EQ(outcome(registry.reserve_capture_update()), MIC_REFUSED);
        EXPECT_EQ(outcome(registry.reserve_shortcut_update()), OTHER_CHANGE);
        EXPECT_EQ(registry.busy_notice(), std::string("Finishing your model change. Try again in a moment."));
        EXPECT_FALSE(registry.accepts_recording());
    }
    EXPECT_TRUE(registry.accepts_recording());

    // An activation queued during a take waits for it.
    auto lease = drive(registry, "t", P::Capturing);
    // Unlike the two reservations, an activation can be queued while a take is running. Its holder
    // watches is_idle, which turns true once the take has ended.
    auto activation = registry.queue_activation("model-a");
    ASSERT_TRUE(activation);
    EXPECT_FALSE(activation->is_idle());
    EXPECT_EQ(outcome(registry.reserve_capture_update()), MIC_REFUSED);
    // The shortcut refusal depends on the cause: with a take active it names the recording, while
    // with only an activation queued, as above, it names the other settings change.
    EXPECT_EQ(outcome(registry.reserve_shortcut_update()), SHORTCUT_REFUSED);
    ASSERT_EQ(registry.cancel("t"), true);
    registry.finish_cancelled_capture("t");
    EXPECT_TRUE(activation->is_idle());
    // The take is gone but the activation is still queued, so new takes stay out until its lease
    // is dropped.
    EXPECT_EQ(outcome(registry.admit("u", SessionKind::Dictation)), ACTIVATING);
    activation = std::unexpected(std::string());
    EXPECT_TRUE(registry.admit("u", SessionKind::Dictation));  // and dropped again

    {
        auto capture = registry.reserve_capture_update();
        ASSERT_TRUE(capture);
        EXPECT_EQ(outcome(registry.reserve_capture_update()), MIC_REFUSED);
        // A reserved capture update also blocks activations, and the refusal uses the same text as
        // a second activation.
        EXPECT_EQ(outcome(registry.queue_activation("m")), "Model activation already pending");
        EXPECT_EQ(registry.busy_notice(), std::string(UPDATING));
    }
    auto polish = registry.admit("polish", SessionKind::Polish);
    EXPECT_EQ(registry.busy_notice(), std::string("Polish is still finishing. Try again in a moment."));
    // Expiry deadlines belong to captures; a polish take records nothing and has none.
    EXPECT_EQ(registry.capture_deadline("polish"), std::nullopt);
}

TEST(RecordingRegistry, ExpiryDeadlines) {
    platform::runtime::ManualClock clock;
    struct Case {
        SessionPhase in;
        std::chrono::seconds after;
        // No value means nothing expired. Otherwise it is the answer cancel would give in that
        // phase: false for Admitted, true where capture clean-up is left to do.
        std::optional<bool> answer;
        bool cancelled;
    };
    // The limits are inclusive: 122 s from admission while starting or capturing, and 30 s from
    // the close of the audio, so 121 s and 29 s leave the take alone. Transcribing does not expire
    // here even after 1000 s.
    const std::vector<Case> cases = {
        {P::Admitted, 121s, std::nullopt, false},
        {P::Admitted, 122s, false, true},
        {P::Capturing, 122s, true, true},
        {P::StopRequested, 200s, std::nullopt, false},  // left to the stop
        {P::AudioClosed, 29s, std::nullopt, false},
        {P::AudioClosed, 30s, true, true},
        {P::Transcribing, 1000s, std::nullopt, false},
    };
    for (const auto &c : cases) {
        RecordingSessions registry;
        registry.use_clock(&clock);
        const auto admitted = clock.now();
        auto lease = drive(registry, "t", c.in);
        const auto base = c.in == P::AudioClosed ? clock.now() : admitted;
        // The instant is passed in, so the shared clock never has to move inside the loop and each
        // case starts from the same time.
        EXPECT_EQ(registry.expire_capture("t", base + c.after), c.answer) << int(c.in) << " " << c.after.count();
        EXPECT_EQ(registry.was_cancelled("t"), c.cancelled) << int(c.in);
    }
    // A take in phase 3 waits 30 s from the close, not from admission.
    RecordingSessions registry;
    registry.use_clock(&clock);
    const auto admitted = clock.now();
    auto lease = drive(registry, "t", P::Capturing);
    EXPECT_EQ(registry.capture_deadline("t"), admitted + 122s);
    lease.reset();
    // Separates admission from close. The audio closes at 100 s, so the deadline is 100 + 30 = 130
    // s after admission, not the 122 s that applied while capturing.
    clock.advance(100s);
    auto stop = registry.request_stop("t");
    ASSERT_TRUE(stop->commit_audio_closed());
    EXPECT_EQ(registry.capture_deadline("t"), admitted + 130s);
    EXPECT_TRUE(registry.awaiting_submit("t"));
}

TEST(RecordingRegistry, PoisonedRegistryGivesNeutralAnswers) {
    RecordingSessions registry;
    // The activation and the cancelled id have to be set up before the poisoning, since both calls
    // are refused afterwards.
    auto activation = registry.queue_activation("m");
    ASSERT_TRUE(registry.cancel("gone"));
    registry.poison_for_testing();

    EXPECT_EQ(outcome(registry.admit("t", SessionKind::Dictation)), UNAVAILABLE);
    EXPECT_EQ(outcome(registry.transition("t", P::Admitted, P::Capturing)), UNAVAILABLE);
    EXPECT_EQ(outcome(registry.cancel("t")), UNAVAILABLE);
    EXPECT_EQ(outcome(registry.queue_activation("n")), UNAVAILABLE);
    EXPECT_EQ(outcome(registry.reserve_capture_update()), UNAVAILABLE);
    EXPECT_EQ(outcome(registry.reserve_shortcut_update()), UNAVAILABLE);
    EXPECT_FALSE(registry.accepts_recording());
    EXPECT_EQ(registry.busy_notice(), std::nullopt);
    EXPECT_EQ(registry.active_id(), std::nullopt);
    EXPECT_EQ(registry.capture_id(), std::nullopt);
    EXPECT_FALSE(registry.awaiting_submit("t"));
    EXPECT_EQ(registry.capture_deadline("t"), std::nullopt);
    EXPECT_EQ(registry.expire_capture("t", registry.now() + 1h), std::nullopt);
    EXPECT_EQ(registry.cancel_unsubmitted(), std::nullopt);
    EXPECT_FALSE(registry.release_shortcut("t"));
    // This query answers true when poisoned, even for an id the registry never saw, while the one
    // after it still reads the ring as it was.
    EXPECT_TRUE(registry.capture_cleanup_pending("t"));
    EXPECT_TRUE(registry.was_cancelled("gone"));
    EXPECT_TRUE(activation->is_idle());
    bool ran = false;
    // The callback must not run on a poisoned registry; the empty result tells the caller that it
    // was skipped.
    EXPECT_EQ(registry.with_recording("t", [&] { ran = true; }), std::nullopt);
    EXPECT_FALSE(ran);

    // Reservations still clear with their leases.
    activation = std::unexpected(std::string());
    // The ordinary queries give their neutral answers now and could not show whether the
    // reservation was cleared, so the state is read through the test hook.
    EXPECT_EQ(registry.inspect_for_testing().queued_activation, std::nullopt);
    for (int kind = 0; kind < 2; ++kind) {
        RecordingSessions poisoned;
        // Holds either kind of lease, so both share the steps below. Resetting it drops the last
        // shared_ptr and with it the lease, after the poisoning.
        std::any lease;
        if (kind == 0)
            lease = std::make_shared<commands::recording::CaptureUpdateLease>(*poisoned.reserve_capture_update());
        else
            lease = std::make_shared<commands::recording::ShortcutUpdateLease>(*poisoned.reserve_shortcut_update());
        poisoned.poison_for_testing();
        lease.reset();
        const auto state = poisoned.inspect_for_testing();
        EXPECT_FALSE(state.capture_update_reserved || state.shortcut_update_reserved) << kind;
    }
}

// The process-wide registry claims and finishes the push-to-talk session.
TEST(RecordingRegistry, PendingPressExpiryOnTheProcessRegistry) {
    namespace ptt = utils::push_to_talk;
    ptt::link_sessions();
    const std::string press = fresh_id("press");
    // The session is claimed before the press is marked, so that the registry has a live session
    // behind the pending press.
    ASSERT_TRUE(ptt::claim_recording_session(press));
    RECORDING_SESSIONS.mark_shortcut_press(press, false);
    // While the session holds the press, another id is refused with the
    // claim's text and the press stays pending.
    EXPECT_EQ(outcome(RECORDING_SESSIONS.admit(fresh_id("other"), SessionKind::Dictation)),
              "The previous shortcut request is still finishing");
    // A press that is still pending refuses a shortcut change in the same words as an active take,
    // although nothing has been admitted.
    EXPECT_EQ(outcome(RECORDING_SESSIONS.reserve_shortcut_update()), SHORTCUT_REFUSED);
    // Expiring the press finishes its push-to-talk session and records the id as cancelled. An
    // admission that arrives late for the same press is then refused instead of starting a take.
    RECORDING_SESSIONS.expire_pending_shortcut(press);
    EXPECT_EQ(ptt::shortcut_session_id(), std::nullopt);
    EXPECT_TRUE(RECORDING_SESSIONS.was_cancelled(press));
    EXPECT_EQ(outcome(RECORDING_SESSIONS.admit(press, SessionKind::Dictation)), CANCELLED);

    // The expiry of a press that became a take changes nothing.
    const std::string taken = fresh_id("taken");
    ASSERT_TRUE(ptt::claim_recording_session(taken));
    RECORDING_SESSIONS.mark_shortcut_press(taken, false);
    {
        auto lease = RECORDING_SESSIONS.admit(taken, SessionKind::Dictation);
        ASSERT_TRUE(lease);
        EXPECT_STREQ(lease->startup_marker()->source, "native_shortcut");
        // The press was consumed by the admission, so there is nothing pending to expire: the
        // session stays with the take and the id is not cancelled.
        RECORDING_SESSIONS.expire_pending_shortcut(taken);
        EXPECT_EQ(ptt::shortcut_session_id(), taken);
        EXPECT_FALSE(RECORDING_SESSIONS.was_cancelled(taken));
    }
    // Ending the take finished its shortcut session.
    EXPECT_EQ(ptt::shortcut_session_id(), std::nullopt);
    // Leaves the shared registry idle, as other cases in the same process may use it.
    EXPECT_TRUE(RECORDING_SESSIONS.accepts_recording());
}

// Threads admitting, cancelling, expiring and releasing presses while others
// hold the capture mutex and then use the registry, as the commands do.
TEST(RecordingRegistry, ConcurrentUseEndsWithoutDeadlock) {
    RecordingSessions registry;
    std::mutex capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The thread number shifts the choice, so at i = 0 the four threads run cases 0 to 3.
            // As 7 and 6 share no factor, a thread pairs each of the 7 ids with each of the 6
            // cases once in every 42 turns.
            for (int i = 0; i < 2000; ++i) {
                const std::string id = "t" + std::to_string(i % 7);
                switch ((i + t) % 6) {
                case 0:
                    // A successful commit disarms the lease, so the take outlives this statement
                    // and is left for the cancel, expiry or stop cases to move on.
                    if (auto lease = registry.admit(id, SessionKind::Dictation)) (void)lease->commit_capturing();
                    break;
                case 1: (void)registry.cancel(id); registry.finish_cancelled_capture(id); break;
                // One hour is past both the 122 s and the 30 s limits, so a take in a phase that
                // can expire does so at once.
                case 2: (void)registry.expire_capture(id, registry.now() + 1h); break;
                case 3: registry.mark_shortcut_press(id, true); (void)registry.release_shortcut(id); break;
                case 4: {
                    // The capture mutex is held across both registry calls. The reservation lasts
                    // just for its own statement, but another thread's admission can still run
                    // into it.
                    std::lock_guard hold(capture);
                    (void)registry.with_recording(id, [] {});
                    (void)registry.reserve_capture_update();
                    break;
                }
                case 5:
                    (void)registry.accepts_recording();
                    (void)registry.busy_notice();
                    (void)registry.capture_id();
                    // If the commit is refused, the armed lease drops at the end of this statement
                    // and ends the take.
                    if (auto stopping = registry.request_stop(id)) (void)stopping->commit_audio_closed();
                    break;
                }
            }
        });
    // A deadlock would show as a join that never returns. Individual results are not checked,
    // because they depend on how the threads interleave.
    for (auto &thread : threads) thread.join();
    SUCCEED();
}

}  // namespace
