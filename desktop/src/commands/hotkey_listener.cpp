/*
 * Controls the global key listener for the page and stores two fixed push-to-talk shortcuts.
 * Starting or arming first hands the key to utils::push_to_talk, then goes through
 * start_real_shortcut_listener, which reads the configured keys back from there. Pausing sets the
 * paused flag, cancels the takes in progress through RECORDING_SESSIONS and waits for their
 * captures to be cleaned up before it pauses the listener itself. The status commands answer
 * either from the stored config or from the listener's live state, and the two can differ. Events
 * and waits go through a replaceable sink and clock guarded by one mutex.
 */
#include "commands/hotkey_listener.h"

#include "commands/audio.h"
#include "commands/push_to_talk_app.h"
#include "commands/recording.h"
#include "commands/settings_internal.h"
#include "platform/log/log.h"
#include "storage/config_state.h"
#include "utils/push_to_talk.h"

#include <mutex>
#include <vector>

namespace commands::settings {
namespace {

using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;
using storage::config::Config;
using storage::config::MacosPttKey;

using detail::TARGET;

std::mutex seams_mutex;
ListenerEventSink event_sink;
// Not owned, and null selects the system clock. clock() hands out a reference that is used after
// the mutex is released, so a clock set here must outlive every wait that started with it.
const platform::runtime::MonotonicClock *listener_clock = nullptr;

const platform::runtime::MonotonicClock &clock() {
    std::lock_guard lock(seams_mutex);
    return listener_clock ? *listener_clock : platform::runtime::system_monotonic_clock();
}

// The sink is copied under the lock and called after it is released. Calling it inside the lock
// would deadlock a sink that emits again or replaces itself, since std::mutex is not recursive.
void emit(platform::shell::Shell *app, std::string_view event, const Json &payload) {
    ListenerEventSink sink;
    {
        std::lock_guard lock(seams_mutex);
        sink = event_sink;
    }
    // A sink takes the place of the shell entirely, so events reach it even when `app` is null.
    if (sink) {
        sink(event, payload);
        return;
    }
    // Delivery is best effort: without a shell the event is dropped, and a failed emit is only
    // logged, so neither stops the cancellation that sent it.
    if (!app) return;
    if (auto sent = app->emit(event, payload); !sent)
        platform::log::warn(TARGET, "Could not emit {}: {}", event, sent.error());
}

// Cancels one take (or pending press) for shortcut setup and waits until
// its capture has been cleaned up.
std::expected<void, std::string> cancel_for_setup(platform::shell::Shell *app, const std::string &id,
                                                  commands::audio::ManagedAudioCapture &capture) {
    auto &sessions = commands::recording::RECORDING_SESSIONS;
    auto capture_open = sessions.cancel(id);
    if (!capture_open) return std::unexpected(capture_open.error());
    // True means a capture still has to be closed here. A press that never opened one skips
    // straight to the event.
    if (*capture_open) {
        auto closed = commands::audio::pause_cancelled_capture(capture);
        // Reported to the registry before the result of the pause is looked at, so the session is
        // finished there even when closing the capture failed.
        sessions.finish_cancelled_capture(id);
        if (!closed) return std::unexpected(closed.error());
    }
    emit(app, "recording-cancelled", Json{{"sessionId", id}});

    // The time limit counts from after the event, not from the start of the cancellation. The
    // pending check comes first, so a capture already cleaned up costs no wait; otherwise the loop
    // looks every 10 ms and gives up at the first look 15 s or more after the event.
    const auto &time = clock();
    const auto emitted_at = time.now();
    while (sessions.capture_cleanup_pending(id)) {
        const auto now = time.now();
        if (now - emitted_at >= CAPTURE_CLEANUP_LIMIT) return std::unexpected(std::string(MICROPHONE_STILL_STOPPING));
        // The registry is not held across the wait.
        time.block_until(now + CAPTURE_CLEANUP_POLL);
    }
    return {};
}

// The two macOS-named commands: store a fixed push-to-talk shortcut with
// its override, without the shortcut rules, and arm it.
CommandResult store_fixed_push_to_talk(Invocation &call, MacosPttKey override_key, std::string_view shortcut) {
    auto config = platform::shell::state<storage::ConfigState>(call, "state");
    if (!config) return std::unexpected(config.error());
    // Held until the function returns, so the reservation covers both the config update and the
    // arming. When it is refused, nothing has been stored yet.
    auto lease = commands::recording::RECORDING_SESSIONS.reserve_shortcut_update();
    if (!lease) return platform::shell::failure(lease.error());
    const std::string key(shortcut);
    // Override and shortcut change in one update, so no reader of the config sees one without the
    // other.
    auto updated = (*config)->update([&](Config &c) -> std::expected<void, std::string> {
        c.hotkeys.macos_ptt_override = override_key;
        c.hotkeys.push_to_talk = key;
        return {};
    });
    if (!updated) return platform::shell::failure(updated.error());
    if (auto armed = arm_push_to_talk(call.shell, key); !armed) return platform::shell::failure(armed.error());
    // The page gets the stored shortcut text back as the answer.
    return key;
}

}  // namespace

void set_listener_event_sink(ListenerEventSink sink) {
    std::lock_guard lock(seams_mutex);
    event_sink = std::move(sink);
}

void set_listener_clock(const platform::runtime::MonotonicClock *clock) {
    std::lock_guard lock(seams_mutex);
    listener_clock = clock;
}

std::expected<void, std::string> arm_push_to_talk(platform::shell::Shell *app,
                                                  const std::optional<std::string> &shortcut) {
    // The key must be set before the listener is started, because start_real_shortcut_listener
    // reads it back to decide whether there is anything to start.
    utils::push_to_talk::set_configured_key(shortcut);
    utils::push_to_talk::resume_listener();
    // An empty push-to-talk shortcut stops the listener only when no toggle key is configured
    // either; with a toggle key the listener is still needed and goes on to be started.
    if (!shortcut && !utils::push_to_talk::get_toggle_configured_key()) {
        utils::push_to_talk::stop_listener();
        return {};
    }
    if (auto started = start_real_shortcut_listener(app); !started) return std::unexpected(started.error());
    return {};
}

// Either key is enough to start. False with no error means that neither is configured; otherwise
// the answer is whatever start_listener reports.
std::expected<bool, std::string> start_real_shortcut_listener(platform::shell::Shell *app) {
    if (!utils::push_to_talk::get_configured_key() && !utils::push_to_talk::get_toggle_configured_key()) return false;
    auto started = utils::push_to_talk::start_listener(push_to_talk_app::shell_app(app));
    if (!started) return std::unexpected("Failed to start shortcut listener: " + started.error());
    return *started;
}

// Loads the stored key into the listener and starts it. Unlike arm_push_to_talk, it makes no
// resume call of its own, and without a stored push-to-talk key it answers false without trying to
// start.
CommandResult start_push_to_talk_listener(Invocation &call) {
    auto config = platform::shell::state<storage::ConfigState>(call, "state");
    if (!config) return std::unexpected(config.error());
    platform::log::info(TARGET, "Start push-to-talk listener command called");
    const auto key = (*config)->snapshot().config.hotkeys.push_to_talk;
    utils::push_to_talk::set_configured_key(key);
    if (!key) {
        platform::log::info(TARGET, "Push-to-talk key is not configured");
        return false;
    }
    auto started = start_real_shortcut_listener(call.shell);
    if (!started) return platform::shell::failure(started.error());
    return *started;
}

CommandResult pause_hotkey_listener(Invocation &call) {
    auto capture = platform::shell::state<commands::audio::ManagedAudioCapture>(call, "audio_capture");
    if (!capture) return std::unexpected(capture.error());
    // Before any lock: a key press arriving meanwhile starts no take.
    utils::push_to_talk::IS_PAUSED.store(true);

    // Holds at most two ids: the active session and the one belonging to the shortcut. When both
    // name the same session it is listed once, so it is cancelled and announced once.
    std::vector<std::string> ids;
    if (auto active = commands::recording::RECORDING_SESSIONS.active_id()) ids.push_back(std::move(*active));
    if (auto pending = utils::push_to_talk::shortcut_session_id(); pending && (ids.empty() || ids.front() != *pending))
        ids.push_back(std::move(*pending));
    // Takes are handled one after another, each with its own 15 s limit, and pause_listener is
    // reached only after all of them are cleaned up.
    for (const auto &id : ids)
        if (auto cancelled = cancel_for_setup(call.shell, id, **capture); !cancelled)
            return platform::shell::failure(cancelled.error());

    utils::push_to_talk::pause_listener(push_to_talk_app::shell_app(call.shell));
    return nullptr;
}

CommandResult resume_hotkey_listener(Invocation &) {
    // Logs under the listener's own module; a stopped listener stays stopped.
    utils::push_to_talk::resume_listener();
    return nullptr;
}

// Says only that a push-to-talk key is stored in the config, not that the listener is running.
CommandResult is_push_to_talk_configured(Invocation &call) {
    auto config = platform::shell::state<storage::ConfigState>(call, "state");
    if (!config) return std::unexpected(config.error());
    platform::log::info(TARGET, "Is push-to-talk configured command called");
    return (*config)->snapshot().config.hotkeys.push_to_talk.has_value();
}

CommandResult is_push_to_talk_ready(Invocation &call) {
    auto config = platform::shell::state<storage::ConfigState>(call, "state");
    if (!config) return std::unexpected(config.error());
    return (*config)->snapshot().config.hotkeys.push_to_talk.has_value();
}

// Needs all three: an installed listener, no pause, and a push-to-talk key. A listener running for
// the toggle key alone therefore answers false.
CommandResult is_push_to_talk_running(Invocation &) {
    return utils::push_to_talk::get_listener_status().state == "installed" &&
           !utils::push_to_talk::IS_PAUSED.load() && utils::push_to_talk::get_configured_key().has_value();
}

CommandResult get_ptt_listener_status(Invocation &) {
    return Json(utils::push_to_talk::get_listener_status().to_json());
}

CommandResult retry_macos_ptt_fn(Invocation &call) {
    return store_fixed_push_to_talk(call, MacosPttKey::default_key, "Control+Alt");
}

CommandResult fallback_macos_ptt_to_control_option(Invocation &call) {
    return store_fixed_push_to_talk(call, MacosPttKey::control_option, "Control+Option");
}

// A fixed answer: no setting is read or changed.
CommandResult ensure_fn_key_do_nothing(Invocation &) { return false; }

CommandResult restore_fn_key_setting(Invocation &) { return nullptr; }

}  // namespace commands::settings
