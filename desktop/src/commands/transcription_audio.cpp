// The audio checks of a stopped take before it reaches an engine, and what
// an empty transcript tells the page and crash reporting.
#include "commands/transcription.h"
#include "commands/transcription/signal.h"
#include "commands/transcription_internal.h"
#include "observability/reports.h"
#include "platform/log/log.h"
#include "platform/unicode/text.h"
#include "platform/util/text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace commands::transcription {

// Raised by one for an empty take in handle_empty_transcript, which picks the report and the page
// event by the new value. Atomic, so two takes ending at the same time still get different
// numbers.
std::atomic<std::uint32_t> CONSECUTIVE_EMPTY_TRANSCRIPTIONS{0};

namespace {

// Highest factor a take is multiplied by; a larger setting is cut down to it.
constexpr float MAX_GAIN = 12.0f;
// Magnitude from which a sample counts as clipped. It lies just under 1.0, so samples that
// apply_input_gain has cut to full scale are counted too.
constexpr float CLIP_LEVEL = 0.99f;

}  // namespace

// Yields a factor between 1 and 12 for any input: NaN, infinity, zero and negative values turn
// into 1, 0.5 is raised to 1 and 20 is cut to 12. The gain can therefore boost a take but not
// attenuate it.
float sanitize_input_gain(float gain) {
    if (!std::isfinite(gain) || gain <= 0.0f) return 1.0f;
    return std::clamp(gain, 1.0f, MAX_GAIN);
}

void apply_input_gain(std::vector<float> &samples, float gain) {
    const float applied = sanitize_input_gain(gain);
    // At a factor of 1 the samples stay exactly as they came, which also means they are not
    // clamped: a sample of 1.2 remains 1.2.
    if (samples.empty() || std::fabs(applied - 1.0f) <= std::numeric_limits<float>::epsilon()) return;
    // The product is held within full scale: 0.3 at a gain of 4 would be 1.2 and becomes 1.0,
    // which measure_levels then counts as clipped.
    for (float &sample : samples) sample = std::clamp(sample * applied, -1.0f, 1.0f);
}

AudioLevels measure_levels(std::span<const float> samples) {
    // An empty take has zero levels; without this return both divisions below would be 0/0 and
    // give NaN.
    if (samples.empty()) return {};
    float squares = 0.0f;
    std::size_t clipped = 0;
    for (float sample : samples) {
        squares += sample * sample;
        if (std::fabs(sample) >= CLIP_LEVEL) ++clipped;
    }
    const float count = static_cast<float>(samples.size());
    // The first value is the root mean square, the second the share of clipped samples from 0 to
    // 1: 50 clipped samples out of 1000 give 0.05, the limit for "clipped_audio".
    return {std::sqrt(squares / count), static_cast<float>(clipped) / count};
}

// The first matching test wins, so the order matters: a distorted take of half a second is
// "clipped_audio", not short, and a quiet take of half a second is short, not quiet. The engine is
// blamed only when the audio itself gives no reason.
std::string_view classify_empty_transcription(std::size_t trimmed_samples, std::string_view mode, float duration_secs,
                                              float rms, float clipped_ratio) {
    // Comparisons with NaN are false, so an unmeasurable take falls through
    // to the engine's kinds.
    if (rms >= 0.5f || clipped_ratio >= 0.05f) return "clipped_audio";
    // Either measure is enough. A three second recording with 0.5 s of audible range keeps at most
    // 0.95 s once the 150 ms and 300 ms margins are added, so it still counts as short.
    if (trimmed_samples < SAMPLE_RATE || duration_secs < 1.0f) return "short_or_no_speech";
    if (rms < 0.015f) return "quiet_audio";
    if (mode == "cloud") return "cloud_backend_empty";
    return "local_backend_empty";
}

