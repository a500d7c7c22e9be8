// The page's control of the global key listener: start, pause for shortcut
// setup, resume, status, and the arming both shortcut setters share. The
// listener and its state belong to utils::push_to_talk; these commands only
// call it.
#pragma once

#include "platform/runtime/clock.h"
#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace commands::settings {

// While pausing, the capture of a cancelled take is looked at this often,
// for at most this long.
inline constexpr std::chrono::milliseconds CAPTURE_CLEANUP_POLL{10};
inline constexpr std::chrono::seconds CAPTURE_CLEANUP_LIMIT{15};

inline constexpr std::string_view MICROPHONE_STILL_STOPPING =
        "The microphone is still stopping. Try shortcut setup again shortly.";

// Arms the push-to-talk shortcut that was just stored, clears the paused
// flag and starts the listener, or stops it when nothing is armed.
std::expected<void, std::string> arm_push_to_talk(platform::shell::Shell *app, const std::optional<std::string> &shortcut);
// False when no shortcut is armed; else starts or resumes the listener.
std::expected<bool, std::string> start_real_shortcut_listener(platform::shell::Shell *app);

// Where the listener commands send their events and which clock they wait
// on. By default events go to every window of the calling shell and waits
// use the system clock; tests put a recorder and a manual clock here.
using ListenerEventSink = std::function<void(std::string_view event, const platform::shell::Json &payload)>;
void set_listener_event_sink(ListenerEventSink sink);
void set_listener_clock(const platform::runtime::MonotonicClock *clock);

platform::shell::CommandResult start_push_to_talk_listener(platform::shell::Invocation &call);
platform::shell::CommandResult pause_hotkey_listener(platform::shell::Invocation &call);
platform::shell::CommandResult resume_hotkey_listener(platform::shell::Invocation &call);
platform::shell::CommandResult is_push_to_talk_configured(platform::shell::Invocation &call);
platform::shell::CommandResult is_push_to_talk_ready(platform::shell::Invocation &call);
platform::shell::CommandResult is_push_to_talk_running(platform::shell::Invocation &call);
platform::shell::CommandResult get_ptt_listener_status(platform::shell::Invocation &call);
platform::shell::CommandResult retry_macos_ptt_fn(platform::shell::Invocation &call);
platform::shell::CommandResult fallback_macos_ptt_to_control_option(platform::shell::Invocation &call);
platform::shell::CommandResult ensure_fn_key_do_nothing(platform::shell::Invocation &call);
platform::shell::CommandResult restore_fn_key_setting(platform::shell::Invocation &call);

}  // namespace commands::settings
