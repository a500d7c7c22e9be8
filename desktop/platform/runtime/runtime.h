// The asynchronous task runtime: one multi-threaded executor for tasks and
// timers, and a separate pool for blocking work (inference, file and
// credential I/O) so that a long blocking call never starves the tasks.
//
// A task is an asio::awaitable run on a strand of its own: it may move between
// worker threads, but never runs on two at once, so its own state (and the
// branches it joins or races) needs no lock. A task that throws is contained:
// its join handle reports the failure text and the process lives on.
#pragma once

#include "platform/runtime/detail/local_executor.h"
#include "platform/runtime/detail/wait_list.h"
#include "platform/runtime/elastic_pool.h"
#include "platform/runtime/panic.h"

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform::runtime {

// The failure text of a task cancelled through its handle before it ended.
inline constexpr std::string_view TASK_CANCELLED = "task was cancelled";
// The failure text of a task the runtime stopped before it ended, or that
// was spawned once the runtime had begun to stop.
inline constexpr std::string_view RUNTIME_STOPPED = "the task runtime has stopped";

namespace detail {
// What the runtime keeps of a task that has not ended: when the runtime
// stops, the task will never run again, and whoever waits for it is told.
struct Abandonable {
    virtual ~Abandonable() = default;
    // Takes a parked task off what it waits on (a clock, a channel, a join),
    // so its frame goes with the runtime's queues instead of staying with
    // that primitive. Only once no thread of the runtime runs.
    virtual void unpark() {}
    virtual void abandon() = 0;
};
}  // namespace detail

class Runtime {
public:
    struct Options {
        unsigned worker_threads = 0;    // 0: one per core
        unsigned blocking_threads = 0;  // at most; 0: one per core, at least 4. Started as jobs come.
    };

    Runtime();
    explicit Runtime(Options options);
    // Stops both pools and joins their threads (see shutdown).
    ~Runtime();
    Runtime(const Runtime &) = delete;
    Runtime &operator=(const Runtime &) = delete;

    asio::io_context &context() { return context_; }
    // The executor of one new task: a fresh strand, starting with no
    // task-local values.
    asio::any_io_executor task_executor() {
        return detail::LocalExecutor<asio::strand<asio::io_context::executor_type>>(asio::make_strand(context_),
                                                                                    nullptr);
    }
    ElasticPool::executor_type blocking_executor() { return blocking_.get_executor(); }

    // Stops accepting work and joins every thread; then every task that has
    // not ended is destroyed without resuming (its frame and what it holds
    // go now, on this thread, whatever it was parked on) and fails with
    // RUNTIME_STOPPED, so nobody waits for it forever. Idempotent.
    void shutdown();

    // Requested as shutdown begins, before any thread is joined. Blocking
    // work that waits on something outside (a listener for the browser, a
    // poll loop) watches it and ends early, so a quit never waits for it.
    std::stop_token stop_token() const { return stop_.get_token(); }

    // Keeps `task` until it ends, to fail it if the runtime stops first;
    // false once the runtime has begun to stop (the task will never run).
    bool track(const std::shared_ptr<detail::Abandonable> &task);

private:
    // An io_context whose pending handlers can be destroyed while the object
    // itself stays (executors made from it may still be asked for).
    struct Context : asio::io_context {
        using asio::execution_context::shutdown;
    };
    Context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    ElasticPool blocking_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stopped_{false};
    std::stop_source stop_;
    std::mutex tasks_mutex_;
    bool accepting_ = true;                                  // under tasks_mutex_
    std::vector<std::weak_ptr<detail::Abandonable>> tasks_;  // under tasks_mutex_
    std::size_t prune_at_ = 64;                              // under tasks_mutex_
};

// The program's one runtime, made on first use and stopped at exit. Its
// workers number the machine's cores, or what WORKER_THREADS_VARIABLE gives
// (1 to MAX_WORKER_THREADS; anything else is logged and ignored).
inline constexpr std::string_view WORKER_THREADS_VARIABLE = "QUILLORY_WORKER_THREADS";
inline constexpr unsigned MAX_WORKER_THREADS = 256;
Runtime &process_runtime();

namespace detail {

// Logged when a detached task ends by a panic, so it is seen even when nobody
// joins it.
void report_task_panic(const std::string &message);

template <class T>
struct TaskState final : Abandonable {
    Waitable waitable;
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<std::expected<Value, std::string>> outcome;  // under waitable.mutex
    asio::cancellation_signal cancel;                          // used on the task's strand only
    asio::any_io_executor executor;                            // the task's strand
    std::vector<std::function<void()>> continuations;          // under waitable.mutex

    // The first outcome stands. Continuations run after the lock is let go,
    // since they read the outcome through the same lock.
    void finish(std::expected<Value, std::string> result) {
        std::vector<std::function<void()>> after;
        {
            std::lock_guard lock(waitable.mutex);
            if (outcome) return;
            outcome = std::move(result);
            waitable.notify_all_locked();
            after.swap(continuations);
        }
        for (auto &next : after) next();
    }
    void unpark() override {
        {
            std::lock_guard lock(waitable.mutex);
            if (outcome) return;
        }
        cancel.emit(asio::cancellation_type::terminal);
    }
    void abandon() override { finish(std::unexpected(std::string(RUNTIME_STOPPED))); }
};

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task (it keeps
// running); `abort` asks the task to stop at its next wait.
template <class T>
class JoinHandle {
public:
    using Value = typename detail::TaskState<T>::Value;
    using Result = std::expected<std::conditional_t<std::is_void_v<T>, void, T>, std::string>;

    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }

    bool is_finished() const {
        std::lock_guard lock(state_->waitable.mutex);
        return state_->outcome.has_value();
    }

    // Waits from a coroutine: the task's value, or its failure text (the panic
    // message, or TASK_CANCELLED). Cancelling the waiter does not cancel the task.
    asio::awaitable<Result> join() const {
        auto state = state_;
        auto ended = [&state] { return state->outcome.has_value(); };
        co_await detail::park_until(state, ended);
        co_return take(*state);
    }

    // Waits from a plain thread. Never call it on a runtime worker.
    Result join_blocking() const {
        detail::check_blocking_wait("JoinHandle::join_blocking");
        std::unique_lock lock(state_->waitable.mutex);
        state_->waitable.cv.wait(lock, [&] { return state_->outcome.has_value(); });
        lock.unlock();
        return take(*state_);
    }

    // Calls `done(result)` once the task has ended, whichever way (value,
    // failure, cancellation, the runtime stopping), on the thread that ended
    // it, or at once when it already has. For a plain thread that hands the
    // wait over instead of blocking in join_blocking; `done` must be short.
    template <class F>
    void then(F done) const {
        auto state = state_;
        {
            std::lock_guard lock(state->waitable.mutex);
            if (!state->outcome) {
                state->continuations.emplace_back(
                        [state, done = std::move(done)]() mutable { done(take(*state)); });
                return;
            }
        }
        done(take(*state));
    }

    // Cancels the task at its next wait (timers, channels, joins); its guards
    // run and its handle reports TASK_CANCELLED.
    void abort() const {
        auto state = state_;
        asio::post(state->executor, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
    }

private:
    static Result take(detail::TaskState<T> &state) {
        std::lock_guard lock(state.waitable.mutex);
        const auto &outcome = *state.outcome;
        if (!outcome) return std::unexpected(outcome.error());
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return *outcome;
        }
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

// Runs `task` on the runtime's executor, on a strand of its own.
template <class T>
JoinHandle<T> spawn(Runtime &runtime, asio::awaitable<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>();
    state->executor = runtime.task_executor();
    if (!runtime.track(state)) {
        state->abandon();
        return JoinHandle<T>(std::move(state));
    }
    auto done = [state](std::exception_ptr error, auto &&...value) {
        if (!error) {
            if constexpr (std::is_void_v<T>) {
                state->finish(std::monostate{});
            } else {
                state->finish(std::move(value)...);
            }
            return;
        }
        if (detail::is_cancellation(error)) {
            state->finish(std::unexpected(std::string(TASK_CANCELLED)));
            return;
        }
        std::string message = panic_message(error);
        detail::report_task_panic(message);
        state->finish(std::unexpected(std::move(message)));
    };
    asio::co_spawn(state->executor, std::move(task),
                   asio::bind_cancellation_slot(state->cancel.slot(), std::move(done)));
    return JoinHandle<T>(std::move(state));
}

namespace detail {
template <class>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<asio::awaitable<T, E>> {
    using type = T;
};
}  // namespace detail

// Runs the coroutine that `make()` starts, keeping the callable alive for as
// long as the task runs: a coroutine lambda reads its captures through the
// lambda object, which would otherwise die before the task resumes.
template <class F>
    requires std::is_invocable_v<F &>
auto spawn(Runtime &runtime, F make) -> JoinHandle<typename detail::AwaitableValue<std::invoke_result_t<F &>>::type> {
    using T = typename detail::AwaitableValue<std::invoke_result_t<F &>>::type;
    return spawn(runtime, [](F owned) -> asio::awaitable<T> { co_return co_await owned(); }(std::move(make)));
}

// Runs `work()` on the blocking pool; a throw becomes the failure text.
template <class F>
auto spawn_blocking(Runtime &runtime, F work) -> JoinHandle<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto state = std::make_shared<detail::TaskState<T>>();
    state->executor = runtime.blocking_executor();
    if (!runtime.track(state)) {
        state->abandon();
        return JoinHandle<T>(std::move(state));
    }
    asio::post(runtime.blocking_executor(), [state, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                state->finish(std::monostate{});
            } else {
                state->finish(work());
            }
        } catch (...) {
            std::string message = panic_message(std::current_exception());
            detail::report_task_panic(message);
            state->finish(std::unexpected(std::move(message)));
        }
    });
    return JoinHandle<T>(std::move(state));
}

// Runs `task` on the runtime and waits for it from a plain thread (the main
// thread of a synchronous command, a dedicated thread). Never on a worker.
template <class T>
typename JoinHandle<T>::Result block_on(Runtime &runtime, asio::awaitable<T> task) {
    return spawn(runtime, std::move(task)).join_blocking();
}

// Awaits blocking work from a task without holding a worker thread.
template <class F>
asio::awaitable<typename JoinHandle<std::invoke_result_t<F>>::Result> run_blocking(Runtime &runtime, F work) {
    // Kept in a named local: g++ 12 mishandles the lifetime of a temporary
    // whose member function's coroutine is awaited in the same expression.
    auto handle = spawn_blocking(runtime, std::move(work));
    auto result = co_await handle.join();
    co_return result;
}

}  // namespace platform::runtime
