// The account session service against a fake account service on 127.0.0.1
// (HTTPS with the test certificate), with real encrypted credentials files
// under a test key and a manual clock for every back-off, so no test waits
// through the service's 1 s and 3 s pauses. Replies that must still be in
// flight when the test acts are held back by the fake server in real time
// and ended early by stopping it.
#include "auth/commands.h"
#include "auth/service/policy.h"
#include "auth_service_fixture.h"
#include "storage/io.h"
#include "support/claim.h"
#include "support/log_capture.h"
#include "support/session_bus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace auth_bench;
using auth::AuthService;
using auth::AuthState;
using auth::AuthStatus;
using auth::StoredCredentials;
using test_support::FakeServer;
using test_support::Reply;

// ---- session state and generations ----------------------------------------------

TEST(AccountSessionState, RevisionsGrowAndASignOutWinsOverAWaitingWriter) {
    Bench bench;
    EXPECT_EQ(bench.service().get_state(), AuthState{});
    bench.sign_in(bench.credentials(3'600'000));
    EXPECT_EQ(bench.service().get_state().state_revision, 1u);

    // A writer waits for the state lock; the sign-out lands meanwhile.
    std::optional<auth::AuthOperation> operation(run(bench.lifecycle().begin()).value());
    std::optional<rt::RwLock<AuthState>::ReadGuard> reader(bench.parts().core.state_lock().read());
    auto writer = rt::spawn(rt::process_runtime(), [&]() -> asio::awaitable<std::expected<void, std::string>> {
        AuthState next;
        next.status = AuthStatus::error;
        next.session_generation = operation->generation();
        co_return co_await bench.parts().core.set_state(*operation, next);
    });
    // A waiting writer holds new readers back: that is how we see it wait.
    while (auto probe = bench.parts().core.state_lock().try_read()) std::this_thread::yield();
    const std::uint64_t signed_out = bench.lifecycle().invalidate(true);
    reader.reset();
    EXPECT_EQ(writer.join_blocking().value().error(), auth::SUPERSEDED);
    operation.reset();
    EXPECT_EQ(bench.stored_state().status, AuthStatus::authenticated);

    // Signed out: the placeholder, whatever is stored; the counter did not move.
    const AuthState placeholder = bench.service().get_state();
    EXPECT_EQ(placeholder.status, AuthStatus::unauthenticated);
    EXPECT_EQ(placeholder.session_generation, signed_out);
    EXPECT_EQ(placeholder.state_revision, 0u);
    EXPECT_FALSE(placeholder.user);
    AuthState copy = bench.stored_state();
    {
        auto late = run(bench.lifecycle().begin()).value();
        copy.session_generation = late.generation();
        ASSERT_TRUE(run(bench.parts().core.set_state(late, copy)));
    }
    EXPECT_EQ(bench.stored_state().state_revision, 2u);
    // A sign-in start after a sign-out keeps the signed-out flag.
    bench.lifecycle().invalidate(false);
    EXPECT_TRUE(bench.lifecycle().is_signed_out());
}

TEST(AccountSessionState, OperationsRunOneAtATimeAndAStaleWaiterFails) {
    Bench bench;
    auto first = run(bench.lifecycle().begin()).value();
    const std::uint64_t before = first.generation();
    // Each waiter answers the generation of the operation it got.
    auto generation_of = [](asio::awaitable<std::expected<auth::AuthOperation, std::string>> begun)
        -> asio::awaitable<std::expected<std::uint64_t, std::string>> {
        auto operation = co_await std::move(begun);
        if (!operation) co_return std::unexpected(operation.error());
        co_return operation->generation();
    };
    auto same = bench.spawn<std::expected<std::uint64_t, std::string>>(
        [&] { return generation_of(bench.lifecycle().begin()); });
    auto stale = bench.spawn<std::expected<std::uint64_t, std::string>>(
        [&] { return generation_of(bench.lifecycle().begin_generation(before)); });
    while (bench.lifecycle().operations_waiting() < 2) std::this_thread::yield();
    bench.lifecycle().invalidate(true);
    EXPECT_FALSE(same.is_finished());
    EXPECT_FALSE(stale.is_finished());
    { auto released = std::move(first); }
    EXPECT_EQ(same.join_blocking().value().error(), auth::SUPERSEDED);
    EXPECT_EQ(stale.join_blocking().value().error(), auth::SUPERSEDED);
    // The lock is free again for the new generation.
    EXPECT_EQ(run(bench.lifecycle().begin()).value().generation(), before + 1);
}

