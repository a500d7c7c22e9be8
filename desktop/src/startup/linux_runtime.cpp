/*
 * Sets environment variables that the web view, the GL renderer and ggml read, and the default
 * stack size of new threads, keeping a value that is already there. The functions do not depend on
 * one another, but each must run before the code it steers starts.
 */
#include "startup/linux_runtime.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace startup::linux_runtime {
namespace {
bool set_non_empty(const char *name) {
    const char *value = std::getenv(name);
    return value && *value;
}
}  // namespace

void configure_appimage_display() {
    if (!set_non_empty("APPIMAGE") && !set_non_empty("APPDIR")) return;
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    setenv("GDK_BACKEND", "x11", 0);
}

bool configure_webview_painting() {
    // Presence alone counts, so an empty value also gives false.
    if (std::getenv(CPU_PAINTING_VARIABLE)) return false;
    return setenv(CPU_PAINTING_VARIABLE, "1", 1) == 0;
}

bool configure_software_rasterizer() {
    if (std::getenv(RASTERIZER_THREADS_VARIABLE)) return false;
    return setenv(RASTERIZER_THREADS_VARIABLE, "0", 1) == 0;
}

bool configure_ggml_crash_handling() {
    if (std::getenv(GGML_BACKTRACE_VARIABLE)) return false;
    return setenv(GGML_BACKTRACE_VARIABLE, "1", 1) == 0;
}

void configure_default_thread_stack() {
    setenv(MIN_STACK_VARIABLE, DEFAULT_MIN_STACK, 0);
    const char *value = std::getenv(MIN_STACK_VARIABLE);
    size_t bytes = 0;
    const char *end = value + std::strlen(value);
    // Keeps the system default for a value that cannot be used: "8M" stops the parser before the
    // end, while empty or overflowing digits leave bytes at 0.
    if (std::from_chars(value, end, bytes).ptr != end || bytes < static_cast<size_t>(PTHREAD_STACK_MIN)) return;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    if (pthread_attr_setstacksize(&attributes, bytes) == 0) pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
}

}  // namespace startup::linux_runtime
