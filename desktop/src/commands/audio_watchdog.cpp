// The two tasks that watch a take after its start: the silent-stream
// watchdog (a stream that opened but delivers nothing is rebuilt, then
// failed over once) and the capture deadline of unattended takes.
#include "commands/audio.h"
#include "commands/audio_internal.h"
#include "observability/reports.h"
#include "platform/log/log.h"
#include "platform/runtime/combinators.h"
#include "platform/runtime/runtime.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace commands::audio {

namespace {

using namespace std::chrono_literals;
using recording::RECORDING_SESSIONS;

constexpr auto POLL = 25ms;
constexpr int COLD_POLLS = 80;
constexpr int WARM_POLLS = 16;
constexpr int FAILOVER_POLLS = 8;
constexpr std::uint64_t RECOVERY_COOLDOWN_MS = 3000;

bool silent(const CaptureSlot &slot) {
    return slot.capture && slot.capture->intake_open() && !slot.capture->callback_seen();
}

bool still_recording(const std::string &id) { return RECORDING_SESSIONS.with_recording(id, [] {}).has_value(); }

// Polls until the budget is spent; false when the take stopped recording or
// the stream is no longer silent.
asio::awaitable<bool> silent_for(const std::string &id, ManagedAudioCapture &managed, int polls) {
    const auto &clock = monotonic_clock();
    for (int poll = 0; poll < polls; ++poll) {
        if (!still_recording(id) || probe_stream_health(managed) != StreamHealth::Silent) co_return false;
        co_await clock.sleep_for(POLL);
    }
    co_return still_recording(id) && probe_stream_health(managed) == StreamHealth::Silent;
}

}  // namespace

std::atomic<std::uint64_t> LAST_STREAM_RECOVERY_MS{0};

StreamHealth probe_stream_health(ManagedAudioCapture &managed) {
    auto slot = managed.slot.lock();
    if (slot.poisoned() || !slot->capture) return StreamHealth::Missing;
    return silent(*slot) ? StreamHealth::Silent : StreamHealth::Flowing;
}

bool stream_started_cold(ManagedAudioCapture &managed) {
    auto slot = managed.slot.lock();
    return !slot.poisoned() && slot->capture && slot->capture->stream_started_cold();
}

std::optional<std::string> rebuild_and_restart_after_silent_death(const AppHandlePtr &app, const std::string &id,
                                                                  ManagedAudioCapture &managed,
                                                                  const std::optional<std::string> &preferred,
                                                                  std::uint64_t silent_ms) {
    // The silent stream is closed only once both locks are released: closing
    // a stream may wait for its device, and nobody may wait behind that.
    std::unique_ptr<AudioCapture> retired;
    auto slot = managed.slot.lock();
    if (slot.poisoned()) return std::nullopt;
    auto ran = RECORDING_SESSIONS.with_recording(id, [&]() -> std::optional<std::string> {
        if (!silent(*slot)) return std::nullopt;
        std::string device = slot->capture->device_name();
        platform::log::warn(detail::TARGET,
                            "Recording started but no microphone audio arrived within {} ms — rebuilding the audio "
                            "stream (silent WASAPI death recovery, device '{}')",
                            silent_ms, device);
        observability::breadcrumb("recording", "start_recording.silent_death_recovery");
        LAST_STREAM_RECOVERY_MS.store(now_ms());
        detail::clear_stream_error_state();
        retired = std::move(slot->capture);
        if (auto rebuilt = rebuild_audio_capture(*slot, preferred); !rebuilt) {
            platform::log::warn(detail::TARGET, "Silent-death recovery rebuild failed: {}", rebuilt.error());
            return device;
        }
        slot->capture->set_app_handle(app);
        if (auto restarted = slot->capture->start_with_intake(true); !restarted)
            platform::log::warn(detail::TARGET, "Silent-death recovery restart failed: {}", restarted.error());
        else
            platform::log::info(detail::TARGET, "Audio stream rebuilt and recording resumed after silent-death recovery");
        return device;
    });
    return ran ? *ran : std::nullopt;
}

void failover_after_repeated_silent_death(const AppHandlePtr &app, const std::string &id,
                                          ManagedAudioCapture &managed, const std::string &silent_device) {
    std::unique_ptr<AudioCapture> retired;  // closed after the locks are released, as above
    auto slot = managed.slot.lock();
    if (slot.poisoned()) return;
    RECORDING_SESSIONS.with_recording(id, [&] {
        if (!silent(*slot)) return;
        platform::log::warn(detail::TARGET,
                            "Rebuilt audio stream on '{}' is still delivering zero callbacks — failing over to a "
                            "different microphone for this recording",
                            silent_device);
        observability::breadcrumb("recording", "start_recording.silent_death_failover",
                                  {{"dead_device", silent_device}});
        detail::clear_stream_error_state();
        auto replacement = AudioCapture::new_excluding(std::nullopt, silent_device);
        if (!replacement) {
            platform::log::warn(detail::TARGET,
                                "Silent-death failover found no alternative microphone ({}); keeping existing stream",
                                replacement.error().text());
            return;
        }
        retired = std::exchange(slot->capture, std::move(*replacement));
        slot->startup_error.reset();
        slot->capture->set_app_handle(app);
        if (auto restarted = slot->capture->start_with_intake(true); !restarted)
            platform::log::warn(detail::TARGET, "Silent-death failover restart failed: {}", restarted.error());
        else
            platform::log::info(detail::TARGET, "Failed over to microphone '{}' after repeated silent death on '{}'",
                                slot->capture->device_name(), silent_device);
    });
}

