// Cursor follow on the program's shell: the sampling thread's view of the
// world and the main-thread tick that moves and saves the pill.
#include "commands/recording.h"
#include "commands/window.h"
#include "injection/linux.h"
#include "platform/log/log.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/shell.h"
#include "storage/config_state.h"
#include "utils/cursor_follow.h"
#include "utils/push_to_talk.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace utils::cursor_follow {
namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::utils::cursor_follow";

// Each other answer of the detection counts as X11 for the sampling loop.
bool wayland_session() {
    return injection::linux::detect_display_server() == injection::linux::DisplayServer::wayland;
}

// Called from the sampling thread before a sample and again from the main thread in follow_tick.
bool take_or_shortcut_active() {
    // Asked one after the other; neither lock is held across the other.
    if (commands::recording::RECORDING_SESSIONS.active_id()) return true;
    return utils::push_to_talk::shortcut_session_id().has_value();
}

// Takes a new snapshot at each call, so a changed setting counts from the next pass without
// restarting the thread. Locking the position is enough to turn following on.
bool following_enabled(const storage::ConfigState &config) {
    const auto ui = config.snapshot().config.ui;
    return ui.follow_cursor_to_monitor || ui.lock_position;
}

}  // namespace

// Builds the callbacks and hands them to the overload that creates the thread. They hold the shell
// by reference, so the thread must be joined while the shell still exists; handing the loop to the
// shell's states ensures that.
bool start_cursor_follow_loop(platform::shell::Shell &app) {
    auto config = app.states().find<storage::ConfigState>();
    if (!config) return false;
    LoopEnvironment env;
    env.take_or_shortcut_active = take_or_shortcut_active;
    env.following_enabled = [config]() { return following_enabled(*config); };
    env.is_x11 = []() { return !wayland_session(); };
    // The pointer is read through GDK, which lives on the main thread.
    env.pointer_position = [&app]() -> std::optional<PointerPosition> {
        // The sampling thread waits here for the main thread's answer, so a busy main thread
        // delays the next sample instead of letting reads pile up.
        const auto position = platform::shell::run_on_main_sync([&app]() { return app.cursor_position(); });
        if (!position) return std::nullopt;
        return PointerPosition{static_cast<double>(position->x), static_cast<double>(position->y)};
    };
    // The position is copied into the posted call, which runs after this callback may have
    // returned.
    env.post_tick = [&app](PointerPosition pointer) {
        platform::shell::post_to_main([&app, pointer]() { follow_tick(app, pointer); });
    };
    try {
        auto loop = start_cursor_follow_loop(std::move(env), wayland_session());
        if (!loop) return false;
        // Joined when the shell's states go, before the shell itself is gone.
        app.states().manage(std::shared_ptr<SamplingLoop>(std::move(loop)));
        return true;
    } catch (const std::system_error &error) {
        platform::log::warn(TARGET, "cursor-follow: could not start its thread: {}", error.what());
        return false;
    }
}

void follow_tick(platform::shell::Shell &app, PointerPosition pointer) {
    // Tested again although the sampling thread already did: a drag or a take can begin between
    // the posting of the sample and this call.
    if (WIDGET_DRAGGING.load() || take_or_shortcut_active()) return;
    auto config = app.states().find<storage::ConfigState>();
    if (!config || !following_enabled(*config)) return;
    platform::shell::Window *pill = app.window("main");
    if (!pill || !pill->is_visible()) return;
    std::vector<MonitorInfo> monitors;
    for (const auto &m : app.monitors())
        monitors.push_back({commands::window::to_work_area(m.area), commands::window::to_work_area(m.work_area), m.name, m.scale_factor});
    if (monitors.empty()) return;
    const auto current = pill->current_monitor();
    if (!current) return;
    const auto position = pill->outer_position();
    const auto size = pill->outer_size();
    // A negative size becomes 0 first; cast directly, -1 would turn into 4294967295 and the pill
    // would seem larger than any monitor.
    const auto width = static_cast<std::uint32_t>(std::max(size.width, 0));
    const auto height = static_cast<std::uint32_t>(std::max(size.height, 0));
    const bool lock = config->snapshot().config.ui.lock_position;
    // The pill's monitor is recognised by comparing work areas by value, so both sides must go
    // through the same to_work_area conversion.
    const auto move = plan_follow(monitors, pointer, commands::window::to_work_area(current->work_area), Point{position.x, position.y}, width,
                                  height, lock);
    if (!move) return;
    // The move does not depend on the save: when the save slot is refused, the pill still goes to
    // its new place.
    pill->set_position({move->top_left.x, move->top_left.y});
    persist_followed_position(app, *pill, move->top_left, width, height, move->target);
}

void persist_followed_position(platform::shell::Shell &app, platform::shell::Window &window, Point top_left,
                               std::uint32_t width, std::uint32_t height, const WorkArea &target) {
    const std::uint64_t now = commands::window::now_epoch_ms();
    // The slot is taken before the settings are looked up or written, so a failed save also uses
    // up its second.
    if (!claim_persist_slot(now)) return;
    auto config = app.states().find<storage::ConfigState>();
    if (!config) return;
    storage::config::WidgetPosition saved;
    // Saves the centre, not the corner: a left edge of 3100 and a width of 200 give 3200. The sum
    // is made in 64 bits, so it cannot overflow before to_i32 narrows it.
    saved.center_x = commands::window::to_i32(std::int64_t{top_left.x} + width / 2);
    saved.center_y = commands::window::to_i32(std::int64_t{top_left.y} + height / 2);
    saved.monitor_x = target.x;
    saved.monitor_y = target.y;
    saved.monitor_width = target.width;
    saved.monitor_height = target.height;
    // With no monitor reported, the name keeps its default and the scale comes from the window
    // itself.
    if (const auto monitor = window.current_monitor()) {
        saved.monitor_name = monitor->name;
        saved.scale_factor = monitor->scale_factor;
    } else {
        saved.scale_factor = window.scale_factor();
    }
    saved.saved_at_ms = now;
    // The program moved the pill, not the user: on the recovery
    // configuration the position is kept for this run only.
    auto done = config->update_program_flag([&saved](storage::config::Config &c) -> std::expected<void, std::string> {
        // Only the position is assigned, so the other settings in the configuration being updated
        // stay as they are.
        c.ui.widget_position = saved;
        return {};
    });
    // A failed save is only logged; the pill is not moved back.
    if (!done) platform::log::warn(TARGET, "cursor-follow: failed to persist widget position: {}", done.error());
}

}  // namespace utils::cursor_follow
