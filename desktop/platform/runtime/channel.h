// Channels between tasks and threads.
// - unbounded_channel: many senders that never wait (the cue requests of any
//   thread), one receiver that a plain thread drains with recv_blocking or a
//   task with recv.
// - bounded_channel: many senders with a non-blocking try_send that reports a
//   full queue (the analytics and latency queues drop instead of waiting).
// - watch_channel: the latest value only; receivers learn of changes and of
//   the sender going away (the consent signal of analytics).
// The receiving side sees the channel closed once every sender is gone and the
// queue is drained; senders see it closed once the receiver is gone.
#pragma once

#include "platform/runtime/detail/wait_list.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace platform::runtime {

namespace detail {

template <class T>
struct QueueState {
    Waitable waitable;
    std::deque<T> items;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 0;
    bool receiver_alive = true;
};

// Counts the live handles of one side; the last one going away tells the
// other side through the shared state.
template <class T>
class SenderBase {
public:
    explicit SenderBase(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) { attach(); }
    SenderBase(const SenderBase &other) : state_(other.state_) { attach(); }
    SenderBase(SenderBase &&other) noexcept : state_(std::move(other.state_)) {}
    SenderBase &operator=(SenderBase other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~SenderBase() {
        if (!state_) return;
        std::lock_guard lock(state_->waitable.mutex);
        if (--state_->senders == 0) state_->waitable.notify_all_locked();
    }

    // True once the receiver is gone: nothing sent will be read.
    bool is_closed() const {
        std::lock_guard lock(state_->waitable.mutex);
        return !state_->receiver_alive;
    }

protected:
    std::shared_ptr<QueueState<T>> state_;

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->waitable.mutex);
        ++state_->senders;
    }
};

}  // namespace detail

enum class TrySend { sent, full, closed };

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
public:
    using detail::SenderBase<T>::SenderBase;

    // Queues `value`; false (value dropped) when the receiver is gone.
    bool send(T value) const {
        auto &state = *this->state_;
        std::lock_guard lock(state.waitable.mutex);
        if (!state.receiver_alive) return false;
        state.items.push_back(std::move(value));
        state.waitable.notify_all_locked();
        return true;
    }
};

template <class T>
class BoundedSender : public detail::SenderBase<T> {
public:
    using detail::SenderBase<T>::SenderBase;

    // Queues `value` when there is room; never waits.
    TrySend try_send(T value) const {
        auto &state = *this->state_;
        std::lock_guard lock(state.waitable.mutex);
        if (!state.receiver_alive) return TrySend::closed;
        if (state.items.size() >= state.capacity) return TrySend::full;
        state.items.push_back(std::move(value));
        state.waitable.notify_all_locked();
        return TrySend::sent;
    }

    // Waits for room; false when the receiver is gone.
    asio::awaitable<bool> send(T value) const {
        auto state = this->state_;
        for (;;) {
            std::optional<bool> done;
            auto room = [&] {
                if (!state->receiver_alive) {
                    done = false;
                } else if (state->items.size() < state->capacity) {
                    state->items.push_back(std::move(value));
                    state->waitable.notify_all_locked();
                    done = true;
                }
                return done.has_value();
            };
            co_await detail::park_until(state, room);
            if (done) co_return *done;
        }
    }
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver &&) noexcept = default;
    Receiver &operator=(Receiver &&) noexcept = default;
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;
    ~Receiver() { close(); }

    // The next value; none once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<T>> recv() {
        auto state = state_;
        for (;;) {
            std::optional<T> item;
            bool closed = false;
            auto arrived = [&] {
                closed = take(*state, item);
                return item.has_value() || closed;
            };
            co_await detail::park_until(state, arrived);
            if (item || closed) co_return item;
        }
    }

    // The same for a plain thread.
    std::optional<T> recv_blocking() {
        detail::check_blocking_wait("Receiver::recv_blocking");
        std::unique_lock lock(state_->waitable.mutex);
        std::optional<T> item;
        state_->waitable.cv.wait(lock, [&] { return take(*state_, item) || item.has_value(); });
        return item;
    }

    // Waits at most `limit` of real time; none on time-out or when closed.
    std::optional<T> recv_blocking_for(std::chrono::milliseconds limit) {
        detail::check_blocking_wait("Receiver::recv_blocking_for");
        std::unique_lock lock(state_->waitable.mutex);
        std::optional<T> item;
        state_->waitable.cv.wait_for(lock, limit, [&] { return take(*state_, item) || item.has_value(); });
        return item;
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(state_->waitable.mutex);
        std::optional<T> item;
        take(*state_, item);
        return item;
    }

    // True once every sender is gone and nothing is left to read.
    bool is_closed() const {
        std::lock_guard lock(state_->waitable.mutex);
        return state_->senders == 0 && state_->items.empty();
    }

    // Refuses further sends; queued values can still be read.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->waitable.mutex);
        state_->receiver_alive = false;
        state_->waitable.notify_all_locked();
    }

