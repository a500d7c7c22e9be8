#include "injection/linux.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace injection::linux {

DisplayServer detect_display_server() {
    if (const char *session = std::getenv("XDG_SESSION_TYPE")) {
        std::string kind(session);
        std::ranges::transform(kind, kind.begin(), [](unsigned char c) { return std::tolower(c); });
        if (kind == "x11") return DisplayServer::x11;
        if (kind == "wayland") return DisplayServer::wayland;
    }
    return std::getenv("WAYLAND_DISPLAY") ? DisplayServer::wayland : DisplayServer::x11;
}

void save_foreground_window() {}

std::optional<std::string> captured_application_id() { return std::nullopt; }

}  // namespace injection::linux
