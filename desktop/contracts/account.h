/*
 * Defines the sign-in state as plain values and gives each type a json_schema that lists its JSON
 * names. The snapshot nests the status and the optional user, and their own schemas decide how
 * those parts are written. Members are snake_case here and camelCase in the text, so renaming a
 * C++ member leaves the page's names alone.
 */
#pragma once
// The account state for the page: the result of the sign-in and session
// commands and the payload of "auth-state-changed".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/record.h"

namespace quillory_contracts {

enum class AuthStatus { idle, loading, authenticated, unauthenticated, error, session_expired };

// Tag<AuthStatus> brings this namespace into argument-dependent lookup, so code in platform::json
// can find the function; it has to stay in the type's namespace.
inline auto json_schema(platform::json::Tag<AuthStatus>) {
    return platform::json::enumeration<AuthStatus>("AuthStatus",
        {{AuthStatus::idle, "idle"},
         {AuthStatus::loading, "loading"},
         {AuthStatus::authenticated, "authenticated"},
         {AuthStatus::unauthenticated, "unauthenticated"},
         {AuthStatus::error, "error"},
         {AuthStatus::session_expired, "session_expired"}});
}

struct AuthUser {
    std::string id;
    std::string email;
    bool email_verified = false;
    std::vector<std::string> roles;
    // Roles are compared in order, so the same roles in another order make two users unequal.
    bool operator==(const AuthUser&) const = default;
};

inline auto json_schema(platform::json::Tag<AuthUser>) {
    using namespace platform::json;
    return record<AuthUser>("AuthUser",
        field("id", &AuthUser::id),
        field("email", &AuthUser::email),
        field("emailVerified", &AuthUser::email_verified),
        field("roles", &AuthUser::roles));
}

// (session_generation, state_revision) orders account states.
struct AuthSnapshot {
    std::uint64_t session_generation = 0;
    std::uint64_t state_revision = 0;
    AuthStatus status = AuthStatus::idle;
    // Held beside status, not derived from it: code that builds a snapshot sets both.
    bool is_authenticated = false;
    std::optional<AuthUser> user;
    std::optional<std::string> error;
    std::optional<std::int64_t> token_expiry_ms;  // epoch milliseconds
    bool has_refresh_token = false;
    // The two counters take part, so equal content under another revision is still unequal.
    bool operator==(const AuthSnapshot&) const = default;
};

inline auto json_schema(platform::json::Tag<AuthSnapshot>) {
    using namespace platform::json;
    return record<AuthSnapshot>("AuthSnapshot",
        field("sessionGeneration", &AuthSnapshot::session_generation),
        field("stateRevision", &AuthSnapshot::state_revision),
        field("status", &AuthSnapshot::status),
        field("isAuthenticated", &AuthSnapshot::is_authenticated),
        nullable("user", &AuthSnapshot::user),
        nullable("error", &AuthSnapshot::error),
        nullable("tokenExpiryMs", &AuthSnapshot::token_expiry_ms),
        field("hasRefreshToken", &AuthSnapshot::has_refresh_token));
}

}  // namespace quillory_contracts
