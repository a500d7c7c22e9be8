// The account binding that account-scoped work carries: a take, a
// delivery, a cloud request, a sync run, the account's dictionary. It
// names the signed-in account and the session generation the work began
// in; once a sign-out, a new sign-in or a refused token has moved the
// session on, the binding refuses to commit, so that work still in flight
// never writes into the wrong account.
//
// What a caller may rely on: a binding is a plain value, copied freely and
// kept as long as the work needs; it holds no lock. Its checks take the
// account lifecycle's counter cell for an instant, the innermost lock of
// the account service: an action run under `commit` must therefore take
// no lock of the account service and must not wait.
//
// Bindings are made by the account service (auth/service.h). Code that
// only keeps or checks one includes this header alone.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace auth {

inline constexpr const char *SUPERSEDED = "Auth operation superseded by a session change";
inline constexpr const char *STATE_UNAVAILABLE = "Auth state unavailable";
// No binding without a signed-in user: for a cloud request, for local data.
inline constexpr const char *SIGN_IN_FOR_POLISH = "Sign in to use Polish";
inline constexpr const char *SIGN_IN_FOR_STORAGE = "Sign in to use account storage";

class AuthLifecycle;
// The program's one account service behind its shared lock; declared here
// so that code which only hands it on needs no more than this header.
class SharedAuthService;

// A claim on one generation, copied freely and kept as long as the work
// needs; it holds no lock.
class AuthGenerationGuard {
public:
    AuthGenerationGuard(std::shared_ptr<AuthLifecycle> lifecycle, std::uint64_t generation)
        : lifecycle_(std::move(lifecycle)), generation_(generation) {}
    std::uint64_t generation() const { return generation_; }
    // SUPERSEDED once the session changed; "Auth state unavailable" on a
    // poisoned counter cell. Without an action it is a pure check.
    std::expected<void, std::string> commit(const std::function<void()> &action = {}) const;

private:
    std::shared_ptr<AuthLifecycle> lifecycle_;
    std::uint64_t generation_;
};

// The account binding of account-scoped work.
struct AccountSession {
    std::string account_id;
    AuthGenerationGuard guard;

    std::expected<void, std::string> ensure_current() const { return guard.commit(); }

    // Runs `action` (answering std::expected<T, std::string>) only while the
    // binding is current, and answers its result.
    template <class F>
    auto commit(F &&action) const -> std::invoke_result_t<F &> {
        using Result = std::invoke_result_t<F &>;
        std::optional<Result> result;
        auto checked = guard.commit([&] { result.emplace(action()); });
        if (!checked) return Result(std::unexpect, std::move(checked.error()));
        return std::move(*result);
    }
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

}  // namespace auth
