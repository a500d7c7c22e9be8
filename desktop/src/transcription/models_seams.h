// What the model store and downloader read through the test seams of
// transcription/models.h: each falls back to the real thing when no test
// set it.
#pragma once

#include "platform/runtime/clock.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace transcription::models::seams {

std::string hub_base_url();
std::optional<std::filesystem::path> hub_ca_file();
const platform::runtime::MonotonicClock &clock();
std::optional<std::uint64_t> available_space(const std::filesystem::path &folder);
// 0, or the error number an injected fault fails the write with.
int write_fault(const std::filesystem::path &path);
void after_hash(const std::filesystem::path &path);

}  // namespace transcription::models::seams
