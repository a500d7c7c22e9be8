// Usage analytics: a few named usage events, never anything the user
// dictated or typed, sent one by one to the capture endpoint of the
// product-analytics service while the analytics setting is on.
//
// Capturing never blocks and never fails towards its caller: an event that
// may not or cannot be sent is dropped, and nothing about analytics is
// logged. Captured events wait in a bounded queue that one sender task on the
// runtime drains; switching the setting off raises the consent counter,
// which makes the sender abandon what it is sending or about to retry.
#pragma once

#include "platform/http/client.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/invocation.h"
#include "storage/config_state.h"

#include "contracts/analytics.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace analytics {

inline constexpr std::uint64_t MAX_DURATION_MS = 600000;
inline constexpr std::size_t QUEUE_CAPACITY = 128;
inline constexpr std::uint32_t EVENTS_PER_WINDOW = 120;
inline constexpr std::chrono::seconds RATE_WINDOW{60};
inline constexpr int MAX_ATTEMPTS = 3;
inline constexpr std::string_view CAPTURE_PATH = "/i/v0/e/";
// "$lib": the product word and the client's name.
inline constexpr std::string_view LIB = "quillory-desktop";
inline constexpr std::string_view INVALID_SCREEN = "Invalid analytics screen";

// Where events go and what they are stamped with. The program's settings
// come from the build; tests bring their own key, endpoint and clocks.
struct Settings {
    // The service's base address; CAPTURE_PATH is appended.
    std::string base_url;
    std::string project_key;
    const platform::runtime::MonotonicClock *clock = nullptr;  // null: the system's
    const platform::runtime::WallClock *wall = nullptr;        // null: the system's
    platform::runtime::Runtime *runtime = nullptr;             // null: the process runtime

    // The build's endpoint and key; QUILLORY_ANALYTICS_URL, when set,
    // replaces the endpoint, but only by a loopback address (the tests'
    // stand-in for the service). Any other value leaves analytics off.
    static std::optional<Settings> from_build();
};

// The base address of QUILLORY_ANALYTICS_URL when it is an http or https
// URL of 127.0.0.0/8 or [::1] without user, query or fragment; none
// otherwise.
std::optional<std::string> loopback_base_url(std::string_view text);

// A waiting event: the installation id it was captured under and the JSON
// text to post.
struct QueuedEvent {
    std::string installation_id;
    std::string body;
};

class Analytics {
public:
    // Start-up: a valid installation id when the setting is on, the client,
    // the queue, the consent counter, the rate window and the sender task;
    // then "app_launched" is captured. None when analytics cannot run for
    // this launch.
    static std::shared_ptr<Analytics> start(std::shared_ptr<storage::ConfigState> config, Settings settings);

    Analytics(const Analytics &) = delete;
    Analytics &operator=(const Analytics &) = delete;

    void capture(std::string_view event, std::optional<std::string_view> screen, std::optional<bool> succeeded,
                 bool include_duration, std::uint64_t duration_ms);

    // Called by the analytics preference command each time it stores the
    // setting.
    void raise_consent();

    // The sender task. It ends once this object is gone: whatever it was
    // sending or still held is then dropped.
    const platform::runtime::JoinHandle<void> &sender() const { return sender_; }

private:
    Analytics(std::shared_ptr<storage::ConfigState> config, Settings settings,
              platform::runtime::BoundedSender<QueuedEvent> queue, platform::runtime::WatchSender<std::uint64_t> consent);
    bool admit();

    std::shared_ptr<storage::ConfigState> config_;
    Settings settings_;
    const platform::runtime::MonotonicClock &clock_;
    const platform::runtime::WallClock &wall_;
    platform::runtime::BoundedSender<QueuedEvent> queue_;
    platform::runtime::WatchSender<std::uint64_t> consent_;
    platform::runtime::JoinHandle<void> sender_;

    std::mutex window_mutex_;
    platform::runtime::MonotonicTime window_start_;
    std::uint32_t window_count_ = 0;
};

// Everything the sender task works with; it holds no sending side of the
// queue, so the queue closes when the Analytics that fills it goes away.
struct SenderContext {
    std::shared_ptr<storage::ConfigState> config;
    platform::http::Client client;
    std::string endpoint;
    const platform::runtime::MonotonicClock *clock = nullptr;
    platform::runtime::Receiver<QueuedEvent> queue;
    platform::runtime::WatchReceiver<std::uint64_t> consent;
};

// Sends the queued events one at a time, in order, until the queue closes.
asio::awaitable<void> send_events(SenderContext context);

// The one process-wide Analytics: null until `init` has set it up, and then
// the same object until `close`.
extern std::atomic<Analytics *> ANALYTICS;

// Called once by the start-up setup step after the model services exist;
// later calls do nothing. Never fails towards the caller and never waits on
// the network: the first request leaves from the sender task.
void init(std::shared_ptr<storage::ConfigState> config);

// Lets the process-wide Analytics go, at exit, once nothing can capture any
// more (the shell and its commands are gone, the runtime has stopped) and
// while the runtime object still exists. Analytics stays off afterwards.
void close();

// Queues one event for the process-wide Analytics; does nothing before
// `init`. "duration_ms" is sent when `include_duration` is set, at most
// MAX_DURATION_MS.
void capture(std::string_view event, std::optional<std::string_view> screen, std::optional<bool> succeeded,
             bool include_duration, std::uint64_t duration_ms);

// The end of a span-wrapped command; six commands produce an event.
void record_command(std::string_view command, bool succeeded, std::chrono::nanoseconds elapsed);

// The event name `record_command` uses for a command, or none.
std::optional<std::string_view> command_event(std::string_view command);

// Raises the consent counter of the process-wide Analytics, if set up.
void raise_consent();

// The page's report: checks the screen rule and captures through `into`
// (the process-wide Analytics when null).
std::expected<void, std::string> capture_analytics(const quillory_contracts::AnalyticsCapture &input,
                                                   Analytics *into = nullptr);
// IPC command "capture_analytics" (argument `input`).
platform::shell::CommandResult capture_analytics(platform::shell::Invocation &call);

}  // namespace analytics
