// Task-local values: a value in scope for one asynchronous computation only.
// `scope(value, op)` runs `op` so that, each time it resumes, the value is
// installed on the worker thread for as long as it runs, and removed when it
// suspends. The value therefore follows the computation across worker
// threads, concurrent computations never see each other's values, and work
// handed to another task or to the blocking pool runs without it.
//
//   inline const platform::runtime::TaskLocal<Stage> STAGE;
//   co_await STAGE.scope(Stage{"command"}, body());
//   if (Stage *stage = STAGE.get()) stage->name = "recording.capture";
//
// Scopes nest: an inner scope of the same local shadows the outer one while
// the inner computation runs (concurrent branches each get their own).
#pragma once

#include "platform/runtime/detail/local_executor.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace platform::runtime {


template <class T>
class TaskLocal {
public:
    TaskLocal() = default;
    TaskLocal(const TaskLocal &) = delete;
    TaskLocal &operator=(const TaskLocal &) = delete;

    // The value of the innermost scope running on this thread, or nullptr
    // outside any scope of this local. Changes through the pointer stay in
    // that scope.
    T *get() const {
        for (auto *frame = detail::current_local_frame().get(); frame; frame = frame->parent.get()) {
            if (frame->key == this) return static_cast<T *>(frame->value.get());
        }
        return nullptr;
    }

    // Runs `op` with this local holding `value`. Cancellation of the caller
    // reaches `op`; exceptions of `op` pass through.
    template <class R>
    asio::awaitable<R> scope(T value, asio::awaitable<R> op) const {
        auto executor = co_await asio::this_coro::executor;
        auto frame = std::make_shared<detail::LocalFrame>(
            detail::LocalFrame{detail::current_local_frame(), this, std::make_shared<T>(std::move(value))});
        detail::LocalExecutor<asio::any_io_executor> local(executor, frame);
        co_return co_await asio::co_spawn(asio::any_io_executor(local), std::move(op), asio::use_awaitable);
    }
};

}  // namespace platform::runtime
