/*
 * Turns usage events into JSON bodies, queues them and posts them from a sender task. A capture
 * checks the setting, the installation id and the rate window on the caller's thread, then only
 * tries the queue; the task takes events in order, checks the setting again before each attempt
 * and pauses longer after each failure. The queue and the consent counter link the two sides, and
 * dropping the Analytics closes both, which ends the task. The free functions go to one
 * process-wide instance that init publishes and close withdraws.
 */
#include "analytics/analytics.h"

#include "application/http.h"
#include "build_settings.h"
#include "observability/reports.h"
#include "platform/json/record.h"
#include "platform/shell/record_arg.h"
#include "platform/util/time.h"
#include "platform/util/url.h"
#include "platform/util/uuid.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace analytics {

// Does not own the object: INSTANCE keeps it alive, while captures read this pointer without
// taking the mutex.
std::atomic<Analytics *> ANALYTICS{nullptr};

namespace {

// The instance `init` made, until `close` lets it go.
std::mutex INSTANCE_MUTEX;
std::shared_ptr<Analytics> INSTANCE;  // under INSTANCE_MUTEX

namespace rt = platform::runtime;
using storage::config::Config;

constexpr const char *ENDPOINT_VARIABLE = "QUILLORY_ANALYTICS_URL";

// The id events may carry: the setting is on and the stored id is a UUID.
std::optional<std::string> consented_id(const Config &config) {
    const auto &section = config.analytics;
    if (!section.enabled || !section.installation_id) return std::nullopt;
    if (!platform::util::Uuid::parse(*section.installation_id)) return std::nullopt;
    return section.installation_id;
}

// Leaves the setting aside, unlike consented_id, because start asks only whether an id has to be
// written.
bool has_valid_id(const Config &config) {
    return config.analytics.installation_id && platform::util::Uuid::parse(*config.analytics.installation_id);
}

bool is_loopback_host(const std::string &host) {
    if (host == "[::1]") return true;
    // The URL parser has already turned every IPv4 spelling into dotted
    // decimal, so the first label decides.
    unsigned parts[4];
    char tail = 0;
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4)
        return false;
    return parts[0] == 127;
}

}  // namespace

std::optional<std::string> loopback_base_url(std::string_view text) {
    const auto url = platform::util::Url::parse(text);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
    if (!url->host() || !is_loopback_host(*url->host())) return std::nullopt;
    // A bare "?" or "#" is refused too, since it yields an empty query or fragment rather than
    // none.
    if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment()) return std::nullopt;
    if (url->path() != "/") return std::nullopt;
    // The origin has no trailing slash, so CAPTURE_PATH, which begins with one, can be appended
    // directly.
    return url->origin();
}

std::optional<Settings> Settings::from_build() {
    Settings settings;
    settings.base_url = build_settings::ANALYTICS_BASE_URL;
    settings.project_key = build_settings::ANALYTICS_PROJECT_KEY;
    // A variable that is set but empty still counts as an override; it is no absolute URL, so
    // analytics stays off.
    if (const char *override_url = std::getenv(ENDPOINT_VARIABLE)) {
        auto base = loopback_base_url(override_url);
        if (!base) return std::nullopt;
        settings.base_url = std::move(*base);
    }
    return settings;
}

// ---- capturing --------------------------------------------------------------

Analytics::Analytics(std::shared_ptr<storage::ConfigState> config, Settings settings,
                     rt::BoundedSender<QueuedEvent> queue, rt::WatchSender<std::uint64_t> consent)
    : config_(std::move(config)),
      settings_(std::move(settings)),
      clock_(settings_.clock ? *settings_.clock : rt::system_monotonic_clock()),
      wall_(settings_.wall ? *settings_.wall : rt::system_wall_clock()),
      queue_(std::move(queue)),
      consent_(std::move(consent)),
      window_start_(clock_.now()) {}

