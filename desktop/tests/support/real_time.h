// Budgets of the few waits a test must run on real time (a step the code
// under test bounds by the real clock, with real work inside). The sanitizer
// build runs our code several times slower, so it scales them.
#pragma once

namespace test_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr int REAL_TIME_SCALE = 10;
#else
inline constexpr int REAL_TIME_SCALE = 1;
#endif

}  // namespace test_support
