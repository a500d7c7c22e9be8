// The program as the footprint benchmark runs it signed in: `quillory`'s own
// entry and command table, its account service aimed at the benchmark's
// stand-in ($QUILLORY_FOOTPRINT_API_URL, trusting $QUILLORY_FOOTPRINT_CA),
// and a browser of its own that comes back to the sign-in's loopback
// listener as the account web site would. With $QUILLORY_FOOTPRINT_SIGN_IN
// set it signs in once the windows are up, stores the session the way a
// user's sign-in does and quits; without it, it is the program a signed-in
// user starts: it restores that session and stays up.
#include "main/run.h"
#include "platform/http/client.h"
#include "platform/shell/shell.h"
#include "support/loopback_browser.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using platform::shell::Json;
using platform::shell::Shell;

std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// Calls a command as the dashboard's page would and hands its result on.
void call(Shell &shell, const std::string &command, Json args,
          std::function<void(const platform::shell::CommandResult &)> then) {
    platform::shell::Invocation invocation;
    invocation.command = command;
    invocation.body = std::move(args);
    invocation.window_label = "dashboard";
    invocation.shell = &shell;
    invocation.states = &shell.states();
    invocation.reply = platform::shell::Reply(std::move(then));
    shell.dispatch(std::move(invocation));
}

void quit(Shell &shell, int code) {
    if (code != 0) std::fprintf(stderr, "footprint_probe: the sign-in did not complete\n");
    call(shell, "quit_app", Json::object(), [](const platform::shell::CommandResult &) {});
}

// Asks for the account state until it reads signed in (the exchange and the
// stored session come first), then quits; gives up after 60 s.
void quit_once_signed_in(Shell &shell, int tries_left) {
    call(shell, "get_auth_state", Json::object(), [&shell, tries_left](const platform::shell::CommandResult &state) {
        if (state && state->value("isAuthenticated", false)) return quit(shell, 0);
        if (tries_left == 0) return quit(shell, 1);
        g_timeout_add(200, [](gpointer data) {
            auto *again = static_cast<std::function<void()> *>(data);
            (*again)();
            delete again;
            return G_SOURCE_REMOVE;
        }, new std::function<void()>([&shell, tries_left] { quit_once_signed_in(shell, tries_left - 1); }));
    });
}

}  // namespace

int main(int argc, char **argv) {
    if (!env("QUILLORY_FOOTPRINT_CA").empty()) platform::http::testing::set_extra_ca(env("QUILLORY_FOOTPRINT_CA"));
    app_main::RunHooks hooks;
    hooks.api_base_url = env("QUILLORY_FOOTPRINT_API_URL");
    hooks.open_url = [](const std::string &url) -> std::expected<void, std::string> {
        std::thread([url] { test_support::return_from_sign_in_page(url, "footprint-code"); }).detach();
        return {};
    };
    if (!env("QUILLORY_FOOTPRINT_SIGN_IN").empty()) {
        hooks.after_windows = [](Shell &shell) {
            call(shell, "init_auth", Json::object(), [&shell](const platform::shell::CommandResult &opened) {
                if (!opened) return quit(shell, 1);
                call(shell, "start_web_login", Json{{"redirectUri", "quillory://auth/callback"}},
                     [&shell](const platform::shell::CommandResult &started) {
                         if (!started || !started->is_string()) return quit(shell, 1);
                         // What the page would open in the browser.
                         std::thread([url = started->get<std::string>()] {
                             test_support::return_from_sign_in_page(url, "footprint-code");
                         }).detach();
                         quit_once_signed_in(shell, 300);
                     });
            });
        };
    }
    return app_main::run(argc, argv, hooks);
}
