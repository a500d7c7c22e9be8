// The reporting functions of module `observability`: breadcrumbs, failure
// reports and their throttle, HTTP outcome records, the application headers
// and the failure-code table. Reports go to the crash-reporting client with
// its in-memory transport; time is driven by hand.
#include "observability/observability.h"
#include "observability_support.h"
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using observability::testing::Reporting;
namespace crash = platform::crash;
namespace diag = observability::diagnostics;
using crash::Json;
using crash::Level;

namespace {

Json platform_extras() { return Json{{"platform.os", "linux"}, {"platform.arch", "x86_64"}, {"app.version", "4.1.21"}}; }

}  // namespace

// A UX failure repeating every 100 s: events at 0, 600 and 1200 s, and the
// suppressed reports in between become breadcrumbs that travel with the
// next event.
TEST(ObservabilityThrottle, RepeatingFailureGivesAnEventEvery600SecondsAndBreadcrumbsBetween) {
    Reporting reporting;
    for (int second = 0; second <= 1200; second += 100) {
        observability::capture_ux_failure_throttled_with_tags(
            "storage.no_space", "storage", {{"storage.area", "config"}}, {{"storage.operation", "config"}});
        reporting.advance(100s);
    }
    const auto events = reporting.events();
    ASSERT_EQ(events.size(), 3u);
    const auto start = events[0].timestamp;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto &event = events[i];
        EXPECT_EQ(event.timestamp - start, std::chrono::seconds(600 * i));
        EXPECT_EQ(event.message, "storage.no_space");
        EXPECT_EQ(event.level, Level::warning);
        EXPECT_EQ(event.tags, (crash::Tags{{"error.category", "storage"},
                                           {"ux.failure_kind", "storage.no_space"},
                                           {"storage.area", "config"}}));
        Json extras = platform_extras();
        extras["storage.operation"] = "config";
        EXPECT_EQ(event.extra, extras);
    }
    EXPECT_TRUE(events[0].breadcrumbs.empty());
    for (std::size_t i = 1; i < 3; ++i) {
        // Each later event carries every rate-limited breadcrumb made so far.
        ASSERT_EQ(events[i].breadcrumbs.size(), 5 * i);
        const auto &crumb = events[i].breadcrumbs.back();
        EXPECT_EQ(crumb.type, "default");
        EXPECT_EQ(crumb.category, "ux");
        EXPECT_EQ(crumb.message, "storage.no_space (rate-limited)");
        EXPECT_EQ(crumb.level, Level::warning);
        EXPECT_EQ(crumb.data, (Json{{"ux.failure_kind", "storage.no_space"},
                                    {"error.category", "storage"},
                                    {"storage.area", "config"},
                                    {"storage.operation", "config"}}));
    }
    EXPECT_EQ(events[1].breadcrumbs.front().timestamp - start, 100s);
    EXPECT_EQ(reporting.pending_breadcrumbs().size(), 10u);
}

TEST(ObservabilityThrottle, WindowIsPerKeyAndExact) {
    Reporting reporting;
    EXPECT_TRUE(observability::should_emit_throttled_event("ux|a"));
    reporting.advance(599s);
    EXPECT_FALSE(observability::should_emit_throttled_event("ux|a"));
    EXPECT_TRUE(observability::should_emit_throttled_event("ux|A"));  // keys are case-sensitive
    reporting.advance(1s);
    EXPECT_TRUE(observability::should_emit_throttled_event("ux|a"));
}

TEST(ObservabilityThrottle, ConcurrentReportsUnderOneKeyLetOneThrough) {
    Reporting reporting;
    std::atomic<int> let_through{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k)
                if (observability::should_emit_throttled_event("ux|race")) ++let_through;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(let_through.load(), 1);
}

TEST(ObservabilityThrottle, StillCountsWhileCrashReportingIsOff) {
    observability::detail::reset_throttle();
    observability::capture_ux_failure_throttled_with_tags("audio.no_samples", "audio", {}, {});
    Reporting reporting;  // resets the table, so count again before the client
    reporting.guard = {};
    observability::capture_ux_failure_throttled_with_tags("audio.no_samples", "audio", {}, {});
    EXPECT_FALSE(observability::should_emit_throttled_event("ux|audio.no_samples"));
}

