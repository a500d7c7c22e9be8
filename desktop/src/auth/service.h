// The account session service: the one signed-in session of the program,
// its bearer tokens for the cloud features, their refresh on demand and in
// the background, and the account bindings that tie account-scoped work to
// the session generation it began in (auth/service/lifecycle.h), so that a
// sign-out or a new sign-in always wins over work still in flight.
//
// The program makes one service and shares it behind SharedAuthService;
// its state and storage slot have locks of their own, taken in the order
// lifecycle.h gives. Tokens, refresh credentials and fingerprints are never
// logged: log lines carry lengths and flags only.
#pragma once

#include "application/http.h"
#include "auth/errors.h"
#include "auth/service/lifecycle.h"
#include "auth/service/loopback.h"
#include "auth/service/records.h"
#include "auth/service/transport.h"
#include "auth/storage.h"
#include "contracts/account.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform::shell {
class Shell;
}

namespace auth {

class SharedAuthService;

inline constexpr const char *SIGN_IN_FOR_POLISH = "Sign in to use Polish";
inline constexpr const char *SIGN_IN_FOR_STORAGE = "Sign in to use account storage";
inline constexpr std::string_view SESSION_EXPIRED_TEXT = "Session expired. Please sign in again.";
inline constexpr std::string_view NO_REFRESH_TOKEN = "No refresh token available";
inline constexpr std::string_view NO_STORED_CREDENTIALS = "No stored credentials";
inline constexpr std::string_view SUCCESS_FALSE = "Token refresh returned success=false";
inline constexpr std::string_view NO_ROOM_FOR_ROTATION =
    "STORAGE_FULL: Free disk space before refreshing the saved session";
// A reply whose tokens would make a credentials file the store cannot read
// back: refused before anything is written.
inline constexpr std::string_view RESPONSE_TOO_LARGE = "Authentication response is too large to store";

using quillory_contracts::AuthStatus;

// The session as the service sees it; handed out as whole copies only.
struct AuthState {
    AuthStatus status = AuthStatus::idle;
    std::optional<StoredUserData> user;
    std::optional<std::string> error;
    std::optional<std::int64_t> token_expiry_ms;  // epoch milliseconds
    bool has_refresh_token = false;
    // The generation of the operation that wrote this state.
    std::uint64_t session_generation = 0;
    // Given by set_state; what a caller puts here is overwritten.
    std::uint64_t state_revision = 0;

    bool operator==(const AuthState &) const = default;
};

// A bearer token and the session generation it was handed out for.
struct RequestToken {
    std::string token;
    std::uint64_t generation = 0;
};

// A bearer token with the account binding of the request it is for.
struct RequestSession {
    std::string token;
    AccountSession session;
};

// The browser sign-in in progress.
struct PendingAuthFlow {
    std::string state;
    std::uint64_t created_at_secs = 0;  // wall clock, seconds since the epoch
};

inline constexpr std::string_view NO_PENDING_AUTH_FLOW = "No pending auth flow";
inline constexpr std::uint64_t SIGN_IN_LIFETIME_SECS = 300;

// Finds or makes the storage key for the credentials file in `folder`.
using StorageKeyLoader = std::function<std::expected<storage::StorageKey, std::string>(
    const std::filesystem::path &folder, std::string_view identifier)>;

// What tests replace; the shipped program uses none of it.
struct AuthServiceOptions {
    // Back-offs, request timing and the background refresh's waits.
    const platform::runtime::MonotonicClock *monotonic = nullptr;
    // The time tokens expire against.
    const platform::runtime::WallClock *wall = nullptr;
    // Instead of the shared "Auth" client.
    std::optional<application::http::ClientOutcome> client;
    // Instead of the desktop's credential store.
    StorageKeyLoader key_loader;
};

class AuthService {
public:
    AuthService(std::string api_base_url, std::string web_base_url, AuthServiceOptions options = {});
    AuthService(const AuthService &) = delete;
    AuthService &operator=(const AuthService &) = delete;

