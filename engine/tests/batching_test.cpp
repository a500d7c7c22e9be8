// The request batcher the models share: equal keys share one batch in queue
// order, a lead waits for its target or its deadline, a batch's failure
// reaches every caller of that batch only, without a worker every request
// runs at once on its caller's thread, and shutdown serves every queued job.
//
// The order of queued jobs is made deterministic by holding the worker inside
// a gated callback while a test stacks up the queue.
#include "asr/batching.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tessaro::asr::BatchingConfig;
using tessaro::asr::BatchMetrics;
using Batcher = tessaro::asr::MicroBatcher<char, int, int>;

BatchingConfig batching(bool enabled, int max_batch, int max_wait_us = 10'000'000, int queue_capacity = 2048) {
    BatchingConfig config;
    config.enabled = enabled;
    config.max_batch = max_batch;
    config.max_wait_us = max_wait_us;
    config.queue_capacity = queue_capacity;
    return config;
}

// A one-shot gate the worker can be held at.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Records every batch as "key:requests" and answers request * 10.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> batches;
    Gate entered;     // opened when the first batch starts
    Gate release;     // the first batch waits for it
    bool gate_first = false;

    Batcher::BatchFn callback() {
        return [this](const char &key, std::vector<int> &&requests) {
            std::string line(1, key);
            line += ':';
            for (size_t i = 0; i < requests.size(); ++i) line += (i ? "," : "") + std::to_string(requests[i]);
            bool first = false;
            {
                std::lock_guard lock(mutex);
                first = batches.empty();
                batches.push_back(line);
            }
            if (first && gate_first) {
                entered.open();
                release.wait();
            }
            std::vector<int> out;
            for (const int r : requests) out.push_back(r * 10);
            return out;
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return batches;
    }
};

void wait_queued(const Batcher &batcher, size_t n) {
    while (batcher.queued() < n) std::this_thread::yield();
}

// Submits from its own thread and keeps the result.
struct Caller {
    int result = -1;
    std::string error;
    std::thread thread;
    Caller(Batcher &batcher, char key, int request, int cohort) {
        thread = std::thread([this, &batcher, key, request, cohort] {
            try {
                result = batcher.run(key, int{request}, cohort);
            } catch (const std::exception &e) {
                error = e.what();
            }
        });
    }
    void join() { thread.join(); }
};

TEST(MicroBatcher, WithoutAWorkerEveryRequestRunsInlineAndCountsAsASingleBatch) {
    struct Case {
        BatchingConfig config;
        int cohort;
    };
    const Case cases[] = {
        {batching(false, 8), 0},  // the default: batching off
        {batching(true, 1), 0},   // max_batch 1 starts no worker
        {batching(true, 0), 4},   // max_batch 0 acts as 1
        {batching(true, 8), 1},   // a cohort of one runs at once even with a worker
    };
    for (const Case &c : cases) {
        std::thread::id ran_on;
        Batcher batcher(c.config, [&](const char &, std::vector<int> &&requests) {
            EXPECT_EQ(requests.size(), 1u);
            ran_on = std::this_thread::get_id();
            return requests;
        });
        EXPECT_EQ(batcher.has_worker(), c.config.enabled && c.config.max_batch > 1);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(batcher.run('a', int{i}, c.cohort), i);
            EXPECT_EQ(ran_on, std::this_thread::get_id());
        }
        const BatchMetrics m = batcher.metrics();
        EXPECT_EQ(m.batches, 3u);
        EXPECT_EQ(m.items, 3u);
        EXPECT_EQ(m.single_batches, 3u);
        EXPECT_EQ(m.max_batch_seen, 1u);
        EXPECT_EQ(m.target_batches + m.deadline_batches + m.target_sum + m.wait_ns_sum, 0u);
    }
    EXPECT_THROW(Batcher(batching(false, 1), Batcher::BatchFn{}), std::invalid_argument);
}

TEST(MicroBatcher, EqualKeysGatherInQueueOrderUpToMaxBatchAndTheOldestLeftLeadsNext) {
    Recorder rec;
    rec.gate_first = true;
    Batcher batcher(batching(true, 3, 0), rec.callback());
    Caller blocker(batcher, 'z', 0, 0);
    rec.entered.wait();  // the worker is inside the first batch
    std::vector<std::unique_ptr<Caller>> callers;
    const std::pair<char, int> submissions[] = {{'a', 1}, {'b', 2}, {'a', 3}, {'a', 4}, {'a', 5}};
    for (const auto &[key, request] : submissions) {
        callers.push_back(std::make_unique<Caller>(batcher, key, request, 0));
        wait_queued(batcher, callers.size());
    }
    // A cohort of one skips the queue while jobs of its key wait.
    EXPECT_EQ(batcher.run('a', 9, 1), 9 * 10);
    rec.release.open();
    blocker.join();
    for (auto &c : callers) c->join();
    for (size_t i = 0; i < callers.size(); ++i) EXPECT_EQ(callers[i]->result, submissions[i].second * 10);

    // max_wait_us 0: each lead leaves with what is queued; the gathered a1-a3
    // fill the target (max_batch), b2 and a5 leave short.
    EXPECT_EQ(rec.seen(), (std::vector<std::string>{"z:0", "a:9", "a:1,3,4", "b:2", "a:5"}));
    const BatchMetrics m = batcher.metrics();
    EXPECT_EQ(m.batches, 5u);
    EXPECT_EQ(m.items, 7u);
    EXPECT_EQ(m.single_batches, 4u);
    EXPECT_EQ(m.max_batch_seen, 3u);
    EXPECT_EQ(m.target_batches, 1u);
    EXPECT_EQ(m.deadline_batches, 3u);  // z, b and the last a
    EXPECT_EQ(m.target_sum, 4u * 3u);
    EXPECT_GT(m.wait_ns_sum, 0u);
}

