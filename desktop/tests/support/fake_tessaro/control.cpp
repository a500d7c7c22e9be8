/*
 * Keeps the script and the log in one process-wide instance under a single mutex, and wakes
 * waiting threads after each reset or edit.
 */
#include "control.h"

#include <chrono>

namespace fake_tessaro {

void Control::reset(Script next) {
    std::lock_guard lock(mutex);
    script = std::move(next);
    const int loads = entries.loads;
    const int unloads = entries.unloads;
    entries = {};
    entries.loads = loads;
    entries.unloads = unloads;
    changed.notify_all();
}

void Control::edit(const std::function<void(Script &)> &change) {
    std::lock_guard lock(mutex);
    change(script);
    changed.notify_all();
}

Log Control::log() {
    std::lock_guard lock(mutex);
    return entries;
}

// The predicate runs with the mutex held, so it must not call log() or edit(), which would lock it
// again.
bool Control::wait_for(const std::function<bool(const Log &)> &ready, int limit_ms) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return ready(entries); });
}

Control &control() {
    static Control instance;
    return instance;
}

}  // namespace fake_tessaro
