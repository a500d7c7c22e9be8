// The account session service: the one signed-in session of the program,
// its bearer tokens for the cloud features and the account bindings that
// tie account-scoped work to the session generation it began in, so that a
// sign-out or a new sign-in always wins over work still in flight; and the
// operations of the account commands (storage start-up, restore, browser
// sign-in, refresh, sign-out).
//
// This is the façade the commands and the other subsystems use. The jobs
// live behind it in parts of their own (auth/service/parts.h): the core
// every part shares (state, storage slot, lifecycle, transport), the
// session and its tokens, the storage start-up and restore, the browser
// sign-in, and the sign-out. Code that only keeps or checks an account
// binding includes auth/account_session.h instead of this header.
//
// The program makes one service and shares it behind SharedAuthService.
// Lock order, outermost first: the shared lock below, the auth operation
// lock (auth/service/lifecycle.h), the storage slot, the state lock, the
// lifecycle's counter cell. What a caller may rely on: get_state never
// fails and never waits for an operation; every token, binding and state
// change is answered only while the generation it was asked in is still
// current, else SUPERSEDED. Tokens, refresh credentials and fingerprints
// are never logged: log lines carry lengths and flags only.
#pragma once

#include "auth/account_session.h"
#include "auth/service/options.h"
#include "auth/service/state.h"
#include "platform/runtime/sync.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform::runtime {
template <class T>
class JoinHandle;
}

namespace platform::shell {
class Shell;
}

namespace auth::service {
struct Parts;
}

namespace auth {

class AuthService {
public:
    AuthService(std::string api_base_url, std::string web_base_url, AuthServiceOptions options = {});
    ~AuthService();
    AuthService(const AuthService &) = delete;
    AuthService &operator=(const AuthService &) = delete;

    const std::string &api_base_url() const;
    const std::string &web_base_url() const;
    const std::shared_ptr<AuthLifecycle> &lifecycle() const;
    AuthGenerationGuard guard(std::uint64_t generation) const;

    // A copy of the state; while signed out, the unauthenticated placeholder
    // of the current generation (revision 0), without waiting for a lock
    // that an operation may hold.
    AuthState get_state() const;

    // ---- tokens and bindings for the rest of the program ----------------------
    // A token, none, or SUPERSEDED / a storage failure. A valid stored
    // token costs no request; otherwise one refresh runs, and concurrent
    // callers find its result.
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_access_token();
    // The token of one cloud request with the generation it belongs to;
    // none once the session was signed out or its token rejected.
    asio::awaitable<std::expected<std::optional<RequestToken>, std::string>> access_token_for_request();
    // A token with the binding of its account: SIGN_IN_FOR_POLISH without one.
    asio::awaitable<std::expected<RequestSession, std::string>> account_session_for_request();
    // The binding of account-scoped local data: SIGN_IN_FOR_STORAGE without
    // a user.
    std::expected<AccountSession, std::string> account_session_for_local_operation();
    // The binding of a take, which may run without a known user.
    std::expected<AccountSession, std::string> recording_session();
    // After an HTTP 401 from the cloud API for a token of `generation`: the
    // session expires but keeps its refresh credential.
    asio::awaitable<std::expected<void, std::string>> reject_access_token_inner(std::uint64_t generation);

    // ---- the account commands' operations ----------------------------------------
    // Opens the credential store of the application `identifier` once; later
    // calls leave it as it is.
    asio::awaitable<std::expected<void, std::string>> initialize(std::string identifier);
    // The three below run in the generation `asked_in` when one is given
    // (the commands read it before they wait for the shared lock, so a
    // sign-out or sign-in start while they wait supersedes them), else in
    // the current one.
    // Restores the saved session; true when it ended signed in.
    asio::awaitable<std::expected<bool, std::string>> check_session(std::optional<std::uint64_t> asked_in = std::nullopt);
    // A refresh in an operation of its own; a success answers the stored state.
    asio::awaitable<std::expected<AuthState, std::string>> refresh_tokens(
        std::optional<std::uint64_t> asked_in = std::nullopt);
    // Opens the loopback listener, spawns the flow task that waits for the
    // browser on it and answers the URL of the web sign-in page; `announce`
    // hears the signed-in state when the browser completes it there.
    asio::awaitable<std::expected<std::string, std::string>> start_web_login(platform::shell::Shell &app,
                                                                             std::string redirect_uri,
                                                                             StateListener announce);
    // Completes the pending browser sign-in from a deep link.
    asio::awaitable<std::expected<AuthState, std::string>> handle_auth_callback(
        std::optional<std::string> code, std::optional<std::string> desktop_code, std::string state,
        std::optional<std::string> oauth_state, std::optional<std::string> redirect_uri,
        std::optional<std::uint64_t> asked_in = std::nullopt);
    // Waits for neither the shared lock nor a running operation, nor for the
    // storage start-up: the credentials file of the application
    // `identifier` goes even before the store is open (auth/service/signout.h).
    asio::awaitable<std::expected<void, std::string>> logout(std::string identifier);
    // Stops the loopback listener of a sign-in still waiting, if any.
    void cancel_loopback_callback();

    // Spawns the background refresh on the process runtime
    // (auth/service/background.h); `announce` hears every state it ends a
    // check in. The program never stops it; tests abort it through the handle.
    static platform::runtime::JoinHandle<void> start_background_refresh(
        const std::shared_ptr<SharedAuthService> &service, StateListener announce);

    // The parts behind the façade, for the account code's own tasks and its
    // tests (auth/service/parts.h).
    service::Parts &parts() { return *parts_; }

private:
    std::unique_ptr<service::Parts> parts_;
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
