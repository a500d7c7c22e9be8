#pragma once

#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"
#include "commands/window_placement.h"
#include "storage/config.h"
#include "storage/config_state.h"

#include <expected>
#include <optional>
#include <string>

// IPC entry points of the windows.
namespace commands::window {

// The label of the calling window: "dashboard" or "main".
platform::shell::CommandResult get_window_label(platform::shell::Invocation &call);

// Brings the pill into view without taking the focus (from any thread).
// Stand-in until the pill's placement is built: shows the window as it is.
void surface_widget_window(platform::shell::Shell &app);

// The pill at its floating size: 220 x 40, above other windows, out of the
// taskbar; its position stays.
platform::shell::CommandResult set_widget_mode(platform::shell::Invocation &call);

// Fits the pill to the logical size its page draws, keeping the visible
// content anchored.
platform::shell::CommandResult resize_widget_to_content(platform::shell::Invocation &call);

// Keeps where the pill is now (its centre and monitor) in the settings.
std::expected<void, std::string> save_widget_position(platform::shell::Window &window,
                                                      storage::ConfigState &config);
platform::shell::CommandResult save_widget_position(platform::shell::Invocation &call);

// Forgets the kept position; the pill moves at the next start.
std::expected<void, std::string> reset_widget_position(storage::ConfigState &config);
platform::shell::CommandResult reset_widget_position(platform::shell::Invocation &call);

// Places the pill at start-up: the default spot on the primary monitor when
// locked, else the saved position resolved against the monitors present.
// The shell is passed for its monitor list.
std::expected<Point, std::string> position_widget_for_startup(
        platform::shell::Shell &app, platform::shell::Window &window, const std::optional<storage::config::WidgetPosition> &saved,
        bool lock_position);

// ---- The dashboard and the close-to-tray notice (window_dashboard.cpp) ----

// The dashboard as show_dashboard creates it when the shell has none.
platform::shell::WindowDefinition dashboard_definition();
// Shows and focuses the dashboard, creating it again when it is gone.
std::expected<void, std::string> show_dashboard(platform::shell::Shell &app);
platform::shell::CommandResult show_dashboard(platform::shell::Invocation &call);
// Hides the dashboard; nothing to do when there is none.
std::expected<void, std::string> hide_dashboard(platform::shell::Shell &app);
platform::shell::CommandResult hide_dashboard(platform::shell::Invocation &call);
// Hides a visible dashboard, else shows and focuses it.
std::expected<void, std::string> toggle_dashboard(platform::shell::Shell &app);
platform::shell::CommandResult toggle_dashboard(platform::shell::Invocation &call);
// Turns a close request of the dashboard into a hide (the program lives in
// the tray), resumes a listener paused for a shortcut capture and offers
// the one-time notice.
void attach_dashboard_close_handler(platform::shell::Shell &app, platform::shell::Window &dashboard);
// The first time only: records that the notice was shown, then shows it
// without waiting; its answer is awaited on a thread of its own and "Quit
// Quillory" runs the quit sequence.
void maybe_show_close_to_tray_notice(platform::shell::Shell &app);

}  // namespace commands::window
