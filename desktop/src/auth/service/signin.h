// The browser sign-in: its start (a new session generation, the pending
// sign-in, the loopback listener of loopback.h and the URL of the web
// sign-in page), the flow task that waits for the browser on the listener,
// and the completion both roads end in, the loopback and the deep link: the
// callback checked against the pending sign-in, the code exchanged at the
// account service, the credentials stored and the new session state.
//
// It owns the one pending sign-in and the cancel flag of the running
// listener; the state and the credentials are the core's (core.h).
//
// Locks: a start opens its generation before it waits for the auth
// operation lock; the completion runs inside an operation and takes the
// pending sign-in's lock for an instant before and after the exchange; the
// cancel flag has a plain mutex, held for an instant and never across a
// wait. The flow task holds the read side of the program's shared lock
// only while it completes, not while the browser is awaited.
//
// What a caller may rely on: a completion overtaken by a sign-out or a new
// sign-in writes no state and leaves the credentials file as it found it;
// the browser's URL, codes and tokens are never logged.
#pragma once

#include "auth/service/state.h"
#include "platform/runtime/sync.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform::shell {
class Shell;
}

namespace auth {

class AuthLifecycle;
class AuthOperation;
struct CodeExchangeResponse;
struct OAuthCallbackResponse;

// The browser sign-in in progress.
struct PendingAuthFlow {
    std::string state;
    std::uint64_t created_at_secs = 0;  // wall clock, seconds since the epoch
};

inline constexpr std::string_view NO_PENDING_AUTH_FLOW = "No pending auth flow";
inline constexpr std::uint64_t SIGN_IN_LIFETIME_SECS = 300;

}  // namespace auth

namespace auth::service {

class Core;

class SignIn {
public:
    explicit SignIn(Core &core) : core_(core) {}
    SignIn(const SignIn &) = delete;
    SignIn &operator=(const SignIn &) = delete;

    // ---- start ------------------------------------------------------------------
    // Opens the loopback listener, spawns the flow task that waits for the
    // browser on it and answers the URL of the web sign-in page.
    asio::awaitable<std::expected<std::string, std::string>> start_web_login(platform::shell::Shell &app,
                                                                             std::string redirect_uri,
                                                                             StateListener announce);
    asio::awaitable<std::expected<std::string, std::string>> create_desktop_login_session(
        std::string redirect_uri, std::string fingerprint);

    // ---- completion ---------------------------------------------------------------
    // An operation of its own around handle_auth_callback_inner, in the
    // generation `asked_in` (none: the current one); a success answers the
    // stored state.
    asio::awaitable<std::expected<AuthState, std::string>> handle_auth_callback(
        std::optional<std::string> code, std::optional<std::string> desktop_code, std::string state,
        std::optional<std::string> oauth_state, std::optional<std::string> redirect_uri,
        std::optional<std::uint64_t> asked_in);
    asio::awaitable<std::expected<AuthState, std::string>> handle_auth_callback_inner(
        std::optional<std::string> code, std::optional<std::string> desktop_code, std::string state,
        std::optional<std::string> oauth_state, std::optional<std::string> redirect_uri,
        const AuthOperation &operation);
    asio::awaitable<std::expected<AuthState, std::string>> handle_desktop_code_callback(std::string desktop_code,
                                                                                        const AuthOperation &operation);
    asio::awaitable<std::expected<AuthState, std::string>> handle_oauth_code_callback(
        std::string code, std::string oauth_state, std::string redirect_uri, const AuthOperation &operation);
    asio::awaitable<std::expected<CodeExchangeResponse, std::string>> exchange_auth_code(std::string desktop_code,
                                                                                         std::string fingerprint);
    asio::awaitable<std::expected<OAuthCallbackResponse, std::string>> exchange_oauth_code(
        std::string code, std::string redirect_uri, std::string oauth_state, std::string fingerprint);

    // ---- the pending sign-in and its listener ---------------------------------------
    // Stops the loopback listener of a sign-in still waiting, if any.
    void cancel_loopback_callback();
    // Forgets the pending sign-in (a sign-out).
    asio::awaitable<void> forget_pending_auth_flow();
    // A copy of the pending sign-in, for a plain thread (the lock's writers
    // are tasks).
    std::optional<PendingAuthFlow> pending_auth_flow() const { return *pending_auth_flow_.read(); }
    // The web base URL without trailing "/" + "/auth/callback".
    std::string oauth_redirect_uri() const;
    std::expected<void, std::string> validate_oauth_redirect_uri(std::string_view redirect_uri) const;

private:
    AuthLifecycle &lifecycle() const;
    // Steps of the completion from storing the credentials to the new state.
    asio::awaitable<std::expected<AuthState, std::string>> persist_sign_in(StoredCredentials credentials,
                                                                          const AuthOperation &operation,
                                                                          std::string stored_log);
    // The record read before an overtaken sign-in stored its own (none:
    // the file is removed). A sign-out that came after that read wins: its
    // session is not put back, the file is removed instead.
    asio::awaitable<void> put_back_credentials(
        std::shared_ptr<SecureStorage> storage,
        std::optional<std::expected<std::optional<StoredCredentials>, StorageError>> before,
        bool signed_out_before);

    Core &core_;
    platform::runtime::RwLock<std::optional<PendingAuthFlow>> pending_auth_flow_;
    std::mutex loopback_cancel_mutex_;
    std::shared_ptr<std::atomic<bool>> loopback_cancel_;  // under loopback_cancel_mutex_
};

}  // namespace auth::service
