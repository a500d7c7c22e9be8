// The few runtime facilities this module uses: the monotonic clock of the
// throttle and the command spans, and log lines under a target.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace observability {

using MonotonicTime = std::chrono::steady_clock::time_point;

MonotonicTime monotonic_now();
// Replaces the monotonic clock (tests drive time by hand); an empty function
// restores the system clock.
void use_monotonic_clock(std::function<MonotonicTime()> clock);

namespace detail {
bool warnings_enabled(std::string_view target);
void log_warn(std::string_view target, std::string_view message);
void log_info(std::string_view target, std::string_view message);

// The disk-full bookkeeping of the durable-write layer
// (storage::io::report_no_space), which lives above this module: start-up
// registers it; until then a disk-full failure only leaves its breadcrumb.
void report_no_space(std::string_view area);
void set_no_space_reporter(std::function<void(std::string_view area)> reporter);
}  // namespace detail

}  // namespace observability