std::shared_ptr<Analytics> Analytics::start(std::shared_ptr<storage::ConfigState> config, Settings settings) {
    // Only a missing or broken id is written, so an ordinary launch does not
    // rewrite the settings file.
    const Config current = config->snapshot().config;
    if (current.analytics.enabled && !has_valid_id(current)) {
        auto saved = config->update([](Config &c) -> std::expected<void, std::string> {
            // Checked again inside the update because a valid id may have been stored since the
            // snapshot; that one is kept.
            if (!has_valid_id(c)) c.analytics.installation_id = platform::util::new_uuid_v4_string();
            return {};
        });
        // Without a stored id consented_id would turn down the events, so the launch goes on
        // without analytics.
        if (!saved) return nullptr;
    }
    auto client = application::http::client(application::http::ANALYTICS);
    if (!client) return nullptr;

    auto [queue_in, queue_out] = rt::bounded_channel<QueuedEvent>(QUEUE_CAPACITY);
    auto [consent_in, consent_out] = rt::watch_channel<std::uint64_t>(0);
    // Taken from the settings before they are moved into the object below.
    rt::Runtime &runtime = settings.runtime ? *settings.runtime : rt::process_runtime();
    std::shared_ptr<Analytics> made(new Analytics(config, std::move(settings), std::move(queue_in), std::move(consent_in)));
    // The context keeps no pointer into the Analytics: the endpoint is a new string, and since
    // clock_ is a reference, its address is that of the clock itself. The task may therefore
    // outlast the object.
    SenderContext context{config, std::move(*client), made->settings_.base_url + std::string(CAPTURE_PATH), &made->clock_,
                          std::move(queue_out), consent_out};
    made->sender_ = rt::spawn(runtime, send_events(std::move(context)));
    // Passes the same checks as other events, so with the setting off it is dropped although the
    // instance and its task exist.
    made->capture("app_launched", std::nullopt, std::nullopt, false, 0);
    return made;
}

// Counts in fixed windows, not sliding ones: a new window opens at the first call 60 seconds or
// more after the last one opened. The 120th event in a window passes and the 121st is refused, yet
// 120 late in one window and 120 early in the next can pass close together. The mutex keeps the
// start and the count consistent between capturing threads.
bool Analytics::admit() {
    std::lock_guard lock(window_mutex_);
    const auto now = clock_.now();
    if (now - window_start_ >= RATE_WINDOW) {
        window_start_ = now;
        window_count_ = 0;
    }
    if (window_count_ >= EVENTS_PER_WINDOW) return false;
    ++window_count_;
    return true;
}

void Analytics::capture(std::string_view event, std::optional<std::string_view> screen, std::optional<bool> succeeded,
                        bool include_duration, std::uint64_t duration_ms) {
    try {
        const auto snapshot = config_->snapshot();
        auto id = consented_id(snapshot.config);
        // Consent is tested first, so events without it use up none of the rate window. An event
        // that later finds the queue full has already been counted.
        if (!id || !admit()) return;

        const std::string version(observability::app_version());
        nlohmann::ordered_json properties = {
            {"app", "quillory"},
            {"environment", "production"},
            {"app_version", version},
            {"platform", observability::PLATFORM_OS},
            {"architecture", observability::PLATFORM_ARCH},
            {"transcription_mode", storage::config::text_of(snapshot.config.transcription.mode)},
            {"$process_person_profile", false},
            {"$geoip_disable", true},
            {"$lib", LIB},
            {"$lib_version", version},
            {"is_test_event", false},
        };
        if (screen) properties["screen"] = *screen;
        if (succeeded) properties["succeeded"] = *succeeded;
        if (include_duration) properties["duration_ms"] = std::min(duration_ms, MAX_DURATION_MS);

        // The body becomes fixed text at capture, so a retry posts the same uuid and timestamp.
        // The id is copied into it before the queue entry takes the original, which deliver
        // compares with the settings.
        const nlohmann::ordered_json body = {
            {"api_key", settings_.project_key},
            {"event", event},
            {"distinct_id", *id},
            {"uuid", platform::util::new_uuid_v4_string()},
            {"timestamp", platform::util::rfc3339_utc(wall_.now())},
            {"properties", std::move(properties)},
        };
        (void)queue_.try_send(QueuedEvent{std::move(*id), body.dump()});
    } catch (...) {
        // Capturing never fails towards its caller: the event is dropped.
    }
}

