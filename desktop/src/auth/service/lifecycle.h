// Session generations. Every browser sign-in start and every sign-out opens
// a new generation at once, without waiting for anything; work that began
// in an older one can no longer write the session or commit account-scoped
// changes. One auth operation runs at a time: it holds the operation lock
// across its network and storage waits and remembers its generation.
//
// Lock order, outermost first: the operation lock, the storage slot, the
// state lock, the counter cell. The counter cell is never held across a
// wait; commit runs its caller's short action under it, so no sign-out can
// come between the check and the action.
#pragma once

#include "auth/account_session.h"
#include "platform/runtime/sync.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace auth {

class AuthOperation;

class AuthLifecycle : public std::enable_shared_from_this<AuthLifecycle> {
public:
    struct Counters {
        std::uint64_t generation = 0;
        bool signed_out = false;
        bool cached_token_rejected = false;
    };

    std::uint64_t generation();
    // Opens a new generation and answers it; a sign-out also sets the
    // signed-out flag, which only a completed sign-in clears.
    std::uint64_t invalidate(bool sign_out);
    bool is_signed_out();
    bool cached_token_rejected();
    // SUPERSEDED for a stale generation, else whether the session is not
    // signed out (and, for the cached form, its token not rejected).
    std::expected<bool, std::string> token_read_allowed(std::uint64_t generation);
    std::expected<bool, std::string> cached_token_read_allowed(std::uint64_t generation);

    // Waits for the operation lock, then fails with SUPERSEDED unless
    // `generation` is still current. `begin` reads the generation first, so a
    // sign-out during its wait also makes it fail.
    asio::awaitable<std::expected<AuthOperation, std::string>> begin();
    asio::awaitable<std::expected<AuthOperation, std::string>> begin_generation(std::uint64_t generation);

    // Runs `action` under the counter cell while `generation` is current,
    // the session is not signed out and the cached token is not rejected.
    // "Auth state unavailable" once an earlier action failed under the cell.
    std::expected<void, std::string> commit(std::uint64_t generation, const std::function<void()> &action);

    // The counter cell: a poisonable mutex, so an action that throws inside
    // commit leaves it visibly unusable.
    platform::runtime::PoisonableMutex<Counters> counters;

    // Operations queued behind the running one (tests watch them arrive).
    std::size_t operations_waiting() const { return operation_lock_.waiting_writers(); }

private:
    friend class AuthOperation;
    // Protects no data: its holder is the one running auth operation.
    platform::runtime::RwLock<std::monostate> operation_lock_;
};

// The one running auth operation; dropping it releases the operation lock.
class AuthOperation {
public:
    AuthOperation(AuthOperation &&) noexcept = default;
    AuthOperation &operator=(AuthOperation &&) = delete;
    AuthOperation(const AuthOperation &) = delete;

    std::uint64_t generation() const { return generation_; }
    std::expected<void, std::string> ensure_current() const;
    // A sign-in completed in this generation: clears the signed-out and
    // cached-token-rejected flags.
    std::expected<void, std::string> authenticated() const;
    std::expected<void, std::string> set_cached_token_rejected(bool rejected) const;

private:
    friend class AuthLifecycle;
    using Held = platform::runtime::RwLock<std::monostate>::WriteGuard;
    AuthOperation(std::shared_ptr<AuthLifecycle> lifecycle, Held held, std::uint64_t generation)
        : lifecycle_(std::move(lifecycle)), held_(std::move(held)), generation_(generation) {}

    std::shared_ptr<AuthLifecycle> lifecycle_;
    Held held_;
    std::uint64_t generation_;
};

}  // namespace auth
