// The account-state event and the background token refresh, heard through
// the program's own shell (on a private X server) by native listeners, the
// way the dictionary sync hears them. The background task runs on a manual
// clock: every wait of 30 s to 1800 s is a clock step, never a sleep.
#include "auth/commands.h"
#include "auth_service_fixture.h"
#include "commands/vocabulary_sync.h"
#include "observability_support.h"
#include "platform/crash/client.h"
#include "platform/shell/context.h"
#include "platform/shell/shell.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"
#include "support/shell_end.h"
#include "support/x11/session.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace auth_bench;
using quillory_contracts::AuthSnapshot;
using Json = nlohmann::json;

// Drives the account-state announcement, the background token refresh and the account log lines
// through one shell that the tests of the process share. Native listeners copy three kinds of
// event into one recorder, so a test clears it before acting and then reads back names, order and
// payloads. The generation last let through is also process-wide, so each test has to work with
// generations above it or its snapshots are dropped. The refresh tests put a Background bench on
// top: sign in, start the task, step the clock, then compare requests, events and stored
// credentials.
struct Process {
    test_support::XdgSandbox xdg;
    test_support::x11::Desk desk;
    std::unique_ptr<platform::shell::Shell> shell;
    test_support::EventRecorder events;
};
Process *process = nullptr;

// One sandbox, X server and shell for every test of the process.
class ProcessEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The global is set before the listeners are registered, because their callbacks reach the
        // recorder through it and capture nothing.
        process = new Process();
        process->shell = std::make_unique<platform::shell::Shell>(platform::shell::generate_context());
        // Events of other names are not recorded, so an exact comparison of names() speaks about
        // these three kinds only.
        for (const char *event : {"auth-state-changed", "vocabulary-changed", "vocabulary-sync-changed"})
            process->shell->listen_native(event, [](std::string_view name, const Json &payload) {
                process->events.record(std::string(name), payload);
            });
    }
    void TearDown() override {
        // The shell is ended while the recorder and the X server still exist. Plain member
        // destruction would take the recorder first, as it is declared after the shell, and the
        // listeners write to it.
        test_support::end_shell(process->shell);
        delete process;
        process = nullptr;
    }
};
// The initialiser registers the environment before main runs. GoogleTest owns the object from then
// on, so nothing here deletes it, and the pointer exists only to hold the result of the call.
[[maybe_unused]] ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

// Reads the generation half of the stored pair under its mutex and returns a copy. Tests build
// their own generations on top of it, so they do not depend on the order in which they run.
std::uint64_t last_emitted_generation() {
    auto &last = auth::commands::emit_auth_state_changed_state::LAST_EMITTED;
    std::lock_guard lock(last.mutex);
    return last.pair.first;
}

// Keeps the order of recording, which lets a test compare the sequence of events and not just
// their number.
std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto &event : process->events.events()) out.push_back(event.name);
    return out;
}

// ---- the event ------------------------------------------------------------------

AuthSnapshot snapshot(std::uint64_t generation, std::uint64_t revision, std::optional<std::string> user) {
    AuthSnapshot s;
    s.session_generation = generation;
    s.state_revision = revision;
    // Status, flag and user all follow from the one argument, so a snapshot without a user is a
    // consistent signed-out one. Tests that need a mixed state change the fields afterwards.
    s.status = user ? auth::AuthStatus::authenticated : auth::AuthStatus::unauthenticated;
    s.is_authenticated = user.has_value();
    if (user) s.user = quillory_contracts::AuthUser{*user, "e@x", true, {}};
    return s;
}

