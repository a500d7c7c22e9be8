// The program's HTTP client over libcurl. A Client is a profile (user agent,
// time-outs, default headers, the certificate authorities to trust); each
// request runs on a transfer thread of its own and is read from a task:
// first the response head, then the body chunk by chunk as it arrives, or
// the whole body at once. The transfer thread waits while the reader is
// behind, so a slow reader bounds the memory a large download uses.
//
// Every wait of the reader is an ordinary cancellable wait of the task
// runtime, so `timeout` and `race` of platform/runtime apply to it; dropping
// a Response abandons its request: the transfer stops, its connection is
// closed and its thread joined. No runtime thread ever waits on the network.
// Copies of a client share its pool of open connections.
//
// The overall time-out of a client runs on the client's clock, so tests
// drive it with a ManualClock; the connect time-out is libcurl's own.
//
// A reply longer than its limit (the client's, or the request's own) is
// refused as soon as that is known, from its stated length or from what
// has arrived, and its transfer stopped: the reader gets the body up to
// the limit at most, then a TooLarge error.
#pragma once

#include "platform/runtime/clock.h"
#include "platform/runtime/detail/wait_list.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
    // Sent as "User-Agent" with every request; empty sends none.
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{30000};
    // The whole request, connecting, sending and the body included; zero
    // means none. Counted on `clock`.
    std::chrono::milliseconds overall_timeout{0};
    Headers default_headers;
    // A certificate authority file to trust instead of the system's roots.
    // Without it the system's roots are trusted, and the layer's test
    // authority (testing::set_extra_ca) besides them when one is set.
    std::optional<std::filesystem::path> ca_file;
    bool follow_redirects = true;
    // Connections a finished request leaves open serve the next requests of
    // the same client until they have been idle this long; at most
    // `max_idle_connections` wait at a time.
    std::chrono::seconds idle_timeout{90};
    std::size_t max_idle_connections = 8;
    // The most body bytes a reply may have; none means no limit.
    std::optional<std::uint64_t> reply_limit;
    // The clock of the overall time-out; null is the system's.
    const runtime::MonotonicClock *clock = nullptr;
};

// Why a request got no (complete) reply: it ran out of time, the connection
// could not be established (refused, name not resolved, TLS handshake or
// certificate refused), the request itself was at fault (a malformed URL, an
// unsupported scheme, sending failed), the reply was longer than its limit,
// or something else broke (the connection dropped while the reply was read,
// a body cut short).
enum class TransportErrorKind { Timeout, Connect, Request, TooLarge, Other };

struct TransportError {
    TransportErrorKind kind = TransportErrorKind::Other;
    std::string text;
    // The chain of causes under `text`, outermost first.
    std::vector<std::string> causes;

    bool is_timeout() const { return kind == TransportErrorKind::Timeout; }
    bool is_connect() const { return kind == TransportErrorKind::Connect; }
    bool is_request() const { return kind == TransportErrorKind::Request; }
    bool is_too_large() const { return kind == TransportErrorKind::TooLarge; }
};

struct ResponseHead {
    int status = 0;
    Headers headers;  // of the final response, names as the server sent them
    // The exact body length the response states, when it states one.
    std::optional<std::uint64_t> content_length;

    // The first value of a header, its name matched without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// One part of a multipart form.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

struct RawBody {
    std::string bytes;
    std::string content_type;
};

using Form = std::vector<FormPart>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    // Sent as "Authorization: Bearer <token>". Kept apart from the other
    // headers so that nothing that shows or logs a request can reach it.
    std::optional<std::string> bearer_token;
    // No body, raw bytes with their content type, or a multipart form (its
    // boundary and content type are the layer's).
    std::variant<std::monostate, RawBody, Form> body;
    // The overall time-out of this request instead of the client's (a retry
    // that should not wait as long as the first attempt); zero means none.
    std::optional<std::chrono::milliseconds> timeout;
    // The reply limit of this request instead of the client's.
    std::optional<std::uint64_t> reply_limit;

    static Request get(std::string url);
    static Request post_json(std::string url, std::string json);
    static Request post_form(std::string url, Form form);
};

namespace detail {
struct Transfer;
struct Profile;
}  // namespace detail

// One request in flight.
class Response {
public:
    explicit Response(std::shared_ptr<detail::Transfer> transfer);
    ~Response();
    Response(Response &&) noexcept;
    Response &operator=(Response &&) noexcept;
    Response(const Response &) = delete;
    Response &operator=(const Response &) = delete;

    // Waits for the status line and headers of the final response.
    asio::awaitable<std::expected<ResponseHead, TransportError>> head();
    // The next piece of the body; an empty optional at its end. A broken
    // connection, or a body cut short of its stated length, is an error.
    asio::awaitable<std::expected<std::optional<std::string>, TransportError>> next_chunk();
    // The rest of the body as one text.
    asio::awaitable<std::expected<std::string, TransportError>> read_all();

private:
    void close();
    std::shared_ptr<detail::Transfer> transfer_;
};

class Client {
public:
    // Fails when libcurl cannot be set up, the trusted authorities cannot be
    // read, or a test made building fail (testing::set_build_failure).
    static std::expected<Client, std::string> build(ClientOptions options);

    // Starts the request at once. Only http and https are spoken, redirects
    // included.
    Response send(Request request) const;
    Response get(const std::string &url, const Headers &headers = {}) const;

    // Closes the connections waiting in the pool; requests in flight keep
    // theirs.
    void close_idle_connections() const;

    const ClientOptions &options() const;
    const runtime::MonotonicClock &clock() const;
    // Copies share one client: true when both are copies of one build.
    bool same_client(const Client &other) const { return profile_ == other.profile_; }

private:
    explicit Client(std::shared_ptr<const detail::Profile> profile) : profile_(std::move(profile)) {}
    std::shared_ptr<const detail::Profile> profile_;
};

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

// A Retry-After value: whole seconds (an optional "+" allowed), or an HTTP
// date, giving the time until it (zero for one past); at most `cap`. None
// for anything else.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::chrono::seconds cap);

// Seams for tests; the shipped program sets none of them.
namespace testing {
// A PEM certificate authority that clients built afterwards trust besides
// the system's roots; none removes it.
void set_extra_ca(std::optional<std::filesystem::path> pem);
// While set, Client::build fails with this text.
void set_build_failure(std::optional<std::string> text);
// How many times Client::build was called in this process.
std::size_t build_attempts();
}  // namespace testing

}  // namespace platform::http
