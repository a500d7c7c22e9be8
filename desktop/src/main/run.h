#pragma once

#include "platform/shell/shell.h"
#include "platform/updater/updater.h"
#include "platform/shell/url_opener.h"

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
    // Changes the self-update settings (its manifest address, key and
    // trusted authority), so a test can stand in a local download host
    // with a key it made.
    std::function<void(platform::updater::Settings &)> updater_settings;
    // Base URLs of a stand-in account service and web site, taken as they
    // are (no production-origin check); the test trusts its certificate
    // authority through platform::http::testing::set_extra_ca.
    std::optional<std::string> api_base_url;
    std::optional<std::string> web_base_url;
    // Receives what the page asks to open in the browser (the sign-in URL
    // among it) instead of the desktop's handler; the shell-open pattern
    // still applies.
    platform::shell::UrlOpener open_url;
};

// The process entry: prepares the environment, logging and the start-up
// configuration, claims the single instance, builds the shell with its
// handlers and runs the event loop. Returns the process exit code (or ends
// the process with code 1 or 101 on a refused start).
int run(int argc, char **argv, const RunHooks &hooks = {});

// The first half of the program's exit, once its main loop has ended: stops
// the process runtime (tasks still parked are freed), the latency writer,
// the clipboard owner, the chime player, the credential store's connection
// and the key hook, then joins the program's own threads. What the shell
// and the statics use is still there while each of them ends. run() does it
// on every way out; a second call does nothing. A test process ends the
// same way once its tests are done.
void stop_background_work();

// Installs the process-wide logger once; a second call prints the fallback
// line and leaves the first logger in place.
void install_logger();

}  // namespace app_main
