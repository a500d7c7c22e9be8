/*
 * Joins the decoder steps of several streams into shared session runs and gives each stream its
 * own row back. A submitted request becomes a job with a promise in a queue; the scheduler moves
 * jobs into a task, an executor runs the task through the matching run method, and the blocked
 * caller wakes with its result or the run's exception. Without threads, or when the caller reports
 * one active step, the caller runs a batch of one itself. One mutex guards queues, tasks and
 * in-flight counts and is not held during session runs. Shutdown refuses new jobs, drains the
 * queues, then ends the executors.
 */
#include "asr/decoder_batchers.h"

#include "asr/thread_name.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tessaro::asr {

using ggml_runtime::Session;
using Batchers = RnntModel::DecoderBatchers;

namespace {

// Steady-clock time as a plain integer, so enqueue times and deadlines can be compared and turned
// back into a time point of the same clock for a timed wait.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The input only points at `data`, so the caller's buffer has to stay alive and unmoved until the
// session run ends.
Session::Input host_input(const std::string& name, ggml_type type, const void* data, std::vector<int64_t> shape) {
    Session::Input in;
    in.name = name;
    in.type = type;
    in.data = data;
    in.shape = std::move(shape);
    return in;
}

// `bytes` is the size of the buffer, not its element count: four int32 tokens give 16.
Session::Output host_output(int index, void* data, size_t bytes) {
    Session::Output out;
    out.index = index;
    out.data = data;
    out.capacity = bytes;
    return out;
}

// Shared lock attempts that may be retried are retried at once.
std::shared_lock<std::shared_mutex> lock_shared(std::shared_mutex& m) {
    for (;;) {
        try {
            return std::shared_lock<std::shared_mutex>(m);
        } catch (const std::system_error& e) {
            // This code reports a passing shortage, such as too many readers at once; any other
            // error is rethrown to the submitter.
            if (e.code() != std::errc::resource_unavailable_try_again) throw;
        }
    }
}

}  // namespace

// ---- decision ----------------------------------------------------------------------

Batchers::Decision Batchers::decide(const std::vector<Candidate>& candidates, int64_t active, uint64_t in_flight_jobs,
                                    uint64_t queued, int max_batch, int max_wait_us, bool stopping, int64_t now) {
    Decision d;
    // The default decision has no dispatch and a deadline of 0, which is no use for a timed wait.
    // schedule() avoids it by asking only while something is queued.
    if (candidates.empty()) return d;
    // Equal depths go to the queue with the older front job, and a complete tie keeps the earlier
    // candidate. Depths 2, 3, 3 with oldest 10, 50, 40 pick the third.
    auto deepest = [&] {
        size_t best = 0;
        for (size_t i = 1; i < candidates.size(); ++i) {
            const Candidate &c = candidates[i], &b = candidates[best];
            if (c.depth > b.depth || (c.depth == b.depth && c.oldest < b.oldest)) best = i;
        }
        return best;
    };
    // A queue that already holds max_batch jobs gains nothing by waiting, so it goes first, even
    // ahead of another queue past its deadline. Among several, the oldest front wins: with
    // max_batch 4, depths 4 and 6 and oldest 900 and 700, the second is chosen.
    std::optional<size_t> full;
    for (size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i].depth >= static_cast<uint64_t>(max_batch) &&
            (!full || candidates[i].oldest < candidates[*full].oldest))
            full = i;
    if (full) return Decision{true, *full, DispatchReason::Full, 0};
    // Submitters block on their result, so once running and queued jobs reach the active count, no
    // further stream is left to join. With active 6, one job in flight and five queued, 1 + 5 >= 6
    // sends the deepest queue. An active count of zero turns this test off.
    if (active > 0 && in_flight_jobs + queued >= static_cast<uint64_t>(active))
        return Decision{true, deepest(), DispatchReason::Quorum, 0};
    size_t oldest = 0;
    for (size_t i = 1; i < candidates.size(); ++i)
        if (candidates[i].oldest < candidates[oldest].oldest) oldest = i;
    // Widened to 64 bits before multiplying, so a long wait does not overflow int. A front job
    // from 5,000,000 ns and a wait of 200 us give 5,200,000 ns; a wait of 0 makes the job due at
    // the first look.
    const int64_t deadline = candidates[oldest].oldest + static_cast<int64_t>(max_wait_us) * 1000;
    // Tested before the deadline, so that shutdown does not sit out the remaining wait.
    if (stopping) return Decision{true, deepest(), DispatchReason::Drain, 0};
    // The overdue queue itself is chosen here, not the deepest, so that a shallow queue of a rare
    // shape gets its turn too.
    if (now >= deadline) return Decision{true, oldest, DispatchReason::Deadline, 0};
    // This is the earliest deadline of all the queues, so sleeping until then cannot make another
    // queue late.
    d.deadline_ns = deadline;
    return d;
}