TEST(MicroBatcher, ALeadWaitsForItsCohortAndShutdownServesWhatIsLeftWithoutWaiting) {
    Recorder rec;
    auto batcher = std::make_unique<Batcher>(batching(true, 8, 60'000'000), rec.callback());
    Caller a1(*batcher, 'a', 1, 2);
    wait_queued(*batcher, 1);
    Caller b1(*batcher, 'b', 2, 2);
    wait_queued(*batcher, 2);
    Caller a2(*batcher, 'a', 3, 2);  // completes a1's cohort: dispatched at once
    a1.join();
    a2.join();
    EXPECT_EQ(rec.seen(), (std::vector<std::string>{"a:1,3"}));
    // b1 would wait a minute for its second member; the destructor must not.
    wait_queued(*batcher, 1);
    Caller c1(*batcher, 'c', 4, 0);
    Caller d1(*batcher, 'd', 5, 0);
    wait_queued(*batcher, 3);
    const Batcher *raw = batcher.get();
    const BatchMetrics before = raw->metrics();
    batcher.reset();
    for (Caller *c : {&b1, &c1, &d1}) {
        c->join();
        EXPECT_EQ(c->error, "");
    }
    EXPECT_EQ(b1.result, 20);
    EXPECT_EQ(c1.result, 40);
    EXPECT_EQ(d1.result, 50);
    const std::vector<std::string> seen = rec.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1], "b:2");  // the oldest leads the drain
    EXPECT_EQ(before.target_batches, 1u);
    EXPECT_EQ(before.target_sum, 2u);
}

TEST(MicroBatcher, ALoneLeadLeavesAtItsDeadline) {
    Recorder rec;
    Batcher batcher(batching(true, 1024, 5000), rec.callback());
    EXPECT_EQ(batcher.run('a', 7, 0), 70);  // waits about 5 ms for a full batch that never comes
    const BatchMetrics m = batcher.metrics();
    EXPECT_EQ(m.deadline_batches, 1u);
    EXPECT_EQ(m.target_batches, 0u);
    EXPECT_EQ(m.target_sum, 1024u);
    EXPECT_GE(m.wait_ns_sum, 5'000'000u);
}

TEST(MicroBatcher, AFailedBatchReachesItsCallersOnlyAndCountsNothingServed) {
    struct Case {
        const char *name;
        std::function<std::vector<int>(std::vector<int> &&)> failing;
        std::string error;
    };
    const Case cases[] = {
        {"throws", [](std::vector<int> &&) -> std::vector<int> { throw std::runtime_error("graph failed"); },
         "graph failed"},
        {"one short", [](std::vector<int> &&r) { return std::vector<int>(r.size() - 1, 0); },
         "MicroBatcher: callback returned wrong result count"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Batcher batcher(batching(true, 4, 60'000'000), [&](const char &key, std::vector<int> &&requests) {
            if (key == 'x') return c.failing(std::move(requests));
            return requests;
        });
        Caller x1(batcher, 'x', 1, 2);
        Caller x2(batcher, 'x', 2, 2);
        x1.join();
        x2.join();
        EXPECT_EQ(x1.error, c.error);
        EXPECT_EQ(x2.error, c.error);
        const BatchMetrics failed = batcher.metrics();
        EXPECT_EQ(failed.batches + failed.items + failed.single_batches + failed.max_batch_seen, 0u);
        EXPECT_EQ(failed.target_batches, 1u);  // counted at dispatch, before the run

        Caller ok1(batcher, 'y', 3, 2);
        Caller ok2(batcher, 'y', 4, 2);
        ok1.join();
        ok2.join();
        EXPECT_EQ(ok1.result + ok2.result, 7);
        EXPECT_EQ(batcher.metrics().items, 2u);
    }

    Batcher scalar(batching(false, 4), [](const char &, std::vector<int> &&) { return std::vector<int>{1, 2}; });
    try {
        scalar.run('a', 1, 0);
        FAIL() << "a scalar run with two results succeeded";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "MicroBatcher: scalar callback returned wrong result count");
    }
    EXPECT_EQ(scalar.metrics().batches, 0u);
}

TEST(MicroBatcher, AFullQueueAndAStoppedBatcherRefuseWithoutRunning) {
    Recorder rec;
    rec.gate_first = true;
    // A capacity below max_batch acts as max_batch (2).
    Batcher batcher(batching(true, 2, 0, 1), rec.callback());
    Caller blocker(batcher, 'z', 0, 0);
    rec.entered.wait();
    Caller q1(batcher, 'a', 1, 0);
    wait_queued(batcher, 1);
    Caller q2(batcher, 'b', 2, 0);
    wait_queued(batcher, 2);
    try {
        batcher.run('a', 3, 0);
        FAIL() << "a third job fitted a queue of two";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "MicroBatcher: queue is full");
    }
    EXPECT_EQ(batcher.queued(), 2u);
    rec.release.open();
    blocker.join();
    q1.join();
    q2.join();
    EXPECT_EQ(rec.seen(), (std::vector<std::string>{"z:0", "a:1", "b:2"}));

    batcher.shutdown();
    batcher.shutdown();  // idempotent
    for (const int cohort : {0, 1}) {
        try {
            batcher.run('a', 4, cohort);
            FAIL() << "a stopped batcher accepted work";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "MicroBatcher: submit after shutdown");
        }
    }
    EXPECT_EQ(rec.seen().size(), 3u);
}

}  // namespace