TEST(ObservabilityReports, EventsCarryPlatformExtrasAndTheirTagsStayWithThem) {
    Reporting reporting;
    observability::capture_err("tray.menu_failed", "tray", {{"trigger", "left_click"}, {"trigger", "menu"}});
    observability::capture_ux_failure("injection.output_failed", "injection", {{"attempts", 2}});
    observability::breadcrumb("audio", "startup.audio_capture_unavailable", {{"reason", "busy"}, {"reason", "gone"}});
    observability::breadcrumb("storage", "storage.recovered", {});
    observability::capture_err("second", "tray", {});

    const auto events = reporting.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "tray.menu_failed");
    EXPECT_EQ(events[0].level, Level::error);
    EXPECT_EQ(events[0].tags, (crash::Tags{{"error.category", "tray"}}));
    Json extras = platform_extras();
    extras["trigger"] = "menu";
    EXPECT_EQ(events[0].extra, extras);

    EXPECT_EQ(events[1].message, "injection.output_failed");
    EXPECT_EQ(events[1].level, Level::warning);
    EXPECT_EQ(events[1].tags.at("ux.failure_kind"), "injection.output_failed");

    EXPECT_EQ(events[2].tags, (crash::Tags{{"error.category", "tray"}}));
    EXPECT_EQ(events[2].extra, platform_extras());
    ASSERT_EQ(events[2].breadcrumbs.size(), 2u);
    const auto &crumb = events[2].breadcrumbs[0];
    EXPECT_EQ(crumb.type, "default");
    EXPECT_EQ(crumb.category, "audio");
    EXPECT_EQ(crumb.level, Level::info);
    EXPECT_EQ(crumb.data, (Json{{"reason", "gone"}}));
    EXPECT_EQ(events[2].breadcrumbs[1].data, Json::object());
}

TEST(ObservabilityReports, CallerTagOverridesTheStandardUxTag) {
    Reporting reporting;
    const observability::TagPairs tags{{"ux.failure_kind", "custom"}};
    observability::capture_ux_failure_throttled_with_tags("kind", "area", tags, {});
    observability::capture_ux_failure_throttled_with_tags("kind", "area", tags, {});
    ASSERT_EQ(reporting.events().size(), 1u);
    EXPECT_EQ(reporting.events()[0].tags.at("ux.failure_kind"), "custom");
    EXPECT_EQ(reporting.pending_breadcrumbs().at(0).data.at("ux.failure_kind"), "custom");
}

TEST(ObservabilityReports, MicEnumerationFailureBreadcrumb) {
    Reporting reporting;
    observability::record_mic_enumeration_failure("no_devices", 3, 1, 2);
    const auto crumbs = reporting.pending_breadcrumbs();
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].message, "mic.enumeration_failed (no_devices) \u2014 enumerated=3, probe_no_config=1, probe_error=2");
    EXPECT_EQ(crumbs[0].level, Level::warning);
    EXPECT_EQ(crumbs[0].category, "audio");
    EXPECT_EQ(crumbs[0].data, (Json{{"failure_mode", "no_devices"},
                                    {"enumerated", 3u},
                                    {"probe_no_config", 1u},
                                    {"probe_error", 2u},
                                    {"platform.os", "linux"},
                                    {"platform.arch", "x86_64"}}));
    EXPECT_TRUE(reporting.events().empty());
}

