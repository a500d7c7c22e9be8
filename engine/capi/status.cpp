#include "status.h"

namespace tessaro::capi {

namespace {

std::string& slot() {
    // Created on the thread's first use, released when the thread ends.
    thread_local std::string text;
    return text;
}

}  // namespace

const char* last_error() noexcept { return slot().c_str(); }

int fail(int status, const char* text) noexcept {
    try {
        slot() = text;
    } catch (...) {
        // Out of memory for the text itself: the status still tells.
    }
    return status;
}

}  // namespace tessaro::capi
