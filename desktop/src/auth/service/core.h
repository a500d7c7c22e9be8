// What every job of the account service shares: the two base URLs, the
// clocks, the lifecycle that numbers the sessions (lifecycle.h), the
// transport that carries every request (transport.h), the credential
// storage slot and the one session state record with its revision counter.
// The jobs themselves (sign-in, tokens, restore, sign-out) are parts of
// their own that hold this core; none of them owns any of it.
//
// Lock order, outermost first: the auth operation lock (lifecycle.h), the
// storage slot, the state lock, the lifecycle's counter cell. The storage
// slot is filled once by the storage start-up and never emptied, so a copy
// of its handle stays as good as the held lock. The credential store's own
// write lock is taken inside the storage slot, on the blocking pool.
//
// What a part may rely on: get_state never fails and never waits, neither
// for an operation nor for the state lock; set_state writes only while the
// operation's generation is current and gives every stored state the next
// revision. Tasks take the state lock only through its awaited forms.
#pragma once

#include "auth/service/lifecycle.h"
#include "auth/service/state.h"
#include "auth/service/transport.h"
#include "auth/storage.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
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
#include <type_traits>
#include <utility>

namespace auth {

inline constexpr std::string_view SESSION_EXPIRED_TEXT = "Session expired. Please sign in again.";
// A reply whose tokens would make a credentials file the store cannot read
// back: refused before anything is written.
inline constexpr std::string_view RESPONSE_TOO_LARGE = "Authentication response is too large to store";

}  // namespace auth

namespace auth::service {

// The log target of the account service's own lines.
inline constexpr std::string_view LOG_TARGET = "quillory_desktop_lib::auth::service";

inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Blocking storage work goes to the blocking pool through a named handle:
// g++ 12 destroys the captures of a lambda handed straight to a coroutine
// once too often.
template <class F>
platform::runtime::JoinHandle<std::invoke_result_t<F>> on_blocking_pool(F work) {
    return platform::runtime::spawn_blocking(platform::runtime::process_runtime(), std::move(work));
}

inline constexpr std::string_view READ_LOST = "Credential read task failed: ";
inline constexpr std::string_view WRITE_LOST = "Credential write task failed: ";

// A storage result, or a storage failure of its own for a task lost on the
// blocking pool (`lost` names the kind of task).
template <class R>
R storage_outcome(std::expected<R, std::string> done, std::string_view lost) {
    if (!done) return std::unexpected(StorageError{std::string(lost) + done.error()});
    return std::move(*done);
}

// The signed-out placeholder and the expired shape the parts write.
AuthState signed_out_state(std::uint64_t generation);
AuthState expired_state(const StoredUserData &user, bool has_refresh_token, std::uint64_t generation);

class Core {
public:
    // Null clocks are the system's; without a client, the shared "Auth" one.
    Core(std::string api_base_url, std::string web_base_url, const platform::runtime::MonotonicClock *monotonic,
         const platform::runtime::WallClock *wall, std::optional<application::http::ClientOutcome> client);
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    const std::string &api_base_url() const { return api_base_url_; }
    const std::string &web_base_url() const { return web_base_url_; }
    const std::shared_ptr<AuthLifecycle> &lifecycle() const { return lifecycle_; }
    AuthGenerationGuard guard(std::uint64_t generation) const { return {lifecycle_, generation}; }
    const platform::runtime::MonotonicClock &monotonic_clock() const { return *monotonic_; }
    const platform::runtime::WallClock &wall_clock() const { return *wall_; }
    std::int64_t now_epoch_ms() const;
    Transport &transport() { return transport_; }

    // ---- the session state -----------------------------------------------------
    // The state lock's read side, held by a check that no state write may
    // land in the middle of.
    using StateRead = platform::runtime::RwLock<AuthState>::ReadGuard;
    // The write side, for a write in place: what it leaves is published for
    // get_state as the guard goes, before the lock is let go.
    class StateWrite {
    public:
        StateWrite(StateWrite &&other) noexcept
            : core_(std::exchange(other.core_, nullptr)), guard_(std::move(other.guard_)) {}
        StateWrite &operator=(StateWrite &&) = delete;
        ~StateWrite();
        AuthState &operator*() const { return *guard_; }
        AuthState *operator->() const { return &*guard_; }

