/*
 * Turns error text into stable codes by searching it for fixed phrases in an ordered table, where
 * the first matching row wins. audio_error_kind asks failure_code whether the text is an audio or
 * permission failure, then refines it by a Windows status code or, without one, by wording.
 * windows_hresult serves both, since a status code alone can make a text a permission failure. The
 * codes and kinds returned are views of static texts, so callers may keep them.
 */
#include "observability/diagnostics.h"

#include "observability/text.h"

#include <array>
#include <charconv>
#include <vector>
#include <string>

namespace observability::diagnostics {
namespace {

// A row matches when the text contains at least one phrase of any_of; an empty list marks a row
// whose test is written out in matches().
struct Rule {
    std::vector<std::string_view> any_of;
    std::string_view code;
};

// Tried in order: specific phrases come before the shorter texts they contain.
// Rows needing two texts at once, and the status-code test, are handled where
// the table is read.
constexpr std::string_view kPortalFailed = "hotkey.portal_failed";
constexpr std::string_view kRecordingTimeout = "recording.timeout";
constexpr std::string_view kPermissionDenied = "permission.denied";

// Row order decides the result: "no usable microphone available" stands before "microphone" and so
// yields audio.no_input_device, not audio.device_unavailable. Phrases must be lower case, as they
// are searched for in lowered text. More rows than the array size do not compile; fewer leave
// blank rows at the end, which match nothing.
const std::array<Rule, 39> &rules() {
    static const std::array<Rule, 39> table{{
        {{"auth_response_schema_invalid"}, "auth.response_schema_invalid"},
        {{"auth_response_json_invalid"}, "auth.response_json_invalid"},
        {{"auth_response_body_failed"}, "auth.response_body_failed"},
        {{"invalid auth state - possible csrf attack"}, "auth.callback_state_mismatch"},
        {{"auth state expired"}, "auth.callback_expired"},
        {{"invalid oauth redirect uri in auth callback", "missing oauthstate for oauth code exchange",
          "missing redirecturi for oauth code exchange", "no code or desktopcode received in callback"},
         "auth.callback_invalid"},
        {{"wayland globalshortcuts binding was not approved", "no quillory shortcuts were approved"},
         "hotkey.portal_not_approved"},
        {{"wayland globalshortcuts portal is unavailable"}, "hotkey.portal_unavailable"},
        {{}, kPortalFailed},  // "wayland" and "shortcut"
        {{"keyboard listener still not installed"}, "hotkey.listener_not_installed"},
        {{"background refresh hit hard-stop cap"}, "auth.session_expired"},
        {{"no refresh token available"}, "auth.refresh_token_missing"},
        {{"no stored credentials"}, "auth.credentials_missing"},
        {{"foreground capture failed"}, "injection.capture_failed"},
        {{"couldn't insert your text"}, "injection.output_failed"},
        {{"invalid recording transition", "recording session is no longer active", "invalid recording session id",
          "recording account is no longer available"},
         "recording.invalid_state"},
        {{"model_activating", "still finishing", "settings are being updated", "paused for shortcut setup"},
         "operation.busy"},
        {{" state unavailable", "transcriber unavailable", "poisoned lock"}, "native.state_poisoned"},
        {{"recording cancelled"}, "operation.cancelled"},
        {{}, kRecordingTimeout},  // "timed out" and a recording command name
        {{"cloud transcription is temporarily unavailable"}, "network.service_unavailable"},
        {{"transcription failed", "whisper worker failed", "parakeet worker failed"}, "transcription.failed"},
        {{"storage_full", "no space left", "not enough space on the disk", "disk is full"}, "storage.full"},
        {{"storage not initialized"}, "storage.unavailable"},
        {{"decrypt", "credential store"}, "storage.credentials_unavailable"},
        {{"no transcription backend"}, "transcription.backend_missing"},
        {{"no audio", "no samples"}, "audio.no_samples"},
        {{"no usable microphone available"}, "audio.no_input_device"},
        {{"access is denied", "windows denied microphone access", "permission", "accessibility"}, kPermissionDenied},
        {{"microphone", "audio stream", "audio capture"}, "audio.device_unavailable"},
        {{"timed out", "timeout"}, "network.timeout"},
        {{"dns", "resolve host"}, "network.dns"},
        {{"certificate", "tls"}, "network.tls"},
        {{"connect", "transport"}, "network.connection"},
        {{"401", "unauthorized", "session expired"}, "auth.session_expired"},
        {{"429", "rate limit"}, "network.rate_limited"},
        {{"parse", "decod", "json"}, "protocol.invalid_response"},
        {{"cancel", "superseded"}, "operation.cancelled"},
        {{"already", "busy", "in progress"}, "operation.busy"},
    }};
    return table;
}

// Signed like the result of windows_hresult, so the two compare equal: the value is -2147024891.
constexpr std::int32_t kAccessDenied = static_cast<std::int32_t>(0x80070005u);

// The two special tests need both the code and an empty phrase list, so another row may carry the
// same code and still be matched by its phrases.
bool matches(const Rule &rule, std::string_view lower, std::string_view original) {
    if (rule.code == kPortalFailed && rule.any_of.empty())
        return contains(lower, "wayland") && contains(lower, "shortcut");
    // "start_recording: timed out" becomes recording.timeout here, ahead of the network.timeout
    // row. This works only if the text still carries the command name.
    if (rule.code == kRecordingTimeout && rule.any_of.empty())
        return contains(lower, "timed out") &&
               contains_any(lower, {"transcribe_and_inject", "start_recording", "stop_recording"});
    for (auto part : rule.any_of)
        if (contains(lower, part)) return true;
    // "microphone failed (0x80070005)" holds no permission phrase but still becomes
    // permission.denied, because this row stands before the one for "microphone".
    return rule.code == kPermissionDenied && windows_hresult(original) == kAccessDenied;
}

// Upper-case digits need no test, since the caller passes lowered text.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string_view failure_code(std::string_view text) {
    const std::string lower = ascii_lower(text);
    for (const Rule &rule : rules())
        if (matches(rule, lower, text)) return rule.code;
    return "native.unclassified";
}

// The hexadecimal form is searched for through the whole text first, the decimal form only if no
// well-formed hexadecimal one turned up. The first well-formed number ends the search even when it
// is no failure: "(0x00000001) (os error -5)" gives none.
std::optional<std::int32_t> windows_hresult(std::string_view text) {
    const std::string lower = ascii_lower(text);
    constexpr std::string_view hex_open = "(0x";
    for (auto at = lower.find(hex_open); at != std::string::npos; at = lower.find(hex_open, at + 1)) {
        const std::size_t digits = at + hex_open.size();
        // In "(0x8889000a)" the digits start at 3 and the bracket sits at 11, so 12 characters are
        // needed. A number that is not exactly eight digits long fails here and the search moves
        // on.
        if (digits + 9 > lower.size() || lower[digits + 8] != ')') continue;
        bool well_formed = true;
        for (std::size_t i = digits; i < digits + 8; ++i) well_formed = well_formed && is_hex(lower[i]);
        if (!well_formed) continue;
        std::uint32_t value = 0;
        std::from_chars(lower.data() + digits, lower.data() + digits + 8, value, 16);
        // Only a failure status (top bit set) is a status code; the first
        // well-formed one decides either way.
        if (value >= 0x80000000u) return static_cast<std::int32_t>(value);
        return std::nullopt;
    }
    constexpr std::string_view os_open = "(os error -";
    for (auto at = lower.find(os_open); at != std::string::npos; at = lower.find(os_open, at + 1)) {
        // Steps back onto the minus sign so that from_chars reads it as part of the number: "(os
        // error -2147024891)" yields the same value as "(0x80070005)".
        const std::size_t minus = at + os_open.size() - 1;
        const auto close = lower.find(')', minus);
        if (close == std::string::npos) continue;
        const std::string_view number(lower.data() + minus, close - minus);
        std::int32_t value = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        // Skips a number that overflows 32 bits or has other text before the bracket, such as
        // "-5x", and tries the next occurrence.
        if (error != std::errc{} || end != number.data() + number.size()) continue;
        if (value < 0) return value;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string_view> audio_error_kind(std::string_view text) {
    const std::string_view code = failure_code(text);
    // Other failures get no audio kind, even if they carry a status code listed below.
    if (!code.starts_with("audio.") && code != kPermissionDenied) return std::nullopt;
    // A status code outranks the wording: an unlisted one gives "other_hresult" without a look at
    // the phrases.
    if (auto status = windows_hresult(text)) {
        switch (static_cast<std::uint32_t>(*status)) {
            case 0x80070005u: return "access_denied";
            case 0x80070490u: return "not_found";
            case 0x88890004u: return "device_invalidated";
            case 0x88890008u: return "unsupported_format";
            case 0x8889000Au: return "device_in_use";
            case 0x8889000Fu: return "endpoint_create_failed";
            case 0x88890010u: return "service_not_running";
            default: return "other_hresult";
        }
    }
    const std::string lower = ascii_lower(text);
    // Reached only without a failure status. A text such as "no audio" passes the code test above
    // but matches none of these phrases, so it has no kind.
    if (contains_any(lower, {"windows denied microphone access", "access is denied"})) return "access_denied";
    if (contains(lower, "no usable microphone available")) return "no_input_device";
    if (contains_any(lower, {"device is no longer available", "device associated with the stream is no longer available"}))
        return "device_invalidated";
    if (contains_any(lower, {"stream configuration is not supported", "no usable microphone configuration",
                             "unsupported microphone sample format"}))
        return "unsupported_format";
    return std::nullopt;
}

}  // namespace observability::diagnostics
