#include "platform/runtime/clock.h"

#include "platform/runtime/detail/wait_list.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <iterator>
#include <set>
#include <thread>

namespace platform::runtime {

namespace {

class SystemMonotonic final : public MonotonicClock {
public:
    MonotonicTime now() const override { return std::chrono::steady_clock::now(); }

    asio::awaitable<void> sleep_until(MonotonicTime deadline) const override {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        co_await timer.async_wait(asio::use_awaitable);
    }

    void block_until(MonotonicTime deadline) const override { std::this_thread::sleep_until(deadline); }
};

class SystemWall final : public WallClock {
public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
};

// Constant-initialised, so usable from the first instruction, and destroyed
// after every static made once main had begun: the process runtime among
// them, whose destruction (or an earlier stop) ends the tasks that read
// these clocks, even on an exit that never stopped it.
constinit const SystemMonotonic SYSTEM_MONOTONIC{};
constinit const SystemWall SYSTEM_WALL{};

}  // namespace

const MonotonicClock &system_monotonic_clock() { return SYSTEM_MONOTONIC; }

const WallClock &system_wall_clock() { return SYSTEM_WALL; }

struct ManualClock::State {
    detail::Waitable waitable;
    MonotonicTime now{std::chrono::hours(1)};
    WallTime wall;
    // Deadlines of the coroutines and threads waiting now.
    std::multiset<MonotonicTime> deadlines;

    // Sleepers still waiting for a time to come; one whose deadline has
    // passed but that has not resumed yet no longer counts.
    std::size_t pending() const {
        return static_cast<std::size_t>(std::distance(deadlines.upper_bound(now), deadlines.end()));
    }
};

ManualClock::ManualClock(WallTime wall_start) : state_(std::make_shared<State>()), wall_view_(this) {
    state_->wall = wall_start;
}

ManualClock::~ManualClock() = default;

MonotonicTime ManualClock::now() const {
    std::lock_guard lock(state_->waitable.mutex);
    return state_->now;
}

WallTime ManualClock::wall_now() const {
    std::lock_guard lock(state_->waitable.mutex);
    return state_->wall;
}

asio::awaitable<void> ManualClock::sleep_until(MonotonicTime deadline) const {
    auto state = state_;
    std::multiset<MonotonicTime>::iterator entry;
    {
        std::lock_guard lock(state->waitable.mutex);
        entry = state->deadlines.insert(deadline);
        state->waitable.cv.notify_all();
    }
    struct Leave {
        std::shared_ptr<State> state;
        std::multiset<MonotonicTime>::iterator entry;
        ~Leave() {
            std::lock_guard lock(state->waitable.mutex);
            state->deadlines.erase(entry);
        }
    } leave{state, entry};
    for (;;) {
        bool due = false;
        auto come = [&] { return due = state->now >= deadline; };
        co_await detail::park_until(state, come);
        if (due) co_return;
    }
}

void ManualClock::block_until(MonotonicTime deadline) const {
    detail::check_blocking_wait("ManualClock::block_until");
    std::unique_lock lock(state_->waitable.mutex);
    auto entry = state_->deadlines.insert(deadline);
    state_->waitable.cv.notify_all();
    state_->waitable.cv.wait(lock, [&] { return state_->now >= deadline; });
    state_->deadlines.erase(entry);
}

void ManualClock::advance(Duration d) {
    std::lock_guard lock(state_->waitable.mutex);
    state_->now += d;
    state_->wall += std::chrono::duration_cast<WallTime::duration>(d);
    state_->waitable.notify_all_locked();
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(state_->waitable.mutex);
    return state_->pending();
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->waitable.mutex);
    return state_->waitable.cv.wait_for(lock, limit, [&] { return state_->pending() >= count; });
}

}  // namespace platform::runtime