// ---- metrics -------------------------------------------------------------------------

void Batchers::AtomicMetrics::raise_max(uint64_t n) {
    // A failed exchange reloads `seen`, so the loop retries only while the stored maximum is still
    // below n. With 3 stored and n = 5, a rival writing 4 causes one more try, while a rival
    // writing 6 ends the loop.
    uint64_t seen = c_[3].load();
    while (seen < n && !c_[3].compare_exchange_weak(seen, n)) {
    }
}

void Batchers::AtomicMetrics::record(uint64_t jobs, DispatchReason reason, uint64_t active_steps, uint64_t queued_jobs,
                                     uint64_t queue_depth, uint64_t wait_ns, uint64_t exec_ns) {
    // The slot numbers are a layout shared with snapshot(), so both have to change together. A
    // Drain batch raises the totals but none of the three reason counters.
    c_[0].fetch_add(1);
    c_[1].fetch_add(jobs);
    if (jobs == 1) c_[2].fetch_add(1);
    raise_max(jobs);
    if (reason == DispatchReason::Full) c_[4].fetch_add(1);
    if (reason == DispatchReason::Quorum) c_[5].fetch_add(1);
    if (reason == DispatchReason::Deadline) c_[6].fetch_add(1);
    c_[7].fetch_add(active_steps);
    c_[8].fetch_add(queued_jobs);
    c_[9].fetch_add(queue_depth);
    c_[10].fetch_add(wait_ns);
    c_[11].fetch_add(exec_ns);
}

// Counts a run on the caller's own thread as a batch of one. It adds no reason, wait or run time,
// so an average taken over all batches includes these runs as zeros.
void Batchers::AtomicMetrics::record_inline() {
    c_[0].fetch_add(1);
    c_[1].fetch_add(1);
    c_[2].fetch_add(1);
    raise_max(1);
}

// Each counter is loaded separately, so a snapshot taken during record() may already hold a batch
// but not yet its jobs. Slot 4 fills both target_batches and full_batches, and target_sum is the
// sum of the active step counts.
BatchMetrics Batchers::AtomicMetrics::snapshot() const {
    BatchMetrics m;
    m.batches = c_[0].load();
    m.items = c_[1].load();
    m.single_batches = c_[2].load();
    m.max_batch_seen = c_[3].load();
    m.target_batches = c_[4].load();
    m.deadline_batches = c_[6].load();
    m.target_sum = c_[7].load();
    m.wait_ns_sum = c_[10].load();
    m.full_batches = c_[4].load();
    m.quorum_batches = c_[5].load();
    m.queued_jobs_sum = c_[8].load();
    m.queue_depth_sum = c_[9].load();
    m.exec_ns_sum = c_[11].load();
    return m;
}

// ---- lifecycle -------------------------------------------------------------------------

Batchers::DecoderBatchers(RnntModel* model, const BatchingConfig& config)
    : model_(model),
      max_batch_(config.max_batch > 0 ? config.max_batch : 1),
      max_wait_us_(std::max(config.max_wait_us, 0)),
      queue_capacity_(std::max(config.queue_capacity, max_batch_)) {
    // Without threads scheduler_ stays unjoinable, which is what the submit methods test to run
    // inline. The capacity was raised to at least max_batch_, since a smaller one would keep any
    // queue from filling: 8 with max_batch 32 becomes 32.
    if (config.enabled && max_batch_ > 1) {
        // The number of executors matches the gate in schedule(), which holds back while more than
        // two tasks are in flight; change both together.
        for (int i = 0; i < 3; ++i)
            executors_.emplace_back([this] {
                name_this_thread("tessaro-decode");
                execute_loop();
            });
        scheduler_ = std::thread([this] {
            name_this_thread("tessaro-sched");
            schedule();
        });
    }
}

