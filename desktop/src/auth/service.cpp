#include "auth/service.h"

#include "auth/fingerprint.h"
#include "auth/service/policy.h"
#include "platform/log/log.h"

// g++ 12 inlines asio's coroutine frame allocation into some of these
// coroutines and then mistakes the matching frame delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace auth {

namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::auth::service";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

AuthState signed_out_placeholder(std::uint64_t generation) {
    AuthState state;
    state.status = AuthStatus::unauthenticated;
    state.session_generation = generation;
    return state;
}

AuthState expired_state(const StoredUserData &user, bool has_refresh_token, std::uint64_t generation) {
    AuthState state;
    state.status = AuthStatus::session_expired;
    state.user = user;
    state.has_refresh_token = has_refresh_token;
    state.error = std::string(SESSION_EXPIRED_TEXT);
    state.session_generation = generation;
    return state;
}

application::http::ClientOutcome auth_client(std::optional<application::http::ClientOutcome> &given) {
    if (given) return std::move(*given);
    return application::http::client(application::http::AUTH);
}

// Blocking storage work goes to the blocking pool through a named handle:
// g++ 12 destroys the captures of a lambda handed straight to a coroutine
// once too often.
template <class F>
platform::runtime::JoinHandle<std::invoke_result_t<F>> on_blocking_pool(F work) {
    return platform::runtime::spawn_blocking(platform::runtime::process_runtime(), std::move(work));
}

// A storage result, or a storage failure of its own for a task lost there.
template <class R>
R storage_outcome(std::expected<R, std::string> done, std::string_view lost) {
    if (!done) return std::unexpected(StorageError{std::string(lost) + done.error()});
    return std::move(*done);
}

constexpr std::string_view READ_LOST = "Credential read task failed: ";
constexpr std::string_view WRITE_LOST = "Credential write task failed: ";

}  // namespace

AuthService::AuthService(std::string api_base_url, std::string web_base_url, AuthServiceOptions options)
    : api_base_url_(std::move(api_base_url)),
      web_base_url_(std::move(web_base_url)),
      client_(auth_client(options.client)),
      monotonic_(options.monotonic ? options.monotonic : &platform::runtime::system_monotonic_clock()),
      wall_(options.wall ? options.wall : &platform::runtime::system_wall_clock()),
      lifecycle_(std::make_shared<AuthLifecycle>()),
      key_loader_(std::move(options.key_loader)) {}

std::int64_t AuthService::now_epoch_ms() const { return service::policy::now_epoch_ms(*wall_); }

// ---- state ---------------------------------------------------------------------

AuthState AuthService::get_state() const {
    {
        auto cell = lifecycle_->counters.lock();
        if (cell->signed_out) return signed_out_placeholder(cell->generation);
    }
    return *state_.read();
}

