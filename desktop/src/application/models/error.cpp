#include "application/models/error.h"

#include <array>

namespace application::models {

Recovery recovery_for(std::string_view code) {
    static constexpr std::array<std::string_view, 6> LOCAL = {"MODEL_IN_USE",      "STORAGE_FULL",
                                                               "MODEL_UNKNOWN",     "INVALID_LANGUAGE",
                                                               "MODEL_UNSUPPORTED", "STORAGE_WRITE_FAILED"};
    for (std::string_view local : LOCAL)
        if (code == local) return Recovery::resolve_locally;
    if (code == "AUTH_REQUIRED") return Recovery::reauthenticate;
    if (code == "MODEL_CANCELLED" || code == "AUTH_SUPERSEDED") return Recovery::none;
    return Recovery::retry;
}

NativeError error(std::string_view code, std::string_view message) {
    return NativeError{std::string(code), std::string(message), recovery_for(code)};
}

NativeError storage_error(std::string_view code, std::string_view message) {
    const auto at = message.find(STORAGE_FULL_MARKER);
    if (at == std::string_view::npos) return error(code, message);
    return error("STORAGE_FULL", message.substr(at + STORAGE_FULL_MARKER.size()));
}

}  // namespace application::models
