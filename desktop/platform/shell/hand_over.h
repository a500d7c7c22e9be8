// A task command that waits for a task of the runtime (a sync, a cloud take,
// a download) hands that wait over instead of holding one of the shell's few
// pool threads for its whole length: with every pool thread held, a short
// command such as start_recording would queue behind them and push-to-talk
// would not start.
//
// The dispatch opens a HandOver around the command's routine; the routine
// calls await_task, which returns at once, and the dispatch answers the call
// when the task has ended. Called anywhere else (the main thread, a test
// calling the routine itself) await_task simply waits.
#pragma once

#include "platform/runtime/runtime.h"
#include "platform/shell/invocation.h"

#include <functional>
#include <optional>

namespace platform::shell {

// How the dispatch answers a call whose wait was handed over: it runs
// `finish` (the command's last step, turning the task's result into the
// answer) under its own guard and sends what it gives.
using LateAnswer = std::function<void(const std::function<CommandResult()> &finish)>;

// Open on the thread that runs the routine of `call`, for the length of that
// routine. Scopes nest; only the innermost one for a call is used, once.
class HandOver {
public:
    HandOver(const Invocation &call, LateAnswer answer);
    ~HandOver();
    HandOver(const HandOver &) = delete;
    HandOver &operator=(const HandOver &) = delete;

    // True once the routine has handed its wait over: the answer is then the
    // late one, and what the routine returned is a placeholder.
    bool handed_over() const { return used_; }

    // The late answer of `call` when a scope for it is open on this thread and
    // not yet used; using it marks the scope.
    static std::optional<LateAnswer> take(const Invocation &call);

private:
    const Invocation *call_;
    LateAnswer answer_;
    bool used_ = false;
    HandOver *outer_;
};

// Runs `task` on `runtime` and answers `call` with `finish(result)`, where
// `result` is what JoinHandle::join_blocking would give. Inside the dispatch
// the calling thread is free at once and the value returned is only a
// placeholder; elsewhere this waits for the task and returns the answer.
// `finish` runs on the thread that ends the task: it must be short.
template <class T, class Finish>
CommandResult await_task(const Invocation &call, runtime::Runtime &runtime, asio::awaitable<T> task, Finish finish) {
    auto handle = runtime::spawn(runtime, std::move(task));
    auto late = HandOver::take(call);
    if (!late) return finish(handle.join_blocking());
    handle.then([late = std::move(*late), finish = std::move(finish)](typename runtime::JoinHandle<T>::Result result) {
        late([&]() { return finish(std::move(result)); });
    });
    return Json(nullptr);
}

}  // namespace platform::shell
