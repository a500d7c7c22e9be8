// Usage analytics end to end: captures become one POST each to a real HTTPS
// capture endpoint on 127.0.0.1, with the exact body of the service's form;
// consent, the installation id, the fixed rate window and the bounded queue
// decide what leaves; the sender retries only what may be retried and drops
// the moment the user switches analytics off. The retry waits and the rate
// window run on a manual clock, so no test sleeps for them.
#include "analytics_support.h"

#include "commands/preferences.h"
#include "observability/command_span.h"
#include "platform/runtime/runtime.h"
#include "platform/util/uuid.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

using namespace std::chrono_literals;
using analytics_test::Endpoint;
using analytics_test::json;
using analytics_test::replies_with;
using analytics_test::STORED_ID;
using storage::config::Config;

namespace {

namespace rt = platform::runtime;

std::vector<std::string> names_of(const std::vector<json> &bodies) {
    std::vector<std::string> names;
    for (const auto &body : bodies) names.push_back(body.value("event", ""));
    return names;
}

std::size_t count_of(const std::vector<json> &bodies, const std::string &event) {
    return static_cast<std::size_t>(
        std::ranges::count_if(bodies, [&](const json &body) { return body.value("event", "") == event; }));
}

void set_config(storage::ConfigState &config, const std::function<void(Config &)> &change) {
    auto saved = config.update([&](Config &c) -> std::expected<void, std::string> {
        change(c);
        return {};
    });
    ASSERT_TRUE(saved) << saved.error();
}

Config stored_config(const Endpoint &endpoint) {
    auto loaded = Config::load();
    EXPECT_TRUE(loaded);
    (void)endpoint;
    return loaded ? *loaded : Config{};
}

platform::shell::CommandResult call_capture_analytics(const json &input) {
    platform::shell::Invocation call;
    call.command = "capture_analytics";
    call.body = json{{"input", input}};
    return analytics::capture_analytics(call);
}

}  // namespace

TEST(Analytics, EachEventIsOnePostWithExactlyTheMembersOfTheForm) {
    Endpoint endpoint;
    const json launched = endpoint.body(1);
    const auto request = endpoint.server().requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/i/v0/e/");
    EXPECT_EQ(request.header("User-Agent"), "Quillory/4.1.21");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // Not the maker's API service: none of its application headers.
    EXPECT_FALSE(request.header("x-app-version"));

    std::vector<std::string> members;
    for (const auto &[key, value] : launched.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"api_key", "distinct_id", "event", "properties", "timestamp", "uuid"}));
    EXPECT_EQ(launched["api_key"], analytics_test::TEST_KEY);
    EXPECT_EQ(launched["event"], "app_launched");
    EXPECT_EQ(launched["distinct_id"], STORED_ID);
    EXPECT_EQ(launched["timestamp"], "2023-11-14T22:13:20+00:00");  // the manual clock's wall time
    const json fixed = {
        {"app", "quillory"},
        {"environment", "production"},
        {"app_version", "4.1.21"},
        {"platform", "linux"},
        {"architecture", "x86_64"},
        {"transcription_mode", "local"},
        {"$process_person_profile", false},
        {"$geoip_disable", true},
        {"$lib", "quillory-desktop"},
        {"$lib_version", "4.1.21"},
        {"is_test_event", false},
    };
    EXPECT_EQ(launched["properties"], fixed);

    // The mode at capture time; a screen, a success flag and a duration only
    // when given; an eleven-minute command counts 600000 ms.
    set_config(endpoint.config(), [](Config &c) { c.transcription.mode = storage::config::TranscriptionMode::cloud; });
    endpoint.analytics().capture("screen_viewed", "history", std::nullopt, false, 0);
    endpoint.analytics().capture("update_failed", std::nullopt, false, false, 0);
    analytics::record_command("logout", true, 11min);
    analytics::record_command("stop_recording", false, 1234ms);
    analytics::record_command("get_auth_state", true, 1s);  // no event of its own
    const json last = endpoint.capture_and_wait(6, "update_installed");
    const auto bodies = endpoint.bodies();
    ASSERT_EQ(bodies.size(), 6u);
    EXPECT_EQ(names_of(bodies), (std::vector<std::string>{"app_launched", "screen_viewed", "update_failed", "signed_out",
                                                          "recording_stopped", "update_installed"}));
    auto extra = [&](std::size_t index) {
        json properties = bodies[index]["properties"];
        EXPECT_EQ(properties["transcription_mode"], "cloud");
        for (const auto &[key, value] : fixed.items())
            if (key != "transcription_mode") properties.erase(key);
        properties.erase("transcription_mode");
        return properties;
    };
    EXPECT_EQ(extra(1), (json{{"screen", "history"}}));
    EXPECT_EQ(extra(2), (json{{"succeeded", false}}));
    EXPECT_EQ(extra(3), (json{{"succeeded", true}, {"duration_ms", 600000}}));
    EXPECT_EQ(extra(4), (json{{"succeeded", false}, {"duration_ms", 1234}}));
    EXPECT_EQ(extra(5), json::object());

    std::set<std::string> uuids;
    for (const auto &body : bodies) {
        const auto uuid = platform::util::Uuid::parse(body["uuid"].get<std::string>());
        ASSERT_TRUE(uuid);
        EXPECT_EQ(uuid->version(), 4);
        EXPECT_EQ(uuid->to_string(), body["uuid"]);  // lower-case hyphenated
        uuids.insert(body["uuid"]);
    }
    EXPECT_EQ(uuids.size(), bodies.size());
}

