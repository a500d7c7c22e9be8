#pragma once

#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"
#include "commands/window_placement.h"
#include "storage/config.h"
#include "storage/config_state.h"

#include <expected>
#include <optional>
#include <span>
#include <string>

namespace commands::settings {
class SettingsAppHandle;
}

// IPC entry points of the windows.
namespace commands::window {

// A monitor's work area from the shell's rectangle (negative sizes as 0).
WorkArea to_work_area(const platform::shell::Rect &r);
// The wall clock in milliseconds since the epoch, as saved positions keep it.
std::uint64_t now_epoch_ms();

// The label of the calling window: "dashboard" or "main".
platform::shell::CommandResult get_window_label(platform::shell::Invocation &call);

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

// ---- The pill's visibility, modes and preferences (window_pill.cpp) ----

// The centre of a window's outer frame (halves rounded down).
struct FrameCentre {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const FrameCentre &) const = default;
};
FrameCentre frame_centre(platform::shell::Position position, platform::shell::Size size);
// A surfaced pill is placed again when no work area holds its centre; an
// empty list (monitors unreadable or none) counts as off-screen.
bool off_every_work_area(FrameCentre centre, std::span<const WorkArea> areas);

// Brings the pill into view, above other windows, without taking the focus,
// and puts it back on a monitor when it is off every one. Callable from any
// thread: off the main thread the work is queued to it and this returns at
// once. Failures are logged.
void surface_widget_window(platform::shell::Shell &app);
// The same, only when the pill is not visible.
void surface_widget_window_if_hidden(platform::shell::Shell &app);

// The pill at its onboarding size: 480 x 580, centred on the primary
// monitor, listed in the taskbar, not above other windows.
platform::shell::CommandResult set_setup_mode(platform::shell::Invocation &call);

// Shows the pill when the settings want it shown while idle.
platform::shell::CommandResult show_widget_window(platform::shell::Invocation &call);
platform::shell::CommandResult hide_widget_window(platform::shell::Invocation &call);
// Shows a hidden pill for a notice, when the overlay is on at all.
platform::shell::CommandResult reveal_widget_for_notification(platform::shell::Invocation &call);

// The three pill preferences, saved through ConfigState::update. The plain
// functions run on the main thread; the preference commands call them too.
std::expected<void, std::string> set_overlay_visible(platform::shell::Shell &app, storage::ConfigState &config,
                                                     bool visible);
platform::shell::CommandResult set_overlay_visible(platform::shell::Invocation &call);
// Emits "lock-position-changed"; enabling moves the pill to the default spot
// of its monitor.
std::expected<void, std::string> set_lock_position(settings::SettingsAppHandle &app, storage::ConfigState &config,
                                                   bool enabled);
platform::shell::CommandResult set_lock_position(platform::shell::Invocation &call);
// Moves the pill to the default spot of the monitor it is on (a locked pill
// lives there).
void place_widget_at_default_spot(platform::shell::Shell &app);
platform::shell::CommandResult get_lock_position(platform::shell::Invocation &call);
// Refuses to switch following on in a Wayland session; touches no window.
std::expected<void, std::string> set_cursor_follow_enabled(storage::ConfigState &config, bool enabled);
platform::shell::CommandResult set_cursor_follow_enabled(platform::shell::Invocation &call);
platform::shell::CommandResult get_cursor_follow_enabled(platform::shell::Invocation &call);

// The interactive regions the pill's page draws (only from the pill).
platform::shell::CommandResult set_widget_cursor_zones(platform::shell::Invocation &call);
// Whether the user is dragging the pill; cursor follow waits meanwhile.
platform::shell::CommandResult set_widget_dragging(platform::shell::Invocation &call);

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