Batchers::~DecoderBatchers() {
    // Taken exclusively, so it waits for callers that are running inline under the shared lock.
    // Queued callers have already dropped theirs and are served by the drain.
    std::unique_lock lifecycle(lifecycle_lock_);
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            first = true;
        }
    }
    if (!first) return;
    scheduler_cv_.notify_all();
    // The scheduler has to end first: it hands out what is still queued and then sets
    // scheduler_done_, without which idle executors would wait forever and the joins below would
    // hang.
    if (scheduler_.joinable()) scheduler_.join();
    executor_cv_.notify_all();
    for (auto& t : executors_)
        if (t.joinable()) t.join();
}

uint64_t Batchers::pending() const {
    std::lock_guard lock(mutex_);
    return pending_locked();
}

// The caller holds mutex_, which is not recursive, so code under the lock must use this and not
// pending(). Jobs already moved into a task are not counted here but in in_flight_jobs_.
uint64_t Batchers::pending_locked() const {
    uint64_t n = predict_queues_[0].size() + predict_queues_[1].size() + fused_queues_[0].size() +
                 fused_queues_[1].size();
    for (const auto& [key, queue] : joint_queues_) n += queue.size();
    return n;
}

// Called under the same lock as the push, so two submitters cannot both take the last place. The
// limit covers all queues together: with a capacity of 32, 20 predictions and 12 joints make the
// next submission of any kind throw.
void Batchers::check_enqueue_locked() const {
    if (stopping_) throw std::runtime_error("RNNT decoder scheduler: submit after shutdown");
    if (pending_locked() >= static_cast<uint64_t>(queue_capacity_))
        throw std::runtime_error("RNNT decoder scheduler: queue is full");
}

// ---- submission ------------------------------------------------------------------------

void Batchers::predict(int slot, int token, int bank, int active_steps, bool reset) {
    // `reset` travels with the request, so the slot is zeroed directly before the run that uses
    // it, not at submission.
    PredictRequest request{slot, token, reset};
    auto lifecycle = lock_shared(lifecycle_lock_);
    // With a single active step there is no other stream to share a batch with, so the request
    // skips the queue and its delay.
    if (scheduler_.joinable() && active_steps != 1) {
        // Dropped before the blocking wait, so shutdown can begin meanwhile. A job accepted by
        // then is still run by the drain; a later one is refused by check_enqueue_locked().
        lifecycle.unlock();
        auto job = std::make_shared<Job<PredictRequest, uint8_t>>();
        job->request = request;
        // Stamped before mutex_ is taken, so time spent waiting for the lock counts towards the
        // deadline.
        job->enqueued_at = now_ns();
        auto future = job->promise.get_future();
        {
            std::lock_guard lock(mutex_);
            check_enqueue_locked();
            // `bank` indexes a two-element array and must be 0 or 1. The banks have separate
            // queues because one run serves one bank.
            predict_queues_[static_cast<size_t>(bank)].push_back(std::move(job));
            scheduler_cv_.notify_one();
        }
        // Blocks until an executor fulfils the promise, and rethrows here if the batch failed.
        future.get();
        return;
    }
    {
        // On this route the shared lifecycle lock stays held until the return, which keeps the
        // destructor waiting for the run. mutex_ is needed only to read stopping_.
        std::lock_guard lock(mutex_);
        if (stopping_) throw std::runtime_error("RNNT decoder scheduler: submit after shutdown");
    }
    std::vector<PredictRequest> batch{request};
    run_predictor(bank, std::move(batch));
    predictor_metrics_.record_inline();
}

