// Cursor follow decisions over fake monitor lists, the sampling loop's
// gates, the save throttle, and the pill's cursor zones.
#include "utils/cursor_follow.h"
#include "utils/hover_watch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace cf = utils::cursor_follow;
namespace hw = utils::hover_watch;
using commands::window::Point;
using commands::window::WorkArea;

namespace {

// Left: 1920x1080 with a 32 px top panel; right: 2560x1440 at scale 2.
const std::vector<cf::MonitorInfo> TWO_MONITORS{
    {{0, 0, 1920, 1080}, {0, 32, 1920, 1048}, "left", 1.0},
    {{1920, 0, 2560, 1440}, {1920, 0, 2560, 1440}, "right", 2.0},
};

}  // namespace

TEST(CursorFollow, MonitorUnderCursorTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        cf::PointerPosition p;
        std::optional<WorkArea> expected;
    };
    const Case cases[] = {
        {{0, 0}, WorkArea{0, 32, 1920, 1048}},          // full bounds count, not the work area
        {{1919.9, 1079}, WorkArea{0, 32, 1920, 1048}},  // last pixel of the left monitor
        {{1920, 10}, WorkArea{1920, 0, 2560, 1440}},    // the right edge belongs to the next monitor
        {{100, 1080}, std::nullopt},                    // below the left monitor's bottom edge
        {{-1, 10}, std::nullopt},
        {{nan, 10}, std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(cf::monitor_under_cursor(TWO_MONITORS, c.p), c.expected) << c.p.x;
}

TEST(CursorFollow, RelativeAnchorAndTargetTable) {
    EXPECT_EQ(cf::relative_anchor({960, 540}, {0, 0, 1920, 1080}), std::make_pair(0.5, 0.5));
    EXPECT_EQ(cf::relative_anchor({-10, 5000}, {0, 0, 1920, 1080}), std::make_pair(0.0, 1.0));
    EXPECT_EQ(cf::relative_anchor({5, 5}, {0, 0, 0, 0}), std::make_pair(1.0, 1.0));

    struct Case {
        const char *name;
        WorkArea area;
        std::uint32_t w, h;
        double fx, fy;
        Point expected;
    };
    const Case cases[] = {
        {"middle", {1920, 0, 2560, 1440}, 220, 40, 0.5, 0.5, {1920 + 1280 - 110, 720 - 20}},
        {"lower right corner stays in the corner", {1920, 0, 2560, 1440}, 220, 40, 1.0, 1.0,
         {1920 + 2560 - 220, 1440 - 40}},
        {"upper left", {1920, 0, 2560, 1440}, 220, 40, 0.0, 0.0, {1920, 0}},
        {"wider than the area sticks to its left edge", {0, 0, 200, 1080}, 220, 40, 0.5, 0.5, {0, 520}},
        {"halves round away from zero", {0, 0, 3, 3}, 1, 1, 0.5, 0.5, {2, 2}},
    };
    for (const Case &c : cases) EXPECT_EQ(cf::target_top_left(c.area, c.w, c.h, c.fx, c.fy), c.expected) << c.name;
}

TEST(CursorFollow, PlanFollowTable) {
    const WorkArea left = TWO_MONITORS[0].work_area;
    const WorkArea right = TWO_MONITORS[1].work_area;
    const std::vector<cf::MonitorInfo> one{TWO_MONITORS[0]};
    const std::vector<cf::MonitorInfo> twins{TWO_MONITORS[0], {{1920, 0, 1920, 1080}, left, "twin", 1.0}};
    // A pill in the lower right corner of the left work area.
    const Point corner{1920 - 220, 32 + 1048 - 40};

    // Pointer on the pill's own monitor, or on none: nothing moves.
    EXPECT_FALSE(cf::plan_follow(TWO_MONITORS, {10, 10}, left, corner, 220, 40, false));
    EXPECT_FALSE(cf::plan_follow(one, {3000, 10}, left, corner, 220, 40, false));
    // Identical work areas count as the same monitor.
    EXPECT_FALSE(cf::plan_follow(twins, {2000, 10}, left, corner, 220, 40, false));

    // Following keeps the centre's relative place: near the lower right
    // corner again (centre at 1810/1920 and 1028/1048 of the left area).
    auto move = cf::plan_follow(TWO_MONITORS, {3000, 10}, left, corner, 220, 40, false);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->target, right);
    EXPECT_EQ(move->top_left, (Point{4223, 1393}));

    // Locked: the fixed spot of the target, with the target's scale factor.
    move = cf::plan_follow(TWO_MONITORS, {3000, 10}, left, corner, 220, 40, true);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->top_left, (Point{1920 + 1280 - 110, 1440 - 24 - 40}));
}

