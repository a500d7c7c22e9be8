#include "auth/errors.h"

#include "platform/json/document.h"
#include "platform/json/writer.h"

#include <array>
#include <utility>

namespace auth {

namespace {

constexpr std::array<std::string_view, 4> REVOCATION_CODES = {"invalid_grant", "AUTH_REFRESH_REVOKED",
                                                              "NotAuthorizedException",
                                                              "AUTH_REFRESH_ENVELOPE_INVALID"};

bool is_revocation_code(std::string_view code) {
    for (std::string_view revoked : REVOCATION_CODES)
        if (code == revoked) return true;
    return false;
}

}  // namespace

AuthFailure AuthFailure::http(std::uint16_t status, std::optional<std::string> code) {
    AuthFailure failure;
    failure.status = status;
    failure.code = code ? std::move(*code) : std::string(errors::HTTP_ERROR_CODE);
    // Rate limits and server trouble say nothing about the credential.
    if (status == 429 || status >= 500) return failure;
    failure.auth_class = status == 400 || status == 401 || status == 403;
    failure.terminal = is_revocation_code(failure.code) || (status == 400 && failure.code == "VAL_VALIDATION_ERROR");
    return failure;
}

AuthFailure AuthFailure::transport() {
    return AuthFailure{std::nullopt, std::string(errors::NETWORK_UNAVAILABLE_CODE), false, false};
}

std::string AuthFailure::encode(const AuthFailure &failure) {
    std::string out = "{\"status\":";
    out += failure.status ? std::to_string(*failure.status) : "null";
    out += ",\"code\":";
    platform::json::append_escaped(out, failure.code);
    out += ",\"terminal\":";
    out += failure.terminal ? "true" : "false";
    out += ",\"auth_class\":";
    out += failure.auth_class ? "true" : "false";
    out += '}';
    return out;
}

std::optional<AuthFailure> AuthFailure::decode(std::string_view text) {
    using Kind = platform::json::Node::Kind;
    // Other keys are skipped whatever they hold, numbers beyond a double too.
    auto node = platform::json::parse(text, platform::json::Unreadable::keep_in_place);
    if (!node || !node->is_object()) return std::nullopt;
    AuthFailure failure;
    bool seen_status = false, seen_code = false, seen_terminal = false, seen_auth_class = false;
    auto first = [](bool &seen) { return !std::exchange(seen, true); };
    for (const auto &[key, value] : node->members) {
        if (key == "status") {
            if (!first(seen_status)) return std::nullopt;
            if (value.is_null()) continue;
            if (value.kind != Kind::unsigned_integer || value.unsigned_value > 65535) return std::nullopt;
            failure.status = static_cast<std::uint16_t>(value.unsigned_value);
        } else if (key == "code") {
            if (!first(seen_code) || !value.is_string()) return std::nullopt;
            failure.code = value.text;
        } else if (key == "terminal") {
            if (!first(seen_terminal) || value.kind != Kind::boolean) return std::nullopt;
            failure.terminal = value.boolean;
        } else if (key == "auth_class") {
            if (!first(seen_auth_class) || value.kind != Kind::boolean) return std::nullopt;
            failure.auth_class = value.boolean;
        }
    }
    if (!seen_code || !seen_terminal || !seen_auth_class) return std::nullopt;
    return failure;
}

}  // namespace auth

namespace auth::errors {

namespace {

using quillory_contracts::NativeError;
using quillory_contracts::Recovery;

struct StorageCode {
    std::string_view searched;
    std::string_view code;
    std::string_view message;
};

constexpr std::array<StorageCode, 4> STORAGE_CODES = {{
    {"SECURE_STORAGE_UNAVAILABLE:", "SECURE_STORAGE_UNAVAILABLE",
     "Unlock your OS credential store and retry. Existing credentials have been preserved."},
    {"SECURE_STORAGE_KEY_MISSING:", "SECURE_STORAGE_KEY_MISSING",
     "Restore access to the original OS credential store and retry. Existing credentials have been preserved."},
    {"SECURE_STORAGE_KEY_CONFLICT:", "SECURE_STORAGE_KEY_CONFLICT",
     "Credential keys disagree. Existing files have been preserved; restore the original credential key before "
     "retrying."},
    {"SECURE_STORAGE_KEY_UNVERIFIED:", "SECURE_STORAGE_KEY_UNVERIFIED",
     "The credential key could not be verified. Existing credentials and keys have been preserved; restore access "
     "to the original OS credential store and retry."},
}};

}  // namespace

NativeError to_native(std::string error) {
    if (auto failure = AuthFailure::decode(error)) {
        if (failure->terminal)
            return {std::move(failure->code), "Your session expired. Please sign in again.", Recovery::reauthenticate};
        if (!failure->status)
            return {std::move(failure->code),
                    "Can't reach Tandrel. Check your connection; Quillory will retry automatically.", Recovery::retry};
        return {std::move(failure->code), "Could not refresh your account. Please retry.", Recovery::retry};
    }
    for (const StorageCode &storage : STORAGE_CODES)
        if (error.find(storage.searched) != std::string::npos)
            return {std::string(storage.code), std::string(storage.message), Recovery::resolve_locally};
    if (error.find("STORAGE_FULL") != std::string::npos || error.find("No space left") != std::string::npos)
        return {"STORAGE_FULL", "Free some disk space and retry. Your session has been preserved.",
                Recovery::resolve_locally};
    return {"AUTH_OPERATION_FAILED", "Could not complete authentication. Please retry.", Recovery::retry};
}

}  // namespace auth::errors