Batchers::JointResult Batchers::joint(int slot, const float* encoder, int frames, const float* bias, int bias_len,
                                      int active_steps) {
    const size_t d = static_cast<size_t>(model_->rnnt_config().joint_dim);
    JointRequest request;
    request.slot = slot;
    // Reads frames * joint_dim floats from the caller: 3 frames with a joint_dim of 4 take 12.
    request.encoder.assign(encoder, encoder + static_cast<size_t>(frames) * d);
    if (bias != nullptr) request.bias.assign(bias, bias + bias_len);
    // The inputs of a run have one common shape, so jobs share a batch only if they have the same
    // frame count and all or none carry a bias. A null bias and a bias of zeros therefore go to
    // different queues.
    const JointKey key{frames, bias != nullptr};
    auto lifecycle = lock_shared(lifecycle_lock_);
    if (scheduler_.joinable() && active_steps != 1) {
        lifecycle.unlock();
        auto job = std::make_shared<Job<JointRequest, JointResult>>();
        job->request = std::move(request);
        job->enqueued_at = now_ns();
        auto future = job->promise.get_future();
        {
            std::lock_guard lock(mutex_);
            check_enqueue_locked();
            joint_queues_[key].push_back(std::move(job));
            scheduler_cv_.notify_one();
        }
        return future.get();
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) throw std::runtime_error("RNNT decoder scheduler: submit after shutdown");
    }
    std::vector<JointRequest> batch;
    batch.push_back(std::move(request));
    auto results = run_joint(key, std::move(batch));
    joint_metrics_.record_inline();
    return std::move(results.front());
}

Batchers::JointResult Batchers::predict_joint_tdt(int slot, int token, int bank, const float* encoder,
                                                  int active_steps, bool reset) {
    const size_t d = static_cast<size_t>(model_->rnnt_config().joint_dim);
    // Takes exactly one encoder frame of joint_dim floats, which is why the result holds one token
    // and one duration.
    TdtFusedRequest request{slot, token, reset, std::vector<float>(encoder, encoder + d)};
    auto lifecycle = lock_shared(lifecycle_lock_);
    if (scheduler_.joinable() && active_steps != 1) {
        lifecycle.unlock();
        auto job = std::make_shared<Job<TdtFusedRequest, JointResult>>();
        job->request = std::move(request);
        job->enqueued_at = now_ns();
        auto future = job->promise.get_future();
        {
            std::lock_guard lock(mutex_);
            check_enqueue_locked();
            fused_queues_[static_cast<size_t>(bank)].push_back(std::move(job));
            scheduler_cv_.notify_one();
        }
        return future.get();
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) throw std::runtime_error("RNNT decoder scheduler: submit after shutdown");
    }
    std::vector<TdtFusedRequest> batch;
    batch.push_back(std::move(request));
    auto results = run_fused_tdt(bank, std::move(batch));
    fused_metrics_.record_inline();
    return std::move(results.front());
}

// ---- scheduler and executors --------------------------------------------------------------

std::vector<Batchers::Candidate> Batchers::candidates_locked() const {
    std::vector<Candidate> list;
    list.reserve(4 + joint_queues_.size());
    // Empty queues are left out, so every candidate has a front job, whose enqueue time stands for
    // the age of the queue.
    auto add = [&](JobKind kind, int bank, JointKey key, const auto& queue) {
        if (!queue.empty()) list.push_back(Candidate{kind, bank, key, queue.size(), queue.front()->enqueued_at});
    };
    // This order settles the ties that decide() leaves: bank 0 before bank 1, joints last in key
    // order. Joint candidates carry bank 0 only as a filler, since run_joint() takes no bank.
    add(JobKind::Predict, 0, {}, predict_queues_[0]);
    add(JobKind::FusedTdt, 0, {}, fused_queues_[0]);
    add(JobKind::Predict, 1, {}, predict_queues_[1]);
    add(JobKind::FusedTdt, 1, {}, fused_queues_[1]);
    for (const auto& [key, queue] : joint_queues_) add(JobKind::Joint, 0, key, queue);
    return list;
}

