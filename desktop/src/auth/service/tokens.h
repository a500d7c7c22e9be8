// The session and its tokens: the bearer token of a cloud request, read
// from the credentials file and refreshed on demand; the account bindings
// the rest of the program ties its work to; the expiry of a token the
// cloud refused; the token refresh at the account service; and the hard
// stop of the background refresh (background.h) after repeated refusals.
//
// It owns nothing but the seeds of other areas' tests; the state, the
// storage slot and the lifecycle are the core's (core.h).
//
// Locks: a valid stored token is answered without the auth operation lock
// (the storage slot, then the state lock, are read for an instant);
// otherwise one refresh runs under the operation lock and concurrent
// callers, queued behind it, find its result. Every write of the state or
// the credentials file happens inside an operation of a current generation.
//
// What a caller may rely on: a token, a binding or a refresh result is
// answered only while the generation it was asked in is still current,
// else SUPERSEDED; a failed refresh inside get_access_token answers no
// token, never a failure; nothing here logs a token or a fingerprint.
#pragma once

#include "auth/account_session.h"
#include "auth/service/state.h"
#include "auth/storage.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace auth {

class AuthLifecycle;
class AuthOperation;
struct TokenRefreshResponse;

inline constexpr std::string_view NO_REFRESH_TOKEN = "No refresh token available";
inline constexpr std::string_view NO_STORED_CREDENTIALS = "No stored credentials";
inline constexpr std::string_view SUCCESS_FALSE = "Token refresh returned success=false";
inline constexpr std::string_view NO_ROOM_FOR_ROTATION =
    "STORAGE_FULL: Free disk space before refreshing the saved session";

}  // namespace auth

namespace auth::service {

class Core;

class Tokens {
public:
    explicit Tokens(Core &core) : core_(core) {}
    Tokens(const Tokens &) = delete;
    Tokens &operator=(const Tokens &) = delete;

    // ---- tokens and bindings -------------------------------------------------
    // A token, none, or SUPERSEDED / a storage failure. A valid stored
    // token is answered without the operation lock; otherwise one refresh
    // runs under it, and concurrent callers find its result.
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_access_token();
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_access_token_inner(
        const AuthOperation &operation);
    asio::awaitable<std::expected<std::optional<RequestToken>, std::string>> access_token_for_request();
    asio::awaitable<std::expected<RequestSession, std::string>> account_session_for_request();
    std::expected<AccountSession, std::string> account_session_for_local_operation();
    std::expected<AccountSession, std::string> recording_session();

    // The cloud refused the stored access token: the session expires but
    // keeps its refresh credential.
    asio::awaitable<std::expected<void, std::string>> reject_credentials(const AuthOperation &operation,
                                                                         std::shared_ptr<SecureStorage> storage,
                                                                         const StoredCredentials &credentials);
    // After an HTTP 401 from the cloud API for a token of `generation`.
    asio::awaitable<std::expected<void, std::string>> reject_access_token_inner(std::uint64_t generation);

    // ---- refresh --------------------------------------------------------------
    asio::awaitable<std::expected<AuthState, std::string>> refresh_tokens_inner(const AuthOperation &operation);
    // An operation of its own around refresh_tokens_inner, in the generation
    // `asked_in` (none: the current one); a success answers the stored state
    // (with its revision).
    asio::awaitable<std::expected<AuthState, std::string>> refresh_tokens(std::optional<std::uint64_t> asked_in);
    // Coroutines keep their arguments: texts are taken by value.
    asio::awaitable<std::expected<TokenRefreshResponse, std::string>> request_token_refresh(
        std::string encrypted_refresh_token, std::string device_fingerprint);
    // The background refresh's hard stop for generation `generation`.
    asio::awaitable<std::expected<void, std::string>> expire_after_failures(std::uint64_t generation);

    // ---- seeds for other areas' tests (auth/service/testing.h) --------------
    // While no storage is installed and a seed is set, get_access_token
    // answers the seed's token for an authenticated state of its generation
    // (none for any other state), instead of "Storage not initialized".
    struct Seed {
        std::optional<std::string> token;
    };
    void set_seed(std::optional<Seed> seed);

private:
    AuthLifecycle &lifecycle() const;
    std::optional<std::expected<std::optional<std::string>, std::string>> seeded_token(std::uint64_t generation) const;

    Core &core_;
    mutable std::mutex seed_mutex_;
    std::optional<Seed> seed_;  // under seed_mutex_
};

}  // namespace auth::service
