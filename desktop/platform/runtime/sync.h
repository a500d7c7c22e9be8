// Locks and one-time cells whose behaviour the program makes visible.
#pragma once

#include "platform/runtime/detail/wait_list.h"

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform::runtime {

// A mutex over `T` that remembers a holder ending abnormally: when an
// exception unwinds through a guard, the mutex is poisoned for good. Callers
// see the poisoning on every later lock and decide (fail with their own text,
// or use the data anyway). Poisoning never blocks access.
template <class T = std::monostate>
class PoisonableMutex {
public:
    class Guard {
    public:
        Guard(Guard &&other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              poisoned_(other.poisoned_), exceptions_(other.exceptions_) {}
        Guard &operator=(Guard &&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
        }

        // True when the mutex was already poisoned as this guard took it.
        bool poisoned() const { return poisoned_; }
        T &operator*() const { return owner_->value_; }
        T *operator->() const { return &owner_->value_; }

    private:
        friend class PoisonableMutex;
        Guard(PoisonableMutex *owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), poisoned_(owner->poisoned_.load()),
              exceptions_(std::uncaught_exceptions()) {}

        PoisonableMutex *owner_;
        std::unique_lock<std::mutex> lock_;
        bool poisoned_;
        int exceptions_;
    };

    PoisonableMutex() = default;
    explicit PoisonableMutex(T value) : value_(std::move(value)) {}

    Guard lock() { return Guard(this, std::unique_lock(mutex_)); }

    // None when another holder has it; never waits.
    std::optional<Guard> try_lock() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Guard(this, std::move(lock));
    }

    bool is_poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

// A read-write lock over `T` that prefers writers: once a writer waits, new
// readers wait behind it, so a steady stream of readers cannot starve a
// change. Blocking and coroutine acquisition share the same counts; a
// coroutine's wait is cancellable. As the lock comes free, the first
// coroutine writer parked is woken alone while writers wait (a reader or a
// second writer could only park again), and every parked reader otherwise:
// a release costs one wake-up, not one for each waiter. Poisoning is not
// tracked: the values kept here are replaced whole, never left half-written.
template <class T>
class RwLock {
    struct State {
        detail::Waitable waitable;       // its parked list holds coroutine readers
        detail::Parked parked_writers;   // coroutine writers, under waitable.mutex
        std::size_t readers = 0;
        bool writer = false;
        std::size_t writers_waiting = 0;

        // The lock is free or a waiting writer gave up: wake who can take it.
        // A writer woken here that finds the lock taken parks again; one
        // that goes unresumed (its task destroyed) wakes the next as its
        // count goes (async_write's Leave).
        void wake_locked() {
            if (!parked_writers.empty())
                detail::wake_first_locked(parked_writers);
            else
                detail::wake_all_locked(waitable.parked);
            waitable.cv.notify_all();
        }

        bool try_read() {
            if (writer || writers_waiting > 0) return false;
            ++readers;
            return true;
        }
        bool try_write() {
            if (writer || readers > 0) return false;
            writer = true;
            return true;
        }
    };

public:
    class ReadGuard {
    public:
        ReadGuard(ReadGuard &&other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        ReadGuard &operator=(ReadGuard &&) = delete;
        ~ReadGuard() {
            if (!lock_) return;
            std::lock_guard l(lock_->state_->waitable.mutex);
            if (--lock_->state_->readers == 0) lock_->state_->wake_locked();
        }
        const T &operator*() const { return lock_->value_; }
        const T *operator->() const { return &lock_->value_; }

    private:
        friend class RwLock;
        explicit ReadGuard(const RwLock *lock) : lock_(lock) {}
        const RwLock *lock_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard &&other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        WriteGuard &operator=(WriteGuard &&) = delete;
        ~WriteGuard() {
            if (!lock_) return;
            std::lock_guard l(lock_->state_->waitable.mutex);
            lock_->state_->writer = false;
            lock_->state_->wake_locked();
        }
        T &operator*() const { return lock_->value_; }
        T *operator->() const { return &lock_->value_; }

    private:
        friend class RwLock;
        explicit WriteGuard(RwLock *lock) : lock_(lock) {}
        RwLock *lock_;
    };

    RwLock() : state_(std::make_shared<State>()) {}
    explicit RwLock(T value) : state_(std::make_shared<State>()), value_(std::move(value)) {}

    // The blocking forms are for plain threads only: a task awaits the
    // coroutine forms below (worker_blocking.h says why).
    ReadGuard read() const {
        detail::check_blocking_wait("RwLock::read");
        std::unique_lock l(state_->waitable.mutex);
        state_->waitable.cv.wait(l, [&] { return state_->try_read(); });
        return ReadGuard(this);
    }

    WriteGuard write() {
        detail::check_blocking_wait("RwLock::write");
        std::unique_lock l(state_->waitable.mutex);
        ++state_->writers_waiting;
        state_->waitable.cv.wait(l, [&] { return state_->try_write(); });
        --state_->writers_waiting;
        return WriteGuard(this);
    }

    std::optional<ReadGuard> try_read() const {
        std::lock_guard l(state_->waitable.mutex);
        if (!state_->try_read()) return std::nullopt;
        return ReadGuard(this);
    }

    std::optional<WriteGuard> try_write() {
        std::lock_guard l(state_->waitable.mutex);
        if (!state_->try_write()) return std::nullopt;
        return WriteGuard(this);
    }

    // The standard lock interface (std::shared_lock, std::unique_lock) for
    // holders that keep no guard object. Unlike std::shared_mutex, the
    // unlocking thread need not be the one that locked: a task that resumes
    // on another worker may release what it took.
    void lock_shared() const {
        detail::check_blocking_wait("RwLock::lock_shared");
        std::unique_lock l(state_->waitable.mutex);
        state_->waitable.cv.wait(l, [&] { return state_->try_read(); });
    }
    bool try_lock_shared() const {
        std::lock_guard l(state_->waitable.mutex);
        return state_->try_read();
    }
    void unlock_shared() const {
        std::lock_guard l(state_->waitable.mutex);
        if (--state_->readers == 0) state_->wake_locked();
    }
    void lock() {
        detail::check_blocking_wait("RwLock::lock");
        std::unique_lock l(state_->waitable.mutex);
        ++state_->writers_waiting;
        state_->waitable.cv.wait(l, [&] { return state_->try_write(); });
        --state_->writers_waiting;
    }
    bool try_lock() {
        std::lock_guard l(state_->waitable.mutex);
        return state_->try_write();
    }
    void unlock() {
        std::lock_guard l(state_->waitable.mutex);
        state_->writer = false;
        state_->wake_locked();
    }

    // Writers queued for the lock, so a test can see a waiter arrive.
    std::size_t waiting_writers() const {
        std::lock_guard l(state_->waitable.mutex);
        return state_->writers_waiting;
    }
    // Coroutine readers parked for the lock, for the same.
    std::size_t parked_readers() const {
        std::lock_guard l(state_->waitable.mutex);
        return state_->waitable.parked.size();
    }

    // Coroutine forms: the task is parked, not its worker thread.
    asio::awaitable<ReadGuard> async_read() const {
        auto state = state_;
        for (;;) {
            bool got = false;
            auto read = [&] { return got = state->try_read(); };
            co_await detail::park_until(state, read);
            if (got) co_return ReadGuard(this);
        }
    }

    asio::awaitable<WriteGuard> async_write() {
        auto state = state_;
        {
            std::lock_guard l(state->waitable.mutex);
            ++state->writers_waiting;
        }
        // A writer that took the lock, or gave up (cancelled, or destroyed
        // with its task while woken), stops holding back readers, and one
        // that gave up passes its wake-up on.
        struct Leave {
            std::shared_ptr<State> state;
            ~Leave() {
                std::lock_guard l(state->waitable.mutex);
                --state->writers_waiting;
                if (state->writer) return;
                if (state->readers == 0)
                    state->wake_locked();
                else if (state->writers_waiting == 0)
                    detail::wake_all_locked(state->waitable.parked);  // readers may join those reading
            }
        } leave{state};
        for (;;) {
            bool got = false;
            auto write = [&] { return got = state->try_write(); };
            co_await detail::park_in(state, state->parked_writers, write);
            if (got) co_return WriteGuard(this);
        }
    }

private:
    std::shared_ptr<State> state_;
    T value_;
};

// A cell filled once. An initialiser that fails leaves it empty, so the next
// caller tries again; concurrent callers wait for the one initialising.
template <class T>
class OnceCell {
public:
    // The value, or nullptr while the cell is empty.
    const T *get() const {
        return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
    }

    // Fills an empty cell; false (value dropped) when it was already set.
    bool set(T value) {
        std::lock_guard lock(mutex_);
        if (ready_.load(std::memory_order_relaxed)) return false;
        value_.emplace(std::move(value));
        ready_.store(true, std::memory_order_release);
        return true;
    }

    template <class F>
    const T &get_or_init(F init) {
        if (auto *value = get()) return *value;
        std::lock_guard lock(mutex_);
        if (!ready_.load(std::memory_order_relaxed)) {
            value_.emplace(init());
            ready_.store(true, std::memory_order_release);
        }
        return *value_;
    }

    // `init` returns std::expected<T, E>; its error is passed on and the cell
    // stays empty.
    template <class F>
    auto get_or_try_init(F init) -> std::expected<const T *, typename std::invoke_result_t<F>::error_type> {
        if (auto *value = get()) return value;
        std::lock_guard lock(mutex_);
        if (!ready_.load(std::memory_order_relaxed)) {
            auto made = init();
            if (!made) return std::unexpected(std::move(made.error()));
            value_.emplace(std::move(*made));
            ready_.store(true, std::memory_order_release);
        }
        return &*value_;
    }

private:
    std::mutex mutex_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

// A cooperative cancellation flag shared by copies: the owner of the work
// reads it at its cancellation points (blocking work too, without a lock),
// anybody holding a copy may set it, and setting it wakes every task that
// awaits it at once.
class CancelFlag {
    struct State {
        detail::Waitable waitable;
        std::atomic<bool> cancelled{false};
    };

public:
    CancelFlag() : state_(std::make_shared<State>()) {}
    void cancel() const {
        std::lock_guard lock(state_->waitable.mutex);
        state_->cancelled.store(true, std::memory_order_release);
        state_->waitable.notify_all_locked();
    }
    bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

    // Completes once the flag is set, at once when it already is; itself
    // cancellable, so a race or a time limit can drop the wait.
    asio::awaitable<void> raised() const {
        auto state = state_;
        for (;;) {
            bool set = false;
            auto seen = [&] { return set = state->cancelled.load(std::memory_order_acquire); };
            co_await detail::park_until(state, seen);
            if (set) co_return;
        }
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::runtime
