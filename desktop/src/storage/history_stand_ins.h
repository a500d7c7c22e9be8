#pragma once
// Temporary: the few services of the core kit and of the durable file write
// that the history store uses, with the names and signatures of their own
// headers, until those modules are on this branch. Removed when they land.

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::runtime {

using WallTime = std::chrono::system_clock::time_point;

class WallClock {
public:
    virtual ~WallClock() = default;
    virtual WallTime now() const = 0;
};

const WallClock &system_wall_clock();

// A mutex that stays poisoned once an exception unwound through a guard.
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
        bool poisoned() const { return poisoned_; }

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

    Guard lock() { return Guard(this, std::unique_lock(mutex_)); }
    bool is_poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace platform::runtime

namespace platform::util {

using WallTime = std::chrono::system_clock::time_point;
std::string rfc3339_utc(WallTime time);
std::optional<WallTime> parse_rfc3339(std::string_view text);
bool is_uuid(std::string_view text);

namespace xdg {
std::optional<std::filesystem::path> data_dir();
}

}  // namespace platform::util

namespace storage::io {

std::expected<void, std::string> write_atomic(const std::filesystem::path &path, std::string_view content,
                                              bool remove_backup);
std::expected<void, std::string> sync_directory(const std::filesystem::path &folder);

}  // namespace storage::io
