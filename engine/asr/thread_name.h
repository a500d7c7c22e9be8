// Names the calling thread (the system shows 15 bytes). Each of the engine's
// own threads names itself when it starts, so that a look at the process
// tells the batcher, the decoder's scheduler and executors and the
// postprocessor's workers apart from each other and from the program's.
#pragma once

#include <pthread.h>

namespace tessaro::asr {

inline void name_this_thread(const char *name) { pthread_setname_np(pthread_self(), name); }

}  // namespace tessaro::asr
