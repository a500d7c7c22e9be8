/*
 * Exposes the version of the ggml library loaded at run time.
 */
#include "asr/version.h"

#include <ggml.h>

namespace tessaro::asr {

const char *ggml_build_version() {
    return ggml_version();
}

}  // namespace tessaro::asr
