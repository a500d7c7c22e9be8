// A pool for blocking work whose threads exist only while there is work:
// a job that finds no idle thread starts one (up to a limit), and a thread
// that has waited a while for a job ends. A resident program spends most
// of its life idle; a pool sized for its busiest moment would keep every
// one of those threads for nothing.
#pragma once

#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::runtime {

class ElasticPool {
public:
    struct Options {
        unsigned max_threads = 1;
        std::chrono::milliseconds idle_timeout{10'000};  // how long a thread waits for a job before it ends
        std::string thread_name = "quillory-pool";       // what each of its threads is called
    };

    explicit ElasticPool(Options options);
    // Stops, then joins.
    ~ElasticPool();
    ElasticPool(const ElasticPool &) = delete;
    ElasticPool &operator=(const ElasticPool &) = delete;

    // Jobs posted but not yet started never run; the running ones finish.
    void stop();
    // Waits until every thread has ended: without stop() first, until every
    // job posted so far has run.
    void join();

    // Threads alive now, busy or idle: for tests and diagnostics.
    std::size_t threads() const;

    template <class Inner>
    class BasicExecutor {
    public:
        BasicExecutor(ElasticPool *pool, Inner inner) : pool_(pool), inner_(std::move(inner)) {}

        template <class F>
        void execute(F f) const {
            pool_->job_posted();
            asio::execution::execute(inner_, [pool = pool_, f = std::move(f)]() mutable {
                pool->job_started();
                struct Done {
                    ElasticPool *pool;
                    ~Done() { pool->job_finished(); }
                } done{pool};
                std::move(f)();
            });
        }

        bool running_in_this_thread() const noexcept { return inner_.running_in_this_thread(); }

        bool operator==(const BasicExecutor &other) const noexcept {
            return pool_ == other.pool_ && inner_ == other.inner_;
        }
        bool operator!=(const BasicExecutor &other) const noexcept { return !(*this == other); }

        template <class Property>
        auto query(const Property &p) const -> decltype(asio::query(std::declval<const Inner &>(), p)) {
            return asio::query(inner_, p);
        }

        template <class Property>
        auto require(const Property &p) const
            -> BasicExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner &>(), p))>> {
            return {pool_, asio::require(inner_, p)};
        }

        template <class Property>
        auto prefer(const Property &p) const
            -> BasicExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner &>(), p))>> {
            return {pool_, asio::prefer(inner_, p)};
        }

    private:
        ElasticPool *pool_;
        Inner inner_;
    };
    using executor_type = BasicExecutor<asio::io_context::executor_type>;

    executor_type get_executor() { return {this, context_.get_executor()}; }

private:
    void job_posted();
    void job_started();
    void job_finished();
    void start_thread();  // under mutex_
    void serve();

    const Options options_;
    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    mutable std::mutex mutex_;
    std::condition_variable all_ended_;
    // Under mutex_. Signed: a job run inline by a thread of the pool counts
    // that thread idle once too few while it runs, which only ever starts
    // a thread early or keeps one a little longer.
    long idle_ = 0;    // threads waiting for a job
    long queued_ = 0;  // jobs posted, not yet started
    std::map<std::thread::id, std::thread> running_;  // under mutex_
    // Under mutex_: threads that have ended their work and only have to
    // exit; joined by the next start or by join(), so none outlives the pool.
    std::vector<std::thread> ended_;
    bool stopped_ = false;  // under mutex_
};

}  // namespace platform::runtime
