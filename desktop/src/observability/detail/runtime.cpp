/*
 * Supplies the monotonic clock, the disk-full callback and log lines on stderr. The clock and the
 * callback can be replaced; each has its own mutex, is copied out under the lock and is called
 * after the lock is released. With none installed, the clock is steady_clock and a disk-full
 * report does nothing.
 */
#include "observability/detail/runtime.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace observability {
namespace {
std::mutex clock_mutex;
std::function<MonotonicTime()> clock_override;
}  // namespace

MonotonicTime monotonic_now() {
    std::function<MonotonicTime()> clock;
    {
        // The mutex is not recursive, so a replacement clock that calls use_monotonic_clock must
        // not run under this lock.
        std::lock_guard lock(clock_mutex);
        clock = clock_override;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
}

void use_monotonic_clock(std::function<MonotonicTime()> clock) {
    std::lock_guard lock(clock_mutex);
    clock_override = std::move(clock);
}

namespace detail {
namespace {
std::mutex reporter_mutex;
std::function<void(std::string_view)> no_space_reporter;
}  // namespace

void report_no_space(std::string_view area) {
    std::function<void(std::string_view)> reporter;
    {
        std::lock_guard lock(reporter_mutex);
        reporter = no_space_reporter;
    }
    if (reporter) reporter(area);
}

void set_no_space_reporter(std::function<void(std::string_view area)> reporter) {
    std::lock_guard lock(reporter_mutex);
    no_space_reporter = std::move(reporter);
}

bool warnings_enabled(std::string_view) { return true; }
void log_warn(std::string_view target, std::string_view message) {
    // A string_view need not end in a zero byte, so its length is passed as the precision.
    std::fprintf(stderr, "WARN %.*s: %.*s\n", int(target.size()), target.data(), int(message.size()), message.data());
}
void log_info(std::string_view target, std::string_view message) {
    std::fprintf(stderr, "INFO %.*s: %.*s\n", int(target.size()), target.data(), int(message.size()), message.data());
}
}  // namespace detail

}  // namespace observability
