#include "runtime/ggml/diagnostics.h"

#include <cstdlib>

namespace ggml_runtime::diagnostics {

namespace {

bool is_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

// Function-local statics: initialised once, safely under concurrent first use.
bool timing() {
    static const bool on = is_set("TESSARO_TIMING");
    return on;
}

bool memstats() {
    static const bool on = is_set("TESSARO_MEMSTATS");
    return on;
}

bool schedule_capture() {
    static const bool on = is_set("TESSARO_SCHEDULE_CAPTURE");
    return on;
}

bool log_placement() {
    static const bool on = [] {
        const char* value = std::getenv("TESSARO_LOG_PLACEMENT");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

}  // namespace ggml_runtime::diagnostics