    const std::string &api_base_url() const { return api_base_url_; }
    const std::string &web_base_url() const { return web_base_url_; }
    const std::shared_ptr<AuthLifecycle> &lifecycle() const { return lifecycle_; }
    AuthGenerationGuard guard(std::uint64_t generation) const { return {lifecycle_, generation}; }
    const platform::runtime::MonotonicClock &monotonic_clock() const { return *monotonic_; }
    std::int64_t now_epoch_ms() const;

    // ---- state ----------------------------------------------------------------
    // A copy of the state; while signed out, the unauthenticated placeholder
    // of the current generation (revision 0) without touching the state lock.
    AuthState get_state() const;
    // Replaces the state while `operation` is current (checked before and
    // after the write lock is taken) and gives it the next revision.
    asio::awaitable<std::expected<void, std::string>> set_state(const AuthOperation &operation, AuthState state);

    // ---- storage --------------------------------------------------------------
    // Fills the storage slot; it is never emptied again.
    asio::awaitable<void> install_storage(std::shared_ptr<SecureStorage> storage);
    asio::awaitable<std::expected<void, std::string>> store_credentials(const StoredCredentials &credentials);
    asio::awaitable<std::expected<std::string, std::string>> get_or_create_device_fingerprint();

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
    // An operation of its own around refresh_tokens_inner; a success answers
    // the stored state (with its revision).
    asio::awaitable<std::expected<AuthState, std::string>> refresh_tokens();
    // Coroutines keep their arguments: texts are taken by value.
    asio::awaitable<std::expected<TokenRefreshResponse, std::string>> request_token_refresh(
        std::string encrypted_refresh_token, std::string device_fingerprint);
    asio::awaitable<std::expected<AuthMeResponse, std::string>> request_auth_me(std::string access_token);
    // The background refresh's hard stop for generation `generation`.
    asio::awaitable<std::expected<void, std::string>> expire_after_failures(std::uint64_t generation);

    // Spawns the background refresh on the process runtime. The program
    // never stops it; tests abort it through the handle.
    static platform::runtime::JoinHandle<void> start_background_refresh(
        const std::shared_ptr<SharedAuthService> &service, platform::shell::Shell &app);

    // ---- storage start-up and restore (auth/service/session.cpp) ------------
    // Opens the credential store of the application `identifier` once; later
    // calls leave it as it is.
    asio::awaitable<std::expected<void, std::string>> initialize(std::string identifier);
    // True when the restore ended signed in.
    asio::awaitable<std::expected<bool, std::string>> check_session();
    asio::awaitable<std::expected<bool, std::string>> check_session_inner(const AuthOperation &operation);

    // ---- logout (auth/service/session.cpp) ------------------------------------
    asio::awaitable<std::expected<void, std::string>> logout();
    asio::awaitable<std::expected<void, std::string>> request_logout(std::string access_token);

    // ---- browser sign-in (auth/service/signin.cpp) ----------------------------
    // Opens the loopback listener, spawns the flow task that waits for the
    // browser on it and answers the URL of the web sign-in page.
    asio::awaitable<std::expected<std::string, std::string>> start_web_login(platform::shell::Shell &app,
                                                                             std::string redirect_uri);
    asio::awaitable<std::expected<std::string, std::string>> create_desktop_login_session(
        std::string redirect_uri, std::string fingerprint);
    asio::awaitable<std::expected<AuthState, std::string>> handle_auth_callback(
        std::optional<std::string> code, std::optional<std::string> desktop_code, std::string state,
        std::optional<std::string> oauth_state, std::optional<std::string> redirect_uri);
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

    // Stops the loopback listener of a sign-in still waiting, if any.
    void cancel_loopback_callback();
    // The web base URL without trailing "/" + "/auth/callback".
    std::string oauth_redirect_uri() const;
    std::expected<void, std::string> validate_oauth_redirect_uri(std::string_view redirect_uri) const;
    std::optional<PendingAuthFlow> pending_auth_flow_for_testing() const { return *pending_auth_flow_.read(); }

