// The arithmetic of fitting the recording pill to the content its page
// draws: bounds of the logical size the page sends, its conversion to
// physical pixels, and whether a resize is worth doing.
#pragma once

#include "commands/window_placement.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace commands::window {

// The bottom inset (physical px) applied by the last successful resize; the
// old inset of the next one.
inline std::atomic<std::uint64_t> LAST_BOTTOM_INSET_PHYS{0};

inline constexpr double MAX_CONTENT_SIZE = 1200;

struct PhysicalContentSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bottom_inset = 0;
    bool operator==(const PhysicalContentSize &) const = default;
};

// Checks the logical size the page sent and converts it with the window's
// scale factor (rounding halves away from zero).
std::expected<PhysicalContentSize, std::string> content_size_in_pixels(double width, double height,
                                                                       std::optional<double> bottom_inset,
                                                                       double scale_factor);

// A resize within one pixel on all three measures changes nothing.
bool resize_is_negligible(const PhysicalContentSize &wanted, std::uint32_t current_width,
                          std::uint32_t current_height, std::uint64_t old_inset);

// The geometry to apply, or none when nothing changes.
struct ResizePlan {
    Point top_left;
    PhysicalContentSize size;
};
std::optional<ResizePlan> plan_content_resize(const PhysicalContentSize &wanted, Point position,
                                              std::uint32_t current_width, std::uint32_t current_height,
                                              std::uint64_t old_inset, const std::optional<WorkArea> &work_area);

}  // namespace commands::window