TEST(Analytics, StartUpWithTheSettingOffCreatesNoIdAndSendsNothing) {
    Config off = Config::defaults();
    off.analytics.enabled = false;
    off.analytics.installation_id.reset();
    Endpoint endpoint({.config = off});
    EXPECT_FALSE(stored_config(endpoint).analytics.installation_id);
    EXPECT_FALSE(endpoint.config().snapshot().config.analytics.installation_id);
    endpoint.analytics().capture("update_available", std::nullopt, std::nullopt, false, 0);

    // Switched on: a new id, and the first event the service ever sees is
    // the one captured after it.
    ASSERT_TRUE(commands::preferences::set_preference_analytics(true, endpoint.config()));
    const json first = endpoint.capture_and_wait(1);
    EXPECT_EQ(first["event"], "update_installed");
    EXPECT_EQ(first["distinct_id"], *stored_config(endpoint).analytics.installation_id);
    EXPECT_EQ(endpoint.server().request_count(), 1u);
}

TEST(Analytics, StartUpReplacesAnIdThatIsNoUuidBeforeAppLaunched) {
    Config broken = analytics_test::consenting();
    broken.analytics.installation_id = "not-a-uuid";
    Endpoint endpoint({.config = broken});
    const auto stored = stored_config(endpoint).analytics.installation_id;
    ASSERT_TRUE(stored);
    const auto parsed = platform::util::Uuid::parse(*stored);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version(), 4);
    EXPECT_EQ(parsed->to_string(), *stored);
    const json launched = endpoint.body(1);
    EXPECT_EQ(launched["event"], "app_launched");
    EXPECT_EQ(launched["distinct_id"], *stored);
}

TEST(Analytics, SenderHandlesEachReplyStatus) {
    struct Case {
        std::vector<int> replies;
        std::size_t attempts;  // of the one event, before the next leaves
    };
    const Case cases[] = {
        {{200}, 1},
        {{201}, 1},
        {{400, 200}, 1},  // refused: never retried
        {{404, 200}, 1},
        {{429, 429, 200}, 3},  // after 1 s, then 2 s
        {{500, 500, 500, 200}, 3},  // three failures drop it
        {{503, 200}, 2},
        {{301, 200}, 2},  // a redirect is not followed, and not a success
    };
    test_support::LogCapture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.replies));
        Endpoint endpoint({.replies = replies_with(c.replies)});
        for (std::size_t attempt = 1; attempt <= c.attempts; ++attempt) {
            ASSERT_EQ(endpoint.body(attempt)["event"], "app_launched");
            if (attempt == c.attempts) break;
            // The wait is exactly 1 s after the first attempt, 2 s after the
            // second: a moment before it ends the sender still waits.
            ASSERT_TRUE(endpoint.clock().wait_for_sleepers(1));
            const auto wait = std::chrono::seconds(attempt);
            endpoint.clock().advance(wait - 1ms);
            EXPECT_EQ(endpoint.clock().sleepers(), 1u);
            EXPECT_EQ(endpoint.server().request_count(), attempt);
            endpoint.clock().advance(1ms);
        }
        const json next = endpoint.capture_and_wait(c.attempts + 1);
        EXPECT_EQ(next["event"], "update_installed");
        const auto bodies = endpoint.bodies();
        ASSERT_EQ(bodies.size(), c.attempts + 1);
        for (std::size_t i = 1; i < c.attempts; ++i) EXPECT_EQ(bodies[i], bodies[0]);  // the same event, resent
    }
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

