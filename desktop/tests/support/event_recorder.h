// Records named events with JSON payloads from any thread (events the
// program would push to the page, callbacks of a fake) and lets a test wait
// for them without sleeping: waits are driven by a condition variable and end
// as soon as the event is there, or fail after a generous real-time limit.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
};

class EventRecorder {
public:
    static constexpr std::chrono::seconds DEFAULT_LIMIT{10};

    void record(std::string name, nlohmann::json payload = nullptr) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::move(name), std::move(payload)});
        cv_.notify_all();
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<nlohmann::json> payloads(const std::string &name) const {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto &e : events_) {
            if (e.name == name) out.push_back(e.payload);
        }
        return out;
    }

    std::size_t count(const std::string &name) const {
        std::lock_guard lock(mutex_);
        return count_locked(name);
    }

    // Waits until `name` was recorded at least `times` times.
    bool wait_for(const std::string &name, std::size_t times = 1,
                  std::chrono::milliseconds limit = DEFAULT_LIMIT) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return count_locked(name) >= times; });
    }

    // Waits for the `index`-th (from 0) payload of `name`.
    std::optional<nlohmann::json> wait_for_payload(const std::string &name, std::size_t index = 0,
                                                   std::chrono::milliseconds limit = DEFAULT_LIMIT) const {
        if (!wait_for(name, index + 1, limit)) return std::nullopt;
        return payloads(name).at(index);
    }

    // Waits until at least `total` events of any name were recorded.
    bool wait_for_total(std::size_t total, std::chrono::milliseconds limit = DEFAULT_LIMIT) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return events_.size() >= total; });
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    std::size_t count_locked(const std::string &name) const {
        std::size_t n = 0;
        for (const auto &e : events_) n += e.name == name;
        return n;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
};

}  // namespace test_support
