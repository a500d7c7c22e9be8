/*
 * Lets concurrent streams submit blocking decoder steps that are grouped by kind, bank and joint
 * shape. predict(), joint() and predict_joint_tdt() either queue a job or run it at once on the
 * caller's thread, and both routes end in the same run methods. The device methods bypass the
 * queues. The dispatch policy is a function apart from the threads; queues, tasks and in-flight
 * counts sit under one mutex, while metrics are atomics outside it.
 */
#pragma once

// The scheduler of a transducer model's decoder steps: one queue per job
// kind and graph shape, one scheduler thread choosing which queue leaves as
// a batch (full, every decoding stream waiting, deadline, or draining at
// shutdown), and three executors running the chosen batches on the model's
// decoder-stages session. A stream's result never depends on which streams
// shared its batch: every graph computes each row on its own.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "asr/model.h"

namespace tessaro::asr {

class RnntModel::DecoderBatchers {
public:
    struct PredictRequest {
        int slot = 0;
        int token = 0;
        bool reset = false;
    };
    struct TdtFusedRequest {
        int slot = 0;
        int token = 0;
        bool reset = false;
        std::vector<float> encoder;
    };
    struct JointRequest {
        int slot = 0;
        std::vector<float> encoder;
        std::vector<float> bias;
    };
    struct JointKey {
        int frames = 0;
        bool has_bias = false;
    };
    // Strict order by frame count, then without bias before with bias: {1, false}, {1, true}, {2,
    // false}. Equal keys compare false both ways, as std::map requires.
    struct JointKeyLess {
        bool operator()(const JointKey& a, const JointKey& b) const {
            return a.frames != b.frames ? a.frames < b.frames : (!a.has_bias && b.has_bias);
        }
    };
    // One token per encoder frame of the request; durations run parallel to the tokens for a TDT
    // model and are empty otherwise.
    struct JointResult {
        std::vector<int> tokens;
        std::vector<int> durations;
    };

    enum class JobKind : int32_t { Predict = 0, Joint = 1, FusedTdt = 2 };
    enum class DispatchReason : int32_t { Full = 0, Quorum = 1, Deadline = 2, Drain = 3 };

    struct Candidate {
        JobKind kind = JobKind::Predict;
        int bank = 0;
        JointKey key;
        uint64_t depth = 0;
        // Enqueue time of the front job, in steady-clock nanoseconds.
        int64_t oldest = 0;
    };

    // What the scheduler does next with the candidates in their fixed order.
    struct Decision {
        bool dispatch = false;
        size_t candidate = 0;
        DispatchReason reason = DispatchReason::Deadline;
        int64_t deadline_ns = 0;  // when not dispatching: wake up at this time
    };
    // Reads no member and no clock; the time is passed in, so each rule can be checked with plain
    // numbers.
    static Decision decide(const std::vector<Candidate>& candidates, int64_t active, uint64_t in_flight_jobs,
                           uint64_t queued, int max_batch, int max_wait_us, bool stopping, int64_t now_ns);

    class AtomicMetrics {
    public:
        void record(uint64_t jobs, DispatchReason reason, uint64_t active_steps, uint64_t queued_jobs,
                    uint64_t queue_depth, uint64_t wait_ns, uint64_t exec_ns);
        void record_inline();
        BatchMetrics snapshot() const;

    private:
        void raise_max(uint64_t n);
        // Slots: 0 batches, 1 jobs, 2 batches of one, 3 largest batch, 4 full, 5 quorum, 6
        // deadline, 7 active steps, 8 queued jobs, 9 depth of the chosen queue, 10 wait and 11 run
        // time in nanoseconds.
        std::array<std::atomic<uint64_t>, 12> c_{};
    };

    DecoderBatchers(RnntModel* model, const BatchingConfig& config);
    ~DecoderBatchers();
    DecoderBatchers(const DecoderBatchers&) = delete;
    DecoderBatchers& operator=(const DecoderBatchers&) = delete;

