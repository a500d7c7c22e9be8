// The setup sequence the shell runs once when its event loop is ready, and
// the handlers of outside arrivals (second launches, deep links).
#pragma once

#include "auth/account_session.h"
#include "main/run.h"
#include "platform/desktop/single_instance.h"
#include "platform/shell/shell.h"

#include <memory>
#include <string>
#include <vector>

namespace app_main {

struct SetupInputs {
    std::vector<platform::shell::WindowDefinition> windows;
    std::string scheme;
    std::shared_ptr<auth::SharedAuthService> account;
    std::string api_base_url;
    std::vector<std::string> args;  // this process's argv
    RunHooks hooks;
};

inline constexpr const char *AUTOSTART_ARG = "--autostart";

std::expected<void, std::string> setup(platform::shell::Shell &app, const SetupInputs &inputs);

void notify_disk_full(platform::shell::Shell &app);
void surface_pill_fallback(platform::shell::Shell &app);

void on_second_instance(platform::shell::Shell &app, const std::string &scheme,
                        const platform::desktop::SecondLaunch &launch);
// A link on this launch's own command line, reported to on_deep_link once a
// page listens for what it leads to.
void on_launch_link(platform::shell::Shell &app, const std::string &scheme, const std::vector<std::string> &args);
// Opened links (a JSON array of URL texts): recording links ask for
// confirmation, the others go to the page as "deep-link://open".
void on_deep_link(platform::shell::Shell &app, const std::string &scheme, const std::string &payload);
void on_page_load(platform::shell::Shell &app, const std::string &label, bool started);
void on_run_event(platform::shell::Shell &app, platform::shell::RunEvent &event);

}  // namespace app_main