TEST(Analytics, RateWindowAdmits120EventsPerFixedMinute) {
    Endpoint endpoint;
    auto &a = endpoint.analytics();
    // "app_launched" opened the window and counts in it.
    for (int i = 0; i < 119; ++i) a.capture("model_selection", std::nullopt, std::nullopt, false, 0);
    a.capture("update_failed", std::nullopt, std::nullopt, false, 0);  // the 121st: dropped
    endpoint.clock().advance(59s);
    a.capture("update_failed", std::nullopt, std::nullopt, false, 0);  // same window
    endpoint.clock().advance(1s);
    // 60 s after the window's start: admitted, and a new window starts now.
    EXPECT_EQ(endpoint.capture_and_wait(121, "update_available")["event"], "update_available");
    for (int i = 0; i < 119; ++i) a.capture("history_corrected", std::nullopt, std::nullopt, false, 0);
    endpoint.clock().advance(59s);
    a.capture("update_failed", std::nullopt, std::nullopt, false, 0);
    endpoint.clock().advance(1s);
    EXPECT_EQ(endpoint.capture_and_wait(241)["event"], "update_installed");

    const auto bodies = endpoint.bodies();
    EXPECT_EQ(bodies.size(), 241u);
    EXPECT_EQ(count_of(bodies, "model_selection"), 119u);
    EXPECT_EQ(count_of(bodies, "history_corrected"), 119u);
    EXPECT_EQ(count_of(bodies, "update_failed"), 0u);
}

TEST(Analytics, FullQueueDropsFurtherCapturesUntilItDrains) {
    // The service fails, so the sender holds "app_launched" for its retries
    // while captures pile up behind it.
    Endpoint endpoint({.replies = replies_with({500, 500, 200})});
    auto &a = endpoint.analytics();
    ASSERT_TRUE(endpoint.clock().wait_for_sleepers(1));
    for (int i = 0; i < 119; ++i) a.capture("model_selection", std::nullopt, std::nullopt, false, 0);
    // A new rate window; the second failure puts the sender into its 2 s wait.
    endpoint.clock().advance(60s);
    ASSERT_TRUE(endpoint.server().wait_for_requests(2));
    ASSERT_TRUE(endpoint.clock().wait_for_sleepers(1));
    for (int i = 0; i < 9; ++i) a.capture("model_selection", std::nullopt, std::nullopt, false, 0);
    a.capture("update_failed", std::nullopt, std::nullopt, false, 0);  // 128 wait already: dropped
    endpoint.clock().advance(2s);
    ASSERT_TRUE(endpoint.server().wait_for_requests(3 + 128));
    EXPECT_EQ(endpoint.capture_and_wait(3 + 128 + 1)["event"], "update_installed");

    const auto bodies = endpoint.bodies();
    EXPECT_EQ(count_of(bodies, "app_launched"), 3u);
    EXPECT_EQ(count_of(bodies, "model_selection"), 128u);
    EXPECT_EQ(count_of(bodies, "update_failed"), 0u);
}

