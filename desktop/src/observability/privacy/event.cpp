/*
 * Rebuilds a whole crash event from allowed parts, and transactions take the same path.
 * sanitize_event turns the typed record into JSON, sanitize_event_value fills a new object from
 * it, and the result is read back into a record. The tags are filtered first because the
 * fingerprint and the message are derived from them; that one message then replaces the text of
 * the log entry and of the exceptions. Lists are cut to fixed lengths and their entries handed to
 * the exception, thread, breadcrumb, trace and image rules.
 */
#include "observability/privacy/privacy.h"

#include "observability/privacy/json_access.h"

#include "observability/diagnostics.h"

namespace observability::privacy {
namespace {

constexpr std::size_t MAX_EXCEPTIONS = 16;
constexpr std::size_t MAX_THREADS = 32;
constexpr std::size_t MAX_BREADCRUMBS = 200;
constexpr std::size_t MAX_SPANS = 256;
constexpr std::size_t MAX_IMAGES = 128;

constexpr std::string_view DIAGNOSTIC_BASE = "Quillory diagnostic";
constexpr std::string_view DEFAULT_CODE = "{{ default }}";

using detail::find;

// The pointer refers into `object`, so it holds only while that object lives unchanged. Input that
// is no object gives null, which lets callers skip the check.
const std::string *text(const Json &object, const char *key) {
    const Json *value = find(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string &>() : nullptr;
}

// Stricter than text(): the value must also be in the policy's labels, so callers may put it in a
// message or fingerprint as it is.
const std::string *label(const Json &object, const char *key) {
    const std::string *value = text(object, key);
    return value && POLICY().labels.contains(*value) ? value : nullptr;
}

// The "values" list of {"values": [...]}, or none.
const Json *values_of(const Json &object, const char *key) {
    const Json *holder = find(object, key);
    const Json *values = holder ? find(*holder, "values") : nullptr;
    return values && values->is_array() ? values : nullptr;
}

// Keeps the front of the list and its order; with a limit of 16, a list of 20 loses its last four
// entries.
template <class Rebuild>
Json first_entries(const Json &list, std::size_t limit, Rebuild rebuild) {
    Json out = Json::array();
    for (std::size_t i = 0; i < list.size() && i < limit; ++i) out.push_back(rebuild(list[i]));
    return out;
}

}  // namespace

// The exception's own text is not copied: "value" is the message the event code built, which is
// why it has to be finished before the exceptions are rebuilt.
Json sanitize_exception(const Json &entry, const std::string &message) {
    Json out = Json::object();
    const std::string *type = text(entry, "type");
    out["type"] = type ? safe_string(*type) : std::string("Error");
    out["value"] = message;
    if (const Json *mechanism = find(entry, "mechanism")) {
        // The mechanism type is a constant, and the member appears only when "handled" is a real
        // boolean; a missing or textual one drops the whole mechanism.
        if (const Json *handled = find(*mechanism, "handled"); handled && handled->is_boolean())
            out["mechanism"] = {{"type", "generic"}, {"handled", *handled}};
    }
    if (const Json *trace = find(entry, "stacktrace")) out["stacktrace"] = stacktrace(*trace);
    return out;
}

// A textual thread id fails the type test and is left out. Unlike an exception, a thread gets a
// stack trace even when it had none, with an empty frame list.
Json sanitize_thread(const Json &entry) {
    Json out = Json::object();
    for (const char *key : {"id", "crashed", "current"})
        if (const Json *value = find(entry, key); value && (value->is_boolean() || value->is_number()))
            out[key] = *value;
    const Json *trace = find(entry, "stacktrace");
    out["stacktrace"] = stacktrace(trace ? *trace : Json());
    return out;
}

Json sanitize_event_value(const Json &value) {
    const Json &E = value;
    const Policy &policy = POLICY();
    Json out = Json::object();

    // Ids and times pass only in the forms they really take; anything else
    // placed there would reach the service unfiltered.
    if (const Json *id = find(E, "event_id"); id && is_event_id(*id)) out["event_id"] = *id;
    for (const char *key : {"timestamp", "start_timestamp"})
        if (const Json *time = find(E, key); time && is_report_time(*time)) out[key] = *time;

    // Copied now if approved, but not final: a known command with a known code replaces it further
    // down, while the other derived fingerprints only fill a gap.
    if (const Json *fingerprint = find(E, "fingerprint"); fingerprint && approved_fingerprint(*fingerprint))
        out["fingerprint"] = *fingerprint;
    for (const char *key : {"platform", "level", "environment", "dist", "transaction"})
        if (const std::string *given = text(E, key)) out[key] = safe_string(*given);
    if (const std::string *type = text(E, "type"); type && (*type == "event" || *type == "transaction"))
        out["type"] = *type;
    if (const std::string *release = text(E, "release"); release && version(*release)) out["release"] = *release;

    const Json *given_tags = find(E, "tags");
    Json tags = safe_data(given_tags ? *given_tags : Json());
    // A free message is not sent; failure_code reduces it to a code here. The log entry's text is
    // used only when "message" is missing or no text, and labels and the base message are skipped
    // because they name no failure.
    if (!tags.contains("diagnostic.code")) {
        const std::string *message = text(E, "message");
        if (!message) {
            const Json *logentry = find(E, "logentry");
            message = logentry ? text(*logentry, "message") : nullptr;
        }
        if (message && !policy.labels.contains(*message) && *message != DIAGNOSTIC_BASE)
            tags["diagnostic.code"] = std::string(diagnostics::failure_code(*message));
    }
    tags["telemetry.schema"] = "v2";

    // These point into `tags`, so the fingerprints and the message must be built from them before
    // `tags` is moved into the result.
    const std::string *kind = label(tags, "ux.failure_kind");
    const std::string *command = label(tags, "command");
    const std::string *code = label(tags, "diagnostic.code");
    if (!out.contains("fingerprint") && kind) out["fingerprint"] = {"ux", *kind};
    // Runs without asking for an existing fingerprint, so it wins over both the given one and the
    // "ux" one. The code "native.unclassified" becomes "{{ default }}", the one text besides
    // labels that approved_fingerprint accepts in that place.
    if (command && code)
        out["fingerprint"] = {"command", *command,
                              *code == "native.unclassified" ? std::string(DEFAULT_CODE) : *code};
    if (!out.contains("fingerprint")) {
        const std::string *module = text(tags, "diagnostic.module");
        const std::string *any_code = text(tags, "diagnostic.code");
        const Json *extra = find(E, "extra");
        const Json *line = extra ? find(*extra, "diagnostic.line") : nullptr;
        // Only whole, non-negative numbers count: 12 passes, -1 and 12.0 do not. This keeps the
        // conversion to an unsigned value below exact.
        const bool whole_line = line && (line->is_number_unsigned() ||
                                         (line->is_number_integer() && line->get<std::int64_t>() >= 0));
        if (module && any_code && whole_line) {
            // The line comes from the unfiltered input and the two texts were not checked as
            // labels, so the candidate must pass approved_fingerprint. A line of 5000000000 passes
            // the test above but fails there, as it exceeds 32 bits.
            Json candidate = {"diagnostic", *module, std::to_string(line->get<std::uint64_t>()), *any_code};
            if (approved_fingerprint(candidate)) out["fingerprint"] = std::move(candidate);
        }
    }

    // The first match wins: a message that is itself a label, then the failure kind, then the
    // command, then the base text. With no such message or kind, command "a" and code "b" give "a:
    // b".
    std::string message;
    if (const std::string *base = label(E, "message"))
        message = *base;
    else if (kind)
        message = *kind;
    else if (command)
        message = *command;
    else
        message = DIAGNOSTIC_BASE;
    if (code) message += ": " + *code;
    out["message"] = message;
    out["tags"] = std::move(tags);
    const Json *extra = find(E, "extra");
    out["extra"] = safe_data(extra ? *extra : Json());
    if (find(E, "logentry")) out["logentry"] = {{"message", message}};

    if (const Json *exceptions = values_of(E, "exception"))
        out["exception"] = {{"values", first_entries(*exceptions, MAX_EXCEPTIONS, [&](const Json &entry) {
                                 return sanitize_exception(entry, message);
                             })}};
    if (const Json *trace_value = find(E, "stacktrace")) out["stacktrace"] = stacktrace(*trace_value);
    if (const Json *threads = values_of(E, "threads"))
        out["threads"] = {{"values", first_entries(*threads, MAX_THREADS, sanitize_thread)}};
    // Breadcrumbs come either as a bare list or under "values"; the result keeps the form it was
    // given.
    if (const Json *breadcrumbs = find(E, "breadcrumbs")) {
        if (breadcrumbs->is_array())
            out["breadcrumbs"] = first_entries(*breadcrumbs, MAX_BREADCRUMBS, sanitize_breadcrumb_value);
        else if (const Json *values = values_of(E, "breadcrumbs"))
            out["breadcrumbs"] = {{"values", first_entries(*values, MAX_BREADCRUMBS, sanitize_breadcrumb_value)}};
    }
    if (const Json *request = find(E, "request")) {
        // Starting from an empty object leaves out headers, cookies, body and query; the URL
        // shrinks to its origin.
        Json rebuilt = Json::object();
        if (const std::string *url = text(*request, "url")) rebuilt["url"] = url_origin(*url);
        if (const std::string *method = text(*request, "method")) rebuilt["method"] = safe_string(*method);
        out["request"] = std::move(rebuilt);
    }
    if (const Json *contexts = find(E, "contexts")) {
        if (const Json *trace_context = find(*contexts, "trace")) {
            // Contexts other than "trace" are dropped. The type is set after the rebuild because
            // trace() does not copy one.
            Json rebuilt = trace(*trace_context);
            rebuilt["type"] = "trace";
            out["contexts"] = {{"trace", std::move(rebuilt)}};
        }
    }
    if (const Json *spans = find(E, "spans"); spans && spans->is_array())
        out["spans"] = first_entries(*spans, MAX_SPANS, trace);
    if (const Json *meta = find(E, "debug_meta")) {
        if (const Json *images = find(*meta, "images"); images && images->is_array()) {
            Json kept = Json::array();
            // The limit counts images looked at, not images kept, so a refused one still uses up a
            // place.
            for (std::size_t i = 0; i < images->size() && i < MAX_IMAGES; ++i)
                if (auto image = sanitize_debug_image((*images)[i])) kept.push_back(std::move(*image));
            out["debug_meta"] = {{"images", std::move(kept)}};
        }
    }
    return out;
}

// A record that cannot be written as JSON or read back gives nothing, and the envelope code then
// leaves that item out.
std::optional<platform::crash::Event> sanitize_event(platform::crash::Event event) {
    Json value;
    try {
        value = platform::crash::to_json(event);
    } catch (const Json::exception &) {
        return std::nullopt;
    }
    auto rebuilt = platform::crash::event_from_json(sanitize_event_value(value));
    if (!rebuilt) return std::nullopt;
    return std::move(*rebuilt);
}

}  // namespace observability::privacy