TEST(AuthStateEvent, DictionaryHearsOfAnAccountChangeFirstAndOlderSnapshotsAreDropped) {
    process->events.clear();
    observability::testing::Reporting reporting;
    auto &app = *process->shell;
    // A margin above the last generation let through: if that was 7, g is 17, and the test goes on
    // to use 17, 18 and 19. With a fixed number the first snapshot could count as older and be
    // dropped.
    const std::uint64_t g = last_emitted_generation() + 10;
    // The order matters: both vocabulary events come before the account event, so whoever reacts
    // to the account event finds the dictionary already told.
    const std::vector<std::string> account_change = {"vocabulary-changed", "vocabulary-sync-changed",
                                                      "auth-state-changed"};
    // Reads back what the announcement left in the crash scope: the status tag, or an empty string
    // if the tag is missing, and the user's id, or nothing if no user is set.
    auto scope = [] {
        std::pair<std::string, std::optional<std::string>> seen;
        platform::crash::configure_scope([&](platform::crash::Scope &s) {
            seen.first = s.tags().count("auth.status") ? s.tags().at("auth.status") : "";
            if (s.user()) seen.second = s.user()->id;
        });
        return seen;
    };

    auth::commands::emit_auth_state_changed(app, snapshot(g, 9, "user-1"));
    EXPECT_EQ(names(), account_change);
    EXPECT_EQ(process->events.payloads("vocabulary-changed")[0], (Json{{"libraryChanged", true}, {"libraryId", "local"}}));
    // This event has no content, so its payload is JSON null.
    EXPECT_EQ(process->events.payloads("vocabulary-sync-changed")[0], nullptr);
    const Json sent = process->events.payloads("auth-state-changed")[0];
    EXPECT_EQ(sent["sessionGeneration"], g);
    EXPECT_EQ(sent["user"]["id"], "user-1");
    EXPECT_EQ(scope(), std::make_pair(std::string("authenticated"), std::optional<std::string>("user-1")));

    // The same pair again, and a refresh of the same account: the event alone.
    process->events.clear();
    // An equal pair is let through, since only a lower one counts as old. The vocabulary events
    // stay away because the user is still user-1, even when the revision rises from 9 to 10.
    auth::commands::emit_auth_state_changed(app, snapshot(g, 9, "user-1"));
    auth::commands::emit_auth_state_changed(app, snapshot(g, 10, "user-1"));
    EXPECT_EQ(names(), (std::vector<std::string>{"auth-state-changed", "auth-state-changed"}));

    // A newer generation passes whatever its revision; older ones never.
    process->events.clear();
    auth::commands::emit_auth_state_changed(app, snapshot(g + 1, 1, std::nullopt));
    auth::commands::emit_auth_state_changed(app, snapshot(g + 1, 0, "user-2"));
    auth::commands::emit_auth_state_changed(app, snapshot(g, 99, "user-2"));
    // One set of three names for three calls: the sign-out passed with revision 1 after 10 because
    // its generation is higher, then (g + 1, 0) and (g, 99) were both dropped.
    EXPECT_EQ(names(), account_change);
    // The dropped snapshots carried user-2, so an empty user here shows that they did not reach
    // the crash scope either.
    EXPECT_EQ(scope(), std::make_pair(std::string("unauthenticated"), std::optional<std::string>()));

    // Authenticated without a user; and the status tags of the other states.
    auto no_user = snapshot(g + 2, 1, std::nullopt);
    no_user.status = auth::AuthStatus::authenticated;
    no_user.is_authenticated = true;
    // The tag follows the status and the user follows the user field, so this combination gives a
    // tag without an id.
    auth::commands::emit_auth_state_changed(app, no_user);
    EXPECT_EQ(scope(), std::make_pair(std::string("authenticated"), std::optional<std::string>()));
    // Revision 1 of this generation has just been used. Counting up from 2 makes each snapshot
    // newer than the one before, so none of the four is dropped. Idle shares its tag with the
    // signed-out state.
    std::uint64_t revision = 2;
    for (auto [status, tag] : {std::pair{auth::AuthStatus::idle, "unauthenticated"}, {auth::AuthStatus::loading, "loading"},
                               {auth::AuthStatus::error, "error"}, {auth::AuthStatus::session_expired, "session_expired"}}) {
        auto s = snapshot(g + 2, revision++, std::nullopt);
        s.status = status;
        auth::commands::emit_auth_state_changed(app, s);
        EXPECT_EQ(scope().first, tag);
    }
}