TEST(CursorFollow, SavesAtMostOncePerSecond) {
    cf::LAST_PERSIST_MS = 0;
    EXPECT_TRUE(cf::claim_persist_slot(1'700'000'000'000));
    EXPECT_FALSE(cf::claim_persist_slot(1'700'000'000'999));  // second move within the second: moved, not saved
    EXPECT_TRUE(cf::claim_persist_slot(1'700'000'001'000));
    EXPECT_FALSE(cf::claim_persist_slot(5));  // a clock that went back counts as no time passed
    EXPECT_EQ(cf::LAST_PERSIST_MS.load(), 1'700'000'001'000u);
}

TEST(CursorFollow, SamplingLoopGates) {
    struct State {
        bool dragging = false, busy = false, enabled = true, x11 = true, pointer = true;
    };
    struct Case {
        const char *name;
        State s;
        bool posted;
    };
    const Case cases[] = {
        {"everything allows it", {}, true},
        {"dragging", {.dragging = true}, false},
        {"a take or shortcut session", {.busy = true}, false},
        {"following and lock both off", {.enabled = false}, false},
        {"not X11", {.x11 = false}, false},
        {"pointer unreadable", {.pointer = false}, false},
    };
    for (const Case &c : cases) {
        int posts = 0;
        cf::LoopEnvironment env{
            .take_or_shortcut_active = [&] { return c.s.busy; },
            .following_enabled = [&] { return c.s.enabled; },
            .is_x11 = [&] { return c.s.x11; },
            .pointer_position = [&]() -> std::optional<cf::PointerPosition> {
                if (!c.s.pointer) return std::nullopt;
                return cf::PointerPosition{1, 2};
            },
            .post_tick = [&](cf::PointerPosition) { ++posts; },
        };
        cf::WIDGET_DRAGGING = c.s.dragging;
        EXPECT_EQ(cf::sample_once(env), c.posted) << c.name;
        EXPECT_EQ(posts, c.posted ? 1 : 0) << c.name;
    }
    cf::WIDGET_DRAGGING = false;
    EXPECT_FALSE(cf::start_cursor_follow_loop({}, /*wayland_session=*/true));
}

TEST(CursorZones, ReadsBothFormsWithReaderErrors) {
    using nlohmann::json;
    EXPECT_EQ(hw::read_cursor_zone(json::parse(R"({"x":1,"y":-2,"width":3.5,"height":4,"extra":true})")),
              (hw::CursorZone{1, -2, 3.5, 4, 0}));
    EXPECT_EQ(hw::read_cursor_zone(json::parse("[1,2,3,4]")), (hw::CursorZone{1, 2, 3, 4, 0}));
    EXPECT_EQ(hw::read_cursor_zone(json::parse("[1,2,3,4,5]")), (hw::CursorZone{1, 2, 3, 4, 5}));
    struct Case {
        const char *text;
        const char *error;
    };
    for (const Case c : {
             Case{R"({"y":1})", "missing field `x`"},
             {R"({"x":1,"y":1,"height":1})", "missing field `width`"},
             {R"({"x":"1","y":1,"width":1,"height":1})", "invalid type: string \"1\", expected f64"},
             {"[1,2,3]", "invalid length 3, expected struct CursorZone with 5 elements"},
             {"[1,2,3,4,5,6]", "invalid length 6, expected fewer elements in array"},
         }) {
        EXPECT_EQ(hw::read_cursor_zone(json::parse(c.text)).error(), c.error) << c.text;
    }
}

