// The recording pill's visibility, its two sizes, its three preferences
// (shown at all, locked to its default spot, following the pointer) and
// what its page reports about itself (interactive regions, dragging).
#include "commands/window.h"
#include "commands/settings_app.h"

#include "commands/window_internal.h"
#include "injection/linux.h"
#include "platform/log/log.h"
#include "platform/shell/main_thread.h"
#include "utils/cursor_follow.h"
#include "utils/hover_watch.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace commands::window {
namespace {

using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;
using platform::shell::Shell;

using detail::TARGET;
// Label the pill is looked up by in the shell; set_widget_cursor_zones also compares it with the
// label of the calling window.
constexpr const char *PILL = "main";

// Used twice in set_setup_mode, for the resize and for the centring arithmetic, so the two cannot
// drift apart. Signed, because the centring subtracts them from a monitor size that may be
// smaller.
constexpr int SETUP_WIDTH = 480;
constexpr int SETUP_HEIGHT = 580;

constexpr const char *WAYLAND_FOLLOW_REFUSAL =
        "Following the cursor is unavailable on Wayland. Use an X11 session to follow across monitors.";

// Null both when the call carries no shell and when the shell has no such window. Callers differ
// in what that means: set_setup_mode answers an error, hide_widget_window treats it as already
// done.
platform::shell::Window *pill_window(const Invocation &call) {
    return call.shell ? call.shell->window(PILL) : nullptr;
}

using settings::config_of;

// A list of zones under `key`; none when the argument is optional and
// absent or null.
std::expected<std::optional<std::vector<utils::hover_watch::CursorZone>>, Json> zones_arg(const Invocation &call,
                                                                                          std::string_view key,
                                                                                          bool required) {
    // Stays empty only on the optional path. The required path either returns an error or fills
    // it, which is what lets set_widget_cursor_zones dereference its required list without a
    // further check.
    std::optional<Json> value;
    if (required) {
        auto found = platform::shell::arg<Json>(call, key);
        if (!found) return std::unexpected(found.error());
        value = std::move(*found);
    } else {
        auto found = platform::shell::optional_arg<Json>(call, key);
        if (!found) return std::unexpected(found.error());
        value = std::move(*found);
    }
    if (!value) return std::nullopt;
    auto zones = utils::hover_watch::read_cursor_zones(*value);
    // A list that cannot be read is reported under the command and the argument key, so the page
    // can tell which of its three lists was refused.
    if (!zones) return std::unexpected(Json(platform::shell::invalid_args(call.command, key, zones.error())));
    return std::move(*zones);
}

// Does the work of both surface functions and must run on the main thread; they queue it there
// when called from elsewhere. Nothing is returned, so a missing window or a failed placement shows
// up only in the log.
void surface_on_main(Shell &app) {
    platform::shell::Window *pill = app.window(PILL);
    if (!pill) {
        platform::log::warn(TARGET, "surface_widget_window: 'main' window not found");
        return;
    }
    // Hiding first makes the window manager raise and map it afresh even
    // when it was already visible behind other windows.
    pill->hide();
    pill->show();
    // Setup mode switches this off, so it is set again at each surfacing. The size and the taskbar
    // entry are left as they are.
    pill->set_always_on_top(true);

    // The centre decides, not the whole frame: a pill hanging partly over an edge stays where it
    // is as long as its middle lies in some work area.
    const FrameCentre centre = frame_centre(pill->outer_position(), pill->outer_size());
    std::vector<WorkArea> areas;
    for (const auto &monitor : app.monitors()) areas.push_back(to_work_area(monitor.work_area));
    if (off_every_work_area(centre, areas)) {
        if (auto config = app.states().find<storage::ConfigState>()) {
            // One snapshot serves both values below, so the position and the lock flag come from
            // the same state of the settings.
            const storage::ConfigSnapshot snapshot = config->snapshot();
            auto placed = position_widget_for_startup(app, *pill, snapshot.config.ui.widget_position,
                                                      snapshot.config.ui.lock_position);
            if (placed)
                platform::log::warn(TARGET,
                                    "surface_widget_window: pill center ({}, {}) was off every monitor; "
                                    "re-anchored to ({}, {})",
                                    centre.x, centre.y, placed->x, placed->y);
            else
                platform::log::error(TARGET, "surface_widget_window: off-screen re-anchor failed: {}",
                                     placed.error());
        }
    }

    // Read again rather than reused, since the placement above may have moved the pill.
    const platform::shell::Position position = pill->outer_position();
    const platform::shell::Size size = pill->outer_size();
    platform::log::info(TARGET, "surface_widget_window: pill visible={} pos=({}, {}) size={}x{}", pill->is_visible(),
                        position.x, position.y, size.width, size.height);
}

}  // namespace

