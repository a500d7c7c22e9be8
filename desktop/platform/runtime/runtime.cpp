#include "platform/runtime/runtime.h"

#include "platform/log/log.h"
#include "platform/runtime/task_local.h"
#include "platform/runtime/thread_group.h"
#include "platform/runtime/worker_blocking.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace platform::runtime {

namespace {

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : work_(asio::make_work_guard(context_)),
      blocking_(ElasticPool::Options{
          .max_threads = options.blocking_threads ? options.blocking_threads : std::max(4u, cores()),
          .thread_name = "quillory-block"}) {
    const unsigned count = options.worker_threads ? options.worker_threads : cores();
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        workers_.push_back(named_thread("quillory-rt", [this] {
            detail::mark_runtime_worker();
            // Tasks contain their own exceptions; anything reaching here comes
            // from a bare handler and must not end the worker.
            for (;;) {
                try {
                    context_.run();
                    return;
                } catch (...) {
                    detail::report_task_panic(panic_message(std::current_exception()));
                }
            }
        }));
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (stopped_.exchange(true)) return;
    stop_.request_stop();
    {
        std::lock_guard lock(tasks_mutex_);
        accepting_ = false;
    }
    work_.reset();
    context_.stop();
    for (auto &worker : workers_) worker.join();
    blocking_.stop();
    blocking_.join();
    // Nothing runs any more: a task that has not ended never will, and a
    // plain thread joining it (a command waiting in block_on) would wait
    // forever.
    std::vector<std::shared_ptr<detail::Abandonable>> left;
    {
        std::lock_guard lock(tasks_mutex_);
        for (const auto &weak : tasks_)
            if (auto task = weak.lock()) left.push_back(std::move(task));
        tasks_.clear();
    }
    // A task parked on a clock, a channel or another task's end is held by
    // that primitive, which may live on (a static channel, a test's clock):
    // cancelling moves its wake-up into the runtime's queues, and shutting
    // those down destroys every pending handler, so each frame is freed here
    // without resuming. Later wake-ups are destroyed as they are posted.
    for (const auto &task : left) task->unpark();
    context_.shutdown();
    for (const auto &task : left) task->abandon();
}

bool Runtime::track(const std::shared_ptr<detail::Abandonable> &task) {
    std::lock_guard lock(tasks_mutex_);
    if (!accepting_) return false;
    // Ended tasks leave only expired entries; they are dropped whenever the
    // list has doubled since the last time.
    if (tasks_.size() >= prune_at_) {
        std::erase_if(tasks_, [](const auto &weak) { return weak.expired(); });
        prune_at_ = std::max<std::size_t>(64, tasks_.size() * 2);
    }
    tasks_.push_back(task);
    return true;
}

namespace detail {

void report_task_panic(const std::string &message) {
    platform::log::error("platform::runtime", "task panicked: {}", message);
}

}  // namespace detail

namespace {

std::atomic<WorkerBlocking> WORKER_BLOCKING{WorkerBlocking::log};

bool &runtime_worker_mark() {
    thread_local bool marked = false;
    return marked;
}

}  // namespace

void set_worker_blocking(WorkerBlocking policy) { WORKER_BLOCKING.store(policy); }

bool on_runtime_worker() { return runtime_worker_mark(); }

namespace detail {

void mark_runtime_worker() { runtime_worker_mark() = true; }

void check_blocking_wait(const char *primitive) {
    if (!on_runtime_worker()) return;
    if (WORKER_BLOCKING.load() == WorkerBlocking::abort) {
        std::fprintf(stderr, "[quillory] %s waited on a task runtime worker: a task must await it instead\n",
                     primitive);
        std::fflush(stderr);
        std::abort();
    }
    platform::log::error("platform::runtime", "{} waited on a task runtime worker: a task must await it instead",
                         primitive);
}

}  // namespace detail

}  // namespace platform::runtime

namespace platform::runtime::detail {

std::shared_ptr<LocalFrame> &current_local_frame() {
    thread_local std::shared_ptr<LocalFrame> frame;
    return frame;
}

}  // namespace platform::runtime::detail

namespace platform::runtime {

namespace {

// The program's workers number its cores unless WORKER_THREADS_VARIABLE says
// otherwise, so that a large machine can run the program as a small one does.
Runtime::Options process_options() {
    Runtime::Options options;
    const char *given = std::getenv(WORKER_THREADS_VARIABLE.data());
    if (!given || !*given) return options;
    const std::string_view text(given);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > MAX_WORKER_THREADS) {
        platform::log::warn("platform::runtime", "{}=\"{}\" is not a number of worker threads from 1 to {}; using {}",
                            WORKER_THREADS_VARIABLE, text, MAX_WORKER_THREADS, cores());
        return options;
    }
    options.worker_threads = value;
    return options;
}

}  // namespace

Runtime &process_runtime() {
    static Runtime runtime(process_options());
    return runtime;
}

}  // namespace platform::runtime