TEST(AccountSessionState, CommitRunsItsActionUnderTheCounterCellAndAPoisonedCellRefuses) {
    Bench bench;
    bench.sign_in(bench.credentials(3'600'000));
    auto binding = bench.service().account_session_for_local_operation().value();
    const auto copy = binding;
    bool cell_held = false;
    auto answered = binding.commit([&]() -> std::expected<int, std::string> {
        // Nothing can change the generation while the action runs.
        std::thread([&] { cell_held = !bench.lifecycle().counters.try_lock(); }).join();
        return 7;
    });
    EXPECT_TRUE(cell_held);
    EXPECT_EQ(answered, 7);

    EXPECT_THROW((void)binding.guard.commit([] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(binding.ensure_current().error(), auth::STATE_UNAVAILABLE);
    EXPECT_EQ(copy.ensure_current().error(), auth::STATE_UNAVAILABLE);
}

TEST(AccountBindings, ASignOutOrARejectedTokenWinsOverEveryBinding) {
    Bench bench;
    const std::string signin_polish(auth::SIGN_IN_FOR_POLISH);
    // Nothing signed in yet: the initial "idle" state binds nothing.
    EXPECT_EQ(bench.service().recording_session().error(), auth::SUPERSEDED);

    bench.sign_in(bench.credentials(3'600'000));
    auto request = run(bench.service().account_session_for_request()).value();
    EXPECT_EQ(request.token, "access-1");
    EXPECT_EQ(request.session.account_id, "user-1");
    auto local = bench.service().account_session_for_local_operation().value();
    auto take = bench.service().recording_session().value();
    EXPECT_EQ(bench.server.request_count(), 0u);  // a valid token costs no request

    // A rejected token: every outstanding binding refuses, until a refresh
    // in the same generation clears the mark.
    run([&]() -> asio::awaitable<void> {
        auto operation = co_await bench.lifecycle().begin();
        EXPECT_TRUE(operation->set_cached_token_rejected(true));
    }());
    for (const auto *binding : {&request.session, &local, &take})
        EXPECT_EQ(binding->ensure_current().error(), auth::SUPERSEDED);
    // The token request refreshes now, and the service refuses it (404).
    EXPECT_EQ(run(bench.service().access_token_for_request()).value(), std::nullopt);
    bench.answer("POST", REFRESH, Reply::json(refresh_reply("access-2", "refresh-2", 3600)));
    ASSERT_TRUE(run(bench.service().refresh_tokens()));
    for (const auto *binding : {&request.session, &local, &take}) EXPECT_TRUE(binding->ensure_current());

    // A sign-out, even with a new sign-in after it.
    bench.lifecycle().invalidate(true);
    EXPECT_EQ(run(bench.service().access_token_for_request()).value(), std::nullopt);
    EXPECT_EQ(run(bench.service().account_session_for_request()).error(), signin_polish);
    EXPECT_EQ(bench.service().account_session_for_local_operation().error(), auth::SUPERSEDED);
    EXPECT_EQ(bench.service().recording_session().error(), auth::SUPERSEDED);
    bench.sign_in(bench.credentials(3'600'000));
    bool ran = false;
    EXPECT_EQ(local.commit([&]() -> std::expected<void, std::string> { ran = true; return {}; }).error(),
              auth::SUPERSEDED);
    EXPECT_FALSE(ran);
    EXPECT_EQ(take.ensure_current().error(), auth::SUPERSEDED);
}

// ---- calls at once ------------------------------------------------------------------

constexpr const char *CALLS_AT_ONCE = "QUILLORY_ACCOUNT_CALLS_AT_ONCE";

// Both pages read the account state and check the session as they start,
// each call a task, while checks and refreshes write the state. A task that
// waited for the state lock in its blocking form held its worker, and the
// writer it waited for could resume only on a free worker: as many such
// calls as workers, and no call was ever answered again. The inner test runs
// in a process of its own with a runtime of one and of two workers, where
// the test processes' strict runtime also aborts at the first task that
// blocks its worker, whether or not this run would have wedged.
TEST(AccountCallsAtOnce, AreAnsweredByARuntimeOfOneAndOfTwoWorkers) {
    if (std::getenv(CALLS_AT_ONCE)) GTEST_SKIP() << "already inside";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const char *workers : {"1", "2"}) {
        setenv(rt::WORKER_THREADS_VARIABLE.data(), workers, 1);
        setenv(CALLS_AT_ONCE, "1", 1);
        EXPECT_EQ(test_support::run_program({self, "--gtest_filter=AccountCallsAtOnceInside.*"}, true), 0)
            << workers << " worker(s)";
        unsetenv(CALLS_AT_ONCE);
        unsetenv(rt::WORKER_THREADS_VARIABLE.data());
    }
}

TEST(AccountCallsAtOnceInside, EveryReadAndCheckIsAnsweredWhileRefreshesWriteTheState) {
    if (!std::getenv(CALLS_AT_ONCE)) GTEST_SKIP() << "runs under AccountCallsAtOnce, with a runtime of few workers";
    Bench bench;
    bench.sign_in(bench.credentials(3'600'000));
    bench.answer("GET", "/auth/me",
                 Reply::json(R"({"user":{"id":"user-1","email":"user@example.org","emailVerified":true,"roles":["member"]}})"));
    bench.answer("POST", REFRESH, Reply::json(refresh_reply("access-2", "refresh-2", 3600)));
    using Answer = std::expected<bool, std::string>;
    for (const int calls : {8, 100, 2000}) {
        SCOPED_TRACE(std::to_string(calls) + " calls of each kind");
        // An hour on: the token has expired, so each refresh writes the state.
        bench.wall.offset_ms += 3'600'000;
        std::vector<rt::JoinHandle<std::expected<quillory_contracts::AuthSnapshot, std::string>>> reads;
        std::vector<rt::JoinHandle<Answer>> checks;
        std::vector<rt::JoinHandle<std::expected<AuthState, std::string>>> refreshes;
        for (int i = 0; i < calls; ++i) {
            reads.push_back(rt::spawn(rt::process_runtime(), auth::commands::get_auth_state(bench.shared)));
            checks.push_back(bench.spawn<Answer>([&] { return bench.service().check_session(); }));
            if (i % 8 == 0)
                refreshes.push_back(bench.spawn<std::expected<AuthState, std::string>>(
                    [&] { return bench.service().refresh_tokens(); }));
        }
        for (auto &read : reads) {
            const auto answered = read.join_blocking();
            ASSERT_TRUE(answered) << answered.error();
            EXPECT_TRUE(*answered) << answered->error();
        }
        for (auto &check : checks) {
            const auto answered = check.join_blocking();
            ASSERT_TRUE(answered) << answered.error();
            // A check overtaken by a refresh's operation may be superseded;
            // either way it was answered.
            if (!*answered) {
                EXPECT_EQ(answered->error(), auth::SUPERSEDED);
            }
        }
        for (auto &refresh : refreshes) ASSERT_TRUE(refresh.join_blocking());
        EXPECT_EQ(bench.service().get_state().status, AuthStatus::authenticated);
    }
}

// ---- tokens ----------------------------------------------------------------------

TEST(AccessTokens, ConcurrentRequestsForAnExpiredTokenCauseOneRefresh) {
    Bench bench;
    bench.sign_in(bench.credentials(-1));  // expired a millisecond ago
    Reply reply = Reply::json(refresh_reply("access-2", "refresh-2", 3600));
    reply.delay = 200ms;  // the second request arrives while the first refreshes
    bench.server.script("POST", REFRESH, reply);
    auto ask = [&] {
        return bench.spawn<std::expected<std::optional<auth::RequestToken>, std::string>>(
            [&] { return bench.service().access_token_for_request(); });
    };
    auto one = ask(), two = ask();
    EXPECT_EQ(one.join_blocking().value().value()->token, "access-2");
    EXPECT_EQ(two.join_blocking().value().value()->token, "access-2");
    EXPECT_EQ(bench.server.request_count(), 1u);
    EXPECT_EQ(bench.stored().encrypted_refresh_token, "refresh-2");
    EXPECT_EQ(nlohmann::json::parse(bench.server.requests()[0].body),
              (nlohmann::json{{"encryptedRefreshToken", "refresh-1"}, {"deviceFingerprint", std::string(64, 'f')}}));
}

TEST(AccessTokens, FastPathNeedsTheStoredUserAndExpiryAndTheRejectionExpiresTheToken) {
    Bench bench;
    test_support::LogCapture log;
    bench.sign_in(bench.credentials(3'600'000));
    // Another user's credentials under the signed-in state: the fast path
    // refuses, the inner path still hands out the unexpired token.
    StoredCredentials other = bench.stored();
    other.user.id = "user-2";
    ASSERT_TRUE(bench.storage->store_credentials(other));
    EXPECT_EQ(run(bench.service().get_access_token()).value(), "access-1");

    // The cloud refused the token: the session expires with its refresh
    // credential kept, and the next request refreshes instead.
    const std::uint64_t generation = bench.lifecycle().generation();
    ASSERT_TRUE(run(bench.service().reject_access_token_inner(generation)));
    const AuthState expired = bench.service().get_state();
    EXPECT_EQ(expired.status, AuthStatus::session_expired);
    EXPECT_TRUE(expired.has_refresh_token);
    EXPECT_EQ(expired.error, "Session expired. Please sign in again.");
    EXPECT_EQ(bench.stored().token_expiry_ms, 0);
    bench.answer("POST", REFRESH, Reply::json(refresh_reply("access-3", "", 3600)));
    EXPECT_EQ(run(bench.service().get_access_token()).value(), "access-3");
    EXPECT_EQ(bench.stored().encrypted_refresh_token, "refresh-1");  // an empty rotation keeps the old one
    EXPECT_TRUE(bench.service().get_state().has_refresh_token);

    // A failed refresh answers no token, never an error.
    const std::int64_t now = bench.now_ms();
    ASSERT_TRUE(bench.storage->update_access_token("access-3", now));  // expires exactly now
    bench.sign_in(bench.stored());
    bench.answer("POST", REFRESH, Reply::json("{}", 503));
    EXPECT_EQ(run(bench.service().get_access_token()).value(), std::nullopt);
    for (const auto &line : log.lines) {
        EXPECT_EQ(line.find("access-"), std::string::npos) << line;
        EXPECT_EQ(line.find("refresh-1"), std::string::npos) << line;
    }
}

TEST(AccessTokens, ASignOutWhileWaitingForTheOperationLockSupersedes) {
    Bench bench;
    bench.sign_in(bench.credentials(-1));
    auto holder = run(bench.lifecycle().begin()).value();
    auto asking = bench.spawn<std::expected<std::optional<std::string>, std::string>>(
        [&] { return bench.service().get_access_token(); });
    // A sign-out lands while the request waits for the lock.
    while (bench.lifecycle().operations_waiting() == 0) std::this_thread::yield();
    bench.lifecycle().invalidate(true);
    { auto released = std::move(holder); }
    EXPECT_EQ(asking.join_blocking().value().error(), auth::SUPERSEDED);
    EXPECT_EQ(bench.server.request_count(), 0u);
}

// ---- token refresh -------------------------------------------------------------------

TEST(TokenRefresh, EveryOutcomeLeavesStateFileAndMarkAsTheTableSays) {
    struct Case {
        std::string name;
        std::int64_t expires_in_ms = -1;
        std::string stored_refresh = "refresh-1";
        std::optional<Reply> reply;
        bool no_room = false;
        bool sign_out_in_flight = false;
        bool rejected_before = false;
        std::string error;  // empty: success
        std::optional<AuthStatus> status;  // none: state unchanged
        bool has_refresh = true;
        std::string file_refresh = "refresh-1";
        std::string file_access = "access-1";
        bool rejected_after = false;
        std::size_t requests = 1;
    };
    const std::string no_refresh(auth::NO_REFRESH_TOKEN);
    const Case cases[] = {
        {.name = "fresh token kept", .expires_in_ms = 300'001, .status = AuthStatus::authenticated, .requests = 0},
        {.name = "fresh but rejected", .expires_in_ms = 3'600'000,
         .reply = Reply::json(refresh_reply("access-2", "refresh-2", 3600)), .rejected_before = true,
         .status = AuthStatus::authenticated, .file_refresh = "refresh-2", .file_access = "access-2"},
        {.name = "exactly at the margin", .expires_in_ms = 300'000,
         .reply = Reply::json(refresh_reply("access-2", "refresh-2", 3600)), .status = AuthStatus::authenticated,
         .file_refresh = "refresh-2", .file_access = "access-2"},
        {.name = "empty refresh token", .stored_refresh = "", .error = no_refresh,
         .status = AuthStatus::session_expired, .has_refresh = false, .file_refresh = "", .requests = 0},
        {.name = "no room", .no_room = true, .error = std::string(auth::NO_ROOM_FOR_ROTATION), .requests = 0},
        {.name = "revoked", .reply = Reply::json(R"({"code":"invalid_grant","message":"gone"})", 400),
         .error = envelope(400, "invalid_grant"), .status = AuthStatus::session_expired, .has_refresh = false,
         .file_refresh = "", .rejected_after = true},
        {.name = "401 with another code", .reply = Reply::json(R"({"code":"TOKEN_STALE"})", 401),
         .error = envelope(401, "TOKEN_STALE"), .status = AuthStatus::session_expired},
        {.name = "rate limited", .reply = Reply::json(R"({"code":"invalid_grant"})", 429),
         .error = envelope(429, "invalid_grant")},
        {.name = "unavailable", .reply = Reply::json("<html>busy</html>", 503), .error = envelope(503, std::nullopt)},
        {.name = "success false", .reply = Reply::json(refresh_reply("access-2", "refresh-2", 3600, false)),
         .error = std::string(auth::SUCCESS_FALSE), .status = AuthStatus::session_expired},
        {.name = "zero lifetime", .reply = Reply::json(refresh_reply("access-2", "refresh-2", 0)),
         .error = "Authentication response contained invalid token credentials"},
        {.name = "unreadable reply", .reply = Reply::json(R"({"success":true})"),
         .error = "Failed to parse response: AUTH_RESPONSE_SCHEMA_INVALID"},
        {.name = "reply too large to store", .reply = Reply::json(refresh_reply(std::string(4'200'000, 'a'), "refresh-2", 3600)),
         .error = std::string(auth::RESPONSE_TOO_LARGE)},
        {.name = "empty rotated token", .reply = Reply::json(refresh_reply("access-2", "", 3600)),
         .status = AuthStatus::authenticated, .file_access = "access-2"},
        {.name = "signed out in flight", .reply = Reply::json(refresh_reply("access-2", "refresh-2", 3600)),
         .sign_out_in_flight = true, .error = auth::SUPERSEDED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.sign_in(bench.credentials(c.expires_in_ms, c.stored_refresh));
        const AuthState before = bench.stored_state();
        if (c.rejected_before) {
            ASSERT_TRUE(run([&]() -> asio::awaitable<std::expected<void, std::string>> {
                auto operation = co_await bench.lifecycle().begin();
                co_return operation->set_cached_token_rejected(true);
            }()));
        }
        if (c.reply) {
            if (c.sign_out_in_flight)
                bench.server.on("POST", REFRESH, [&, reply = *c.reply](const test_support::RecordedRequest &) {
                    bench.lifecycle().invalidate(true);
                    return reply;
                });
            else
                bench.server.script("POST", REFRESH, *c.reply);
        }
        if (c.no_room) {
            // A full disk seen by a credential write makes the next room
            // check probe the disk, and the probe finds it full.
            storage::io::set_fault_hook([](storage::io::FaultPoint point, const std::filesystem::path &path) {
                if (point == storage::io::FaultPoint::Write && path.filename().string().starts_with(".auth_credentials"))
                    return ENOSPC;
                return point == storage::io::FaultPoint::ProbeWrite ? ENOSPC : 0;
            });
            EXPECT_FALSE(bench.storage->update_access_token("access-1", bench.stored().token_expiry_ms));
        }
        const StoredCredentials file_before = bench.stored();

        auto refreshed = run(bench.service().refresh_tokens());
        storage::io::set_fault_hook({});
        storage::io::reset_no_space_state();

        if (c.error.empty())
            EXPECT_TRUE(refreshed) << refreshed.error();
        else
            EXPECT_EQ(refreshed ? std::string("ok") : refreshed.error(), c.error);
        const AuthState after = bench.stored_state();
        if (c.status) {
            EXPECT_EQ(after.status, *c.status);
            EXPECT_EQ(after.has_refresh_token, c.has_refresh);
            EXPECT_EQ(after.user, file_before.user);
            EXPECT_EQ(after.error.has_value(), *c.status == AuthStatus::session_expired);
            EXPECT_EQ(after.session_generation, before.session_generation);
            EXPECT_EQ(after.state_revision, before.state_revision + 1);
        } else {
            EXPECT_EQ(after, before);
        }
        const StoredCredentials file_after = bench.stored();
        EXPECT_EQ(file_after.encrypted_refresh_token, c.file_refresh);
        EXPECT_EQ(file_after.access_token, c.file_access);
        EXPECT_EQ(file_after.device_fingerprint, file_before.device_fingerprint);
        if (c.file_access == "access-2") {
            EXPECT_EQ(file_after.token_expiry_ms, bench.now_ms() + 3'600'000);
        }
        if (c.name == "revoked") {
            EXPECT_EQ(file_after.token_expiry_ms, 0);
        }
        EXPECT_EQ(bench.lifecycle().cached_token_rejected(), c.rejected_after || (c.rejected_before && !c.error.empty()));
        EXPECT_EQ(bench.server.request_count(), c.requests);
    }
}

TEST(TokenRefresh, ARevokedCredentialIsNotSpentAgain) {
    Bench bench;
    bench.sign_in(bench.credentials(-1));
    bench.server.script("POST", REFRESH, Reply::json(R"({"code":"invalid_grant"})", 400));
    EXPECT_EQ(run(bench.service().refresh_tokens()).error(), envelope(400, "invalid_grant"));
    EXPECT_EQ(run(bench.service().refresh_tokens()).error(), auth::NO_REFRESH_TOKEN);
    EXPECT_EQ(run(bench.service().get_access_token()).value(), std::nullopt);
    EXPECT_EQ(bench.server.request_count(), 1u);
}

// ---- transport -------------------------------------------------------------------------

TEST(AccountTransport, ARefusedConnectionIsTriedThreeTimesAfterOneAndThreeSeconds) {
    Bench bench("https://127.0.0.1:" + std::to_string(FakeServer::unused_port()));
    bench.sign_in(bench.credentials(-1));
    auto refreshing = bench.spawn<std::expected<AuthState, std::string>>([&] { return bench.service().refresh_tokens(); });
    ASSERT_TRUE(bench.clock.wait_for_sleepers(1));
    bench.clock.advance(999ms);
    EXPECT_EQ(bench.clock.sleepers(), 1u);
    bench.clock.advance(1ms);
    ASSERT_TRUE(bench.clock.wait_for_sleepers(1));
    bench.clock.advance(2999ms);
    EXPECT_EQ(bench.clock.sleepers(), 1u);
    bench.clock.advance(1ms);
    EXPECT_EQ(refreshing.join_blocking().value().error(), NETWORK);
    // A network outage never ends the session.
    EXPECT_EQ(bench.stored_state().status, AuthStatus::authenticated);
    EXPECT_EQ(bench.stored().encrypted_refresh_token, "refresh-1");

    // A sign-out during the 3 s wait ends the call without a third attempt.
    bench.sign_in(bench.credentials(-1));
    refreshing = bench.spawn<std::expected<AuthState, std::string>>([&] { return bench.service().refresh_tokens(); });
    ASSERT_TRUE(bench.clock.wait_for_sleepers(1));
    bench.clock.advance(1s);
    ASSERT_TRUE(bench.clock.wait_for_sleepers(1));
    bench.lifecycle().invalidate(true);
    bench.clock.advance(3s);
    EXPECT_EQ(refreshing.join_blocking().value().error(), auth::SUPERSEDED);
}

TEST(AccountTransport, ATimeOutAfterConnectingIsRetriedOnlyAfterASuspension) {
    rt::ManualClock client_clock;
    Bench bench(std::nullopt, &client_clock);
    bench.sign_in(bench.credentials(-1));
    Reply held = Reply::json(refresh_reply("access-2", "refresh-2", 3600));
    held.delay = 60s;  // never answered in time; stopping the server ends it

    // The refresh spends its credential once it is sent: never repeated.
    bench.server.script("POST", REFRESH, held);
    auto refreshing = bench.spawn<std::expected<AuthState, std::string>>([&] { return bench.service().refresh_tokens(); });
    ASSERT_TRUE(bench.server.wait_for_requests(1));
    ASSERT_TRUE(client_clock.wait_for_sleepers(1));
    bench.wall.offset_ms += 3'600'000;  // even after a suspension
    client_clock.advance(20s);
    EXPECT_EQ(refreshing.join_blocking().value().error(), NETWORK);
    EXPECT_EQ(bench.server.request_count(), 1u);

    // The user request: a plain read time-out is final...
    bench.server.script("GET", "/auth/me", held);
    auto asking = bench.spawn<std::expected<auth::AuthMeResponse, std::string>>(
        [&] { return bench.parts().restore.request_auth_me("access-1"); });
    ASSERT_TRUE(bench.server.wait_for_requests(2));
    ASSERT_TRUE(client_clock.wait_for_sleepers(1));
    client_clock.advance(20s);
    EXPECT_EQ(asking.join_blocking().value().error(), NETWORK);

    // ...but one that spans a suspension is tried again, with 10 s of its own.
    // The held reply is still queued (the last one repeats): this attempt
    // takes it, and the retry the answer queued behind it.
    bench.server.script("GET", "/auth/me", Reply::json(R"({"user":{"id":"user-1","email":"u@e"}})"));
    asking = bench.spawn<std::expected<auth::AuthMeResponse, std::string>>(
        [&] { return bench.parts().restore.request_auth_me("access-1"); });
    ASSERT_TRUE(bench.server.wait_for_requests(3));
    ASSERT_TRUE(client_clock.wait_for_sleepers(1));
    bench.wall.offset_ms += 3'600'000;
    client_clock.advance(20s);
    ASSERT_TRUE(bench.clock.wait_for_sleepers(1));
    bench.clock.advance(1s);
    auto me = asking.join_blocking().value();
    ASSERT_TRUE(me) << me.error();
    EXPECT_EQ(me->user.id, "user-1");
    EXPECT_EQ(bench.server.requests().back().header("Authorization"), "Bearer access-1");

    // The retried attempt runs out of time after its own 10 s.
    bench.answer("GET", "/auth/me", held);
    asking = bench.spawn<std::expected<auth::AuthMeResponse, std::string>>(
        [&] { return bench.parts().restore.request_auth_me("access-1"); });
    ASSERT_TRUE(bench.server.wait_for_requests(5));
    ASSERT_TRUE(client_clock.wait_for_sleepers(1));
    bench.wall.offset_ms += 3'600'000;
    client_clock.advance(20s);
    ASSERT_TRUE(bench.clock.wait_for_sleepers(1));
    bench.clock.advance(1s);
    ASSERT_TRUE(bench.server.wait_for_requests(6));
    ASSERT_TRUE(client_clock.wait_for_sleepers(1));
    client_clock.advance(9999ms);
    EXPECT_FALSE(asking.is_finished());
    client_clock.advance(1ms);
    EXPECT_EQ(asking.join_blocking().value().error(), NETWORK);
    EXPECT_EQ(bench.server.request_count(), 6u);
}

TEST(AccountTransport, TheUserRequestAnswersTheEnvelopeOfARefusal) {
    Bench bench;
    bench.server.script("GET", "/auth/me", Reply::json(R"({"code":"UNAUTHORIZED","message":"no"})", 401));
    bench.server.script("GET", "/auth/me", Reply::json(R"({"user":{"id":1}})"));
    const auto refused = run(bench.parts().restore.request_auth_me("t")).error();
    EXPECT_EQ(refused, envelope(401, "UNAUTHORIZED"));
    EXPECT_TRUE(auth::service::policy::is_unauthorized_error(refused));
    EXPECT_TRUE(run(bench.parts().restore.request_auth_me("t")).error().starts_with("Failed to parse /auth/me response: "));
}

TEST(AccountTransport, WithoutAClientEveryRequestAnswersItsFailure) {
    test_support::XdgSandbox sandbox;
    const test_support::claim::RefusingPort unreachable;
    AuthService service(unreachable.url("https"), unreachable.url("https"),
                        auth::AuthServiceOptions{nullptr, nullptr,
                                                 std::unexpected(std::string(application::http::CLIENT_UNAVAILABLE))});
    EXPECT_EQ(run(service.parts().restore.request_auth_me("t")).error(), application::http::CLIENT_UNAVAILABLE);
    EXPECT_EQ(run(service.parts().tokens.request_token_refresh("r", "f")).error(), application::http::CLIENT_UNAVAILABLE);
    auto operation = run(service.lifecycle()->begin()).value();
    EXPECT_EQ(run(service.parts().core.store_credentials(operation, StoredCredentials{})).error(),
              "Storage not initialized");
    EXPECT_EQ(run(service.parts().core.get_or_create_device_fingerprint()).error(), "Storage not initialized");
}

}  // namespace
