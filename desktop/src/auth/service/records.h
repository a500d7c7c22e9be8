// The JSON bodies exchanged with the account service. Requests are written
// compact with their keys in declared order; replies are read strictly
// (types, presence, repeated keys) with unknown keys skipped.
#pragma once

#include "platform/json/record.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

// ---- requests ----------------------------------------------------------------

struct DesktopLoginInitRequest {
    std::string redirect_uri;
    std::string device_fingerprint;
};

inline auto json_schema(platform::json::Tag<DesktopLoginInitRequest>) {
    using namespace platform::json;
    return record<DesktopLoginInitRequest>("DesktopLoginInitRequest",
                                           field("redirectUri", &DesktopLoginInitRequest::redirect_uri),
                                           field("deviceFingerprint", &DesktopLoginInitRequest::device_fingerprint));
}

// Body of "/auth/desktop/exchange".
struct CodeExchangeRequest {
    std::string code;
    std::string device_fingerprint;
};

inline auto json_schema(platform::json::Tag<CodeExchangeRequest>) {
    using namespace platform::json;
    return record<CodeExchangeRequest>("RequestBody", field("code", &CodeExchangeRequest::code),
                                       field("deviceFingerprint", &CodeExchangeRequest::device_fingerprint));
}

// Body of "/auth/desktop/callback".
struct OAuthCallbackRequest {
    std::string code;
    std::string redirect_uri;
    std::string state;
    std::string device_fingerprint;
};

inline auto json_schema(platform::json::Tag<OAuthCallbackRequest>) {
    using namespace platform::json;
    return record<OAuthCallbackRequest>("RequestBody", field("code", &OAuthCallbackRequest::code),
                                        field("redirectUri", &OAuthCallbackRequest::redirect_uri),
                                        field("state", &OAuthCallbackRequest::state),
                                        field("deviceFingerprint", &OAuthCallbackRequest::device_fingerprint));
}

// Body of "/auth/desktop/refresh"; the fingerprint is sent even when empty.
struct TokenRefreshRequest {
    std::string encrypted_refresh_token;
    std::string device_fingerprint;
};

inline auto json_schema(platform::json::Tag<TokenRefreshRequest>) {
    using namespace platform::json;
    return record<TokenRefreshRequest>("RequestBody",
                                       field("encryptedRefreshToken", &TokenRefreshRequest::encrypted_refresh_token),
                                       field("deviceFingerprint", &TokenRefreshRequest::device_fingerprint));
}

// ---- replies -----------------------------------------------------------------

struct DesktopLoginInitResponse {
    std::string login_session;
};

inline auto json_schema(platform::json::Tag<DesktopLoginInitResponse>) {
    using namespace platform::json;
    return record<DesktopLoginInitResponse>("DesktopLoginInitResponse",
                                            field("loginSession", &DesktopLoginInitResponse::login_session));
}

struct ApiUserData {
    std::string id;
    std::string email;
    bool email_verified = false;
    std::vector<std::string> roles;
};

inline auto json_schema(platform::json::Tag<ApiUserData>) {
    using namespace platform::json;
    return record<ApiUserData>("ApiUserData", field("id", &ApiUserData::id), field("email", &ApiUserData::email),
                               defaulted("emailVerified", &ApiUserData::email_verified, false),
                               defaulted("roles", &ApiUserData::roles, std::vector<std::string>{}));
}

struct CodeExchangeTokens {
    std::string access_token;
    std::optional<std::string> id_token;
    std::int64_t expires_in = 0;
    // Optional here; the completion refuses a session without it.
    std::optional<std::string> encrypted_refresh_token;
};

inline auto json_schema(platform::json::Tag<CodeExchangeTokens>) {
    using namespace platform::json;
    return record<CodeExchangeTokens>("CodeExchangeTokens", field("accessToken", &CodeExchangeTokens::access_token),
                                      nullable("idToken", &CodeExchangeTokens::id_token),
                                      field("expiresIn", &CodeExchangeTokens::expires_in),
                                      nullable("encryptedRefreshToken", &CodeExchangeTokens::encrypted_refresh_token));
}

// The token block of the OAuth callback and the refresh replies.
struct ApiTokens {
    std::string access_token;
    std::optional<std::string> id_token;
    std::string encrypted_refresh_token;  // may be empty
    std::int64_t expires_in = 0;
};

