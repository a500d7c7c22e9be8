#pragma once
// A mutex without data that remembers a holder ending abnormally: when an
// exception unwinds through a guard, the mutex stays poisoned for the rest of
// the process and every later guard reports it.

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace storage::detail {

class PoisonableMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              poisoned_(other.poisoned_), exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
                owner_->poisoned_.store(true);
            }
        }
        // True when the mutex was already poisoned as this guard took it.
        bool poisoned() const { return poisoned_; }

    private:
        friend class PoisonableMutex;
        Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), poisoned_(owner->poisoned_.load()),
              exceptions_(std::uncaught_exceptions()) {}

        PoisonableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        bool poisoned_;
        int exceptions_;
    };

    Guard lock() { return Guard(this, std::unique_lock(mutex_)); }
    bool is_poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace storage::detail
