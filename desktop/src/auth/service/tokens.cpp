// The session and its tokens: the bearer token of a cloud request, the
// account bindings, the expiry of a refused token and the token refresh.
#include "auth/service/tokens.h"

#include "auth/errors.h"
#include "auth/service/core.h"
#include "auth/service/policy.h"
#include "auth/service/records.h"
#include "observability/http.h"
#include "platform/json/record.h"
#include "platform/log/log.h"

// g++ 12 inlines asio's coroutine frame allocation into some of these
// coroutines and then mistakes the matching frame delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace auth::service {

AuthLifecycle &Tokens::lifecycle() const { return *core_.lifecycle(); }

// ---- tokens --------------------------------------------------------------------

asio::awaitable<std::expected<std::optional<std::string>, std::string>> Tokens::get_access_token() {
    using Answer = std::expected<std::optional<std::string>, std::string>;
    // Read before the first suspension, and every later check compares against this number. A
    // session change during one of the waits therefore ends in an empty answer or an error, not in
    // the newer session's token.
    const std::uint64_t generation = lifecycle().generation();
    // The answer has three forms: an error ends the call with its text, false means there is no
    // token to give (an empty optional, not a failure), and true lets the call go on.
    auto allowed = lifecycle().token_read_allowed(generation);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    if (!*allowed) co_return Answer(std::nullopt);

    auto storage = co_await core_.storage();
    if (!storage) {
        // seeded_token answers in two layers. An empty outer optional means no seed is set, so the
        // call fails as not initialized; otherwise the seed's own answer, which may be "no token",
        // is returned as it stands.
        if (auto seeded = seeded_token(generation)) co_return *seeded;
        co_return fail(storage::NOT_INITIALIZED_TEXT);
    }
    auto stored = co_await core_.read_credentials(storage);
    if (!stored) co_return std::unexpected(stored.error().to_string());

    {
        // The store read above suspended, so the permission is asked for again, now with the state
        // held. The block ends before begin_generation is awaited, because the operation waited
        // for may itself have to write the state.
        auto state = co_await core_.read_state();
        allowed = lifecycle().token_read_allowed(generation);
        if (!allowed) co_return std::unexpected(std::move(allowed.error()));
        if (!*allowed) co_return Answer(std::nullopt);
        if (state->session_generation != generation) co_return Answer(std::nullopt);
        // An expired session without a refresh credential has no way to a token. With one, the
        // call goes on to the operation path below, which may renew it.
        if (state->status == AuthStatus::session_expired && !state->has_refresh_token) co_return Answer(std::nullopt);
        const auto &credentials = *stored;
        // The quick answer needs the stored record and the state to describe the same session:
        // same user, same expiry, not yet expired. If the state says 5,000 and the record 9,000,
        // one of them is mid-change, and the operation path decides instead. A token whose expiry
        // equals the present time counts as expired.
        const bool candidate = credentials && state->status == AuthStatus::authenticated && state->user &&
                               state->user->id == credentials->user.id && state->token_expiry_ms &&
                               *state->token_expiry_ms == credentials->token_expiry_ms &&
                               core_.now_epoch_ms() < credentials->token_expiry_ms && !credentials->access_token.empty();
        if (candidate) {
            // A matching, unexpired token may still be barred from use. False does not end the
            // call here: it falls through to the operation path, where a refresh can replace the
            // token.
            auto usable = lifecycle().cached_token_read_allowed(generation);
            if (!usable) co_return std::unexpected(std::move(usable.error()));
            if (*usable) co_return Answer(credentials->access_token);
        }
    }

    // Waiting for the operation can take as long as another refresh. get_access_token_inner
    // therefore reads state and record again instead of being handed the ones read above.
    auto operation = co_await lifecycle().begin_generation(generation);
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    auto answer = co_await get_access_token_inner(*operation);
    // The inner call may have spent a network round trip. If the session changed meanwhile, its
    // answer is dropped whatever it was, token or error.
    if (lifecycle().generation() != generation) co_return fail(SUPERSEDED);
    co_return answer;
}

