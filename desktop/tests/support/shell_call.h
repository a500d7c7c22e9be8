// Command calls through a real shell's dispatch, as the page makes them,
// for tests that run the shell's main loop on their own thread (the thread
// that made the shell): the window's access check, then the command table's
// own road. A main-thread command answers within the dispatch; any other
// runs on the shell's pool, and one that hands its wait over to a task
// answers when that task ends.
#pragma once

#include "main/invoke_handler.h"
#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"

#include <glib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace test_support {

// A call of `name` from `window` as the bridge makes it from a page's
// message; `answered` gets the answer on whichever thread sends it.
inline platform::shell::Invocation page_call(platform::shell::Shell &shell, const std::string &name,
                                             platform::shell::Json args, const std::string &window,
                                             platform::shell::Reply::Sender answered) {
    platform::shell::Invocation invocation;
    invocation.command = name;
    invocation.body = std::move(args);
    invocation.window_label = window;
    invocation.shell = &shell;
    invocation.states = &shell.states();
    invocation.reply = platform::shell::Reply(std::move(answered));
    return invocation;
}

// Dispatches `name` from `window` as the page does, without waiting.
inline void dispatch_through_shell(platform::shell::Shell &shell, const std::string &name,
                                   platform::shell::Json args, const std::string &window,
                                   platform::shell::Reply::Sender answered) {
    shell.dispatch(page_call(shell, name, std::move(args), window, std::move(answered)));
}

// The answer of one call dispatched earlier, once it has come.
class PendingAnswer {
public:
    PendingAnswer() : state_(std::make_shared<State>()) {}

    // The call's reply: keeps the answer and wakes the main context, where
    // a waiter may be blocked.
    platform::shell::Reply::Sender sender() const {
        return [state = state_](const platform::shell::CommandResult &result) {
            {
                std::lock_guard lock(state->mutex);
                state->result = result;
            }
            g_main_context_wakeup(nullptr);
        };
    }

    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

    // Turns the default main context until the answer is there: what a
    // command posts to the main thread runs meanwhile, as in the program.
    platform::shell::CommandResult wait() const {
        while (true) {
            if (auto result = taken()) return *result;
            g_main_context_iteration(nullptr, TRUE);
        }
    }

    // The same, giving up after `patience` (a bound for a broken test, not
    // a timing): none then.
    std::optional<platform::shell::CommandResult> wait_for(std::chrono::milliseconds patience) const {
        bool expired = false;
        GSource *deadline = g_timeout_source_new(static_cast<guint>(patience.count()));
        g_source_set_callback(
                deadline,
                [](gpointer flag) {
                    *static_cast<bool *>(flag) = true;
                    return G_SOURCE_REMOVE;
                },
                &expired, nullptr);
        g_source_attach(deadline, nullptr);
        std::optional<platform::shell::CommandResult> result;
        while (!(result = taken()) && !expired) g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(deadline);
        g_source_unref(deadline);
        return result;
    }

private:
    struct State {
        std::mutex mutex;
        std::optional<platform::shell::CommandResult> result;
    };
    std::optional<platform::shell::CommandResult> taken() const {
        std::lock_guard lock(state_->mutex);
        return state_->result;
    }
    std::shared_ptr<State> state_;
};

// Dispatches `name` from `window` as the page does; the answer comes later.
inline PendingAnswer start_through_shell(platform::shell::Shell &shell, const std::string &name,
                                         platform::shell::Json args, const std::string &window) {
    PendingAnswer answer;
    dispatch_through_shell(shell, name, std::move(args), window, answer.sender());
    return answer;
}

// Dispatches `name` from `window` and runs the main loop until the answer.
inline platform::shell::CommandResult call_through_shell(platform::shell::Shell &shell, const std::string &name,
                                                         platform::shell::Json args, const std::string &window) {
    return start_through_shell(shell, name, std::move(args), window).wait();
}

// The road of a call once the window's access check has admitted it: the
// command table's own dispatch, on the shell's pool as above. For the
// commands that the access list refuses to every page (they stay in the
// table, and tests still read the program's state through them); a command
// a page may call goes through call_through_shell.
inline PendingAnswer start_past_access_check(platform::shell::Shell &shell, const std::string &name,
                                             platform::shell::Json args, const std::string &window) {
    PendingAnswer answer;
    auto invocation = page_call(shell, name, std::move(args), window, answer.sender());
    if (!app_main::invoke_handler(invocation))
        invocation.reply.send(std::unexpected(platform::shell::Json("Command " + name + " not found")));
    return answer;
}

inline platform::shell::CommandResult call_past_access_check(platform::shell::Shell &shell, const std::string &name,
                                                             platform::shell::Json args, const std::string &window) {
    return start_past_access_check(shell, name, std::move(args), window).wait();
}

}  // namespace test_support
