// Time-outs, races and joins of operations inside one task. All run the
// operations on the calling task's strand, so they share its thread safety.
// The loser of a race, and an operation that runs out of time, is dropped:
// it is cancelled at its current wait, unwinds (its guards run) and is
// awaited before the combinator returns, so nothing of it runs afterwards.
#pragma once

#include "platform/runtime/clock.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <expected>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::runtime {

// The error of `timeout` when the time ran out.
struct Elapsed {
    bool operator==(const Elapsed &) const = default;
};

namespace detail {

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
asio::awaitable<ValueOf<T>> as_value(asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(op);
    }
}

template <class T>
asio::awaitable<std::pair<std::size_t, ValueOf<T>>> race_from(std::vector<asio::awaitable<ValueOf<T>>> &ops,
                                                              std::size_t first) {
    using namespace asio::experimental::awaitable_operators;
    if (first + 1 == ops.size()) {
        auto value = co_await std::move(ops[first]);
        co_return std::pair{first, std::move(value)};
    }
    auto outcome = co_await (std::move(ops[first]) || race_from<T>(ops, first + 1));
    if (outcome.index() == 0) co_return std::pair{first, std::move(std::get<0>(outcome))};
    co_return std::move(std::get<1>(outcome));
}

}  // namespace detail

// Runs `op` for at most `limit` of `clock` time. On time-out the operation is
// dropped and Elapsed returned; an exception of `op` passes through. A value
// the operation produced at the very moment the time ran out is kept, so a
// value taken from a channel is never lost to the time limit.
template <class T>
asio::awaitable<std::expected<detail::ValueOf<T>, Elapsed>> timeout(
    Duration limit, asio::awaitable<T> op, const MonotonicClock &clock = system_monotonic_clock()) {
    auto executor = co_await asio::this_coro::executor;
    auto [order, error, value, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, detail::as_value(std::move(op)), asio::experimental::deferred),
            asio::co_spawn(executor, clock.sleep_for(limit), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (!error) co_return std::move(value);
    if (order[0] == 0) std::rethrow_exception(error);
    co_return std::unexpected(Elapsed{});
}

// Runs every operation at once; the first to finish wins and the others are
// dropped. Returns the winner's index and value. An exception of the first
// operation to end passes through (the others are dropped the same way).
template <class T>
asio::awaitable<std::pair<std::size_t, detail::ValueOf<T>>> race(std::vector<asio::awaitable<T>> ops) {
    if (ops.empty()) throw std::invalid_argument("race of no operations");
    std::vector<asio::awaitable<detail::ValueOf<T>>> values;
    values.reserve(ops.size());
    for (auto &op : ops) values.push_back(detail::as_value(std::move(op)));
    co_return co_await detail::race_from<T>(values, 0);
}

// Runs two operations at once and waits for both, whatever either does; then
// rethrows the first exception, if any. Neither is cancelled because of the
// other.
template <class A, class B>
asio::awaitable<std::tuple<detail::ValueOf<A>, detail::ValueOf<B>>> join(asio::awaitable<A> a, asio::awaitable<B> b) {
    auto executor = co_await asio::this_coro::executor;
    auto [order, error_a, value_a, error_b, value_b] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, detail::as_value(std::move(a)), asio::experimental::deferred),
            asio::co_spawn(executor, detail::as_value(std::move(b)), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    if (error_a) std::rethrow_exception(error_a);
    if (error_b) std::rethrow_exception(error_b);
    co_return std::tuple{std::move(value_a), std::move(value_b)};
}

}  // namespace platform::runtime
