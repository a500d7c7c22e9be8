/*
 * Closes a command's crash-reporting transaction in one of three ways: panic, success or error.
 * Success and error also tell analytics the duration and clear the task's HTTP-outcome flag. An
 * error then goes to one of three reports, chosen by its text and that flag. The endings have to
 * run inside the task-local scopes, or the stage reads as the default and the flag as false.
 */
#include "observability/command_span.h"

#include "analytics/analytics.h"
#include "observability/command_failure.h"
#include "observability/clock.h"
#include "platform/runtime/panic.h"
#include "observability/diagnostics.h"


namespace observability::detail {

SpanRecord::SpanRecord(std::string_view name)
    : name_(name), transaction_(platform::crash::start_transaction(std::string(name), "command")),
      start_(monotonic_now()) {}

std::chrono::nanoseconds SpanRecord::elapsed() const {
    const auto now = monotonic_now();
    // A clock that was replaced or set back between the two readings gives zero, not a negative
    // duration.
    return now < start_ ? std::chrono::nanoseconds::zero() : now - start_;
}

std::string SpanRecord::on_panic(std::exception_ptr payload) {
    transaction_.set_tag("diagnostic.code", "command.panic");
    transaction_.set_status("internal_error");
    transaction_.finish();
    return command_panic_to_error(name_, std::move(payload));
}

void SpanRecord::on_success() {
    transaction_.set_status("ok");
    transaction_.finish();
    analytics::record_command(name_, true, elapsed());
    take_http_outcome_captured_in_command();
}

void SpanRecord::on_error(const std::string &error) {
    // The command name stays in the text because failure_code tells some failures apart by it.
    const std::string report_text = std::string(name_) + ": " + error;
    transaction_.set_tag("diagnostic.code", std::string(diagnostics::failure_code(report_text)));
    transaction_.set_tag("diagnostic.stage", std::string(current_command_stage()));
    if (auto kind = diagnostics::audio_error_kind(report_text)) transaction_.set_tag("audio.error_kind", std::string(*kind));
    const bool unauthenticated = name_ == "refresh_tokens" && (report_text == "refresh_tokens: No stored credentials" ||
                                                               report_text == "refresh_tokens: No refresh token available");
    transaction_.set_status(unauthenticated ? "unauthenticated" : "internal_error");
    transaction_.finish();
    analytics::record_command(name_, false, elapsed());
    // Taken before the benign test so that the flag is reset on each path; a benign text wins over
    // an HTTP report.
    const bool already_reported = take_http_outcome_captured_in_command();
    if (is_benign_command_error(report_text))
        breadcrumb_command_benign(name_, report_text);
    else if (already_reported)
        breadcrumb_command_http_already_captured(name_, report_text);
    else
        capture_command_failure(name_, report_text);
}

bool is_cancellation(std::exception_ptr error) { return platform::runtime::detail::is_cancellation(error); }

}  // namespace observability::detail
