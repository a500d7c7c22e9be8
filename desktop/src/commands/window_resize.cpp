/*
 * Converts the size a page asks for into physical pixels and turns it into a window geometry.
 * content_size_in_pixels rejects bad sizes before converting them; plan_content_resize then drops
 * changes too small to matter and leaves the position to compute_resize_top_left. The old inset is
 * passed in by the caller, and nothing here reads or updates the stored one.
 */
#include "commands/window_resize.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace commands::window {

namespace {

constexpr double U32_MAX_AS_DOUBLE = std::numeric_limits<std::uint32_t>::max();

// Shortest decimal form: 1300 as "1300", 12.5 as "12.5".
std::string shortest(double v) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

std::uint32_t to_pixels(double logical, double scale, double lowest) {
    const double r = std::round(logical * scale);
    // The scale factor is not checked by the caller, and a NaN would pass through std::clamp into
    // an undefined conversion.
    if (std::isnan(r)) return static_cast<std::uint32_t>(lowest);
    return static_cast<std::uint32_t>(std::clamp(r, lowest, U32_MAX_AS_DOUBLE));
}

// Subtracts the smaller from the larger, since an unsigned difference below zero would wrap to a
// huge number.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::expected<PhysicalContentSize, std::string> content_size_in_pixels(double width, double height,
                                                                       std::optional<double> bottom_inset,
                                                                       double scale_factor) {
    const double inset = bottom_inset.value_or(0.0);
    // Has to precede the range test, where every comparison with NaN is false and would let it
    // through.
    if (!std::isfinite(width) || !std::isfinite(height) || !std::isfinite(inset)) {
        return std::unexpected("Widget content size must be finite");
    }
    if (width < 1 || width > MAX_CONTENT_SIZE || height < 1 || height > MAX_CONTENT_SIZE || inset < 0 ||
        inset > MAX_CONTENT_SIZE) {
        return std::unexpected("Widget content size " + shortest(width) + "x" + shortest(height) + " (bottom inset " +
                               shortest(inset) + ") is outside the supported bounds");
    }
    return PhysicalContentSize{to_pixels(width, scale_factor, 1), to_pixels(height, scale_factor, 1),
                               to_pixels(inset, scale_factor, 0)};
}

bool resize_is_negligible(const PhysicalContentSize &wanted, std::uint32_t current_width,
                          std::uint32_t current_height, std::uint64_t old_inset) {
    // The inset counts even at an unchanged size, because it moves the bottom edge of the visible
    // content.
    return distance(wanted.width, current_width) <= 1 && distance(wanted.height, current_height) <= 1 &&
           distance(wanted.bottom_inset, old_inset) <= 1;
}

std::optional<ResizePlan> plan_content_resize(const PhysicalContentSize &wanted, Point position,
                                              std::uint32_t current_width, std::uint32_t current_height,
                                              std::uint64_t old_inset, const std::optional<WorkArea> &work_area) {
    if (resize_is_negligible(wanted, current_width, current_height, old_inset)) return std::nullopt;
    // Caps the 64-bit inset before narrowing, which would otherwise keep just its low 32 bits.
    const auto old32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(old_inset, U32_MAX_AS_DOUBLE));
    return ResizePlan{compute_resize_top_left(position.x, position.y, current_width, current_height, wanted.width,
                                              wanted.height, old32, wanted.bottom_inset, work_area),
                      wanted};
}

}  // namespace commands::window