    private:
        friend class Core;
        StateWrite(Core &core, platform::runtime::RwLock<AuthState>::WriteGuard guard)
            : core_(&core), guard_(std::move(guard)) {}
        Core *core_;
        platform::runtime::RwLock<AuthState>::WriteGuard guard_;
    };

    // A copy of the state as the last write left it; while signed out, the
    // unauthenticated placeholder of the current generation (revision 0).
    // Never waits: it reads the copy each write publishes, not the lock, so
    // a task may call it while a writer holds or waits for the lock.
    AuthState get_state() const;
    asio::awaitable<StateRead> read_state() const;
    asio::awaitable<StateWrite> write_state();
    // The same for a plain thread (a test's set-up); never on a runtime worker.
    StateWrite write_state_blocking();
    // The lock itself, for tests that hold its read side from a plain thread
    // to see a writer queue; nothing writes through it.
    const platform::runtime::RwLock<AuthState> &state_lock() const { return state_; }
    // Replaces the state while `operation` is current (checked before and
    // after the write lock is taken) and gives it the next revision.
    asio::awaitable<std::expected<void, std::string>> set_state(const AuthOperation &operation, AuthState state);
    // set_state, answering the state as written.
    asio::awaitable<std::expected<AuthState, std::string>> publish(const AuthOperation &operation, AuthState state);
    // The sign-out's own state write. A sign-out waits for no operation (it
    // must not wait behind one that waits on the network), so it holds none:
    // the write is checked against the generation the sign-out opened, under
    // the state lock, as set_state checks an operation's.
    asio::awaitable<std::expected<void, std::string>> set_signed_out_state(std::uint64_t generation);
    // A writer takes the next revision for what it stores.
    std::uint64_t next_revision() { return state_revision_.fetch_add(1) + 1; }

    // ---- the credential storage slot ---------------------------------------------
    // Fills the slot; it is never emptied again.
    asio::awaitable<void> install_storage(std::shared_ptr<SecureStorage> storage);
    // The installed storage, or null before the storage start-up.
    asio::awaitable<std::shared_ptr<SecureStorage>> storage();
    // For a write that holds the slot across its blocking job.
    platform::runtime::RwLock<std::shared_ptr<SecureStorage>> &storage_slot() { return storage_; }
    asio::awaitable<std::expected<std::optional<StoredCredentials>, StorageError>> read_credentials(
        std::shared_ptr<SecureStorage> storage);
    // "Storage not initialized" before the start-up; a storage failure as
    // its text; SUPERSEDED, with nothing written, once `operation`'s
    // generation has moved on (checked under the store's write lock, which
    // the sign-out's deletion takes too).
    asio::awaitable<std::expected<void, std::string>> store_credentials(const AuthOperation &operation,
                                                                        const StoredCredentials &credentials);
    asio::awaitable<std::expected<std::string, std::string>> get_or_create_device_fingerprint();

private:
    asio::awaitable<std::expected<void, std::string>> store_state(std::uint64_t generation, AuthState state);

    std::string api_base_url_;
    std::string web_base_url_;
    const platform::runtime::MonotonicClock *monotonic_;
    const platform::runtime::WallClock *wall_;
    std::shared_ptr<AuthLifecycle> lifecycle_;
    Transport transport_;
    platform::runtime::RwLock<std::shared_ptr<SecureStorage>> storage_;
    platform::runtime::RwLock<AuthState> state_;
    // What the last write left in `state_`; under published_mutex_, which is
    // only ever held for a copy.
    mutable std::mutex published_mutex_;
    AuthState published_;
    std::atomic<std::uint64_t> state_revision_{0};
};

}  // namespace auth::service
