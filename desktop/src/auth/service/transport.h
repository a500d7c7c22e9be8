// Calls to the account service: the one road every request of the account
// service takes. It owns the service's HTTP client; it sends one request,
// tries it again after transport failures where the call allows (abandoned
// when the session generation moves during a back-off), reads the update
// headers of every reply and records the outcome for crash reporting.
//
// It takes no lock of its own: the locks its callers hold (the operation
// lock of a refresh, the service's shared lock) stay held across requests
// and back-off waits. The generation test reads the lifecycle's counter
// cell for an instant.
#pragma once

#include "application/http.h"
#include "platform/http/client.h"
#include "platform/runtime/clock.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace auth {

class AuthLifecycle;

// What one call does after a failure to get any reply.
enum class RetryMode {
    // One attempt. Its failure is recorded with the library's error kind
    // and answered as the library's text behind the call's `no_reply` words.
    Once,
    // At most three attempts, for any failure but a time-out; a time-out
    // too after the machine slept.
    AnyButTimeout,
    // At most three attempts, only after a failure to connect: nothing
    // reached the service yet, so a refresh credential cannot have been
    // spent.
    ConnectOnly,
};

inline constexpr int MAX_ATTEMPTS = 3;
// Waited before the second and the third attempt.
inline constexpr std::chrono::seconds RETRY_BACKOFF[] = {std::chrono::seconds(1), std::chrono::seconds(3)};
// The time-out of the second and third attempts; the first has the client's.
inline constexpr std::chrono::seconds RETRY_ATTEMPT_TIMEOUT{10};

// When one attempt started, on both clocks.
struct RequestTiming {
    const platform::runtime::MonotonicClock *monotonic;
    const platform::runtime::WallClock *wall;
    platform::runtime::MonotonicTime monotonic_start;
    platform::runtime::WallTime wall_start;

    static RequestTiming start(const platform::runtime::MonotonicClock &monotonic,
                               const platform::runtime::WallClock &wall);
    std::uint64_t elapsed_ms() const;
    // The machine was suspended during the attempt: over 50 s passed on the
    // monotonic clock, or the wall clock ran over 30 s ahead of it.
    bool slept() const;
};

// A reply of any status, its head read.
struct SentRequest {
    platform::http::Response response;
    platform::http::ResponseHead head;
    RequestTiming timing;
};

// The log target of the transport and of the requests it carries.
inline constexpr std::string_view TRANSPORT_LOG_TARGET = "quillory_desktop_lib::auth::service::transport";

// Builds the request of one attempt.
using RequestBuilder = std::function<platform::http::Request()>;

// One call to the account service.
struct Call {
    std::string_view method;  // "GET" or "POST", as recorded
    std::string url;
    RequestBuilder build;
    RetryMode retry = RetryMode::Once;
    // RetryMode::Once: the words before the library's text of a failure to
    // get a reply.
    std::string_view no_reply = "Request failed: ";
    // False when the caller records the status itself once it has read the
    // body (the refresh tells a revoked session from other refusals).
    bool record_status = true;
};

class Transport {
public:
    // A client that failed to build is kept as its error text, which every
    // call then answers without sending anything.
    Transport(application::http::ClientOutcome client, const platform::runtime::MonotonicClock &monotonic,
              const platform::runtime::WallClock &wall, std::shared_ptr<AuthLifecycle> lifecycle);

    // The client's construction failure, if any.
    std::expected<void, std::string> available() const;

    // A reply of any status with the timing of the attempt that got it;
    // status handling is the caller's. Without a reply: the client's
    // failure text, SUPERSEDED when the generation moved during a back-off,
    // the transport envelope of AuthFailure after the last retry, or, for
    // RetryMode::Once, `no_reply` followed by the library's text. Every
    // reply's update headers are read before it is answered.
    asio::awaitable<std::expected<SentRequest, std::string>> send_with_transport_retry(Call call);

private:
    application::http::ClientOutcome client_;
    const platform::runtime::MonotonicClock *monotonic_;
    const platform::runtime::WallClock *wall_;
    std::shared_ptr<AuthLifecycle> lifecycle_;
};

}  // namespace auth
