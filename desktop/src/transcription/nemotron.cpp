#include "transcription/nemotron.h"

#include <atomic>
#include <mutex>

namespace transcription::nemotron {
namespace {
std::mutex root_mutex;
std::optional<std::filesystem::path> RESOURCE_ROOT;
std::atomic<bool> shutting_down{false};
}  // namespace

void set_resource_root(const std::filesystem::path &root) {
    std::lock_guard lock(root_mutex);
    if (!RESOURCE_ROOT) RESOURCE_ROOT = root;
}

std::optional<std::filesystem::path> resource_root() {
    std::lock_guard lock(root_mutex);
    return RESOURCE_ROOT;
}

void shutdown_runtime() {
    // No recognizer exists until the streaming engine is built on this.
    shutting_down.store(true);
}

bool is_shutting_down() { return shutting_down.load(); }

}  // namespace transcription::nemotron