// The boost only changes the advice for distorted audio: with a gain above 1 the setting in the
// app is the first thing to lower, otherwise the system input level is. Kinds that are not listed,
// such as the two engine kinds, get the general text.
std::string_view empty_transcription_notice(std::string_view kind, bool boosted) {
    if (kind == "clipped_audio")
        return boosted ? "Your microphone input is distorted \u2014 lower Mic boost in Settings."
                       : "Your microphone input is distorted \u2014 lower the input level in your system sound settings.";
    if (kind == "short_or_no_speech") return "No speech detected \u2014 hold the shortcut until you finish speaking.";
    if (kind == "quiet_audio")
        return "No speech detected \u2014 your microphone sounds very quiet. Check the input device or Mic boost in "
               "Settings.";
    return "No speech recognized \u2014 nothing was typed.";
}

// Returns the report name for a take, or none when a breadcrumb is enough. Clipped audio and empty
// engine answers are reported at any streak length.
std::optional<std::string_view> empty_transcription_report(std::string_view kind, std::uint32_t streak) {
    if (kind == "clipped_audio") return "transcribe_and_inject.empty_transcription.clipped_audio";
    // Quiet and short takes are common and mostly the user's doing; only a
    // long streak of them says something is wrong.
    if (kind == "short_or_no_speech" || kind == "quiet_audio") {
        // Equality, not "at least": the tenth take in the streak is reported, while the eleventh
        // and later ones are not.
        if (streak == 10) return "transcribe_and_inject.empty_transcription.no_speech_streak";
        return std::nullopt;
    }
    if (kind == "cloud_backend_empty") return "transcribe_and_inject.empty_transcription.cloud_engine";
    return "transcribe_and_inject.empty_transcription.local_engine";
}

