#include "asr/recognizer/ingress_coordinator.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace tessaro::asr {

std::optional<int32_t> IngressBatchCoordinator::parse_whole_int(const char* text) {
    if (text == nullptr) return std::nullopt;
    const char* p = text;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (*p == '\0') return std::nullopt;
    uint64_t value = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    const int64_t signed_value = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    if (signed_value < std::numeric_limits<int32_t>::min() || signed_value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(signed_value);
}

IngressBatchCoordinator::IngressBatchCoordinator(const BatchingConfig& batching)
    : enabled_(batching.enabled),
      window_us_(std::max(batching.cohort_window_us, 0)),
      max_cohort_(std::max(batching.max_batch, 1)) {
    if (const auto on = parse_whole_int(std::getenv("TESSARO_INGRESS_COHORT"))) enabled_ = enabled_ && *on != 0;
    if (const auto window = parse_whole_int(std::getenv("TESSARO_INGRESS_COHORT_US"))) window_us_ = std::max(*window, 0);
}

IngressBatchCoordinator::~IngressBatchCoordinator() {
    std::lock_guard lock(lock_);
    if (current_) release(*current_);
}

// Called with lock_ held, once per cohort.
void IngressBatchCoordinator::release(Group& group) {
    group.released = true;
    group.released_size = group.arrived;
    if (current_.get() == &group) current_.reset();
    group.wake.notify_all();
}

int32_t IngressBatchCoordinator::arrive(int32_t n) {
    if (!enabled_) return 0;
    if (n == 1) return 1;
    const int32_t cap = n > 1 ? std::min(max_cohort_, n) : max_cohort_;
    std::unique_lock lock(lock_);
    if (!current_) current_ = std::make_shared<Group>();
    const std::shared_ptr<Group> group = current_;
    if (group->target == 0 && cap > 0) group->target = cap;
    if (++group->arrived == 1)
        group->deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(window_us_);
    if (window_us_ == 0 || (group->target > 0 && group->arrived >= group->target)) {
        release(*group);
    } else {
        while (!group->released) {
            if (group->wake.wait_until(lock, group->deadline) == std::cv_status::timeout && !group->released &&
                std::chrono::steady_clock::now() >= group->deadline)
                release(*group);
        }
    }
    return group->released_size;
}

}  // namespace tessaro::asr
