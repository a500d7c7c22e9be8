// Fitting the pill to its content: accepted and refused bounds, scale
// conversion and the one-pixel dead band.
#include "commands/window_resize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace commands::window;

TEST(WindowResize, BoundsTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double w, h;
        std::optional<double> inset;
        double scale;
        std::expected<PhysicalContentSize, std::string> expected;
    };
    const Case cases[] = {
        {1200, 1200, 1200, 1.0, PhysicalContentSize{1200, 1200, 1200}},
        {1, 1, std::nullopt, 1.0, PhysicalContentSize{1, 1, 0}},
        {220, 40, 6, 1.25, PhysicalContentSize{275, 50, 8}},  // 7.5 rounds away from zero
        {1.2, 1, 0, 0.1, PhysicalContentSize{1, 1, 0}},       // never below one pixel
        {1200.5, 40, std::nullopt, 1.0,
         std::unexpected("Widget content size 1200.5x40 (bottom inset 0) is outside the supported bounds")},
        {0.4, 40, std::nullopt, 1.0,
         std::unexpected("Widget content size 0.4x40 (bottom inset 0) is outside the supported bounds")},
        {1300, 12.5, 0, 1.0,
         std::unexpected("Widget content size 1300x12.5 (bottom inset 0) is outside the supported bounds")},
        {220, 40, -1, 1.0,
         std::unexpected("Widget content size 220x40 (bottom inset -1) is outside the supported bounds")},
        {nan, 40, std::nullopt, 1.0, std::unexpected("Widget content size must be finite")},
        {220, 40, inf, 1.0, std::unexpected("Widget content size must be finite")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(content_size_in_pixels(c.w, c.h, c.inset, c.scale), c.expected) << c.w << "x" << c.h;
    }
}

TEST(WindowResize, DeadBandAndAnchoring) {
    const Point at{850, 1028};
    // One pixel on every measure: nothing changes.
    EXPECT_FALSE(plan_content_resize({221, 41, 1}, at, 220, 40, 0, std::nullopt));
    // Two pixels on any one of them applies the resize.
    for (const PhysicalContentSize wanted : {PhysicalContentSize{222, 40, 0}, {220, 42, 0}, {220, 40, 2}}) {
        EXPECT_TRUE(plan_content_resize(wanted, at, 220, 40, 0, std::nullopt)) << wanted.width << wanted.height;
    }
    // The old inset is the one the last resize applied: the content's bottom
    // edge stays put when the inset shrinks from 10 to 0.
    const auto plan = plan_content_resize({220, 40, 0}, {850, 500}, 220, 40, 10, WorkArea{0, 0, 1920, 1080});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->top_left, (Point{850, 490}));
}
