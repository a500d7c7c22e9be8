// The crash-reporting client's own HTTPS transport: envelopes are queued and
// posted, one at a time on a worker thread, to the envelope endpoint that the
// DSN names. Only HTTPS is spoken, redirects are not followed, and the peer's
// certificate is always checked. A "429 Too Many Requests" (or a rate-limit
// header) stops sending until the time the service asks for; envelopes that
// arrive meanwhile, or when the queue is full, are dropped.
//
// The program never hands an envelope to this transport directly: the privacy
// transport rebuilds each one first.
#pragma once

#include "platform/crash/client.h"
#include "platform/crash/transport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::crash_http {

// "https://PUBLIC_KEY@HOST[:PORT][/PATH]/PROJECT_ID"
struct Dsn {
    std::string public_key;
    std::string origin;  // "https://host[:port]"
    std::string path;    // the path before the project id, "" or "/prefix"
    std::string project_id;
};

std::expected<Dsn, std::string> parse_dsn(std::string_view text);
// origin + path + "/api/" + project id + "/envelope/"
std::string envelope_endpoint(const Dsn &dsn);
// The value of the service's authentication header.
std::string auth_header(const Dsn &dsn, std::string_view client_name);

struct HttpTransportSettings {
    // A certificate authority file to trust instead of the system's (tests).
    std::optional<std::string> ca_file;
    std::size_t queue_limit = 30;
    std::chrono::milliseconds request_timeout{30000};
    std::chrono::seconds default_retry_after{60};
};

// A transport posting to the options' DSN. Without a usable HTTPS DSN the
// transport drops every envelope (crash reporting then sends nothing).
std::shared_ptr<crash::Transport> make_http_transport(const crash::Options &options,
                                                      HttpTransportSettings settings = {});

}  // namespace platform::crash_http