// A frame at (100, 50) of 220 x 40 has its centre at (210, 70); a width of 221 still adds 110.
// Negative sizes count as 0, which leaves the corner itself as the centre. The sums are 64-bit so
// that a position near the int limit cannot overflow.
FrameCentre frame_centre(platform::shell::Position position, platform::shell::Size size) {
    return FrameCentre{std::int64_t{position.x} + std::max(size.width, 0) / 2,
                       std::int64_t{position.y} + std::max(size.height, 0) / 2};
}

bool off_every_work_area(FrameCentre centre, std::span<const WorkArea> areas) {
    return std::ranges::none_of(areas, [&](const WorkArea &area) { return area_contains(area, centre.x, centre.y); });
}

void surface_widget_window(Shell &app) {
    if (platform::shell::is_main_thread())
        surface_on_main(app);
    else
        platform::shell::post_to_main([&app]() { surface_on_main(app); });
}

void surface_widget_window_if_hidden(Shell &app) {
    // Visibility is tested inside the task, on the main thread and at the moment it runs. Testing
    // it before queueing could act on a state that has changed by then.
    auto check = [&app]() {
        platform::shell::Window *pill = app.window(PILL);
        if (!pill || pill->is_visible()) return;
        surface_on_main(app);
    };
    if (platform::shell::is_main_thread())
        check();
    else
        platform::shell::post_to_main(check);
}

CommandResult set_setup_mode(Invocation &call) {
    platform::shell::Window *pill = pill_window(call);
    if (!pill) return std::unexpected(Json("Window not found"));
    // The resize comes first, but the centring below works from the constants and does not depend
    // on the window having taken its new size yet.
    pill->set_size({SETUP_WIDTH, SETUP_HEIGHT});
    // With no primary monitor the pill keeps its position; the size and the flags still change and
    // the command succeeds.
    if (auto primary = call.shell->primary_monitor()) {
        const platform::shell::Rect &area = primary->area;
        // Centred on the monitor's full area, not its work area. On 1920 x 1080 at (0, 0) this
        // gives (720, 250). A monitor 400 wide gives x = -40, so the overhang is shared by both
        // sides. The 64-bit sums are narrowed only at the end.
        pill->set_position({to_i32(std::int64_t{area.x} + (std::int64_t{area.width} - SETUP_WIDTH) / 2),
                            to_i32(std::int64_t{area.y} + (std::int64_t{area.height} - SETUP_HEIGHT) / 2)});
    }
    pill->set_always_on_top(false);
    pill->set_skip_taskbar(false);
    platform::log::info(TARGET, "Window set to setup mode");
    return Json(nullptr);
}

CommandResult show_widget_window(Invocation &call) {
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    const storage::ConfigSnapshot snapshot = (*config)->snapshot();
    // Both skipped cases answer null just as a shown pill does, so the page cannot tell them apart
    // from the result.
    if (!snapshot.config.ui.show_overlay) {
        platform::log::info(TARGET, "show_widget_window skipped (show_overlay is false)");
    } else if (snapshot.config.ui.auto_hide_overlay_when_idle) {
        platform::log::info(TARGET, "show_widget_window skipped (auto_hide_overlay_when_idle is true)");
    } else {
        platform::log::info(TARGET, "Widget window show requested by frontend");
        if (call.shell) surface_widget_window(*call.shell);
    }
    return Json(nullptr);
}

CommandResult hide_widget_window(Invocation &call) {
    platform::shell::Window *pill = pill_window(call);
    if (!pill) return Json(nullptr);
    pill->hide();
    platform::log::info(TARGET, "Widget window hidden");
    return Json(nullptr);
}

CommandResult reveal_widget_for_notification(Invocation &call) {
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    // The auto-hide preference is not consulted here, unlike in show_widget_window: a pill hidden
    // for being idle still appears for a notice.
    if ((*config)->snapshot().config.ui.show_overlay && call.shell) surface_widget_window_if_hidden(*call.shell);
    return Json(nullptr);
}

std::expected<void, std::string> set_overlay_visible(Shell &app, storage::ConfigState &config, bool visible) {
    bool auto_hide = false;
    auto saved = config.update([&](storage::config::Config &c) -> std::expected<void, std::string> {
        c.ui.show_overlay = visible;
        // Picked up inside the update, so the decision below rests on the same configuration the
        // new value was written to.
        auto_hide = c.ui.auto_hide_overlay_when_idle;
        return {};
    });
    // A failed save leaves the window untouched, so the pill does not show a preference that was
    // not kept.
    if (!saved) return saved;
    // Switching the overlay on while auto-hide is set takes the other branch and hides the pill,
    // as does switching it off.
    if (visible && !auto_hide) {
        surface_widget_window(app);
    } else if (platform::shell::Window *pill = app.window(PILL)) {
        pill->hide();
    }
    return {};
}

CommandResult set_overlay_visible(Invocation &call) {
    auto visible = platform::shell::arg<bool>(call, "visible");
    if (!visible) return std::unexpected(visible.error());
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    if (!call.shell) return std::unexpected(Json("Window not found"));
    return platform::shell::answer(set_overlay_visible(*call.shell, **config, *visible));
}

