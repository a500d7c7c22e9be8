// Random identifiers of reports: event and trace ids (32 lower-case
// hexadecimal digits) and span ids (16).
#pragma once

#include <string>

namespace platform::crash {

std::string new_event_id();
std::string new_trace_id();
std::string new_span_id();

// A uniformly random number in [0, 1), for trace sampling.
double random_unit();

}  // namespace platform::crash
