// A durable replacement of a small state file: temporary file in the same
// folder, flushed, renamed over the target, folder flushed. Stands in for
// the shared storage layer's durable write until that one is in place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace audio::durable_file {

// Writes `bytes` to `path` durably; with `remove_backup`, a leftover
// backup copy (the path with the extension "bak") is removed afterwards.
std::expected<void, std::string> write_atomic(const std::filesystem::path &path, std::string_view bytes,
                                              bool remove_backup);

// Puts a leftover backup copy back in place when the file itself is missing.
std::expected<void, std::string> recover_legacy_backup(const std::filesystem::path &path);

// Flushes a folder's entries to disk.
std::expected<void, std::string> sync_directory(const std::filesystem::path &folder);

}  // namespace audio::durable_file