asio::awaitable<std::expected<void, std::string>> AuthService::set_state(const AuthOperation &operation,
                                                                         AuthState state) {
    if (auto current = operation.ensure_current(); !current) co_return current;
    auto stored = co_await state_.async_write();
    // A sign-out or sign-in start does not wait for this lock: it may have
    // landed while we did.
    if (auto current = operation.ensure_current(); !current) co_return current;
    state.state_revision = state_revision_.fetch_add(1) + 1;
    *stored = std::move(state);
    co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<AuthState, std::string>> AuthService::publish(const AuthOperation &operation,
                                                                            AuthState state) {
    auto stored = co_await set_state(operation, state);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return state;
}

// ---- storage -------------------------------------------------------------------

asio::awaitable<void> AuthService::install_storage(std::shared_ptr<SecureStorage> storage) {
    auto slot = co_await storage_.async_write();
    if (!*slot) *slot = std::move(storage);
}

asio::awaitable<std::shared_ptr<SecureStorage>> AuthService::storage() {
    // The slot is never emptied once filled, so a copy of its handle stays
    // as good as the held lock.
    auto slot = co_await storage_.async_read();
    co_return *slot;
}

asio::awaitable<std::expected<std::optional<StoredCredentials>, StorageError>> AuthService::read_credentials(
    std::shared_ptr<SecureStorage> storage) {
    auto reading = on_blocking_pool([storage] { return storage->get_credentials(); });
    auto done = co_await reading.join();
    co_return storage_outcome(std::move(done), READ_LOST);
}

asio::awaitable<std::expected<void, std::string>> AuthService::store_credentials(
    const StoredCredentials &credentials) {
    auto slot = co_await storage_.async_read();
    if (!*slot) co_return fail(storage::NOT_INITIALIZED_TEXT);
    std::shared_ptr<SecureStorage> storage = *slot;
    auto storing = on_blocking_pool([storage, credentials] { return storage->store_credentials(credentials); });
    auto stored = storage_outcome(co_await storing.join(), WRITE_LOST);
    if (!stored) co_return std::unexpected(stored.error().to_string());
    co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<std::string, std::string>> AuthService::get_or_create_device_fingerprint() {
    auto storage = co_await this->storage();
    if (!storage) co_return fail(storage::NOT_INITIALIZED_TEXT);
    auto making = on_blocking_pool([storage] { return fingerprint::get_or_create_device_fingerprint(*storage); });
    auto made = co_await making.join();
    if (!made) co_return std::unexpected("Fingerprint task panicked: " + made.error());
    co_return std::move(*made);
}

// ---- tokens --------------------------------------------------------------------

asio::awaitable<std::expected<std::optional<std::string>, std::string>> AuthService::get_access_token() {
    using Answer = std::expected<std::optional<std::string>, std::string>;
    const std::uint64_t generation = lifecycle_->generation();
    auto allowed = lifecycle_->token_read_allowed(generation);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    if (!*allowed) co_return Answer(std::nullopt);

    auto storage = co_await this->storage();
    if (!storage) {
        if (auto seeded = seeded_token(generation)) co_return *seeded;
        co_return fail(storage::NOT_INITIALIZED_TEXT);
    }
    auto stored = co_await read_credentials(storage);
    if (!stored) co_return std::unexpected(stored.error().to_string());

    {
        auto state = state_.read();
        allowed = lifecycle_->token_read_allowed(generation);
        if (!allowed) co_return std::unexpected(std::move(allowed.error()));
        if (!*allowed) co_return Answer(std::nullopt);
        if (state->session_generation != generation) co_return Answer(std::nullopt);
        if (state->status == AuthStatus::session_expired && !state->has_refresh_token) co_return Answer(std::nullopt);
        const auto &credentials = *stored;
        const bool candidate = credentials && state->status == AuthStatus::authenticated && state->user &&
                               state->user->id == credentials->user.id && state->token_expiry_ms &&
                               *state->token_expiry_ms == credentials->token_expiry_ms &&
                               now_epoch_ms() < credentials->token_expiry_ms && !credentials->access_token.empty();
        if (candidate) {
            auto usable = lifecycle_->cached_token_read_allowed(generation);
            if (!usable) co_return std::unexpected(std::move(usable.error()));
            if (*usable) co_return Answer(credentials->access_token);
        }
    }

    auto operation = co_await lifecycle_->begin_generation(generation);
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    auto answer = co_await get_access_token_inner(*operation);
    if (lifecycle_->generation() != generation) co_return fail(SUPERSEDED);
    co_return answer;
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> AuthService::get_access_token_inner(
    const AuthOperation &operation) {
    using Answer = std::expected<std::optional<std::string>, std::string>;
    if (auto current = operation.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    if (lifecycle_->is_signed_out()) co_return Answer(std::nullopt);
    {
        auto state = state_.read();
        if (state->session_generation != operation.generation()) co_return Answer(std::nullopt);
        if (state->status == AuthStatus::session_expired && !state->has_refresh_token) co_return Answer(std::nullopt);
    }
    auto storage = co_await this->storage();
    if (!storage) co_return fail(storage::NOT_INITIALIZED_TEXT);
    auto stored = co_await read_credentials(storage);
    if (!stored) co_return std::unexpected(stored.error().to_string());
    if (!*stored) co_return Answer(std::nullopt);
    const StoredCredentials &credentials = **stored;
    if (credentials.access_token.empty()) {
        platform::log::info(TARGET, "get_access_token: access_token is empty");
        co_return Answer(std::nullopt);
    }
    const std::int64_t now = now_epoch_ms();
    if (now < credentials.token_expiry_ms && !lifecycle_->cached_token_rejected())
        co_return Answer(credentials.access_token);

    const bool has_refresh = !credentials.encrypted_refresh_token.empty();
    platform::log::info(TARGET, "get_access_token: token EXPIRED (expired {}ms ago), has_refresh_token={}",
                        now - credentials.token_expiry_ms, has_refresh);
    if (!has_refresh) {
        platform::log::info(TARGET, "get_access_token: no refresh token, returning None");
        co_return Answer(std::nullopt);
    }
    platform::log::info(TARGET, "get_access_token: attempting automatic refresh");
    auto refreshed = co_await refresh_tokens_inner(operation);
    if (!refreshed) {
        platform::log::info(TARGET, "get_access_token: automatic refresh FAILED: {}", refreshed.error());
        co_return Answer(std::nullopt);
    }
    platform::log::info(TARGET, "get_access_token: automatic refresh succeeded, re-reading token");
    storage = co_await this->storage();
    if (!storage) co_return fail(storage::NOT_INITIALIZED_TEXT);
    auto reread = co_await read_credentials(storage);
    if (!reread) co_return std::unexpected(reread.error().to_string());
    if (!*reread || (*reread)->access_token.empty() || now_epoch_ms() >= (*reread)->token_expiry_ms)
        co_return Answer(std::nullopt);
    co_return Answer((*reread)->access_token);
}

asio::awaitable<std::expected<std::optional<RequestToken>, std::string>> AuthService::access_token_for_request() {
    using Answer = std::expected<std::optional<RequestToken>, std::string>;
    const std::uint64_t generation = lifecycle_->generation();
    auto token = co_await get_access_token();
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto usable = lifecycle_->cached_token_read_allowed(generation);
    if (!usable) co_return std::unexpected(std::move(usable.error()));
    if (!*usable || !*token) co_return Answer(std::nullopt);
    co_return Answer(RequestToken{std::move(**token), generation});
}

asio::awaitable<std::expected<RequestSession, std::string>> AuthService::account_session_for_request() {
    auto token = co_await access_token_for_request();
    if (!token) co_return std::unexpected(std::move(token.error()));
    if (!*token) co_return fail(SIGN_IN_FOR_POLISH);
    const std::uint64_t generation = (*token)->generation;
    // Held through the binding check, so no state write lands in between.
    auto state = state_.read();
    if (state->status != AuthStatus::authenticated || state->session_generation != generation)
        co_return fail(SUPERSEDED);
    if (!state->user) co_return fail(SIGN_IN_FOR_POLISH);
    AccountSession session{state->user->id, guard(generation)};
    if (auto current = session.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    co_return RequestSession{std::move((*token)->token), std::move(session)};
}

std::expected<AccountSession, std::string> AuthService::account_session_for_local_operation() {
    const std::uint64_t generation = lifecycle_->generation();
    const AuthState state = get_state();
    if (state.status != AuthStatus::authenticated || state.session_generation != generation) return fail(SUPERSEDED);
    if (!state.user) return fail(SIGN_IN_FOR_STORAGE);
    AccountSession session{state.user->id, guard(generation)};
    if (auto current = session.ensure_current(); !current) return std::unexpected(std::move(current.error()));
    return session;
}

std::expected<AccountSession, std::string> AuthService::recording_session() {
    const std::uint64_t generation = lifecycle_->generation();
    const AuthState state = get_state();
    // A session the service refused (a 401) needs the user, not a retry:
    // say so rather than that the session changed.
    if (state.session_generation == generation && state.status == AuthStatus::session_expired)
        return fail(SESSION_EXPIRED_TEXT);
    if (state.session_generation != generation || state.status != AuthStatus::authenticated)
        return fail(SUPERSEDED);
    // A take may run without a known user; its binding still guards the session.
    AccountSession session{state.user ? state.user->id : std::string(), guard(generation)};
    if (auto current = session.ensure_current(); !current) return std::unexpected(std::move(current.error()));
    return session;
}

asio::awaitable<std::expected<void, std::string>> AuthService::reject_credentials(
    const AuthOperation &operation, std::shared_ptr<SecureStorage> storage, const StoredCredentials &credentials) {
    if (auto marked = operation.set_cached_token_rejected(true); !marked) co_return marked;
    AuthState state = get_state();
    state.status = AuthStatus::session_expired;
    state.session_generation = operation.generation();
    state.user = credentials.user;
    state.has_refresh_token = !credentials.encrypted_refresh_token.empty();
    state.token_expiry_ms.reset();
    state.error = std::string(SESSION_EXPIRED_TEXT);
    if (auto stored = co_await set_state(operation, std::move(state)); !stored) co_return stored;
    // Expiry 0: after a restart the refused token counts as expired too.
    auto persisting =
        on_blocking_pool([storage, token = credentials.access_token] { return storage->update_access_token(token, 0); });
    auto persisted = storage_outcome(co_await persisting.join(), WRITE_LOST);
    if (!persisted)
        service::policy::log_persist_failure("Could not persist rejected access-token expiry", persisted.error());
    co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<void, std::string>> AuthService::reject_access_token_inner(std::uint64_t generation) {
    using Done = std::expected<void, std::string>;
    if (lifecycle_->generation() != generation || lifecycle_->is_signed_out()) co_return Done();
    auto operation = co_await lifecycle_->begin_generation(generation);
    if (!operation || lifecycle_->is_signed_out()) co_return Done();
    auto storage = co_await this->storage();
    if (!storage) co_return Done();
    auto stored = co_await read_credentials(storage);
    if (!stored) co_return std::unexpected(stored.error().to_string());
    if (!*stored) co_return Done();
    co_return co_await reject_credentials(*operation, storage, **stored);
}

// ---- refresh -------------------------------------------------------------------

asio::awaitable<std::expected<AuthState, std::string>> AuthService::refresh_tokens_inner(
    const AuthOperation &operation) {
    const std::uint64_t generation = operation.generation();
    if (auto current = operation.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    if (lifecycle_->is_signed_out()) co_return fail(NO_STORED_CREDENTIALS);
    {
        auto state = state_.read();
        if (state->session_generation == generation && state->status == AuthStatus::session_expired &&
            !state->has_refresh_token)
            co_return fail(NO_REFRESH_TOKEN);
    }
    auto storage = co_await this->storage();
    if (!storage) {
        platform::log::error(TARGET, "refresh_tokens: storage not initialized");
        co_return fail(storage::NOT_INITIALIZED_TEXT);
    }
    auto stored = co_await read_credentials(storage);
    if (!stored) {
        platform::log::warn(TARGET, "refresh_tokens: failed to read credentials: {}", stored.error().to_string());
        co_return std::unexpected(stored.error().to_string());
    }
    if (!*stored) {
        platform::log::info(TARGET, "refresh_tokens: no stored credentials found");
        co_return fail(NO_STORED_CREDENTIALS);
    }
    const StoredCredentials credentials = std::move(**stored);
    const bool has_refresh = !credentials.encrypted_refresh_token.empty();

    const std::int64_t now = now_epoch_ms();
    const std::int64_t remaining = credentials.token_expiry_ms - now;
    platform::log::info(TARGET,
                        "refresh_tokens: token_expiry_ms={}, now_ms={}, remaining_ms={}, has_refresh_token={}, "
                        "refresh_token_len={}",
                        credentials.token_expiry_ms, now, remaining, has_refresh,
                        credentials.encrypted_refresh_token.size());

    if (remaining > 300'000 && !lifecycle_->cached_token_rejected()) {
        platform::log::info(TARGET, "refresh_tokens: token still fresh ({}ms remaining)", remaining);
        AuthState fresh;
        fresh.status = AuthStatus::authenticated;
        fresh.user = credentials.user;
        fresh.token_expiry_ms = credentials.token_expiry_ms;
        fresh.has_refresh_token = has_refresh;
        fresh.session_generation = generation;
        co_return co_await publish(operation, std::move(fresh));
    }

    if (!has_refresh) {
        platform::log::info(TARGET, "refresh_tokens: encrypted_refresh_token is empty; cannot refresh");
        AuthState expired = expired_state(credentials.user, false, generation);
        auto published = co_await publish(operation, std::move(expired));
        if (!published) co_return published;
        co_return fail(NO_REFRESH_TOKEN);
    }

    // The service rotates the refresh credential: spending it without room
    // to keep its successor would sign the user out for good.
    auto checking = on_blocking_pool([storage] { return storage->has_room_for_rotation(); });
    auto room = co_await checking.join();
    if (!room || !*room) co_return fail(NO_ROOM_FOR_ROTATION);

    platform::log::info(TARGET, "refresh_tokens: calling API at {}/auth/desktop/refresh (fingerprint_len={})",
                        api_base_url_, credentials.device_fingerprint.size());
    auto reply = co_await request_token_refresh(credentials.encrypted_refresh_token, credentials.device_fingerprint);
    if (!reply) {
        const std::string &error = reply.error();
        platform::log::info(TARGET, "refresh_tokens: API call FAILED: {}", error);
        if (is_terminal_refresh_revocation(error)) {
            if (auto marked = operation.set_cached_token_rejected(true); !marked)
                co_return std::unexpected(std::move(marked.error()));
            if (auto current = operation.ensure_current(); !current)
                co_return std::unexpected(std::move(current.error()));
            auto clearing = on_blocking_pool([storage] { return storage->clear_refresh_token(); });
            auto cleared = storage_outcome(co_await clearing.join(), WRITE_LOST);
            if (!cleared)
                platform::log::warn(TARGET, "Failed to clear revoked refresh token from storage: {}",
                                    cleared.error().to_string());
            else
                platform::log::info(TARGET, "Refresh token cleared after terminal revocation; background loop will stop");
            AuthState expired = expired_state(credentials.user, false, generation);
            auto published = co_await publish(operation, std::move(expired));
            if (!published) co_return published;
        } else if (should_force_session_expired(error)) {
            platform::log::info(TARGET,
                                "Terminal refresh error, marking session expired (credentials preserved for retry): {}",
                                error);
            AuthState expired = expired_state(credentials.user, has_refresh, generation);
            auto published = co_await publish(operation, std::move(expired));
            if (!published) co_return published;
        }
        co_return std::unexpected(error);
    }

    platform::log::info(TARGET, "refresh_tokens: API call succeeded, success={}", reply->success);
    if (!reply->success) {
        AuthState expired = expired_state(credentials.user, has_refresh, generation);
        auto published = co_await publish(operation, std::move(expired));
        if (!published) co_return published;
        co_return fail(SUCCESS_FALSE);
    }

    // A reply refused here loses its rotated credential; the stored one stays.
    const ApiTokens &tokens = reply->tokens;
    auto expiry = service::policy::validated_token_expiry(tokens.access_token, tokens.expires_in, now_epoch_ms());
    if (!expiry) co_return std::unexpected(std::move(expiry.error()));
    StoredCredentials rotated_record = credentials;
    rotated_record.access_token = tokens.access_token;
    if (!tokens.encrypted_refresh_token.empty()) rotated_record.encrypted_refresh_token = tokens.encrypted_refresh_token;
    if (storage::file_size_of(rotated_record) > storage::MAX_FILE_BYTES) {
        platform::log::error(TARGET, "refresh_tokens: reply too large to store (access_token_len={}, refresh_token_len={})",
                             tokens.access_token.size(), tokens.encrypted_refresh_token.size());
        co_return fail(RESPONSE_TOO_LARGE);
    }

    auto slot = co_await storage_.async_read();
    if (!*slot) co_return fail(storage::NOT_INITIALIZED_TEXT);
    if (auto current = operation.ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    std::optional<std::string> rotated;
    if (!tokens.encrypted_refresh_token.empty()) rotated = tokens.encrypted_refresh_token;
    auto updating = on_blocking_pool([storage = *slot, token = tokens.access_token, rotated, expiry = *expiry] {
        return storage->update_tokens(token, rotated, expiry);
    });
    auto updated = storage_outcome(co_await updating.join(), WRITE_LOST);
    if (!updated) co_return std::unexpected(updated.error().to_string());

    AuthState refreshed;
    refreshed.status = AuthStatus::authenticated;
    refreshed.user = credentials.user;
    refreshed.token_expiry_ms = *expiry;
    refreshed.has_refresh_token = true;
    refreshed.session_generation = generation;
    auto published = co_await publish(operation, std::move(refreshed));
    if (!published) co_return published;
    if (auto cleared = operation.set_cached_token_rejected(false); !cleared)
        co_return std::unexpected(std::move(cleared.error()));
    co_return published;
}

asio::awaitable<std::expected<AuthState, std::string>> AuthService::refresh_tokens() {
    auto operation = co_await lifecycle_->begin();
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    auto refreshed = co_await refresh_tokens_inner(*operation);
    if (auto current = operation->ensure_current(); !current) co_return std::unexpected(std::move(current.error()));
    if (!refreshed) co_return refreshed;
    co_return get_state();
}

asio::awaitable<std::expected<void, std::string>> AuthService::expire_after_failures(std::uint64_t generation) {
    auto operation = co_await lifecycle_->begin_generation(generation);
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    if (auto marked = operation->set_cached_token_rejected(true); !marked) co_return marked;
    AuthState state = get_state();
    state.status = AuthStatus::session_expired;
    state.session_generation = generation;
    state.error = std::string(SESSION_EXPIRED_TEXT);
    state.token_expiry_ms.reset();
    state.has_refresh_token = false;
    if (auto stored = co_await set_state(*operation, std::move(state)); !stored) co_return stored;
    if (auto storage = co_await this->storage()) {
        auto clearing = on_blocking_pool([storage] { return storage->clear_refresh_token(); });
        auto cleared = storage_outcome(co_await clearing.join(), WRITE_LOST);
        if (!cleared) service::policy::log_persist_failure("Could not persist expired session", cleared.error());
    }
    co_return operation->ensure_current();
}

// ---- seams for other areas' tests ------------------------------------------------

void AuthService::sign_in(std::string user_id) {
    const std::uint64_t generation = lifecycle_->invalidate(false);
    {
        auto state = state_.write();
        AuthState signed_in;
        signed_in.status = AuthStatus::authenticated;
        signed_in.user = StoredUserData{std::move(user_id), {}, false, {}};
        signed_in.session_generation = generation;
        signed_in.state_revision = state_revision_.fetch_add(1) + 1;
        *state = std::move(signed_in);
    }
    {
        auto cell = lifecycle_->counters.lock();
        cell->signed_out = false;
        cell->cached_token_rejected = false;
    }
    std::lock_guard lock(seed_mutex_);
    seed_ = Seed{};
}

void AuthService::set_access_token(std::optional<std::string> token) {
    std::lock_guard lock(seed_mutex_);
    seed_ = Seed{std::move(token)};
}

void AuthService::sign_out() {
    lifecycle_->invalidate(true);
    std::lock_guard lock(seed_mutex_);
    seed_.reset();
}

std::optional<std::expected<std::optional<std::string>, std::string>> AuthService::seeded_token(
    std::uint64_t generation) const {
    std::lock_guard lock(seed_mutex_);
    if (!seed_) return std::nullopt;
    const AuthState state = *state_.read();
    if (!seed_->token || state.status != AuthStatus::authenticated || state.session_generation != generation)
        return std::expected<std::optional<std::string>, std::string>(std::nullopt);
    return std::expected<std::optional<std::string>, std::string>(seed_->token);
}

}  // namespace auth
