#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace platform::shell {

// The JSON form of an error the page must be able to tell apart:
// {"code", "message", "recovery"} with recovery one of "retry",
// "reauthenticate", "resolve-locally", "none". The shared record of the
// contracts library replaces this once it exists; the wire form is the same.
inline nlohmann::json native_error_json(std::string_view code, std::string_view message,
                                        std::string_view recovery = "none") {
    return {{"code", code}, {"message", message}, {"recovery", recovery}};
}

}  // namespace platform::shell
