// How log records and events reach crash reporting: which records become
// breadcrumbs or events, what an event made from a record carries, a stable
// fingerprint so that like failures group together, and the cutting of
// HTML pages and very long texts out of messages. Everything that leaves
// afterwards still passes the privacy filter.
#pragma once

#include "platform/crash/client.h"
#include "platform/crash/records.h"
#include "platform/log/log.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace startup::telemetry {

// The logging facade's levels and records (a record's target is its module
// path, "quillory_desktop_lib::audio::capture"; its line is 0 when unknown).
using LogLevel = platform::log::Level;
using LogRecord = platform::log::Record;

enum class SentryOutcome { ignore, breadcrumb, event };

// Nothing, a breadcrumb or an event.
using SentryMapping = std::variant<std::monostate, platform::crash::Breadcrumb, platform::crash::Event>;

SentryOutcome classify_log_for_sentry(LogLevel level, std::string_view target, std::string_view message);
SentryMapping sentry_record_mapping(const LogRecord &record);
std::optional<std::vector<std::string>> stable_sentry_fingerprint(const std::optional<std::string> &message,
                                                                  const platform::crash::Tags &tags);
std::optional<std::string> truncate_noisy_sentry_message(std::string_view text);

// The before-send hook: stable fingerprint, then cutting of noisy texts, then
// the privacy filter's event rebuild.
std::optional<platform::crash::Event> before_send(platform::crash::Event event);

// The logger integration: the filter (level and target only), then the record
// mapping, handed to the running client. Does nothing while crash reporting
// is not started.
void forward_log_record(const LogRecord &record);

// Makes every record that passes the log filter reach crash reporting;
// answers the observer id for platform::log::remove_observer.
int attach_to_log();

// Installs the privacy filter's breadcrumb hook and the before-send hook above
// into client options.
void install_hooks(platform::crash::Options &options);

}  // namespace startup::telemetry
