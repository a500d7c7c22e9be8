// Which display server the desktop session runs on, read from the
// environment only.
#pragma once

#include <optional>
#include <string>

namespace injection::linux {

enum class DisplayServer { x11, wayland };

// XDG_SESSION_TYPE ("x11" or "wayland", any case) decides; when it is unset
// or says something else, a set WAYLAND_DISPLAY means Wayland, else X11.
DisplayServer detect_display_server();

// Remembers the focused window as the paste target of the next delivery.
// Text delivery is not built yet: nothing is remembered.
void save_foreground_window();
// The process name of the remembered window; none while nothing is.
std::optional<std::string> captured_application_id();

}  // namespace injection::linux
