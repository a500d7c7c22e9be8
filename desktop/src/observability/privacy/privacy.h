// The crash-report privacy filter: every event, transaction, breadcrumb and
// session update is rebuilt, member by member, from the allow-list policy
// before it may leave the machine. A text passes whole or becomes
// "[redacted]"; a number passes unchanged or its entry is dropped; anything
// else is left out. Every rule is a pure function of its input and the
// immutable policy, so they run on any thread without a lock.
#pragma once

#include "observability/privacy/policy.h"
#include "platform/crash/client.h"
#include "platform/crash/envelope.h"
#include "platform/crash/records.h"
#include "platform/crash/transport.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace observability::privacy {

using Json = nlohmann::json;

inline constexpr std::string_view REDACTED = "[redacted]";
inline constexpr std::string_view APPLICATION = "<application>";
inline constexpr std::string_view RELEASE_PREFIX = "quillory@";
// Native source files of this program; a diagnostic module name is checked
// against `sources` with this appended.
inline constexpr std::string_view NATIVE_SOURCE_EXTENSION = ".cpp";

// ---- Safe values -----------------------------------------------------------

// The text itself when `labels` or `values` holds it, else "[redacted]".
std::string safe_string(std::string_view text);
// A new object holding only the allowed entries of a key/value object.
Json safe_data(const Json &value);
// "scheme://host[:port]" of an http(s) URL on an allowed host, else "[redacted]".
std::string url_origin(std::string_view text);
// Whether a text may be sent unchanged as a version ("4.1.21", "quillory@4.1.21").
bool version(std::string_view text);

// ---- Shapes of ids, addresses and times ---------------------------------------

// "0x" then hexadecimal digits, 2 to 18 characters in all.
bool is_hex_address(const Json &value);
// 16 to 64 characters, each a hexadecimal digit or "-".
bool is_identifier(const Json &value);
// An event id: exactly 32 hexadecimal digits.
bool is_event_id(const Json &value);
// A trace id: exactly 32 hexadecimal digits; a span id: exactly 16. Any other
// text in those places may be user data (an account number is all digits).
bool is_trace_id(const Json &value);
bool is_span_id(const Json &value);
// A text that reads as an RFC 3339 date-time.
bool is_rfc3339(std::string_view text);
// A report time: a finite number of seconds, or an RFC 3339 date-time text.
bool is_report_time(const Json &value);

// ---- Breadcrumbs and traces ------------------------------------------------------

std::optional<platform::crash::Breadcrumb> sanitize_breadcrumb(platform::crash::Breadcrumb breadcrumb);
Json sanitize_breadcrumb_value(const Json &value);
Json trace(const Json &value);
bool approved_fingerprint(const Json &value);

// ---- Stack traces and debug images ---------------------------------------------

Json stacktrace(const Json &value);
Json sanitize_frame(const Json &value);
std::optional<Json> sanitize_debug_image(const Json &value);

// ---- Events ----------------------------------------------------------------------

Json sanitize_event_value(const Json &value);
Json sanitize_exception(const Json &entry, const std::string &message);
Json sanitize_thread(const Json &entry);
std::optional<platform::crash::Event> sanitize_event(platform::crash::Event event);

// ---- Envelopes and the transport --------------------------------------------------

std::optional<platform::crash::Envelope> sanitize_envelope(platform::crash::Envelope envelope);
std::optional<platform::crash::Envelope> enrich_envelope(platform::crash::Envelope envelope,
                                                         const std::optional<std::string> &release,
                                                         const std::optional<std::string> &environment);

class PrivacyTransport final : public platform::crash::Transport {
public:
    PrivacyTransport(std::optional<std::string> release, std::optional<std::string> environment,
                     std::shared_ptr<platform::crash::Transport> inner)
        : release(std::move(release)), environment(std::move(environment)), inner_(std::move(inner)) {}

    void send_envelope(platform::crash::Envelope envelope) override;
    bool flush(std::chrono::milliseconds timeout) override;
    bool shutdown(std::chrono::milliseconds timeout) override;

    const std::optional<std::string> release;
    const std::optional<std::string> environment;

private:
    std::shared_ptr<platform::crash::Transport> inner_;
};

// Builds the client's HTTPS transport from the client's options and wraps it.
// `ca_file` lets tests trust their own certificate authority; the program
// leaves it unset and trusts the system's.
class PrivacyTransportFactory final : public platform::crash::TransportFactory {
public:
    PrivacyTransportFactory() = default;
    explicit PrivacyTransportFactory(std::optional<std::string> ca_file) : ca_file_(std::move(ca_file)) {}

    std::shared_ptr<platform::crash::Transport> create_transport(const platform::crash::Options &options) override;

private:
    std::optional<std::string> ca_file_;
};

}  // namespace observability::privacy
