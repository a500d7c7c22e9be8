#pragma once

#include "platform/shell/shell.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app_main {

// Points where a test build of the program can look in; the program
// itself passes none.
struct RunHooks {
    std::function<void(platform::shell::Shell &)> before_windows;
    std::function<void(platform::shell::Shell &)> after_windows;
    // An extra certificate authority trusted by crash reporting, so a test
    // can stand in a local ingest server.
    std::optional<std::string> crash_ca_file;
    // Base URLs of the account service and of the sign-in pages in place
    // of the production ones, so a test can stand in local servers.
    std::optional<std::string> api_base_url;
    std::optional<std::string> web_base_url;
};

// The process entry: prepares the environment, logging and the start-up
// configuration, claims the single instance, builds the shell with its
// handlers and runs the event loop. Returns the process exit code (or ends
// the process with code 1 or 101 on a refused start).
int run(int argc, char **argv, const RunHooks &hooks = {});

// Installs the process-wide logger once; a second call prints the fallback
// line and leaves the first logger in place.
void install_logger();

}  // namespace app_main
