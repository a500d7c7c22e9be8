/*
 * Rebuilds breadcrumbs and trace records from allowed parts and decides which fingerprints may
 * stand in a report. Nothing is edited in place: sanitize_breadcrumb_value and trace start from an
 * empty object and copy over the members that pass their check, so an unknown member disappears
 * without being named here. sanitize_breadcrumb wraps the former for typed records by going to
 * JSON and back. approved_fingerprint only answers yes or no and leaves the writing to the event
 * code.
 */
#include "observability/privacy/privacy.h"

#include "observability/privacy/json_access.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace observability::privacy {
namespace {

constexpr std::array<std::string_view, 17> SPAN_STATUSES = {
    "ok",           "deadline_exceeded", "unauthenticated", "permission_denied", "not_found",
    "resource_exhausted", "invalid_argument", "unimplemented", "unavailable",   "internal_error",
    "unknown_error", "cancelled",        "already_exists",  "failed_precondition", "aborted",
    "out_of_range", "data_loss",
};

constexpr std::array<std::string_view, 14> HTTP_ENDPOINTS = {
    "sync",         "other",        "polish",        "auth.me",        "auth.login",
    "auth.other",   "vocabulary",   "auth.logout",   "auth.refresh",   "auth.callback",
    "auth.exchange", "model.download", "auth.login_init", "transcription.upload",
};

using detail::find;
using detail::one_of;

// A missing key or a value that is no text writes nothing, while a refused text keeps its key and
// carries "[redacted]".
void put_safe_text(Json &out, const Json &in, const char *key) {
    if (const Json *value = find(in, key); value && value->is_string())
        out[key] = safe_string(value->get_ref<const std::string &>());
}

// The digit loop runs first so that signs and spaces are refused; from_chars then catches
// overflow. "4294967295" passes, "4294967296" fails as out of range.
bool is_u32(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

Json sanitize_breadcrumb_value(const Json &value) {
    Json out = Json::object();
    if (value.is_object()) {
        // Only the forms a breadcrumb time really takes pass; anything else
        // placed here (an object, a long text) would slip past every list.
        if (const Json *timestamp = find(value, "timestamp"); timestamp && is_report_time(*timestamp))
            out["timestamp"] = *timestamp;
        put_safe_text(out, value, "type");
        put_safe_text(out, value, "category");
        put_safe_text(out, value, "level");
        put_safe_text(out, value, "message");
    }
    const Json *data = value.is_object() ? find(value, "data") : nullptr;
    // "data" is written in either case, so input that is no object comes out as {"data": {}}.
    out["data"] = data ? safe_data(*data) : Json::object();
    return out;
}

std::optional<platform::crash::Breadcrumb> sanitize_breadcrumb(platform::crash::Breadcrumb breadcrumb) {
    Json value;
    try {
        value = platform::crash::to_json(breadcrumb);
    } catch (const Json::exception &) {
        return std::nullopt;
    }
    // Reading the filtered JSON back can fail as well; the breadcrumb is then dropped instead of
    // being passed on in its first form.
    auto rebuilt = platform::crash::breadcrumb_from_json(sanitize_breadcrumb_value(value));
    if (!rebuilt) return std::nullopt;
    return std::move(*rebuilt);
}

// Serves both the trace context of an event and the entries of its span list. Ids that fail their
// shape check are left out, not redacted.
Json trace(const Json &value) {
    Json out = Json::object();
    if (value.is_object()) {
        if (const Json *id = find(value, "trace_id"); id && is_trace_id(*id)) out["trace_id"] = *id;
        for (const char *key : {"span_id", "parent_span_id"})
            if (const Json *id = find(value, key); id && is_span_id(*id)) out[key] = *id;
        put_safe_text(out, value, "op");
        put_safe_text(out, value, "description");
        // A status outside the fixed list is left out, whereas a refused op or description turns
        // into "[redacted]".
        if (const Json *status = find(value, "status");
            status && status->is_string() && one_of(SPAN_STATUSES, status->get_ref<const std::string &>()))
            out["status"] = *status;
        if (const Json *timestamp = find(value, "timestamp"); timestamp && is_report_time(*timestamp))
            out["timestamp"] = *timestamp;
        // Stricter than "timestamp": a date-time text passes there, but a start time must be a
        // number.
        if (const Json *start = find(value, "start_timestamp"); start && start->is_number() && is_report_time(*start))
            out["start_timestamp"] = *start;
    }
    const Json *data = value.is_object() ? find(value, "data") : nullptr;
    out["data"] = data ? safe_data(*data) : Json::object();
    return out;
}

bool approved_fingerprint(const Json &value) {
    if (!value.is_array() || value.empty() || value.size() > 4) return false;
    // get_ref throws on a part that is no string, so the types are settled before at() reads one.
    for (const Json &part : value)
        if (!part.is_string()) return false;
    const Policy &policy = POLICY();
    auto at = [&](std::size_t i) -> const std::string & { return value[i].get_ref<const std::string &>(); };
    const std::string &shape = at(0);
    const std::size_t size = value.size();
    // The first part picks the shape, and each size test stands before the further reads so that
    // at(1) to at(3) stay inside the array. {"http", "sync", "5xx"} passes; {"http", "sync",
    // "503"} does not.
    if (shape == "mic_no_samples") return size == 1;
    if (shape == "ux") return size == 2 && policy.labels.contains(at(1));
    if (shape == "http")
        return size == 3 && one_of(HTTP_ENDPOINTS, at(1)) && (at(2) == "4xx" || at(2) == "5xx" || at(2) == "transport");
    if (shape == "command")
        return size == 3 && policy.labels.contains(at(1)) &&
               (policy.labels.contains(at(2)) || at(2) == "{{ default }}");
    // The module part comes without its extension: "mixer" is looked up in sources as "mixer.cpp".
    if (shape == "diagnostic")
        return size == 4 && policy.sources.contains(at(1) + std::string(NATIVE_SOURCE_EXTENSION)) && is_u32(at(2)) &&
               policy.labels.contains(at(3));
    return false;
}

}  // namespace observability::privacy
