// The task runtime: time-outs and races drop what they cancel, panics stay
// inside their task, channels report their closed ends, locks keep their
// promises. Waits run on a ManualClock: nothing here sleeps for real.
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/combinators.h"
#include "platform/runtime/elastic_pool.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task_local.h"
#include "platform/runtime/thread_group.h"
#include "platform/runtime/worker_blocking.h"
#include "support/log_capture.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rt = platform::runtime;
using namespace std::chrono_literals;

namespace {

struct Guard {
    std::atomic<int> *dropped;
    ~Guard() { ++*dropped; }
};

rt::Runtime::Options small() { return {.worker_threads = 2, .blocking_threads = 2}; }

TEST(Timeout, DropsTheOperationAndRunsItsGuards) {
    rt::Runtime runtime(small());
    rt::ManualClock clock;
    std::atomic<int> dropped{0};
    std::atomic<bool> resumed{false};
    auto slow = [&]() -> asio::awaitable<int> {
        Guard guard{&dropped};
        co_await clock.sleep_for(1h);
        resumed = true;
        co_return 1;
    };
    auto task = rt::spawn(runtime, [&]() -> asio::awaitable<std::string> {
        auto outcome = co_await rt::timeout(5s, slow(), clock);
        co_return outcome ? "finished" : "elapsed";
    });
    ASSERT_TRUE(clock.wait_for_sleepers(2));  // the operation and the time limit
    clock.advance(5s);
    auto result = task.join_blocking();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "elapsed");
    EXPECT_EQ(dropped, 1);
    // Time passing later must not wake the dropped operation.
    clock.advance(2h);
    EXPECT_FALSE(resumed);
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Timeout, ChannelWaitIsDroppedAndValueInTimeIsKept) {
    rt::Runtime runtime(small());
    rt::ManualClock clock;
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto [progress_tx, progress_rx] = rt::unbounded_channel<bool>();
    auto task = rt::spawn(runtime, [&]() -> asio::awaitable<int> {
        auto first = co_await rt::timeout(1s, rx.recv(), clock);
        progress_tx.send(first.has_value());
        auto second = co_await rt::timeout(1s, rx.recv(), clock);
        co_return second ? second->value_or(-1) : -2;
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);  // the first recv runs out of time with nothing queued
    EXPECT_EQ(progress_rx.recv_blocking(), false);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    tx.send(7);  // the second recv gets it in time
    EXPECT_EQ(task.join_blocking().value(), 7);
}

TEST(Spawn, ThrowingTaskReportsItsTextAndTheRuntimeGoesOn) {
    rt::Runtime runtime(small());
    struct Odd {};
    auto failing = rt::spawn(runtime, []() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        co_return 0;
    });
    auto odd = rt::spawn(runtime, []() -> asio::awaitable<void> {
        throw Odd{};
        co_return;
    });
    auto text = rt::spawn(runtime, []() -> asio::awaitable<void> {
        throw std::string("owned text");
        co_return;
    });
    auto blocking = rt::spawn_blocking(runtime, []() -> int { throw std::runtime_error("blocking boom"); });
    EXPECT_EQ(failing.join_blocking().error(), "boom");
    EXPECT_EQ(odd.join_blocking().error(), "non-string panic payload");
    EXPECT_EQ(text.join_blocking().error(), "owned text");
    EXPECT_EQ(blocking.join_blocking().error(), "blocking boom");

    // Both pools still serve work, and a task can await blocking work.
    auto after = rt::spawn(runtime, [&]() -> asio::awaitable<int> {
        auto value = co_await rt::run_blocking(runtime, [] { return 20; });
        co_return *value + 1;
    });
    EXPECT_EQ(after.join_blocking().value(), 21);
}

