// The dictation commands: a stopped take (audio closed) becomes text.
// `transcribe_and_inject` takes the take's samples, or the final text of its
// live stream, checks and prepares the audio, runs a copy of the selected
// engine, applies the dictionary, optionally enhances the text and waits for
// its delivery; `transcribe` runs the same road up to the corrected text,
// without checks, events or delivery.
//
// A take without speech ends quietly: a success with an empty final text
// and, except for a key tap, a "transcription-skipped" event (at the third
// empty transcript in a row a "transcription-empty-streak" nudge instead).
// Only real failures are errors. A cancellation or an account change before
// delivery delivers nothing.
#pragma once

#include "application/models.h"
#include "contracts/transcription.h"
#include "auth/account_session.h"
#include "commands/audio.h"
#include "platform/shell/invocation.h"
#include "storage/config_state.h"
#include "transcription/mod.h"
#include "vocabulary/policy.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {
class Shell;
}

namespace application::models {
class ModelSelectionService;
}

namespace commands::transcription {

inline constexpr std::string_view NO_BACKEND =
    "No transcription backend loaded. Please select a model or enable cloud mode.";
inline constexpr std::string_view NO_AUDIO = "No audio recorded";
inline constexpr std::string_view MIC_NO_SAMPLES_REPLY =
    "No audio reached Quillory from your microphone. See banner for next steps.";
inline constexpr std::string_view MIC_NO_SAMPLES_BANNER =
    "No audio reached Quillory from your microphone. Try recording again \u2014 Quillory will reconnect your mic "
    "automatically. If it keeps failing, check your distro's mic permission settings or quit other apps using the "
    "mic.";
inline constexpr std::string_view DELIVERY_TASK_FAILED = "Text delivery task failed";
// Told (as an "injection-notice") when a take held past its 2-minute limit
// was stopped there: only its first two minutes are transcribed.
inline constexpr std::string_view RECORDING_CUT_NOTICE =
    "Recording reached the 2-minute limit and was stopped there; the first 2 minutes are being transcribed.";
inline constexpr std::string_view CLOUD_MODEL_LABEL = "MAI-Transcribe 2 (OpenRouter)";

// ---- A failed cloud take's audio ------------------------------------------------

// The last take the cloud refused or could not be reached for, kept so it
// can be sent again instead of being lost: one take at most, in memory only
// (never on disk), replaced by the next such take. A take that was
// cancelled, or whose account changed, is not kept.
struct FailedTake {
    std::string id;
    std::string account_id;      // the account it was recorded for
    std::vector<float> samples;  // as prepared for the engine: 16 kHz mono
    std::string error;           // what the take failed with
};
std::shared_ptr<const FailedTake> last_failed_take();

// ---- Take audio checks and empty results ---------------------------------------

inline constexpr std::uint32_t SAMPLE_RATE = 16000;
inline constexpr float MINIMUM_TAKE_SECS = 0.3f;

// Empty transcripts in a row; a non-empty final text sets it back to 0.
extern std::atomic<std::uint32_t> CONSECUTIVE_EMPTY_TRANSCRIPTIONS;

// Not finite or not above 0: 1; else held to 1..12.
float sanitize_input_gain(float gain);
// Leaves the samples untouched within single-precision epsilon of 1;
// otherwise scales each and holds it to -1..1.
void apply_input_gain(std::vector<float> &samples, float gain);

struct AudioLevels {
    float rms = 0.0f;
    float clipped_ratio = 0.0f;
};
AudioLevels measure_levels(std::span<const float> samples);

// "clipped_audio", "short_or_no_speech", "quiet_audio",
// "cloud_backend_empty" or "local_backend_empty".
std::string_view classify_empty_transcription(std::size_t trimmed_samples, std::string_view mode, float duration_secs,
                                              float rms, float clipped_ratio);
std::string_view empty_transcription_notice(std::string_view kind, bool boosted);
std::optional<std::string_view> empty_transcription_report(std::string_view kind, std::uint32_t streak);

// ---- The commands ------------------------------------------------------------------

// The reply of `transcribe_and_inject`.
struct TranscriptionResult {
    std::string raw_text;
    std::string final_text;
    std::uint64_t transcription_ms = 0;
    std::string model;
    bool operator==(const TranscriptionResult &) const = default;
};
nlohmann::ordered_json to_json(const TranscriptionResult &result);

// What the commands work with besides the take id.
struct DictationContext {
    ::audio::AppHandlePtr app;               // events and microphone recovery; may be null
    platform::shell::Shell *shell = nullptr;  // delivery; null in tests
    commands::audio::ManagedCapturePtr capture;
    std::shared_ptr<application::models::EngineSlot> engine;
    std::shared_ptr<storage::ConfigState> config;
    std::shared_ptr<auth::SharedAuthService> auth;
    std::string api_base_url;  // the enhancement's
};

asio::awaitable<std::expected<TranscriptionResult, std::string>> transcribe_and_inject(std::string id,
                                                                                       DictationContext context);
asio::awaitable<std::expected<std::string, std::string>> transcribe(std::string id, DictationContext context);

// Returns once no push-to-talk release tail is recording, or after 1 s.
asio::awaitable<void> wait_for_release_tail();

// A copy of the selected engine, taken with the slot locked only for the
// copy (a poisoned slot is read all the same); none when no engine is
// loaded.
std::optional<::transcription::TranscriberKind> clone_transcriber_handle(application::models::EngineSlot &slot);

// Up to 100 recognition hints of the take's dictionary when its recognition
// or its cloud hints are on; none without a dictionary.
std::vector<std::string> dictionary_hint_candidates(const std::shared_ptr<const vocabulary::FrozenVocabulary> &frozen);

// ---- IPC bindings --------------------------------------------------------------------

platform::shell::CommandResult transcribe_and_inject_command(platform::shell::Invocation &call);
platform::shell::CommandResult transcribe_command(platform::shell::Invocation &call);

// ---- The model and transcription commands ---------------------------------------------

platform::shell::CommandResult select_transcription_target(platform::shell::Invocation &call);
platform::shell::CommandResult get_transcription_snapshot(platform::shell::Invocation &call);
platform::shell::CommandResult get_model_operation(platform::shell::Invocation &call);
platform::shell::CommandResult cancel_model_operation(platform::shell::Invocation &call);
platform::shell::CommandResult get_models(platform::shell::Invocation &call);
platform::shell::CommandResult delete_model(platform::shell::Invocation &call);
platform::shell::CommandResult download_model(platform::shell::Invocation &call);
platform::shell::CommandResult load_model(platform::shell::Invocation &call);
platform::shell::CommandResult set_transcription_mode(platform::shell::Invocation &call);
platform::shell::CommandResult set_cloud_language(platform::shell::Invocation &call);
platform::shell::CommandResult get_transcription_mode(platform::shell::Invocation &call);
platform::shell::CommandResult any_model_downloaded(platform::shell::Invocation &call);
platform::shell::CommandResult is_model_loaded(platform::shell::Invocation &call);
platform::shell::CommandResult set_cloud_provider(platform::shell::Invocation &call);
platform::shell::CommandResult get_cloud_provider(platform::shell::Invocation &call);

}  // namespace commands::transcription
