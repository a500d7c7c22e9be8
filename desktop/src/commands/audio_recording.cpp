// The start and stop commands and the capture preparation before a take.
#include "application/models.h"
#include "audio/system_mute.h"
#include "auth/service.h"
#include "commands/audio.h"
#include "commands/audio_internal.h"
#include "injection/linux.h"
#include "observability/command_stage.h"
#include "observability/reports.h"
#include "platform/log/log.h"
#include "platform/runtime/combinators.h"
#include "platform/runtime/runtime.h"
#include "storage/config_state.h"
#include "transcription/nemotron.h"
#include "transcription/streaming.h"
#include "transcription/whisper.h"
#include "vocabulary/mod.h"

#include <chrono>
#include <mutex>

namespace commands::audio {

namespace {

using namespace std::chrono_literals;
using application::models::TranscriberKind;
using recording::RECORDING_SESSIONS;
using recording::SessionKind;
using recording::SessionLease;
using Outcome = std::expected<void, std::string>;

constexpr const char *NO_ENGINE = "No transcription backend loaded. Please select a model or enable cloud mode.";

platform::runtime::Runtime &runtime() { return platform::runtime::process_runtime(); }

// A blocking step's result with the worker's own failure folded in.
template <class T>
std::expected<T, std::string> flatten(std::expected<std::expected<T, std::string>, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return std::move(*result);
}

asio::awaitable<Outcome> close_intake(ManagedCapturePtr managed) {
    auto pause = [managed] { return pause_cancelled_capture(*managed); };
    auto paused = co_await platform::runtime::run_blocking(runtime(), std::move(pause));
    co_return flatten(std::move(paused));
}

// The language of the take's dictionary context for each engine.
std::optional<std::string> context_language(const TranscriberKind &engine, storage::ConfigState &config) {
    if (engine.is_cloud()) return config.snapshot().config.transcription.language;
    if (const auto *whisper = engine.local_as<::transcription::whisper::WhisperTranscriber>()) return whisper->language();
    if (engine.local_as<::transcription::nemotron::NemotronTranscriber>()) return std::string("en");
    return std::nullopt;
}

// The live stream of a take of the streaming engine: the handle attached to
// the take, and its job started over the managed capture.
std::expected<void, std::string> start_live_stream(SessionLease &lease, const ManagedCapturePtr &managed,
                                                   const ::transcription::nemotron::NemotronTranscriber &engine,
                                                   float input_gain) {
    if (auto view = streaming_capture_view(*managed); !view) return std::unexpected(view.error());
    auto handle = ::transcription::streaming::StreamHandle::create(input_gain);
    auto worker = lease.attach_stream(handle);
    if (!worker) return std::unexpected(worker.error());
    std::vector<std::string> hints;
    if (auto frozen = lease.vocabulary(); frozen && frozen->snapshot.preferences.recognition_hints_enabled)
        hints = frozen->hint_candidates(100);
    ::transcription::streaming::StreamHandle::spawn(
        handle, [managed] { return streaming_capture_view(*managed); }, engine, std::move(hints), std::move(*worker));
    return {};
}

std::expected<std::shared_ptr<const vocabulary::FrozenVocabulary>, std::string> freeze_dictionary(
    const quillory_contracts::VocabularyContext &context) {
    auto repository = vocabulary::v2_repository();
    if (!repository) return std::unexpected(repository.error());
    return (*repository)->freeze(context);
}

void log_rebuild_failure(const char *prefix, const std::expected<void, std::string> &rebuilt) {
    if (!rebuilt) platform::log::warn(detail::TARGET, "{}{}", prefix, rebuilt.error());
}

}  // namespace

// ---- Capture preparation -------------------------------------------------------

std::expected<void, std::string> prepare_and_start_recording(
    ManagedAudioCapture &managed, const storage::config::AudioSettings &settings, bool mute,
    const std::expected<std::vector<AudioInputDevice>, std::string> &listing, recording::SessionLease &lease,
    const AppHandlePtr &app) {
    // Every stream replaced below is closed once the take has started and
    // the lock is released.
    RetiredStreams retired;
    auto slot = managed.slot.lock();
    if (slot.poisoned()) return std::unexpected(detail::lock_failure());
    const auto &preferred = settings.preferred_input_device;

    if (::audio::capture::STREAM_DEVICE_FLAGGED_DEAD.load()) {
        platform::log::warn(detail::TARGET,
                            "Audio device was flagged dead from a prior error storm; attempting recovery rebuild");
        observability::breadcrumb("recording", "start_recording.dead_device_recovery");
        detail::clear_stream_error_state();
        log_rebuild_failure("Dead-device recovery rebuild failed (continuing with existing capture): ",
                            rebuild_audio_capture(*slot, preferred, &retired));
    }
    if (::audio::capture::AUDIO_STREAM_REBUILD_REQUESTED.exchange(false)) {
        platform::log::info(detail::TARGET, "Audio stream rebuild requested (silent-death backstop or device change); "
                                            "rebuilding before recording");
        observability::breadcrumb("recording", "start_recording.requested_rebuild");
        detail::clear_stream_error_state();
        log_rebuild_failure("Requested audio rebuild failed (continuing with existing capture): ",
                            rebuild_audio_capture(*slot, preferred, &retired));
    }

    if (listing) {
        ensure_audio_capture_matches_profile(*slot, settings, *listing, &retired);
    } else {
        platform::log::warn(detail::TARGET, "Failed to enumerate microphones before recording start: {}", listing.error());
        if (!slot->capture)
            if (auto rebuilt = rebuild_audio_capture(*slot, preferred, &retired); !rebuilt)
                return std::unexpected("Audio capture is unavailable: " + rebuilt.error());
    }

    if (slot->capture && !slot->capture->stream_running()) {
        if (auto resumed = slot->capture->resume_stream(); !resumed) {
            platform::log::info(detail::TARGET, "Released microphone could not resume ({}); rebuilding the capture stream",
                                resumed.error());
            log_rebuild_failure("Microphone rebuild after a failed resume failed: ",
                                rebuild_audio_capture(*slot, preferred, &retired));
        }
    }

    if (!slot->capture) return std::unexpected(slot->unavailable_message());
    AudioCapture &capture = *slot->capture;
    capture.set_app_handle(app);
    if (auto started = lease.start_capture(capture); !started) return started;

    if (mute && capture.intake_open())
        if (auto muted = ::audio::system_mute::mute_and_snapshot(); !muted)
            platform::log::warn(detail::TARGET, "system_mute: failed to mute system audio output: {}", muted.error());
    return {};
}

// ---- Start ---------------------------------------------------------------------------

asio::awaitable<Outcome> run_recording_startup(Step focus, Step capture, Step cleanup) {
    auto [focused, captured] = co_await platform::runtime::join(
        observability::command_branch("recording.focus", focus()),
        observability::command_branch("recording.capture", capture()));
    if (focused.first && captured.first) co_return Outcome{};
    // Both failed: the focus branch's error is the one replied.
    auto &[error, stage] = !focused.first ? focused : captured;
    observability::set_command_stage("recording.cleanup");
    if (auto cleaned = co_await cleanup(); !cleaned) co_return cleaned;
    // Stage names are static texts, so the view's data is the name itself.
    observability::set_command_stage(stage.data());
    co_return std::move(error);
}

asio::awaitable<Outcome> start_recording(std::string id, StartContext context) {
    const auto &clock = monotonic_clock();
    observability::set_command_stage("recording.admission");
    auto admitted = RECORDING_SESSIONS.admit(id, SessionKind::Dictation);
    if (!admitted) co_return std::unexpected(admitted.error());
    SessionLease lease = std::move(*admitted);

    (void)platform::runtime::spawn(runtime(), start_capture_deadline(context.app, id, context.capture));

    observability::set_command_stage("recording.authorization");
    {
        auto read = co_await context.account->lock.async_read();
        auto account = context.account->service().recording_session();
        if (!account) co_return std::unexpected(std::move(account.error()));
        if (auto bound = lease.bind_account(std::move(*account)); !bound) co_return bound;
    }

    platform::log::info(detail::TARGET, "Start recording command called");
    if (auto active = lease.ensure_active(); !active) co_return active;
    const auto settings = audio_settings_from_config(*context.config);

    observability::set_command_stage("recording.backend");
    TranscriberKind engine;
    {
        auto selected = context.engine->selected.lock();
        if (selected.poisoned()) co_return std::unexpected(std::string("Transcriber unavailable"));
        if (!*selected) co_return std::unexpected(std::string(NO_ENGINE));
        engine = **selected;
    }

    const ManagedCapturePtr managed = context.capture;
    Step cleanup = [managed]() { return close_intake(managed); };

    Step focus = [&]() -> asio::awaitable<Outcome> {
        observability::set_command_stage("recording.focus");
        const auto focus_started = clock.now();
        auto save = [] { injection::linux::save_foreground_window(); };
        auto saved = co_await platform::runtime::run_blocking(runtime(), save);
        lease.record_startup_stage("start_focus_capture", focus_started);
        if (!saved) co_return std::unexpected("Foreground capture failed: " + saved.error());
        if (auto active = lease.ensure_active(); !active) co_return active;

        quillory_contracts::VocabularyContext dictation_context{context_language(engine, *context.config),
                                                                 injection::linux::captured_application_id()};
        const auto freeze_started = clock.now();
        observability::set_command_stage("recording.vocabulary");
        auto freeze = [dictation_context] { return freeze_dictionary(dictation_context); };
        auto frozen = flatten(co_await platform::runtime::run_blocking(runtime(), std::move(freeze)));
        lease.record_startup_stage("start_vocabulary_freeze", freeze_started);
        if (!frozen || !*frozen) {
            nlohmann::ordered_json notice;
            notice["kind"] = "dictionary_unavailable";
            notice["message"] = "Dictionary is unavailable. This take will use recognition without corrections.";
            if (context.app) (void)context.app->emit("injection-notice", notice);
        } else if (auto bound = lease.bind_vocabulary(std::move(*frozen)); !bound) {
            co_return bound;
        }

        observability::set_command_stage("recording.authorization");
        if (auto account = lease.account_session(); !account) co_return std::unexpected(account.error());
        co_return Outcome{};
    };

    Step capture = [&]() -> asio::awaitable<Outcome> {
        const auto discovery_started = clock.now();
        std::expected<std::vector<AudioInputDevice>, std::string> listing = std::vector<AudioInputDevice>{};
        if (settings.preferred_input_device) {
            auto list = [] { return ::audio::capture::list_input_devices(); };
            auto listed = co_await platform::runtime::run_blocking(runtime(), list);
            if (listed)
                listing = std::move(*listed);
            else
                listing = std::unexpected(std::string("Microphone discovery worker failed"));
        }
        lease.record_startup_stage("start_device_discovery", discovery_started);
        if (auto account = lease.account_session(); !account) co_return std::unexpected(account.error());

        const bool mute = context.config->snapshot().config.audio.mute_system_audio_while_recording;
        observability::breadcrumb("recording", "start_recording", {{"mute_system_audio", mute}});

        const auto prepare_started = clock.now();
        observability::set_command_stage("recording.capture");
        auto prepare = [&] {
            return prepare_and_start_recording(*managed, settings, mute, listing, lease, context.app);
        };
        auto prepared = flatten(co_await platform::runtime::run_blocking(runtime(), prepare));
        lease.record_startup_stage("start_capture_prepare", prepare_started);
        co_return prepared;
    };

    if (auto started = co_await run_recording_startup(focus, capture, cleanup); !started) co_return started;

    observability::set_command_stage("recording.streaming");
    if (const auto *streaming = engine.local_as<::transcription::nemotron::NemotronTranscriber>()) {
        const float gain = context.config->snapshot().config.audio.input_gain;
        if (auto started = start_live_stream(lease, managed, *streaming, gain); !started) {
            if (auto cleaned = co_await cleanup(); !cleaned) co_return cleaned;
            co_return started;
        }
    }

    auto hand_over = [&]() -> Outcome {
        if (auto account = lease.account_session(); !account) return std::unexpected(account.error());
        return lease.commit_capturing();
    };
    if (auto handed = hand_over(); !handed) {
        if (auto cleaned = co_await cleanup(); !cleaned) co_return cleaned;
        co_return handed;
    }

    (void)platform::runtime::spawn(
        runtime(), recover_if_stream_silently_dead(context.app, id, managed, settings.preferred_input_device));
    co_return Outcome{};
}

// ---- Stop ---------------------------------------------------------------------------

asio::awaitable<Outcome> stop_recording(std::string id, ManagedCapturePtr managed) {
    auto stopping = RECORDING_SESSIONS.request_stop(id);
    if (!stopping) {
        // The take's length limit stopped it first: that stop answers this
        // one, once the registry announces its audio closed (3 s at most).
        auto settled = [&] { return RECORDING_SESSIONS.stopped_at_limit(id) != std::optional<bool>(false); };
        if (!settled()) {
            auto closing = RECORDING_SESSIONS.until(settled);
            (void)co_await platform::runtime::timeout(3s, std::move(closing), monotonic_clock());
        }
        if (RECORDING_SESSIONS.stopped_at_limit(id).value_or(false)) co_return Outcome{};
        co_return std::unexpected(stopping.error());
    }
    co_return co_await close_take_audio(std::move(*stopping), std::move(managed));
}

asio::awaitable<Outcome> close_take_audio(SessionLease lease, ManagedCapturePtr managed) {
    // From here every failure return ends the take.
    const auto &clock = monotonic_clock();
    platform::log::info(detail::TARGET, "Stop recording command called");
    observability::breadcrumb("recording", "stop_recording");

    // A push-to-talk release tail still recording ends the wait when it is
    // done, a cancel of the take when it comes; each is announced. 1 s at most.
    if (auto &tails = ::audio::capture::ACTIVE_RELEASE_TAILS; tails.load() != 0) {
        auto cancelled = [&lease] { return !lease.ensure_active(); };
        std::vector<asio::awaitable<void>> ends;
        ends.push_back(tails.drained());
        ends.push_back(RECORDING_SESSIONS.until(cancelled));
        auto first = platform::runtime::race(std::move(ends));
        (void)co_await platform::runtime::timeout(1s, std::move(first), clock);
        if (cancelled()) {
            if (auto cleaned = co_await close_intake(managed); !cleaned) co_return cleaned;
            co_return std::unexpected(std::string("Recording cancelled"));
        }
    }

    auto close = [&]() -> Outcome {
        auto slot = managed->slot.lock();
        if (slot.poisoned()) return std::unexpected(detail::lock_failure());
        if (!slot->capture) return std::unexpected(slot->unavailable_message());
        slot->capture->pause();
        if (auto restored = detail::restore_output_mute(); !restored)
            platform::log::warn(detail::TARGET, "system_mute: failed to restore system audio output: {}",
                                restored.error());
        if (auto stream = lease.stream()) stream->request_finish();
        return lease.commit_audio_closed();
    };
    co_return flatten(co_await platform::runtime::run_blocking(runtime(), close));
}

}  // namespace commands::audio
