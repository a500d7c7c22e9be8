/*
 * Turns log records into crash-report breadcrumbs or events and prepares events before they are
 * sent. A record goes from the log observer through a level check to the mapping, which classifies
 * it by level, target and message and builds the item for the client. Events then pass through
 * before_send, which groups, shortens and finally filters them, while breadcrumbs have the privacy
 * hook. The functions keep no state of their own.
 */
#include "startup/telemetry.h"

#include "observability/diagnostics.h"
#include "observability/privacy/privacy.h"
#include "platform/util/text.h"

#include <array>

namespace startup::telemetry {
namespace {

namespace crash = platform::crash;

// Own modules whose warnings are worth an event.
constexpr std::array<std::string_view, 8> WATCHED_PREFIXES = {
    "quillory_desktop_lib::auth",
    "quillory_desktop_lib::audio::capture",
    "quillory_desktop_lib::audio::system_mute",
    "quillory_desktop_lib::transcription",
    "quillory_desktop_lib::injection",
    "quillory_desktop_lib::utils::push_to_talk",
    "quillory_desktop_lib::utils::tray",
    "quillory_desktop_lib::utils::hotkey",
};

// Targets of the libraries and platform layers the program uses, whose errors
// are usually environmental and only worth a breadcrumb.
constexpr std::array<std::string_view, 14> NOISY_PREFIXES = {
    "platform::audio",            // audio device access
    "whisper",                    // the whisper.cpp binding
    "platform::x11::record",      // the global keyboard listener
    "webkit",                     // the webview
    "platform::shell",            // the native window layer
    "platform::http",             // the HTTP client
    "curl",                       // its HTTP engine
    "nghttp2",                    // its HTTP/2 layer
    "platform::http_middleware",  // its service middleware
    "openssl",                    // TLS
    "gdbus",                      // the D-Bus client
    "platform::runtime::io",      // the runtime's I/O utilities
    "platform::x11::xtest",       // synthetic keyboard input
    "platform::updater",          // the self-update plugin
};

constexpr std::string_view TRUNCATED_SUFFIX = " [truncated html/long body]";
constexpr std::size_t NOISY_BYTES = 1024;
constexpr std::size_t KEPT_CHARACTERS = 300;

// Plain prefix test without a "::" boundary: "curl" also matches a target named "curl_easy".
template <std::size_t N>
bool starts_with_any(std::string_view text, const std::array<std::string_view, N> &prefixes) {
    for (auto prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

crash::Level crash_level(LogLevel level) {
    switch (level) {
        case LogLevel::error: return crash::Level::error;
        case LogLevel::warn: return crash::Level::warning;
        case LogLevel::info: return crash::Level::info;
        default: return crash::Level::debug;
    }
}

// Byte length of the first `count` characters of UTF-8 text (a broken
// sequence counts one byte per character).
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        // The lead byte gives the expected length; a stray continuation byte (0x80 to 0xBF) counts
        // as one.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        for (std::size_t i = 1; i < length; ++i) {
            // A sequence cut off by the end or lacking a continuation byte falls back to one byte,
            // so the loop moves on and pos cannot pass the end of the text.
            if (pos + i >= text.size() || (static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) {
                length = 1;
                break;
            }
        }
        pos += length;
    }
    return pos;
}

}  // namespace

// The order of the tests matters: debug and trace are dropped first, then come the exceptions that
// only earn a breadcrumb, and the general rules stand last. An error in
// "quillory_desktop_lib::auth" normally becomes an event, the same error in "curl" a breadcrumb,
// and a warning needs a watched target to become an event.
SentryOutcome classify_log_for_sentry(LogLevel level, std::string_view target, std::string_view message) {
    const bool noisy = starts_with_any(target, NOISY_PREFIXES);
    const bool watched = starts_with_any(target, WATCHED_PREFIXES);
    if (level == LogLevel::debug || level == LogLevel::trace) return SentryOutcome::ignore;
    if (level == LogLevel::info) return SentryOutcome::breadcrumb;
    if (level == LogLevel::warn && target.starts_with("quillory_desktop_lib::injection") &&
        message.starts_with("Accessibility permissions not granted"))
        return SentryOutcome::breadcrumb;
    // Comes before the error rule, so even an error with this code stays a breadcrumb.
    if (observability::diagnostics::failure_code(message) == "storage.full") return SentryOutcome::breadcrumb;
    if (level == LogLevel::error) return noisy ? SentryOutcome::breadcrumb : SentryOutcome::event;
    return watched && !noisy ? SentryOutcome::event : SentryOutcome::breadcrumb;
}

SentryMapping sentry_record_mapping(const LogRecord &record) {
    const crash::LogRecord converted{crash_level(record.level), record.target, record.message,
                                     record.line ? std::optional<std::uint32_t>(record.line) : std::nullopt};
    switch (classify_log_for_sentry(record.level, record.target, record.message)) {
        case SentryOutcome::ignore: return std::monostate{};
        case SentryOutcome::breadcrumb: return crash::breadcrumb_from_log(converted);
        case SentryOutcome::event: break;
    }
    crash::Event event = crash::event_from_log(converted);
    event.tags["diagnostic.code"] = std::string(observability::diagnostics::failure_code(record.message));
    // Keeps the last path segment: "quillory_desktop_lib::audio::capture" gives "capture", and a
    // target without "::", such as "webkit", stays whole.
    const std::size_t cut = record.target.rfind("::");
    event.tags["diagnostic.module"] = cut == std::string::npos ? record.target : record.target.substr(cut + 2);
    if (record.line) event.extra["diagnostic.line"] = record.line;
    return event;
}

// The first match wins. Missing microphone samples share one fingerprint whether the message or
// the tag reveals them. HTTP failures group by endpoint plus failure kind, or by status class when
// no kind is tagged, so endpoint "sync" with class "5xx" gives {"http", "sync", "5xx"}. When
// nothing is returned, before_send leaves the event's fingerprint alone.
std::optional<std::vector<std::string>> stable_sentry_fingerprint(const std::optional<std::string> &message,
                                                                  const crash::Tags &tags) {
    if (message && (message->find("No audio reached Quillory") != std::string::npos ||
                    message->find("mic_no_samples") != std::string::npos))
        return std::vector<std::string>{"mic_no_samples"};
    if (auto kind = tags.find("ux.failure_kind");
        kind != tags.end() && kind->second.find("mic_no_samples") != std::string::npos)
        return std::vector<std::string>{"mic_no_samples"};
    auto endpoint = tags.find("http.endpoint");
    if (endpoint == tags.end()) return std::nullopt;
    if (auto failure = tags.find("http.failure"); failure != tags.end())
        return std::vector<std::string>{"http", endpoint->second, failure->second};
    if (auto status = tags.find("http.status_class"); status != tags.end())
        return std::vector<std::string>{"http", endpoint->second, status->second};
    return std::nullopt;
}

std::optional<std::string> truncate_noisy_sentry_message(std::string_view text) {
    const std::string lower = platform::util::ascii_lower(text);
    // Case is folded so that "<!DOCTYPE" is found too. Without that marker, 1024 bytes pass
    // unchanged and 1025 are cut.
    if (lower.find("<!doctype") == std::string::npos && text.size() <= NOISY_BYTES) return std::nullopt;
    // Cuts between characters, not inside one: 400 three-byte characters (1200 bytes) keep their
    // first 300, which is 900 bytes, before the suffix.
    return std::string(text.substr(0, prefix_bytes(text, KEPT_CHARACTERS))) + std::string(TRUNCATED_SUFFIX);
}

std::optional<crash::Event> before_send(crash::Event event) {
    const std::optional<std::string> &text = event.message ? event.message : event.logentry;
    // Has to read the text before it is cut below, since a marker such as "mic_no_samples" may
    // stand after the part that is kept.
    if (auto fingerprint = stable_sentry_fingerprint(text, event.tags)) event.fingerprint = std::move(*fingerprint);
    for (std::optional<std::string> *field : {&event.message, &event.logentry})
        if (*field)
            if (auto cut = truncate_noisy_sentry_message(**field)) *field = std::move(*cut);
    for (crash::Exception &exception : event.exceptions)
        if (exception.value)
            if (auto cut = truncate_noisy_sentry_message(*exception.value)) exception.value = std::move(*cut);
    return observability::privacy::sanitize_event(std::move(event));
}

void forward_log_record(const LogRecord &record) {
    if (!crash::is_enabled()) return;
    // Only the level can lead to ignore, so an empty message is enough here and spares debug and
    // trace records the mapping work.
    if (classify_log_for_sentry(record.level, record.target, "") == SentryOutcome::ignore) return;
    SentryMapping mapping = sentry_record_mapping(record);
    if (auto *crumb = std::get_if<crash::Breadcrumb>(&mapping))
        crash::add_breadcrumb(std::move(*crumb));
    else if (auto *event = std::get_if<crash::Event>(&mapping))
        crash::capture_event(std::move(*event));
}

int attach_to_log() { return platform::log::add_observer(forward_log_record); }

void install_hooks(crash::Options &options) {
    options.before_breadcrumb = observability::privacy::sanitize_breadcrumb;
    options.before_send = before_send;
}

}  // namespace startup::telemetry
