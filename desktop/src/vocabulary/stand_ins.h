#pragma once
// Private stand-in for the configuration kit's owner-only folder check, which
// is still on its way; it goes once storage::io offers it.

#include <expected>
#include <filesystem>
#include <string>

namespace vocabulary::stand_ins {

// Refuses a symbolic link or a non-folder; otherwise sets mode 0700 on the
// folder, opened without following links.
std::expected<void, std::string> restrict_dir_to_owner(const std::filesystem::path& dir);

}  // namespace vocabulary::stand_ins
