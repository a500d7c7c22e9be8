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
    auto *boxed = new std::function<void()>(std::move(work));
    if (is_main_thread()) {
        // g_main_context_invoke would run it right here; posting means later.
        g_idle_add_full(G_PRIORITY_DEFAULT, run_once, boxed, nullptr);
    } else {
        g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, run_once, boxed, nullptr);
    }
}

}  // namespace platform::shell
