// Supervision of one blocking step of a model operation (verification,
// resolution, deletion, an engine load): a time limit, the operation's
// cancellation, which ends the wait the moment it is set, and draining. A step that is abandoned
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
#include <vector>
#include <string>
#include <string_view>
#include <utility>

namespace application::models {

// The waits of the model area; tests shorten them.
struct Timing {
    platform::runtime::Duration worker_timeout = std::chrono::seconds(300);
    platform::runtime::Duration access_timeout = std::chrono::seconds(30);
    platform::runtime::Duration progress_interval = std::chrono::milliseconds(100);
    // What the supervised workers' time limit counts.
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

template <class R>
asio::awaitable<std::optional<R>> joined(platform::runtime::JoinHandle<typename R::value_type> step) {
    auto joining = step.join();
    co_return std::optional<R>(co_await std::move(joining));
}

template <class R>
asio::awaitable<std::optional<R>> cancelled(book::Control control) {
    co_await control.cancel.raised();
    co_return std::nullopt;
}

// Waits for `step` within `limit` of `clock` time, or until the operation is
// cancelled, whichever comes first. `draining` marks the operation while an
// abandoned step winds down.
template <class T>
asio::awaitable<std::expected<T, NativeError>> join(platform::runtime::JoinHandle<std::expected<T, std::string>> step,
                                                    platform::runtime::Duration limit, book::Control control,
                                                    std::function<void()> draining,
                                                    const platform::runtime::MonotonicClock &clock) {
    using Joined = typename platform::runtime::JoinHandle<std::expected<T, std::string>>::Result;
    NativeError reason;
    std::vector<asio::awaitable<std::optional<Joined>>> ends;
    ends.push_back(joined<Joined>(step));
    ends.push_back(cancelled<Joined>(control));
    auto racing = platform::runtime::race(std::move(ends));
    // The limit is slept on `clock` itself, so a test's manual clock sees
    // the supervisor waiting.
    auto bounded = platform::runtime::timeout(limit, std::move(racing), clock);
    auto first = co_await std::move(bounded);
    if (!first) {
        reason = error("MODEL_TIMEOUT", TOOK_TOO_LONG);
    } else if (!first->second) {
        reason = error("MODEL_CANCELLED", CHANGE_CANCELLED);
    } else {
        auto outcome = std::move(*first->second);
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
    control.cancel.cancel();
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
