// Where the recording pill sits: the default spot above the bottom of a work
// area, the anchoring that keeps its content still while it resizes, and a
// saved position resolved against the monitors present now. Everything is in
// physical pixels of the desktop's global coordinates; monitors are taken by
// their work areas in the order the shell lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace commands::window {

struct WorkArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WorkArea &) const = default;
};

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point &) const = default;
};

// The part of a saved widget position that placement reads.
struct SavedPlacement {
    std::int32_t center_x = 0;
    std::int32_t center_y = 0;
    // The work area that held the pill, when all four fields were saved.
    std::optional<WorkArea> monitor;
};

// Pill size assumed when the window's outer size cannot be read.
inline constexpr std::uint32_t DEFAULT_WIDGET_WIDTH = 220;
inline constexpr std::uint32_t DEFAULT_WIDGET_HEIGHT = 40;
// Centres farther from 0 than this on either axis are neither saved nor used.
inline constexpr std::int64_t MAX_DESKTOP_COORDINATE = 1'000'000;

// A 64-bit coordinate saturated into the 32-bit range windows use.
std::int32_t to_i32(std::int64_t v);

// The gap kept between the pill and the bottom of the work area, in
// physical pixels for the given scale factor.
std::int32_t bottom_margin(double scale_factor);

// The default spot: centred horizontally, a margin above the work area's
// bottom.
Point compute_fixed_top_left(const WorkArea &area, std::uint32_t width, std::uint32_t height, double scale_factor);

// The new top-left for a resize that keeps the horizontal centre and the
// bottom edge of the visible content (the window bottom minus its
// transparent inset) where they were. Inside a work area the content stays
// inside it; only the inset may hang below.
Point compute_resize_top_left(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                              std::uint32_t new_width, std::uint32_t new_height, std::uint32_t old_bottom_inset,
                              std::uint32_t new_bottom_inset, const std::optional<WorkArea> &area);

// A saved position resolved against the work areas present now: the first
// area holding the saved centre, else the area saved with it when it still
// exists exactly, else the middle of the fallback (the first area when no
// fallback is given). None when there is nowhere to go.
std::optional<Point> resolve_widget_top_left(const std::optional<SavedPlacement> &saved, std::uint32_t width,
                                             std::uint32_t height, std::span<const WorkArea> areas,
                                             const std::optional<WorkArea> &fallback);

// Left and top edges belong to the area, right and bottom edges do not.
bool area_contains(const WorkArea &area, std::int64_t x, std::int64_t y);

bool within_desktop_bounds(std::int64_t center_x, std::int64_t center_y);

}  // namespace commands::window
