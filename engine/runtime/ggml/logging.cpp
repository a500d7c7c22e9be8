#include "runtime/ggml/logging.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include <ggml.h>

namespace ggml_runtime {

void log_message(int level, const char* file, int line, const char* function, const char* format, ...) {
    constexpr size_t kFirstBuffer = 1024;
    char message[kFirstBuffer];
    std::unique_ptr<char[]> heap_message;
    const char* text = message;

    va_list args;
    va_start(args, format);
    va_list retry;
    va_copy(retry, args);
    const int length = std::vsnprintf(message, kFirstBuffer, format, args);
    va_end(args);
    bool fitted = true;
    if (length >= static_cast<int>(kFirstBuffer)) {
        // Long messages are rare; format them once more into a buffer of
        // their exact size rather than keeping a large stack buffer.
        heap_message.reset(new char[static_cast<size_t>(length) + 1]);
        std::vsnprintf(heap_message.get(), static_cast<size_t>(length) + 1, format, retry);
        text = heap_message.get();
        fitted = false;
    }
    va_end(retry);
    if (length < 0) {
        message[0] = '\0';
    }

    const size_t line_limit = fitted ? 2048 : 4096;
    std::vector<char> tagged(line_limit);
    std::snprintf(tagged.data(), line_limit, "%s:%d:<%s> %s", file, line, function, text);

    ggml_log_callback callback = nullptr;
    void* user_data = nullptr;
    ggml_log_get(&callback, &user_data);
    if (callback != nullptr) {
        callback(static_cast<ggml_log_level>(level), tagged.data(), user_data);
    }
}

std::string string_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list second;
    va_copy(second, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    GGML_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    const int size2 = std::vsnprintf(buffer.data(), buffer.size(), format, second);
    va_end(second);
    GGML_ASSERT(size2 == size);
    return std::string(buffer.data(), static_cast<size_t>(size));
}

}  // namespace ggml_runtime