// Only the fact of a change matters, not the number. Storing the setting as on also counts, and so
// abandons an attempt in flight.
void Analytics::raise_consent() {
    consent_.send_modify([](std::uint64_t &counter) { ++counter; });
}

// ---- sending ----------------------------------------------------------------

namespace {

using namespace asio::experimental::awaitable_operators;

// Only "failed" leads to another attempt; the other three outcomes end the event.
enum class Attempt { delivered, refused, failed, abandoned };

// One POST of the body. A change of the consent counter while it is in
// flight abandons it; dropping the response ends the transfer.
asio::awaitable<Attempt> post_once(SenderContext &context, const std::string &body) {
    platform::http::Response response =
        context.client.send(platform::http::Request::post_json(context.endpoint, body));
    auto head = response.head();
    auto consent_changed = context.consent.changed();
    // The first side to succeed cancels the other: index 0 is the response head, index 1 a consent
    // change. The status is enough, so the response body is not read.
    auto first = co_await (std::move(head) || std::move(consent_changed));
    if (first.index() == 1) co_return Attempt::abandoned;
    const auto &reply = std::get<0>(first);
    if (!reply) co_return Attempt::failed;
    const int status = reply->status;
    if (status >= 200 && status <= 299) co_return Attempt::delivered;
    // A 4xx answer is taken as final, except 429, which asks for a later try. That one, other
    // statuses such as 503, and transport errors count as failed and may be retried.
    if (status >= 400 && status <= 499 && status != 429) co_return Attempt::refused;
    co_return Attempt::failed;
}

// Waits before the next attempt; false when the consent counter changed
// meanwhile.
asio::awaitable<bool> back_off(SenderContext &context, std::chrono::seconds wait) {
    auto slept = context.clock->sleep_for(wait);
    auto consent_changed = context.consent.changed();
    auto first = co_await (std::move(slept) || std::move(consent_changed));
    co_return first.index() == 0;
}

// With MAX_ATTEMPTS at 3, the pauses are one second after the first failure and two after the
// second; a third failure drops the event at once.
asio::awaitable<void> deliver(SenderContext &context, const QueuedEvent &event) {
    for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        // Gone when the Analytics that fed this queue is: nothing more leaves.
        if (!context.consent.has_changed()) co_return;
        // Marks the counter as seen before the setting is read. In the reverse order, a switch-off
        // between the two steps would be marked as seen and the event posted; this way it still
        // wakes the wait in post_once.
        context.consent.borrow_and_update();
        const auto section = context.config->snapshot().config.analytics;
        // An event captured under an id that has since been replaced is dropped, even when the
        // setting is on.
        if (!section.enabled || section.installation_id != event.installation_id) co_return;

        const Attempt outcome = co_await post_once(context, event.body);
        if (outcome != Attempt::failed || attempt == MAX_ATTEMPTS) co_return;
        if (!co_await back_off(context, std::chrono::seconds(attempt))) co_return;
    }
}

}  // namespace

asio::awaitable<void> send_events(SenderContext context) {
    for (;;) {
        std::optional<QueuedEvent> event = co_await context.queue.recv();
        if (!event) co_return;
        // While one event is being retried the others wait in the queue, and new captures are
        // dropped once it is full.
        co_await deliver(context, *event);
    }
}

// ---- the process-wide instance ----------------------------------------------