namespace detail {

// Events are best effort: without an app handle nothing is sent, and a failed send is ignored so
// that it cannot fail the take.
void emit(const ::audio::AppHandlePtr &app, std::string_view event, const nlohmann::ordered_json &payload) {
    if (app) (void)app->emit(event, payload);
}

// JSON has no notation for NaN or infinity, so these become an explicit null.
nlohmann::ordered_json number(float value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

// The steps depend on their order: the length is checked before any work on the samples, gain
// comes before measuring and the search for speech, and trimming comes before padding, which would
// otherwise be at the wrong end of the kept audio.
std::optional<PreparedAudio> prepare_take_audio(std::vector<float> samples, float duration_secs,
                                                std::optional<float> stream_gain, float configured_gain,
                                                const ::audio::AppHandlePtr &app) {
    if (duration_secs < MINIMUM_TAKE_SECS) {
        platform::log::info(TARGET, "Audio too short ({:.2f}s < 0.3s), skipping transcription", duration_secs);
        nlohmann::ordered_json payload;
        payload["reason"] = "too_short";
        payload["duration_secs"] = number(duration_secs);
        payload["message"] = "Recording was too short to transcribe.";
        emit(app, "transcription-skipped", payload);
        return std::nullopt;
    }

    PreparedAudio prepared;
    // The gain of the live stream takes precedence over the configured one, so a setting changed
    // during a streamed take does not alter how that take is treated.
    prepared.input_gain = sanitize_input_gain(stream_gain.value_or(configured_gain));
    // Applied before the signal check, so a boost can make a faint take pass: variance grows with
    // the square of the gain, and 1e-7 at a gain of 4 becomes 1.6e-6, above the audible limit of
    // 1e-6.
    apply_input_gain(samples, prepared.input_gain);
    const AudioLevels levels = measure_levels(samples);
    prepared.rms = levels.rms;
    prepared.clipped_ratio = levels.clipped_ratio;

    const auto range = signal::audible_sample_range(samples, SAMPLE_RATE);
    if (!range) {
        platform::log::info(TARGET, "No sustained microphone signal (RMS: {:.6f}), skipping transcription", levels.rms);
        nlohmann::ordered_json payload;
        payload["reason"] = "too_quiet";
        payload["duration_secs"] = number(duration_secs);
        payload["rms"] = number(levels.rms);
        payload["message"] = "Recording was too quiet to transcribe \u2014 try speaking louder or check your mic level.";
        emit(app, "transcription-skipped", payload);
        return std::nullopt;
    }

    // The live stream has already heard every sample as it was; trimming
    // now would only change what the page reports.
    if (stream_gain) {
        // For a streamed take this is the full length, silence included, so the later test for
        // short speech sees the whole recording.
        prepared.trimmed_samples = samples.size();
        prepared.samples = std::move(samples);
        return prepared;
    }
    samples = signal::trim_silence(std::move(samples), range, SAMPLE_RATE);
    // Counted before the padding; the added 300 ms of zeros would otherwise make a short take look
    // longer when it is classified.
    prepared.trimmed_samples = samples.size();
    prepared.samples = pad_trailing_silence(std::move(samples), SAMPLE_RATE);
    return prepared;
}

void handle_empty_transcript(const EmptyTake &take, const ::audio::AppHandlePtr &app,
                             application::models::EngineSlot &slot, storage::ConfigState &config) {
    // fetch_add returns the value before the addition, so one is added to get this take's own
    // place in the streak.
    const std::uint32_t streak = CONSECUTIVE_EMPTY_TRANSCRIPTIONS.fetch_add(1) + 1;
    // The caller must set take.output and keep it alive for the call; the pointer is dereferenced
    // without a test.
    const ::transcription::TranscriptionOutput &output = *take.output;
    const std::string kind(
        classify_empty_transcription(take.trimmed_samples, output.mode, take.duration_secs, take.rms, take.clipped_ratio));
    const bool boosted = take.input_gain > 1.0f;

    observability::DataPairs data{
        {"audio.duration_secs", number(take.duration_secs)},
        {"audio.rms", number(take.rms)},
        {"audio.clipped_ratio", number(take.clipped_ratio)},
        {"audio.input_gain", number(take.input_gain)},
        {"audio.source_channels", take.source_channels},
        {"audio.trimmed_samples", take.trimmed_samples},
        {"raw_text.len", platform::unicode::scalar_count(take.raw_text)},
        {"dict.enabled", take.dictionary_enabled},
        {"empty.kind", kind},
        {"transcription.backend", output.mode},
        {"empty.streak", streak},
    };
    // These two keys are left out when the engine gave no value, instead of being sent as null.
    if (output.language) data.emplace_back("transcription.language", *output.language);
    if (output.duration_ms) data.emplace_back("transcription.duration_ms", *output.duration_ms);

    // A take that earns no report still leaves a breadcrumb with the same data, so a later report
    // can show the empty takes before it.
    if (const auto report = empty_transcription_report(kind, streak)) {
        observability::capture_ux_failure_throttled_with_tags(
            *report, "transcription", {{"empty.kind", kind}, {"transcription.backend", output.mode}}, data);
    } else {
        observability::breadcrumb("transcription", "transcribe_and_inject.empty_transcription", data);
    }

    // Only the third take in a streak sends the streak event, and it does so in place of the usual
    // notice. The second and the fourth send "transcription-skipped".
    if (streak == 3) {
        const char *mode = "unknown";
        std::optional<std::string> model;
        // Describes the engine in the slot now, which need not be the one that produced this
        // output. An empty slot leaves the mode at "unknown" and the model at null.
        if (const auto engine = clone_transcriber_handle(slot)) {
            mode = engine->is_cloud() ? "cloud" : "local";
            if (!engine->is_cloud()) model = config.snapshot().config.transcription.model;
        }
        platform::log::info(TARGET, "Empty-transcription streak reached {} \u2014 emitting nudge ({}/{})", streak, mode,
                            model ? "Some(" + platform::util::debug_quoted(*model) + ")" : std::string("None"));
        nlohmann::ordered_json payload;
        payload["streak"] = streak;
        payload["mode"] = mode;
        payload["model"] = model ? nlohmann::ordered_json(*model) : nlohmann::ordered_json(nullptr);
        payload["kind"] = kind;
        payload["boosted"] = boosted;
        emit(app, "transcription-empty-streak", payload);
    } else {
        nlohmann::ordered_json payload;
        payload["reason"] = "no_speech";
        payload["kind"] = kind;
        payload["duration_secs"] = number(take.duration_secs);
        payload["message"] = empty_transcription_notice(kind, boosted);
        emit(app, "transcription-skipped", payload);
    }
    platform::log::info(TARGET, "Transcription was empty ({}), nothing to inject", kind);
}

}  // namespace detail

}  // namespace commands::transcription
