// The pill commands' decisions that need no display: when a surfaced pill
// is put back on a monitor, which session may follow the cursor, and what the
// settings and zone commands answer before any window is touched. Settings
// are saved to a real "config.json" in a private XDG folder.
#include "commands/window.h"
#include "injection/linux.h"
#include "storage/config.h"
#include "storage/config_state.h"
#include "support/scratch.h"
#include "utils/cursor_follow.h"
#include "utils/hover_watch.h"

#include "support/env_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using test_support::EnvGuard;

namespace cw = commands::window;
using platform::shell::Invocation;
using platform::shell::Json;

// Sets (or unsets, for none) an environment variable for one scope.
TEST(PillSurfacing, OffScreenDecisionTable) {
    const std::vector<cw::WorkArea> two{{0, 0, 1920, 1040}, {1920, 0, 1280, 1024}};
    struct Case {
        const char *what;
        platform::shell::Position position;
        platform::shell::Size size;
        std::vector<cw::WorkArea> areas;
        bool off;
    };
    const Case cases[] = {
            {"inside the first", {850, 1000}, {220, 40}, two, false},
            {"inside the second", {2000, 500}, {220, 40}, two, false},
            // The centre decides: a pill half over the edge stays.
            {"centre on the left edge", {-110, 100}, {220, 40}, two, false},
            {"centre on the right edge of the last", {3200 - 110, 100}, {220, 40}, two, true},
            {"centre on the bottom edge", {100, 1040 - 20}, {220, 40}, two, true},
            {"below every monitor", {100, 5000}, {220, 40}, two, true},
            {"left of every monitor", {-400, 100}, {220, 40}, two, true},
            {"no monitors listed", {100, 100}, {220, 40}, {}, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cw::off_every_work_area(cw::frame_centre(c.position, c.size), c.areas), c.off) << c.what;
    // Halves round down.
    EXPECT_EQ(cw::frame_centre({1, 1}, {221, 41}), (cw::FrameCentre{111, 21}));
    // A size the shell could not read counts as 0.
    EXPECT_EQ(cw::frame_centre({5, 5}, {-1, -1}), (cw::FrameCentre{5, 5}));
}

TEST(PillSurfacing, DisplayServerFromTheEnvironment) {
    using injection::linux::DisplayServer;
    struct Case {
        std::optional<std::string> session;
        std::optional<std::string> wayland_display;
        DisplayServer expected;
    };
    const Case cases[] = {
            {"x11", "wayland-0", DisplayServer::x11},
            {"X11", std::nullopt, DisplayServer::x11},
            {"Wayland", std::nullopt, DisplayServer::wayland},
            {"tty", "wayland-0", DisplayServer::wayland},
            {"tty", std::nullopt, DisplayServer::x11},
            {std::nullopt, "wayland-0", DisplayServer::wayland},
            {std::nullopt, std::nullopt, DisplayServer::x11},
    };
    for (const Case &c : cases) {
        EnvGuard session("XDG_SESSION_TYPE", c.session);
        EnvGuard display("WAYLAND_DISPLAY", c.wayland_display);
        EXPECT_EQ(injection::linux::detect_display_server(), c.expected)
                << c.session.value_or("(unset)") << " / " << c.wayland_display.value_or("(unset)");
    }
}

class PillCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = storage::config::Config::load();
        ASSERT_TRUE(loaded) << loaded.error();
        config_ = std::make_shared<storage::ConfigState>(std::move(*loaded));
        states_.manage(config_);
    }

    Invocation call(std::string command, Json body, std::string label = "dashboard") {
        Invocation c;
        c.command = std::move(command);
        c.body = std::move(body);
        c.window_label = std::move(label);
        c.states = &states_;
        return c;
    }

    Json stored_ui() {
        std::ifstream in(sandbox_.config() / "quillory" / "config.json");
        return Json::parse(in, nullptr, false)["ui"];
    }

    test_support::XdgSandbox sandbox_;
    platform::shell::StateStore states_;
    std::shared_ptr<storage::ConfigState> config_;
};

TEST_F(PillCommands, CursorFollowIsRefusedOnWaylandOnlyWhenSwitchingOn) {
    EnvGuard session("XDG_SESSION_TYPE", "wayland");
    auto on = call("set_cursor_follow_enabled", {{"enabled", false}});
    ASSERT_TRUE(cw::set_cursor_follow_enabled(on).has_value());
    EXPECT_FALSE(stored_ui()["follow_cursor_to_monitor"].get<bool>());

    auto refused = call("set_cursor_follow_enabled", {{"enabled", true}});
    EXPECT_EQ(cw::set_cursor_follow_enabled(refused).error(),
              "Following the cursor is unavailable on Wayland. Use an X11 session to follow across monitors.");
    EXPECT_FALSE(stored_ui()["follow_cursor_to_monitor"].get<bool>());
    auto read = call("get_cursor_follow_enabled", Json::object());
    EXPECT_EQ(cw::get_cursor_follow_enabled(read).value(), false);

    EnvGuard x11("XDG_SESSION_TYPE", "x11");
    ASSERT_TRUE(cw::set_cursor_follow_enabled(refused).has_value());
    EXPECT_TRUE(stored_ui()["follow_cursor_to_monitor"].get<bool>());
    EXPECT_EQ(cw::get_cursor_follow_enabled(read).value(), true);
}

