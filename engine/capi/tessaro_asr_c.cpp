#include "tessaro_asr_c.h"

#include "asr/version.h"

extern "C" const char *tessaro_asr_version(void) {
    return tessaro::asr::kVersionText;
}
