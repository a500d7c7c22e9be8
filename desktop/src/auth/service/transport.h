// Calls to the account service: one request with bounded retries of
// transport failures, abandoned when the session generation moves during a
// back-off, and the pieces a caller needs to judge the reply.
#pragma once

#include "platform/http/client.h"
#include "platform/runtime/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace auth {

// Which transport failures are tried again (at most three attempts).
enum class RetryMode {
    // Any failure but a time-out; a time-out too after the machine slept.
    AnyButTimeout,
    // Only a failure to connect: nothing reached the service yet, so a
    // refresh credential cannot have been spent.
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

// Builds the request of one attempt from the service's client.
using RequestBuilder = std::function<platform::http::Request()>;

struct ApiErrorDetails {
    std::optional<std::string> code;
    std::string message;  // never empty
};

}  // namespace auth