asio::awaitable<void> recover_if_stream_silently_dead(AppHandlePtr app, std::string id, ManagedCapturePtr managed,
                                                      std::optional<std::string> preferred) {
    const int budget = stream_started_cold(*managed) ? COLD_POLLS : WARM_POLLS;
    if (!co_await silent_for(id, *managed, budget)) co_return;

    const std::uint64_t now = now_ms();
    const std::uint64_t last = LAST_STREAM_RECOVERY_MS.load();
    const std::uint64_t since = now > last ? now - last : 0;
    if (since < RECOVERY_COOLDOWN_MS) {
        platform::log::info(detail::TARGET, "Silent-stream-death recovery skipped (within cooldown window); flagging a "
                                            "pre-start rebuild for the next recording");
        ::audio::capture::AUDIO_STREAM_REBUILD_REQUESTED.store(true);
        co_return;
    }
    const auto silent_ms = static_cast<std::uint64_t>(budget) * POLL.count();
    auto rebuild = [&] { return rebuild_and_restart_after_silent_death(app, id, *managed, preferred, silent_ms); };
    auto device = co_await platform::runtime::run_blocking(platform::runtime::process_runtime(), rebuild);
    if (!device || !*device) co_return;

    if (!co_await silent_for(id, *managed, FAILOVER_POLLS)) co_return;
    auto failover = [&] { failover_after_repeated_silent_death(app, id, *managed, **device); };
    (void)co_await platform::runtime::run_blocking(platform::runtime::process_runtime(), failover);
}

// ---- Capture deadline --------------------------------------------------------------

std::optional<std::string> expire_unattended_take(const std::string &id, ManagedAudioCapture &managed) {
    const bool awaiting = RECORDING_SESSIONS.awaiting_submit(id);
    const auto expired = RECORDING_SESSIONS.expire_capture(id, RECORDING_SESSIONS.now());
    if (!expired) return std::nullopt;
    if (*expired) {
        if (!pause_cancelled_capture(managed))
            platform::log::warn(detail::TARGET, "Recording safety cutoff could not finish audio cleanup");
        RECORDING_SESSIONS.finish_cancelled_capture(id);
    }
    std::string reason = awaiting ? "abandoned" : "safety_timeout";
    platform::log::warn(detail::TARGET, "Released a recording nobody finished (reason: {})", reason);
    observability::breadcrumb("recording", "watchdog_released_take", {{"reason", reason}});
    return reason;
}

namespace {

asio::awaitable<bool> sleep_then_true(const platform::runtime::MonotonicClock &clock,
                                      platform::runtime::MonotonicTime until) {
    co_await clock.sleep_until(until);
    co_return true;
}

// A take held past its length limit: the capture has kept its first 120 s,
// which are stopped and handed to the page to transcribe rather than thrown
// away. True when this stop closed the take's audio.
asio::awaitable<bool> stop_take_at_limit(const AppHandlePtr &app, const std::string &id, ManagedCapturePtr managed) {
    auto stopping = RECORDING_SESSIONS.stop_at_limit(id);
    if (!stopping) co_return false;  // stopped or cancelled meanwhile
    platform::log::info(detail::TARGET, "Recording reached its 120 s limit; stopping it and keeping its audio");
    observability::breadcrumb("recording", "capture_limit_reached");
    auto closed = co_await close_take_audio(std::move(*stopping), std::move(managed));
    if (!closed) {
        platform::log::warn(detail::TARGET, "Recording limit stop failed: {}", closed.error());
        co_return false;
    }
    nlohmann::ordered_json payload;
    payload["sessionId"] = id;
    if (app) (void)app->emit("recording-limit-reached", payload);
    co_return true;
}

}  // namespace

asio::awaitable<void> start_capture_deadline(AppHandlePtr app, std::string id, ManagedCapturePtr managed) {
    const auto &clock = monotonic_clock();
    // Subscribed before the first look, so no change of the take is missed.
    auto changes = RECORDING_SESSIONS.changes();
    for (;;) {
        const auto deadline = RECORDING_SESSIONS.capture_deadline(id);
        if (!deadline) co_return;
        const auto limit = RECORDING_SESSIONS.capture_limit(id);
        const auto now = clock.now();
        if (limit && now >= *limit) {
            if (!co_await stop_take_at_limit(app, id, managed)) co_await clock.sleep_for(1s);
            continue;
        }
        const auto next = limit ? std::min(*limit, *deadline) : *deadline;
        if (now < next) {
            // Until the deadline, or until the registry announces a change
            // (the take stopped, cancelled or ended moves or ends it).
            std::vector<asio::awaitable<bool>> waits;
            waits.push_back(sleep_then_true(clock, next));
            waits.push_back(changes.changed());
            auto racing = platform::runtime::race(std::move(waits));
            const auto woke = co_await std::move(racing);
            // The registry gone (only as the program ends): the clock alone.
            if (woke.first == 1 && !woke.second) co_await clock.sleep_until(next);
            continue;
        }
        auto expire = [&] { return expire_unattended_take(id, *managed); };
        auto reason = co_await platform::runtime::run_blocking(platform::runtime::process_runtime(), expire);
        if (reason && *reason) {
            nlohmann::ordered_json payload;
            payload["reason"] = **reason;
            payload["sessionId"] = id;
            if (app) (void)app->emit("recording-cancelled", payload);
            co_return;
        }
        co_await clock.sleep_for(1s);
    }
}

}  // namespace commands::audio
