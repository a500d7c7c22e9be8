// Usage analytics as the rest of the program calls it. Capturing never
// blocks and never fails towards its caller; until analytics is set up every
// capture is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace analytics {

inline constexpr std::uint64_t MAX_DURATION_MS = 600000;

// One usage event as captured: the name, the screen (when given), the success
// flag (when given) and the duration in whole milliseconds (when asked for,
// at most MAX_DURATION_MS).
struct CapturedEvent {
    std::string event;
    std::optional<std::string> screen;
    std::optional<bool> succeeded;
    std::optional<std::uint64_t> duration_ms;
};

void capture(std::string_view event, std::optional<std::string_view> screen, std::optional<bool> succeeded,
             bool include_duration, std::uint64_t duration_ms);

// The end of a span-wrapped command; six commands produce an event.
void record_command(std::string_view command, bool succeeded, std::chrono::nanoseconds elapsed);

// The event name `record_command` uses for a command, or none.
std::optional<std::string_view> command_event(std::string_view command);

// Where captured events go once analytics is set up (its queue); none until
// then, so captures are dropped.
void set_sink(std::function<void(CapturedEvent)> sink);

}  // namespace analytics
