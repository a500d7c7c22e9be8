// Injectable clocks. Every wait of the program (deadlines of a take, expiry
// of a pending press, retry back-offs, polling threads) goes through one of
// these, so tests drive time with a ManualClock instead of sleeping.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace platform::runtime {

using MonotonicTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Durations inside the process: never jumps, never goes back.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual MonotonicTime now() const = 0;
    // Suspends the calling coroutine until `deadline`; cancellable.
    virtual asio::awaitable<void> sleep_until(MonotonicTime deadline) const = 0;
    // Blocks a plain thread (never a runtime worker) until `deadline`.
    virtual void block_until(MonotonicTime deadline) const = 0;

    asio::awaitable<void> sleep_for(Duration d) const { return sleep_until(now() + d); }
    void block_for(Duration d) const { block_until(now() + d); }
};

// Stored times (epoch milliseconds, RFC 3339 texts).
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual WallTime now() const = 0;
};

// The real clocks, shared by the whole process.
const MonotonicClock &system_monotonic_clock();
const WallClock &system_wall_clock();

// A clock that moves only when told; `wall()` is its wall-clock view, which
// moves with it. Advancing wakes every sleeper whose deadline has come,
// coroutines and plain threads alike.
class ManualClock final : public MonotonicClock {
public:
    // Starts at an arbitrary monotonic instant and at `wall_start` on the wall.
    explicit ManualClock(WallTime wall_start = WallTime{std::chrono::seconds(1'700'000'000)});
    ~ManualClock() override;

    MonotonicTime now() const override;
    WallTime wall_now() const;
    asio::awaitable<void> sleep_until(MonotonicTime deadline) const override;
    void block_until(MonotonicTime deadline) const override;

    void advance(Duration d);
    // Number of coroutines and threads waiting on this clock for a time still
    // to come (a sleeper whose time has come counts no more, even before it
    // has resumed).
    std::size_t sleepers() const;
    // Blocks until at least `count` such sleepers wait, so a test advances
    // only once the code under test has started its wait. Gives up after
    // `limit` of real time and returns false.
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // The wall view, for code that takes a WallClock.
    const WallClock &wall() const { return wall_view_; }

private:
    struct WallView final : WallClock {
        const ManualClock *owner;
        explicit WallView(const ManualClock *o) : owner(o) {}
        WallTime now() const override { return owner->wall_now(); }
    };
    struct State;
    std::shared_ptr<State> state_;
    WallView wall_view_;
};

}  // namespace platform::runtime
