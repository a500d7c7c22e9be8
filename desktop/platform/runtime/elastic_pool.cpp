#include "platform/runtime/elastic_pool.h"

#include "platform/runtime/thread_group.h"

namespace platform::runtime {

ElasticPool::ElasticPool(Options options) : options_(std::move(options)), work_(asio::make_work_guard(context_)) {}

ElasticPool::~ElasticPool() {
    stop();
    join();
}

void ElasticPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        work_.reset();
    }
    context_.stop();
}

void ElasticPool::join() {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mutex_);
        // Without the guard the context runs out once the last job has run,
        // and each thread then ends.
        work_.reset();
        all_ended_.wait(lock, [this] { return running_.empty(); });
        ended.swap(ended_);
    }
    for (auto &thread : ended) thread.join();
}

std::size_t ElasticPool::threads() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

void ElasticPool::job_posted() {
    std::lock_guard lock(mutex_);
    ++queued_;
    // Every idle thread will take one of the queued jobs; a job beyond
    // them needs a thread of its own.
    if (!stopped_ && queued_ > idle_ && running_.size() < options_.max_threads) start_thread();
}

void ElasticPool::job_started() {
    std::lock_guard lock(mutex_);
    --queued_;
    --idle_;
}

void ElasticPool::job_finished() {
    std::lock_guard lock(mutex_);
    ++idle_;
}

void ElasticPool::start_thread() {
    for (auto &thread : ended_) thread.join();  // each has only its exit left
    ended_.clear();
    ++idle_;
    // Its first look at the lock waits for this insertion, so it finds
    // itself in the map when it ends.
    std::thread thread = named_thread(options_.thread_name, [this] { serve(); });
    const auto id = thread.get_id();
    running_.emplace(id, std::move(thread));
}

void ElasticPool::serve() {
    for (;;) {
        const std::size_t ran = context_.run_one_for(options_.idle_timeout);
        std::lock_guard lock(mutex_);
        if (ran) continue;
        // Timed out, or stopped. A job posted while this thread was giving
        // up counted on it as idle: stay for it.
        if (!stopped_ && !context_.stopped() && queued_ >= idle_) continue;
        --idle_;
        const auto self = running_.find(std::this_thread::get_id());
        ended_.push_back(std::move(self->second));
        running_.erase(self);
        if (running_.empty()) all_ended_.notify_all();
        return;
    }
}

}  // namespace platform::runtime
