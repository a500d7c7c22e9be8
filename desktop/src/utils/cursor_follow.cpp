/*
 * Works out whether a window should move to the pointer's monitor and where it lands, and runs the
 * thread that samples the pointer. The placing functions are plain arithmetic on the monitor data
 * passed in, so they touch no window. The thread reaches the rest of the program only through the
 * LoopEnvironment callbacks, and posts a sample instead of moving anything itself. The drag flag
 * and the last save time are atomics shared with the main-thread tick, while stopping_ is guarded
 * by the loop's mutex.
 */
#include "utils/cursor_follow.h"

#include "platform/runtime/thread_group.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace utils::cursor_follow {

namespace {

constexpr std::int64_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();

// The range is tested on the double, because casting a value that the integer type cannot hold is
// undefined. NaN gives 0, and halves round away from zero.
std::int64_t round_saturating(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r <= static_cast<double>(I32_MIN)) return I32_MIN;
    if (r >= static_cast<double>(I32_MAX)) return I32_MAX;
    return static_cast<std::int64_t>(r);
}

// The fraction places the window's centre, then the result is kept inside the area. With origin
// 1920, extent 1000 and size 200, fraction 0.5 gives 1920 + 500 - 100 = 2320, while 0.95 gives
// 2770, cut back to 2720.
std::int64_t place_axis(std::int32_t origin, std::uint32_t extent, std::uint32_t size, double fraction) {
    const std::int64_t s = std::max<std::int64_t>(size, 1);
    const std::int64_t e = std::max<std::int64_t>(extent, 1);
    // Without this exit the upper bound of the clamp would lie below the lower one, which
    // std::clamp does not allow.
    if (e < s) return origin;
    const std::int64_t wanted = std::int64_t{origin} + round_saturating(extent * fraction) - s / 2;
    return std::clamp(wanted, std::int64_t{origin}, std::int64_t{origin} + e - s);
}

}  // namespace

std::optional<WorkArea> monitor_under_cursor(std::span<const MonitorInfo> monitors, PointerPosition pointer) {
    for (const MonitorInfo &m : monitors) {
        const double x = m.bounds.x;
        const double y = m.bounds.y;
        if (x <= pointer.x && pointer.x < x + m.bounds.width && y <= pointer.y && pointer.y < y + m.bounds.height) {
            return m.work_area;
        }
    }
    return std::nullopt;
}

// An extent of 0 is divided as 1, and a point outside the area is pulled to its nearest edge.
std::pair<double, double> relative_anchor(Point point, const WorkArea &area) {
    const auto axis = [](std::int32_t p, std::int32_t origin, std::uint32_t extent) {
        // The subtraction is 32-bit and wraps, as the saved coordinates are.
        const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(p) - static_cast<std::uint32_t>(origin));
        return std::clamp(static_cast<double>(diff) / std::max<double>(extent, 1.0), 0.0, 1.0);
    };
    return {axis(point.x, area.x, area.width), axis(point.y, area.y, area.height)};
}

Point target_top_left(const WorkArea &area, std::uint32_t width, std::uint32_t height, double fx, double fy) {
    const auto limit = [](std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, I32_MIN, I32_MAX)); };
    return {limit(place_axis(area.x, area.width, width, fx)), limit(place_axis(area.y, area.height, height, fy))};
}

std::optional<FollowMove> plan_follow(std::span<const MonitorInfo> monitors, PointerPosition pointer,
                                      const WorkArea &current, Point position, std::uint32_t width,
                                      std::uint32_t height, bool lock_position) {
    const std::optional<WorkArea> target = monitor_under_cursor(monitors, pointer);
    // Two monitors with identical work areas count as one: a late duplicate
    // tick after a move lands here too and does nothing.
    if (!target || *target == current) return std::nullopt;
    // A locked pill gets its fixed place on the target and its old position is ignored. The target
    // is only a work area, so its monitor is looked up again for the scale factor.
    if (lock_position) {
        double scale = 1.0;
        for (const MonitorInfo &m : monitors) {
            if (m.work_area == *target) {
                scale = m.scale_factor;
                break;
            }
        }
        return FollowMove{commands::window::compute_fixed_top_left(*target, width, height, scale), *target};
    }
    const Point centre{static_cast<std::int32_t>(std::clamp<std::int64_t>(
                           std::int64_t{position.x} + std::int64_t{width} / 2, I32_MIN, I32_MAX)),
                       static_cast<std::int32_t>(std::clamp<std::int64_t>(
                           std::int64_t{position.y} + std::int64_t{height} / 2, I32_MIN, I32_MAX))};
    // The centre is carried over, not the corner. A pill 200 wide at x 860 in an area 0 to 1920
    // has its centre at 0.5; on a target at 1920 that is 2560 wide it lands at 1920 + 1280 - 100 =
    // 3100.
    const auto [fx, fy] = relative_anchor(centre, current);
    return FollowMove{target_top_left(*target, width, height, fx, fy), *target};
}

bool claim_persist_slot(std::uint64_t now_ms) {
    const std::uint64_t last = LAST_PERSIST_MS.load();
    // A clock that went backwards counts as no time passed, since the unsigned subtraction would
    // wrap to a huge value.
    const std::uint64_t since = now_ms > last ? now_ms - last : 0;
    if (since < PERSIST_INTERVAL_MS) return false;
    LAST_PERSIST_MS.store(now_ms);
    return true;
}

// The pointer is read last, so a pass that a drag, a take or the settings rule out never asks for
// it.
bool sample_once(const LoopEnvironment &env) {
    if (WIDGET_DRAGGING.load()) return false;
    if (env.take_or_shortcut_active()) return false;
    if (!env.following_enabled()) return false;
    if (!env.is_x11()) return false;
    const std::optional<PointerPosition> pointer = env.pointer_position();
    if (!pointer) return false;
    env.post_tick(*pointer);
    return true;
}

SamplingLoop::SamplingLoop(LoopEnvironment env) : env_(std::move(env)) {
    // Started in the body, once the members that run() uses are built. The lambda keeps this, so
    // the object must stay at its address.
    thread_ = platform::runtime::named_thread("cursor-follow", [this] { run(); });
}

SamplingLoop::~SamplingLoop() {
    {
        // Set under the mutex, so the change cannot fall between run()'s test of the flag and its
        // going to sleep, where the wake-up would be missed.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SamplingLoop::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // True only when stopping; a timeout returns false and goes on to a sample. The wait
            // comes first, so the first sample is taken one interval after the start.
            if (wake_.wait_for(lock, TICK_INTERVAL, [this] { return stopping_; })) return;
        }
        // Runs without the mutex, so the destructor can set the flag while a callback blocks. An
        // exception leaving the thread would end the program.
        try {
            sample_once(env_);
        } catch (const std::exception &) {
            return;  // the main loop has stopped: nothing is left to follow
        }
    }
}

std::unique_ptr<SamplingLoop> start_cursor_follow_loop(LoopEnvironment env, bool wayland_session) {
    if (wayland_session) return nullptr;
    return std::make_unique<SamplingLoop>(std::move(env));
}

}  // namespace utils::cursor_follow