TEST(Spawn, AbortCancelsAtTheNextWaitAndReportsIt) {
    rt::Runtime runtime(small());
    rt::ManualClock clock;
    std::atomic<int> dropped{0};
    auto task = rt::spawn(runtime, [&]() -> asio::awaitable<void> {
        Guard guard{&dropped};
        co_await clock.sleep_for(1h);
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    task.abort();
    EXPECT_EQ(task.join_blocking().error(), rt::TASK_CANCELLED);
    EXPECT_EQ(dropped, 1);
    EXPECT_TRUE(task.is_finished());
}

// A command waiting in block_on for a task the stopping program will never
// run again kept the program from ending.
TEST(Shutdown, TasksThatCanNoLongerRunFailTheirWaitersAndEndedOnesKeepTheirValue) {
    rt::ManualClock clock;
    rt::Runtime runtime(small());
    auto ended = rt::spawn(runtime, []() -> asio::awaitable<int> { co_return 7; });
    ASSERT_EQ(ended.join_blocking().value(), 7);
    auto parked = rt::spawn(runtime, [&]() -> asio::awaitable<void> { co_await clock.sleep_for(1h); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    rt::JoinHandle<void>::Result waited;
    std::thread waiter([&] { waited = parked.join_blocking(); });
    runtime.shutdown();
    waiter.join();
    EXPECT_EQ(waited.error(), rt::RUNTIME_STOPPED);
    EXPECT_EQ(ended.join_blocking().value(), 7);
    EXPECT_EQ(rt::spawn(runtime, []() -> asio::awaitable<int> { co_return 1; }).join_blocking().error(),
              rt::RUNTIME_STOPPED);
    EXPECT_EQ(rt::spawn_blocking(runtime, [] { return 1; }).join_blocking().error(), rt::RUNTIME_STOPPED);
    // The sleeper's wake-up lands in the stopped runtime's queue, which frees
    // the task with the runtime instead of leaving it parked on the clock.
    clock.advance(1h);
}

// A task parked when the runtime stops is destroyed there and then, without
// resuming: what its frame holds (a lease, a reply to a page) is let go at
// shutdown, even when what it waits on (a clock, a channel, another task)
// lives on. Such frames used to stay parked until the process ended.
TEST(Shutdown, ParkedTasksAreFreedWithoutResuming) {
    rt::ManualClock clock;
    auto [tx, rx] = rt::unbounded_channel<int>();
    std::atomic<int> started{0};
    std::atomic<int> dropped{0};
    std::atomic<int> resumed{0};
    rt::Runtime runtime(small());
    // Counts itself in when it is built, out when its frame is destroyed.
    struct Counted : Guard {
        Counted(std::atomic<int> *in, std::atomic<int> *out) : Guard{out} { ++*in; }
    };
    auto on_clock = rt::spawn(runtime, [&]() -> asio::awaitable<void> {
        Counted guard{&started, &dropped};
        co_await clock.sleep_for(1h);
        ++resumed;
    });
    auto on_channel = rt::spawn(runtime, [&]() -> asio::awaitable<void> {
        Counted guard{&started, &dropped};
        (void)co_await rx.recv();
        ++resumed;
    });
    auto on_timer = rt::spawn(runtime, [&]() -> asio::awaitable<void> {
        Counted guard{&started, &dropped};
        co_await rt::system_monotonic_clock().sleep_for(1h);
        ++resumed;
    });
    auto on_join = rt::spawn(runtime, [&]() -> asio::awaitable<void> {
        Counted guard{&started, &dropped};
        (void)co_await on_clock.join();
        ++resumed;
    });
    // Each is parked, or about to be: either way its frame exists and holds a guard.
    while (started.load() < 4) std::this_thread::yield();

    runtime.shutdown();
    EXPECT_EQ(dropped, 4);
    EXPECT_EQ(clock.sleepers(), 0u);
    for (const auto *task : {&on_clock, &on_channel, &on_timer, &on_join})
        EXPECT_EQ(task->join_blocking().error(), rt::RUNTIME_STOPPED);
    // What would have woken them now finds nothing to resume.
    clock.advance(2h);
    EXPECT_TRUE(tx.send(1));
    EXPECT_EQ(resumed, 0);
}

// A task still running while the process exits may read the real clocks
// after every static object made later than the runtime is destroyed (a test
// program that never stops the process runtime crashed that way).
TEST(ProcessExit, TheRealClocksOutliveTasksStillRunning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
            {
                static std::atomic<int> stage{0};
                rt::Runtime &runtime = rt::process_runtime();
                // Runs after the clocks' destructors would have: exit handlers
                // and static destructors run in reverse order of registration.
                std::atexit([] {
                    stage.store(1);
                    while (stage.load() != 2) std::this_thread::yield();
                });
                (void)rt::system_monotonic_clock();
                (void)rt::system_wall_clock();
                rt::spawn(runtime, []() -> asio::awaitable<void> {
                    while (stage.load() != 1) std::this_thread::yield();
                    co_await rt::system_monotonic_clock().sleep_for(1ms);
                    (void)rt::system_wall_clock().now();
                    stage.store(2);
                });
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
}

// The program's plain threads carry their names, and joining the group
// waits for each, including one started by another while the join goes on.
TEST(ThreadGroup, NamesItsThreadsAndJoinsEveryOne) {
    rt::ThreadGroup group;
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    std::promise<void> named;
    std::atomic<int> ended{0};
    ASSERT_TRUE(group.start("group-worker-name-too-long", [&, going] {
        named.set_value();  // the name is given before the body runs
        going.wait();
        ASSERT_TRUE(group.start("group-late", [&] { ++ended; }));
        ++ended;
    }));
    ASSERT_TRUE(group.start("group-short", [&] { ++ended; }));
    named.get_future().wait();
    EXPECT_EQ(test_support::threads_named("group-worker-na"), 1u);
    go.set_value();
    group.join_all();
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(group.size(), 0u);
    EXPECT_EQ(test_support::threads_named("group-worker-na") + test_support::threads_named("group-late"), 0u);
}

// Waits for the pool to reach a thread count; the deadline only bounds a
// failure.
bool pool_reaches(const rt::ElasticPool &pool, std::size_t threads) {
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(1ms))
        if (pool.threads() == threads) return true;
    return false;
}

TEST(ElasticPool, StartsThreadsForWorkUpToItsLimitAndEndsThemWhenIdle) {
    rt::ElasticPool pool({.max_threads = 3, .idle_timeout = 20ms, .thread_name = "elastic-test"});
    EXPECT_EQ(pool.threads(), 0u);
    EXPECT_EQ(test_support::threads_named("elastic-test"), 0u);

    // Five jobs that wait for each other's start: three run at once, the
    // other two once a thread is free, on the same three threads.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0}, finished{0};
    for (int i = 0; i < 5; ++i)
        asio::post(pool.get_executor(), [&, released] {
            ++started;
            released.wait();
            ++finished;
        });
    while (started < 3) std::this_thread::yield();
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(test_support::threads_named("elastic-test"), 3u);
    release.set_value();
    ASSERT_TRUE(pool_reaches(pool, 0));
    EXPECT_EQ(finished, 5);

    // Idle again, it starts anew for the next job.
    std::promise<bool> on_pool;
    auto executor = pool.get_executor();
    asio::post(executor, [&] { on_pool.set_value(executor.running_in_this_thread()); });
    EXPECT_TRUE(on_pool.get_future().get());
    EXPECT_FALSE(executor.running_in_this_thread());
}

// A thread that gives up waiting just as a job arrives must not leave the
// job without a thread: jobs come one at a time, at about the moment the
// only thread's wait ends.
TEST(ElasticPool, AJobPostedAsTheLastThreadEndsStillRuns) {
    rt::ElasticPool pool({.max_threads = 1, .idle_timeout = 1ms});
    for (int i = 0; i < 300; ++i) {
        std::promise<void> ran;
        asio::post(pool.get_executor(), [&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready) << "job " << i << " never ran";
        std::this_thread::sleep_for(std::chrono::microseconds(i % 3 * 500));
    }
}

TEST(ElasticPool, JoinRunsWhatWasPostedAndStopDropsWhatHasNotStarted) {
    std::atomic<int> ran{0};
    {
        rt::ElasticPool pool({.max_threads = 1});
        for (int i = 0; i < 20; ++i) asio::post(pool.get_executor(), [&] { ++ran; });
        pool.join();
        EXPECT_EQ(ran, 20);
        EXPECT_EQ(pool.threads(), 0u);
    }
    ran = 0;
    std::atomic<int> dropped{0};
    {
        rt::ElasticPool pool({.max_threads = 1});
        std::promise<void> running, release;
        asio::post(pool.get_executor(), [&] {
            running.set_value();
            release.get_future().wait();
            ++ran;
        });
        running.get_future().wait();
        asio::post(pool.get_executor(), [&, guard = std::make_shared<Guard>(&dropped)] { ++ran; });
        pool.stop();
        release.set_value();
        pool.join();
        EXPECT_EQ(ran, 1);  // the running job finished; the queued one never ran
    }
    EXPECT_EQ(dropped, 1);  // and what it held went with the pool
}

TEST(Runtime, BlockingPoolHasNoThreadUntilThereIsBlockingWork) {
    rt::Runtime runtime(small());
    EXPECT_EQ(test_support::threads_named("quillory-block"), 0u);
    auto handle = rt::spawn_blocking(runtime, [] { return test_support::threads_named("quillory-block"); });
    EXPECT_EQ(handle.join_blocking().value(), 1u);
}

TEST(Race, FirstToFinishWinsAndTheOthersAreDropped) {
    rt::Runtime runtime(small());
    rt::ManualClock clock;
    std::atomic<int> dropped{0};
    auto after = [&](std::chrono::seconds d, int value) -> asio::awaitable<int> {
        Guard guard{&dropped};
        co_await clock.sleep_for(d);
        co_return value;
    };
    auto task = rt::spawn(runtime, [&]() -> asio::awaitable<std::pair<std::size_t, int>> {
        std::vector<asio::awaitable<int>> ops;
        ops.push_back(after(3s, 30));
        ops.push_back(after(1s, 10));
        ops.push_back(after(2s, 20));
        co_return co_await rt::race(std::move(ops));
    });
    ASSERT_TRUE(clock.wait_for_sleepers(3));
    clock.advance(1s);
    auto result = task.join_blocking();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->first, 1u);
    EXPECT_EQ(result->second, 10);
    EXPECT_EQ(dropped, 3);  // the winner ended normally, the two others were dropped
}

TEST(Join, WaitsForBothEvenWhenOneFails) {
    rt::Runtime runtime(small());
    rt::ManualClock clock;
    std::atomic<bool> slow_finished{false};
    auto task = rt::spawn(runtime, [&]() -> asio::awaitable<void> {
        auto failing = []() -> asio::awaitable<int> {
            throw std::runtime_error("left failed");
            co_return 0;
        };
        auto slow = [&]() -> asio::awaitable<void> {
            co_await clock.sleep_for(1s);
            slow_finished = true;
        };
        co_await rt::join(failing(), slow());
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
    EXPECT_EQ(task.join_blocking().error(), "left failed");
    EXPECT_TRUE(slow_finished);

    auto both = rt::spawn(runtime, []() -> asio::awaitable<std::tuple<int, std::monostate>> {
        auto one = []() -> asio::awaitable<int> { co_return 1; };
        auto nothing = []() -> asio::awaitable<void> { co_return; };
        co_return co_await rt::join(one(), nothing());
    });
    EXPECT_EQ(std::get<0>(both.join_blocking().value()), 1);
}

TEST(Channel, UnboundedIsDrainedByAPlainThreadUntilSendersAreGone) {
    auto [tx, rx] = rt::unbounded_channel<int>();
    std::vector<int> seen;
    std::thread drain([&, rx = std::move(rx)]() mutable {
        while (auto value = rx.recv_blocking()) seen.push_back(*value);
    });
    {
        auto second = tx;
        std::thread producer([second] {
            for (int i = 0; i < 100; ++i) second.send(i);
        });
        producer.join();
    }
    for (int i = 100; i < 200; ++i) tx.send(i);
    { auto gone = std::move(tx); }
    drain.join();
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

TEST(Channel, SendAfterTheReceiverIsGoneFails) {
    auto [tx, rx] = rt::unbounded_channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

TEST(Channel, BoundedTrySendReportsFullAndClosed) {
    auto [tx, rx] = rt::bounded_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), rt::TrySend::sent);
    EXPECT_EQ(tx.try_send(2), rt::TrySend::sent);
    EXPECT_EQ(tx.try_send(3), rt::TrySend::full);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(tx.try_send(4), rt::TrySend::sent);
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 4);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_FALSE(rx.is_closed());
    rx.close();
    EXPECT_EQ(tx.try_send(5), rt::TrySend::closed);
}

TEST(Channel, TaskReceiverSeesTheEndAfterTheLastValue) {
    rt::Runtime runtime(small());
    auto [tx, rx] = rt::bounded_channel<std::string>(4);
    // Coroutine lambdas take what they keep as parameters: captures would die
    // with the lambda object before the task runs.
    auto task = rt::spawn(runtime, [](rt::Receiver<std::string> receiver) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        while (auto value = co_await receiver.recv()) got.push_back(*value);
        co_return got;
    }(std::move(rx)));
    ASSERT_EQ(tx.try_send("a"), rt::TrySend::sent);
    ASSERT_EQ(tx.try_send("b"), rt::TrySend::sent);
    { auto gone = std::move(tx); }
    EXPECT_EQ(task.join_blocking().value(), (std::vector<std::string>{"a", "b"}));
}

TEST(Watch, ReportsChangesThenTheGoneSender) {
    rt::Runtime runtime(small());
    auto [tx, rx] = rt::watch_channel<int>(0);
    EXPECT_EQ(rx.has_changed(), false);
    tx.send(1);
    EXPECT_EQ(rx.has_changed(), true);
    EXPECT_TRUE(rx.changed_blocking());
    EXPECT_EQ(rx.borrow(), 1);

    auto waiter = rt::spawn(runtime, [](rt::WatchReceiver<int> copy) -> asio::awaitable<std::vector<bool>> {
        std::vector<bool> outcomes;
        outcomes.push_back(co_await copy.changed());  // the value 2
        outcomes.push_back(co_await copy.changed());  // the sender is gone
        co_return outcomes;
    }(rx));
    tx.send(2);
    { auto gone = std::move(tx); }
    EXPECT_EQ(waiter.join_blocking().value(), (std::vector<bool>{true, false}));
    EXPECT_EQ(rx.has_changed(), std::nullopt);
    EXPECT_TRUE(rx.changed_blocking());   // 2 was not seen by this copy yet
    EXPECT_FALSE(rx.changed_blocking());  // then only the gone sender
}

TEST(PoisonableMutex, PanicWhileHeldPoisonsIt) {
    rt::PoisonableMutex<int> mutex(5);
    {
        auto guard = mutex.lock();
        EXPECT_FALSE(guard.poisoned());
        *guard = 6;
    }
    EXPECT_FALSE(mutex.is_poisoned());
    try {
        auto guard = mutex.lock();
        *guard = 7;
        throw std::runtime_error("while held");
    } catch (const std::runtime_error &) {
    }
    EXPECT_TRUE(mutex.is_poisoned());
    auto guard = mutex.lock();
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(*guard, 7);  // the data stays reachable for callers that ignore poisoning

    std::thread other([&] { EXPECT_FALSE(mutex.try_lock().has_value()); });
    other.join();
}

TEST(PoisonableMutex, ExceptionCaughtInsideTheSectionDoesNotPoison) {
    rt::PoisonableMutex<> mutex;
    {
        auto guard = mutex.lock();
        try {
            throw std::runtime_error("handled");
        } catch (...) {
        }
    }
    EXPECT_FALSE(mutex.is_poisoned());
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(RwLock, WaitingWriterHoldsBackNewReaders) {
    rt::RwLock<int> lock(1);
    auto reader = lock.read();
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        auto guard = lock.write();
        *guard = 2;
        wrote = true;
    });
    // Until the writer queues, a second reader still gets in.
    while (lock.try_read().has_value()) std::this_thread::yield();
    EXPECT_FALSE(wrote);
    { auto gone = std::move(reader); }
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(*lock.read(), 2);
}

TEST(RwLock, TasksShareReadersAndExcludeWriters) {
    rt::Runtime runtime(small());
    rt::RwLock<std::vector<int>> lock;
    std::vector<rt::JoinHandle<void>> tasks;
    for (int i = 0; i < 50; ++i) {
        tasks.push_back(rt::spawn(runtime, [&lock, i]() -> asio::awaitable<void> {
            auto guard = co_await lock.async_write();
            guard->push_back(i);
        }));
    }
    for (auto &task : tasks) ASSERT_TRUE(task.join_blocking().has_value());
    auto read = rt::spawn(runtime, [&lock]() -> asio::awaitable<std::size_t> {
        auto guard = co_await lock.async_read();
        co_return guard->size();
    });
    EXPECT_EQ(read.join_blocking().value(), 50u);
}

// A release wakes one queued writer, not every waiter; a queued writer that
// gives up must then pass the turn on: to the readers it held back, who join
// those already reading.
TEST(RwLock, ACancelledQueuedWriterLetsTheReadersItHeldBackJoinThoseReading) {
    rt::Runtime runtime(small());
    rt::RwLock<int> lock(7);
    auto reading = lock.read();
    auto writer = rt::spawn(runtime, [&lock]() -> asio::awaitable<void> {
        auto guard = co_await lock.async_write();
        *guard = 8;
    });
    while (lock.waiting_writers() == 0) std::this_thread::yield();
    auto reader = rt::spawn(runtime, [&lock]() -> asio::awaitable<int> {
        auto guard = co_await lock.async_read();
        co_return *guard;
    });
    while (lock.parked_readers() == 0) std::this_thread::yield();
    writer.abort();
    EXPECT_EQ(writer.join_blocking().error(), rt::TASK_CANCELLED);
    EXPECT_EQ(reader.join_blocking().value(), 7);
    EXPECT_EQ(lock.waiting_writers(), 0u);
}

// Writers queued behind a reader each get their turn once it goes, the
// readers queued behind them after the last.
TEST(RwLock, QueuedWritersEachGetATurnAndTheReadersBehindThemComeLast) {
    rt::Runtime runtime(small());
    rt::RwLock<std::vector<int>> lock;
    std::optional<rt::RwLock<std::vector<int>>::ReadGuard> reading(lock.read());
    std::vector<rt::JoinHandle<void>> writers;
    for (int i = 0; i < 20; ++i) {
        writers.push_back(rt::spawn(runtime, [&lock, i]() -> asio::awaitable<void> {
            auto guard = co_await lock.async_write();
            guard->push_back(i);
        }));
    }
    while (lock.waiting_writers() < 20) std::this_thread::yield();
    auto reader = rt::spawn(runtime, [&lock]() -> asio::awaitable<std::size_t> {
        auto guard = co_await lock.async_read();
        co_return guard->size();
    });
    while (lock.parked_readers() == 0) std::this_thread::yield();
    reading.reset();
    for (auto &writer : writers) ASSERT_TRUE(writer.join_blocking().has_value());
    EXPECT_EQ(reader.join_blocking().value(), 20u);
}

// Every blocking wait of the runtime's primitives, made where it need not
// wait: on a worker it is reported (test processes abort there), on the
// test's own thread and on the blocking pool it is not.
TEST(WorkerBlocking, EveryBlockingWaitIsCaughtOnAWorkerAndNowhereElse) {
    rt::Runtime runtime(small());
    rt::set_worker_blocking(rt::WorkerBlocking::log);
    test_support::LogCapture log;
    rt::RwLock<int> lock;
    rt::ManualClock clock;
    auto [sender, receiver] = rt::unbounded_channel<int>();
    auto ended = rt::spawn(runtime, []() -> asio::awaitable<void> { co_return; });
    ASSERT_TRUE(ended.join_blocking());
    const std::vector<std::pair<std::string, std::function<void()>>> waits{
        {"RwLock::read", [&] { (void)lock.read(); }},
        {"RwLock::write", [&] { (void)lock.write(); }},
        {"RwLock::lock_shared", [&] { lock.lock_shared(); lock.unlock_shared(); }},
        {"RwLock::lock", [&] { lock.lock(); lock.unlock(); }},
        {"JoinHandle::join_blocking", [&] { (void)ended.join_blocking(); }},
        {"Receiver::recv_blocking_for", [&] { (void)receiver.recv_blocking_for(0ms); }},
        {"ManualClock::block_until", [&] { clock.block_until(clock.now()); }},
    };
    for (const auto &[name, wait] : waits) {
        const std::string line = "error " + name + " waited on a task runtime worker: a task must await it instead";
        wait();
        ASSERT_TRUE(rt::spawn_blocking(runtime, wait).join_blocking().has_value());
        EXPECT_FALSE(log.has(line)) << name;
        auto on_a_worker = [&wait]() -> asio::awaitable<void> {
            wait();
            co_return;
        };
        ASSERT_TRUE(rt::spawn(runtime, on_a_worker).join_blocking().has_value());
        EXPECT_TRUE(log.has(line)) << name;
    }
}

TEST(OnceCell, FailedInitialisationIsRetried) {
    rt::OnceCell<std::string> cell;
    int calls = 0;
    auto fails = [&]() -> std::expected<std::string, std::string> {
        ++calls;
        return std::unexpected("not yet");
    };
    auto works = [&]() -> std::expected<std::string, std::string> {
        ++calls;
        return "ready";
    };
    EXPECT_EQ(cell.get_or_try_init(fails).error(), "not yet");
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(*cell.get_or_try_init(works).value(), "ready");
    EXPECT_EQ(*cell.get_or_try_init(fails).value(), "ready");
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(cell.set("other"));
}

TEST(ContainPanic, TurnsAnEscapingExceptionIntoTheCallersError) {
    auto body = []() -> std::expected<int, std::string> { throw std::runtime_error("bad state"); };
    auto result = rt::contain_panic(body, [](const std::string &message) -> std::expected<int, std::string> {
        return std::unexpected("logout: panicked: " + message);
    });
    EXPECT_EQ(result.error(), "logout: panicked: bad state");
    EXPECT_EQ(rt::catch_panic([] { return 3; }).value(), 3);
    EXPECT_EQ(rt::catch_panic([]() -> int { throw 42; }).error(), "non-string panic payload");

    rt::Runtime runtime(small());
    auto task = rt::spawn(runtime, []() -> asio::awaitable<std::expected<int, std::string>> {
        auto failing = []() -> asio::awaitable<std::expected<int, std::string>> {
            throw std::runtime_error("inside");
            co_return 0;
        };
        co_return co_await rt::contain_panic_async(failing(), [](const std::string &message) {
            return std::expected<int, std::string>(std::unexpected("cmd: panicked: " + message));
        });
    });
    EXPECT_EQ(task.join_blocking().value().error(), "cmd: panicked: inside");
}

TEST(CancelFlag, CopiesShareTheFlagAndSettingItWakesItsWaiters) {
    rt::Runtime runtime(small());
    rt::CancelFlag flag;
    auto copy = flag;
    EXPECT_FALSE(flag.is_cancelled());
    auto waiting = rt::spawn(runtime, flag.raised());
    copy.cancel();
    EXPECT_TRUE(flag.is_cancelled());
    // Woken by the setting itself: no clock is involved.
    EXPECT_TRUE(waiting.join_blocking());
    // Set already: the wait ends at once.
    EXPECT_TRUE(rt::block_on(runtime, copy.raised()));
}

}  // namespace

namespace {

const rt::TaskLocal<std::string> STAGE;

std::string stage_now() {
    const std::string *stage = STAGE.get();
    return stage ? *stage : "command";
}

TEST(TaskLocal, FollowsItsComputationAndNothingElse) {
    rt::Runtime runtime(small());
    rt::ManualClock clock;
    auto task = rt::spawn(runtime, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        seen.push_back(stage_now());  // outside any scope
        auto body = [&]() -> asio::awaitable<void> {
            seen.push_back(stage_now());
            *STAGE.get() = "recording.capture";
            co_await clock.sleep_for(1s);  // resumes on whichever worker
            seen.push_back(stage_now());
            // Work handed to the blocking pool or to another task runs outside.
            seen.push_back((co_await rt::run_blocking(runtime, [] { return stage_now(); })).value());
            auto other = rt::spawn(runtime, []() -> asio::awaitable<std::string> { co_return stage_now(); });
            seen.push_back((co_await other.join()).value());
            // Concurrent branches each have their own nested value.
            auto step = [&](std::string name, std::chrono::seconds wait) -> asio::awaitable<std::string> {
                co_await clock.sleep_for(wait);
                *STAGE.get() = name + ".done";
                co_await clock.sleep_for(wait);
                co_return stage_now();
            };
            auto branch = [&](std::string name, std::chrono::seconds wait) -> asio::awaitable<std::string> {
                co_return co_await STAGE.scope(name, step(name, wait));
            };
            auto [a, b] = co_await rt::join(branch("recording.focus", 1s), branch("recording.device", 2s));
            seen.push_back(a);
            seen.push_back(b);
            seen.push_back(stage_now());  // the command's own value, untouched by the branches
        };
        co_await STAGE.scope(std::string("command"), body());
        seen.push_back(stage_now());
        co_return seen;
    });
    // Advance a second at a time whenever something waits on the clock.
    for (int steps = 0; !task.is_finished() && steps < 20;) {
        if (clock.wait_for_sleepers(1, 50ms)) {
            clock.advance(1s);
            ++steps;
        }
    }
    auto seen = task.join_blocking();
    ASSERT_TRUE(seen.has_value()) << seen.error();
    EXPECT_EQ(*seen, (std::vector<std::string>{"command", "command", "recording.capture", "command", "command",
                                               "recording.focus.done", "recording.device.done",
                                               "recording.capture", "command"}));
}

}  // namespace