TEST_F(PillCommands, SettingsCommandsDecodeTheirArgumentsFirst) {
    struct Case {
        const char *command;
        Json body;
        std::string expected;
    };
    const Case cases[] = {
            {"set_overlay_visible", Json::object(),
             "invalid args `visible` for command `set_overlay_visible`: command set_overlay_visible missing required "
             "key visible"},
            {"set_lock_position", {{"enabled", "true"}},
             "invalid args `enabled` for command `set_lock_position`: type must be boolean, but is string"},
            {"set_cursor_follow_enabled", {{"enabled", nullptr}},
             "invalid args `enabled` for command `set_cursor_follow_enabled`: type must be boolean, but is null"},
            {"set_widget_dragging", {{"dragging", 1}},
             "invalid args `dragging` for command `set_widget_dragging`: type must be boolean, but is number"},
    };
    const Json before = stored_ui();
    for (const Case &c : cases) {
        auto invocation = call(c.command, c.body);
        platform::shell::CommandResult result;
        const std::string name = c.command;
        if (name == "set_overlay_visible") result = cw::set_overlay_visible(invocation);
        if (name == "set_lock_position") result = cw::set_lock_position(invocation);
        if (name == "set_cursor_follow_enabled") result = cw::set_cursor_follow_enabled(invocation);
        if (name == "set_widget_dragging") result = cw::set_widget_dragging(invocation);
        ASSERT_FALSE(result.has_value()) << c.command;
        EXPECT_EQ(result.error(), c.expected) << c.command;
    }
    // No command got as far as the settings.
    EXPECT_EQ(stored_ui(), before);
    EXPECT_FALSE(utils::cursor_follow::WIDGET_DRAGGING.load());

    auto lock = call("get_lock_position", Json::object());
    EXPECT_EQ(cw::get_lock_position(lock).value(), false);
    auto no_state = call("get_lock_position", Json::object());
    no_state.states = nullptr;
    EXPECT_FALSE(cw::get_lock_position(no_state).has_value());
}

TEST_F(PillCommands, DraggingIsStoredForCursorFollow) {
    auto start = call("set_widget_dragging", {{"dragging", true}}, "main");
    ASSERT_TRUE(cw::set_widget_dragging(start).has_value());
    EXPECT_TRUE(utils::cursor_follow::WIDGET_DRAGGING.load());
    auto stop = call("set_widget_dragging", {{"dragging", false}}, "main");
    ASSERT_TRUE(cw::set_widget_dragging(stop).has_value());
    EXPECT_FALSE(utils::cursor_follow::WIDGET_DRAGGING.load());
}

TEST_F(PillCommands, ZonesFromAnotherWindowOrOfTheWrongFormLeaveTheStores) {
    namespace hw = utils::hover_watch;
    {
        std::lock_guard lock(hw::POINTER_ZONES.lock);
        hw::POINTER_ZONES.value = {hw::CursorZone{1, 1, 1, 1, 0}};
    }
    const Json two = Json::array({{{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}, Json::array({20, 0, 10, 10})});
    struct Case {
        const char *what;
        Json body;
        std::string label;
        std::string expected;
    };
    const Case cases[] = {
            {"the dashboard", {{"zones", two}}, "dashboard", "Widget interaction regions require the widget window"},
            {"no zones", Json::object(), "main",
             "invalid args `zones` for command `set_widget_cursor_zones`: command set_widget_cursor_zones missing "
             "required key zones"},
            {"zones not a list", {{"zones", {{"x", 1}}}}, "main",
             "invalid args `zones` for command `set_widget_cursor_zones`: invalid type: map, expected a sequence"},
            {"a zone without height", {{"zones", Json::array({{{"x", 0}, {"y", 0}, {"width", 1}}})}}, "main",
             "invalid args `zones` for command `set_widget_cursor_zones`: missing field `height`"},
            {"a hover zone of six numbers", {{"zones", two}, {"hoverZones", Json::array({Json::array({1, 2, 3, 4, 5, 6})})}},
             "main",
             "invalid args `hoverZones` for command `set_widget_cursor_zones`: invalid length 6, expected fewer "
             "elements in array"},
            {"an input zone given as text", {{"zones", two}, {"inputZones", Json::array({"zone"})}}, "main",
             "invalid args `inputZones` for command `set_widget_cursor_zones`: invalid type: string \"zone\", "
             "expected struct CursorZone"},
    };
    for (const Case &c : cases) {
        auto invocation = call("set_widget_cursor_zones", c.body, c.label);
        const auto result = cw::set_widget_cursor_zones(invocation);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), c.expected) << c.what;
    }
    std::lock_guard lock(hw::POINTER_ZONES.lock);
    EXPECT_EQ(hw::POINTER_ZONES.value, (std::vector<hw::CursorZone>{{1, 1, 1, 1, 0}}));
}

}  // namespace
