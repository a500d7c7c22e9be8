// What crash reporting is told when a span-wrapped command fails: expected
// outcomes (the user cancelled, is signed out, gave no audio, has no model)
// leave a breadcrumb; other failures become one error event per command and
// failure code every 600 s; a panic is reported as an event of its own and
// turned into the error text the page receives.
//
// T below is the report text the span forms: command name, ": ", error text.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace observability {

bool is_benign_command_error(std::string_view report_text);
void breadcrumb_command_benign(std::string_view command, std::string_view report_text);
// The breadcrumb of a failure whose HTTP outcome was already reported.
void breadcrumb_command_http_already_captured(std::string_view command, std::string_view report_text);
void capture_command_failure(std::string_view command, std::string_view report_text);

// The message a panic carries: the thrown text (a string, a C string or a
// standard exception's what()), else "non-string panic payload".
std::string panic_payload_message(std::exception_ptr payload);
void capture_command_panic(std::string_view command, std::string_view panic_text);
// Reports and logs a caught panic; yields command + ": panicked: " + message.
std::string command_panic_to_error(std::string_view command, std::exception_ptr payload);

}  // namespace observability