TEST(AuthStateEvent, SnapshotsAreAuthenticatedOnlyInTheAuthenticatedStatus) {
    auth::AuthState state;
    // A user, an error and a refresh token are all set, and the numbers differ from one another,
    // so a field lost or swapped in the copy would show.
    state.user = auth::StoredUserData{"u", "e@x", true, {"r"}};
    state.session_generation = 3;
    state.state_revision = 4;
    state.token_expiry_ms = 5;
    state.has_refresh_token = true;
    state.error = "E";
    for (auto status : {auth::AuthStatus::loading, auth::AuthStatus::session_expired, auth::AuthStatus::authenticated}) {
        state.status = status;
        const AuthSnapshot s = auth::commands::snapshot_from_state(state);
        // The user is present in every round, so the flag must come from the status and not from
        // the presence of a user.
        EXPECT_EQ(s.is_authenticated, status == auth::AuthStatus::authenticated);
        EXPECT_EQ(s.user, (quillory_contracts::AuthUser{"u", "e@x", true, {"r"}}));
        EXPECT_EQ(std::tie(s.session_generation, s.state_revision, s.token_expiry_ms, s.has_refresh_token, s.error),
                  std::make_tuple(std::uint64_t{3}, std::uint64_t{4}, std::optional<std::int64_t>(5), true,
                                  std::optional<std::string>("E")));
    }
}

// ---- the background refresh ---------------------------------------------------------

// A bench whose background task runs, with generations above any snapshot
// an earlier test of this process let through.
struct Background : Bench {
    // A new bench has its own generation count while the last emitted one outlives the tests. The
    // loop invalidates until the bench is strictly above it, or the announcements of the task
    // would be dropped as old and the event counts would stay at zero.
    Background() {
        process->events.clear();
        while (lifecycle().generation() <= last_emitted_generation()) lifecycle().invalidate(false);
    }
    // The task is stopped and joined in the destructor body, before the members and the Bench base
    // are destroyed, because it works on the clock and service held there. A test that never
    // called start() has no valid handle and skips this.
    ~Background() {
        if (task.valid()) {
            task.abort();
            (void)task.join_blocking();
        }
    }
    void start() {
        task = AuthService::start_background_refresh(shared, auth::commands::announce_to(*process->shell));
        // Returns once the task is in its first sleep. Advancing the clock earlier could move time
        // before the task had begun to wait, and the step would be lost to it.
        ASSERT_TRUE(clock.wait_for_sleepers(1));
    }
    // Moves the clock and waits until the task sleeps again: its check has
    // run to the end.
    void pass(std::chrono::seconds by) {
        clock.advance(by);
        // A failed assertion here leaves only this helper, and the test itself runs on.
        ASSERT_TRUE(clock.wait_for_sleepers(1));
    }
    std::size_t auth_events() { return process->events.count("auth-state-changed"); }

    rt::JoinHandle<void> task;
};

TEST(BackgroundRefresh, RefreshesATokenWithLessThanFiveMinutesLeft) {
    Background bench;
    bench.answer("POST", REFRESH, Reply::json(refresh_reply("access-2", "refresh-2", 3600)));
    // The argument is the lifetime in milliseconds from now. After the 30 s step 330,000 - 30,000
    // = 300,000 are left, which is not less than five minutes, so no request is sent.
    bench.sign_in(bench.credentials(30'000 + 300'000));  // at the check: exactly 300,000 ms left
    bench.start();
    bench.pass(30s);
    EXPECT_EQ(bench.server.request_count(), 0u);
    EXPECT_EQ(bench.auth_events(), 0u);

    // One millisecond less: 329,999 - 30,000 = 299,999 are left at the next check, and the token
    // is refreshed.
    bench.sign_in(bench.credentials(30'000 + 299'999));
    bench.pass(30s);
    EXPECT_EQ(bench.server.request_count(), 1u);
    ASSERT_EQ(bench.auth_events(), 1u);
    const Json sent = process->events.payloads("auth-state-changed")[0];
    EXPECT_EQ(sent["status"], "authenticated");
    // The reply gives 3600 seconds, counted from the moment of the refresh and announced in
    // milliseconds.
    EXPECT_EQ(sent["tokenExpiryMs"], bench.now_ms() + 3'600'000);
    // The announced revision is the one the service holds after the refresh, so the event was not
    // built from an earlier state.
    EXPECT_EQ(sent["stateRevision"], bench.service().get_state().state_revision);
    EXPECT_EQ(bench.stored().access_token, "access-2");
}

