#include "commands/transcription/mic_recovery.h"

#include "commands/audio_internal.h"
#include "observability/reports.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

#include <chrono>
#include <memory>
#include <utility>

namespace commands::transcription::mic_recovery {

namespace {

using namespace std::chrono_literals;
using commands::audio::ManagedAudioCapture;
using Json = observability::Json;

constexpr std::uint64_t COOLDOWN_MS = 30'000;
constexpr std::uint64_t CONFIRM_WINDOW_MS = 2000;
constexpr auto POLL = 50ms;
constexpr std::uint64_t FRESH_TICK_TIMEOUT_MS = 2000;
constexpr std::string_view TARGET = "quillory_desktop_lib::commands::transcription::mic_recovery";

// Plain functions: g++ 12 cannot keep a braced list of pairs in a coroutine
// frame.
void crumb(std::string_view message) { observability::breadcrumb("audio", message); }

void crumb(std::string_view message, const char *key, Json value) {
    observability::DataPairs data;
    data.emplace_back(key, std::move(value));
    observability::breadcrumb("audio", message, data);
}

void crumb_confirming(const MicRecoverySnapshot &snapshot) {
    observability::breadcrumb(
        "audio", "mic_recovery.confirming_silent_stream",
        {{"device", snapshot.device},
         {"elapsed_since_start_ms", snapshot.elapsed_since_start_ms ? Json(*snapshot.elapsed_since_start_ms) : Json()},
         {"ticks_since_start", snapshot.ticks_since_start}});
}

std::vector<std::string> excluding(std::optional<std::string> device) {
    std::vector<std::string> names;
    if (device) names.push_back(std::move(*device));
    return names;
}

asio::awaitable<Outcome> aborted() {
    crumb("mic_recovery.aborted_new_recording");
    co_return Outcome::Aborted;
}

}  // namespace

std::atomic<std::uint64_t> LAST_MIC_RECOVERY_EXHAUSTED_MS{0};

std::uint64_t unix_now_ms() { return commands::audio::now_ms(); }

std::optional<MicRecoverySnapshot> mic_recovery_snapshot(ManagedAudioCapture &managed) {
    auto slot = managed.slot.lock();
    if (slot.poisoned() || !slot->capture) return std::nullopt;
    const auto &capture = *slot->capture;
    return MicRecoverySnapshot{capture.millis_since_intake_opened(), capture.device_name(), capture.preferred_device(),
                               capture.ticks_since_start()};
}

std::optional<std::uint64_t> mic_ticks_since_start(ManagedAudioCapture &managed) {
    auto slot = managed.slot.lock();
    if (slot.poisoned() || !slot->capture) return std::nullopt;
    return slot->capture->ticks_since_start();
}

std::optional<std::uint64_t> mic_capture_tick(ManagedAudioCapture &managed) {
    auto slot = managed.slot.lock();
    if (slot.poisoned() || !slot->capture) return std::nullopt;
    return slot->capture->tick_count();
}

bool mic_capture_is_recording(ManagedAudioCapture &managed) {
    auto slot = managed.slot.lock();
    return !slot.poisoned() && slot->capture && slot->capture->intake_open();
}

MicRebuildResult rebuild_capture_for_mic_recovery(ManagedAudioCapture &managed,
                                                  const commands::audio::AppHandlePtr &app,
                                                  const std::optional<std::string> &preferred,
                                                  const std::vector<std::string> &excluded) {
    // The stream replaced is closed once the lock is released: closing joins
    // its audio thread and may wait on the sound server, and nobody may wait
    // behind that.
    std::unique_ptr<commands::audio::AudioCapture> retired;
    auto slot = managed.slot.lock();
    if (slot.poisoned()) return Failed{std::string("capture state poisoned: ") + commands::audio::POISONED_LOCK};
    if (slot->capture && slot->capture->intake_open()) return Skipped{};
    commands::audio::detail::clear_stream_error_state();
    const std::optional<std::string> exclude = excluded.empty() ? std::nullopt : std::optional(excluded.front());
    auto built = commands::audio::AudioCapture::new_excluding(preferred, exclude);
    if (!built) return Failed{built.error().text()};
    (*built)->set_app_handle(app);
    std::string device = (*built)->device_name();
    retired = std::exchange(slot->capture, std::move(*built));
    slot->startup_error.reset();
    return Rebuilt{std::move(device)};
}

asio::awaitable<MicRebuildResult> spawn_mic_rebuild(commands::audio::ManagedCapturePtr managed,
                                                    commands::audio::AppHandlePtr app,
                                                    std::optional<std::string> preferred,
                                                    std::vector<std::string> excluded) {
    auto rebuild = [&] { return rebuild_capture_for_mic_recovery(*managed, app, preferred, excluded); };
    auto result = co_await platform::runtime::run_blocking(platform::runtime::process_runtime(), rebuild);
    if (!result) co_return Failed{"rebuild task panicked: " + result.error()};
    co_return std::move(*result);
}

asio::awaitable<bool> wait_for_fresh_capture_tick(commands::audio::ManagedCapturePtr managed, std::uint64_t timeout_ms) {
    const auto &clock = commands::audio::monotonic_clock();
    const auto until = clock.now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (auto tick = mic_capture_tick(*managed); tick && *tick != 0) co_return true;
        if (clock.now() >= until) co_return false;
        co_await clock.sleep_for(POLL);
    }
}

