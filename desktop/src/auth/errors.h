// Failures of the account code. The token refresh and the user request
// answer the failure envelope, a compact JSON object carried as the whole
// error string, so the status and the service's code survive every layer
// that only passes strings on; everything else fails with sentences.
// `to_native` turns either kind into the page's error record.
#pragma once

#include "contracts/native_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace auth {

struct AuthFailure {
    std::optional<std::uint16_t> status;  // absent when no reply arrived
    std::string code;
    // Retrying with the same refresh credential cannot succeed.
    bool terminal = false;
    // The status is 400, 401 or 403.
    bool auth_class = false;

    bool operator==(const AuthFailure &) const = default;

    static AuthFailure http(std::uint16_t status, std::optional<std::string> code);
    // No reply from the service.
    static AuthFailure transport();
    static std::string encode(const AuthFailure &failure);
    // None unless the whole string (white space around it allowed) is an
    // envelope.
    static std::optional<AuthFailure> decode(std::string_view text);
};

}  // namespace auth

namespace auth::errors {

inline constexpr std::string_view NETWORK_UNAVAILABLE_CODE = "AUTH_NETWORK_UNAVAILABLE";
inline constexpr std::string_view HTTP_ERROR_CODE = "AUTH_HTTP_ERROR";

quillory_contracts::NativeError to_native(std::string error);

}  // namespace auth::errors
