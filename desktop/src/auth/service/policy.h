// Small rules of the account session service: the clock tokens expire
// against, the check of a new token's lifetime, the log line of a
// credential write that failed without failing its operation, the code and
// message of an error reply, and the predicates over error texts that tell
// a refused session from a passing failure. Error texts travel either as
// the AuthFailure envelope (auth/errors.h) or as plain sentences; every
// predicate reads the envelope first and falls back to phrase tests.
//
// Everything here is pure or only logs, and may be called from any thread.
#pragma once

#include "auth/storage.h"
#include "platform/runtime/clock.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth::service::policy {

inline constexpr std::string_view INVALID_TOKEN_CREDENTIALS =
    "Authentication response contained invalid token credentials";
inline constexpr std::string_view INVALID_TOKEN_EXPIRY = "Authentication response contained an invalid token expiry";

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_epoch_ms();
std::int64_t now_epoch_ms(const platform::runtime::WallClock &clock);

// now + lifetime × 1000, for a lifetime above 0 and a token that is not
// blank; overflow is refused.
std::expected<std::int64_t, std::string> validated_token_expiry(std::string_view access_token,
                                                                std::int64_t expires_in);
std::expected<std::int64_t, std::string> validated_token_expiry(std::string_view access_token,
                                                                std::int64_t expires_in, std::int64_t now_ms);

// "<context>: StorageError: <message>", at info level for a file already
// gone, otherwise as a warning.
void log_persist_failure(std::string_view context, const StorageError &error);

struct ApiErrorDetails {
    std::optional<std::string> code;
    std::string message;  // never empty
};

// The code and displayable message of an error body of the account service.
ApiErrorDetails extract_api_error_details(std::string_view body);
std::string extract_api_error_message(std::string_view body);
// Control characters blanked, white-space runs collapsed, at most 200
// characters and then "...": never empty.
std::string sanitize_api_error_message(std::string_view text);

bool is_unauthorized_error(std::string_view error);
bool is_terminal_refresh_revocation(std::string_view error);
bool should_force_session_expired(std::string_view error);

// A failed browser callback that needs no attention: no pending sign-in, a
// request that got no reply, or an error reply of the service.
bool is_expected_auth_callback_failure(std::string_view error);
// One "auth" breadcrumb with a coarse reason; the error text stays out of it.
void breadcrumb_auth_callback_failure(std::string_view error);

}  // namespace auth::service::policy
