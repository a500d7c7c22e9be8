#pragma once

// How the C interface reports failure: a status code and the calling
// thread's error text. No exception leaves `guarded`.

#include <new>
#include <stdexcept>
#include <string>

#include "tessaro_asr_c.h"

namespace tessaro::capi {

// The calling thread's text of its last failure, empty until one.
const char* last_error() noexcept;

// Records `text` as the calling thread's last error and returns `status`.
int fail(int status, const char* text) noexcept;

// Runs a fallible body; an escaping exception becomes a status: bad_alloc
// 2 "out of memory", invalid_argument 1 and any other std::exception 3 with
// its message, anything else 3 "unknown error".
template <class Body>
int guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(TESSARO_ASR_OUT_OF_MEMORY, "out of memory");
    } catch (const std::invalid_argument& e) {
        return fail(TESSARO_ASR_INVALID_ARGUMENT, e.what());
    } catch (const std::exception& e) {
        return fail(TESSARO_ASR_FAILURE, e.what());
    } catch (...) {
        return fail(TESSARO_ASR_FAILURE, "unknown error");
    }
}

}  // namespace tessaro::capi
