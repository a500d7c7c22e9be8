// Placement arithmetic of the recording pill over fake monitor lists: the
// default spot, containment at the edges, resize anchoring and saved
// positions on monitors that are gone.
#include "commands/window_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace commands::window;

namespace {
// Fields are x, y, width, height. The two areas share the boundary x = 1920, so the tables can
// tell which monitor a coordinate on that boundary belongs to.
const WorkArea FULL_HD{0, 0, 1920, 1080};
const WorkArea RIGHT{1920, 0, 2560, 1400};
}  // namespace

// The expected margin is 12 pixels times the scale, rounded to the nearest whole pixel, and never
// less than 12: 0.5 still gives 12, and 1.0417 gives 12.5004, so 13. NaN gives 0 and infinity the
// 32-bit maximum, which pins the conversion to an integer for values that have none.
TEST(WindowPlacement, MarginFollowsScaleFactor) {
    struct Case {
        double scale;
        std::int32_t margin;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first element names Case because the braced list takes its element type from it.
    for (const Case c : {Case{0.5, 12}, {1.0, 12}, {1.25, 15}, {1.5, 18}, {2.0, 24}, {1.0417, 13}, {nan, 0},
                         {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max()}}) {
        EXPECT_EQ(bottom_margin(c.scale), c.margin) << c.scale;
    }
}

// The pill is centred across the area and sits one margin above its bottom: (1920 - 220) / 2 = 850
// and 1080 - 12 - 40 = 1028. Where it doesn't fit, the area's left or top edge wins, so a 40 high
// pill in a 30 high area at y = 50 lands on 50, not 28.
TEST(WindowPlacement, DefaultPlacementTable) {
    struct Case {
        const char *name;
        WorkArea area;
        std::uint32_t w, h;
        double scale;
        Point expected;
    };
    // Halves are whole numbers, which decides the odd sizes. A height of 41 has the half 20, taken
    // off twice, so the top stays at 1028 and the bottom reaches 1069, one pixel into the margin.
    const Case cases[] = {
        {"even height", FULL_HD, 220, 40, 1.0, {850, 1028}},
        {"odd height reaches one pixel into the margin", FULL_HD, 220, 41, 1.0, {850, 1028}},
        {"scale 2 doubles the margin", FULL_HD, 220, 40, 2.0, {850, 1016}},
        {"offset work area below a top panel", {0, 32, 1920, 1048}, 220, 40, 1.0, {850, 1028}},
        {"second monitor", RIGHT, 220, 40, 1.0, {1920 + 1280 - 110, 1400 - 12 - 40}},
        {"negative origin", {-1280, -200, 1280, 1024}, 220, 40, 1.0, {-1280 + 640 - 110, -200 + 1024 - 52}},
        {"wider than the area sticks to its left edge", {100, 0, 200, 1080}, 220, 40, 1.0, {100, 1028}},
        {"taller than the area sticks to its top edge", {0, 50, 1920, 30}, 220, 40, 1.0, {850, 50}},
        {"margin larger than the area is clamped to the top", {0, 0, 1920, 50}, 220, 40, 1.0, {850, 0}},
        {"zero size counts as one pixel", FULL_HD, 0, 0, 1.0, {960, 1068}},
        {"empty work area", {10, 20, 0, 0}, 220, 40, 1.0, {10, 20}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(compute_fixed_top_left(c.area, c.w, c.h, c.scale), c.expected) << c.name;
    }
}

// A resize keeps the horizontal middle and the bottom of the content, which is the window's bottom
// less its inset. With height 40 to 60 and inset 0 to 20 at y = 1040, the content bottom stays at
// 1080 and the new top is 1080 + 20 - 60 = 1040.
TEST(WindowPlacement, ResizeAnchoringTable) {
    struct Case {
        const char *name;
        Point at;
        std::uint32_t w, h, nw, nh, old_inset, new_inset;
        // Without an area the result is not clamped. With one, the content must stay inside while
        // the inset may hang below the bottom edge.
        std::optional<WorkArea> area;
        Point expected;
    };
    // Half the width difference is cut toward zero both ways: 220 to 223 moves left by 1 and 223
    // to 220 moves right by 1, so growing and shrinking again does not make the pill drift.
    const Case cases[] = {
        {"no change", {850, 1028}, 220, 40, 220, 40, 0, 0, FULL_HD, {850, 1028}},
        {"inset grows by 10 at the same height: moves down 10", {850, 500}, 220, 40, 220, 40, 0, 10, FULL_HD,
         {850, 510}},
        {"width grows by 20: moves left 10", {850, 500}, 220, 40, 240, 40, 0, 0, FULL_HD, {840, 500}},
        {"odd width difference rounds toward zero", {850, 500}, 220, 40, 223, 40, 0, 0, std::nullopt, {849, 500}},
        {"shrinking odd width rounds toward zero", {850, 500}, 223, 40, 220, 40, 0, 0, std::nullopt, {851, 500}},
        {"taller content grows upward", {850, 500}, 220, 40, 220, 100, 0, 0, FULL_HD, {850, 440}},
        {"near the bottom the inset may hang below", {850, 1040}, 220, 40, 220, 60, 0, 20, FULL_HD, {850, 1040}},
        {"content never leaves the area", {850, 1060}, 220, 40, 220, 60, 0, 20, FULL_HD, {850, 1040}},
        {"left edge", {-50, 500}, 220, 40, 220, 40, 0, 0, FULL_HD, {0, 500}},
        {"right edge", {1800, 500}, 220, 40, 220, 40, 0, 0, FULL_HD, {1700, 500}},
        {"top edge", {850, -30}, 220, 40, 220, 40, 0, 0, FULL_HD, {850, 0}},
        {"wider than the area", {850, 500}, 220, 40, 300, 40, 0, 0, WorkArea{0, 0, 200, 1080}, {0, 500}},
        {"no work area: not clamped", {-50, 1070}, 220, 40, 220, 40, 0, 0, std::nullopt, {-50, 1070}},
        {"no work area: saturates", {std::numeric_limits<std::int32_t>::max(), 0}, 0, 40, 0, 40, 0, 0, std::nullopt,
         {std::numeric_limits<std::int32_t>::max(), 0}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(compute_resize_top_left(c.at.x, c.at.y, c.w, c.h, c.nw, c.nh, c.old_inset, c.new_inset, c.area),
                  c.expected)
            << c.name;
    }
}

// A saved position is the pill's centre, not its corner. The monitor containing it is used first,
// then a listed area equal to the saved one, then the fallback, then the first listed area. Areas
// include their left edge but not their bottom edge.
TEST(WindowPlacement, ResolveSavedPositionTable) {
    const std::vector<WorkArea> two{FULL_HD, RIGHT};
    // The extra 100 pixels show which area was used: a centre at y = 1075 gives a top of 1040 when
    // clamped to the first, but would stay at 1055 in the second.
    const std::vector<WorkArea> overlapping{{0, 0, 1920, 1080}, {0, 0, 1920, 1080 + 100}};
    struct Case {
        const char *name;
        std::optional<SavedPlacement> saved;
        std::vector<WorkArea> areas;
        std::optional<WorkArea> fallback;
        // Empty only when there is neither a listed area nor a fallback.
        std::optional<Point> expected;
    };
    const Case cases[] = {
        {"no saved position: middle of the fallback", std::nullopt, two, RIGHT, Point{1920 + 1280 - 110, 700 - 20}},
        {"no fallback: the first listed area serves", std::nullopt, two, std::nullopt, Point{960 - 110, 540 - 20}},
        {"no monitors at all", std::nullopt, {}, std::nullopt, std::nullopt},
        {"saved centre on a monitor", SavedPlacement{2500, 300}, two, FULL_HD, Point{2500 - 110, 300 - 20}},
        {"left edge belongs to the monitor", SavedPlacement{1920, 300}, two, FULL_HD, Point{1920, 280}},
        {"a pixel left of the boundary is still the first", SavedPlacement{1919, 300}, two, FULL_HD,
         Point{1920 - 220, 280}},
        {"bottom edge is outside: fallback", SavedPlacement{100, 1080}, {FULL_HD}, FULL_HD, Point{850, 520}},
        {"near an edge the pill is pulled inside", SavedPlacement{5, 1075}, two, FULL_HD, Point{0, 1040}},
        {"first of two containing areas wins", SavedPlacement{100, 1075}, overlapping, std::nullopt,
         Point{0, 1040}},
        {"beyond the desktop bounds: ignored", SavedPlacement{1'000'001, 0}, two, FULL_HD, Point{850, 520}},
        {"exactly at the bound: used", SavedPlacement{-1'000'000, 0, WorkArea{-1'000'200, -500, 400, 1000}},
         {WorkArea{-1'000'200, -500, 400, 1000}}, std::nullopt, Point{-1'000'000 - 110, -20}},
        {"vanished monitor: centred in the fallback", SavedPlacement{5000, 300, WorkArea{4480, 0, 1920, 1080}}, two,
         FULL_HD, Point{850, 520}},
        {"centre off every area but its saved area still exists: clamped into it",
         SavedPlacement{1919 + 2560 + 50, 300, RIGHT}, two, FULL_HD, Point{1920 + 2560 - 220, 280}},
        {"saved area differs by a pixel: not the same monitor",
         SavedPlacement{5000, 300, WorkArea{1920, 0, 2560, 1401}}, two, FULL_HD, Point{850, 520}},
        {"pill larger than the target area sticks to its corner", SavedPlacement{10, 10}, {WorkArea{0, 0, 100, 20}},
         std::nullopt, Point{0, 0}},
    };
    for (const Case &c : cases) {
        // The size is the same for each row, so a centre becomes a corner by taking off 110 and 20
        // before clamping.
        EXPECT_EQ(resolve_widget_top_left(c.saved, 220, 40, c.areas, c.fallback), c.expected) << c.name;
    }
}

TEST(WindowPlacement, FallbackCentreIsLimitedTo32Bits) {
    // The middle is 2,000,000,000 + 2,000,000,000, beyond a signed 32-bit value, though the origin
    // and the unsigned width each fit their own type.
    const WorkArea far{2'000'000'000, 0, 4'000'000'000u, 100};
    const auto at = resolve_widget_top_left(std::nullopt, 220, 40, {}, far);
    // Stops the test here on an empty result, since the next line dereferences it.
    ASSERT_TRUE(at);
    // The centre is limited first and the half width taken off afterwards, hence the maximum less
    // 110.
    EXPECT_EQ(at->x, std::numeric_limits<std::int32_t>::max() - 110);
}