TEST(Analytics, SwitchingOffAbandonsTheRequestInFlight) {
    test_support::LogCapture log;
    test_support::Reply stalled = analytics_test::ok_reply();
    stalled.delay = 10min;  // ended by the server's stop
    Endpoint endpoint({.replies = {stalled, analytics_test::ok_reply()}});
    ASSERT_TRUE(endpoint.server().wait_for_requests(1));
    ASSERT_TRUE(commands::preferences::set_preference_analytics(false, endpoint.config()));
    ASSERT_TRUE(commands::preferences::set_preference_analytics(true, endpoint.config()));
    // Had the sender kept waiting for the stalled reply, nothing would leave
    // until its time-out and retry.
    const json next = endpoint.capture_and_wait(2);
    EXPECT_EQ(next["event"], "update_installed");
    EXPECT_NE(next["distinct_id"], STORED_ID);
    EXPECT_EQ(endpoint.server().request_count(), 2u);
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

TEST(Analytics, SwitchingOffDropsTheRetryAndEveryEventOfTheOldId) {
    test_support::LogCapture log;
    Endpoint endpoint({.replies = replies_with({500, 200})});
    ASSERT_TRUE(endpoint.clock().wait_for_sleepers(1));  // "app_launched" waits for its retry
    endpoint.analytics().capture("model_selection", std::nullopt, std::nullopt, false, 0);
    endpoint.analytics().capture("dictionary_changed", std::nullopt, std::nullopt, false, 0);

    ASSERT_TRUE(commands::preferences::set_preference_analytics(false, endpoint.config()));
    EXPECT_FALSE(stored_config(endpoint).analytics.installation_id);
    endpoint.analytics().capture("update_failed", std::nullopt, std::nullopt, false, 0);  // off: dropped at once
    ASSERT_TRUE(commands::preferences::set_preference_analytics(true, endpoint.config()));
    const auto new_id = *stored_config(endpoint).analytics.installation_id;
    EXPECT_NE(new_id, STORED_ID);

    const json next = endpoint.capture_and_wait(2);
    EXPECT_EQ(next["event"], "update_installed");
    EXPECT_EQ(next["distinct_id"], new_id);
    EXPECT_EQ(names_of(endpoint.bodies()), (std::vector<std::string>{"app_launched", "update_installed"}));
    EXPECT_EQ(endpoint.clock().sleepers(), 0u);
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

TEST(Analytics, CaptureRules) {
    struct Case {
        const char *name;
        std::function<void(Config &)> settings;  // in force while capturing
        json input;
        std::optional<std::string> error;
        std::optional<json> sent;  // the properties beyond the fixed ones
    };
    const auto same = [](Config &) {};
    const Case cases[] = {
        {"screen view", same, {{"event", "screen_viewed"}, {"screen", "dictionary"}}, {}, json{{"screen", "dictionary"}}},
        {"screen view with outcome", same, {{"event", "screen_viewed"}, {"screen", "home"}, {"succeeded", true}}, {},
         json{{"screen", "home"}, {"succeeded", true}}},
        {"step without outcome", same, {{"event", "onboarding_completed"}, {"screen", nullptr}}, {}, json::object()},
        {"step with outcome", same, {{"event", "update_failed"}, {"succeeded", false}}, {}, json{{"succeeded", false}}},
        {"screen view without a screen", same, {{"event", "screen_viewed"}}, "Invalid analytics screen", {}},
        {"step with a screen", same, {{"event", "update_failed"}, {"screen", "home"}}, "Invalid analytics screen", {}},
        {"setting off", [](Config &c) { c.analytics.enabled = false; }, {{"event", "model_selection"}}, {}, {}},
        {"no id", [](Config &c) { c.analytics.installation_id.reset(); }, {{"event", "model_selection"}}, {}, {}},
        {"id that is no uuid", [](Config &c) { c.analytics.installation_id = "67e55044-10b1-426f-9247"; },
         {{"event", "model_selection"}}, {}, {}},
    };
    Endpoint endpoint;
    ASSERT_EQ(endpoint.body(1)["event"], "app_launched");
    std::size_t received = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_config(endpoint.config(), c.settings);
        const auto answer = call_capture_analytics(c.input);
        if (c.error) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), *c.error);
        } else {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_TRUE(answer->is_null());
        }
        set_config(endpoint.config(), [](Config &restored) { restored = analytics_test::consenting(); });
        if (c.sent) {
            json body = endpoint.body(++received);
            EXPECT_EQ(body["event"], c.input["event"]);
            json properties = body["properties"];
            for (const char *fixed : {"app", "environment", "app_version", "platform", "architecture",
                                      "transcription_mode", "$process_person_profile", "$geoip_disable", "$lib",
                                      "$lib_version", "is_test_event"})
                properties.erase(fixed);
            EXPECT_EQ(properties, *c.sent);
        }
        EXPECT_EQ(endpoint.capture_and_wait(++received)["event"], "update_installed");
    }
    // A record the page cannot send is refused by the reader.
    const auto unknown = call_capture_analytics({{"event", "dictation_completed"}});
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().get<std::string>().find("invalid args `input` for command `capture_analytics`"),
              std::string::npos);
}

