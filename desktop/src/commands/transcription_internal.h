// What the files of commands::transcription share among themselves: the
// audio checks before the engine and the handling of an empty transcript.
#pragma once

#include "commands/transcription.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands::transcription::detail {

inline constexpr std::string_view TARGET = "quillory_desktop_lib::commands::transcription";

// A take's audio once checked, gained, trimmed and padded.
struct PreparedAudio {
    std::vector<float> samples;
    float input_gain = 1.0f;
    float rms = 0.0f;
    float clipped_ratio = 0.0f;
    std::size_t trimmed_samples = 0;
};

// None when the take is skipped (too short or without audible signal); its
// "transcription-skipped" event has then been sent. `stream_gain` is the
// live stream's gain for a streamed take, whose samples stay untrimmed.
std::optional<PreparedAudio> prepare_take_audio(std::vector<float> samples, float duration_secs,
                                                std::optional<float> stream_gain, float configured_gain,
                                                const ::audio::AppHandlePtr &app);

// The facts of a take whose final text came out empty.
struct EmptyTake {
    float duration_secs = 0.0f;
    float rms = 0.0f;
    float clipped_ratio = 0.0f;
    float input_gain = 1.0f;
    std::uint16_t source_channels = 0;
    std::size_t trimmed_samples = 0;
    std::string raw_text;
    bool dictionary_enabled = false;
    const ::transcription::TranscriptionOutput *output = nullptr;
};

// Counts the streak, reports the take and tells the page why nothing was
// typed.
void handle_empty_transcript(const EmptyTake &take, const ::audio::AppHandlePtr &app,
                             application::models::EngineSlot &slot, storage::ConfigState &config);

void emit(const ::audio::AppHandlePtr &app, std::string_view event, const nlohmann::ordered_json &payload);

// A JSON number, or null when the value is not finite.
nlohmann::ordered_json number(float value);

}  // namespace commands::transcription::detail
