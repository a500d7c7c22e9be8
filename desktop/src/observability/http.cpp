/*
 * Turns HTTP exchanges into crash-reporting records. The recording functions leave a request
 * breadcrumb, and a failure that counts as final becomes an event or, when throttled, one more
 * breadcrumb. Reports carry an endpoint class and a URL cut before its query. A failure dealt with
 * here sets the command's HTTP-outcome flag, so that the command span adds a breadcrumb and not a
 * second event. The model hub host is set separately and shared under a mutex.
 */
#include "observability/http.h"

#include "observability/command_stage.h"
#include "observability/reports.h"
#include "observability/text.h"

#include "platform/util/url.h"

#include <mutex>

namespace observability {

namespace crash = platform::crash;

namespace {

std::mutex hub_host_mutex;
std::string model_hub_host;  // set by the model catalogue from its download URLs

// For example, 302 is info, 404 a warning and 503 an error.
crash::Level status_level(std::uint16_t status) {
    if (status >= 500) return crash::Level::error;
    if (status >= 400) return crash::Level::warning;
    return crash::Level::info;
}

}  // namespace

void set_model_hub_host(std::string host) {
    std::lock_guard lock(hub_host_mutex);
    model_hub_host = std::move(host);
}

std::string_view classify_endpoint(std::string_view url) {
    struct Row {
        std::string_view part;
        std::string_view endpoint;
    };
    // Longer paths before the shorter ones they contain.
    static constexpr Row rows[] = {
        {"/auth/desktop/refresh", "auth.refresh"},   {"/auth/desktop/callback", "auth.callback"},
        {"/auth/desktop/exchange", "auth.exchange"}, {"/auth/desktop/login-init", "auth.login_init"},
        {"/auth/desktop/login", "auth.login"},       {"/auth/me", "auth.me"},
        {"/auth/logout", "auth.logout"},             {"/auth/", "auth.other"},
        {"/transcription/", "transcription.upload"}, {"/transcriptions", "transcription.upload"},
        {"/transcribe", "transcription.upload"},     {"/polish", "polish"},
        {"/vocabulary", "vocabulary"},               {"/sync", "sync"},
    };
    // The first row found wins, so an API path outranks the model host, and "/models/" is tried
    // last.
    for (const auto &row : rows)
        if (contains(url, row.part)) return row.endpoint;
    {
        std::lock_guard lock(hub_host_mutex);
        // An empty text is contained in any URL, so without the first test each unmatched URL
        // would count as a model download until a host is set.
        if (!model_hub_host.empty() && contains(url, model_hub_host)) return "model.download";
    }
    if (contains(url, "/models/")) return "model.download";
    return "other";
}

std::string sanitize_http_url(std::string_view url) {
    if (auto parsed = platform::util::Url::parse(url)) {
        // The serialisation ends in "?" query and "#" fragment when present.
        std::string href = parsed->href();
        std::size_t cut = href.size();
        if (parsed->fragment()) cut -= parsed->fragment()->size() + 1;
        if (parsed->query()) cut -= parsed->query()->size() + 1;
        href.resize(cut);
        return href;
    }
    // With neither character present the search gives npos, and substr keeps the whole text.
    return std::string(url.substr(0, url.find_first_of("?#")));
}

// The order decides when several words occur: "tls connection timed out" is a timeout, "tls
// connection failed" is tls.
std::string_view classify_transport_error(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (contains_any(lower, {"timeout", "timed out"})) return "timeout";
    if (contains_any(lower, {"dns", "resolve"})) return "dns";
    if (contains_any(lower, {"tls", "certificate"})) return "tls";
    if (contains_any(lower, {"connection", "connect"})) return "connection";
    return "transport";
}

std::string_view http_library_error_kind(const HttpClientError &error) {
    if (error.is_timeout) return "timeout";
    std::string chain;
    // The space keeps the end of one cause and the start of the next from forming a search word
    // together.
    for (const auto &cause : error.causes) chain.append(cause).push_back(' ');
    const std::string_view kind = classify_transport_error(chain);
    // The connect flag counts only when the texts say nothing more exact: a "dns error" while
    // connecting stays dns.
    if (kind == "transport" && error.is_connect) return "connection";
    return kind;
}

void http_breadcrumb(std::string_view method, std::string_view url, std::optional<std::uint16_t> status,
                     std::optional<std::uint64_t> duration_ms) {
    if (!crash::is_enabled()) return;
    Json data = Json::object();
    data["method"] = std::string(method);
    data["url"] = sanitize_http_url(url);
    // A missing status or duration is left out of the data, and an exchange without a status is
    // logged at info level.
    if (status) data["status_code"] = *status;
    if (duration_ms) data["duration_ms"] = *duration_ms;
    detail::add_breadcrumb("http", "http", std::nullopt, status ? status_level(*status) : crash::Level::info,
                           std::move(data));
}

// A status decides the outcome even when a transport kind is passed too. A status below 400, or
// neither value, leaves just the request breadcrumb and does not touch the command's flag.
void record_http_outcome_with_kind(std::string_view method, std::string_view url, std::optional<std::uint16_t> status,
                                   std::uint64_t duration_ms, std::optional<std::string_view> transport_error_kind) {
    http_breadcrumb(method, url, status, duration_ms);
    const std::string endpoint(classify_endpoint(url));
    const std::string clean_url = sanitize_http_url(url);
    const std::string prefix = "http." + std::string(method) + "." + endpoint + " -> ";

    if (status) {
        if (*status < 400) return;
        const bool server = *status > 499;
        const std::string status_class = server ? "5xx" : "4xx";
        const crash::Level level = server ? crash::Level::error : crash::Level::warning;
        const std::string message = prefix + std::to_string(*status);
        // The key holds the status class, not the status: 500 and 503 from GET on auth.me share
        // "GET|auth.me|5xx", while the message "http.GET.auth.me -> 503" keeps the exact number.
        if (should_emit_throttled_event(std::string(method) + "|" + endpoint + "|" + status_class)) {
            detail::capture_in_temporary_scope(message, level, [&](crash::Scope &scope) {
                scope.set_tag("error.category", "api");
                scope.set_tag("http.endpoint", endpoint);
                scope.set_tag("http.method", std::string(method));
                scope.set_tag("http.status_class", status_class);
                scope.set_extra("http.url", clean_url);
                scope.set_extra("http.status", *status);
                scope.set_level(level);
            });
        } else {
            detail::add_breadcrumb(
                "http", "http", message + " (rate-limited)", level,
                Json{{"url", clean_url}, {"status_code", *status}, {"method", std::string(method)}});
        }
        // Set for a throttled failure too; otherwise the command span could raise its own event
        // for what the throttle just held back.
        mark_http_outcome_captured_in_command();
        return;
    }
    if (!transport_error_kind) return;
    const std::string kind(*transport_error_kind);
    const std::string message = prefix + "transport_error";
    // Timeouts, DNS and other transport failures of one method and endpoint share a single
    // throttle key; the kind appears only in the data.
    if (should_emit_throttled_event(std::string(method) + "|" + endpoint + "|transport")) {
        detail::capture_in_temporary_scope(message, crash::Level::warning, [&](crash::Scope &scope) {
            scope.set_tag("error.category", "api");
            scope.set_tag("http.endpoint", endpoint);
            scope.set_tag("http.method", std::string(method));
            scope.set_tag("http.failure", "transport");
            scope.set_extra("http.url", clean_url);
            scope.set_extra("http.error_kind", kind);
            scope.set_level(crash::Level::warning);
        });
    } else {
        detail::add_breadcrumb("http", "http", message + " (rate-limited)", crash::Level::warning,
                               Json{{"url", clean_url}, {"method", std::string(method)}, {"error_kind", kind}});
    }
    mark_http_outcome_captured_in_command();
}

// A rejected session leaves two breadcrumbs and no event, whatever the status. The flag is still
// set, so the command span raises no event for it either.
void record_http_session_rejected(std::string_view method, std::string_view url, std::uint16_t status,
                                  std::uint64_t duration_ms) {
    http_breadcrumb(method, url, status, duration_ms);
    detail::add_breadcrumb("http", "auth", "auth.session_expired", crash::Level::info,
                           Json{{"http.endpoint", std::string(classify_endpoint(url))},
                                {"http.method", std::string(method)},
                                {"http.status", status}});
    mark_http_outcome_captured_in_command();
}

void record_http_transport_failure(std::string_view method, std::string_view url, std::uint64_t duration_ms,
                                   std::string_view kind, std::uint32_t attempt,
                                   TransportFailureDisposition disposition) {
    // The function called here writes the request breadcrumb itself, so this branch returns before
    // the one below would repeat it. The attempt number is recorded only for retried and suspended
    // attempts.
    if (disposition == TransportFailureDisposition::final) {
        record_http_outcome_with_kind(method, url, std::nullopt, duration_ms, kind);
        return;
    }
    http_breadcrumb(method, url, std::nullopt, duration_ms);
    const bool suspended = disposition == TransportFailureDisposition::suspended;
    detail::add_breadcrumb("http", "http", suspended ? "http.transport_suspended" : "http.transport_retry",
                           crash::Level::warning,
                           Json{{"http.endpoint", std::string(classify_endpoint(url))},
                                {"http.method", std::string(method)},
                                {"http.error_kind", std::string(kind)},
                                {"attempt", attempt}});
    // A retried attempt is decided by its later final or successful one.
    if (suspended) mark_http_outcome_captured_in_command();
}

}  // namespace observability
