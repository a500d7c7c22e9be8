#include "injection/linux.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/util/text.h"

namespace injection::linux {

DisplayServer detect_display_server() {
    if (const char *session = std::getenv("XDG_SESSION_TYPE")) {
        const std::string kind = platform::util::ascii_lower(session);
        if (kind == "x11") return DisplayServer::x11;
        if (kind == "wayland") return DisplayServer::wayland;
    }
    return std::getenv("WAYLAND_DISPLAY") ? DisplayServer::wayland : DisplayServer::x11;
}

void save_foreground_window() {}

std::optional<std::string> captured_application_id() { return std::nullopt; }

}  // namespace injection::linux
