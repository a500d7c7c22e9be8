#pragma once
// Temporary: the durable file write and folder flush of storage::io, with
// the names and signatures of its own header, until that module is on this
// branch. Removed when it lands.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace storage::io {

std::expected<void, std::string> write_atomic(const std::filesystem::path &path, std::string_view content,
                                              bool remove_backup);
std::expected<void, std::string> sync_directory(const std::filesystem::path &folder);

}  // namespace storage::io
