// Process environment fixes made before any other thread exists.
#pragma once

namespace startup::linux_runtime {

// The variable that names the default stack size of new threads.
inline constexpr const char *MIN_STACK_VARIABLE = "QUILLORY_MIN_STACK";
inline constexpr const char *DEFAULT_MIN_STACK = "4194304";

// Under an AppImage: WebKit's DMA-BUF renderer and compositing off, GDK on X11,
// each only where the variable is not set at all.
void configure_appimage_display();

// Pages are painted on the CPU unless the variable says otherwise: the
// dashboard already draws without the compositor, and the pill's few
// pixels do not pay for a GPU painting context, whose buffers and threads
// were a fifth of the web process's memory.
// Answers whether it set the variable (so it is this process's choice,
// not the user's).
inline constexpr const char *CPU_PAINTING_VARIABLE = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
bool configure_webview_painting();

// Without a GPU driver, Mesa's software renderer composites the pill and
// starts one rasterizer thread per core in every process that makes a GL
// context (here the program and its web process), each pulling along a
// few more of its own: about a third of all the threads the program kept
// while idle, for a window of a few thousand pixels. The rasterizing then
// happens on the thread that asks for it. A GPU driver ignores the
// variable. Answers whether it set it, as above.
inline constexpr const char *RASTERIZER_THREADS_VARIABLE = "LP_NUM_THREADS";
bool configure_software_rasterizer();

// ggml, under whisper and the streaming engine, meets a crash of the
// process it is in (its own assertion, or an exception nobody caught) by
// attaching gdb to it to print a backtrace wherever gdb is installed: the
// program then hangs in a debugger instead of ending with its crash report.
// The variable turns that off; ggml reads it at each crash. Answers whether
// it set it, as above.
inline constexpr const char *GGML_BACKTRACE_VARIABLE = "GGML_NO_BACKTRACE";
bool configure_ggml_crash_handling();

// Sets the stack-size variable to 4 MiB unless present (even empty), then
// makes its value the default stack size of threads started from now on.
void configure_default_thread_stack();

}  // namespace startup::linux_runtime