TEST(BackgroundRefresh, TransientFailuresBackOffToHalfAnHourAndNeverEndTheSession) {
    Background bench;
    bench.answer("POST", REFRESH, Reply::json("{}", 503));
    // A token that has already expired makes every check attempt a refresh, so the number of
    // requests shows the length of the waits.
    bench.sign_in(bench.credentials(-1));
    bench.start();
    std::size_t requests = 0;
    // The wait doubles after each failure until the limit: 960 would become 1920 and is held at
    // 1800, and the second 1800 shows that it stays there.
    for (int wait : {30, 60, 120, 240, 480, 960, 1800, 1800}) {
        SCOPED_TRACE(wait);
        // Each wait is split to pin down its end. Five seconds before it no new request may have
        // been sent, and with the last five exactly one is. For the first wait that is none at 25
        // s and one at 30 s.
        bench.pass(std::chrono::seconds(wait - 5));
        EXPECT_EQ(bench.server.request_count(), requests);
        bench.pass(5s);
        EXPECT_EQ(bench.server.request_count(), ++requests);
        // Each failed attempt is announced once, although the session stays signed in.
        EXPECT_EQ(bench.auth_events(), requests);
    }
    // Eight failures are more than the six that end a session after refused authentication, so
    // server errors do not add to that count.
    EXPECT_EQ(bench.stored().encrypted_refresh_token, "refresh-1");
    EXPECT_EQ(bench.stored_state().status, AuthStatus::authenticated);
}

TEST(BackgroundRefresh, TheSixthAuthenticationFailureStopsOnceAndClearsTheCredential) {
    Background bench;
    test_support::LogCapture log;
    bench.answer("POST", REFRESH, Reply::json(R"({"code":"TOKEN_STALE"})", 401));
    bench.sign_in(bench.credentials(-1));
    bench.start();
    // The first wait and the five doubled ones bring exactly six attempts, each answered with 401.
    for (int wait : {30, 60, 120, 240, 480, 960}) bench.pass(std::chrono::seconds(wait));
    EXPECT_EQ(bench.server.request_count(), 6u);
    // The end of the session is carried by the sixth announcement itself, and no seventh follows
    // it.
    EXPECT_EQ(bench.auth_events(), 6u);
    const Json last = process->events.payloads("auth-state-changed").back();
    EXPECT_EQ(last["status"], "session_expired");
    EXPECT_EQ(last["hasRefreshToken"], false);
    EXPECT_EQ(last["error"], "Session expired. Please sign in again.");
    // The stop also reaches the stored credentials: without a refresh token on disk a restart
    // could not take up the rejected session again.
    EXPECT_EQ(bench.stored().encrypted_refresh_token, "");
    EXPECT_EQ(bench.stored().token_expiry_ms, 0);
    EXPECT_TRUE(bench.lifecycle().cached_token_rejected());

    // Nothing left to refresh: later checks stay quiet.
    for (int i = 0; i < 3; ++i) bench.pass(30s);
    EXPECT_EQ(bench.server.request_count(), 6u);
    // The captured lines are read under the lock of the capture, since the background task still
    // exists and may log.
    std::lock_guard lock(log.lock);
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [](const std::string &line) { return line.find("hit hard-stop cap (6 auth failures)") != std::string::npos; }),
              1);
}

TEST(BackgroundRefresh, ANewSessionGenerationStartsTheCountAgain) {
    Background bench;
    bench.answer("POST", REFRESH, Reply::json(R"({"code":"TOKEN_STALE"})", 401));
    bench.sign_in(bench.credentials(-1));
    bench.start();
    // Five failures, one short of the stop. A sixth in the same generation would clear the
    // credential.
    for (int wait : {30, 60, 120, 240, 480}) bench.pass(std::chrono::seconds(wait));
    EXPECT_EQ(bench.server.request_count(), 5u);

    bench.lifecycle().invalidate(false);  // a new sign-in
    bench.sign_in(bench.credentials(-1));
    // The next wait is still the long one; then five more failures in the
    // new generation are not enough to stop.
    for (int wait : {960, 60, 120, 240, 480}) bench.pass(std::chrono::seconds(wait));
    // Five requests before the new generation and five after it. Had the count carried over, the
    // request after the 960 s wait would have been the sixth failure and the last one. The 60 s
    // wait that follows shows that the back-off started again too.
    EXPECT_EQ(bench.server.request_count(), 10u);
    EXPECT_EQ(bench.stored().encrypted_refresh_token, "refresh-1");
    EXPECT_TRUE(bench.service().get_state().has_refresh_token);
}

