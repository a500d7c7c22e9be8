// Which display server the desktop session runs on, read from the
// environment only.
#pragma once

namespace injection::linux {

enum class DisplayServer { x11, wayland };

// XDG_SESSION_TYPE ("x11" or "wayland", any case) decides; when it is unset
// or says something else, a set WAYLAND_DISPLAY means Wayland, else X11.
DisplayServer detect_display_server();

}  // namespace injection::linux
