// Task-local values for coroutine tasks on Asio. A scope installs values
// into one asynchronous computation: they are in force while that
// computation runs (from each resumption until it suspends again), follow it
// across worker threads, and are absent in every other task and on the
// blocking pool.
//
// It works by running the computation on an executor that wraps the task's
// own: every handler that resumes the computation first installs the scope's
// frame as the thread's current frame and restores the previous one after.
// Tasks must run on strands (the runtime gives each task one): the frame is
// visible only under the strand it was installed on, so another task that
// happens to run inline beneath one of ours never sees it.
// Frames nest (a scope opened inside another sees the outer values it does
// not shadow).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace observability::task_local {

// One scope's values: (key, value) links back to the enclosing frame.
struct Frame : std::enable_shared_from_this<Frame> {
    std::shared_ptr<Frame> parent;
    const void *key = nullptr;
    std::shared_ptr<void> value;
};

// The frame in force on this thread; nullptr outside every scope.
Frame *current_frame();

// Makes `frame` current for its lifetime, then restores the previous one.
class Install {
public:
    explicit Install(Frame *frame);
    ~Install();
    Install(const Install &) = delete;
    Install &operator=(const Install &) = delete;

private:
    Frame *previous_;
    const void *previous_strand_;
};

// An executor that installs a frame around everything it runs.
template <class Inner>
class FrameExecutor {
public:
    FrameExecutor(Inner inner, std::shared_ptr<Frame> frame) : inner_(std::move(inner)), frame_(std::move(frame)) {}

    template <class F>
    void execute(F &&f) const {
        inner_.execute([frame = frame_, f = std::forward<F>(f)]() mutable {
            Install installed(frame.get());
            std::move(f)();
        });
    }

    template <class Property>
    auto query(const Property &p) const -> decltype(asio::query(std::declval<const Inner &>(), p)) {
        return asio::query(inner_, p);
    }

    template <class Property>
    auto require(const Property &p) const
        -> FrameExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner &>(), p))>> {
        return {asio::require(inner_, p), frame_};
    }

    template <class Property>
    auto prefer(const Property &p) const
        -> FrameExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner &>(), p))>> {
        return {asio::prefer(inner_, p), frame_};
    }

    friend bool operator==(const FrameExecutor &a, const FrameExecutor &b) noexcept {
        return a.inner_ == b.inner_ && a.frame_ == b.frame_;
    }
    friend bool operator!=(const FrameExecutor &a, const FrameExecutor &b) noexcept { return !(a == b); }

private:
    Inner inner_;
    std::shared_ptr<Frame> frame_;
};

// A task-local value of type T. `get` answers the value of the innermost
// scope that set it, or nullptr outside every such scope.
template <class T>
class TaskLocal {
public:
    T *get() const {
        for (Frame *frame = current_frame(); frame; frame = frame->parent.get())
            if (frame->key == this) return static_cast<T *>(frame->value.get());
        return nullptr;
    }

    // Runs `body` as a computation of its own with this value set to
    // `value`, on the calling task's executor, and yields its result. An
    // exception of the body passes through.
    template <class R>
    asio::awaitable<R> scope(T value, asio::awaitable<R> body) const {
        auto frame = std::make_shared<Frame>();
        frame->parent = current_shared_frame();
        frame->key = this;
        frame->value = std::make_shared<T>(std::move(value));
        co_return co_await run_in(std::move(frame), std::move(body));
    }

private:
    static std::shared_ptr<Frame> current_shared_frame();

    template <class R>
    static asio::awaitable<R> run_in(std::shared_ptr<Frame> frame, asio::awaitable<R> body) {
        auto outer = co_await asio::this_coro::executor;
        asio::any_io_executor inner = FrameExecutor<asio::any_io_executor>(outer, std::move(frame));
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
        try {
            if constexpr (std::is_void_v<R>) {
                co_await asio::co_spawn(inner, std::move(body), asio::use_awaitable);
                result.emplace(0);
            } else {
                result.emplace(co_await asio::co_spawn(inner, std::move(body), asio::use_awaitable));
            }
        } catch (...) {
            error = std::current_exception();
        }
        // The body's end may resume this coroutine inline, still inside the
        // body's frame; one trip through the executor puts it back in its own.
        co_await asio::post(outer, asio::use_awaitable);
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) co_return std::move(*result);
    }
};

template <class T>
std::shared_ptr<Frame> TaskLocal<T>::current_shared_frame() {
    Frame *frame = current_frame();
    return frame ? frame->shared_from_this() : nullptr;
}

}  // namespace observability::task_local