void Batchers::schedule() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Gate: something queued and an executor free.
        const uint64_t queued_now = pending_locked();
        // Leaving only with empty queues gives each accepted job a batch. Executors watch
        // scheduler_done_ and not stopping_, because the drain may still produce tasks after
        // stopping_ is set.
        if (stopping_ && queued_now == 0) {
            scheduler_done_ = true;
            executor_cv_.notify_all();
            return;
        }
        // With three tasks in flight all executors are taken. Jobs then stay in their queues,
        // where a batch can still grow, and do not move into a task of fixed size.
        if (queued_now == 0 || in_flight_tasks_ > 2) {
            scheduler_cv_.wait(lock);
            continue;
        }
        for (;;) {
            // Everything the decision rests on is read again on each pass, since submissions,
            // finished tasks and the active count can change while the wait below releases mutex_.
            const std::vector<Candidate> candidates = candidates_locked();
            const int64_t active = model_->active_decode_steps();
            const uint64_t queued = pending_locked();
            const Decision decision =
                decide(candidates, active, in_flight_jobs_, queued, max_batch_, max_wait_us_, stopping_, now_ns());
            if (!decision.dispatch) {
                // A notification ends this wait early, so a queue that becomes full or completes
                // the quorum leaves before the deadline.
                scheduler_cv_.wait_until(lock, std::chrono::steady_clock::time_point(
                                                   std::chrono::nanoseconds(decision.deadline_ns)));
                continue;
            }
            const Candidate& chosen = candidates[decision.candidate];
            BatchTask task;
            task.chosen = chosen;
            task.reason = decision.reason;
            task.active_steps = static_cast<uint64_t>(std::max<int64_t>(active, 0));
            task.queued_jobs = queued;
            task.queue_depth = chosen.depth;
            task.wait_ns = now_ns() - chosen.oldest;
            // Any surplus keeps its place: a depth of 6 with max_batch 4 sends four jobs and
            // leaves two at the front.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chosen.depth, static_cast<uint64_t>(max_batch_)));
            auto take = [n](auto& queue, auto& into) {
                for (size_t i = 0; i < n; ++i) {
                    into.push_back(std::move(queue.front()));
                    queue.pop_front();
                }
            };
            switch (chosen.kind) {
                case JobKind::Predict:
                    take(predict_queues_[static_cast<size_t>(chosen.bank)], task.predict_jobs);
                    break;
                case JobKind::FusedTdt:
                    take(fused_queues_[static_cast<size_t>(chosen.bank)], task.fused_jobs);
                    break;
                case JobKind::Joint: {
                    auto it = joint_queues_.find(chosen.key);
                    take(it->second, task.joint_jobs);
                    // joint() creates a queue for each new key, so emptied ones are erased to keep
                    // the map from growing with every frame count seen.
                    if (it->second.empty()) joint_queues_.erase(it);
                    break;
                }
            }
            // Raised under the same lock as the pop, so a job is never seen as neither queued nor
            // in flight; that gap would make the quorum sum too low.
            ++in_flight_tasks_;
            in_flight_jobs_ += n;
            tasks_.push_back(std::move(task));
            // Unlocked first so that the woken executor does not run straight into a held mutex.
            // Executors test tasks_ under the lock, so the task is not missed.
            lock.unlock();
            executor_cv_.notify_one();
            lock.lock();
            break;
        }
    }
}

void Batchers::execute_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        executor_cv_.wait(lock, [this] { return !tasks_.empty() || scheduler_done_; });
        // An empty list after the wait means that scheduler_done_ is set; tasks still listed when
        // the scheduler ends are run before the thread leaves.
        if (tasks_.empty()) return;
        BatchTask task = std::move(tasks_.front());
        tasks_.pop_front();
        // execute() takes mutex_ itself in release(), so holding it here would deadlock.
        // Submissions can also go on during the run.
        lock.unlock();
        execute(task);
        lock.lock();
    }
}