TEST(ObservabilityHttp, StatusOutcomes) {
    Reporting reporting;
    const std::string me = "https://api.example.test/auth/me?token=secret#frag";
    observability::record_http_outcome_with_kind("GET", me, 399, 12, std::nullopt);
    EXPECT_TRUE(reporting.events().empty());
    auto crumbs = reporting.pending_breadcrumbs();
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].type, "http");
    EXPECT_EQ(crumbs[0].message, std::nullopt);
    EXPECT_EQ(crumbs[0].level, Level::info);
    EXPECT_EQ(crumbs[0].data, (Json{{"method", "GET"},
                                    {"url", "https://api.example.test/auth/me"},
                                    {"status_code", 399},
                                    {"duration_ms", 12}}));

    observability::record_http_outcome_with_kind("GET", me, 404, 30, "timeout");
    observability::record_http_outcome_with_kind("GET", me, 400, 30, std::nullopt);   // same key: rate-limited
    observability::record_http_outcome_with_kind("POST", me, 400, 30, std::nullopt);  // another method
    observability::record_http_outcome_with_kind("GET", me, 503, 30, std::nullopt);   // another class
    observability::record_http_outcome_with_kind("GET", "/polish", 600, 30, std::nullopt);

    const auto events = reporting.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].message, "http.GET.auth.me -> 404");
    EXPECT_EQ(events[0].level, Level::warning);
    EXPECT_EQ(events[0].tags, (crash::Tags{{"error.category", "api"},
                                           {"http.endpoint", "auth.me"},
                                           {"http.method", "GET"},
                                           {"http.status_class", "4xx"}}));
    Json extras = platform_extras();
    extras["http.url"] = "https://api.example.test/auth/me";
    extras["http.status"] = 404;
    EXPECT_EQ(events[0].extra, extras);
    const auto &limited = events[1].breadcrumbs.at(events[1].breadcrumbs.size() - 2);
    EXPECT_EQ(limited.message, "http.GET.auth.me -> 400 (rate-limited)");
    EXPECT_EQ(limited.level, Level::warning);
    EXPECT_EQ(limited.data, (Json{{"url", "https://api.example.test/auth/me"}, {"status_code", 400}, {"method", "GET"}}));
    EXPECT_EQ(events[1].message, "http.POST.auth.me -> 400");
    EXPECT_EQ(events[2].message, "http.GET.auth.me -> 503");
    EXPECT_EQ(events[2].level, Level::error);
    EXPECT_EQ(events[2].breadcrumbs.back().level, Level::error);  // its request breadcrumb
    EXPECT_EQ(events[3].tags.at("http.status_class"), "5xx");
    EXPECT_EQ(events[3].extra.at("http.url"), "/polish");
}

TEST(ObservabilityHttp, TransportFailuresAndRejectedSessions) {
    Reporting reporting;
    const std::string url = "https://api.example.test/auth/desktop/refresh";
    observability::record_http_transport_failure("POST", url, 2000, "timeout", 1,
                                                 observability::TransportFailureDisposition::retrying);
    EXPECT_TRUE(reporting.events().empty());
    auto crumbs = reporting.pending_breadcrumbs();
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[1].message, "http.transport_retry");
    EXPECT_EQ(crumbs[1].data, (Json{{"http.endpoint", "auth.refresh"},
                                    {"http.method", "POST"},
                                    {"http.error_kind", "timeout"},
                                    {"attempt", 1}}));

    observability::record_http_session_rejected("POST", url, 401, 80);
    crumbs = reporting.pending_breadcrumbs();
    ASSERT_EQ(crumbs.size(), 4u);
    EXPECT_EQ(crumbs[3].category, "auth");
    EXPECT_EQ(crumbs[3].message, "auth.session_expired");
    EXPECT_EQ(crumbs[3].data, (Json{{"http.endpoint", "auth.refresh"}, {"http.method", "POST"}, {"http.status", 401}}));
    EXPECT_TRUE(reporting.events().empty());

    observability::record_http_transport_failure("POST", url, 2000, "dns", 3,
                                                 observability::TransportFailureDisposition::final);
    observability::record_http_transport_failure("POST", url, 2000, "dns", 1,
                                                 observability::TransportFailureDisposition::final);
    const auto events = reporting.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "http.POST.auth.refresh -> transport_error");
    EXPECT_EQ(events[0].level, Level::warning);
    EXPECT_EQ(events[0].tags.at("http.failure"), "transport");
    EXPECT_EQ(events[0].extra.at("http.error_kind"), "dns");
    EXPECT_EQ(reporting.pending_breadcrumbs().back().message, "http.POST.auth.refresh -> transport_error (rate-limited)");
    EXPECT_EQ(reporting.pending_breadcrumbs().back().data.at("error_kind"), "dns");
}

TEST(ObservabilityHttp, EndpointClasses) {
    observability::set_model_hub_host("models.example.test");
    const std::pair<const char *, const char *> cases[] = {
        {"https://a.test/auth/desktop/refresh", "auth.refresh"},
        {"https://a.test/auth/desktop/callback", "auth.callback"},
        {"https://a.test/auth/desktop/exchange", "auth.exchange"},
        {"https://a.test/auth/desktop/login-init", "auth.login_init"},
        {"https://a.test/auth/desktop/login?x=1", "auth.login"},
        {"/auth/me", "auth.me"},
        {"https://a.test/auth/logout", "auth.logout"},
        {"https://a.test/auth/other", "auth.other"},
        {"https://a.test/transcription/audio", "transcription.upload"},
        {"https://a.test/v1/transcriptions", "transcription.upload"},
        {"https://a.test/transcribe", "transcription.upload"},
        {"https://a.test/polish", "polish"},
        {"https://a.test/vocabulary/v2/sync", "vocabulary"},
        {"https://a.test/sync", "sync"},
        {"https://models.example.test/org/repo/resolve/abc/model.bin", "model.download"},
        {"https://cdn.test/models/x.bin", "model.download"},
        {"https://a.test/", "other"},
        {"", "other"},
    };
    for (auto [url, endpoint] : cases) EXPECT_EQ(observability::classify_endpoint(url), endpoint) << url;
}

