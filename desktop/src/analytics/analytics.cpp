#include "analytics/analytics.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace analytics {
namespace {
std::mutex sink_mutex;
std::function<void(CapturedEvent)> event_sink;
}  // namespace

void set_sink(std::function<void(CapturedEvent)> sink) {
    std::lock_guard lock(sink_mutex);
    event_sink = std::move(sink);
}

void capture(std::string_view event, std::optional<std::string_view> screen, std::optional<bool> succeeded,
             bool include_duration, std::uint64_t duration_ms) {
    std::function<void(CapturedEvent)> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = event_sink;
    }
    if (!sink) return;
    CapturedEvent captured{std::string(event), std::nullopt, succeeded, std::nullopt};
    if (screen) captured.screen = std::string(*screen);
    if (include_duration) captured.duration_ms = std::min(duration_ms, MAX_DURATION_MS);
    sink(std::move(captured));
}

std::optional<std::string_view> command_event(std::string_view command) {
    struct Row {
        std::string_view command, event;
    };
    static constexpr Row rows[] = {
        {"start_recording", "recording_started"}, {"stop_recording", "recording_stopped"},
        {"start_web_login", "login_started"},     {"handle_auth_callback", "login_completed"},
        {"polish_last_transcription", "polish_completed"}, {"logout", "signed_out"},
    };
    for (const auto &row : rows)
        if (row.command == command) return row.event;
    return std::nullopt;
}

void record_command(std::string_view command, bool succeeded, std::chrono::nanoseconds elapsed) {
    const auto event = command_event(command);
    if (!event) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const std::uint64_t duration = ms < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), MAX_DURATION_MS);
    capture(*event, std::nullopt, succeeded, true, duration);
}

}  // namespace analytics
