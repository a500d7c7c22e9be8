// The recording pill follows the pointer to another monitor: a thread
// samples the pointer every 350 ms and hands each sample to the main thread,
// which moves the pill and saves where it went. X11 sessions only.
#pragma once

#include "commands/window_placement.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

namespace utils::cursor_follow {

using commands::window::Point;
using commands::window::WorkArea;

// True while the user drags the pill; written by the set_widget_dragging
// command.
inline std::atomic<bool> WIDGET_DRAGGING{false};
// Epoch milliseconds of the last attempt to save a followed position.
inline std::atomic<std::uint64_t> LAST_PERSIST_MS{0};

inline constexpr std::chrono::milliseconds TICK_INTERVAL{350};
inline constexpr std::uint64_t PERSIST_INTERVAL_MS = 1000;

struct MonitorInfo {
    WorkArea bounds;     // the monitor's full position and size
    WorkArea work_area;  // the same without panels and docks
    std::optional<std::string> name;
    double scale_factor = 1.0;
};

struct PointerPosition {
    double x = 0;
    double y = 0;
};

// The work area of the first monitor whose full bounds hold the pointer
// (right and bottom edges belong to the next monitor).
std::optional<WorkArea> monitor_under_cursor(std::span<const MonitorInfo> monitors, PointerPosition pointer);

// Where a point sits inside an area, as two fractions in [0, 1].
std::pair<double, double> relative_anchor(Point point, const WorkArea &area);

// The top-left that puts a window of the given size at the same relative
// place in `area`; a window that does not fit sticks to its top-left corner.
Point target_top_left(const WorkArea &area, std::uint32_t width, std::uint32_t height, double fx, double fy);

// What one tick decides once the pill is known to be visible on monitor
// `current`: none when the pointer is on the pill's monitor (or on none),
// else the new top-left and the target work area.
struct FollowMove {
    Point top_left;
    WorkArea target;
};
std::optional<FollowMove> plan_follow(std::span<const MonitorInfo> monitors, PointerPosition pointer,
                                      const WorkArea &current, Point position, std::uint32_t width,
                                      std::uint32_t height, bool lock_position);

// At most one save a second: true (and the slot taken) when `now_ms` is at
// least a second after the last attempt.
bool claim_persist_slot(std::uint64_t now_ms);

// What the sampling thread consults; every member is required.
struct LoopEnvironment {
    std::function<bool()> take_or_shortcut_active;  // a recording take or a push-to-talk session
    std::function<bool()> following_enabled;       // ui.follow_cursor_to_monitor or ui.lock_position
    std::function<bool()> is_x11;
    // Nothing when the pointer cannot be read; throws once the main loop
    // has stopped, which ends the loop.
    std::function<std::optional<PointerPosition>()> pointer_position;
    std::function<void(PointerPosition)> post_tick;  // hands the sample to the main thread
};

// One pass of the sampling loop after its sleep; true when a sample was
// posted.
bool sample_once(const LoopEnvironment &env);

// The sampling thread: samples every tick until stopped. Destroying it
// stops and joins the thread, so it never outlives what it samples.
class SamplingLoop {
public:
    explicit SamplingLoop(LoopEnvironment env);
    ~SamplingLoop();
    SamplingLoop(const SamplingLoop &) = delete;
    SamplingLoop &operator=(const SamplingLoop &) = delete;

private:
    void run();
    LoopEnvironment env_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// Starts the sampling thread unless the session is Wayland (null then).
std::unique_ptr<SamplingLoop> start_cursor_follow_loop(LoopEnvironment env, bool wayland_session);

}  // namespace utils::cursor_follow

namespace platform::shell {
class Shell;
class Window;
}  // namespace platform::shell

namespace utils::cursor_follow {

// The program's sampling thread, started by setup: samples the pointer
// through the shell and hands each sample to follow_tick on the main
// thread. Nothing is started in a Wayland session. The thread is owned by
// the shell's states and joined when the shell goes. Returns whether a
// thread was started.
bool start_cursor_follow_loop(platform::shell::Shell &app);

// Main thread: moves a visible pill to the monitor under the pointer, when
// following is on and nothing holds the pill in place, then saves where it
// went.
void follow_tick(platform::shell::Shell &app, PointerPosition pointer);

// Saves a followed position (at most once a second) with the monitor the
// pill is on now.
void persist_followed_position(platform::shell::Shell &app, platform::shell::Window &window, Point top_left,
                               std::uint32_t width, std::uint32_t height, const WorkArea &target);

}  // namespace utils::cursor_follow