TEST(ObservabilityHttp, UrlsLoseQueryAndFragment) {
    const std::pair<const char *, const char *> cases[] = {
        {"HTTPS://API.Example.TEST:443/a/./b/../c?q=1#f", "https://api.example.test/a/c"},
        {"https://api.example.test", "https://api.example.test/"},
        {"http://127.0.0.1:8080/x?y", "http://127.0.0.1:8080/x"},
        {"/transcription/audio?token=1", "/transcription/audio"},
        {"relative#frag?x", "relative"},
        {"", ""},
    };
    for (auto [url, clean] : cases) EXPECT_EQ(observability::sanitize_http_url(url), clean) << url;
}

TEST(ObservabilityHttp, TransportErrorKinds) {
    const std::pair<const char *, const char *> cases[] = {
        {"operation TIMED OUT while connecting", "timeout"},
        {"Timeout was reached", "timeout"},
        {"Could not resolve host: api", "dns"},
        {"DNS failure", "dns"},
        {"TLS handshake failed", "tls"},
        {"SSL certificate problem", "tls"},
        {"CONNECTION refused", "connection"},
        {"Failed to connect", "connection"},
        {"broken pipe", "transport"},
    };
    for (auto [text, kind] : cases) EXPECT_EQ(observability::classify_transport_error(text), kind) << text;

    using observability::HttpClientError;
    EXPECT_EQ(observability::http_library_error_kind(HttpClientError{true, true, {"tls"}}), "timeout");
    EXPECT_EQ(observability::http_library_error_kind(HttpClientError{false, false, {"io", "certificate expired"}}), "tls");
    EXPECT_EQ(observability::http_library_error_kind(HttpClientError{false, true, {"reset by peer"}}), "connection");
    EXPECT_EQ(observability::http_library_error_kind(HttpClientError{false, false, {"reset by peer"}}), "transport");
}

TEST(ObservabilityHeaders, DefaultHeaders) {
    EXPECT_EQ(observability::default_app_headers(), (observability::HeaderMap{{"x-app-version", "4.1.21"},
                                                                              {"x-app-name", "quillory"},
                                                                              {"x-app-platform", "linux-x86_64"}}));
    EXPECT_EQ(observability::app_version(), "4.1.21");
}

TEST(ObservabilityHeaders, UpdateRequiredFlag) {
    std::vector<platform::log::Record> warnings;
    const int observer = platform::log::add_observer([&](const platform::log::Record &record) {
        if (record.level == platform::log::Level::warn) warnings.push_back(record);
    });
    const std::pair<const char *, bool> cases[] = {
        {"true ", false}, {"true1", false}, {"yes", false}, {"", false}, {"tru\xc3\xa9", false}, {"TRUE", true},
    };
    for (auto [value, demands] : cases) {
        EXPECT_EQ(observability::inspect_response_for_app_update({{"X-App-Update-Required", value}}), demands) << value;
        EXPECT_EQ(observability::APP_UPDATE_REQUIRED.load(), demands) << value;
    }
    EXPECT_TRUE(observability::inspect_response_for_app_update({{"x-app-update-required", "True"}}));
    EXPECT_FALSE(observability::inspect_response_for_app_update({}));
    EXPECT_TRUE(observability::APP_UPDATE_REQUIRED.load());  // never cleared
    // Only the first of repeated headers counts.
    EXPECT_FALSE(observability::inspect_response_for_app_update(
        {{"x-app-update-required", "false"}, {"x-app-update-required", "true"}}));
    platform::log::remove_observer(observer);
    // Logged once per run, however many replies demand it.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "quillory_desktop_lib::observability");
    EXPECT_EQ(warnings[0].message, "Server flagged this build (v4.1.21) as stale; UI will show update-required modal");
}

