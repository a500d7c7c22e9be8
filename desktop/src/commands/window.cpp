/*
 * Sizes, places and remembers the position of the widget window, labelled "main". Commands arrive
 * as an Invocation, look up the window through its shell and answer with JSON null or an error.
 * Saving stores the window's centre and its monitor in the config, and startup placement turns
 * such a record back into a top-left corner. Content resizes depend on one another through
 * LAST_BOTTOM_INSET_PHYS, which carries the inset of the last applied resize into the next
 * calculation.
 */
#include "commands/window.h"

#include "commands/window_internal.h"
#include "commands/window_resize.h"
#include "platform/log/log.h"
#include "platform/shell/main_thread.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

namespace commands::window {
namespace {

using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;

using detail::TARGET;

}  // namespace

// Negative sizes become 0 before the cast; otherwise a width of -1 would turn into 4294967295.
WorkArea to_work_area(const platform::shell::Rect &r) {
    return WorkArea{r.x, r.y, static_cast<std::uint32_t>(std::max(r.width, 0)),
                    static_cast<std::uint32_t>(std::max(r.height, 0))};
}

// A system clock set before 1970 yields 0, since a negative count would wrap to a huge unsigned
// value.
std::uint64_t now_epoch_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

CommandResult get_window_label(Invocation &call) { return call.window_label; }

// Acts on "main" whichever window makes the call, unlike resize_widget_to_content, which insists
// on being called from it.
CommandResult set_widget_mode(Invocation &call) {
    platform::shell::Window *pill = call.shell ? call.shell->window("main") : nullptr;
    if (!pill) return std::unexpected(Json("Window not found"));
    pill->set_size({static_cast<int>(DEFAULT_WIDGET_WIDTH), static_cast<int>(DEFAULT_WIDGET_HEIGHT)});
    pill->set_always_on_top(true);
    pill->set_skip_taskbar(true);
    platform::log::info(TARGET, "Window set to widget mode");
    return Json(nullptr);
}

// Works in two stages: content_size_in_pixels converts the requested size using the window's scale
// factor, then plan_content_resize works out the new size and corner from the current geometry.
// Arguments are read before the window is looked up, so a bad argument is reported first.
CommandResult resize_widget_to_content(Invocation &call) {
    if (call.window_label != "main")
        return std::unexpected(Json("resize_widget_to_content can only be called from the widget window"));
    auto width = platform::shell::arg<double>(call, "width");
    if (!width) return std::unexpected(width.error());
    auto height = platform::shell::arg<double>(call, "height");
    if (!height) return std::unexpected(height.error());
    auto inset = platform::shell::optional_arg<double>(call, "bottomInset");
    if (!inset) return std::unexpected(inset.error());
    platform::shell::Window *pill = call.shell ? call.shell->window(call.window_label) : nullptr;
    if (!pill) return std::unexpected(Json("Window not found"));

    auto wanted = content_size_in_pixels(*width, *height, *inset, pill->scale_factor());
    if (!wanted) return std::unexpected(Json(wanted.error()));
    const std::uint64_t old_inset = LAST_BOTTOM_INSET_PHYS.load();
    const platform::shell::Size size = pill->outer_size();
    const platform::shell::Position position = pill->outer_position();
    const auto current_width = static_cast<std::uint32_t>(std::max(size.width, 0));
    const auto current_height = static_cast<std::uint32_t>(std::max(size.height, 0));
    // Returning here leaves both the window and the stored inset as they were, so small
    // differences are still measured against the last resize that was applied.
    if (resize_is_negligible(*wanted, current_width, current_height, old_inset)) return Json(nullptr);
    // Stays empty when the window is on no known monitor; the plan is then made without a work
    // area.
    std::optional<WorkArea> area;
    if (auto monitor = pill->current_monitor()) area = to_work_area(monitor->work_area);
    auto plan = plan_content_resize(*wanted, Point{position.x, position.y}, current_width, current_height, old_inset,
                                    area);
    if (!plan) return Json(nullptr);
    // The planned size is unsigned 32-bit but the window takes int, so anything above 2147483647
    // is capped instead of turning negative.
    pill->set_size({static_cast<int>(std::min<std::uint32_t>(plan->size.width, std::numeric_limits<int>::max())),
                    static_cast<int>(std::min<std::uint32_t>(plan->size.height, std::numeric_limits<int>::max()))});
    pill->set_position({plan->top_left.x, plan->top_left.y});
    // Stored only once the plan has been applied, because the next call reads it as the inset
    // belonging to the window's current size.
    LAST_BOTTOM_INSET_PHYS.exchange(plan->size.bottom_inset);
    return Json(nullptr);
}

// Records the centre of the window, not its corner, so that the position still makes sense if the
// widget has another size when it is restored.
std::expected<void, std::string> save_widget_position(platform::shell::Window &window, storage::ConfigState &config) {
    if (window.label() != "main")
        return std::unexpected(std::string("save_widget_position can only be called from the widget window"));
    const platform::shell::Position position = window.outer_position();
    const platform::shell::Size size = window.outer_size();
    // The sum is done in 64 bits because position plus half the width can exceed int. At x 100 and
    // width 301 the centre is 100 + 150 = 250, the half being rounded down. Only the upper end
    // needs a cap: the added half is never negative, so the result cannot fall below the int32
    // range.
    const std::int64_t cx = std::min<std::int64_t>(
            std::int64_t{position.x} + std::max(size.width, 0) / 2, std::numeric_limits<std::int32_t>::max());
    const std::int64_t cy = std::min<std::int64_t>(
            std::int64_t{position.y} + std::max(size.height, 0) / 2, std::numeric_limits<std::int32_t>::max());
    if (!within_desktop_bounds(cx, cy))
        return std::unexpected(std::string("Widget position is outside the supported desktop bounds"));

    storage::config::WidgetPosition saved;
    saved.center_x = static_cast<std::int32_t>(cx);
    saved.center_y = static_cast<std::int32_t>(cy);
    // Without a monitor only the scale factor is recorded, taken from the window itself, and the
    // monitor fields are not filled in.
    if (auto monitor = window.current_monitor()) {
        const WorkArea area = to_work_area(monitor->work_area);
        saved.monitor_x = area.x;
        saved.monitor_y = area.y;
        saved.monitor_width = area.width;
        saved.monitor_height = area.height;
        if (!monitor->name.empty()) saved.monitor_name = monitor->name;
        saved.scale_factor = monitor->scale_factor;
    } else {
        saved.scale_factor = window.scale_factor();
    }
    saved.saved_at_ms = now_epoch_ms();
    return config.update([&saved](storage::config::Config &c) -> std::expected<void, std::string> {
        c.ui.widget_position = saved;
        return {};
    });
}

// Command form of the overload above. The config state is fetched first, so its absence is
// reported before a wrong calling window. The label is tested here as well, ahead of the window
// lookup.
CommandResult save_widget_position(Invocation &call) {
    auto config = platform::shell::state<storage::ConfigState>(call, "state");
    if (!config) return std::unexpected(config.error());
    if (call.window_label != "main")
        return std::unexpected(Json("save_widget_position can only be called from the widget window"));
    platform::shell::Window *window = call.shell ? call.shell->window(call.window_label) : nullptr;
    if (!window) return std::unexpected(Json("Window not found"));
    return platform::shell::answer(save_widget_position(*window, **config));
}

// Clears the stored position only; the window stays where it is.
std::expected<void, std::string> reset_widget_position(storage::ConfigState &config) {
    return config.update([](storage::config::Config &c) -> std::expected<void, std::string> {
        c.ui.widget_position.reset();
        return {};
    });
}

CommandResult reset_widget_position(Invocation &call) {
    auto config = platform::shell::state<storage::ConfigState>(call, "state");
    if (!config) return std::unexpected(config.error());
    return platform::shell::answer(reset_widget_position(**config));
}

// Tries the fixed spot on the primary monitor first when lock_position is set, then falls back to
// the saved position and the monitors now connected. Returns the corner it applied.
std::expected<Point, std::string> position_widget_for_startup(
        platform::shell::Shell &app, platform::shell::Window &window, const std::optional<storage::config::WidgetPosition> &saved,
        bool lock_position) {
    const platform::shell::Size size = window.outer_size();
    // A window that reports no usable size is placed as if it had the default dimensions, since a
    // width of 0 would throw off the corner calculation.
    const std::uint32_t width =
            size.width > 0 ? static_cast<std::uint32_t>(size.width) : DEFAULT_WIDGET_WIDTH;
    const std::uint32_t height =
            size.height > 0 ? static_cast<std::uint32_t>(size.height) : DEFAULT_WIDGET_HEIGHT;
    platform::shell::Shell *shell = &app;
    const std::optional<platform::shell::Monitor> primary = shell ? shell->primary_monitor() : std::nullopt;

    std::optional<Point> target;
    if (lock_position && primary)
        target = compute_fixed_top_left(to_work_area(primary->work_area), width, height, primary->scale_factor);
    // Reached when the position is not locked, when there is no primary monitor, or when the fixed
    // calculation gives no point.
    if (!target) {
        std::vector<WorkArea> areas;
        if (shell)
            for (const auto &monitor : shell->monitors()) areas.push_back(to_work_area(monitor.work_area));
        std::optional<WorkArea> fallback;
        if (primary) fallback = to_work_area(primary->work_area);
        std::optional<SavedPlacement> placement;
        if (saved) {
            placement = SavedPlacement{saved->center_x, saved->center_y, std::nullopt};
            // The monitor area is passed on only if all four values are present. These test
            // presence, not value, so a monitor at x 0, y 0 still counts.
            if (saved->monitor_x && saved->monitor_y && saved->monitor_width && saved->monitor_height)
                placement->monitor =
                        WorkArea{*saved->monitor_x, *saved->monitor_y, *saved->monitor_width, *saved->monitor_height};
        }
        target = resolve_widget_top_left(placement, width, height, areas, fallback);
    }
    // On this error the window has not been moved.
    if (!target) return std::unexpected(std::string("No monitor available for widget positioning"));
    window.set_position({target->x, target->y});
    return *target;
}

}  // namespace commands::window
