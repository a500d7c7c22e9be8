// The one waiting mechanism under every primitive of the runtime (channels,
// join handles, manual clocks, the async read-write lock). A primitive keeps a
// mutex and a WaitList; a coroutine parks in the list until the primitive
// notifies it, and a plain thread waits on the condition variable beside it.
// Parked coroutines honour asio cancellation, so `timeout` and `race` can drop
// an operation that waits here: the wait completes with operation_aborted, the
// coroutine unwinds and its guards run.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/awaitable.hpp>

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

namespace platform::runtime::detail {

// State of one primitive: its mutex, the condition variable for plain
// threads and the list of parked coroutines.
struct Waitable {
    std::mutex mutex;
    std::condition_variable cv;
    std::list<std::shared_ptr<std::function<void(std::error_code)>>> parked;

    // Wakes every waiter; call with `mutex` held. Each coroutine resumes on its
    // own executor and re-checks its condition.
    void notify_all_locked() {
        auto woken = std::move(parked);
        parked.clear();
        for (auto &fire : woken) (*fire)({});
        cv.notify_all();
    }
};

// Completes when `ready()` (evaluated under the mutex at the start) holds,
// or when the primitive notifies. Callers loop and re-check. `ready` may claim
// what it finds (take an item, acquire a lock), since it runs under the mutex.
// Throws asio::system_error(operation_aborted) when cancelled.
// `ready` captures by reference: g++ 12 destroys a by-value capture of an
// owning pointer in this coroutine parameter once too often.
template <class State, class Ready>
asio::awaitable<void> park_until(std::shared_ptr<State> state, Ready ready) {
    Waitable &w = state->waitable;
    auto initiation = [state, &w, ready = std::move(ready)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto fire = std::make_shared<std::function<void(std::error_code)>>(
            [shared, executor](std::error_code ec) {
                asio::post(executor, [shared, ec]() mutable { (*shared)(ec); });
            });
        std::unique_lock lock(w.mutex);
        if (ready()) {
            lock.unlock();
            (*fire)({});
            return;
        }
        w.parked.push_back(fire);
        if (slot.is_connected()) {
            slot.assign([state, &w, weak = std::weak_ptr(fire)](asio::cancellation_type) {
                std::unique_lock inner(w.mutex);
                auto entry = weak.lock();
                if (!entry) return;
                for (auto it = w.parked.begin(); it != w.parked.end(); ++it) {
                    if (*it == entry) {
                        w.parked.erase(it);
                        inner.unlock();
                        (*entry)(asio::error::operation_aborted);
                        return;
                    }
                }
            });
        }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<> &, void(std::error_code)>(
        std::move(initiation), asio::use_awaitable);
}

}  // namespace platform::runtime::detail
