#include "platform/runtime/runtime.h"

#include "platform/log/log.h"
#include "platform/runtime/task_local.h"

#include <pthread.h>

#include <algorithm>

namespace platform::runtime {

namespace {

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : work_(asio::make_work_guard(context_)),
      blocking_(options.blocking_threads ? options.blocking_threads : std::max(4u, cores())) {
    const unsigned count = options.worker_threads ? options.worker_threads : cores();
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        workers_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "quillory-rt");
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
        });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (stopped_.exchange(true)) return;
    work_.reset();
    context_.stop();
    for (auto &worker : workers_) worker.join();
    blocking_.stop();
    blocking_.join();
}

namespace detail {

void report_task_panic(const std::string &message) {
    platform::log::error("platform::runtime", "task panicked: {}", message);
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

Runtime &process_runtime() {
    static Runtime runtime;
    return runtime;
}

}  // namespace platform::runtime