    void predict(int slot, int token, int bank, int active_steps, bool reset);
    JointResult joint(int slot, const float* encoder, int frames, const float* bias, int bias_len, int active_steps);
    JointResult predict_joint_tdt(int slot, int token, int bank, const float* encoder, int active_steps, bool reset);
    // Runs at once on the calling thread and records no metrics. `frame_offset` counts frames, not
    // bytes.
    JointResult run_joint_device(int slot, const ggml_runtime::DeviceTensor& encoder, int frame_offset, int frames,
                                 const float* bias, int bias_len);
    JointResult run_fused_rnnt_device(int slot, int token, int bank, const ggml_runtime::DeviceTensor& encoder,
                                      int frame_offset, int frames, const float* bias, int bias_len, bool reset);

    std::vector<uint8_t> run_predictor(int bank, std::vector<PredictRequest>&& requests);
    std::vector<JointResult> run_joint(const JointKey& key, std::vector<JointRequest>&& requests);
    std::vector<JointResult> run_fused_tdt(int bank, std::vector<TdtFusedRequest>&& requests);

    // Wakes the scheduler: the model's active decode-step count changed.
    void notify_scheduler() { scheduler_cv_.notify_one(); }
    bool has_threads() const { return scheduler_.joinable(); }
    // Jobs waiting in any queue; lets a test see its submissions landed.
    uint64_t pending() const;

    const AtomicMetrics& predictor_metrics() const { return predictor_metrics_; }
    const AtomicMetrics& joint_metrics() const { return joint_metrics_; }
    const AtomicMetrics& fused_metrics() const { return fused_metrics_; }

private:
    // The submitter keeps only the future while the job moves from queue to task. A job destroyed
    // with its promise unset would wake the submitter with a broken_promise error.
    template <typename Request, typename Result>
    struct Job {
        Request request;
        int64_t enqueued_at = 0;
        std::promise<Result> promise;
    };
    using PredictJob = std::shared_ptr<Job<PredictRequest, uint8_t>>;
    using JointJob = std::shared_ptr<Job<JointRequest, JointResult>>;
    using FusedJob = std::shared_ptr<Job<TdtFusedRequest, JointResult>>;

    // The numbers are fixed at dispatch, because the queues have moved on by the time the batch is
    // recorded.
    struct BatchTask {
        Candidate chosen;
        DispatchReason reason = DispatchReason::Deadline;
        uint64_t active_steps = 0;
        uint64_t queued_jobs = 0;
        uint64_t queue_depth = 0;
        int64_t wait_ns = 0;
        std::vector<PredictJob> predict_jobs;
        std::vector<JointJob> joint_jobs;
        std::vector<FusedJob> fused_jobs;
    };

    // The methods ending in _locked expect the caller to hold mutex_.
    uint64_t pending_locked() const;
    void check_enqueue_locked() const;
    std::vector<Candidate> candidates_locked() const;
    void schedule();
    void execute_loop();
    void execute(BatchTask& task);

    RnntModel* model_;
    int max_batch_;
    int max_wait_us_;
    // Has to stay declared after max_batch_: its initialiser reads that member, and members are
    // initialised in declaration order.
    int queue_capacity_;
    // Shared by inline runs, exclusive in the destructor. Where both locks are held, this one is
    // taken before mutex_; keep that order to avoid a deadlock.
    std::shared_mutex lifecycle_lock_;
    mutable std::mutex mutex_;
    std::condition_variable scheduler_cv_;
    std::condition_variable executor_cv_;
    std::array<std::deque<PredictJob>, 2> predict_queues_;
    std::map<JointKey, std::deque<JointJob>, JointKeyLess> joint_queues_;
    std::array<std::deque<FusedJob>, 2> fused_queues_;
    std::deque<BatchTask> tasks_;
    // Counts jobs from dispatch until release(), including those in tasks that no executor has
    // picked up yet.
    uint64_t in_flight_jobs_ = 0;
    int in_flight_tasks_ = 0;
    bool stopping_ = false;
    bool scheduler_done_ = false;
    // Not joinable when batching is off, which sends every submission down the inline route.
    std::thread scheduler_;
    std::vector<std::thread> executors_;
    AtomicMetrics predictor_metrics_, joint_metrics_, fused_metrics_;
};

}  // namespace tessaro::asr
