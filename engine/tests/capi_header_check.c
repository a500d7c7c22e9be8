/* Compiles the C interface's header as C: its layout assertions run as
 * _Static_assert here, and the records must be plain C. */
#include "tessaro_asr_c.h"

size_t capi_c_recognition_options_size(void);
size_t capi_c_recognition_options_size(void) {
    tessaro_asr_recognition_options options = {0};
    options.struct_size = sizeof options;
    return options.struct_size;
}
