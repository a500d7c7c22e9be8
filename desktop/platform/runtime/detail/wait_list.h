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

#include "platform/runtime/worker_blocking.h"

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

namespace platform::runtime::detail {

// Coroutines parked on a primitive, first come first.
using Parked = std::list<std::shared_ptr<std::function<void(std::error_code)>>>;

// Wakes the coroutines of `list`; call with the primitive's mutex held.
// Each resumes on its own executor and re-checks its condition.
inline void wake_all_locked(Parked &list) {
    auto woken = std::move(list);
    list.clear();
    for (auto &fire : woken) (*fire)({});
}

// Wakes the first coroutine of `list` only, for a primitive that knows no
// other could proceed: waking all would resume every one of them to find
// it must wait again, once for each that goes first.
inline void wake_first_locked(Parked &list) {
    if (list.empty()) return;
    auto fire = std::move(list.front());
    list.pop_front();
    (*fire)({});
}

// State of one primitive: its mutex, the condition variable for plain
// threads and the list of parked coroutines.
struct Waitable {
    std::mutex mutex;
    std::condition_variable cv;
    Parked parked;

    // Wakes every waiter; call with `mutex` held.
    void notify_all_locked() {
        wake_all_locked(parked);
        cv.notify_all();
    }
};

// Completes when `ready()` (evaluated under the mutex at the start) holds,
// or when the primitive wakes the coroutine from `list`, a list in `*state`
// under the waitable's mutex (`waitable.parked`, or one of the primitive's
// own, so that it can wake one kind of waiter without another). Callers
// loop and re-check. `ready` may claim what it finds (take an item, acquire
// a lock), since it runs under the mutex.
// Throws asio::system_error(operation_aborted) when cancelled.
// `ready` captures by reference: g++ 12 destroys a by-value capture of an
// owning pointer in this coroutine parameter once too often.
template <class State, class Ready>
asio::awaitable<void> park_in(std::shared_ptr<State> state, Parked &list, Ready ready) {
    Waitable &w = state->waitable;
    auto initiation = [state, &w, &list, ready = std::move(ready)](auto handler) mutable {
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
        list.push_back(fire);
        if (slot.is_connected()) {
            slot.assign([state, &w, &list, weak = std::weak_ptr(fire)](asio::cancellation_type) {
                std::unique_lock inner(w.mutex);
                auto entry = weak.lock();
                if (!entry) return;
                for (auto it = list.begin(); it != list.end(); ++it) {
                    if (*it == entry) {
                        list.erase(it);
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

// park_in on the waitable's own list.
template <class State, class Ready>
asio::awaitable<void> park_until(std::shared_ptr<State> state, Ready ready) {
    Parked &list = state->waitable.parked;
    return park_in(std::move(state), list, std::move(ready));
}

}  // namespace platform::runtime::detail
