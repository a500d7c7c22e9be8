#include "platform/shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace platform::shell {
namespace {

std::atomic<std::thread::id> MAIN_THREAD{};

gboolean run_once(gpointer data) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()> *>(data));
    (*work)();
    return G_SOURCE_REMOVE;
}

}  // namespace

void mark_main_thread() { MAIN_THREAD = std::this_thread::get_id(); }

bool is_main_thread() { return MAIN_THREAD.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> work) {
    // Always a source on the main context, never g_main_context_invoke: when
    // the main loop is not iterating at that moment (before it starts, or
    // between runs), invoke acquires the context and runs the work right
    // here, on the calling thread.
    auto *boxed = new std::function<void()>(std::move(work));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, boxed, nullptr);
}

}  // namespace platform::shell
