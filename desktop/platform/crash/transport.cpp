/*
 * Collects sent envelopes in a vector under one mutex, so one thread can read or take them while
 * others send. After shutdown, further envelopes are silently dropped, but those already kept stay
 * readable.
 */
#include "platform/crash/transport.h"

#include <utility>

namespace platform::crash {

void InMemoryTransport::send_envelope(Envelope envelope) {
    std::lock_guard lock(mutex_);
    if (!shut_down_) envelopes_.push_back(std::move(envelope));
}

// send_envelope stores at once, so there is never anything to wait for.
bool InMemoryTransport::flush(std::chrono::milliseconds) { return true; }

bool InMemoryTransport::shutdown(std::chrono::milliseconds) {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    return true;
}

std::vector<Envelope> InMemoryTransport::envelopes() const {
    std::lock_guard lock(mutex_);
    return envelopes_;
}

std::vector<Envelope> InMemoryTransport::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(envelopes_, {});
}

std::size_t InMemoryTransport::size() const {
    std::lock_guard lock(mutex_);
    return envelopes_.size();
}

bool InMemoryTransport::is_shut_down() const {
    std::lock_guard lock(mutex_);
    return shut_down_;
}

}  // namespace platform::crash