// Commands fail with texts that carry a marker, a file and a user name; the
// page reports every event it may. None of that text reaches the service.
TEST(Analytics, NothingTheUserTypedOrNamedLeaves) {
    const std::string marker = "MARKER-5d1c";
    const std::string file = "/home/alice/Dictations/board-minutes.wav";
    Endpoint endpoint;
    ASSERT_EQ(endpoint.body(1)["event"], "app_launched");
    const char *commands[] = {"start_recording", "stop_recording", "start_web_login",
                              "handle_auth_callback", "polish_last_transcription", "logout"};
    for (const char *name : commands) {
        auto body = [&]() -> asio::awaitable<std::expected<void, std::string>> {
            co_return std::unexpected(marker + " while reading " + file + " for alice");
        };
        auto outcome = rt::block_on(rt::process_runtime(), observability::command_span<void>(name, body()));
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(*outcome);
    }
    const char *page_events[] = {"onboarding_completed", "model_selection", "dictionary_changed",
                                 "history_corrected", "update_available", "update_install_started",
                                 "update_installed", "update_failed"};
    ASSERT_TRUE(call_capture_analytics({{"event", "screen_viewed"}, {"screen", "settings"}}));
    for (const char *event : page_events) ASSERT_TRUE(call_capture_analytics({{"event", event}, {"succeeded", false}}));

    ASSERT_TRUE(endpoint.server().wait_for_requests(1 + 6 + 1 + 8));
    const auto requests = endpoint.server().requests();
    EXPECT_EQ(requests.size(), 16u);
    for (const auto &request : requests) {
        std::string everything = request.target + "\n" + request.body;
        for (const auto &[name, value] : request.headers) everything += "\n" + name + ": " + value;
        for (const std::string &secret : {marker, file, std::string("alice"), std::string("board-minutes")})
            EXPECT_EQ(everything.find(secret), std::string::npos) << everything;
    }
    const auto names = names_of(endpoint.bodies());
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.begin() + 7),
              (std::vector<std::string>{"recording_started", "recording_stopped", "login_started", "login_completed",
                                        "polish_completed", "signed_out"}));
}

TEST(Analytics, EndpointOverrideIsLoopbackOnly) {
    const std::pair<const char *, std::optional<std::string>> cases[] = {
        {"http://127.0.0.1:9", "http://127.0.0.1:9"},
        {"https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
        {"http://127.4.5.6", "http://127.4.5.6"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://0x7f000001:9", "http://127.0.0.1:9"},  // another spelling of the same address
        {"https://us.i.posthog.com", std::nullopt},
        {"http://localhost:9", std::nullopt},  // a name, which any resolver could answer
        {"http://10.0.0.1", std::nullopt},
        {"http://127.0.0.1.example.com", std::nullopt},
        {"http://user@127.0.0.1:9", std::nullopt},
        {"http://127.0.0.1:9/elsewhere", std::nullopt},
        {"http://127.0.0.1:9/?q=1", std::nullopt},
        {"ftp://127.0.0.1", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[text, expected] : cases) EXPECT_EQ(analytics::loopback_base_url(text), expected) << text;
}