TEST(ObservabilityHeaders, MinimumVersion) {
    EXPECT_EQ(observability::min_app_version(), std::nullopt);
    observability::inspect_response_for_app_update({{"x-app-min-version", " \t4.2.0 "}});
    EXPECT_EQ(observability::min_app_version(), "4.2.0");
    observability::inspect_response_for_app_update({{"x-app-min-version", "4.0.0\x7f"}});
    observability::inspect_response_for_app_update({{"x-app-min-version", "5.0.0\xc3\xa9"}});
    observability::inspect_response_for_app_update({{"x-other", "1"}});
    EXPECT_EQ(observability::min_app_version(), "4.2.0");
    observability::inspect_response_for_app_update({{"X-APP-MIN-VERSION", "3.9.9"}});
    EXPECT_EQ(observability::min_app_version(), "3.9.9");
    observability::inspect_response_for_app_update({{"x-app-min-version", "   "}});
    EXPECT_EQ(observability::min_app_version(), "");  // present, empty
    observability::detail::poison_min_app_version();
    observability::inspect_response_for_app_update({{"x-app-min-version", "9.9.9"}});
    EXPECT_EQ(observability::min_app_version(), std::nullopt);
}

TEST(ObservabilityDiagnostics, FailureCodeTable) {
    const std::pair<const char *, const char *> cases[] = {
        {"AUTH_RESPONSE_SCHEMA_INVALID: x", "auth.response_schema_invalid"},
        {"auth_response_json_invalid", "auth.response_json_invalid"},
        {"auth_response_body_failed", "auth.response_body_failed"},
        {"Invalid auth state - possible CSRF attack", "auth.callback_state_mismatch"},
        {"Auth state expired", "auth.callback_expired"},
        {"Invalid OAuth redirect URI in auth callback", "auth.callback_invalid"},
        {"Missing oauthState for OAuth code exchange", "auth.callback_invalid"},
        {"Missing redirectUri for OAuth code exchange", "auth.callback_invalid"},
        {"No code or desktopCode received in callback", "auth.callback_invalid"},
        {"Wayland GlobalShortcuts binding was not approved", "hotkey.portal_not_approved"},
        {"No Quillory shortcuts were approved", "hotkey.portal_not_approved"},
        {"Wayland GlobalShortcuts portal is unavailable", "hotkey.portal_unavailable"},
        {"wayland session: shortcut bind failed", "hotkey.portal_failed"},
        {"Keyboard listener still not installed", "hotkey.listener_not_installed"},
        {"Background refresh hit hard-stop cap", "auth.session_expired"},
        {"No refresh token available", "auth.refresh_token_missing"},
        {"No stored credentials", "auth.credentials_missing"},
        {"Foreground capture failed", "injection.capture_failed"},
        {"We couldn't insert your text", "injection.output_failed"},
        {"Invalid recording transition", "recording.invalid_state"},
        {"Recording session is no longer active", "recording.invalid_state"},
        {"Invalid recording session id", "recording.invalid_state"},
        {"Recording account is no longer available", "recording.invalid_state"},
        {"MODEL_ACTIVATING", "operation.busy"},
        {"Quillory is still finishing", "operation.busy"},
        {"Settings are being updated", "operation.busy"},
        {"Paused for shortcut setup", "operation.busy"},
        {"Recording state unavailable", "native.state_poisoned"},
        {"Transcriber unavailable", "native.state_poisoned"},
        {"poisoned lock", "native.state_poisoned"},
        {"Recording cancelled", "operation.cancelled"},
        {"start_recording: TIMED OUT waiting for microphone", "recording.timeout"},
        {"Cloud transcription is temporarily unavailable", "network.service_unavailable"},
        {"Transcription failed", "transcription.failed"},
        {"Whisper worker failed", "transcription.failed"},
        {"Parakeet worker failed", "transcription.failed"},
        {"STORAGE_FULL", "storage.full"},
        {"No space left on device (os error 28)", "storage.full"},
        {"There is not enough space on the disk", "storage.full"},
        {"Disk is full", "storage.full"},
        {"Storage not initialized", "storage.unavailable"},
        {"Failed to decrypt credentials", "storage.credentials_unavailable"},
        {"Credential store locked", "storage.credentials_unavailable"},
        {"No transcription backend loaded", "transcription.backend_missing"},
        {"No audio recorded", "audio.no_samples"},
        {"No samples", "audio.no_samples"},
        {"No usable microphone available", "audio.no_input_device"},
        {"Access is denied", "permission.denied"},
        {"Windows denied microphone access", "permission.denied"},
        {"permission timeout", "permission.denied"},
        {"Accessibility off", "permission.denied"},
        {"failed (0x80070005)", "permission.denied"},
        {"failed (os error -2147024891)", "permission.denied"},
        {"TIMED OUT opening the microphone", "audio.device_unavailable"},
        {"Audio stream died", "audio.device_unavailable"},
        {"audio capture stopped", "audio.device_unavailable"},
        {"request Timed Out", "network.timeout"},
        {"Timeout", "network.timeout"},
        {"DNS error", "network.dns"},
        {"could not resolve host", "network.dns"},
        {"bad certificate", "network.tls"},
        {"TLS alert", "network.tls"},
        {"connect refused", "network.connection"},
        {"transport closed", "network.connection"},
        {"status 4011", "auth.session_expired"},
        {"Unauthorized", "auth.session_expired"},
        {"Session expired", "auth.session_expired"},
        {"HTTP 429", "network.rate_limited"},
        {"Rate limit hit", "network.rate_limited"},
        {"Parse error", "protocol.invalid_response"},
        {"Decoding failed", "protocol.invalid_response"},
        {"bad JSON", "protocol.invalid_response"},
        {"cancelled by user", "operation.cancelled"},
        {"superseded", "operation.cancelled"},
        {"Already running", "operation.busy"},
        {"busy", "operation.busy"},
        {"sync in progress", "operation.busy"},
        {"", "native.unclassified"},
        {"something odd \xc3\xa9", "native.unclassified"},
    };
    for (auto [text, code] : cases) EXPECT_EQ(diag::failure_code(text), code) << text;
}