TEST(CursorZones, LimitsTable) {
    struct Case {
        hw::CursorZone zone;
        bool valid;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case c : {Case{{-2400, 2400, 0, 0, 0}, true},
                         {{0, 0, 1200, 1200, 600}, true},
                         {{2400.001, 0, 1, 1, 0}, false},
                         {{0, 0, -1, 1, 0}, false},
                         {{0, 0, 1, 1, 600.5}, false},
                         {{0, 0, 1, inf, 0}, false},
                         {{std::nan(""), 0, 1, 1, 0}, false}}) {
        EXPECT_EQ(hw::zones_valid({c.zone}), c.valid) << c.zone.x << " " << c.zone.width << " " << c.zone.radius;
    }
    EXPECT_TRUE(hw::zones_valid(std::vector<hw::CursorZone>(64)));
    EXPECT_FALSE(hw::zones_valid(std::vector<hw::CursorZone>(65)));
}

TEST(CursorZones, SetReplacesStoresAndSwitchesPointerInput) {
    int switches = 0;
    const hw::TakeAllPointerInput ok = [&]() -> std::expected<void, std::string> {
        ++switches;
        return {};
    };
    const std::vector<hw::CursorZone> two{{0, 0, 10, 10, 0}, {20, 0, 10, 10, 5}};

    // No input zones: the pill takes all pointer input and "absent" is stored.
    ASSERT_TRUE(hw::set_cursor_zones(ok, two, two, std::nullopt));
    EXPECT_EQ(switches, 1);
    EXPECT_EQ(hw::POINTER_ZONES.value, two);
    EXPECT_FALSE(hw::INPUT_ZONES.value.has_value());

    // An empty input list switches nothing and is stored as given; a later
    // call replaces all three lists.
    ASSERT_TRUE(hw::set_cursor_zones(ok, {two[0]}, std::nullopt, std::vector<hw::CursorZone>{}));
    EXPECT_EQ(switches, 1);
    EXPECT_EQ(hw::POINTER_ZONES.value.size(), 1u);
    EXPECT_FALSE(hw::HOVER_ZONES.value.has_value());
    ASSERT_TRUE(hw::INPUT_ZONES.value.has_value());
    EXPECT_TRUE(hw::INPUT_ZONES.value->empty());

    // 65 entries in any one list refuse the whole call; nothing changes.
    const auto before = hw::POINTER_ZONES.value;
    EXPECT_EQ(hw::set_cursor_zones(ok, two, std::vector<hw::CursorZone>(65), std::nullopt).error(),
              "Invalid widget interaction regions");
    EXPECT_EQ(hw::POINTER_ZONES.value, before);
    EXPECT_EQ(switches, 1);

    // The shell refusing the switch: its text, stores untouched.
    const hw::TakeAllPointerInput refused = []() -> std::expected<void, std::string> {
        return std::unexpected("window is gone");
    };
    EXPECT_EQ(hw::set_cursor_zones(refused, two, std::nullopt, std::nullopt).error(), "window is gone");
    EXPECT_EQ(hw::POINTER_ZONES.value, before);

    // A poisoned hover store keeps the pointer list just stored.
    hw::HOVER_ZONES.poisoned = true;
    EXPECT_EQ(hw::set_cursor_zones(ok, two, std::nullopt, std::vector<hw::CursorZone>{}).error(),
              "Widget hover unavailable");
    EXPECT_EQ(hw::POINTER_ZONES.value, two);
    hw::HOVER_ZONES.poisoned = false;
    hw::INPUT_ZONES.poisoned = true;
    EXPECT_EQ(hw::set_cursor_zones(ok, two, std::nullopt, std::vector<hw::CursorZone>{}).error(),
              "Widget input unavailable");
    hw::INPUT_ZONES.poisoned = false;
}