void Batchers::execute(BatchTask& task) {
    // A task carries jobs of one kind, so only one of the three sizes is not zero.
    const size_t m = task.predict_jobs.size() + task.joint_jobs.size() + task.fused_jobs.size();
    const int64_t start = now_ns();
    bool released = false;
    // The flag makes a second call harmless: the catch block calls this again, and subtracting
    // twice would corrupt the counts.
    auto release = [&] {
        if (released) return;
        released = true;
        {
            std::lock_guard lock(mutex_);
            --in_flight_tasks_;
            in_flight_jobs_ -= m;
        }
        scheduler_cv_.notify_one();
    };
    auto record = [&](AtomicMetrics& metrics) {
        // Times are clamped at zero before the cast, as a negative value would turn into a huge
        // unsigned one.
        metrics.record(m, task.reason, task.active_steps, task.queued_jobs, task.queue_depth,
                       static_cast<uint64_t>(std::max<int64_t>(task.wait_ns, 0)),
                       static_cast<uint64_t>(std::max<int64_t>(now_ns() - start, 0)));
    };
    try {
        if (!task.predict_jobs.empty()) {
            std::vector<PredictRequest> requests;
            for (const auto& job : task.predict_jobs) requests.push_back(job->request);
            auto results = run_predictor(task.chosen.bank, std::move(requests));
            // Too few results would be indexed past their end below; throwing passes the error to
            // the whole batch.
            if (results.size() != m) throw std::runtime_error("RNNT predictor returned wrong result count");
            record(predictor_metrics_);
            // The counts drop before the promises are set, because a woken stream may submit again
            // at once. With 4 active streams, a finished batch of 2 still counted plus 2 new jobs
            // from the same streams would make 4 and send a batch without the other two.
            release();
            for (size_t i = 0; i < m; ++i) task.predict_jobs[i]->promise.set_value(results[i]);
        } else if (!task.fused_jobs.empty()) {
            std::vector<TdtFusedRequest> requests;
            // The encoder rows are moved out; from here on only the promises of the jobs are used,
            // on failure as well.
            for (auto& job : task.fused_jobs) requests.push_back(std::move(job->request));
            auto results = run_fused_tdt(task.chosen.bank, std::move(requests));
            if (results.size() != m) throw std::runtime_error("RNNT fused TDT returned wrong result count");
            record(fused_metrics_);
            release();
            for (size_t i = 0; i < m; ++i) task.fused_jobs[i]->promise.set_value(std::move(results[i]));
        } else {
            std::vector<JointRequest> requests;
            for (auto& job : task.joint_jobs) requests.push_back(std::move(job->request));
            auto results = run_joint(task.chosen.key, std::move(requests));
            if (results.size() != m) throw std::runtime_error("RNNT joint returned wrong result count");
            record(joint_metrics_);
            release();
            for (size_t i = 0; i < m; ++i) task.joint_jobs[i]->promise.set_value(std::move(results[i]));
        }
    } catch (...) {
        // A failed batch has to free its place too, or three failures would shut the scheduler's
        // gate for good. All streams of the batch receive the same exception, and a run that threw
        // leaves no metrics.
        release();
        const std::exception_ptr failure = std::current_exception();
        for (auto& job : task.predict_jobs) job->promise.set_exception(failure);
        for (auto& job : task.fused_jobs) job->promise.set_exception(failure);
        for (auto& job : task.joint_jobs) job->promise.set_exception(failure);
    }
}

// ---- step runs ----------------------------------------------------------------------------

std::vector<uint8_t> Batchers::run_predictor(int bank, std::vector<PredictRequest>&& requests) {
    const size_t n = requests.size();
    std::vector<int32_t> tokens(n), slots(n);
    std::vector<int> resets;
    for (size_t i = 0; i < n; ++i) {
        tokens[i] = requests[i].token;
        slots[i] = requests[i].slot;
        if (requests[i].reset) resets.push_back(requests[i].slot);
    }
    // Done before the run and only for slots that asked for it; the other rows continue from their
    // stored state.
    if (!resets.empty()) model_->zero_decoder_slots(resets);
    const int64_t count = static_cast<int64_t>(n);
    std::vector<Session::Input> inputs{
        host_input("rnnt.predict." + std::to_string(bank), GGML_TYPE_I32, tokens.data(), {count}),
        host_input("rnnt.slot_ids", GGML_TYPE_I32, slots.data(), {count})};
    std::vector<Session::Output> outputs;
    model_->decoder_session().run(inputs, outputs);
    // The run returns nothing to the host. The ones are fillers that give execute() a count to
    // check and each promise a value.
    return std::vector<uint8_t>(n, 1);
}