inline auto json_schema(platform::json::Tag<ApiTokens>) {
    using namespace platform::json;
    return record<ApiTokens>("ApiTokens", field("accessToken", &ApiTokens::access_token),
                             nullable("idToken", &ApiTokens::id_token),
                             field("encryptedRefreshToken", &ApiTokens::encrypted_refresh_token),
                             field("expiresIn", &ApiTokens::expires_in));
}

struct CodeExchangeResponse {
    bool success = false;
    ApiUserData user;
    CodeExchangeTokens tokens;
};

inline auto json_schema(platform::json::Tag<CodeExchangeResponse>) {
    using namespace platform::json;
    return record<CodeExchangeResponse>("CodeExchangeResponse", field("success", &CodeExchangeResponse::success),
                                        field("user", &CodeExchangeResponse::user),
                                        field("tokens", &CodeExchangeResponse::tokens));
}

struct OAuthCallbackResponse {
    bool success = false;
    ApiUserData user;
    ApiTokens tokens;
    std::optional<std::string> device_id;
};

inline auto json_schema(platform::json::Tag<OAuthCallbackResponse>) {
    using namespace platform::json;
    return record<OAuthCallbackResponse>("OAuthCallbackResponse", field("success", &OAuthCallbackResponse::success),
                                         field("user", &OAuthCallbackResponse::user),
                                         field("tokens", &OAuthCallbackResponse::tokens),
                                         nullable("deviceId", &OAuthCallbackResponse::device_id));
}

struct AuthMeUser {
    std::string id;
    std::string email;
    bool email_verified = false;
};

inline auto json_schema(platform::json::Tag<AuthMeUser>) {
    using namespace platform::json;
    return record<AuthMeUser>("AuthMeUser", field("id", &AuthMeUser::id), field("email", &AuthMeUser::email),
                              defaulted("emailVerified", &AuthMeUser::email_verified, false));
}

// The reply of "/auth/me".
struct AuthMeResponse {
    AuthMeUser user;
};

inline auto json_schema(platform::json::Tag<AuthMeResponse>) {
    using namespace platform::json;
    return record<AuthMeResponse>("AuthMeResponse", field("user", &AuthMeResponse::user));
}

// The reply of "/auth/desktop/refresh".
struct TokenRefreshResponse {
    bool success = false;
    ApiTokens tokens;
};

inline auto json_schema(platform::json::Tag<TokenRefreshResponse>) {
    using namespace platform::json;
    return record<TokenRefreshResponse>("TokenRefreshResponse", field("success", &TokenRefreshResponse::success),
                                        field("tokens", &TokenRefreshResponse::tokens));
}

// ---- reading a reply -------------------------------------------------------------

inline constexpr std::string_view RESPONSE_BODY_FAILED = "AUTH_RESPONSE_BODY_FAILED";
inline constexpr std::string_view RESPONSE_JSON_INVALID = "AUTH_RESPONSE_JSON_INVALID";
inline constexpr std::string_view RESPONSE_SCHEMA_INVALID = "AUTH_RESPONSE_SCHEMA_INVALID";

// Only the kind: the reader's own words quote the value it stopped at,
// which in these replies may be a token, and failure texts are logged.
struct ReplyReadError {
    std::string_view code;  // one of the three above
};

// A record read from a whole 2xx body: RESPONSE_JSON_INVALID for text that
// is not one JSON value, RESPONSE_SCHEMA_INVALID for a value that does not
// fit. The account service writes its records as objects only, so the
// toolkit's positional array form is refused, for the nested "user" and
// "tokens" blocks too.
template <class T>
std::expected<T, ReplyReadError> read_reply(std::string_view body) {
    auto node = platform::json::parse(body, platform::json::Unreadable::keep_in_place);
    if (!node) return std::unexpected(ReplyReadError{RESPONSE_JSON_INVALID});
    if (!node->is_object()) return std::unexpected(ReplyReadError{RESPONSE_SCHEMA_INVALID});
    for (const auto &[key, value] : node->members)
        if ((key == "user" || key == "tokens") && value.is_array())
            return std::unexpected(ReplyReadError{RESPONSE_SCHEMA_INVALID});
    auto read = platform::json::read<T>(*node, body);
    if (!read) return std::unexpected(ReplyReadError{RESPONSE_SCHEMA_INVALID});
    return std::move(*read);
}

}  // namespace auth
