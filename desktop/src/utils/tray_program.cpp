/*
 * Connects the tray to the program's shell: the actions become calls to the window, quit and error
 * reporting code, and setup and removal both work on the one backend that program_backend returns.
 */
#include "commands/app.h"
#include "commands/window.h"
#include "observability/reports.h"
#include "platform/shell/main_thread.h"
#include "utils/tray_indicator.h"

namespace utils::tray {

IndicatorTrayBackend &program_backend() {
    // Never destroyed: the indicator library must not be torn down after
    // GTK during the process's own exit.
    static IndicatorTrayBackend *backend = new IndicatorTrayBackend();
    return *backend;
}

std::expected<void, std::string> setup_tray(platform::shell::Shell &app) {
    TrayActions actions;
    // The callbacks keep a reference to the shell, so it must outlive any event the icon can still
    // deliver.
    actions.show_dashboard = [&app]() { return commands::window::show_dashboard(app); };
    actions.quit = [&app]() { commands::app::quit_app_impl(app); };
    actions.capture_err = [](const std::string &message, const std::string &category,
                             const std::vector<std::pair<std::string, std::string>> &data) {
        observability::DataPairs extras;
        for (const auto &[key, value] : data) extras.emplace_back(key, value);
        observability::capture_err(message, category, extras);
    };
    return setup_tray(program_backend(), std::move(actions));
}

void remove_tray(platform::shell::Shell &) {
    if (platform::shell::is_main_thread()) {
        remove_tray(program_backend());
        return;
    }
    // Returns before the icon is gone, as the removal runs when the main thread gets to it. The
    // lambda captures nothing and so does not depend on the shell.
    platform::shell::post_to_main([]() { remove_tray(program_backend()); });
}

}  // namespace utils::tray
