// Work handed to the main loop: posting never runs inline, the synchronous
// form runs inline on the main thread and waits from any other.
#include "platform/shell/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform::shell;

TEST(ShellMainThread, PostedWorkRunsOnTheLoopInOrder) {
    mark_main_thread();
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    std::vector<std::string> order;
    post_to_main([&] { order.push_back("posted"); });
    order.push_back("after post");
    EXPECT_EQ(run_on_main_sync([&] {
                  order.push_back("inline");
                  return 5;
              }),
              5);
    // Posted from another thread while the loop is not running yet: still
    // runs later, on the main thread.
    bool early_on_main = false;
    std::thread([&] { post_to_main([&] { early_on_main = is_main_thread(); }); }).join();
    EXPECT_FALSE(early_on_main);
    std::thread worker([&] {
        EXPECT_FALSE(is_main_thread());
        const int value = run_on_main_sync([&] {
            EXPECT_TRUE(is_main_thread());
            return 7;
        });
        EXPECT_THROW(run_on_main_sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
        post_to_main([&, value] {
            order.push_back("from worker " + std::to_string(value));
            g_main_loop_quit(loop);
        });
    });
    g_main_loop_run(loop);
    worker.join();
    g_main_loop_unref(loop);
    EXPECT_TRUE(early_on_main);
    EXPECT_EQ(order, (std::vector<std::string>{"after post", "inline", "posted", "from worker 7"}));
}

// At the end of the program the loop stops for good: a thread still waiting
// for work it posted (the cursor-follow sampler reading the pointer) must
// be failed, not left blocked for ever, and later work is dropped too.
TEST(ShellMainThread, ClosingTheQueueFailsWorkThatWillNeverRun) {
    mark_main_thread();
    std::promise<void> waiting;
    std::thread sampler([&] {
        post_to_main([&] { waiting.set_value(); });  // runs only if the queue wrongly survives
        EXPECT_THROW(run_on_main_sync([] { return 1; }), MainLoopStopped);
        EXPECT_THROW(run_on_main_sync([] { return 2; }), MainLoopStopped);  // after the close
    });
    // The sampler's first call is queued once its work's source exists;
    // closing then drops it. Whatever the order, neither call may block.
    close_main_queue();
    sampler.join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(waiting.get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    mark_main_thread();  // a shell made later opens the queue again
}

}  // namespace
