/*
 * Starts the crash client and decides which events and transactions it reports. Start-up resolves
 * the DSN and release, fills the options, installs the telemetry hooks and then this code's own
 * before_send, and tags the scope once the client has been initialised. From then on an event
 * reaching before_send is either dropped for its text or given a dist and passed to the telemetry
 * hook, while traces_sampler picks a rate from the transaction's name.
 */
#include "main/crash_reporting.h"

#include "main/app_main_internal.h"
#include "observability/privacy/privacy.h"
#include "observability/reports.h"
#include "platform/crash_http/http_transport.h"
#include "platform/log/log.h"
#include "startup/configuration.h"
#include "startup/telemetry.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace app_main {
namespace {

namespace crash = platform::crash;

using detail::TARGET;
// Searched for as substrings, so longer texts that contain one of these are dropped too.
constexpr std::array<std::string_view, 2> WORTHLESS_MESSAGES{
    "remove_tray called but no tray",
    "polish_last_transcription: Nothing to polish yet",
};

constexpr std::array<std::string_view, 7> KEY_TRANSACTIONS{
    "model.load",        "auth.callback",        "transcription.run",        "whisper.inference",
    "api.refresh_tokens", "api.transcribe_cloud", "audio.capture.stream_init",
};
constexpr double KEY_TRANSACTION_RATE = 0.5;
constexpr double TRACES_RATE = 0.1;

// An absent text does not count as worthless, so an event with no message, log entry or exception
// value goes on to the next step.
bool is_worthless(const std::optional<std::string> &text) {
    if (!text) return false;
    for (std::string_view message : WORTHLESS_MESSAGES)
        if (text->find(message) != std::string::npos) return true;
    return false;
}

// "https://host[:port]" without its port.
std::string scheme_and_host(const std::string &origin) {
    const size_t host_start = origin.find("://");
    const size_t port = origin.rfind(':');
    if (host_start != std::string::npos && port != std::string::npos && port > host_start + 2)
        return origin.substr(0, port);
    return origin;
}

bool selftest_requested() {
    const char *value = std::getenv("QUILLORY_SENTRY_SELFTEST");
    return value && std::string_view(value) == "1";
}

}  // namespace

double traces_sampler(const crash::TransactionContext &context) {
    for (std::string_view name : KEY_TRANSACTIONS)
        if (context.name == name) return KEY_TRANSACTION_RATE;
    return TRACES_RATE;
}

std::optional<crash::Event> before_send(crash::Event event) {
    if (is_worthless(event.message) || is_worthless(event.logentry)) return std::nullopt;
    // One matching exception drops the whole event, whatever the others say.
    for (const crash::Exception &exception : event.exceptions)
        if (is_worthless(exception.value)) return std::nullopt;
    // A renderer event has its dist overwritten, while any other event keeps a dist it already
    // carries.
    if (event.platform == "javascript")
        event.dist = "renderer";
    else if (!event.dist)
        event.dist = "x86_64-linux";
    return startup::telemetry::before_send(std::move(event));
}

crash::ClientGuard start_crash_reporting(const std::optional<std::string> &ca_file) {
    const std::string dsn_text = startup::configuration::resolve_sentry_dsn();
    const auto dsn = platform::crash_http::parse_dsn(dsn_text);
    const std::string release = "quillory@" + std::string(observability::app_version());

    crash::Options options;
    // An unparsable DSN is left out of the options and start-up continues; the parse error is
    // logged below.
    if (dsn) options.dsn = dsn_text;
    options.release = release;
    options.environment = "production";
    options.max_breadcrumbs = 200;
    options.attach_stacktrace = true;
    options.traces_sample_rate = TRACES_RATE;
    options.traces_sampler = traces_sampler;
    options.auto_session_tracking = true;
    startup::telemetry::install_hooks(options);
    // Must stay after install_hooks, so that this hook is the one in place whatever that call
    // stored; it forwards to the telemetry hook itself.
    options.before_send = before_send;
    options.transport_factory = std::make_shared<observability::privacy::PrivacyTransportFactory>(ca_file);
    crash::ClientGuard guard = crash::init(std::move(options));

    crash::configure_scope([](crash::Scope &scope) {
        scope.set_tag("os", "linux");
        scope.set_tag("arch", "x86_64");
        scope.set_tag("app.distribution", "release");
        scope.set_tag("app.installer", std::string(startup::configuration::detect_installer()));
        scope.set_tag("app.version", std::string(observability::app_version()));
    });

    platform::log::info(TARGET, "Sentry error reporting enabled (release: {})", release);
    if (dsn)
        platform::log::info(TARGET, "Sentry transport target: {}/{}", scheme_and_host(dsn->origin), dsn->project_id);
    else
        platform::log::error(TARGET,
                             "Sentry DSN failed to parse ({}); ingestion will be disabled even though "
                             "resolve_sentry_dsn returned a value",
                             dsn.error());

    if (selftest_requested()) {
        platform::log::info(TARGET, "QUILLORY_SENTRY_SELFTEST=1 \u2014 emitting test event");
        crash::capture_message("quillory sentry selftest", crash::Level::info);
        // Waits here for at most five seconds, and only in a self-test run with an enabled client.
        if (crash::is_enabled()) crash::flush(std::chrono::seconds(5));
    }
    return guard;
}

}  // namespace app_main