TEST(ObservabilityDiagnostics, AudioKindsAndStatusCodes) {
    const std::pair<const char *, std::optional<std::string_view>> kinds[] = {
        {"", std::nullopt},
        {"No usable microphone available", "no_input_device"},
        {"microphone failed (0x80070005)", "access_denied"},
        {"microphone failed (os error -2147024891)", "access_denied"},
        {"microphone failed (0x80070490)", "not_found"},
        {"microphone failed (0x88890004)", "device_invalidated"},
        {"microphone failed (0x88890008)", "unsupported_format"},
        {"microphone failed (0x8889000A)", "device_in_use"},
        {"microphone failed (0x8889000f)", "endpoint_create_failed"},
        {"microphone failed (0x88890010)", "service_not_running"},
        {"microphone failed (0x8889ffff)", "other_hresult"},
        {"Windows denied microphone access", "access_denied"},
        {"Microphone lost: the device is no longer available", "device_invalidated"},
        {"audio stream configuration is not supported", "unsupported_format"},
        {"microphone: unsupported microphone sample format", "unsupported_format"},
        {"No audio recorded", std::nullopt},
        {"request timed out (0x8889000a)", std::nullopt},  // network.timeout: not an audio failure
    };
    for (auto [text, kind] : kinds) EXPECT_EQ(diag::audio_error_kind(text), kind) << text;

    const std::pair<const char *, std::optional<std::int32_t>> statuses[] = {
        {"", std::nullopt},
        {"x (0x0000000a) (os error -5)", std::nullopt},  // the first well-formed one decides
        {"x (0x8007000) (0x80070005)", static_cast<std::int32_t>(0x80070005u)},
        {"x (0X8889000A)", static_cast<std::int32_t>(0x8889000Au)},
        {"x (os error -5", std::nullopt},
        {"x (os error -x) (os error -7)", -7},
        {"x (os error -0)", std::nullopt},
        {"x (os error -99999999999)", std::nullopt},
    };
    for (auto [text, status] : statuses) EXPECT_EQ(diag::windows_hresult(text), status) << text;
}

// Last in this file: a poisoned lock stays poisoned for the rest of the process.
TEST(ObservabilityThrottle, PoisonedTableLetsEveryReportThrough) {
    Reporting reporting;
    EXPECT_TRUE(observability::should_emit_throttled_event("ux|a"));
    observability::detail::poison_throttle();
    EXPECT_TRUE(observability::should_emit_throttled_event("ux|a"));
    EXPECT_TRUE(observability::should_emit_throttled_event("ux|a"));
}
