// The one-shot HTTP listener on 127.0.0.1 that receives the browser's
// return from a sign-in: one connection at a time, only a bodyless "GET
// /callback?…" with the right host header, every other request answered
// with a fixed 400 page. Sockets are non-blocking and polled with 10 ms
// pauses, so a cancel, a quit or an expiry is seen within about 10 ms and
// no connection holds the listener for more than 2 seconds.
//
// Both entry points block: callers run them on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace auth {

// One parsed callback: exactly one of code and desktop code, a state, and
// with a code also an OAuth state and a redirect URI.
struct AuthCallbackParams {
    std::optional<std::string> code;
    std::optional<std::string> desktop_code;
    std::optional<std::string> state;
    std::optional<std::string> oauth_state;
    std::optional<std::string> redirect_uri;
    bool operator==(const AuthCallbackParams &) const = default;
};

}  // namespace auth

namespace auth::service::loopback {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds IDLE_PAUSE{10};
inline constexpr std::chrono::seconds CONNECTION_LIMIT{2};
inline constexpr std::size_t MAX_REQUEST_BYTES = 8192;
inline constexpr std::size_t MAX_READ_BYTES = 1024;
inline constexpr std::size_t MAX_HEADER_LINES = 32;

// What one sign-in's listener checks against; only `cancel` and `stop`
// ever change.
struct CallbackFlow {
    std::string expected_state;
    std::string oauth_redirect_uri;
    std::string done_url;
    Clock::time_point deadline;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::uint16_t port = 0;
    // The program is quitting: the browser's return is no longer awaited.
    std::stop_token stop;

    bool is_live() const;
};

enum class CallbackOutcome { SignedIn, Failed, Rejected };

// An owned socket descriptor, closed when dropped.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket &operator=(Socket &&other) noexcept;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket();
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A listener on "127.0.0.1:0"; the error is the system's text.
std::expected<Socket, std::string> bind_listener();
std::expected<std::uint16_t, std::string> local_port(const Socket &listener);

struct Accepted {
    AuthCallbackParams params;
    Socket connection;
};

// Serves connections one after another until a valid callback arrives
// while the flow is live (answered later by the caller), the flow ends, or
// accepting fails.
std::optional<Accepted> accept_callback(const Socket &listener, const CallbackFlow &flow);

// Writes the outcome's page, giving up at the earlier of 2 seconds and the
// flow's deadline; errors are ignored.
void write_response(const Socket &connection, CallbackOutcome outcome, bool dev, const CallbackFlow &flow);

// The checks of one whole request (header block with its final CR LF CR
// LF): none when it is not a valid callback of `flow`.
std::optional<AuthCallbackParams> validate_request(std::string_view request, const CallbackFlow &flow);

// The bytes `write_response` sends.
std::string response_text(CallbackOutcome outcome, bool dev, const CallbackFlow &flow);

}  // namespace auth::service::loopback
