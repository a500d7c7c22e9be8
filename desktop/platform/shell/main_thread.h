#pragma once

#include "platform/runtime/worker_blocking.h"

#include <asio/awaitable.hpp>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace platform::shell {

// The thread that runs the GTK main loop; set when the shell is made, which
// also opens the main loop's queue.
void mark_main_thread();
bool is_main_thread();

// Queues `work` to run on the main loop, from any thread. It never runs
// inline, even when called on the main thread. Once the queue is closed
// the work is dropped without running (and so destroyed).
void post_to_main(std::function<void()> work);

// Closes the queue once the main loop has ended for good: work still
// waiting is dropped without running, and so is whatever is posted later,
// so nobody waits for a loop that will not run it.
void close_main_queue();

// Thrown to a run_on_main_sync caller whose work will never run.
struct MainLoopStopped : std::runtime_error {
    MainLoopStopped() : std::runtime_error("the main loop has stopped") {}
};

// From a task: runs `work` on the main thread and resumes once it has run
// (true), or once it was dropped unrun because the main loop has ended
// (false). Inline when already there. A task awaits this rather than
// run_on_main_sync, which would hold its worker for as long as the main
// thread is busy, and the main thread may be waiting for a task.
asio::awaitable<bool> run_on_main(std::function<void()> work);

// Runs `work` on the main thread and returns its result: inline when
// already there, otherwise posted and waited for. Throws MainLoopStopped
// when the work is dropped because the main loop has ended. For plain
// threads; a task awaits run_on_main.
template <class F>
std::invoke_result_t<F> run_on_main_sync(F &&work) {
    using R = std::invoke_result_t<F>;
    if (is_main_thread()) return std::forward<F>(work)();
    runtime::detail::check_blocking_wait("run_on_main_sync");
    // Held by the posted work: dropping it unrun fails the waiting caller.
    struct Pending {
        std::promise<R> promise;
        bool settled = false;
        ~Pending() {
            if (!settled) promise.set_exception(std::make_exception_ptr(MainLoopStopped()));
        }
    };
    // Only the posted work holds it; the caller keeps the future alone.
    auto pending = std::make_shared<Pending>();
    auto future = pending->promise.get_future();
    post_to_main([&work, pending = std::move(pending)]() {
        pending->settled = true;
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                pending->promise.set_value();
            } else {
                pending->promise.set_value(work());
            }
        } catch (...) {
            pending->promise.set_exception(std::current_exception());
        }
    });
    return future.get();
}

}  // namespace platform::shell
