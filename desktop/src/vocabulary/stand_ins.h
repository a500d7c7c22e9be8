#pragma once
// Private stand-ins for shared utilities that are still on their way (random
// identifiers, digests, the owner-only folder check and the user's data
// directory). Each goes once the shared kit offers it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vocabulary::stand_ins {

// A random version-4 UUID, lower-case and hyphenated.
std::string uuid_v4();

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Refuses a symbolic link or a non-folder; otherwise sets mode 0700 on the
// folder, opened without following links.
std::expected<void, std::string> restrict_dir_to_owner(const std::filesystem::path& dir);

// The user's data directory ($XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> data_dir();

}  // namespace vocabulary::stand_ins