std::expected<void, std::string> set_lock_position(settings::SettingsAppHandle &app, storage::ConfigState &config,
                                                   bool enabled) {
    auto saved = config.update([enabled](storage::config::Config &c) -> std::expected<void, std::string> {
        c.ui.lock_position = enabled;
        return {};
    });
    // Saved first: on failure no event goes out and nothing moves. The result of the emit is
    // dropped, so a failed event neither undoes the saved value nor stops the move.
    if (!saved) return saved;
    (void)app.emit("lock-position-changed", Json(enabled));
    // Unlocking leaves the pill where it stands.
    if (enabled) app.place_locked_pill();
    return {};
}

// Does nothing when the pill is missing or its monitor cannot be determined; the caller is not
// told.
void place_widget_at_default_spot(Shell &app) {
    platform::shell::Window *pill = app.window(PILL);
    if (!pill) return;
    const std::optional<platform::shell::Monitor> monitor = pill->current_monitor();
    if (!monitor) return;
    const platform::shell::Size size = pill->outer_size();
    // A frame that reports no positive size falls back to the default dimension, each one
    // separately. This also keeps a negative value from turning into a huge unsigned one.
    const std::uint32_t width = size.width > 0 ? static_cast<std::uint32_t>(size.width) : DEFAULT_WIDGET_WIDTH;
    const std::uint32_t height = size.height > 0 ? static_cast<std::uint32_t>(size.height) : DEFAULT_WIDGET_HEIGHT;
    const Point spot = compute_fixed_top_left(to_work_area(monitor->work_area), width, height, monitor->scale_factor);
    pill->set_position({spot.x, spot.y});
}

CommandResult set_lock_position(Invocation &call) {
    auto enabled = platform::shell::arg<bool>(call, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    if (!call.shell) return std::unexpected(Json("Window not found"));
    return platform::shell::answer(set_lock_position(*settings::app_handle_of(call.shell), **config, *enabled));
}

CommandResult get_lock_position(Invocation &call) {
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    return Json((*config)->snapshot().config.ui.lock_position);
}

std::expected<void, std::string> set_cursor_follow_enabled(storage::ConfigState &config, bool enabled) {
    // Only switching on is refused, and before the update, so the stored value stays as it was.
    // Switching off works in any session.
    if (enabled && injection::linux::detect_display_server() == injection::linux::DisplayServer::wayland)
        return std::unexpected(std::string(WAYLAND_FOLLOW_REFUSAL));
    // The cursor-follow thread reads the setting at its next tick.
    return config.update([enabled](storage::config::Config &c) -> std::expected<void, std::string> {
        c.ui.follow_cursor_to_monitor = enabled;
        return {};
    });
}

CommandResult set_cursor_follow_enabled(Invocation &call) {
    auto enabled = platform::shell::arg<bool>(call, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    return platform::shell::answer(set_cursor_follow_enabled(**config, *enabled));
}

CommandResult get_cursor_follow_enabled(Invocation &call) {
    auto config = config_of(call);
    if (!config) return std::unexpected(config.error());
    // The stored preference as it is; the display server is not asked here.
    return Json((*config)->snapshot().config.ui.follow_cursor_to_monitor);
}

CommandResult set_widget_cursor_zones(Invocation &call) {
    // All three lists are read before anything is handed on, so one malformed list leaves the
    // regions already in force unchanged.
    auto zones = zones_arg(call, "zones", true);
    if (!zones) return std::unexpected(zones.error());
    auto hover_zones = zones_arg(call, "hoverZones", false);
    if (!hover_zones) return std::unexpected(hover_zones.error());
    auto input_zones = zones_arg(call, "inputZones", false);
    if (!input_zones) return std::unexpected(input_zones.error());
    // The label is checked before the lookup: a call from another window is refused even though
    // the pill exists.
    platform::shell::Window *pill = call.window_label == PILL ? pill_window(call) : nullptr;
    if (!pill) return std::unexpected(Json("Widget interaction regions require the widget window"));
    // Handed to set_cursor_zones rather than called here. It makes the pill receive pointer events
    // over its whole surface and always reports success.
    auto take_all_pointer_input = [pill]() -> std::expected<void, std::string> {
        pill->set_ignore_cursor_events(false);
        return {};
    };
    // The required list is unwrapped twice, from the expected and from the optional. The other two
    // stay optional, so a list the page left out arrives as absent.
    return platform::shell::answer(utils::hover_watch::set_cursor_zones(take_all_pointer_input, std::move(**zones),
                                                          std::move(*hover_zones), std::move(*input_zones)));
}

CommandResult set_widget_dragging(Invocation &call) {
    auto dragging = platform::shell::arg<bool>(call, "dragging");
    if (!dragging) return std::unexpected(dragging.error());
    // Atomic because the cursor-follow thread reads the settings and this flag apart from the
    // thread running the command.
    utils::cursor_follow::WIDGET_DRAGGING.store(*dragging, std::memory_order_seq_cst);
    return Json(nullptr);
}

}  // namespace commands::window
