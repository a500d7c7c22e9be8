/*
 * Turns work areas, pill sizes and saved centres into top-left corners for the pill. Sums run in
 * 64 bits, so adding 32-bit coordinates and sizes cannot overflow; fit_axis then bounds the two
 * axes independently, and to_i32 saturates the result as the last step. No state is kept between
 * calls, so a result depends on the arguments alone.
 */
#include "commands/window_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace commands::window {

namespace {

constexpr std::int64_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr double MARGIN_LOGICAL = 12.0;

// A size of zero counts as one pixel, so fit_axis works with a non-empty window and extent.
std::int64_t at_least_one(std::uint32_t v) { return std::max<std::int64_t>(v, 1); }

// One axis of fitting a window of `size` into [origin, origin + extent):
// `wanted` clamped so the window stays inside, or the origin when it does
// not fit at all.
std::int64_t fit_axis(std::int64_t wanted, std::int64_t origin, std::int64_t extent, std::int64_t size) {
    // Must come before the clamp: std::clamp needs its lower bound not to exceed its upper one,
    // and a size of 300 in an extent of 200 would put the upper bound at origin - 100.
    if (size > extent) return origin;
    return std::clamp(wanted, origin, origin + extent - size);
}

Point clamp_centre_into(const WorkArea &m, std::int64_t cx, std::int64_t cy, std::uint32_t width,
                        std::uint32_t height) {
    const std::int64_t w = at_least_one(width);
    const std::int64_t h = at_least_one(height);
    // With an area from 0 to 1920, a centre of 1900 and a width of 220, the wanted left edge 1790
    // is pulled back to 1700.
    return {to_i32(fit_axis(cx - w / 2, m.x, at_least_one(m.width), w)),
            to_i32(fit_axis(cy - h / 2, m.y, at_least_one(m.height), h))};
}

}  // namespace

std::int32_t to_i32(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, I32_MIN, I32_MAX)); }

std::int32_t bottom_margin(double scale_factor) {
    // NaN would pass through std::max and the comparison below, and converting it to an integer is
    // undefined.
    if (std::isnan(scale_factor)) return 0;
    // Scale factors below 1 count as 1, so the margin is at least 12; a factor of 1.3 gives 15.6,
    // rounded to 16.
    const double m = std::round(std::max(scale_factor, 1.0) * MARGIN_LOGICAL);
    // Tested while still a double, because converting an out-of-range value is undefined; an
    // infinite scale factor ends here too.
    if (m >= static_cast<double>(I32_MAX)) return static_cast<std::int32_t>(I32_MAX);
    return static_cast<std::int32_t>(m);
}

Point compute_fixed_top_left(const WorkArea &area, std::uint32_t width, std::uint32_t height, double scale_factor) {
    const std::int64_t m = bottom_margin(scale_factor);
    const std::int64_t w = at_least_one(width);
    const std::int64_t h = at_least_one(height);
    // For a 1920x1040 area at the origin, a 220x40 pill and scale 1, x is 960 - 110 = 850 and y is
    // 1040 - 12 - 20 - 20 = 988, which leaves 12 pixels below the pill.
    const std::int64_t x = fit_axis(std::int64_t{area.x} + area.width / 2 - w / 2, area.x, at_least_one(area.width), w);
    // Both halves round down, so an odd-height pill reaches one pixel into
    // the margin.
    const std::int64_t y = fit_axis(std::int64_t{area.y} + area.height - m - std::int64_t{height} / 2 - h / 2, area.y,
                                    at_least_one(area.height), h);
    return {to_i32(x), to_i32(y)};
}

Point compute_resize_top_left(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                              std::uint32_t new_width, std::uint32_t new_height, std::uint32_t old_bottom_inset,
                              std::uint32_t new_bottom_inset, const std::optional<WorkArea> &area) {
    // Growing from 220 to 300 moves the left edge 40 to the left. The division truncates toward
    // zero, so a width change of one pixel leaves x alone.
    const std::int64_t nx = std::int64_t{x} + (std::int64_t{width} - std::int64_t{new_width}) / 2;
    // With y 900, height 40 and inset 10 the content ends at 930; a new height of 100 with inset
    // 20 gives 850, and 850 + 100 - 20 is 930 again.
    const std::int64_t ny = std::int64_t{y} + std::int64_t{height} - std::int64_t{old_bottom_inset} -
                            std::int64_t{new_height} + std::int64_t{new_bottom_inset};
    if (!area) return {to_i32(nx), to_i32(ny)};
    // The transparent inset may hang below the work area; the content may not.
    const std::int64_t h2 = std::max<std::int64_t>(std::min(std::int64_t{area->height} + new_bottom_inset, U32_MAX), 1);
    return {to_i32(fit_axis(nx, area->x, at_least_one(area->width), at_least_one(new_width))),
            to_i32(fit_axis(ny, area->y, h2, at_least_one(new_height)))};
}

// An area of zero width or height contains no point, and a point on the seam of two adjacent
// monitors belongs to one of them.
bool area_contains(const WorkArea &area, std::int64_t x, std::int64_t y) {
    return area.x <= x && x < std::int64_t{area.x} + area.width && area.y <= y &&
           y < std::int64_t{area.y} + area.height;
}

bool within_desktop_bounds(std::int64_t center_x, std::int64_t center_y) {
    return std::abs(center_x) <= MAX_DESKTOP_COORDINATE && std::abs(center_y) <= MAX_DESKTOP_COORDINATE;
}

std::optional<Point> resolve_widget_top_left(const std::optional<SavedPlacement> &saved, std::uint32_t width,
                                             std::uint32_t height, std::span<const WorkArea> areas,
                                             const std::optional<WorkArea> &fallback) {
    std::optional<WorkArea> f = fallback;
    if (!f && !areas.empty()) f = areas.front();
    if (saved && within_desktop_bounds(saved->center_x, saved->center_y)) {
        const WorkArea *target = nullptr;
        // Where areas overlap, as with mirrored monitors, the first in list order wins.
        for (const WorkArea &m : areas) {
            if (area_contains(m, saved->center_x, saved->center_y)) {
                target = &m;
                break;
            }
        }
        // Reached when the centre lies in none of the areas; the clamp then brings the pill back
        // inside the area it was saved with.
        if (!target && saved->monitor) {
            for (const WorkArea &m : areas) {
                if (m == *saved->monitor) {
                    target = &m;
                    break;
                }
            }
        }
        if (target) return clamp_centre_into(*target, saved->center_x, saved->center_y, width, height);
    }
    if (!f) return std::nullopt;
    // Half the extent added to a large origin can pass the 32-bit range, so the middle is capped
    // at its upper end.
    const std::int64_t cx = std::min(std::int64_t{f->x} + f->width / 2, I32_MAX);
    const std::int64_t cy = std::min(std::int64_t{f->y} + f->height / 2, I32_MAX);
    return clamp_centre_into(*f, cx, cy, width, height);
}

}  // namespace commands::window
