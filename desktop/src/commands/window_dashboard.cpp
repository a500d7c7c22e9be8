// The dashboard window: shown, hidden and toggled by the page and the tray,
// created again when it is gone, and never closed by the user: a close
// request hides it, and the first one explains, once, that the program
// keeps running in the tray.
#include "commands/app.h"
#include "commands/window.h"
#include "commands/window_internal.h"
#include "platform/desktop/dialog.h"
#include "platform/log/log.h"
#include "storage/config_state.h"
#include "utils/push_to_talk.h"
#include "webview_policy/webview_policy.h"

#include <memory>

namespace commands::window {
namespace {

using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;

using detail::TARGET;
constexpr std::string_view DASHBOARD = "dashboard";

void show_and_focus(platform::shell::Window &dashboard) {
    dashboard.show();
    dashboard.focus();
    platform::log::info(TARGET, "Dashboard window shown");
}

platform::desktop::MessageDialog close_to_tray_notice() {
    platform::desktop::MessageDialog dialog;
    dialog.kind = platform::desktop::MessageDialog::Kind::info;
    dialog.title = "Quillory is still running";
    dialog.message =
            "Closing this window keeps Quillory running in the system tray, so your dictation shortcut and the "
            "floating pill stay available.\n\n"
            "To exit fully, use the tray icon's Quit. To hide the pill, turn off \"Show floating pill\" in Settings.";
    dialog.confirm_label = "Quit Quillory";
    dialog.cancel_label = "Keep running";
    return dialog;
}

}  // namespace

platform::shell::WindowDefinition dashboard_definition() {
    platform::shell::WindowDefinition definition;
    definition.label = std::string(DASHBOARD);
    definition.url = "index.html";
    definition.title = "Quillory";
    definition.width = 1024;
    definition.height = 700;
    definition.min_width = 800;
    definition.min_height = 600;
    definition.resizable = true;
    definition.decorations = true;
    definition.visible = true;
    definition.focus = true;
    definition.create = false;
    return definition;
}

std::expected<void, std::string> show_dashboard(platform::shell::Shell &app) {
    if (platform::shell::Window *dashboard = app.window(DASHBOARD)) {
        show_and_focus(*dashboard);
        return {};
    }
    auto created = app.create_window(dashboard_definition(), webview_policy::allowed, webview_policy::guard());
    if (!created) return std::unexpected(created.error());
    attach_dashboard_close_handler(app, **created);
    // Created visible; only the focus is asked for.
    (*created)->focus();
    platform::log::info(TARGET, "Dashboard window created and shown");
    return {};
}

std::expected<void, std::string> hide_dashboard(platform::shell::Shell &app) {
    platform::shell::Window *dashboard = app.window(DASHBOARD);
    if (!dashboard) return {};
    dashboard->hide();
    platform::log::info(TARGET, "Dashboard window hidden");
    return {};
}

std::expected<void, std::string> toggle_dashboard(platform::shell::Shell &app) {
    platform::shell::Window *dashboard = app.window(DASHBOARD);
    if (!dashboard) return show_dashboard(app);
    if (dashboard->is_visible()) {
        dashboard->hide();
        platform::log::info(TARGET, "Dashboard window hidden");
    } else {
        show_and_focus(*dashboard);
    }
    return {};
}

CommandResult show_dashboard(Invocation &call) { return platform::shell::answer(show_dashboard(*call.shell)); }
CommandResult hide_dashboard(Invocation &call) { return platform::shell::answer(hide_dashboard(*call.shell)); }
CommandResult toggle_dashboard(Invocation &call) { return platform::shell::answer(toggle_dashboard(*call.shell)); }

void attach_dashboard_close_handler(platform::shell::Shell &app, platform::shell::Window &dashboard) {
    platform::shell::Window *window = &dashboard;
    dashboard.set_close_requested_handler([&app, window]() {
        window->hide();
        platform::log::info(TARGET, "Dashboard window hidden (close intercepted)");
        // A shortcut capture left open on the settings page would keep
        // dictation paused while nobody sees the dashboard.
        if (utils::push_to_talk::IS_PAUSED.load()) {
            platform::log::info(TARGET,
                                "Dashboard hidden while hotkey listener paused (abandoned shortcut capture) — resuming");
            utils::push_to_talk::resume_listener();
        }
        maybe_show_close_to_tray_notice(app);
        return true;
    });
}

void maybe_show_close_to_tray_notice(platform::shell::Shell &app) {
    auto config = app.states().find<storage::ConfigState>();
    if (!config || config->snapshot().config.ui.dashboard_close_notice_shown) return;
    // Recorded before it is shown, so a second close while the dialog is
    // open does not open another one. Not the user's change: on the
    // recovery configuration it is kept for this run only.
    auto recorded = config->update_program_flag([](storage::config::Config &c) -> std::expected<void, std::string> {
        c.ui.dashboard_close_notice_shown = true;
        return {};
    });
    if (!recorded) platform::log::warn(TARGET, "Failed to persist dashboard-close notice flag: {}", recorded.error());

    // The answer comes on the main loop while the main thread goes on; no
    // thread waits for the user. A dialog still open when the program ends
    // is simply never answered.
    platform::desktop::show_message_dialog(close_to_tray_notice(), [&app](bool confirmed) {
        if (!confirmed) return;
        platform::log::info(TARGET, "User chose Quit from the close-to-tray notice");
        commands::app::quit_app_impl(app);
    });
}

}  // namespace commands::window
