#include "asr/batching.h"

namespace tessaro::asr {

thread_local int g_batch_cohort_target = 0;

}  // namespace tessaro::asr
