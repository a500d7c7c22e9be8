/*
 * Decides how a failed command is recorded: as a breadcrumb, which only adds context to later
 * reports, or as a crash report of its own. Expected failures are recognised by their text, and
 * real ones are sorted by a diagnostic code that also drives the throttle. Panics take a separate
 * path that turns them into an error text for the page. The functions do not call the benign check
 * themselves, so the caller has to ask it before it captures a failure.
 */
#include "observability/command_failure.h"

#include "observability/command_stage.h"
#include "observability/detail/storage_link.h"
#include "observability/observability_internal.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "observability/diagnostics.h"
#include "observability/reports.h"
#include "observability/text.h"

namespace observability {

namespace crash = platform::crash;

namespace {

using detail::TARGET;

// These match the whole text including the command name and its letter case, so a cancelled
// recording reported by another command is not covered.
constexpr std::string_view EXPECTED_EXACT[] = {
    "start_recording: Recording cancelled",
    "stop_recording: Recording cancelled",
    "transcribe_and_inject: Recording cancelled",
};

// Tried in order, without regard to ASCII letter case.
constexpr std::string_view EXPECTED_PHRASES[] = {
    "No audio recorded",
    "Audio too short",
    "Audio too quiet",
    "You must be signed in to use cloud transcription",
    "Model not downloaded",
    "You must be signed in",
    "is not downloaded",
    "Model file is missing",
    "No usable microphone available",
    "Audio capture is unavailable",
    "No audio reached Quillory",
    // A message of the builds for another desktop system; kept so the list
    // stays the same everywhere.
    "Windows denied microphone access",
    "No transcription backend loaded",
    "No pending auth flow",
    "Cloud transcription recording is too large",
    "Cloud transcription rejected this audio",
    "Cloud transcription needs you to sign in again",
    "Cloud transcription is rate limited",
    "Cloud transcription is temporarily unavailable",
    "Cloud transcription couldn't reach Tandrel",
    "No refresh token available",
    "No stored credentials",
    "No valid access token available",
};

// Shared by the benign and the HTTP case, which differ only in level and in the outcome field.
void command_breadcrumb(crash::Level level, std::string_view command, std::string_view report_text,
                        std::string_view outcome) {
    detail::add_breadcrumb("default", "command", std::string(report_text), level,
                           Json{{"command", std::string(command)}, {"outcome", std::string(outcome)}});
}

// Leaves a trace of a failure that sends no report, so a later report still shows that it
// happened.
void suppressed_failure_breadcrumb(std::string_view command, std::string_view code) {
    breadcrumb("command", command, {{"diagnostic.code", std::string(code)}});
}

}  // namespace

bool is_benign_command_error(std::string_view report_text) {
    for (auto exact : EXPECTED_EXACT)
        if (report_text == exact) return true;
    const std::string lower = ascii_lower(report_text);
    // Both sides are lowered and the phrase may stand anywhere: "start_recording: no audio
    // recorded" matches "No audio recorded". A very short phrase added to the list would therefore
    // hide unrelated failures.
    for (auto phrase : EXPECTED_PHRASES)
        if (contains(lower, ascii_lower(phrase))) return true;
    return false;
}

void breadcrumb_command_benign(std::string_view command, std::string_view report_text) {
    command_breadcrumb(crash::Level::info, command, report_text, "benign_err");
}

void breadcrumb_command_http_already_captured(std::string_view command, std::string_view report_text) {
    command_breadcrumb(crash::Level::warning, command, report_text, "http_already_captured");
}

void capture_command_failure(std::string_view command, std::string_view report_text) {
    const std::string_view code = diagnostics::failure_code(report_text);
    if (code == "storage.full") {
        // The disk-full bookkeeping reports it once for the whole program.
        detail::report_no_space("other");
        suppressed_failure_breadcrumb(command, code);
        return;
    }
    // The key joins command and code, so repeats of one failure are held back while the same
    // command failing with another code is still reported.
    if (!should_emit_throttled_event("command|" + std::string(command) + "|" + std::string(code))) {
        suppressed_failure_breadcrumb(command, code);
        return;
    }
    const std::string_view stage = current_command_stage();
    // Has a value only for some failures, so the audio tag is left out for the rest.
    const auto kind = diagnostics::audio_error_kind(report_text);
    // The tags are set on a temporary scope, which keeps them off events captured later.
    detail::capture_in_temporary_scope(report_text, crash::Level::error, [&](crash::Scope &scope) {
        scope.set_tag("error.category", "command");
        scope.set_tag("command", std::string(command));
        scope.set_tag("diagnostic.code", std::string(code));
        scope.set_tag("diagnostic.stage", std::string(stage));
        if (kind) scope.set_tag("audio.error_kind", std::string(*kind));
    });
}

std::string panic_payload_message(std::exception_ptr payload) {
    // A null pointer holds no exception that could be rethrown to read its message.
    if (!payload) return "non-string panic payload";
    return platform::runtime::panic_message(payload);
}

// Not throttled, unlike ordinary failures: each caught panic makes a report.
void capture_command_panic(std::string_view command, std::string_view panic_text) {
    detail::capture_in_temporary_scope(panic_text, crash::Level::error, [&](crash::Scope &scope) {
        scope.set_tag("error.category", "command");
        scope.set_tag("command", std::string(command));
        scope.set_tag("command.panic", "caught");
        scope.set_level(crash::Level::error);
    });
}

std::string command_panic_to_error(std::string_view command, std::exception_ptr payload) {
    // The same text goes into the report and back to the page, for example "stop_recording:
    // panicked: out of range".
    std::string text = std::string(command) + ": panicked: " + panic_payload_message(payload);
    capture_command_panic(command, text);
    platform::log::info(TARGET, "Command '{}' panicked; converted to Err for the renderer", command);
    // The result is dropped on purpose: taking it keeps an outcome noted during this command from
    // being counted for a later one.
    take_http_outcome_captured_in_command();
    payload = nullptr;
    return text;
}

}  // namespace observability
