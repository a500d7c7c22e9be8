#include "commands/recording.h"

namespace commands::recording {

Registry RECORDING_SESSIONS;

std::expected<bool, std::string> RecordingSessions::cancel(const std::string &id) {
    if (id.empty() || id.size() > 64) return std::unexpected(std::string("Invalid recording session ID"));
    if (active_ == id) active_.reset();
    return false;
}

std::optional<std::string> Registry::active_id() {
    std::lock_guard lock(mutex);
    return sessions.active_id();
}

bool Registry::accepts_recording() {
    std::unique_lock lock(mutex, std::try_to_lock);
    return lock.owns_lock() && sessions.idle();
}

std::expected<bool, std::string> Registry::cancel(const std::string &id) {
    std::lock_guard lock(mutex);
    return sessions.cancel(id);
}

}  // namespace commands::recording
