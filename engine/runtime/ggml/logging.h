#pragma once

// The engine's two text helpers: a log call that tags each line with its
// source location and hands it to ggml's log callback, and the printf-style
// formatter the engine builds exception texts with.

#include <string>

namespace ggml_runtime {

// ggml's log levels as the engine uses them.
inline constexpr int kLogInfo = 2;
inline constexpr int kLogWarn = 3;
inline constexpr int kLogError = 4;

// Formats the message, then the line "file:line:<function> message", and
// passes it with its level to ggml's current log callback. The message
// carries its own trailing newline.
void log_message(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

std::string string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ggml_runtime

// Logs from the calling function with its own location and plain name.
#define GGML_RUNTIME_LOG(level, ...) ::ggml_runtime::log_message((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
