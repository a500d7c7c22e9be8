// Small rules of the account session service: the clock tokens expire
// against, the check of a new token's lifetime, and the log line of a
// credential write that failed without failing its operation. The
// predicates over error texts are AuthService's (auth/service.h).
#pragma once

#include "auth/storage.h"
#include "platform/runtime/clock.h"

#include <cstdint>
#include <expected>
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

// A failed browser callback that needs no attention: no pending sign-in, a
// request that got no reply, or an error reply of the service.
bool is_expected_auth_callback_failure(std::string_view error);
// One "auth" breadcrumb with a coarse reason; the error text stays out of it.
void breadcrumb_auth_callback_failure(std::string_view error);

}  // namespace auth::service::policy
