// Work handed to the main loop: posting never runs inline, the synchronous
// form runs inline on the main thread and waits from any other.
#include "platform/shell/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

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

}  // namespace
