/*
 * Serves monotonic time from a clock that can be swapped at run time through an atomic pointer,
 * where null selects the system clock.
 */
#include "observability/clock.h"

#include <atomic>

namespace observability {
namespace {
std::atomic<const platform::runtime::MonotonicClock *> clock_in_use{nullptr};
}

MonotonicTime monotonic_now() {
    const auto *clock = clock_in_use.load();
    return (clock ? *clock : platform::runtime::system_monotonic_clock()).now();
}

void use_monotonic_clock(const platform::runtime::MonotonicClock *clock) { clock_in_use.store(clock); }

}  // namespace observability
