#pragma once

// Lines up requests that arrive at about the same time: arrivals gather into
// a cohort until it is full or a short window has passed, then leave
// together, each told the cohort's size. The caller puts that size into its
// thread's g_batch_cohort_target around its model work, so the batchers
// expect that many requests in one batch.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "asr/batching.h"

namespace tessaro::asr {

class IngressBatchCoordinator {
public:
    struct Group {
        int32_t arrived = 0;
        int32_t target = 0;
        int32_t released_size = 0;
        bool released = false;
        std::chrono::steady_clock::time_point deadline;
        std::condition_variable wake;
    };

    // From the batching record, then "TESSARO_INGRESS_COHORT" (0 switches
    // coordination off) and "TESSARO_INGRESS_COHORT_US" (the window).
    explicit IngressBatchCoordinator(const BatchingConfig& batching);
    ~IngressBatchCoordinator();

    // n: participants the caller counts as active, itself included. Returns
    // the size of the cohort it left with, 1 alone, 0 when coordination is
    // off; blocks for at most the window.
    int32_t arrive(int32_t n);

    bool enabled() const { return enabled_; }
    int32_t window_us() const { return window_us_; }
    int32_t max_cohort() const { return max_cohort_; }

    // A whole decimal integer: an optional minus sign and digits only,
    // fitting a signed 32-bit value; anything else is no value.
    static std::optional<int32_t> parse_whole_int(const char* text);

private:
    void release(Group& group);

    bool enabled_ = false;
    int32_t window_us_ = 0;
    int32_t max_cohort_ = 1;
    std::mutex lock_;
    std::shared_ptr<Group> current_;
};

}  // namespace tessaro::asr