std::vector<Batchers::JointResult> Batchers::run_fused_tdt(int bank, std::vector<TdtFusedRequest>&& requests) {
    const size_t n = requests.size();
    const size_t d = static_cast<size_t>(model_->rnnt_config().joint_dim);
    std::vector<int32_t> tokens(n), slots(n);
    std::vector<int> resets;
    std::vector<float> encoder(n * d, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        tokens[i] = requests[i].token;
        slots[i] = requests[i].slot;
        if (requests[i].reset) resets.push_back(requests[i].slot);
        // Row i starts at i * d, so with d = 4 row 2 fills floats 8 to 11. Copying at most d
        // floats keeps a long request out of the next row, and a short one leaves zeros behind it.
        std::copy_n(requests[i].encoder.begin(), std::min(d, requests[i].encoder.size()), encoder.begin() + static_cast<std::ptrdiff_t>(i * d));
    }
    if (!resets.empty()) model_->zero_decoder_slots(resets);
    const int64_t count = static_cast<int64_t>(n);
    std::vector<Session::Input> inputs{
        host_input("rnnt.predict_joint." + std::to_string(bank), GGML_TYPE_I32, tokens.data(), {count}),
        host_input("rnnt.slot_ids", GGML_TYPE_I32, slots.data(), {count}),
        host_input("rnnt.joint.enc", GGML_TYPE_F32, encoder.data(), {static_cast<int64_t>(d), count})};
    std::vector<int32_t> out_tokens(n, 0), out_durations(n, 0);
    std::vector<Session::Output> outputs{host_output(0, out_tokens.data(), n * sizeof(int32_t)),
                                         host_output(1, out_durations.data(), n * sizeof(int32_t))};
    model_->decoder_session().run(inputs, outputs);
    std::vector<JointResult> results(n);
    for (size_t i = 0; i < n; ++i) results[i] = JointResult{{out_tokens[i]}, {out_durations[i]}};
    return results;
}

std::vector<Batchers::JointResult> Batchers::run_joint(const JointKey& key, std::vector<JointRequest>&& requests) {
    const size_t n = requests.size();
    const size_t t = static_cast<size_t>(key.frames);
    const size_t d = static_cast<size_t>(model_->rnnt_config().joint_dim);
    const size_t c = static_cast<size_t>(model_->rnnt_config().vocab_size);
    // A non-empty duration list marks a TDT model, whose joint has a second output; otherwise the
    // durations of the results stay empty.
    const bool tdt = !model_->rnnt_config().durations.empty();
    std::vector<float> encoder(n * t * d, 0.0f);
    std::vector<int32_t> slots(n);
    std::vector<float> bias;
    // One row of vocab_size values per job, not per frame. Rows start at zero, so a shorter bias
    // leaves the remaining labels unchanged.
    if (key.has_bias) bias.assign(n * c, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        slots[i] = requests[i].slot;
        std::copy_n(requests[i].encoder.begin(), std::min(t * d, requests[i].encoder.size()),
                    encoder.begin() + static_cast<std::ptrdiff_t>(i * t * d));
        if (key.has_bias)
            std::copy_n(requests[i].bias.begin(), std::min(c, requests[i].bias.size()),
                        bias.begin() + static_cast<std::ptrdiff_t>(i * c));
    }
    const int64_t count = static_cast<int64_t>(n);
    // The frames of all jobs lie end to end, with the innermost dimension first in the shape: 2
    // jobs of 3 frames with d = 4 give {4, 6}, and job 1 starts at float 12.
    std::vector<Session::Input> inputs{
        host_input("rnnt.joint.enc", GGML_TYPE_F32, encoder.data(), {static_cast<int64_t>(d), count * key.frames}),
        host_input("rnnt.slot_ids", GGML_TYPE_I32, slots.data(), {count})};
    if (key.has_bias)
        inputs.push_back(host_input("rnnt.joint.bias", GGML_TYPE_F32, bias.data(), {static_cast<int64_t>(c), 1, count}));
    std::vector<int32_t> out_tokens(n * t, 0), out_durations(n * t, 0);
    std::vector<Session::Output> outputs{host_output(0, out_tokens.data(), out_tokens.size() * sizeof(int32_t))};
    if (tdt) outputs.push_back(host_output(1, out_durations.data(), out_durations.size() * sizeof(int32_t)));
    model_->decoder_session().run(inputs, outputs);
    std::vector<JointResult> results(n);
    for (size_t i = 0; i < n; ++i) {
        // Cuts the flat output back into jobs: with t = 3, job 1 owns entries 3, 4 and 5.
        const auto first = static_cast<std::ptrdiff_t>(i * t), last = static_cast<std::ptrdiff_t>((i + 1) * t);
        results[i].tokens.assign(out_tokens.begin() + first, out_tokens.begin() + last);
        if (tdt) results[i].durations.assign(out_durations.begin() + first, out_durations.begin() + last);
    }
    return results;
}

