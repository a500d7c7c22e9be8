#include "auth/service/transport.h"

#include "auth/errors.h"
#include "auth/service/lifecycle.h"
#include "observability/app_headers.h"
#include "observability/http.h"
#include "platform/log/log.h"

#include <algorithm>

namespace auth {

namespace {

constexpr std::string_view TARGET = TRANSPORT_LOG_TARGET;

observability::HttpClientError client_error(const platform::http::TransportError &error) {
    return {error.is_timeout(), error.is_connect(), error.causes};
}

}  // namespace

RequestTiming RequestTiming::start(const platform::runtime::MonotonicClock &monotonic,
                                   const platform::runtime::WallClock &wall) {
    return {&monotonic, &wall, monotonic.now(), wall.now()};
}

std::uint64_t RequestTiming::elapsed_ms() const {
    const auto elapsed = monotonic->now() - monotonic_start;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool RequestTiming::slept() const {
    using std::chrono::milliseconds;
    const auto monotonic_elapsed = std::max(monotonic->now() - monotonic_start, platform::runtime::Duration::zero());
    const auto wall_elapsed = wall->now() - wall_start;
    if (monotonic_elapsed > std::chrono::seconds(50)) return true;
    return wall_elapsed > monotonic_elapsed + std::chrono::seconds(30);
}

Transport::Transport(application::http::ClientOutcome client, const platform::runtime::MonotonicClock &monotonic,
                     const platform::runtime::WallClock &wall, std::shared_ptr<AuthLifecycle> lifecycle)
    : client_(std::move(client)), monotonic_(&monotonic), wall_(&wall), lifecycle_(std::move(lifecycle)) {}

std::expected<void, std::string> Transport::available() const {
    if (!client_) return std::unexpected(client_.error());
    return {};
}

asio::awaitable<std::expected<SentRequest, std::string>> Transport::send_with_transport_retry(Call call) {
    if (!client_) co_return std::unexpected(client_.error());
    const std::uint64_t generation = lifecycle_->generation();
    for (int attempt = 1;; ++attempt) {
        const RequestTiming timing = RequestTiming::start(*monotonic_, *wall_);
        platform::http::Request request = call.build();
        if (attempt > 1) request.timeout = RETRY_ATTEMPT_TIMEOUT;
        auto response = client_->send(std::move(request));
        auto head = co_await response.head();
        if (head) {
            (void)observability::inspect_response_for_app_update(head->headers);
            if (call.record_status)
                observability::record_http_outcome_with_kind(call.method, call.url,
                                                             static_cast<std::uint16_t>(head->status),
                                                             timing.elapsed_ms(), std::nullopt);
            co_return SentRequest{std::move(response), std::move(*head), timing};
        }

        const platform::http::TransportError &error = head.error();
        if (call.retry == RetryMode::Once) {
            observability::record_http_outcome_with_kind(call.method, call.url, std::nullopt, timing.elapsed_ms(),
                                                         observability::classify_transport_error(error.text));
            co_return std::unexpected(std::string(call.no_reply) + error.text);
        }
        const bool slept = timing.slept();
        bool retry = attempt < MAX_ATTEMPTS && lifecycle_->generation() == generation;
        if (call.retry == RetryMode::ConnectOnly)
            retry = retry && error.is_connect();
        else
            retry = retry && (error.is_connect() || slept || !error.is_timeout());
        using Disposition = observability::TransportFailureDisposition;
        const Disposition disposition = retry ? Disposition::retrying : slept ? Disposition::suspended : Disposition::final;
        observability::record_http_transport_failure(call.method, call.url, timing.elapsed_ms(),
                                                     observability::http_library_error_kind(client_error(error)),
                                                     static_cast<std::uint32_t>(attempt), disposition);
        if (!retry) {
            platform::log::info(TARGET, "{} {} got no reply after {} attempt(s): {}", call.method,
                                observability::sanitize_http_url(call.url), attempt, error.text);
            co_return std::unexpected(AuthFailure::encode(AuthFailure::transport()));
        }
        co_await monotonic_->sleep_for(RETRY_BACKOFF[attempt - 1]);
        if (lifecycle_->generation() != generation) co_return std::unexpected(std::string(SUPERSEDED));
    }
}

}  // namespace auth