TEST(BackgroundRefresh, AWallClockJumpIsNoticedWithinFiveSeconds) {
    Background bench;
    bench.answer("POST", REFRESH, Reply::json(refresh_reply("access-2", "refresh-2", 3600)));
    // The token has expired already, so only the 30 s wait holds the refresh back.
    bench.sign_in(bench.credentials(-1));
    bench.start();
    bench.wall.offset_ms += 3'600'000;  // an hour asleep; the monotonic clock stood still
    // Five of the 30 seconds pass on the clock the task sleeps on. The request sent nonetheless
    // shows that the wait is cut short once the wall clock is seen to have run ahead.
    bench.pass(5s);
    EXPECT_EQ(bench.server.request_count(), 1u);
}

TEST(BackgroundRefresh, AFailureOfASessionThatChangedMeanwhileIsNeitherCountedNorAnnounced) {
    Background bench;
    // The session is invalidated inside the server's handler, after the request was sent and
    // before its answer is read. The refusal therefore arrives for a generation that is no longer
    // current.
    bench.server.on("POST", REFRESH, [&](const test_support::RecordedRequest &) {
        bench.lifecycle().invalidate(true);
        return Reply::json(R"({"code":"invalid_grant"})", 400);
    });
    bench.sign_in(bench.credentials(-1));
    bench.start();
    bench.pass(30s);
    EXPECT_EQ(bench.server.request_count(), 1u);
    EXPECT_EQ(bench.auth_events(), 0u);
    EXPECT_EQ(bench.stored().encrypted_refresh_token, "refresh-1");  // the revocation was not written
    bench.pass(30s);  // the signed-out placeholder has nothing to refresh
    EXPECT_EQ(bench.server.request_count(), 1u);
}

// ---- tokens kept out of the log --------------------------------------------------------

