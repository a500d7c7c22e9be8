// Included by every test process that runs the program's code (the suites
// through process_end.cpp, the probe programs through probe_program.h): a
// task that blocks its worker thread aborts the process at once, naming the
// wait, instead of being logged and wedging only a machine with fewer
// workers (platform/runtime/worker_blocking.h).
#pragma once

#include "platform/runtime/worker_blocking.h"

namespace test_support {

inline const bool STRICT_RUNTIME =
    (platform::runtime::set_worker_blocking(platform::runtime::WorkerBlocking::abort), true);

}  // namespace test_support
