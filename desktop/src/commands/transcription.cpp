// The dictation commands and their IPC bindings.
#include "commands/transcription.h"

#include "analytics/analytics.h"
#include "application/delivery.h"
#include "application/history.h"
#include "auth/service.h"
#include "commands/audio_internal.h"
#include "commands/recording.h"
#include "commands/transcription/enhancement.h"
#include "commands/transcription/mic_recovery.h"
#include "commands/transcription_internal.h"
#include "commands/window.h"
#include "main/managed_state.h"
#include "observability/command_span.h"
#include "observability/command_stage.h"
#include "observability/reports.h"
#include "platform/log/log.h"
#include "platform/runtime/combinators.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/hand_over.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

// g++ 12 inlines asio's coroutine frame allocation into some of these
// coroutines and then mistakes the matching frame delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace commands::transcription {

namespace {

using namespace std::chrono_literals;
using ::transcription::TranscriberKind;
using ::transcription::TranscriptionOutput;
using ::transcription::latency::LatencyTrace;
using ::transcription::latency::ReportGuard;
using ::transcription::latency::StageTimer;
using ::transcription::streaming::StreamHandle;
using commands::recording::RECORDING_SESSIONS;
using commands::recording::SessionLease;
using detail::TARGET;
using Frozen = std::shared_ptr<const vocabulary::FrozenVocabulary>;
using Result = std::expected<TranscriptionResult, std::string>;

constexpr auto RELEASE_TAIL_TIMEOUT = 1000ms;
constexpr std::size_t HINT_LIMIT = 100;

// The last failed cloud take (see last_failed_take).
std::mutex failed_take_mutex;
std::shared_ptr<const FailedTake> failed_take;

void keep_failed_take(FailedTake take) {
    auto kept = std::make_shared<const FailedTake>(std::move(take));
    std::lock_guard lock(failed_take_mutex);
    failed_take = std::move(kept);
}

const platform::runtime::MonotonicClock &clock() { return commands::audio::monotonic_clock(); }

std::uint64_t whole_ms_since(platform::runtime::MonotonicTime began) {
    const auto elapsed = clock().now() - began;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// What a take of the dictation commands reads of its frozen dictionary.
struct DictionaryUse {
    Frozen frozen;
    bool corrections = false;
    std::vector<std::string> cloud_list;  // for the cloud engine
    std::vector<std::string> local_list;  // for the local engines
    bool cloud_hints = false;

    explicit DictionaryUse(Frozen take_dictionary) : frozen(std::move(take_dictionary)) {
        cloud_list = dictionary_hint_candidates(frozen);
        if (!frozen) return;
        const auto &preferences = frozen->snapshot.preferences;
        corrections = preferences.corrections_enabled;
        if (preferences.recognition_hints_enabled) local_list = frozen->hint_candidates(HINT_LIMIT);
        cloud_hints = preferences.cloud_hints_enabled;
    }

    const std::vector<std::string> &hints_for(const TranscriberKind &engine) const {
        return engine.is_cloud() ? cloud_list : local_list;
    }

    std::string apply(std::string text) const {
        if (!frozen) return text;
        return frozen->apply(text).text;
    }
};

// The take's samples and what the capture says about them.
struct TakenAudio {
    std::vector<float> samples;
    std::uint16_t channels = 0;
    bool callback_seen = false;
};

std::expected<TakenAudio, std::string> take_audio(commands::audio::ManagedAudioCapture &managed,
                                                  std::string_view unavailable_breadcrumb) {
    auto slot = managed.slot.lock();
    if (slot.poisoned()) return std::unexpected(commands::audio::detail::lock_failure());
    if (!slot->capture) {
        std::string message = slot->unavailable_message();
        observability::breadcrumb("audio", unavailable_breadcrumb, {{"reason", message}});
        return std::unexpected(std::move(message));
    }
    TakenAudio taken;
    taken.samples = slot->capture->take_buffer();
    taken.channels = slot->capture->channels();
    taken.callback_seen = slot->capture->callback_seen();
    return taken;
}

std::optional<TranscriberKind> selected_engine_or_report(application::models::EngineSlot &slot,
                                                         std::string_view report) {
    auto engine = clone_transcriber_handle(slot);
    if (!engine) observability::capture_ux_failure_throttled_with_tags(report, "transcription", {}, {});
    return engine;
}

std::string optional_debug(const std::optional<std::uint64_t> &value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

// Whole seconds of a take for its history record, saturating.
std::uint64_t whole_seconds(float seconds) {
    if (!(seconds > 0.0f)) return 0;
    const double rounded = std::round(static_cast<double>(seconds));
    if (rounded >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

// A take that came back without a single sample.
asio::awaitable<Result> zero_samples(SessionLease &lease, bool callback_seen, const DictationContext &context) {
    if (lease.empty_audio_is_expected()) {
        platform::log::info(TARGET, "Fn tap ended before audio capture; skipping transcription and mic recovery");
        co_return TranscriptionResult{};
    }
    if (callback_seen) co_return std::unexpected(std::string(NO_AUDIO));

    platform::log::info(TARGET, "Zero samples captured and the audio callback never fired for this take; attempting "
                                "in-place microphone recovery before showing the no-audio banner");
    using mic_recovery::Outcome;
    const Outcome outcome = co_await mic_recovery::attempt_mic_zero_sample_recovery(context.capture, context.app);
    switch (outcome) {
    case Outcome::RestoredSameDevice:
    case Outcome::RestoredFailover:
        platform::log::info(TARGET,
                            "transcribe_and_inject: mic recovered in place (strategy: {}); asking the user to record "
                            "again",
                            outcome == Outcome::RestoredSameDevice ? "same_device" : "failover");
        co_return std::unexpected(std::string(NO_AUDIO));
    case Outcome::AliveLate:
    case Outcome::Aborted: co_return std::unexpected(std::string(NO_AUDIO));
    case Outcome::Exhausted: break;
    }
    platform::log::warn(TARGET, "Zero samples captured and the audio callback never fired; the input device is likely "
                                "silently broken (microphone privacy denied, exclusive capture by another application, "
                                "or a device format change during the session)");
    ::audio::capture::AUDIO_STREAM_REBUILD_REQUESTED.store(true);
    nlohmann::ordered_json banner;
    banner["message"] = MIC_NO_SAMPLES_BANNER;
    banner["platform"] = "linux";
    detail::emit(context.app, "mic-no-samples", banner);
    observability::capture_ux_failure_throttled_with_tags("transcribe_and_inject.mic_no_samples", "audio", {}, {});
    co_return std::unexpected(std::string(MIC_NO_SAMPLES_REPLY));
}

using Transcribed = std::expected<TranscriptionOutput, std::string>;

// Ends with "Recording cancelled" (or why else the take is over) once the
// registry announces that the take is cancelled.
asio::awaitable<Transcribed> until_cancelled(SessionLease &lease) {
    std::optional<std::string> over;
    auto ended = [&] {
        if (auto active = lease.ensure_active(); !active) over = std::move(active.error());
        return over.has_value();
    };
    co_await RECORDING_SESSIONS.until(ended);
    co_return std::unexpected(over.value_or(std::string("Recording cancelled")));
}

// The engine's answer for the take. A cloud take cancelled meanwhile ends at
// once, so the next take need not wait for the service; its request is
// dropped and with it any late answer. A local engine's work cannot be cut
// short, so its take ends when the work does.
asio::awaitable<Transcribed> transcribe_take(const TranscriberKind &engine, std::vector<float> samples,
                                             LatencyTrace trace, const auth::AccountSession &account,
                                             const DictionaryUse &dictionary, SessionLease &lease) {
    auto transcribing = engine.transcribe_for_account_with_vocabulary(std::move(samples), trace, account,
                                                                      dictionary.hints_for(engine), dictionary.cloud_hints);
    if (!engine.is_cloud()) co_return co_await std::move(transcribing);
    std::vector<asio::awaitable<Transcribed>> racing;
    racing.push_back(std::move(transcribing));
    racing.push_back(until_cancelled(lease));
    auto [winner, transcribed] = co_await platform::runtime::race(std::move(racing));
    (void)winner;
    co_return std::move(transcribed);
}

application::history::EventEmitter page_emitter(const ::audio::AppHandlePtr &app) {
    if (!app) return {};
    return [app](std::string_view event, const platform::shell::Json &payload) {
        (void)app->emit(event, nlohmann::ordered_json(payload));
    };
}

// From the release-tail wait to the delivered text. Owns the take: every
// return before delivery drops the lease, which ends the take.
asio::awaitable<Result> dictation_pipeline(std::string id, SessionLease lease, DictationContext context,
                                           auth::AccountSession account, std::optional<StreamHandle> stream,
                                           LatencyTrace trace) {
    platform::log::info(TARGET, "Transcribe and inject command called");
    if (lease.cut_at_limit()) {
        nlohmann::ordered_json notice;
        notice["kind"] = "recording_cut";
        notice["message"] = std::string(RECORDING_CUT_NOTICE);
        detail::emit(context.app, "injection-notice", notice);
    }
    {
        StageTimer waited = trace.stage("release_tail_wait");
        observability::set_command_stage("dictation.audio");
        co_await wait_for_release_tail();
    }
    if (auto active = lease.ensure_active(); !active) co_return std::unexpected(active.error());

    std::optional<std::string> stream_text;
    std::uint64_t stream_finalize_ms = 0;
    if (stream) {
        const auto began = clock().now();
        auto finished = co_await stream->finish();
        if (!finished) co_return std::unexpected(std::move(finished.error()));
        stream_text = std::move(*finished);
        stream_finalize_ms = whole_ms_since(began);
        trace.record_ms("stream_finalize", static_cast<double>(stream_finalize_ms));
    }

    std::optional<StageTimer> preparing(trace.stage("audio_prepare"));
    if (auto active = lease.ensure_active(); !active) co_return std::unexpected(active.error());
    auto taken = take_audio(*context.capture, "transcribe_and_inject.audio_device_unavailable");
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    const std::size_t sample_count = taken->samples.size();
    const float duration_secs = static_cast<float>(sample_count) / static_cast<float>(SAMPLE_RATE);
    trace.audio(sample_count, ::transcription::latency::AudioKind::captured);
    if (sample_count == 0) co_return co_await zero_samples(lease, taken->callback_seen, context);

    platform::log::info(TARGET, "Got {} audio samples ({}s)", sample_count, duration_secs);
    const float configured_gain = context.config->snapshot().config.audio.input_gain;
    auto prepared = detail::prepare_take_audio(std::move(taken->samples), duration_secs,
                                               stream ? std::optional<float>(stream->input_gain()) : std::nullopt,
                                               configured_gain, context.app);
    if (!prepared) co_return TranscriptionResult{};
    preparing.reset();

    const DictionaryUse dictionary(lease.vocabulary());

    const auto inference_started = clock().now();
    observability::set_command_stage("dictation.inference");
    std::optional<TranscriberKind> engine;
    {
        StageTimer locking = trace.stage("transcriber_lock");
        engine = clone_transcriber_handle(*context.engine);
    }

    TranscriptionOutput output;
    if (stream_text) {
        // The live stream already heard the take; no engine runs, loaded or not.
        output = TranscriptionOutput{std::move(*stream_text), std::string("en"), std::nullopt, "local"};
    } else if (!engine) {
        observability::capture_ux_failure_throttled_with_tags("transcribe_and_inject.backend_missing", "transcription",
                                                              {}, {});
        co_return std::unexpected(std::string(NO_BACKEND));
    } else {
        // A copy kept back, since the engine takes the samples over: should
        // the cloud fail, the take is not lost.
        std::vector<float> retained = engine->is_cloud() ? prepared->samples : std::vector<float>{};
        auto transcribed = co_await transcribe_take(*engine, std::move(prepared->samples), trace, account, dictionary, lease);
        if (!transcribed) {
            // Not for a take the user cancelled, nor one whose account changed
            // meanwhile; a refused sign-in keeps it, to be sent once signed in.
            if (engine->is_cloud() && lease.ensure_active() && transcribed.error() != auth::SUPERSEDED) {
                platform::log::info(TARGET, "Keeping the audio of the failed cloud take for a retry");
                keep_failed_take(FailedTake{id, account.account_id, std::move(retained), transcribed.error()});
            }
            co_return std::unexpected(std::move(transcribed.error()));
        }
        output = std::move(*transcribed);
    }

    std::string final_text;
    {
        StageTimer cleanup = trace.stage("client_text_cleanup");
        final_text = dictionary.apply(output.text);
    }
    if (auto active = lease.ensure_active(); !active) co_return std::unexpected(active.error());
    if (auto current = account.guard.commit(); !current) co_return std::unexpected(current.error());

    const std::uint64_t transcription_ms = whole_ms_since(inference_started) + stream_finalize_ms;
    trace.record_ms("transcription", static_cast<double>(transcription_ms));
    trace.since_release("release_to_text");
    const std::string label = output.mode == "cloud" ? std::string(CLOUD_MODEL_LABEL)
                                                     : context.config->snapshot().config.transcription.model;
    platform::log::info(TARGET, "Transcription took {}ms (model: {}, backend: {}, server_ms: {})", transcription_ms,
                        label, output.mode, optional_debug(output.duration_ms));

    if (final_text.empty()) {
        detail::EmptyTake empty;
        empty.duration_secs = duration_secs;
        empty.rms = prepared->rms;
        empty.clipped_ratio = prepared->clipped_ratio;
        empty.input_gain = prepared->input_gain;
        empty.source_channels = taken->channels;
        empty.trimmed_samples = prepared->trimmed_samples;
        empty.raw_text = output.text;
        empty.dictionary_enabled = dictionary.corrections;
        empty.output = &output;
        detail::handle_empty_transcript(empty, context.app, *context.engine, *context.config);
        co_return TranscriptionResult{output.text, std::string(), transcription_ms, label};
    }

    CONSECUTIVE_EMPTY_TRANSCRIPTIONS.store(0);
    commands::transcription::EnhancementInput enhancement;
    enhancement.final_text = final_text;
    enhancement.frozen_vocabulary = dictionary.frozen;
    enhancement.mode = output.mode;
    enhancement.account = account;
    enhancement.auth = context.auth;
    enhancement.config = context.config;
    enhancement.api_base_url = context.api_base_url;
    enhancement.emit = page_emitter(context.app);
    enhancement.trace = trace;
    std::string delivered_text = co_await auto_enhance(std::move(enhancement));

    // The delivery task ends the stage and notes how long the text took
    // from the key release to the paste (or the clipboard).
    auto delivery_stage = std::make_shared<StageTimer>(trace.stage("delivery"));
    observability::set_command_stage("dictation.delivery");
    const bool inject = !context.config->snapshot().config.output.copy_to_clipboard;
    application::history::HistoryCompletion completion;
    completion.id = id;
    completion.raw_text = output.text;
    completion.model = label;
    completion.duration_seconds = whole_seconds(duration_secs);
    completion.transcription_ms = transcription_ms;
    completion.frozen_vocabulary = dictionary.frozen;
    completion.counts = true;
    auto finished_delivery = [delivery_stage, trace](const application::delivery::DeliveryReport &report) {
        delivery_stage->finish();
        trace.since_release(report.left_on_clipboard ? "release_to_clipboard" : "release_to_paste");
    };
    auto delivery = application::delivery::deliver_transcript_for_account(
        context.shell, &commands::window::surface_widget_window, std::move(completion), delivered_text, std::move(lease), account, inject,
        std::move(finished_delivery));
    delivery_stage.reset();
    auto delivered = co_await delivery.join();
    if (!delivered) co_return std::unexpected(std::string(DELIVERY_TASK_FAILED));
    if (!*delivered) co_return std::unexpected(std::move(delivered->error()));
    co_return TranscriptionResult{output.text, std::move(delivered_text), transcription_ms, label};
}

// The usage event of one dictation.
void send_dictation_event(const Result &result, bool cancelled, std::uint64_t duration_ms) {
    const bool empty = (!result && result.error() == NO_AUDIO) || (result && result->final_text.empty());
    if (!result && cancelled) {
        analytics::capture("dictation_cancelled", std::nullopt, std::nullopt, true, duration_ms);
    } else if (empty) {
        analytics::capture("dictation_empty", std::nullopt, true, true, duration_ms);
    } else {
        analytics::capture("dictation_completed", std::nullopt, result.has_value(), true, duration_ms);
    }
}

std::string_view report_outcome(const Result &result, bool cancelled) {
    if (!result) return cancelled ? "cancelled" : "error";
    return result->final_text.empty() ? "empty" : "success";
}

}  // namespace

nlohmann::ordered_json to_json(const TranscriptionResult &result) {
    nlohmann::ordered_json json;
    json["rawText"] = result.raw_text;
    json["finalText"] = result.final_text;
    json["transcriptionMs"] = result.transcription_ms;
    json["model"] = result.model;
    return json;
}

std::shared_ptr<const FailedTake> last_failed_take() {
    std::lock_guard lock(failed_take_mutex);
    return failed_take;
}

std::vector<std::string> dictionary_hint_candidates(const Frozen &frozen) {
    if (!frozen) return {};
    const auto &preferences = frozen->snapshot.preferences;
    if (!preferences.recognition_hints_enabled && !preferences.cloud_hints_enabled) return {};
    return frozen->hint_candidates(HINT_LIMIT);
}

std::optional<TranscriberKind> clone_transcriber_handle(application::models::EngineSlot &slot) {
    // A poisoned slot still holds a whole engine: it is only ever replaced
    // whole, so reading it is safe.
    auto selected = slot.selected.lock();
    return *selected;
}

asio::awaitable<void> wait_for_release_tail() {
    auto &tails = ::audio::capture::ACTIVE_RELEASE_TAILS;
    if (tails.load() == 0) co_return;
    // The last tail to end announces it.
    auto drained = co_await platform::runtime::timeout(RELEASE_TAIL_TIMEOUT, tails.drained(), clock());
    if (!drained)
        platform::log::warn(TARGET, "Release capture tail still pending after {}ms; draining buffer anyway",
                            RELEASE_TAIL_TIMEOUT.count());
}

asio::awaitable<Result> transcribe_and_inject(std::string id, DictationContext context) {
    observability::set_command_stage("dictation.admission");
    const auto started = clock().now();
    auto admitted = RECORDING_SESSIONS.begin_transcription(id);
    if (!admitted) co_return std::unexpected(admitted.error());
    SessionLease lease = std::move(*admitted);
    auto account = lease.account_session();
    if (!account) co_return std::unexpected(account.error());
    auto stream = lease.stream();

    const auto release = lease.release_marker();
    const bool cloud_mode = context.config->snapshot().config.transcription.mode == storage::config::TranscriptionMode::cloud;
    LatencyTrace trace = stream ? LatencyTrace::streaming(release) : LatencyTrace(cloud_mode, release);
    ReportGuard report(trace);
    trace.startup(lease.startup_marker());

    Result result = co_await dictation_pipeline(id, std::move(lease), std::move(context), std::move(*account),
                                                std::move(stream), trace);

    const bool cancelled = !result && RECORDING_SESSIONS.was_cancelled(id);
    send_dictation_event(result, cancelled, whole_ms_since(started));
    report.set_outcome(std::string(report_outcome(result, cancelled)));
    co_return result;
}

asio::awaitable<std::expected<std::string, std::string>> transcribe(std::string id, DictationContext context) {
    auto admitted = RECORDING_SESSIONS.begin_transcription(id);
    if (!admitted) co_return std::unexpected(admitted.error());
    // Never handed on: the take ends when the command does.
    SessionLease lease = std::move(*admitted);
    auto account = lease.account_session();
    if (!account) co_return std::unexpected(account.error());
    platform::log::info(TARGET, "Transcribe command called");
    co_await wait_for_release_tail();

    std::optional<std::string> stream_text;
    if (auto stream = lease.stream()) {
        auto finished = co_await stream->finish();
        if (!finished) co_return std::unexpected(std::move(finished.error()));
        stream_text = std::move(*finished);
    }
    if (auto active = lease.ensure_active(); !active) co_return std::unexpected(active.error());
    auto taken = take_audio(*context.capture, "transcribe.audio_device_unavailable");
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    if (taken->samples.empty()) co_return std::unexpected(std::string(NO_AUDIO));
    platform::log::info(TARGET, "Got {} audio samples ({}s)", taken->samples.size(),
                        static_cast<float>(taken->samples.size()) / static_cast<float>(SAMPLE_RATE));

    const DictionaryUse dictionary(lease.vocabulary());
    auto corrected_if_current = [&](std::string text) -> std::expected<std::string, std::string> {
        if (auto current = account->guard.commit(); !current) return std::unexpected(current.error());
        if (auto active = lease.ensure_active(); !active) return std::unexpected(active.error());
        return dictionary.apply(std::move(text));
    };
    if (stream_text) co_return corrected_if_current(std::move(*stream_text));

    auto engine = selected_engine_or_report(*context.engine, "transcribe.backend_missing");
    if (!engine) co_return std::unexpected(std::string(NO_BACKEND));
    auto output = co_await engine->transcribe_for_account_with_vocabulary(
        std::move(taken->samples), std::nullopt, *account, dictionary.hints_for(*engine), dictionary.cloud_hints);
    if (!output) co_return std::unexpected(std::move(output.error()));
    co_return corrected_if_current(std::move(output->text));
}

// ---- IPC bindings ------------------------------------------------------------------

namespace {

std::expected<DictationContext, platform::shell::Json> dictation_context(platform::shell::Invocation &call) {
    DictationContext context;
    auto capture = platform::shell::state<commands::audio::ManagedAudioCapture>(call, "audio_capture");
    if (!capture) return std::unexpected(capture.error());
    auto engine = platform::shell::state<application::models::EngineSlot>(call, "transcriber");
    if (!engine) return std::unexpected(engine.error());
    auto config = platform::shell::state<storage::ConfigState>(call, "config_state");
    if (!config) return std::unexpected(config.error());
    auto account = platform::shell::state<auth::SharedAuthService>(call, "auth_service");
    if (!account) return std::unexpected(account.error());
    context.capture = *capture;
    context.engine = *engine;
    context.config = *config;
    context.auth = *account;
    context.app = call.states->find<::audio::AppHandle>();
    context.shell = call.shell;
    if (auto base = call.states->find<app_main::ApiBaseUrl>()) context.api_base_url = base->value;
    return context;
}

}  // namespace

platform::shell::CommandResult transcribe_and_inject_command(platform::shell::Invocation &call) {
    auto id = platform::shell::arg<std::string>(call, "sessionId");
    if (!id) return std::unexpected(id.error());
    auto context = dictation_context(call);
    if (!context) return std::unexpected(context.error());
    return platform::shell::await_task(
            call, platform::runtime::process_runtime(),
            observability::command_span<TranscriptionResult>("transcribe_and_inject",
                                                             transcribe_and_inject(std::move(*id), std::move(*context))),
            [](const auto &result) -> platform::shell::CommandResult {
                if (!result) return platform::shell::failure(result.error());
                if (!*result) return platform::shell::failure(result->error());
                return platform::shell::Json(to_json(**result));
            });
}

platform::shell::CommandResult transcribe_command(platform::shell::Invocation &call) {
    auto id = platform::shell::arg<std::string>(call, "sessionId");
    if (!id) return std::unexpected(id.error());
    auto context = dictation_context(call);
    if (!context) return std::unexpected(context.error());
    return platform::shell::await_task(
            call, platform::runtime::process_runtime(),
            observability::command_span<std::string>("transcribe", transcribe(std::move(*id), std::move(*context))),
            [](const auto &result) -> platform::shell::CommandResult {
                if (!result) return platform::shell::failure(result.error());
                if (!*result) return platform::shell::failure(result->error());
                return platform::shell::Json(**result);
            });
}

}  // namespace commands::transcription
