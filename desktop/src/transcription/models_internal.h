// What the model store and the downloader share among themselves.
#pragma once

#include "storage/io.h"

#include <filesystem>
#include <string>

namespace transcription::models::detail {

inline std::string os_error_text(int error) { return storage::io::SystemError::from_os(error).text; }

inline std::string quoted(const std::filesystem::path &path) { return "\"" + path.string() + "\""; }

}  // namespace transcription::models::detail