// Every road an account answer takes into the log, with 2xx bodies the
// reader refuses right at a secret: no token may appear in any log line
// (the reader's own words quote the value they stop at).
TEST(AccountLog, NoTokenOfAnUnreadableAccountAnswerReachesTheLog) {
    // Both values are searched for in the log later, whole and in part, so each must be a text
    // that no ordinary log line contains.
    const std::string access =
        "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2VyLTEiLCJleHAiOjE3MDAwMDAwMDB9."
        "kX2fQ9mZ7vNpR4sLyD8wHc3TgRb6NeAu5KoIy1Mh0XjPqW";
    const std::string refresh = "rt_live_9Jx2QmZk7VnPq4LsYd8WfHc3TgRb6NeAu5KoIy1Mh0XjZ";
    // A well-formed token object for the body whose fault lies in the field before it.
    const std::string tokens =
        R"({"accessToken":")" + access + R"(","encryptedRefreshToken":")" + refresh + R"(","expiresIn":3600})";
    const std::string user = R"({"id":"user-1","email":"user@example.org"})";
    // Each body stops the reader at a secret: inside it, or on it as a value of the wrong kind.
    const std::vector<std::string> token_bodies = {
        R"({"success":true,"tokens":{"accessToken":")" + access,
        R"({"success":true,"tokens":")" + refresh + R"("})",
        R"({"success":")" + access + R"(","tokens":)" + tokens + "}",
        R"({"success":true,"tokens":{"accessToken":[")" + access + R"("],"encryptedRefreshToken":")" + refresh +
            R"(","expiresIn":3600}})",
    };
    // The confirming road reads a user and not tokens, so it needs bodies of its own that fail in
    // the user's fields.
    const std::vector<std::string> user_bodies = {
        R"({"user":")" + access + R"("})",
        R"({"user":{"id":")" + access,
        R"({"user":{"id":"user-1","email":"user@example.org","emailVerified":")" + refresh + R"("}})",
    };

    enum class Road { refresh_command, token_read, restore_refresh, restore_confirm, background, sign_in };
    struct Case {
        const char *name;
        Road road;
        // Points at one of the two lists above, which outlive the table.
        const std::vector<std::string> *bodies;
    };
    const Case cases[] = {
        {"refresh command", Road::refresh_command, &token_bodies},
        {"token read with automatic refresh", Road::token_read, &token_bodies},
        {"session restore refreshing", Road::restore_refresh, &token_bodies},
        {"session restore confirming", Road::restore_confirm, &user_bodies},
        {"background refresh", Road::background, &token_bodies},
        {"browser sign-in exchange", Road::sign_in, &token_bodies},
    };
    for (const auto &c : cases) {
        // Five roads with four bodies and one with three make 23 runs. Each gets a new bench and a
        // new log capture, so a line found belongs to the body named in the trace.
        for (std::size_t b = 0; b < c.bodies->size(); ++b) {
            SCOPED_TRACE(std::string(c.name) + ", body " + std::to_string(b));
            const std::string &body = (*c.bodies)[b];
            Background bench;
            test_support::LogCapture log;
            switch (c.road) {
            case Road::refresh_command:
                bench.answer("POST", REFRESH, Reply::json(body));
                bench.sign_in(bench.credentials(-1));
                EXPECT_FALSE(run(bench.service().refresh_tokens()));
                break;
            case Road::token_read:
                bench.answer("POST", REFRESH, Reply::json(body));
                bench.sign_in(bench.credentials(-1));
                // An unreadable refresh answer is no error on this road: the call succeeds and
                // yields no token.
                EXPECT_EQ(run(bench.service().get_access_token()).value(), std::nullopt);
                break;
            case Road::restore_refresh:
                bench.answer("POST", REFRESH, Reply::json(body));
                bench.sign_in(bench.credentials(-1));
                EXPECT_EQ(run(bench.service().check_session()).value(), false);
                break;
            case Road::restore_confirm:
                bench.answer("GET", "/auth/me", Reply::json(body));
                // With an hour left the token needs no refresh, so the restore goes on to ask for
                // the user.
                bench.sign_in(bench.credentials(3'600'000));
                // The session counts as restored even though the confirming answer could not be
                // read.
                EXPECT_EQ(run(bench.service().check_session()).value(), true);
                break;
            case Road::background:
                bench.answer("POST", REFRESH, Reply::json(body));
                bench.sign_in(bench.credentials(-1));
                bench.start();
                bench.pass(30s);
                // Shows that the bad answer was really fetched. Without a request the search of
                // the log would prove nothing.
                EXPECT_EQ(bench.server.request_count(), 1u);
                break;
            case Road::sign_in: {
                bench.answer("POST", "/auth/desktop/login-init", Reply::json(R"({"loginSession":"session-1"})"));
                // The body loses its opening brace and is joined behind a valid user, giving
                // {"user":{...},"success":true and so on. The reader then gets past the user and
                // stops at the secret in the token part.
                bench.answer("POST", "/auth/desktop/exchange",
                             Reply::json(R"({"user":)" + user + "," + body.substr(1)));
                process->shell->states().manage(bench.shared);
                auto url = run(auth::commands::start_web_login(*process->shell, bench.shared, "quillory://auth/callback"));
                ASSERT_TRUE(url) << url.error();
                // Seven is the length of "&state=". The value runs to the next ampersand, or to
                // the end of the text if there is none. The callback below has to return this
                // state to belong to the sign-in just started.
                const std::size_t at = url->find("&state=") + 7;
                const std::string state = url->substr(at, url->find('&', at) - at);
                auto signed_in = run(auth::commands::handle_auth_callback(*process->shell, bench.shared, std::nullopt,
                                                                          "desktop-code-1", state, std::nullopt,
                                                                          std::nullopt));
                EXPECT_FALSE(signed_in);
                bench.service().cancel_loopback_callback();
                break;
            }
            }
            std::lock_guard lock(log.lock);
            // An empty log would pass the search below without having tested anything.
            EXPECT_FALSE(log.lines.empty());
            for (const auto &line : log.lines) {
                // The parts, the first 36 characters of one token and 24 from the middle of the
                // other, catch a line that quotes a token cut short.
                for (const std::string &secret : {access, refresh, access.substr(0, 36), refresh.substr(8, 24)})
                    EXPECT_EQ(line.find(secret), std::string::npos) << line;
            }
        }
    }
}

}  // namespace
