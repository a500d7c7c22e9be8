// Records of HTTP exchanges with the maker's API service: one breadcrumb per
// request and, for failures, an event per method, endpoint class and outcome
// at most every 600 s. URLs never carry their query or fragment into a report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace observability {

// How a caller's retry policy treats a failed attempt.
enum class TransportFailureDisposition { retrying, suspended, final };

// What the HTTP client says about one of its errors: whether it timed out,
// whether it failed while connecting, and the display texts of its chain of
// causes (first cause first, the error itself not included).
struct HttpClientError {
    bool is_timeout = false;
    bool is_connect = false;
    std::vector<std::string> causes;
};

void http_breadcrumb(std::string_view method, std::string_view url, std::optional<std::uint16_t> status,
                     std::optional<std::uint64_t> duration_ms);

// "auth.refresh", "transcription.upload", … or "other".
std::string_view classify_endpoint(std::string_view url);

// The host of the model download URLs, which classifies as "model.download".
void set_model_hub_host(std::string host);

// The URL without query and fragment; a text that is no absolute URL is cut
// at its first "?" or "#".
std::string sanitize_http_url(std::string_view url);

// "timeout", "dns", "tls", "connection" or "transport".
std::string_view classify_transport_error(std::string_view text);
std::string_view http_library_error_kind(const HttpClientError &error);

void record_http_outcome_with_kind(std::string_view method, std::string_view url, std::optional<std::uint16_t> status,
                                   std::uint64_t duration_ms, std::optional<std::string_view> transport_error_kind);
void record_http_session_rejected(std::string_view method, std::string_view url, std::uint16_t status,
                                  std::uint64_t duration_ms);
void record_http_transport_failure(std::string_view method, std::string_view url, std::uint64_t duration_ms,
                                   std::string_view kind, std::uint32_t attempt,
                                   TransportFailureDisposition disposition);

}  // namespace observability
