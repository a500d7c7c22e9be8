// The IPC bindings of the audio commands: wire arguments in, the managed
// states looked up by type, the body's value or error text out.
#include "application/models.h"
#include "auth/service.h"
#include "commands/audio.h"
#include "commands/audio_internal.h"
#include "observability/command_span.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/hand_over.h"
#include "storage/config_state.h"

namespace commands::audio {

namespace {

using platform::shell::CommandResult;
using platform::shell::Invocation;
using platform::shell::Json;

// Turns the outcome of the three device commands into a shell answer. Only an error result becomes
// a failure; a state whose own error field is set still goes out as a normal value, so the page
// has to look at that field itself.
CommandResult reply(const std::expected<AudioInputState, std::string> &state) {
    if (!state) return platform::shell::failure(state.error());
    return Json(to_json(*state));
}

// A body run inside its command span on the program's runtime; the calling
// thread is a shell worker, never one of the runtime's, and it does not wait.
CommandResult run_in_span(const Invocation &call, std::string_view name,
                          asio::awaitable<std::expected<void, std::string>> body) {
    // The body is a lazy coroutine: building it runs none of its code, which starts only when the
    // span awaits it on the runtime. The final callback then turns the outcome into a command
    // result.
    return platform::shell::await_task(call, platform::runtime::process_runtime(),
                                       observability::command_span<void>(name, std::move(body)),
                                       [](const auto &result) -> CommandResult {
                                           if (!result) return platform::shell::failure(result.error());
                                           return platform::shell::answer(*result);
                                       });
}

}  // namespace

// Gathers what the start needs before its coroutine exists, so a missing argument or state ends
// the command with no take begun. Those lookup errors are passed on as they came, whereas an error
// text from the body goes through failure().
CommandResult start_recording_command(Invocation &call) {
    auto id = platform::shell::arg<std::string>(call, "sessionId");
    if (!id) return std::unexpected(id.error());
    StartContext context;
    auto capture = platform::shell::state<ManagedAudioCapture>(call, "audio_capture");
    if (!capture) return std::unexpected(capture.error());
    auto account = platform::shell::state<auth::SharedAuthService>(call, "auth_service");
    if (!account) return std::unexpected(account.error());
    auto engine = platform::shell::state<application::models::EngineSlot>(call, "transcriber");
    if (!engine) return std::unexpected(engine.error());
    auto config = platform::shell::state<storage::ConfigState>(call, "config_state");
    if (!config) return std::unexpected(config.error());
    // Unlike the lookups above, this one has no error path: an absent handle does not end the
    // command, and the context then carries an empty pointer.
    context.app = call.states->find<::audio::AppHandle>();
    context.capture = *capture;
    context.account = *account;
    context.engine = *engine;
    context.config = *config;
    // The id and the context move into the coroutine's by-value parameters. The frame thus owns
    // the string and a share of each state, and stays valid after this function has returned; a
    // reference to a local here would dangle.
    return run_in_span(call, "start_recording", start_recording(std::move(*id), std::move(context)));
}

CommandResult stop_recording_command(Invocation &call) {
    auto id = platform::shell::arg<std::string>(call, "sessionId");
    if (!id) return std::unexpected(id.error());
    auto capture = platform::shell::state<ManagedAudioCapture>(call, "audio_capture");
    if (!capture) return std::unexpected(capture.error());
    // Passes the shared pointer, not a reference to the holder, so the capture lives until the
    // suspended stop has finished.
    return run_in_span(call, "stop_recording", stop_recording(std::move(*id), *capture));
}

CommandResult cancel_recording_session_command(Invocation &call) {
    auto id = platform::shell::arg<std::string>(call, "sessionId");
    if (!id) return std::unexpected(id.error());
    auto capture = platform::shell::state<ManagedAudioCapture>(call, "audio_capture");
    if (!capture) return std::unexpected(capture.error());
    // Runs to its end on the calling thread, without the runtime or a command span. A plain
    // reference is enough because the local pointer keeps the holder alive for the whole call; the
    // first star opens the lookup result, the second the pointer.
    return platform::shell::answer(cancel_recording_session(*id, **capture));
}

CommandResult get_audio_input_state_command(Invocation &call) {
    auto capture = platform::shell::state<ManagedAudioCapture>(call, "audio_capture");
    if (!capture) return std::unexpected(capture.error());
    auto config = platform::shell::state<storage::ConfigState>(call, "config_state");
    if (!config) return std::unexpected(config.error());
    return reply(get_audio_input_state(**capture, **config));
}

// Both device names may be left out: optional_arg's error ends the command, while a name not given
// reaches the body as an empty optional. Both are read before any state is looked up, so a bad
// argument changes nothing.
CommandResult set_input_device_profile_command(Invocation &call) {
    auto preferred = platform::shell::optional_arg<std::string>(call, "preferredDeviceName");
    if (!preferred) return std::unexpected(preferred.error());
    auto fallback = platform::shell::optional_arg<std::string>(call, "fallbackDeviceName");
    if (!fallback) return std::unexpected(fallback.error());
    auto capture = platform::shell::state<ManagedAudioCapture>(call, "audio_capture");
    if (!capture) return std::unexpected(capture.error());
    auto config = platform::shell::state<storage::ConfigState>(call, "config_state");
    if (!config) return std::unexpected(config.error());
    return reply(set_input_device_profile(**capture, **config, std::move(*preferred), std::move(*fallback)));
}

CommandResult set_input_device_preference_command(Invocation &call) {
    auto preferred = platform::shell::optional_arg<std::string>(call, "preferredDeviceName");
    if (!preferred) return std::unexpected(preferred.error());
    auto capture = platform::shell::state<ManagedAudioCapture>(call, "audio_capture");
    if (!capture) return std::unexpected(capture.error());
    auto config = platform::shell::state<storage::ConfigState>(call, "config_state");
    if (!config) return std::unexpected(config.error());
    // Hands over the preferred name alone; what becomes of the fallback is decided in the body,
    // not here.
    return reply(set_input_device_preference(**capture, **config, std::move(*preferred)));
}

CommandResult is_recording_command(Invocation &call) {
    auto capture = platform::shell::state<ManagedAudioCapture>(call, "audio_capture");
    if (!capture) return std::unexpected(capture.error());
    auto recording = is_recording(**capture);
    if (!recording) return platform::shell::failure(recording.error());
    // The bare bool converts to the command's JSON value, so false is a successful answer and not
    // a failure.
    return *recording;
}

CommandResult get_recording_duration_command(Invocation &call) {
    auto capture = platform::shell::state<ManagedAudioCapture>(call, "audio_capture");
    if (!capture) return std::unexpected(capture.error());
    auto seconds = get_recording_duration(**capture);
    if (!seconds) return platform::shell::failure(seconds.error());
    return *seconds;
}

void reclaim_unsubmitted_take(platform::shell::Shell &app) {
    auto managed = app.states().find<ManagedAudioCapture>();
    // Without a managed holder there is nothing to reclaim. Otherwise the job captures the shared
    // pointer by value, which keeps the holder alive until the worker has run, even though this
    // function returned long before.
    if (!managed) return;
    (void)platform::runtime::spawn_blocking(platform::runtime::process_runtime(),
                                            [managed] { reclaim_unsubmitted_take_now(*managed); });
}

// Works synchronously, so the clean-up is over when this returns. The order matters: the registry
// cancels the take first, then the capture is paused, and the cancellation is marked finished
// last.
void release_take_at_exit(platform::shell::Shell &app) {
    auto &sessions = recording::RECORDING_SESSIONS;
    const auto active = sessions.active_id();
    if (!active) return;
    // The cancel names the id read above, so a take that began in between is not hit by mistake.
    // If the registry declines, neither the clean-up nor the finishing call below runs.
    if (!sessions.cancel(*active)) return;
    // Whatever phase the take was in, nothing will finish it now: close the
    // intake and give the output its sound back here.
    if (auto managed = app.states().find<ManagedAudioCapture>()) {
        // A failed clean-up is only logged, since the exit has to go on.
        if (auto cleaned = pause_cancelled_capture(*managed); !cleaned)
            platform::log::warn(detail::TARGET, "Exit could not finish audio cleanup: {}", cleaned.error());
    }
    // Reached also when the holder is absent or the clean-up failed, so the registry does not keep
    // a cancelled take waiting for its capture.
    sessions.finish_cancelled_capture(*active);
}

}  // namespace commands::audio
