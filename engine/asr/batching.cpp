#include "asr/batching.h"

#include <string>

#include "runtime/ggml/logging.h"
#include "runtime/ggml/memory.h"

namespace tessaro::asr {

thread_local int g_batch_cohort_target = 0;

void check_state_arena(int slots, double slot_bytes, const char *arena) {
    const auto ceiling = static_cast<double>(ggml_runtime::allocation_ceiling());
    const double bytes = static_cast<double>(slots) * slot_bytes;
    if (bytes <= ceiling) return;
    throw std::invalid_argument(ggml_runtime::string_format(
        "batching.state_slots = %d asks for %s of %s (%s a stream); this process can allocate at most %s", slots,
        ggml_runtime::byte_text(bytes).c_str(), arena, ggml_runtime::byte_text(slot_bytes).c_str(),
        ggml_runtime::byte_text(ceiling).c_str()));
}

}  // namespace tessaro::asr
