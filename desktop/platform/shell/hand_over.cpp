#include "platform/shell/hand_over.h"

namespace platform::shell {

namespace {
thread_local HandOver *innermost = nullptr;
}  // namespace

HandOver::HandOver(const Invocation &call, LateAnswer answer)
    : call_(&call), answer_(std::move(answer)), outer_(innermost) {
    innermost = this;
}

HandOver::~HandOver() { innermost = outer_; }

std::optional<LateAnswer> HandOver::take(const Invocation &call) {
    for (HandOver *scope = innermost; scope; scope = scope->outer_) {
        if (scope->call_ != &call) continue;
        if (scope->used_) return std::nullopt;
        scope->used_ = true;
        return scope->answer_;
    }
    return std::nullopt;
}

}  // namespace platform::shell
