// The program's shell for a test process whose tests call commands as the
// page does (shell_call.h): Xvfb with the test window manager, and a shell
// whose calls go to the program's command table, with the window
// permissions of the generated context. Made on first use and kept until
// the process's tests are done: GTK keeps the display it first opened for
// the whole process, so a shell cannot follow a desk made per test.
//
// Ask for it in a fixture's SetUp, before the test starts any thread of the
// program: making it sets DISPLAY, which a thread reading the environment
// at that moment could see change under it.
#pragma once

#include "main/invoke_handler.h"
#include "main/run.h"
#include "platform/shell/context.h"
#include "platform/shell/shell.h"
#include "support/env_guard.h"
#include "support/scratch.h"
#include "support/x11/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace test_support {

class CommandShell {
public:
    CommandShell() {
        // The web context's folders, in a scratch folder of the process
        // rather than whichever sandbox the first test has.
        const EnvGuard data("XDG_DATA_HOME", (folders_.path() / "data").string());
        const EnvGuard cache("XDG_CACHE_HOME", (folders_.path() / "cache").string());
        shell_.emplace(platform::shell::generate_context());
        shell_->set_invoke_handler([](platform::shell::Invocation &call) { return app_main::invoke_handler(call); });
    }
    platform::shell::Shell &shell() { return *shell_; }

private:
    ScratchDir folders_{"shell"};
    x11::Desk desk_;
    std::optional<platform::shell::Shell> shell_;
};

namespace detail {

inline std::unique_ptr<CommandShell> &command_shell_slot() {
    static std::unique_ptr<CommandShell> slot;
    return slot;
}

// The process ends as the program does: its background work stops while
// the shell still stands (a task of the key listener may still be sending
// an event through it), then the shell goes, before any static object.
class CommandShellEnd final : public ::testing::Environment {
public:
    void TearDown() override {
        if (!command_shell_slot()) return;
        app_main::stop_background_work();
        command_shell_slot().reset();
    }
};

inline ::testing::Environment *const COMMAND_SHELL_END = ::testing::AddGlobalTestEnvironment(new CommandShellEnd);

}  // namespace detail

// The process's shell, made by the first call (on the tests' thread, which
// becomes the shell's main thread).
inline platform::shell::Shell &command_shell() {
    auto &slot = detail::command_shell_slot();
    if (!slot) slot = std::make_unique<CommandShell>();
    return slot->shell();
}

}  // namespace test_support
