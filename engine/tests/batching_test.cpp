// The request batcher the models share: equal keys share one batch, a
// batch's failure reaches every caller, and without a worker every request
// runs at once on its caller's thread.
#include "asr/batching.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using tessaro::asr::BatchingConfig;
using Batcher = tessaro::asr::MicroBatcher<int, int, int>;

BatchingConfig batching(bool enabled, int max_batch, int max_wait_us = 5000000) {
    BatchingConfig config;
    config.enabled = enabled;
    config.max_batch = max_batch;
    config.max_wait_us = max_wait_us;
    return config;
}

TEST(MicroBatcher, GroupsEqualKeysUpToTheCohortTarget) {
    std::atomic<int> calls{0};
    std::vector<size_t> sizes(8, 0);
    Batcher batcher(batching(true, 8), [&](const int &key, std::vector<int> &&requests) {
        ++calls;
        std::vector<int> out;
        for (const int r : requests) out.push_back(r * 10 + key);
        return out;
    });
    ASSERT_TRUE(batcher.has_worker());
    std::vector<std::thread> threads;
    std::vector<int> results(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = batcher.run(1, int{i}, 4); });
    for (auto &t : threads) t.join();
    EXPECT_EQ(results, (std::vector<int>{1, 11, 21, 31}));
    EXPECT_EQ(calls.load(), 1);  // four requests, one batch
    EXPECT_EQ(batcher.metrics().max_batch_seen, 4u);
    EXPECT_EQ(batcher.metrics().requests, 4u);
}

TEST(MicroBatcher, DifferentKeysNeverShareABatch) {
    std::mutex mutex;
    std::vector<std::vector<int>> batches;
    Batcher batcher(batching(true, 8, 20000), [&](const int &key, std::vector<int> &&requests) {
        std::lock_guard lock(mutex);
        batches.push_back(requests);
        for (const int r : requests) EXPECT_EQ(r % 10, key);
        return std::vector<int>(requests.size(), key);
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] { EXPECT_EQ(batcher.run(i % 2 ? 3 : 5, (i % 2 ? 3 : 5) + 10 * i, 3), i % 2 ? 3 : 5); });
    for (auto &t : threads) t.join();
    size_t total = 0;
    for (const auto &b : batches) total += b.size();
    EXPECT_EQ(total, 6u);
}

TEST(MicroBatcher, ABatchFailureReachesEveryCallerAndWrongCountsAreErrors) {
    Batcher failing(batching(true, 4), [](const int &, std::vector<int> &&) -> std::vector<int> {
        throw std::runtime_error("graph failed");
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            try {
                failing.run(0, 1, 2);
            } catch (const std::runtime_error &e) {
                failures += std::string(e.what()) == "graph failed";
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 2);

    Batcher short_count(batching(true, 4, 0), [](const int &, std::vector<int> &&) { return std::vector<int>{}; });
    try {
        short_count.run(0, 1, 0);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "MicroBatcher: callback returned wrong result count");
    }
    Batcher scalar(batching(false, 4), [](const int &, std::vector<int> &&) { return std::vector<int>{1, 2}; });
    try {
        scalar.run(0, 1, 0);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "MicroBatcher: scalar callback returned wrong result count");
    }
}

TEST(MicroBatcher, WithoutAWorkerOrWithCohortOneRequestsRunOnTheCaller) {
    std::thread::id ran_on;
    auto fn = [&](const int &, std::vector<int> &&requests) {
        ran_on = std::this_thread::get_id();
        return requests;
    };
    for (const auto &[config, cohort] : {std::pair{batching(false, 8), 0}, std::pair{batching(true, 1), 0},
                                         std::pair{batching(true, 8), 1}}) {
        Batcher batcher(config, fn);
        EXPECT_EQ(batcher.run(0, 7, cohort), 7);
        EXPECT_EQ(ran_on, std::this_thread::get_id());
    }
    EXPECT_THROW(Batcher(batching(false, 1), Batcher::BatchFn{}), std::invalid_argument);
}

}  // namespace
