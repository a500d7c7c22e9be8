#include "auth/service/transport.h"

#include "auth/errors.h"
#include "auth/service.h"
#include "observability/app_headers.h"
#include "observability/http.h"
#include "platform/json/record.h"
#include "platform/log/log.h"

namespace auth {

namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::auth::service::transport";

observability::HttpClientError client_error(const platform::http::TransportError &error) {
    return {error.is_timeout(), error.is_connect(), error.causes};
}

void inspect(const platform::http::ResponseHead &head) {
    (void)observability::inspect_response_for_app_update(head.headers);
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

asio::awaitable<std::expected<SentRequest, std::string>> AuthService::send_with_transport_retry(
    std::string_view method, const std::string &url, const RequestBuilder &build, RetryMode mode) {
    if (!client_) co_return std::unexpected(client_.error());
    const std::uint64_t generation = lifecycle_->generation();
    for (int attempt = 1;; ++attempt) {
        const RequestTiming timing = RequestTiming::start(*monotonic_, *wall_);
        platform::http::Request request = build();
        if (attempt > 1) request.timeout = RETRY_ATTEMPT_TIMEOUT;
        auto response = client_->send(std::move(request));
        auto head = co_await response.head();
        if (head) co_return SentRequest{std::move(response), std::move(*head), timing};

        const platform::http::TransportError &error = head.error();
        const bool slept = timing.slept();
        bool retry = attempt < MAX_ATTEMPTS && lifecycle_->generation() == generation;
        if (mode == RetryMode::ConnectOnly)
            retry = retry && error.is_connect();
        else
            retry = retry && (error.is_connect() || slept || !error.is_timeout());
        using Disposition = observability::TransportFailureDisposition;
        const Disposition disposition = retry ? Disposition::retrying : slept ? Disposition::suspended : Disposition::final;
        observability::record_http_transport_failure(method, url, timing.elapsed_ms(),
                                                     observability::http_library_error_kind(client_error(error)),
                                                     static_cast<std::uint32_t>(attempt), disposition);
        if (!retry) {
            platform::log::info(TARGET, "{} {} got no reply after {} attempt(s): {}", method,
                                observability::sanitize_http_url(url), attempt, error.text);
            co_return std::unexpected(AuthFailure::encode(AuthFailure::transport()));
        }
        co_await monotonic_->sleep_for(RETRY_BACKOFF[attempt - 1]);
        if (lifecycle_->generation() != generation) co_return std::unexpected(std::string(SUPERSEDED));
    }
}

asio::awaitable<std::expected<TokenRefreshResponse, std::string>> AuthService::request_token_refresh(
    std::string encrypted_refresh_token, std::string device_fingerprint) {
    const std::string url = api_base_url_ + "/auth/desktop/refresh";
    platform::log::info(TARGET, "request_token_refresh: POST {} (token_len={}, fingerprint_len={})", url,
                        encrypted_refresh_token.size(), device_fingerprint.size());
    const std::string body = platform::json::to_text(TokenRefreshRequest{encrypted_refresh_token, device_fingerprint});
    // Named: g++ 12 mishandles temporaries in an awaited expression.
    const RequestBuilder build = [&] { return platform::http::Request::post_json(url, body); };
    auto sent = co_await send_with_transport_retry("POST", url, build, RetryMode::ConnectOnly);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    inspect(sent->head);
    const int status = sent->head.status;
    auto text = co_await sent->response.read_all();
    if (status >= 200 && status <= 299) {
        observability::record_http_outcome_with_kind("POST", url, static_cast<std::uint16_t>(status),
                                                     sent->timing.elapsed_ms(), std::nullopt);
        if (!text) co_return std::unexpected("Failed to parse response: " + std::string(RESPONSE_BODY_FAILED));
        auto reply = read_reply<TokenRefreshResponse>(*text);
        if (!reply) co_return std::unexpected("Failed to parse response: " + std::string(reply.error().code));
        co_return std::move(*reply);
    }
    const ApiErrorDetails details = extract_api_error_details(text ? std::string_view(*text) : std::string_view());
    const AuthFailure failure = AuthFailure::http(static_cast<std::uint16_t>(status), details.code);
    if (failure.terminal)
        observability::record_http_session_rejected("POST", url, static_cast<std::uint16_t>(status),
                                                    sent->timing.elapsed_ms());
    else
        observability::record_http_outcome_with_kind("POST", url, static_cast<std::uint16_t>(status),
                                                     sent->timing.elapsed_ms(), std::nullopt);
    co_return std::unexpected(AuthFailure::encode(failure));
}

asio::awaitable<std::expected<AuthMeResponse, std::string>> AuthService::request_auth_me(
    std::string access_token) {
    const std::string url = api_base_url_ + "/auth/me";
    const RequestBuilder build = [&] {
        auto request = platform::http::Request::get(url);
        request.bearer_token = access_token;
        return request;
    };
    auto sent = co_await send_with_transport_retry("GET", url, build, RetryMode::AnyButTimeout);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    inspect(sent->head);
    const int status = sent->head.status;
    observability::record_http_outcome_with_kind("GET", url, static_cast<std::uint16_t>(status),
                                                 sent->timing.elapsed_ms(), std::nullopt);
    auto text = co_await sent->response.read_all();
    if (status >= 200 && status <= 299) {
        if (!text) co_return std::unexpected("Failed to parse /auth/me response: " + std::string(RESPONSE_BODY_FAILED));
        auto reply = read_reply<AuthMeResponse>(*text);
        if (!reply) co_return std::unexpected("Failed to parse /auth/me response: " + std::string(reply.error().code));
        co_return std::move(*reply);
    }
    const ApiErrorDetails details = extract_api_error_details(text ? std::string_view(*text) : std::string_view());
    co_return std::unexpected(AuthFailure::encode(AuthFailure::http(static_cast<std::uint16_t>(status), details.code)));
}

}  // namespace auth
