#pragma once

// Request batching shared by the engine's models: several streams submit
// work of the same shape, one worker thread groups it into a single graph
// run, and each caller blocks until its own result arrives. Without a worker
// the same call runs the callback inline, so owner code is identical in both
// modes.

#include "asr/thread_name.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessaro::asr {

// The one batching record of the engine: the recognizer passes it unchanged
// to every model it builds. Readers clamp out-of-range values themselves.
struct BatchingConfig {
    bool enabled = false;
    int max_batch = 1024;
    int max_wait_us = 5000;
    int queue_capacity = 2048;
    int cohort_window_us = 20000;  // ingress cohorts only
    int state_slots = 16;          // per-stream state arena size of each model
    int offline_bucket_ms = 0;     // offline audio padding bucket, 0 = none
};

// Refuses (std::invalid_argument naming batching.state_slots) an arena of
// `slots` per-stream states of `slot_bytes` each that could never be
// allocated in this process (ggml_runtime::allocation_ceiling): asked at
// create by every model that sizes one, before anything is allocated.
// `arena` says what a slot holds.
void check_state_arena(int slots, double slot_bytes, const char *arena);

// Statistics every batch accessor returns. A micro-batcher fills fields 0-7;
// fields 8-12 belong to the transducer decoder scheduler, which also gives
// 0-7 its own meanings.
struct BatchMetrics {
    uint64_t batches = 0;           // callback runs that returned the right count
    uint64_t items = 0;             // requests served by those runs
    uint64_t single_batches = 0;    // those runs with exactly one request
    uint64_t max_batch_seen = 0;    // largest such run
    uint64_t target_batches = 0;    // worker dispatches that reached the lead's target
    uint64_t deadline_batches = 0;  // worker dispatches that left with fewer
    uint64_t target_sum = 0;        // lead targets summed over worker dispatches
    uint64_t wait_ns_sum = 0;       // lead queue waits summed over worker dispatches
    uint64_t full_batches = 0;
    uint64_t quorum_batches = 0;
    uint64_t queued_jobs_sum = 0;
    uint64_t queue_depth_sum = 0;
    uint64_t exec_ns_sum = 0;
};

// Streams expected to submit together, set by the recognizer around a
// stream's work: 0 or less is no hint, 1 runs the request at once.
extern thread_local int g_batch_cohort_target;

template <typename KeyT, typename RequestT, typename ResultT, typename KeyEq = std::equal_to<KeyT>>
class MicroBatcher {
public:
    using Key = KeyT;
    using Request = RequestT;
    using Result = ResultT;
    using BatchFn = std::function<std::vector<Result>(const Key &, std::vector<Request> &&)>;

    MicroBatcher(BatchingConfig config, BatchFn callback, KeyEq key_eq = KeyEq{})
        : config_(clamped(config)), callback_(std::move(callback)), key_eq_(std::move(key_eq)) {
        if (!callback_) throw std::invalid_argument("MicroBatcher: run callback is empty");
        if (config_.enabled && config_.max_batch > 1) worker_ = std::thread([this] {
            name_this_thread("tessaro-batch");
            work();
        });
    }

    MicroBatcher(const MicroBatcher &) = delete;
    MicroBatcher &operator=(const MicroBatcher &) = delete;

    ~MicroBatcher() { shutdown(); }