    // ---- transport (auth/service/transport.cpp) -------------------------------
    // One call with bounded retries of transport failures; see RetryMode.
    asio::awaitable<std::expected<SentRequest, std::string>> send_with_transport_retry(
        std::string_view method, const std::string &url, const RequestBuilder &build, RetryMode mode);

    // ---- error policy (auth/service/policy.cpp) -------------------------------
    static ApiErrorDetails extract_api_error_details(std::string_view body);
    static std::string extract_api_error_message(std::string_view body);
    static std::string sanitize_api_error_message(std::string_view text);
    static bool is_unauthorized_error(std::string_view error);
    static bool is_terminal_refresh_revocation(std::string_view error);
    static bool should_force_session_expired(std::string_view error);

    // ---- seams for other areas' tests ------------------------------------------
    // A signed-in session without storage or network: `sign_in` opens a new
    // generation with an authenticated state for the user, `set_access_token`
    // is the token handed out while no storage is installed, `sign_out`
    // opens a signed-out generation as logout does.
    void sign_in(std::string user_id);
    void set_access_token(std::optional<std::string> token);
    void sign_out();

    // The state lock, for tests that hold it to show a writer waiting.
    platform::runtime::RwLock<AuthState> &state_lock_for_testing() { return state_; }

private:
    asio::awaitable<std::shared_ptr<SecureStorage>> storage();
    asio::awaitable<std::expected<std::optional<StoredCredentials>, StorageError>> read_credentials(
        std::shared_ptr<SecureStorage> storage);
    asio::awaitable<std::expected<AuthState, std::string>> publish(const AuthOperation &operation, AuthState state);
    // Steps of the completion from storing the credentials to the new state.
    asio::awaitable<std::expected<AuthState, std::string>> persist_sign_in(StoredCredentials credentials,
                                                                          const AuthOperation &operation,
                                                                          std::string stored_log);
    // The record read before an overtaken sign-in stored its own (none:
    // the file is removed).
    asio::awaitable<void> put_back_credentials(
        std::shared_ptr<SecureStorage> storage,
        std::optional<std::expected<std::optional<StoredCredentials>, StorageError>> before);
    // A sign-out overtaken before its own deletion: empties the stored
    // session unless a sign-in has completed since.
    asio::awaitable<void> forget_superseded_session();
    // One POST of a sign-in call, recorded; "Request failed: " + the
    // library's text when no reply came.
    asio::awaitable<std::expected<SentRequest, std::string>> send_sign_in_request(const std::string &url,
                                                                                 std::string body);
    // None outside the seams; else the seeded answer of get_access_token.
    std::optional<std::expected<std::optional<std::string>, std::string>> seeded_token(std::uint64_t generation) const;

    std::string api_base_url_;
    std::string web_base_url_;
    application::http::ClientOutcome client_;
    const platform::runtime::MonotonicClock *monotonic_;
    const platform::runtime::WallClock *wall_;
    platform::runtime::RwLock<std::shared_ptr<SecureStorage>> storage_;
    platform::runtime::RwLock<AuthState> state_;
    std::shared_ptr<AuthLifecycle> lifecycle_;
    std::atomic<std::uint64_t> state_revision_{0};
    StorageKeyLoader key_loader_;
    platform::runtime::RwLock<std::optional<PendingAuthFlow>> pending_auth_flow_;
    std::mutex loopback_cancel_mutex_;
    std::shared_ptr<std::atomic<bool>> loopback_cancel_;  // under loopback_cancel_mutex_

    struct Seed {
        std::optional<std::string> token;
    };
    mutable std::mutex seed_mutex_;
    std::optional<Seed> seed_;  // under seed_mutex_
};

// The service behind the program's shared asynchronous read-write lock:
// account commands and tasks hold its read side for a whole call (the
// background refresh across a check, network included), the storage
// start-up its write side. Any thread may release what a task took.
class SharedAuthService {
public:
    template <class... Args>
    explicit SharedAuthService(Args &&...args) : service_(std::forward<Args>(args)...) {}
    platform::runtime::RwLock<std::monostate> lock;
    AuthService &service() { return service_; }

private:
    AuthService service_;
};

}  // namespace auth
