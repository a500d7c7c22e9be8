// The process-wide HTTP clients, one per profile: "Auth" (the account session
// service and sign-in), "API Proxy" (dictionary sync) and "Polish" of the
// maker's account and API service, and "Analytics" of the product-analytics
// service. Each is built on first use and shared for
// the life of the process, so its users share one client; a client that
// could not be built is never retried, and every user gets the same
// failure text. The cloud transcription upload has a client of its own.
#pragma once

#include "platform/http/client.h"
#include "platform/runtime/clock.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace application::http {

inline constexpr std::string_view CLIENT_UNAVAILABLE =
    "HTTP_CLIENT_UNAVAILABLE: Could not initialize a secure API connection. Restart Quillory and retry.";

// The replies of the maker's services are small JSON records (a transcript,
// a polished text, an account); anything longer than this is refused.
inline constexpr std::uint64_t JSON_REPLY_LIMIT = 1u << 20;

using ClientOutcome = std::expected<platform::http::Client, std::string>;

struct Profile;
ClientOutcome client(const Profile &profile);

// Filled at most once per process, with the client or the failure text.
class Slot {
public:
    Slot() = default;
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;

private:
    friend ClientOutcome client(const Profile &profile);
    std::once_flag once_;
    std::optional<ClientOutcome> outcome_;
};

struct Profile {
    Slot &slot;
    std::string_view name;
    std::chrono::seconds overall_timeout;
    std::chrono::seconds connect_timeout{5};
    // The maker's API service gets the application headers and the long user
    // agent; any other service only "Quillory/<version>", so it learns
    // nothing beyond the release.
    bool api_service = true;
    // The longest reply a request of the profile reads; a request may ask
    // for another (platform::http::Request::reply_limit).
    std::uint64_t reply_limit = JSON_REPLY_LIMIT;
};

extern const Profile AUTH;       // "Auth", 20 s
extern const Profile API;        // "API Proxy", 30 s
extern const Profile POLISH;     // "Polish", 60 s
extern const Profile ANALYTICS;  // "Analytics", 4 s, connecting 2 s, not the API service

// The profile's client, built on the first call; concurrent first calls
// build once and all get the outcome.
ClientOutcome client(const Profile &profile);

// "Quillory/<version> (<shell>; <profile>; linux-x86_64)".
std::string user_agent(std::string_view profile_name);
// "Quillory/<version>".
std::string product_user_agent();

// The application shell's name in the user agents.
inline constexpr std::string_view SHELL_NAME = "WebKitGTK";

namespace testing {
// The clock of the overall time-out of the clients built afterwards, the
// cloud transcription clients included; null restores the system's.
void set_clock(const platform::runtime::MonotonicClock *clock);
}  // namespace testing

namespace detail {
const platform::runtime::MonotonicClock *clock();
}

}  // namespace application::http