asio::awaitable<Outcome> attempt_mic_zero_sample_recovery(commands::audio::ManagedCapturePtr managed,
                                                          commands::audio::AppHandlePtr app) {
    const auto &clock = commands::audio::monotonic_clock();
    const std::uint64_t last = LAST_MIC_RECOVERY_EXHAUSTED_MS.load();
    const std::uint64_t now = unix_now_ms();
    if (last != 0 && (now > last ? now - last : 0) < COOLDOWN_MS) {
        crumb("mic_recovery.skipped_cooldown");
        co_return Outcome::Exhausted;
    }

    const auto snapshot = mic_recovery_snapshot(*managed);
    if (!snapshot) co_return Outcome::Exhausted;
    crumb_confirming(*snapshot);

    // The stream counts as silent only after 2 s without a callback.
    if (snapshot->ticks_since_start == 0 && snapshot->elapsed_since_start_ms &&
        *snapshot->elapsed_since_start_ms < CONFIRM_WINDOW_MS) {
        const auto until = clock.now() + std::chrono::milliseconds(CONFIRM_WINDOW_MS - *snapshot->elapsed_since_start_ms);
        while (clock.now() < until) {
            if (auto ticks = mic_ticks_since_start(*managed); ticks && *ticks != 0) break;
            co_await clock.sleep_until(std::min(until, clock.now() + POLL));
        }
    }
    if (auto ticks = mic_ticks_since_start(*managed); ticks && *ticks != 0) {
        platform::log::info(TARGET,
                            "Mic recovery: stream on '{}' delivered a late callback during the confirm window; no "
                            "rebuild needed",
                            snapshot->device);
        crumb("mic_recovery.stream_alive_late", "device", snapshot->device);
        LAST_MIC_RECOVERY_EXHAUSTED_MS.store(0);
        co_return Outcome::AliveLate;
    }
    if (mic_capture_is_recording(*managed)) co_return co_await aborted();

    crumb("mic_recovery.rebuild_same_device", "device", snapshot->device);
    platform::log::info(TARGET,
                        "Mic recovery: stream on '{}' confirmed silent (~{} ms without a callback); rebuilding on the "
                        "same device",
                        snapshot->device, CONFIRM_WINDOW_MS);
    auto same = co_await spawn_mic_rebuild(managed, app, snapshot->preferred_device, excluding(std::nullopt));
    if (std::holds_alternative<Skipped>(same)) co_return co_await aborted();
    if (const auto *rebuilt = std::get_if<Rebuilt>(&same)) {
        if (co_await wait_for_fresh_capture_tick(managed, FRESH_TICK_TIMEOUT_MS)) {
            platform::log::info(TARGET, "Mic recovery: rebuilt stream on '{}' is delivering callbacks again",
                                rebuilt->device);
            crumb("mic_recovery.recovered_same_device", "device", rebuilt->device);
            LAST_MIC_RECOVERY_EXHAUSTED_MS.store(0);
            co_return Outcome::RestoredSameDevice;
        }
        crumb("mic_recovery.same_device_still_silent", "device", rebuilt->device);
    } else {
        crumb("mic_recovery.same_device_rebuild_failed", "error", std::get<Failed>(same).text);
    }

    if (mic_capture_is_recording(*managed)) co_return co_await aborted();
    crumb("mic_recovery.rebuild_next_candidate", "excluded_device", snapshot->device);
    platform::log::info(TARGET, "Mic recovery: '{}' is still silent after a rebuild; failing over to the next input candidate",
                        snapshot->device);
    auto next = co_await spawn_mic_rebuild(managed, app, std::nullopt, excluding(snapshot->device));
    if (std::holds_alternative<Skipped>(next)) co_return co_await aborted();
    if (const auto *rebuilt = std::get_if<Rebuilt>(&next)) {
        if (co_await wait_for_fresh_capture_tick(managed, FRESH_TICK_TIMEOUT_MS)) {
            platform::log::info(TARGET, "Mic recovery: failover stream on '{}' is delivering callbacks", rebuilt->device);
            crumb("mic_recovery.recovered_failover", "device", rebuilt->device);
            LAST_MIC_RECOVERY_EXHAUSTED_MS.store(0);
            co_return Outcome::RestoredFailover;
        }
        crumb("mic_recovery.failover_still_silent", "device", rebuilt->device);
    } else {
        crumb("mic_recovery.failover_rebuild_failed", "error", std::get<Failed>(next).text);
    }

    crumb("mic_recovery.exhausted", "device", snapshot->device);
    LAST_MIC_RECOVERY_EXHAUSTED_MS.store(unix_now_ms());
    co_return Outcome::Exhausted;
}

}  // namespace commands::transcription::mic_recovery
