// What the files of commands::audio share among themselves.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace commands::audio::detail {

inline constexpr std::string_view TARGET = "quillory_desktop_lib::commands::audio";

// "Failed to lock audio capture: poisoned lock: another task failed inside".
std::string lock_failure();
// Clears the dead flag, the error count and the last error-emit time before
// a rebuild.
void clear_stream_error_state();
// audio::system_mute::restore_from_marker, or a test's stand-in.
std::expected<void, std::string> restore_output_mute();

}  // namespace commands::audio::detail
