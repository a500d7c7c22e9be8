#pragma once

// The runtime's diagnostic switches, each read from the environment once per
// process at its first use and fixed from then on. All are off by default and
// change no result. The switch that limits the instruction set of the
// engine's own CPU kernels, "TESSARO_CPU_PATH", is in cpu_path.h.

#include <chrono>

namespace ggml_runtime::diagnostics {

bool timing();            // "TESSARO_TIMING" set, any value
bool memstats();          // "TESSARO_MEMSTATS" set, any value
bool schedule_capture();  // "TESSARO_SCHEDULE_CAPTURE" set, any value
bool log_placement();     // "TESSARO_LOG_PLACEMENT" begins with "1"

// Milliseconds since `start`, for the lines timing() turns on.
inline double ms_since(std::chrono::system_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - start).count();
}

}  // namespace ggml_runtime::diagnostics
