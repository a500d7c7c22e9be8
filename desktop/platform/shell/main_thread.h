#pragma once

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace platform::shell {

// The thread that runs the GTK main loop; set when the shell is made.
void mark_main_thread();
bool is_main_thread();

// Queues `work` to run on the main loop, from any thread. It never runs
// inline, even when called on the main thread.
void post_to_main(std::function<void()> work);

// Runs `work` on the main thread and returns its result: inline when
// already there, otherwise posted and waited for. The main loop must be
// running (or about to run) for a call from another thread to return.
template <class F>
std::invoke_result_t<F> run_on_main_sync(F &&work) {
    using R = std::invoke_result_t<F>;
    if (is_main_thread()) return std::forward<F>(work)();
    std::promise<R> promise;
    auto future = promise.get_future();
    post_to_main([&]() {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                promise.set_value();
            } else {
                promise.set_value(work());
            }
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    });
    return future.get();
}

}  // namespace platform::shell