// Runs inside an operation the caller has begun. It gives the stored token while that is usable,
// otherwise tries one refresh and reads the store again. A failed refresh is logged and becomes an
// empty answer, so callers see "no token" there; errors are kept for a superseded operation and
// for storage failures.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> Tokens::get_access_token_inner(
    const AuthOperation &operation) {
    using Answer = std::expected<std::optional<std::string>, std::string>;
    if (auto current = operation.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    if (lifecycle().is_signed_out()) co_return Answer(std::nullopt);
    {
        auto state = co_await core_.read_state();
        if (state->session_generation != operation.generation()) co_return Answer(std::nullopt);
        if (state->status == AuthStatus::session_expired && !state->has_refresh_token) co_return Answer(std::nullopt);
    }
    auto storage = co_await core_.storage();
    if (!storage) co_return fail(storage::NOT_INITIALIZED_TEXT);
    auto stored = co_await core_.read_credentials(storage);
    if (!stored) co_return std::unexpected(stored.error().to_string());
    if (!*stored) co_return Answer(std::nullopt);
    const StoredCredentials &credentials = **stored;
    if (credentials.access_token.empty()) {
        platform::log::info(LOG_TARGET, "get_access_token: access_token is empty");
        co_return Answer(std::nullopt);
    }
    const std::int64_t now = core_.now_epoch_ms();
    // No safety margin here: a token with 60,000 ms left is handed out, although
    // refresh_tokens_inner would already renew it. A token marked as refused is passed over even
    // when its expiry lies ahead.
    if (now < credentials.token_expiry_ms && !lifecycle().cached_token_rejected())
        co_return Answer(credentials.access_token);

    const bool has_refresh = !credentials.encrypted_refresh_token.empty();
    // A refused token can get here before its expiry, and the logged age is then negative: now
    // 1,000 and expiry 61,000 give -60,000.
    platform::log::info(LOG_TARGET, "get_access_token: token EXPIRED (expired {}ms ago), has_refresh_token={}",
                        now - credentials.token_expiry_ms, has_refresh);
    if (!has_refresh) {
        platform::log::info(LOG_TARGET, "get_access_token: no refresh token, returning None");
        co_return Answer(std::nullopt);
    }
    platform::log::info(LOG_TARGET, "get_access_token: attempting automatic refresh");
    auto refreshed = co_await refresh_tokens_inner(operation);
    if (!refreshed) {
        platform::log::info(LOG_TARGET, "get_access_token: automatic refresh FAILED: {}", refreshed.error());
        co_return Answer(std::nullopt);
    }
    platform::log::info(LOG_TARGET, "get_access_token: automatic refresh succeeded, re-reading token");
    // The refresh returns a state, which carries no token, so the token has to come from the
    // store.
    storage = co_await core_.storage();
    if (!storage) co_return fail(storage::NOT_INITIALIZED_TEXT);
    auto reread = co_await core_.read_credentials(storage);
    if (!reread) co_return std::unexpected(reread.error().to_string());
    // The refused mark is not asked about again: a refresh that succeeds has either found it unset
    // or cleared it.
    if (!*reread || (*reread)->access_token.empty() || core_.now_epoch_ms() >= (*reread)->token_expiry_ms)
        co_return Answer(std::nullopt);
    co_return Answer((*reread)->access_token);
}

// Pairs the token with the generation it was asked for in, so that a caller can later tell whether
// the session is still the same one. "No token" stays an empty answer here;
// account_session_for_request turns it into a failure.
asio::awaitable<std::expected<std::optional<RequestToken>, std::string>> Tokens::access_token_for_request() {
    using Answer = std::expected<std::optional<RequestToken>, std::string>;
    const std::uint64_t generation = lifecycle().generation();
    auto token = co_await get_access_token();
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Asked with the generation read before the wait, not the present one, so a token fetched
    // across a session change is not paired with the wrong number.
    auto usable = lifecycle().cached_token_read_allowed(generation);
    if (!usable) co_return std::unexpected(std::move(usable.error()));
    if (!*usable || !*token) co_return Answer(std::nullopt);
    co_return Answer(RequestToken{std::move(**token), generation});
}

// Gives a request both its token and a binding to the account it acts for. The generation that
// came with the token is the reference throughout; reading the present one instead could bind an
// old token to a new session.
asio::awaitable<std::expected<RequestSession, std::string>> Tokens::account_session_for_request() {
    auto token = co_await access_token_for_request();
    if (!token) co_return std::unexpected(std::move(token.error()));
    if (!*token) co_return fail(SIGN_IN_FOR_POLISH);
    const std::uint64_t generation = (*token)->generation;
    // Held through the binding check, so no state write lands in between.
    auto state = co_await core_.read_state();
    if (state->status != AuthStatus::authenticated || state->session_generation != generation)
        co_return fail(SUPERSEDED);
    if (!state->user) co_return fail(SIGN_IN_FOR_POLISH);
    AccountSession session{state->user->id, core_.guard(generation)};
    if (auto current = session.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    co_return RequestSession{std::move((*token)->token), std::move(session)};
}

// Needs neither token nor store, so it does not suspend and works while the access token itself is
// out of date, as long as the state still says authenticated. The state is a copy, which is why
// the finished session is checked once more before it is returned.
std::expected<AccountSession, std::string> Tokens::account_session_for_local_operation() {
    const std::uint64_t generation = lifecycle().generation();
    const AuthState state = core_.get_state();
    if (state.status != AuthStatus::authenticated || state.session_generation != generation) return fail(SUPERSEDED);
    if (!state.user) return fail(SIGN_IN_FOR_STORAGE);
    AccountSession session{state.user->id, core_.guard(generation)};
    if (auto current = session.ensure_current(); !current) return std::unexpected(std::move(current.error()));
    return session;
}

// Differs from account_session_for_local_operation in two ways: an expired session gets its own
// text, and a missing user is allowed, leaving the account id empty.
std::expected<AccountSession, std::string> Tokens::recording_session() {
    const std::uint64_t generation = lifecycle().generation();
    const AuthState state = core_.get_state();
    // A session the service refused (a 401) needs the user, not a retry:
    // say so rather than that the session changed.
    if (state.session_generation == generation && state.status == AuthStatus::session_expired)
        return fail(SESSION_EXPIRED_TEXT);
    // Has to follow the expired test: an expired state is not authenticated either and would be
    // answered with SUPERSEDED here.
    if (state.session_generation != generation || state.status != AuthStatus::authenticated)
        return fail(SUPERSEDED);
    // A take may run without a known user; its binding still guards the session.
    AccountSession session{state.user ? state.user->id : std::string(), core_.guard(generation)};
    if (auto current = session.ensure_current(); !current) return std::unexpected(std::move(current.error()));
    return session;
}

// Works from memory to disk: the mark first, so the cached token is no longer given out, then the
// expired state, then the stored expiry. The refresh credential is left alone, and
// has_refresh_token tells readers whether a renewal can still be tried.
asio::awaitable<std::expected<void, std::string>> Tokens::reject_credentials(
    const AuthOperation &operation, std::shared_ptr<SecureStorage> storage, const StoredCredentials &credentials) {
    if (auto marked = operation.set_cached_token_rejected(true); !marked) co_return marked;
    AuthState state = core_.get_state();
    state.status = AuthStatus::session_expired;
    state.session_generation = operation.generation();
    state.user = credentials.user;
    state.has_refresh_token = !credentials.encrypted_refresh_token.empty();
    state.token_expiry_ms.reset();
    state.error = std::string(SESSION_EXPIRED_TEXT);
    if (auto stored = co_await core_.set_state(operation, std::move(state)); !stored) co_return stored;
    // Expiry 0: after a restart the refused token counts as expired too.
    auto persisting =
        on_blocking_pool([storage, token = credentials.access_token] { return storage->update_access_token(token, 0); });
    auto persisted = storage_outcome(co_await persisting.join(), WRITE_LOST);
    // Logged and not returned: the mark and the state already hold for the running program, and
    // the stored expiry matters for the next start.
    if (!persisted)
        policy::log_persist_failure("Could not persist rejected access-token expiry", persisted.error());
    co_return std::expected<void, std::string>();
}

// Cases with nothing left to refuse count as success: another session, a sign-out, no open store,
// no record. Being signed out is tested before the wait, to spare it, and again after it, since a
// sign-out may have come in between. Failures come from reading the record or from
// reject_credentials.
asio::awaitable<std::expected<void, std::string>> Tokens::reject_access_token_inner(std::uint64_t generation) {
    using Done = std::expected<void, std::string>;
    if (lifecycle().generation() != generation || lifecycle().is_signed_out()) co_return Done();
    auto operation = co_await lifecycle().begin_generation(generation);
    if (!operation || lifecycle().is_signed_out()) co_return Done();
    auto storage = co_await core_.storage();
    if (!storage) co_return Done();
    auto stored = co_await core_.read_credentials(storage);
    if (!stored) co_return std::unexpected(stored.error().to_string());
    if (!*stored) co_return Done();
    co_return co_await reject_credentials(*operation, storage, **stored);
}

// ---- refresh -------------------------------------------------------------------

asio::awaitable<std::expected<AuthState, std::string>> Tokens::refresh_tokens_inner(
    const AuthOperation &operation) {
    // On the full path the order is: check for room, call the service, validate the reply, write
    // the store, publish the state, clear the refused mark. Each step relies on the one before, so
    // a new early return must not leave a later step done without an earlier one.
    const std::uint64_t generation = operation.generation();
    if (auto current = operation.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    if (lifecycle().is_signed_out()) co_return fail(NO_STORED_CREDENTIALS);
    {
        // Answers from the state alone, without touching the store, once an earlier attempt has
        // found that nothing is left to refresh with.
        auto state = co_await core_.read_state();
        if (state->session_generation == generation && state->status == AuthStatus::session_expired &&
            !state->has_refresh_token)
            co_return fail(NO_REFRESH_TOKEN);
    }
    auto storage = co_await core_.storage();
    if (!storage) {
        platform::log::error(LOG_TARGET, "refresh_tokens: storage not initialized");
        co_return fail(storage::NOT_INITIALIZED_TEXT);
    }
    auto stored = co_await core_.read_credentials(storage);
    if (!stored) {
        platform::log::warn(LOG_TARGET, "refresh_tokens: failed to read credentials: {}", stored.error().to_string());
        co_return std::unexpected(stored.error().to_string());
    }
    if (!*stored) {
        platform::log::info(LOG_TARGET, "refresh_tokens: no stored credentials found");
        co_return fail(NO_STORED_CREDENTIALS);
    }
    // Kept for the whole function: the user, the fingerprint and the old refresh credential come
    // from this record even after the store has been updated.
    const StoredCredentials credentials = std::move(**stored);
    const bool has_refresh = !credentials.encrypted_refresh_token.empty();

    const std::int64_t now = core_.now_epoch_ms();
    const std::int64_t remaining = credentials.token_expiry_ms - now;
    platform::log::info(LOG_TARGET,
                        "refresh_tokens: token_expiry_ms={}, now_ms={}, remaining_ms={}, has_refresh_token={}, "
                        "refresh_token_len={}",
                        credentials.token_expiry_ms, now, remaining, has_refresh,
                        credentials.encrypted_refresh_token.size());

    // Renewal starts five minutes ahead: with 300,001 ms left the token is still fresh, with
    // 300,000 it is renewed. A refused token is renewed however long it has left. The fresh case
    // still publishes a state built from the record, so the state agrees with the store although
    // no request was made.
    if (remaining > 300'000 && !lifecycle().cached_token_rejected()) {
        platform::log::info(LOG_TARGET, "refresh_tokens: token still fresh ({}ms remaining)", remaining);
        AuthState fresh;
        fresh.status = AuthStatus::authenticated;
        fresh.user = credentials.user;
        fresh.token_expiry_ms = credentials.token_expiry_ms;
        fresh.has_refresh_token = has_refresh;
        fresh.session_generation = generation;
        co_return co_await core_.publish(operation, std::move(fresh));
    }

    // The expired state is published without a refresh credential, so the next call already stops
    // at the state check above. If publishing fails, that error is returned instead of
    // NO_REFRESH_TOKEN.
    if (!has_refresh) {
        platform::log::info(LOG_TARGET, "refresh_tokens: encrypted_refresh_token is empty; cannot refresh");
        AuthState expired = expired_state(credentials.user, false, generation);
        auto published = co_await core_.publish(operation, std::move(expired));
        if (!published) co_return published;
        co_return fail(NO_REFRESH_TOKEN);
    }

    // The service rotates the refresh credential: spending it without room
    // to keep its successor would sign the user out for good.
    auto checking = on_blocking_pool([storage] { return storage->has_room_for_rotation(); });
    auto room = co_await checking.join();
    // A check that was itself lost counts as no room, because going on would spend the credential
    // on a guess.
    if (!room || !*room) co_return fail(NO_ROOM_FOR_ROTATION);

    platform::log::info(LOG_TARGET, "refresh_tokens: calling API at {}/auth/desktop/refresh (fingerprint_len={})",
                        core_.api_base_url(), credentials.device_fingerprint.size());
    auto reply = co_await request_token_refresh(credentials.encrypted_refresh_token, credentials.device_fingerprint);
    if (!reply) {
        const std::string &error = reply.error();
        platform::log::info(LOG_TARGET, "refresh_tokens: API call FAILED: {}", error);
        // Failures fall into three groups. A terminal revocation marks the token refused, clears
        // the stored refresh credential and publishes an expired state without one. A forced
        // expiry publishes an expired state but keeps the credential for a later try. Anything
        // else leaves state and store as they are. In each group the service's error is returned,
        // unless a step on the way fails first.
        if (policy::is_terminal_refresh_revocation(error)) {
            if (auto marked = operation.set_cached_token_rejected(true); !marked)
                co_return std::unexpected(std::move(marked.error()));
            // The clearing below changes whatever record is stored, so the operation must still be
            // current right before it.
            if (auto current = operation.ensure_current(); !current)
                co_return std::unexpected(std::move(current.error()));
            auto clearing = on_blocking_pool([storage] { return storage->clear_refresh_token(); });
            auto cleared = storage_outcome(co_await clearing.join(), WRITE_LOST);
            // A failed clearing does not stop the expiry: the state published next says there is
            // no refresh credential, which holds off further attempts in this run.
            if (!cleared)
                platform::log::warn(LOG_TARGET, "Failed to clear revoked refresh token from storage: {}",
                                    cleared.error().to_string());
            else
                platform::log::info(LOG_TARGET, "Refresh token cleared after terminal revocation; background loop will stop");
            AuthState expired = expired_state(credentials.user, false, generation);
            auto published = co_await core_.publish(operation, std::move(expired));
            if (!published) co_return published;
        } else if (policy::should_force_session_expired(error)) {
            platform::log::info(LOG_TARGET,
                                "Terminal refresh error, marking session expired (credentials preserved for retry): {}",
                                error);
            AuthState expired = expired_state(credentials.user, has_refresh, generation);
            auto published = co_await core_.publish(operation, std::move(expired));
            if (!published) co_return published;
        }
        co_return std::unexpected(error);
    }

    platform::log::info(LOG_TARGET, "refresh_tokens: API call succeeded, success={}", reply->success);
    // A 2xx reply may still say no. The session is then shown as expired, but the stored refresh
    // credential stays.
    if (!reply->success) {
        AuthState expired = expired_state(credentials.user, has_refresh, generation);
        auto published = co_await core_.publish(operation, std::move(expired));
        if (!published) co_return published;
        co_return fail(SUCCESS_FALSE);
    }

    // A reply refused here loses its rotated credential; the stored one stays.
    const ApiTokens &tokens = reply->tokens;
    // Validated before anything is written, so a reply with an unusable token or lifetime cannot
    // replace a working record.
    auto expiry = policy::validated_token_expiry(tokens.access_token, tokens.expires_in, core_.now_epoch_ms());
    if (!expiry) co_return std::unexpected(std::move(expiry.error()));
    // Built to measure the file as it would be after the update; the write itself goes through
    // update_tokens. A size equal to the limit is accepted. An empty refresh credential in the
    // reply means the old one stays in use, here and in the value passed to the store below.
    StoredCredentials rotated_record = credentials;
    rotated_record.access_token = tokens.access_token;
    if (!tokens.encrypted_refresh_token.empty()) rotated_record.encrypted_refresh_token = tokens.encrypted_refresh_token;
    if (storage::file_size_of(rotated_record) > storage::MAX_FILE_BYTES) {
        platform::log::error(LOG_TARGET, "refresh_tokens: reply too large to store (access_token_len={}, refresh_token_len={})",
                             tokens.access_token.size(), tokens.encrypted_refresh_token.size());
        co_return fail(RESPONSE_TOO_LARGE);
    }

    // The store is taken from the slot again rather than from before the network call, and the
    // slot is held until the function returns, so it cannot change during the write. The operation
    // is checked after this wait and directly before the write, as the session may have ended
    // during the request.
    auto slot = co_await core_.storage_slot().async_read();
    if (!*slot) co_return fail(storage::NOT_INITIALIZED_TEXT);
    if (auto current = operation.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    std::optional<std::string> rotated;
    if (!tokens.encrypted_refresh_token.empty()) rotated = tokens.encrypted_refresh_token;
    auto updating = on_blocking_pool([storage = *slot, token = tokens.access_token, rotated, expiry = *expiry] {
        return storage->update_tokens(token, rotated, expiry);
    });
    auto updated = storage_outcome(co_await updating.join(), WRITE_LOST);
    // Nothing is published when the write fails, so the state does not announce an expiry the
    // store does not have.
    if (!updated) co_return std::unexpected(updated.error().to_string());

    AuthState refreshed;
    refreshed.status = AuthStatus::authenticated;
    refreshed.user = credentials.user;
    refreshed.token_expiry_ms = *expiry;
    // True in either case: a record without a refresh credential returned earlier, and an empty
    // one in the reply leaves the old one stored.
    refreshed.has_refresh_token = true;
    refreshed.session_generation = generation;
    auto published = co_await core_.publish(operation, std::move(refreshed));
    if (!published) co_return published;
    // Cleared last on purpose. While the old token is still in the store or the state, removing
    // the mark would let get_access_token hand it out again.
    if (auto cleared = operation.set_cached_token_rejected(false); !cleared)
        co_return std::unexpected(std::move(cleared.error()));
    co_return published;
}

// Carries out the request and sorts the outcome, but changes neither state nor store. A 2xx reply
// is returned parsed, with its success field left for refresh_tokens_inner to judge. Another
// status becomes an encoded AuthFailure, the text that the policy functions there classify.
asio::awaitable<std::expected<TokenRefreshResponse, std::string>> Tokens::request_token_refresh(
    std::string encrypted_refresh_token, std::string device_fingerprint) {
    const std::string url = core_.api_base_url() + "/auth/desktop/refresh";
    platform::log::info(TRANSPORT_LOG_TARGET, "request_token_refresh: POST {} (token_len={}, fingerprint_len={})", url,
                        encrypted_refresh_token.size(), device_fingerprint.size());
    std::string body = platform::json::to_text(TokenRefreshRequest{encrypted_refresh_token, device_fingerprint});
    // The status is recorded once the body tells a revoked session apart.
    Call call{.method = "POST",
              .url = url,
              .build = [body = std::move(body), url] { return platform::http::Request::post_json(url, body); },
              .retry = RetryMode::ConnectOnly,
              .record_status = false};
    auto sent = co_await core_.transport().send_with_transport_retry(std::move(call));
    // A transport failure is passed on as its own text, not as an encoded AuthFailure, since there
    // is no status to encode.
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    const int status = sent->head.status;
    // Read before the status is looked at, because both outcomes need the body. A body that cannot
    // be read is an error for a 2xx status; for others the details are taken from empty text and
    // the status still counts.
    auto text = co_await sent->response.read_all();
    if (status >= 200 && status <= 299) {
        // Recorded before parsing, so a 200 with an unreadable body is still counted by its
        // status.
        observability::record_http_outcome_with_kind("POST", url, static_cast<std::uint16_t>(status),
                                                     sent->timing.elapsed_ms(), std::nullopt);
        if (!text) co_return std::unexpected("Failed to parse response: " + std::string(RESPONSE_BODY_FAILED));
        auto reply = read_reply<TokenRefreshResponse>(*text);
        if (!reply) co_return std::unexpected("Failed to parse response: " + std::string(reply.error().code));
        co_return std::move(*reply);
    }
    const policy::ApiErrorDetails details =
        policy::extract_api_error_details(text ? std::string_view(*text) : std::string_view());
    const AuthFailure failure = AuthFailure::http(static_cast<std::uint16_t>(status), details.code);
    // The status alone does not decide: the code found in the body goes into the failure too, and
    // a terminal one is recorded as a rejected session instead of an ordinary outcome.
    if (failure.terminal)
        observability::record_http_session_rejected("POST", url, static_cast<std::uint16_t>(status),
                                                    sent->timing.elapsed_ms());
    else
        observability::record_http_outcome_with_kind("POST", url, static_cast<std::uint16_t>(status),
                                                     sent->timing.elapsed_ms(), std::nullopt);
    co_return std::unexpected(AuthFailure::encode(failure));
}

asio::awaitable<std::expected<AuthState, std::string>> Tokens::refresh_tokens(std::optional<std::uint64_t> asked_in) {
    // A caller that noticed the need earlier passes the generation it saw. If it saw 4 and the
    // session is now 5, the operation is asked for in 4 and does not renew session 5 on its
    // behalf. Without a number the present session is meant.
    auto operation = co_await lifecycle().begin_generation(asked_in.value_or(lifecycle().generation()));
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    auto refreshed = co_await refresh_tokens_inner(*operation);
    // Tested before the refresh's own result, so a session change is reported as such and not as a
    // failed refresh.
    if (auto current = operation->ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    if (!refreshed) co_return refreshed;
    // Reads the state afresh instead of returning the inner result, so the caller gets what is
    // current now.
    co_return core_.get_state();
}

// Ends the session's use of its tokens without asking for the stored record. Unlike
// reject_credentials it also gives up the refresh credential, in the state and on disk, so a new
// sign-in is needed. The user stays in the state.
asio::awaitable<std::expected<void, std::string>> Tokens::expire_after_failures(std::uint64_t generation) {
    auto operation = co_await lifecycle().begin_generation(generation);
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    if (auto marked = operation->set_cached_token_rejected(true); !marked) co_return marked;
    AuthState state = core_.get_state();
    state.status = AuthStatus::session_expired;
    state.session_generation = generation;
    state.error = std::string(SESSION_EXPIRED_TEXT);
    state.token_expiry_ms.reset();
    state.has_refresh_token = false;
    if (auto stored = co_await core_.set_state(*operation, std::move(state)); !stored) co_return stored;
    // Without an open store there is nothing to clear, and the expiry in memory stands alone. A
    // failed clearing is logged, not returned.
    if (auto storage = co_await core_.storage()) {
        auto clearing = on_blocking_pool([storage] { return storage->clear_refresh_token(); });
        auto cleared = storage_outcome(co_await clearing.join(), WRITE_LOST);
        if (!cleared) policy::log_persist_failure("Could not persist expired session", cleared.error());
    }
    // The clearing suspended, so a session change during it is still reported to the caller.
    co_return operation->ensure_current();
}

// ---- seeds for other areas' tests --------------------------------------------------

void Tokens::set_seed(std::optional<Seed> seed) {
    std::lock_guard lock(seed_mutex_);
    seed_ = std::move(seed);
}

// Consulted by get_access_token while no store is open. With no seed set the outer optional is
// empty. With one set there is an answer, but its token is given out just for an authenticated
// state of the asked generation: a seed asked for in generation 3 while the state is of 4 yields
// "no token", not an error.
std::optional<std::expected<std::optional<std::string>, std::string>> Tokens::seeded_token(
    std::uint64_t generation) const {
    std::lock_guard lock(seed_mutex_);
    if (!seed_) return std::nullopt;
    const AuthState state = core_.get_state();
    if (!seed_->token || state.status != AuthStatus::authenticated || state.session_generation != generation)
        return std::expected<std::optional<std::string>, std::string>(std::nullopt);
    return std::expected<std::optional<std::string>, std::string>(seed_->token);
}


}  // namespace auth::service