    // Waits for inline calls in progress, then serves every queued job in key
    // groups without waiting for targets or deadlines. Idempotent.
    void shutdown() {
        std::unique_lock lifetime(lifetime_lock_);
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            stop_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    bool has_worker() const { return worker_.joinable(); }
    const BatchingConfig &config() const { return config_; }

    // Blocks until this request's result exists; rethrows what the callback
    // or the batcher threw for it.
    Result run(const Key &key, Request &&request, int cohort_target) {
        std::shared_lock lifetime(lifetime_lock_);
        if (!worker_.joinable() || cohort_target == 1) return run_inline(key, std::move(request));
        lifetime.unlock();

        const int target = cohort_target > 0 && cohort_target <= config_.max_batch ? cohort_target : config_.max_batch;
        auto job = std::make_shared<Job>(key, std::move(request), target);
        std::future<Result> result = job->promise.get_future();
        {
            std::lock_guard lock(mutex_);
            if (stop_) throw std::runtime_error("MicroBatcher: submit after shutdown");
            if (queue_.size() >= static_cast<size_t>(config_.queue_capacity))
                throw std::runtime_error("MicroBatcher: queue is full");
            queue_.push_back(std::move(job));
            // Woken under the lock, so a shutdown that follows cannot destroy
            // the condition variable before this notification is done.
            wake_.notify_one();
        }
        return result.get();
    }

    // Each counter is loaded on its own, so the copy is not one snapshot.
    BatchMetrics metrics() const {
        BatchMetrics m;
        m.batches = batches_.load();
        m.items = items_.load();
        m.single_batches = single_batches_.load();
        m.max_batch_seen = max_batch_seen_.load();
        m.target_batches = target_batches_.load();
        m.deadline_batches = deadline_batches_.load();
        m.target_sum = target_sum_.load();
        m.wait_ns_sum = wait_ns_sum_.load();
        return m;
    }

    // Jobs waiting for the worker; lets a caller (or a test) see that its
    // submissions have landed without sleeping.
    size_t queued() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Job {
        Job(const Key &k, Request &&r, int t) : key(k), request(std::move(r)), enqueued_at(Clock::now()), target(t) {}
        Key key;
        Request request;
        Clock::time_point enqueued_at;
        int target;
        std::promise<Result> promise;
    };
    using JobPtr = std::shared_ptr<Job>;

    static BatchingConfig clamped(BatchingConfig config) {
        config.max_batch = std::max(config.max_batch, 1);
        config.max_wait_us = std::max(config.max_wait_us, 0);
        config.queue_capacity = std::max(config.queue_capacity, config.max_batch);
        return config;
    }

    // Called with lifetime_lock_ held shared, so shutdown waits for it.
    Result run_inline(const Key &key, Request &&request) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) throw std::runtime_error("MicroBatcher: submit after shutdown");
        }
        std::vector<Request> batch;
        batch.push_back(std::move(request));
        std::vector<Result> results = callback_(key, std::move(batch));
        if (results.size() != 1) throw std::runtime_error("MicroBatcher: scalar callback returned wrong result count");
        count_served(1);
        return std::move(results.front());
    }

    void count_served(size_t size) {
        batches_.fetch_add(1);
        items_.fetch_add(size);
        if (size == 1) single_batches_.fetch_add(1);
        uint64_t seen = max_batch_seen_.load();
        while (seen < size && !max_batch_seen_.compare_exchange_weak(seen, size)) {
        }
    }

    // Equal-key jobs from the front, the lead included, stopping at max_batch.
    size_t count_matching(const Key &key) const {
        const size_t limit = static_cast<size_t>(config_.max_batch);
        size_t n = 0;
        for (auto it = queue_.begin(); it != queue_.end() && n < limit; ++it)
            if (key_eq_((*it)->key, key)) ++n;
        return n;
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopped and drained

            // Only the worker removes jobs, so the lead stays fixed while it waits.
            const JobPtr lead = queue_.front();
            const size_t target = static_cast<size_t>(lead->target);
            const auto deadline = lead->enqueued_at + std::chrono::microseconds(config_.max_wait_us);
            if (!stop_)
                wake_.wait_until(lock, deadline, [&] { return stop_ || count_matching(lead->key) >= target; });

            const size_t counted = count_matching(lead->key);
            const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - lead->enqueued_at);
            std::vector<JobPtr> jobs;
            const size_t limit = static_cast<size_t>(config_.max_batch);
            for (auto it = queue_.begin(); it != queue_.end() && jobs.size() < limit;) {
                if (key_eq_((*it)->key, lead->key)) {
                    jobs.push_back(std::move(*it));
                    it = queue_.erase(it);
                } else {
                    ++it;
                }
            }
            (counted < target ? deadline_batches_ : target_batches_).fetch_add(1);
            target_sum_.fetch_add(target);
            wait_ns_sum_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(waited.count(), 0)));

            lock.unlock();
            run_batch(lead->key, jobs);
            jobs.clear();
            lock.lock();
        }
    }

    void run_batch(const Key &key, std::vector<JobPtr> &jobs) {
        std::vector<Result> results;
        try {
            std::vector<Request> requests;
            requests.reserve(jobs.size());
            for (auto &job : jobs) requests.push_back(std::move(job->request));
            results = callback_(key, std::move(requests));
            if (results.size() != jobs.size())
                throw std::runtime_error("MicroBatcher: callback returned wrong result count");
            count_served(jobs.size());
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            for (auto &job : jobs) job->promise.set_exception(failure);
            return;
        }
        for (size_t i = 0; i < jobs.size(); ++i) jobs[i]->promise.set_value(std::move(results[i]));
    }

    BatchingConfig config_;
    BatchFn callback_;
    KeyEq key_eq_;
    std::shared_mutex lifetime_lock_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<JobPtr> queue_;
    bool stop_ = false;
    std::thread worker_;
    std::atomic<uint64_t> batches_{0};
    std::atomic<uint64_t> items_{0};
    std::atomic<uint64_t> single_batches_{0};
    std::atomic<uint64_t> max_batch_seen_{0};
    std::atomic<uint64_t> target_batches_{0};
    std::atomic<uint64_t> deadline_batches_{0};
    std::atomic<uint64_t> target_sum_{0};
    std::atomic<uint64_t> wait_ns_sum_{0};
};

}  // namespace tessaro::asr