Batchers::JointResult Batchers::run_joint_device(int slot, const ggml_runtime::DeviceTensor& encoder, int frame_offset,
                                                 int frames, const float* bias, int bias_len) {
    const int64_t d = model_->rnnt_config().joint_dim;
    const bool tdt = !model_->rnnt_config().durations.empty();
    // Works on a copy, so the caller's tensor keeps its own offset. The offset is in bytes: frame
    // 3 with d = 4 adds 3 * 4 * 4 = 48.
    ggml_runtime::DeviceTensor view = encoder;
    view.offset += static_cast<size_t>(frame_offset) * static_cast<size_t>(d) * sizeof(float);
    Session::Input enc = host_input("rnnt.joint.enc", GGML_TYPE_F32, nullptr, {d, frames});
    // There is no host data to upload. `enc` holds the address of the local `view`, which
    // therefore has to outlive the run.
    enc.upload = false;
    enc.device = &view;
    const int32_t slot_id = slot;
    std::vector<Session::Input> inputs{enc, host_input("rnnt.slot_ids", GGML_TYPE_I32, &slot_id, {1})};
    // bias_len becomes the shape as it is, whereas run_joint() pads or cuts the bias to
    // vocab_size.
    if (bias != nullptr) inputs.push_back(host_input("rnnt.joint.bias", GGML_TYPE_F32, bias, {bias_len, 1, 1}));
    std::vector<int32_t> tokens(static_cast<size_t>(frames)), durations(static_cast<size_t>(frames));
    std::vector<Session::Output> outputs{host_output(0, tokens.data(), tokens.size() * sizeof(int32_t))};
    if (tdt) outputs.push_back(host_output(1, durations.data(), durations.size() * sizeof(int32_t)));
    model_->decoder_session().run(inputs, outputs);
    JointResult result;
    result.tokens.assign(tokens.begin(), tokens.end());
    if (tdt) result.durations.assign(durations.begin(), durations.end());
    return result;
}

Batchers::JointResult Batchers::run_fused_rnnt_device(int slot, int token, int bank,
                                                      const ggml_runtime::DeviceTensor& encoder, int frame_offset,
                                                      int frames, const float* bias, int bias_len, bool reset) {
    // Comes before the run, which feeds `token` to the same slot.
    if (reset) model_->zero_decoder_slot(slot);
    const int64_t d = model_->rnnt_config().joint_dim;
    ggml_runtime::DeviceTensor view = encoder;
    view.offset += static_cast<size_t>(frame_offset) * static_cast<size_t>(d) * sizeof(float);
    const int32_t token_id = token, slot_id = slot;
    Session::Input enc = host_input("rnnt.joint.enc", GGML_TYPE_F32, nullptr, {d, frames});
    enc.upload = false;
    enc.device = &view;
    std::vector<Session::Input> inputs{
        host_input("rnnt.predict_joint_rnnt." + std::to_string(bank), GGML_TYPE_I32, &token_id, {1}),
        host_input("rnnt.slot_ids", GGML_TYPE_I32, &slot_id, {1}), enc};
    if (bias != nullptr) inputs.push_back(host_input("rnnt.joint.bias", GGML_TYPE_F32, bias, {bias_len, 1, 1}));
    std::vector<int32_t> tokens(static_cast<size_t>(frames));
    // Only the token output is requested, so the durations of the result stay empty.
    std::vector<Session::Output> outputs{host_output(0, tokens.data(), tokens.size() * sizeof(int32_t))};
    model_->decoder_session().run(inputs, outputs);
    JointResult result;
    result.tokens.assign(tokens.begin(), tokens.end());
    return result;
}

}  // namespace tessaro::asr
