// One command call through a real shell's dispatch, as the page makes it,
// for tests that run the shell's main loop on their own thread.
#pragma once

#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"

#include <glib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace test_support {

// Dispatches `name` from `window` as the page does, without waiting:
// `answered` gets the answer on whichever thread sends it.
inline void dispatch_through_shell(platform::shell::Shell &shell, const std::string &name,
                                   platform::shell::Json args, const std::string &window,
                                   platform::shell::Reply::Sender answered) {
    platform::shell::Invocation invocation;
    invocation.command = name;
    invocation.body = std::move(args);
    invocation.window_label = window;
    invocation.shell = &shell;
    invocation.states = &shell.states();
    invocation.reply = platform::shell::Reply(std::move(answered));
    shell.dispatch(std::move(invocation));
}

// Dispatches `name` from `window` and runs the default main context until
// the answer arrives; task commands answer from their task, so the loop
// must keep turning meanwhile.
inline platform::shell::CommandResult call_through_shell(platform::shell::Shell &shell, const std::string &name,
                                                         platform::shell::Json args, const std::string &window) {
    struct Pending {
        std::mutex mutex;
        std::optional<platform::shell::CommandResult> result;
    };
    auto pending = std::make_shared<Pending>();
    dispatch_through_shell(shell, name, std::move(args), window,
                           [pending](const platform::shell::CommandResult &result) {
                               {
                                   std::lock_guard lock(pending->mutex);
                                   pending->result = result;
                               }
                               g_main_context_wakeup(nullptr);
                           });
    while (true) {
        {
            std::lock_guard lock(pending->mutex);
            if (pending->result) return *pending->result;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
}

}  // namespace test_support
