#pragma once

// Request batching shared by the engine's models: several streams submit
// work of the same shape, one worker thread groups it into a single graph
// run, and each caller blocks until its own result arrives.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessaro::asr {

// What a recognizer gives every model it loads; copied whole into each batcher.
struct BatchingConfig {
    bool enabled = false;
    int max_batch = 1024;
    int max_wait_us = 5000;
    int queue_capacity = 2048;
    int reserved = 20000;  // carried for the recognizer; the models never read it
    int state_slots = 16;  // per-stream state slots of one model
};

// Thirteen counters. A batcher fills the first eight; the last five belong to
// the transducer decoder scheduler.
struct BatchMetrics {
    uint64_t requests = 0;           // results delivered
    uint64_t batches = 0;            // batch function calls
    uint64_t batched_requests = 0;   // requests that ran in a batch of more than one
    uint64_t max_batch_seen = 0;     // largest batch
    uint64_t scalar_runs = 0;        // requests run at once on their caller's thread
    uint64_t rejected = 0;           // refused: queue full or shut down
    uint64_t queue_wait_us = 0;      // summed time requests waited in the queue
    uint64_t run_us = 0;             // summed time of batch function calls
    std::array<uint64_t, 5> scheduler{};

    // The largest batch takes the larger value; everything else adds up.
    BatchMetrics &operator+=(const BatchMetrics &o) {
        requests += o.requests;
        batches += o.batches;
        batched_requests += o.batched_requests;
        max_batch_seen = std::max(max_batch_seen, o.max_batch_seen);
        scalar_runs += o.scalar_runs;
        rejected += o.rejected;
        queue_wait_us += o.queue_wait_us;
        run_us += o.run_us;
        for (size_t i = 0; i < scheduler.size(); ++i) scheduler[i] += o.scheduler[i];
        return *this;
    }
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

    MicroBatcher(BatchingConfig config, BatchFn fn) : config_(config), fn_(std::move(fn)) {
        if (!fn_) throw std::invalid_argument("MicroBatcher: run callback is empty");
        config_.max_batch = std::max(config_.max_batch, 1);
        config_.max_wait_us = std::max(config_.max_wait_us, 0);
        config_.queue_capacity = std::max(config_.queue_capacity, config_.max_batch);
        config_.state_slots = std::max(config_.state_slots, 1);
        if (config_.enabled && config_.max_batch > 1) worker_ = std::thread([this] { work(); });
    }

    MicroBatcher(const MicroBatcher &) = delete;
    MicroBatcher &operator=(const MicroBatcher &) = delete;

    ~MicroBatcher() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable()) worker_.join();
        // Callers still waiting learn that their request will never run.
        for (auto &job : queue_)
            job->promise.set_exception(
                std::make_exception_ptr(std::runtime_error("MicroBatcher: shut down before the request ran")));
    }

    bool has_worker() const { return worker_.joinable(); }
    const BatchingConfig &config() const { return config_; }

    Result run(const Key &key, Request &&request, int cohort_target) {
        if (!worker_.joinable() || cohort_target == 1) return run_scalar(key, std::move(request));

        auto job = std::make_unique<Job>(key, std::move(request));
        job->target = cohort_target > 0 && cohort_target <= config_.max_batch ? cohort_target : config_.max_batch;
        std::future<Result> result = job->promise.get_future();
        {
            std::lock_guard lock(mutex_);
            if (stop_) {
                ++metrics_.rejected;
                throw std::runtime_error("MicroBatcher: submit after shutdown");
            }
            if (queue_.size() >= static_cast<size_t>(config_.queue_capacity)) {
                ++metrics_.rejected;
                throw std::runtime_error("MicroBatcher: queue is full");
            }
            queue_.push_back(std::move(job));
        }
        wake_.notify_all();
        return result.get();
    }

    BatchMetrics metrics() const {
        std::lock_guard lock(mutex_);
        return metrics_;
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Job {
        Job(const Key &k, Request &&r) : key(k), request(std::move(r)), enqueued(Clock::now()) {}
        Key key;
        Request request;
        int target = 1;
        Clock::time_point enqueued;
        std::promise<Result> promise;
    };

    Result run_scalar(const Key &key, Request &&request) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) {
                ++metrics_.rejected;
                throw std::runtime_error("MicroBatcher: submit after shutdown");
            }
        }
        std::vector<Request> batch;
        batch.push_back(std::move(request));
        const auto start = Clock::now();
        std::vector<Result> results = fn_(key, std::move(batch));
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        if (results.size() != 1) throw std::runtime_error("MicroBatcher: scalar callback returned wrong result count");
        {
            std::lock_guard lock(mutex_);
            ++metrics_.requests;
            ++metrics_.batches;
            ++metrics_.scalar_runs;
            metrics_.max_batch_seen = std::max<uint64_t>(metrics_.max_batch_seen, 1);
            metrics_.run_us += static_cast<uint64_t>(elapsed.count());
        }
        return std::move(results.front());
    }

    size_t count_matching(const Key &key) const {
        size_t n = 0;
        for (const auto &job : queue_) n += KeyEq{}(job->key, key) ? 1 : 0;
        return n;
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;

            // The oldest job sets the key and how long the batch may wait to fill.
            const Key key = queue_.front()->key;
            const size_t target = static_cast<size_t>(std::min(queue_.front()->target, config_.max_batch));
            const auto deadline = queue_.front()->enqueued + std::chrono::microseconds(config_.max_wait_us);
            while (!stop_ && count_matching(key) < target && Clock::now() < deadline)
                wake_.wait_until(lock, deadline);
            if (stop_) return;

            std::vector<std::unique_ptr<Job>> jobs;
            for (auto it = queue_.begin(); it != queue_.end() && jobs.size() < target;) {
                if (KeyEq{}((*it)->key, key)) {
                    jobs.push_back(std::move(*it));
                    it = queue_.erase(it);
                } else {
                    ++it;
                }
            }
            const auto start = Clock::now();
            for (const auto &job : jobs)
                metrics_.queue_wait_us +=
                    static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(start - job->enqueued).count());
            lock.unlock();
            std::vector<Result> results;
            std::exception_ptr failure;
            run_batch(key, jobs, results, failure);
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            lock.lock();
            // Counted before any caller wakes, so a caller sees its own batch.
            metrics_.batches += 1;
            metrics_.requests += jobs.size();
            if (jobs.size() > 1) metrics_.batched_requests += jobs.size();
            metrics_.max_batch_seen = std::max<uint64_t>(metrics_.max_batch_seen, jobs.size());
            metrics_.run_us += static_cast<uint64_t>(elapsed.count());
            for (size_t i = 0; i < jobs.size(); ++i) {
                if (failure)
                    jobs[i]->promise.set_exception(failure);  // every caller of a failed batch
                else
                    jobs[i]->promise.set_value(std::move(results[i]));
            }
        }
    }

    void run_batch(const Key &key, std::vector<std::unique_ptr<Job>> &jobs, std::vector<Result> &results,
                   std::exception_ptr &failure) {
        std::vector<Request> requests;
        requests.reserve(jobs.size());
        for (auto &job : jobs) requests.push_back(std::move(job->request));
        try {
            results = fn_(key, std::move(requests));
            if (results.size() != jobs.size())
                throw std::runtime_error("MicroBatcher: callback returned wrong result count");
        } catch (...) {
            failure = std::current_exception();
        }
    }

    BatchingConfig config_;
    BatchFn fn_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Job>> queue_;
    bool stop_ = false;
    BatchMetrics metrics_;
    std::thread worker_;
};

}  // namespace tessaro::asr
