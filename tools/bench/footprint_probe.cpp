// The program as the footprint benchmark runs it signed in: `quillory`'s own
// entry and command table, its account service aimed at the benchmark's
// stand-in ($QUILLORY_FOOTPRINT_API_URL, trusting $QUILLORY_FOOTPRINT_CA),
// and a browser of its own that comes back to the sign-in's loopback
// listener as the account web site would. With $QUILLORY_FOOTPRINT_SIGN_IN
// set it signs in once the windows are up, stores the session the way a
// user's sign-in does and quits; without it, it is the program a signed-in
// user starts: it restores that session and stays up.
#include "cli/options.h"
#include "main/run.h"
#include "platform/http/client.h"
#include "platform/shell/shell.h"
#include "support/loopback_browser.h"
#include "support/probe_program.h"
#include "support/shell_call.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::shell::Json;
using platform::shell::Shell;

std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// Turns the main loop for `ms`: the page and the commands' tasks go on.
void wait_on_loop(unsigned ms) {
    bool done = false;
    g_timeout_add(ms, [](gpointer flag) {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &done);
    while (!done) g_main_context_iteration(nullptr, TRUE);
}

// What the dashboard's page does for a sign-in, then a quit once the
// account reads signed in (the exchange and the stored session come first).
void sign_in_and_quit(Shell &shell) {
    const auto dashboard = [&shell](const std::string &command, Json args) {
        return test_support::call_through_shell(shell, command, std::move(args), "dashboard");
    };
    bool signed_in = false;
    if (dashboard("init_auth", Json::object())) {
        const auto url = dashboard("start_web_login", Json{{"redirectUri", "quillory://auth/callback"}});
        if (url && url->is_string()) {
            // What the page would open in the browser.
            std::thread([url = url->get<std::string>()] {
                test_support::return_from_sign_in_page(url, "footprint-code");
            }).detach();
            for (int tries = 0; tries < 300 && !signed_in; ++tries) {
                const auto state = dashboard("get_auth_state", Json::object());
                signed_in = state && state->value("isAuthenticated", false);
                if (!signed_in) wait_on_loop(200);
            }
        }
    }
    if (!signed_in) std::fprintf(stderr, "footprint_probe: the sign-in did not complete\n");
    dashboard("quit_app", Json::object());
}

}  // namespace

int main(int argc, char **argv) {
    // The program's own command line, checked before the program starts.
    bool autostart = false;
    std::vector<std::string> links;
    tools::cli::Options options("footprint_probe",
                                "The program as `footprint --signed-in` runs it: aimed at the benchmark's stand-in "
                                "account\nservice ($QUILLORY_FOOTPRINT_API_URL), signing in once by itself when "
                                "$QUILLORY_FOOTPRINT_SIGN_IN is set.");
    options.flag("--autostart", "start hidden in the tray, as at login", autostart)
            .rest("LINK", "quillory:// links handed to the program", links);
    if (const auto end = options.parse(argc, argv)) return *end;
    if (!env("QUILLORY_FOOTPRINT_CA").empty()) platform::http::testing::set_extra_ca(env("QUILLORY_FOOTPRINT_CA"));
    app_main::RunHooks hooks = test_support::probe_program::local_hooks();
    if (!env("QUILLORY_FOOTPRINT_API_URL").empty()) hooks.api_base_url = env("QUILLORY_FOOTPRINT_API_URL");
    hooks.open_url = [](const std::string &url) -> std::expected<void, std::string> {
        std::thread([url] { test_support::return_from_sign_in_page(url, "footprint-code"); }).detach();
        return {};
    };
    if (!env("QUILLORY_FOOTPRINT_SIGN_IN").empty()) {
        // Once the loop runs, as a page's calls would come.
        hooks.after_windows = [](Shell &shell) {
            g_idle_add_once([](gpointer data) { sign_in_and_quit(*static_cast<Shell *>(data)); }, &shell);
        };
    }
    return app_main::run(argc, argv, hooks);
}
