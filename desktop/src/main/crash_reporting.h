// The program's side of crash reporting: the options the client starts
// with, the before-send hook every event passes ahead of the privacy
// filter, the installation tags, the status lines and the opt-in self-test.
#pragma once

#include "platform/crash/client.h"

#include <optional>
#include <string>

namespace app_main {

// The sample rate of a new transaction: 0.5 for the transactions that
// matter most (their names compared whole), 0.1 for every other.
double traces_sampler(const platform::crash::TransactionContext &context);

// Drops worthless events, groups and shortens the rest, sets the dist and
// hands the event to the privacy filter (which may drop it too).
std::optional<platform::crash::Event> before_send(platform::crash::Event event);

// Starts the client with the privacy transport as its only transport, sets
// the installation tags, logs the reporting status and, when
// QUILLORY_SENTRY_SELFTEST is exactly "1", sends one test event. Never stops
// start-up. `ca_file` is for test builds only: it adds a trusted authority
// for a local ingest server; the program passes none.
platform::crash::ClientGuard start_crash_reporting(const std::optional<std::string> &ca_file = std::nullopt);

}  // namespace app_main
