// The streaming engine's process-wide pieces that start-up and exit touch.
#pragma once

#include <filesystem>
#include <optional>

namespace transcription::nemotron {

// Set once by setup: the folder the engine's C interface library is loaded from.
void set_resource_root(const std::filesystem::path &root);  // later calls keep the first value
std::optional<std::filesystem::path> resource_root();

// Refuses new recognizers from now on and destroys the live ones.
void shutdown_runtime();
bool is_shutting_down();

}  // namespace transcription::nemotron
