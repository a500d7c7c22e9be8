#include "auth/service/policy.h"

#include "auth/errors.h"
#include "observability/reports.h"
#include "platform/json/document.h"
#include "platform/log/log.h"
#include "platform/unicode/text.h"
#include "platform/util/text.h"

#include <chrono>
#include <initializer_list>
#include <limits>

namespace auth::service::policy {

namespace {
constexpr std::string_view TARGET = "quillory_desktop_lib::auth::service::policy";
}

std::int64_t now_epoch_ms() { return now_epoch_ms(platform::runtime::system_wall_clock()); }

std::int64_t now_epoch_ms(const platform::runtime::WallClock &clock) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    return since < 0 ? 0 : since;
}

std::expected<std::int64_t, std::string> validated_token_expiry(std::string_view access_token,
                                                                std::int64_t expires_in) {
    return validated_token_expiry(access_token, expires_in, now_epoch_ms());
}

std::expected<std::int64_t, std::string> validated_token_expiry(std::string_view access_token,
                                                                std::int64_t expires_in, std::int64_t now_ms) {
    if (expires_in <= 0 || platform::unicode::trim_white_space(access_token).empty())
        return std::unexpected(std::string(INVALID_TOKEN_CREDENTIALS));
    std::int64_t lifetime_ms = 0, expiry = 0;
    if (__builtin_mul_overflow(expires_in, std::int64_t{1000}, &lifetime_ms) ||
        __builtin_add_overflow(now_ms, lifetime_ms, &expiry))
        return std::unexpected(std::string(INVALID_TOKEN_EXPIRY));
    return expiry;
}

void log_persist_failure(std::string_view context, const StorageError &error) {
    const std::string text = error.to_string();
    bool already_gone = false;
    for (std::string_view gone : {"No such file or directory", "The system cannot find the file specified", "os error 2"})
        already_gone = already_gone || text.find(gone) != std::string::npos;
    if (already_gone)
        platform::log::info(TARGET, "{}: {}", context, text);
    else
        platform::log::warn(TARGET, "{}: {}", context, text);
}

namespace {

constexpr std::string_view FALLBACK_MESSAGE = "Server returned an error";
constexpr std::size_t MESSAGE_LIMIT = 200;

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
    for (std::string_view phrase : phrases)
        if (contains(text, phrase)) return true;
    return false;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string sanitize_api_error_message(std::string_view text) {
    // Control characters become blanks, then white-space runs collapse.
    std::string words;
    std::size_t scalars = 0;
    bool truncated = false;
    bool pending_blank = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t begin = pos;
        const char32_t c = platform::unicode::decode_next(text, pos);
        if (is_control(c) || platform::unicode::is_white_space(c)) {
            pending_blank = !words.empty();
            continue;
        }
        const std::size_t needed = pending_blank ? 2 : 1;
        if (scalars + needed > MESSAGE_LIMIT) {
            if (pending_blank && scalars + 1 <= MESSAGE_LIMIT) words += ' ';
            truncated = true;
            break;
        }
        if (pending_blank) words += ' ';
        pending_blank = false;
        scalars += needed;
        words.append(text.substr(begin, pos - begin));
    }
    if (words.empty()) return std::string(FALLBACK_MESSAGE);
    if (truncated) words += "...";
    return words;
}

ApiErrorDetails extract_api_error_details(std::string_view body) {
    ApiErrorDetails details{std::nullopt, std::string(FALLBACK_MESSAGE)};
    auto parsed = platform::json::parse(body);
    if (!parsed || !parsed->is_object()) return details;
    // Of repeated members the last counts, as a generic JSON reader sees them.
    const platform::json::Node *code = nullptr, *message = nullptr, *detail = nullptr, *error = nullptr;
    for (const auto &[key, value] : parsed->members) {
        if (key == "code") code = &value;
        if (key == "message") message = &value;
        if (key == "detail") detail = &value;
        if (key == "error") error = &value;
    }
    if (code && code->is_string() && !code->text.empty()) details.code = code->text;
    if (message && message->is_string()) {
        details.message = sanitize_api_error_message(message->text);
        return details;
    }
    if (message && message->is_array()) {
        std::string joined;
        bool any = false;
        for (const auto &item : message->items) {
            if (!item.is_string()) continue;
            if (any) joined += ", ";
            joined += sanitize_api_error_message(item.text);
            any = true;
        }
        if (any) {
            details.message = std::move(joined);
            return details;
        }
    }
    for (const platform::json::Node *candidate : {detail, error}) {
        if (candidate && candidate->is_string()) {
            details.message = sanitize_api_error_message(candidate->text);
            return details;
        }
    }
    return details;
}

std::string extract_api_error_message(std::string_view body) {
    return extract_api_error_details(body).message;
}

bool is_unauthorized_error(std::string_view error) {
    if (auto failure = AuthFailure::decode(error)) return failure->status == 401;
    return contains(platform::util::ascii_lower(error), "status 401");
}

bool is_terminal_refresh_revocation(std::string_view error) {
    if (auto failure = AuthFailure::decode(error)) return failure->terminal;
    const std::string text = platform::util::ascii_lower(error);
    if (contains(text, "auth_refresh_revoked")) return true;
    if (contains(text, "auth_refresh_envelope_invalid") && contains_any(text, {"status 400", "status 401"}))
        return true;
    if (contains_any(text, {"invalid_grant", "notauthorizedexception"})) return true;
    return contains(text, "status 400") && contains(text, "val_validation_error");
}

bool should_force_session_expired(std::string_view error) {
    if (auto failure = AuthFailure::decode(error)) return failure->auth_class;
    const std::string text = platform::util::ascii_lower(error);
    if (text.starts_with("request failed:")) return false;
    if (contains_any(text, {"connection refused", "timed out", "temporarily unavailable", "dns", "network",
                            "status 500", "status 502", "status 503", "status 504", "status 429"}))
        return false;
    return contains_any(text, {"invalid or expired token", "re-authentication required", "no refresh token available",
                               "no stored credentials", "user not found for token refresh", "device mismatch",
                               "decryption failed", "status 400", "status 401", "status 403"});
}

bool is_expected_auth_callback_failure(std::string_view error) {
    const std::string lower = platform::util::ascii_lower(error);
    return lower.find("no pending auth flow") != std::string::npos || lower.starts_with("request failed:") ||
           lower.find("oauth callback failed:") != std::string::npos ||
           lower.find("server returned an error") != std::string::npos;
}

void breadcrumb_auth_callback_failure(std::string_view error) {
    const std::string lower = platform::util::ascii_lower(error);
    const bool no_pending = lower.find("no pending auth flow") != std::string::npos;
    observability::breadcrumb(
        "auth", is_expected_auth_callback_failure(error) ? "auth.callback_expected_failure" : "auth.callback_rejected",
        {{"reason", no_pending ? "no_pending_flow" : "http_or_server_failure"}});
}

}  // namespace auth::service::policy
