#include "application/http.h"

#include "observability/app_headers.h"
#include "observability/reports.h"
#include "platform/log/log.h"

#include <atomic>

namespace application::http {

namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::application::http";

Slot auth_slot;
Slot api_slot;
Slot polish_slot;
Slot analytics_slot;

std::atomic<const platform::runtime::MonotonicClock *> seam_clock{nullptr};

ClientOutcome build(const Profile &profile) {
    platform::http::ClientOptions options;
    options.follow_redirects = false;
    if (profile.api_service) {
        options.user_agent = user_agent(profile.name);
        options.default_headers = observability::default_app_headers();
    } else {
        options.user_agent = product_user_agent();
    }
    options.connect_timeout = profile.connect_timeout;
    options.overall_timeout = profile.overall_timeout;
    options.reply_limit = profile.reply_limit;
    options.clock = detail::clock();
    auto built = platform::http::Client::build(std::move(options));
    if (built) return built;
    // Nothing about analytics is logged, its failures included.
    if (!profile.api_service) return std::unexpected(std::string(CLIENT_UNAVAILABLE));
    platform::log::error(TARGET, "HTTP client initialization failed: {}", built.error());
    return std::unexpected(std::string(CLIENT_UNAVAILABLE));
}

}  // namespace

const Profile AUTH{auth_slot, "Auth", std::chrono::seconds(20)};
const Profile API{api_slot, "API Proxy", std::chrono::seconds(30)};
const Profile POLISH{polish_slot, "Polish", std::chrono::seconds(60)};
const Profile ANALYTICS{analytics_slot, "Analytics", std::chrono::seconds(4), std::chrono::seconds(2), false};

ClientOutcome client(const Profile &profile) {
    Slot &slot = profile.slot;
    std::call_once(slot.once_, [&] { slot.outcome_ = build(profile); });
    return *slot.outcome_;
}

std::string user_agent(std::string_view profile_name) {
    return "Quillory/" + std::string(observability::app_version()) + " (" + std::string(SHELL_NAME) + "; " +
           std::string(profile_name) + "; " + std::string(observability::PLATFORM_OS) + "-" +
           std::string(observability::PLATFORM_ARCH) + ")";
}

std::string product_user_agent() { return "Quillory/" + std::string(observability::app_version()); }

namespace testing {
void set_clock(const platform::runtime::MonotonicClock *clock) { seam_clock.store(clock); }
}  // namespace testing

namespace detail {
const platform::runtime::MonotonicClock *clock() { return seam_clock.load(); }
}  // namespace detail

}  // namespace application::http
