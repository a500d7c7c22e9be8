#include "platform/shell/main_thread.h"

#include "platform/runtime/sync.h"

#include <glib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace platform::shell {
namespace {

std::atomic<std::thread::id> MAIN_THREAD{};

// Sources of posted work not yet run, so that closing can drop them.
struct Queue {
    std::mutex mutex;
    bool closed = false;
    std::set<guint> waiting;
};
// Made before main and destroyed after it. Work is posted only by the
// program's own threads, runtime tasks and the shell's command pool, all of
// which have ended when main returns; static destructors post nothing.
Queue QUEUE;
Queue &queue() { return QUEUE; }

struct Posted {
    std::function<void()> work;
    guint id = 0;
};

gboolean run_once(gpointer data) {
    auto *posted = static_cast<Posted *>(data);
    {
        std::lock_guard lock(queue().mutex);
        queue().waiting.erase(posted->id);
    }
    posted->work();
    return G_SOURCE_REMOVE;
}

void drop(gpointer data) { delete static_cast<Posted *>(data); }

}  // namespace

void mark_main_thread() {
    MAIN_THREAD = std::this_thread::get_id();
    std::lock_guard lock(queue().mutex);
    queue().closed = false;
}

bool is_main_thread() { return MAIN_THREAD.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> work) {
    auto *posted = new Posted{std::move(work)};
    std::unique_lock lock(queue().mutex);
    if (queue().closed) {
        lock.unlock();
        delete posted;  // outside the lock: dropping may fail a waiter
        return;
    }
    // Always a source on the main context, never g_main_context_invoke: when
    // the main loop is not iterating at that moment (before it starts, or
    // between runs), invoke acquires the context and runs the work right
    // here, on the calling thread. The lock is held until the id is known,
    // so run_once never looks for an id not yet recorded.
    posted->id = g_idle_add_full(G_PRIORITY_DEFAULT, run_once, posted, drop);
    queue().waiting.insert(posted->id);
}

asio::awaitable<bool> run_on_main(std::function<void()> work) {
    if (is_main_thread()) {
        work();
        co_return true;
    }
    struct Settled {
        runtime::CancelFlag done;
        std::atomic<bool> ran{false};
    };
    // Raises `done` as the posted work goes, whether it ran or was dropped
    // with the queue, so the task never waits for a loop that will not run it.
    struct RaiseWhenGone {
        explicit RaiseWhenGone(std::shared_ptr<Settled> s) : settled(std::move(s)) {}
        ~RaiseWhenGone() { settled->done.cancel(); }
        std::shared_ptr<Settled> settled;
    };
    auto settled = std::make_shared<Settled>();
    post_to_main([work = std::move(work), raise = std::make_shared<RaiseWhenGone>(settled)] {
        work();
        raise->settled->ran.store(true);
    });
    co_await settled->done.raised();
    co_return settled->ran.load();
}

void close_main_queue() {
    std::vector<guint> waiting;
    {
        std::lock_guard lock(queue().mutex);
        queue().closed = true;
        waiting.assign(queue().waiting.begin(), queue().waiting.end());
        queue().waiting.clear();
    }
    // Removing a source destroys its work unrun.
    for (const guint id : waiting) g_source_remove(id);
}

}  // namespace platform::shell