private:
    // Moves the front item into `item`; returns true when the channel is
    // closed and drained. Called with the mutex held.
    static bool take(detail::QueueState<T> &state, std::optional<T> &item) {
        if (!state.items.empty()) {
            item.emplace(std::move(state.items.front()));
            state.items.pop_front();
            state.waitable.notify_all_locked();  // room for a waiting bounded sender
            return false;
        }
        return state.senders == 0;
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {UnboundedSender<T>(state), Receiver<T>(state)};
}

// `capacity` must be at least 1.
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>();
    state->capacity = capacity == 0 ? 1 : capacity;
    return {BoundedSender<T>(state), Receiver<T>(state)};
}

// ---- watch channel ----

namespace detail {

template <class T>
struct WatchState {
    Waitable waitable;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->waitable.mutex);
        seen_ = state_->version;
        ++state_->receivers;
    }
    WatchReceiver(const WatchReceiver &other) : WatchReceiver(other.state_) { seen_ = other.seen_; }
    WatchReceiver &operator=(const WatchReceiver &) = delete;
    ~WatchReceiver() {
        std::lock_guard lock(state_->waitable.mutex);
        --state_->receivers;
    }

    // A copy of the current value; does not mark it seen.
    T borrow() const {
        std::lock_guard lock(state_->waitable.mutex);
        return state_->value;
    }

    // A copy of the current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->waitable.mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // Whether a value arrived since this receiver last looked; none when the
    // sender is gone.
    std::optional<bool> has_changed() const {
        std::lock_guard lock(state_->waitable.mutex);
        if (!state_->sender_alive) return std::nullopt;
        return state_->version != seen_;
    }

    // Waits for a value not seen yet and marks it seen: true; false when the
    // sender is gone (a value sent before it went is still reported first).
    asio::awaitable<bool> changed() {
        auto state = state_;
        for (;;) {
            std::optional<bool> outcome;
            auto news = [&] {
                outcome = check(*state);
                return outcome.has_value();
            };
            co_await detail::park_until(state, news);
            if (outcome) co_return *outcome;
        }
    }

    bool changed_blocking() {
        detail::check_blocking_wait("WatchReceiver::changed_blocking");
        std::unique_lock lock(state_->waitable.mutex);
        std::optional<bool> outcome;
        state_->waitable.cv.wait(lock, [&] { return (outcome = check(*state_)).has_value(); });
        return *outcome;
    }

private:
    std::optional<bool> check(detail::WatchState<T> &state) {
        if (state.version != seen_) {
            seen_ = state.version;
            return true;
        }
        if (!state.sender_alive) return false;
        return std::nullopt;
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
    WatchSender(WatchSender &&) noexcept = default;
    WatchSender &operator=(WatchSender &&) noexcept = default;
    WatchSender(const WatchSender &) = delete;
    WatchSender &operator=(const WatchSender &) = delete;
    ~WatchSender() {
        if (!state_) return;
        std::lock_guard lock(state_->waitable.mutex);
        state_->sender_alive = false;
        state_->waitable.notify_all_locked();
    }

    // Stores `value` and wakes every receiver, whether or not any exists.
    void send(T value) const {
        std::lock_guard lock(state_->waitable.mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->waitable.notify_all_locked();
    }

    // Changes the value in place and wakes every receiver.
    template <class F>
    void send_modify(F change) const {
        std::lock_guard lock(state_->waitable.mutex);
        change(state_->value);
        ++state_->version;
        state_->waitable.notify_all_locked();
    }

    T borrow() const {
        std::lock_guard lock(state_->waitable.mutex);
        return state_->value;
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->waitable.mutex);
        return state_->receivers;
    }

    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>();
    state->value = std::move(initial);
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace platform::runtime
