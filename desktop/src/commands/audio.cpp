// The holder of the persistent capture, the input-device profile and its
// commands, the idle microphone release, and the clean-up of cancelled and
// reclaimed takes.
#include "commands/audio.h"

#include "audio/system_mute.h"
#include "commands/audio_internal.h"
#include "observability/reports.h"
#include "platform/log/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "utils/push_to_talk.h"

#include <chrono>

namespace commands::audio {

namespace {

using namespace std::chrono_literals;
using recording::RECORDING_SESSIONS;

// Null selects the system clock. The pointer is borrowed, so an installed clock must stay alive
// until it is replaced.
std::atomic<const platform::runtime::WallClock *> WALL_CLOCK{nullptr};

// For log lines: quoting keeps an empty name, Some(""), distinct from None.
std::string show(const std::optional<std::string> &value) { return value ? "Some(\"" + *value + "\")" : "None"; }

bool listed(const std::vector<AudioInputDevice> &devices, const std::string &name) {
    return std::ranges::any_of(devices, [&](const AudioInputDevice &d) { return d.name == name; });
}

// An empty name means no choice; without this it would be stored and looked up as a device called
// "".
std::optional<std::string> non_empty(std::optional<std::string> name) {
    if (name && name->empty()) return std::nullopt;
    return name;
}

}  // namespace

// ---- Clocks ------------------------------------------------------------------

void use_wall_clock(const platform::runtime::WallClock *clock) { WALL_CLOCK.store(clock); }

std::uint64_t now_ms() {
    const auto *clock = WALL_CLOCK.load();
    const auto now = clock ? clock->now() : platform::runtime::system_wall_clock().now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value;
    // it is reported as 0 instead.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Shares the session registry's clock, so that times taken here can be compared with those of the
// takes.
const platform::runtime::MonotonicClock &monotonic_clock() { return RECORDING_SESSIONS.clock(); }

namespace detail {

std::string lock_failure() { return std::string("Failed to lock audio capture: ") + POISONED_LOCK; }

void clear_stream_error_state() {
    ::audio::capture::STREAM_DEVICE_FLAGGED_DEAD.store(false);
    ::audio::capture::STREAM_ERROR_COUNT.store(0);
    ::audio::capture::LAST_STREAM_ERROR_EMIT_MS.store(0);
}

// Built on first use, which avoids any dependence on static initialisation order. An empty
// function means that no replacement is installed and the real restore from the marker runs.
std::function<std::expected<void, std::string>()> &mute_restorer() {
    static std::function<std::expected<void, std::string>()> restorer;
    return restorer;
}

std::expected<void, std::string> restore_output_mute() {
    if (auto &restorer = mute_restorer()) return restorer();
    return ::audio::system_mute::restore_from_marker();
}

}  // namespace detail

void set_mute_restorer_for_testing(std::function<std::expected<void, std::string>()> restorer) {
    detail::mute_restorer() = std::move(restorer);
}

// ---- The holder ------------------------------------------------------------------

std::string CaptureSlot::unavailable_message() const {
    // The reason kept from the last failed rebuild is preferred; the general text serves a slot
    // that is empty without a recorded failure.
    if (startup_error) return "Microphone initialization failed: " + *startup_error;
    return "Audio capture is unavailable. Check microphone permissions and restart Quillory.";
}

nlohmann::ordered_json to_json(const AudioInputState &state) {
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const auto &device : state.devices) devices.push_back(::audio::capture::to_json(device));
    // Missing names are written as null, so every key is present in every answer.
    auto optional = [](const std::optional<std::string> &v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out;
    out["devices"] = std::move(devices);
    out["preferred_device_name"] = optional(state.preferred_device_name);
    out["fallback_device_name"] = optional(state.fallback_device_name);
    out["active_device_name"] = optional(state.active_device_name);
    out["active_device_is_default"] = state.active_device_is_default;
    out["preferred_device_available"] = state.preferred_device_available;
    out["fallback_device_available"] = state.fallback_device_available;
    out["using_fallback_profile"] = state.using_fallback_profile;
    out["using_fallback_input"] = state.using_fallback_input;
    out["is_recording"] = state.is_recording;
    out["error"] = optional(state.error);
    return out;
}

storage::config::AudioSettings audio_settings_from_config(storage::ConfigState &config) {
    return config.snapshot().config.audio;
}

// The flag reports that the preferred device is missing, even when no fallback was found. With
// "USB" preferred and "Built-in" as fallback, a list holding only "Built-in" gives {"Built-in",
// true} and an empty list gives {none, true}. Without a preferred device the answer is {none,
// false}, and a configured fallback is not consulted.
ProfileResolution resolve_input_device_preference_for_devices(const storage::config::AudioSettings &profile,
                                                              const std::vector<AudioInputDevice> &devices) {
    if (!profile.preferred_input_device) return {std::nullopt, false};
    if (listed(devices, *profile.preferred_input_device)) return {profile.preferred_input_device, false};
    if (profile.fallback_input_device && listed(devices, *profile.fallback_input_device))
        return {profile.fallback_input_device, true};
    return {std::nullopt, true};
}

std::optional<std::string> resolve_input_device_preference(const storage::config::AudioSettings &profile) {
    auto devices = ::audio::capture::list_input_devices();
    if (!devices) {
        platform::log::warn(detail::TARGET,
                            "Failed to enumerate microphones while resolving saved input profile: {}", devices.error());
        // Without a list nothing can be judged missing, so the saved choice is passed on unchecked
        // rather than swapped for the fallback.
        return profile.preferred_input_device;
    }
    return resolve_input_device_preference_for_devices(profile, *devices).device;
}

// Replaces the slot's stream. With `retired` the old stream is handed to the caller still open, so
// it can be put back or closed later; without it the old stream is closed before the new one
// opens. On failure the slot is left empty with startup_error set, and a success clears that text.
std::expected<void, std::string> rebuild_audio_capture(CaptureSlot &slot, const std::optional<std::string> &device,
                                                       RetiredStreams *retired) {
    if (retired && slot.capture) retired->push_back(std::move(slot.capture));
    slot.capture.reset();
    auto built = AudioCapture::new_excluding(device, std::nullopt);
    if (!built) {
        std::string text = built.error().text();
        slot.startup_error = text;
        return std::unexpected(std::move(text));
    }
    slot.capture = std::move(*built);
    slot.startup_error.reset();
    return {};
}

void ensure_audio_capture_matches_profile(CaptureSlot &slot, const storage::config::AudioSettings &profile,
                                          const std::vector<AudioInputDevice> &devices, RetiredStreams *retired) {
    // An open intake means that a take is being recorded, and replacing its stream would cut it
    // off.
    if (slot.capture && slot.capture->intake_open()) return;
    const auto resolution = resolve_input_device_preference_for_devices(profile, devices);
    // Compares the device that was asked for, not the one that was opened. A capture built with no
    // preference therefore matches a resolution of none, where comparing with its real device name
    // would rebuild it on every call.
    if (slot.capture && slot.capture->preferred_device() == resolution.device) return;
    // A failure is not returned: the slot is then empty, and build_audio_input_state shows its
    // startup_error.
    if (auto rebuilt = rebuild_audio_capture(slot, resolution.device, retired); !rebuilt)
        platform::log::warn(detail::TARGET, "Failed to reconcile microphone capture with saved input profile: {}",
                            rebuilt.error());
}

AudioInputState build_audio_input_state(const CaptureSlot &slot, const storage::config::AudioSettings &profile,
                                        std::vector<AudioInputDevice> devices) {
    AudioInputState state;
    state.using_fallback_profile = resolve_input_device_preference_for_devices(profile, devices).using_fallback_profile;
    state.preferred_device_name = profile.preferred_input_device;
    state.fallback_device_name = profile.fallback_input_device;
    // A name that is not configured counts as available, so only a chosen device that is absent
    // from the list reads as false.
    state.preferred_device_available = !profile.preferred_input_device || listed(devices, *profile.preferred_input_device);
    state.fallback_device_available = !profile.fallback_input_device || listed(devices, *profile.fallback_input_device);
    if (slot.capture) {
        const AudioCapture &capture = *slot.capture;
        state.active_device_name = capture.device_name();
        state.active_device_is_default = capture.device_is_default();
        // Tells what the open stream really does: asked for "USB" but running on "Built-in" gives
        // true. using_fallback_profile instead compares the saved choice with the device list, so
        // the two can differ.
        state.using_fallback_input = capture.preferred_device() && *capture.preferred_device() != capture.device_name();
        state.is_recording = capture.intake_open();
    } else {
        state.error = slot.startup_error;
    }
    // Moved last, because the lookups above still read the list.
    state.devices = std::move(devices);
    return state;
}

std::expected<AudioInputState, std::string> get_audio_input_state(ManagedAudioCapture &managed,
                                                                  storage::ConfigState &config) {
    const auto profile = audio_settings_from_config(config);
    auto devices = ::audio::capture::list_input_devices();
    if (!devices) return std::unexpected(devices.error());
    // Declared before the slot lock and so destroyed after it: a replaced stream is closed once
    // the slot is free again, and a slow close does not hold up other users of the slot.
    RetiredStreams retired;
    auto slot = managed.slot.lock();
    if (slot.poisoned()) return std::unexpected(detail::lock_failure());
    // Reconciling is optional here. When the registry refuses the reservation, the stream is left
    // alone and the state is still answered.
    if (auto reserved = RECORDING_SESSIONS.reserve_capture_update())
        ensure_audio_capture_matches_profile(*slot, profile, *devices, &retired);
    return build_audio_input_state(*slot, profile, std::move(*devices));
}

std::expected<AudioInputState, std::string> set_input_device_profile(ManagedAudioCapture &managed,
                                                                    storage::ConfigState &config,
                                                                    std::optional<std::string> preferred,
                                                                    std::optional<std::string> fallback) {
    preferred = non_empty(std::move(preferred));
    fallback = non_empty(std::move(fallback));
    platform::log::info(detail::TARGET, "Set input device profile command called: preferred={}, fallback={}",
                        show(preferred), show(fallback));
    // Kept until the function returns, so it covers the save, the rebuild and any rollback. Here a
    // refusal ends the command, unlike in get_audio_input_state.
    auto reservation = RECORDING_SESSIONS.reserve_capture_update();
    if (!reservation) return std::unexpected(reservation.error());

    const auto old_profile = audio_settings_from_config(config);
    auto devices = ::audio::capture::list_input_devices();
    if (!devices) return std::unexpected(devices.error());
    // Worked out before the profile changes, for use when the old device has to be reopened.
    const auto old_device = resolve_input_device_preference_for_devices(old_profile, *devices).device;

    RetiredStreams retired;
    auto slot = managed.slot.lock();
    if (slot.poisoned()) return std::unexpected(detail::lock_failure());
    if (slot->capture && slot->capture->intake_open())
        return std::unexpected(std::string("Stop recording before switching microphones."));

    // An unchanged choice writes no config but still reconciles the stream, since the device list
    // may have changed. If a preferred microphone has been plugged back in, choosing it again
    // switches to it.
    if (preferred == old_profile.preferred_input_device && fallback == old_profile.fallback_input_device) {
        ensure_audio_capture_matches_profile(*slot, old_profile, *devices, &retired);
        return build_audio_input_state(*slot, old_profile, std::move(*devices));
    }

    auto store = [&config](const std::optional<std::string> &p, const std::optional<std::string> &f) {
        return config.update([&](storage::config::Config &c) -> std::expected<void, std::string> {
            c.audio.preferred_input_device = p;
            c.audio.fallback_input_device = f;
            return {};
        });
    };
    // Saved before the stream is touched, so a failed save leaves the microphone as it was.
    if (auto saved = store(preferred, fallback); !saved) return std::unexpected(saved.error());

    const auto new_profile = audio_settings_from_config(config);
    const auto new_device = resolve_input_device_preference_for_devices(new_profile, *devices).device;
    auto rebuilt = rebuild_audio_capture(*slot, new_device, &retired);
    if (rebuilt) return build_audio_input_state(*slot, new_profile, std::move(*devices));

    // Taken before the rollback, so the caller learns why the switch failed; errors of the
    // rollback itself are only logged.
    const std::string answer = "Failed to switch microphone: " + rebuilt.error();
    if (auto restored = store(old_profile.preferred_input_device, old_profile.fallback_input_device); !restored)
        platform::log::warn(detail::TARGET, "Failed to restore previous audio config after microphone switch failure: {}",
                            restored.error());
    // The previous stream, still open, simply stays.
    if (!retired.empty()) {
        // The rebuild parked the old stream in `retired`, so it goes back without being reopened.
        // The entry emptied by the move is dropped, and the error text of the failed attempt is
        // cleared because the slot works again.
        slot->capture = std::move(retired.back());
        retired.pop_back();
        slot->startup_error.reset();
    } else if (auto reopened = rebuild_audio_capture(*slot, old_device, &retired); !reopened) {
        // Reached when the slot held no stream before the switch and the old device would not open
        // either. The slot stays empty, with this latest failure as its startup_error.
        platform::log::warn(detail::TARGET, "Failed to restore previous microphone after switch failure: {}",
                            reopened.error());
    }
    return std::unexpected(answer);
}

std::expected<AudioInputState, std::string> set_input_device_preference(ManagedAudioCapture &managed,
                                                                       storage::ConfigState &config,
                                                                       std::optional<std::string> preferred) {
    // The saved fallback is passed along unchanged, as the profile call would otherwise clear it.
    const auto fallback = audio_settings_from_config(config).fallback_input_device;
    return set_input_device_profile(managed, config, std::move(preferred), fallback);
}

std::expected<bool, std::string> is_recording(ManagedAudioCapture &managed) {
    auto slot = managed.slot.lock();
    if (slot.poisoned()) return std::unexpected(detail::lock_failure());
    // A missing microphone is an error rather than false, so the caller can tell "not recording"
    // from "cannot record".
    if (!slot->capture) return std::unexpected(slot->unavailable_message());
    return slot->capture->intake_open();
}

std::expected<float, std::string> get_recording_duration(ManagedAudioCapture &managed) {
    auto slot = managed.slot.lock();
    if (slot.poisoned()) return std::unexpected(detail::lock_failure());
    if (!slot->capture) return std::unexpected(slot->unavailable_message());
    return slot->capture->duration_seconds();
}

std::expected<StreamingCaptureView, std::string> streaming_capture_view(ManagedAudioCapture &managed) {
    auto slot = managed.slot.lock();
    if (slot.poisoned() || !slot->capture) return std::unexpected(std::string("Microphone unavailable"));
    // Both values are read under one hold of the slot lock, so they belong to the same capture.
    return StreamingCaptureView{slot->capture->take_buffer_handle(), slot->capture->dropped_since_start()};
}

// ---- Idle microphone release ---------------------------------------------------

std::atomic<bool> IDLE_RELEASE_RUNNING{false};

void idle_release_pass(ManagedAudioCapture &managed) {
    // Only tries the lock: if the slot is in use, this pass gives up and the next one, about a
    // second later, tries again.
    auto slot = managed.slot.try_lock();
    if (!slot || slot->poisoned() || !(*slot)->capture) return;
    AudioCapture &capture = *(*slot)->capture;
    if (!capture.idle_release_enabled || !capture.stream_running() || capture.intake_open()) return;
    // Ten seconds must have passed since the last transition, so takes in quick succession reuse
    // the open stream. A capture paused at 0 s is kept by a pass at 9 s and may be released by one
    // at 10 s.
    if (std::chrono::steady_clock::now() - capture.last_transition_at() < 10s) return;
    // A closed intake is not enough: the session registry must also report itself idle before the
    // stream is given up.
    if (!RECORDING_SESSIONS.try_is_idle()) return;
    // The capture object stays in the slot; only its stream is released.
    capture.release_idle_stream();
}

void start_idle_microphone_release(const ManagedCapturePtr &managed) {
    // The exchange lets the first caller through and turns later ones away, so a single loop runs
    // however often this is called.
    if (IDLE_RELEASE_RUNNING.exchange(true)) return;
    // A task of the runtime, so it ends with the runtime at exit instead of
    // reading the registry through static destruction; a pass may close a
    // stream, which waits on the sound server, so it runs as blocking work.
    (void)platform::runtime::spawn(platform::runtime::process_runtime(), [managed]() -> asio::awaitable<void> {
        auto &runtime = platform::runtime::process_runtime();
        for (;;) {
            co_await platform::runtime::system_monotonic_clock().sleep_for(1s);
            // Named before it is awaited, and holding no share of the capture
            // (this frame holds one): g++ 12 destroys a temporary awaited in
            // the same expression once too often.
            auto pass = platform::runtime::run_blocking(runtime,
                                                        [capture = managed.get()] { idle_release_pass(*capture); });
            (void)co_await std::move(pass);
        }
    });
}

// ---- Cancel and reclaim -------------------------------------------------------

std::expected<void, std::string> pause_cancelled_capture(ManagedAudioCapture &managed) {
    // From here the audio callback stores no more samples.
    ::audio::capture::pause_active_recording_flag();
    // The flag above is set before waiting here, so samples stop at once even while another thread
    // holds the slot.
    auto slot = managed.slot.lock();
    if (slot.poisoned()) return std::unexpected(std::string("Audio state unavailable"));
    if (auto &capture = slot->capture) {
        // Paused before the buffer is taken and thrown away, so nothing of the cancelled take is
        // left for the next one.
        capture->pause();
        (void)capture->take_buffer();
    }
    // Runs even when the slot holds no capture, because the output may have been muted for the
    // take all the same.
    if (auto restored = detail::restore_output_mute(); !restored)
        return std::unexpected("Could not restore system audio: " + restored.error());
    return {};
}

std::expected<void, std::string> cancel_recording_session(const std::string &id, ManagedAudioCapture &managed) {
    auto cancelled = RECORDING_SESSIONS.cancel(id);
    if (!cancelled) return std::unexpected(cancelled.error());
    // False means that the cancel left no capture to clean up, so the stream and the mute stay
    // untouched.
    if (!*cancelled) return {};
    auto cleaned = pause_cancelled_capture(managed);
    // Called even when the clean-up failed, so the registry is told that the cancelled capture is
    // over; the failure is still returned.
    RECORDING_SESSIONS.finish_cancelled_capture(id);
    return cleaned;
}

void pause_released_capture(ManagedAudioCapture &managed, const std::string &id, bool intake_paused, bool immediate,
                            std::string_view reason) {
    auto slot = managed.slot.lock();
    if (slot.poisoned()) {
        platform::log::warn(detail::TARGET, "PTT release could not lock audio capture for immediate stop");
        return;
    }
    auto *live = slot->capture.get();
    // Goes on if any one sign says there is something to stop: the intake was already paused by
    // the caller, it is still open, or an immediate stop was asked for.
    if (!live || !(intake_paused || live->intake_open() || immediate)) return;
    // The pause goes through the registry together with the session id. An error or a false answer
    // ends the call here, so a late release does not unmute the output when its own take was not
    // paused.
    const auto paused = RECORDING_SESSIONS.with_capture(id, recording::CaptureStep::Pause, live);
    if (!paused.value_or(false)) return;
    if (auto restored = detail::restore_output_mute(); !restored)
        platform::log::warn(detail::TARGET,
                            "system_mute: failed to restore system audio output after PTT release: {}",
                            restored.error());
    platform::log::info(detail::TARGET, "PTT release paused native audio capture ({})", reason);
}

void reclaim_unsubmitted_take_now(ManagedAudioCapture &managed) {
    auto cancelled = RECORDING_SESSIONS.cancel_unsubmitted();
    // A shortcut session still pending is expired whether or not a take was cancelled, which is
    // why this comes before the early return.
    if (auto pending = utils::push_to_talk::shortcut_session_id())
        RECORDING_SESSIONS.expire_pending_shortcut(*pending);
    if (!cancelled) return;
    const auto &[id, cleanup] = *cancelled;
    // Set when the cancelled take has a capture to wind down. As in cancel_recording_session, the
    // registry is told of the end even if pausing fails; here the failure is only logged.
    if (cleanup) {
        if (!pause_cancelled_capture(managed))
            platform::log::warn(detail::TARGET, "Widget reload could not finish audio cleanup");
        RECORDING_SESSIONS.finish_cancelled_capture(id);
    }
    platform::log::warn(detail::TARGET, "Widget reloaded during a take; released its recording");
    observability::breadcrumb("recording", "reload_released_take");
}

}  // namespace commands::audio
