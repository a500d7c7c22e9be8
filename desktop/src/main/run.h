#pragma once

#include "platform/shell/shell.h"

#include <functional>

namespace app_main {

// Points where a test build of the program can look in; the program
// itself passes none.
struct RunHooks {
    std::function<void(platform::shell::Shell &)> before_windows;
    std::function<void(platform::shell::Shell &)> after_windows;
};

// Builds the shell with the application context, the navigation policy
// and the command table, creates the windows and runs the event loop.
// Returns the process exit code.
int run(const RunHooks &hooks = {});

}  // namespace app_main
