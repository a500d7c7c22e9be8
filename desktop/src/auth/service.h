// The account session service, as far as recording needs it until the
// account service is built: the account state (status, user, session
// generation), the lifecycle generation, and the account binding of
// account-scoped work with its generation guard. Signed out unless a test
// signs in; nothing reaches the network.
#pragma once

#include "platform/runtime/sync.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace platform::shell {
class Shell;
}

namespace auth {

class SharedAuthService;

inline constexpr const char *SUPERSEDED = "Auth operation superseded by a session change";
inline constexpr const char *SIGN_IN_FOR_POLISH = "Sign in to use Polish";

struct AuthUser {
    std::string id;
};

struct AuthState {
    std::string status = "unauthenticated";  // or "authenticated"
    std::optional<AuthUser> user;
    std::uint64_t session_generation = 0;
};

// The session generation and sign-in state behind the lifecycle mutex.
class AuthLifecycle {
public:
    struct State {
        bool signed_in = false;
        bool token_rejected = false;
        std::uint64_t generation = 0;
    };

    std::uint64_t generation();
    // Runs `action` under the lifecycle mutex only while `generation` is
    // current, the session is signed in and its token not rejected.
    std::expected<void, std::string> commit(std::uint64_t generation, const std::function<void()> &action);

    platform::runtime::PoisonableMutex<State> state;
};

class AuthGenerationGuard {
public:
    AuthGenerationGuard(std::shared_ptr<AuthLifecycle> lifecycle, std::uint64_t generation)
        : lifecycle_(std::move(lifecycle)), generation_(generation) {}
    std::uint64_t generation() const { return generation_; }
    // "Auth operation superseded by a session change" once the session
    // changed; "Auth state unavailable" on a poisoned lifecycle mutex.
    std::expected<void, std::string> commit(const std::function<void()> &action = {}) const;

private:
    std::shared_ptr<AuthLifecycle> lifecycle_;
    std::uint64_t generation_;
};

// The account binding of account-scoped work.
struct AccountSession {
    std::string user_id;
    AuthGenerationGuard guard;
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

class AuthService {
public:
    AuthService(std::string api_base_url, std::string web_base_url)
        : api_base_url_(std::move(api_base_url)), web_base_url_(std::move(web_base_url)),
          lifecycle_(std::make_shared<AuthLifecycle>()) {}
    const std::string &api_base_url() const { return api_base_url_; }
    const std::string &web_base_url() const { return web_base_url_; }

    AuthState get_state();
    const std::shared_ptr<AuthLifecycle> &lifecycle() const { return lifecycle_; }
    AuthGenerationGuard guard(std::uint64_t generation) const { return {lifecycle_, generation}; }

    // No session exists to refresh yet.
    static void start_background_refresh(const std::shared_ptr<SharedAuthService> &service,
                                         platform::shell::Shell &app);

    // The access token of the current session: none while signed out (or
    // without a token), otherwise the token with its generation. The account
    // service refreshes it over the network; this stand-in hands out the
    // token a test set.
    asio::awaitable<std::expected<std::optional<RequestToken>, std::string>> access_token_for_request();
    // The token with an account binding of the current generation:
    // "Sign in to use Polish" without a token or an account,
    // "Auth operation superseded by a session change" when the session
    // changed meanwhile.
    asio::awaitable<std::expected<RequestSession, std::string>> account_session_for_request();

    // Each starts a new session generation.
    void sign_in(std::string user_id);
    void sign_out();
    // Stand-in: the access token handed out from now on.
    void set_access_token(std::optional<std::string> token);

private:
    std::string api_base_url_;
    std::string web_base_url_;
    std::shared_ptr<AuthLifecycle> lifecycle_;
    std::optional<AuthUser> user_;
    std::optional<std::string> access_token_;
};

// The service behind its read-write lock, shared by reference count.
class SharedAuthService {
public:
    explicit SharedAuthService(AuthService service) : service_(std::move(service)) {}
    std::shared_mutex lock;
    AuthService &service() { return service_; }

private:
    AuthService service_;
};

}  // namespace auth
