// Supervision of one blocking step of a model operation (verification,
// resolution, deletion, an engine load): a time limit, the operation's
// cancellation polled while it runs, and draining. A step that is abandoned
// is still waited for, because it cannot be stopped from outside, and what
// it produced is destroyed on the blocking pool.
#pragma once

#include "application/models/book.h"
#include "application/models/engine.h"
#include "application/models/error.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/combinators.h"
#include "platform/runtime/runtime.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace application::models {

// The waits of the model area; tests shorten them.
struct Timing {
    platform::runtime::Duration worker_timeout = std::chrono::seconds(300);
    platform::runtime::Duration access_timeout = std::chrono::seconds(30);
    platform::runtime::Duration worker_poll = std::chrono::milliseconds(50);
    platform::runtime::Duration idle_poll = std::chrono::milliseconds(20);
    platform::runtime::Duration wait_poll = std::chrono::milliseconds(30);
    platform::runtime::Duration progress_interval = std::chrono::milliseconds(100);
    // What the supervised workers' time limit counts; the cancellation polls
    // stay on real time.
    const platform::runtime::MonotonicClock *worker_clock = &platform::runtime::system_monotonic_clock();
};

inline constexpr std::string_view CHANGE_CANCELLED = "Model change cancelled.";
inline constexpr std::string_view WORKER_FAILED = "The model worker stopped unexpectedly.";
inline constexpr std::string_view TOOK_TOO_LONG = "Preparing the model took too long. Please try again.";

namespace worker {

// Destroys a step's value on the blocking pool and waits for it.
template <class T>
asio::awaitable<void> dispose_value(T value) {
    auto destroying = platform::runtime::run_blocking(platform::runtime::process_runtime(),
                                                      [owned = std::make_shared<T>(std::move(value))]() mutable {
                                                          owned.reset();
                                                      });
    (void)co_await std::move(destroying);
}
inline asio::awaitable<void> dispose_value(engine::Parcel parcel) {
    auto disposing = engine::dispose(parcel.take());
    co_await std::move(disposing);
}

// Waits for `step` within `limit` of `clock` time, watching the operation's
// cancel flag every `poll` of real time. `draining` marks the operation while
// an abandoned step winds down.
template <class T>
asio::awaitable<std::expected<T, NativeError>> join(platform::runtime::JoinHandle<std::expected<T, std::string>> step,
                                                    platform::runtime::Duration limit, book::Control control,
                                                    platform::runtime::Duration poll, std::function<void()> draining,
                                                    const platform::runtime::MonotonicClock &clock) {
    const auto deadline = clock.now() + limit;
    NativeError reason;
    for (;;) {
        const auto left = deadline - clock.now();
        if (left <= platform::runtime::Duration::zero()) {
            reason = error("MODEL_TIMEOUT", TOOK_TOO_LONG);
            break;
        }
        // The limit is slept on `clock` itself, so a test's manual clock sees
        // the supervisor waiting. Every awaited operation is a named value:
        // g++ 12 destroys temporaries of a co_await expression twice.
        auto bounded = platform::runtime::timeout(left, step.join(), clock);
        auto waiting = platform::runtime::timeout(poll, std::move(bounded));
        auto ended = co_await std::move(waiting);
        if (ended && *ended) {
            auto outcome = std::move(**ended);
            step = {};
            if (!outcome) co_return std::unexpected(error("MODEL_WORKER_FAILED", WORKER_FAILED));
            if (control.cancelled()) {
                if (*outcome) {
                    auto disposing = dispose_value(std::move(**outcome));
                    co_await std::move(disposing);
                }
                co_return std::unexpected(error("MODEL_CANCELLED", CHANGE_CANCELLED));
            }
            if (!*outcome) co_return std::unexpected(error("MODEL_PREPARATION_FAILED", outcome->error()));
            co_return std::move(**outcome);
        }
        if (control.cancelled()) {
            reason = error("MODEL_CANCELLED", CHANGE_CANCELLED);
            break;
        }
    }
    control.cancel->store(true);
    if (draining) draining();
    auto draining_step = step.join();
    auto outcome = co_await std::move(draining_step);
    step = {};
    if (outcome && *outcome) {
        auto disposing = dispose_value(std::move(**outcome));
        co_await std::move(disposing);
    }
    co_return std::unexpected(std::move(reason));
}

}  // namespace worker

}  // namespace application::models
