// Links of the program's scheme that ask for a recording. The user
// confirms each in a dialog; only then is the page told to start a take.
#pragma once

#include "platform/shell/shell.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>

namespace startup::recording_links {

// True while a confirmation dialog is open.
extern std::atomic<bool> CONFIRMATION_PENDING;

// An answer later than this is dropped.
inline constexpr std::chrono::seconds CONFIRMATION_WINDOW{60};

inline constexpr const char *DIALOG_TITLE = "Start a new recording?";
inline constexpr const char *DIALOG_MESSAGE =
    "An external link asked Quillory to start recording. In cloud mode, recorded audio is sent for transcription.";

// Whether `link` is one of the recording links of `scheme`.
bool is_recording_link(std::string_view scheme, std::string_view link);

// True when the link is a recording link (consumed), false otherwise.
bool handle_quillory_action_url(platform::shell::Shell &app, std::string_view scheme, std::string_view link);

// The monotonic clock the confirmation is timed with (tests replace it).
using Clock = std::function<std::chrono::steady_clock::time_point()>;
void set_clock(Clock clock);

}  // namespace startup::recording_links
