// The monotonic clock of the report throttle and the command spans.
#pragma once

#include "platform/runtime/clock.h"

namespace observability {

using MonotonicTime = platform::runtime::MonotonicTime;

MonotonicTime monotonic_now();

// Replaces the clock (tests drive time with a ManualClock); nullptr restores
// the system clock. The clock must outlive its use.
void use_monotonic_clock(const platform::runtime::MonotonicClock *clock);

}  // namespace observability