void init(std::shared_ptr<storage::ConfigState> config) {
    static std::atomic<bool> claimed{false};
    // The claim is made before the null test, so a call with a null config, or a start that fails
    // later, also uses up the single try.
    if (claimed.exchange(true) || !config) return;
    try {
        auto settings = Settings::from_build();
        if (!settings) return;
        auto made = Analytics::start(std::move(config), std::move(*settings));
        if (!made) return;
        {
            std::lock_guard lock(INSTANCE_MUTEX);
            INSTANCE = made;
        }
        // Published last, when INSTANCE already owns a fully started object.
        ANALYTICS.store(made.get());
    } catch (...) {
        // A failure inside analytics start-up is not reported; analytics
        // stays off for this launch.
    }
}

void close() {
    // Withdrawn first so that later captures find null. A capture that has already loaded the
    // pointer is not waited for, hence the rule that nothing may capture any more.
    ANALYTICS.store(nullptr);
    std::shared_ptr<Analytics> closing;
    {
        std::lock_guard lock(INSTANCE_MUTEX);
        closing = std::move(INSTANCE);
    }
    // Destroyed here, outside the lock: closing its queue may wake a waiter.
}

void capture(std::string_view event, std::optional<std::string_view> screen, std::optional<bool> succeeded,
             bool include_duration, std::uint64_t duration_ms) {
    // Loaded once, so the test and the call see the same pointer.
    if (Analytics *analytics = ANALYTICS.load()) analytics->capture(event, screen, succeeded, include_duration, duration_ms);
}

void raise_consent() {
    if (Analytics *analytics = ANALYTICS.load()) analytics->raise_consent();
}

std::optional<std::string_view> command_event(std::string_view command) {
    struct Row {
        std::string_view command, event;
    };
    // The views point at string literals, so a returned event name stays valid for the whole run.
    static constexpr Row rows[] = {
        {"start_recording", "recording_started"}, {"stop_recording", "recording_stopped"},
        {"start_web_login", "login_started"},     {"handle_auth_callback", "login_completed"},
        {"polish_last_transcription", "polish_completed"}, {"logout", "signed_out"},
    };
    for (const auto &row : rows)
        if (row.command == command) return row.event;
    return std::nullopt;
}

void record_command(std::string_view command, bool succeeded, std::chrono::nanoseconds elapsed) {
    const auto event = command_event(command);
    if (!event) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Negative values are handled before the cast, which would turn -1 into a huge unsigned number
    // and so report the maximum of 600000. Fractions are cut: 1,900,000 ns counts as 1 ms.
    const std::uint64_t duration = ms < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), MAX_DURATION_MS);
    capture(*event, std::nullopt, succeeded, true, duration);
}

// ---- the page's reports -----------------------------------------------------

std::expected<void, std::string> capture_analytics(const quillory_contracts::AnalyticsCapture &input, Analytics *into) {
    using quillory_contracts::AnalyticsEvent;
    // A screen belongs to a screen view and to nothing else.
    if ((input.event == AnalyticsEvent::screen_viewed) != input.screen.has_value())
        return std::unexpected(std::string(INVALID_SCREEN));
    std::optional<std::string_view> screen;
    if (input.screen) screen = platform::json::text_of(*input.screen);
    const std::string_view event = platform::json::text_of(input.event);
    if (into)
        into->capture(event, screen, input.succeeded, false, 0);
    else
        capture(event, screen, input.succeeded, false, 0);
    // Success means only that the report was well formed; an event dropped for consent, rate or a
    // full queue is not reported back.
    return {};
}

platform::shell::CommandResult capture_analytics(platform::shell::Invocation &call) {
    auto input = platform::shell::record_arg<quillory_contracts::AnalyticsCapture>(call, "input");
    if (!input) return std::unexpected(input.error());
    // Leaves `into` null, so the page's reports go to the process-wide instance, and a broken
    // screen rule comes back as the command's error.
    return platform::shell::answer(capture_analytics(*input));
}

}  // namespace analytics
