#include "transcription/models.h"

#include "platform/unicode/case.h"

#include <array>
#include <utility>

namespace transcription::models {

namespace {

template <typename T, std::size_t N>
std::optional<T> lookup(const std::array<std::pair<std::string_view, T>, N> &names,
                        std::string_view name) {
    const std::string lowered = platform::unicode::to_lower(name);
    for (const auto &[accepted, value] : names)
        if (lowered == accepted) return value;
    return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, WhisperModel>, 8> kWhisperNames{{
    {"turbo", WhisperModel::LargeV3Turbo},
    {"large-v3-turbo", WhisperModel::LargeV3Turbo},
    {"large-v3-turbo-q5_0", WhisperModel::LargeV3Turbo},
    {"distil-large-v3.5", WhisperModel::DistilLargeV35},
    {"distillargev35", WhisperModel::DistilLargeV35},
    {"large", WhisperModel::LargeV3},
    {"largev3", WhisperModel::LargeV3},
    {"large-v3", WhisperModel::LargeV3},
}};

constexpr std::array<std::pair<std::string_view, LocalModel>, 7> kOtherNames{{
    {"parakeet", LocalModel::parakeet_v3()},
    {"parakeetv3", LocalModel::parakeet_v3()},
    {"parakeet-v3", LocalModel::parakeet_v3()},
    {"parakeet-tdt-0.6b-v3", LocalModel::parakeet_v3()},
    {"parakeet-unified-en", LocalModel::parakeet_unified()},
    {"parakeet-unified-en-0.6b", LocalModel::parakeet_unified()},
    {"nemotron-streaming-en", LocalModel::nemotron()},
}};

// Whisper sizes the program no longer ships go to Parakeet V3; the first
// distilled Whisper goes to its successor.
constexpr LocalModel kParakeet = LocalModel::parakeet_v3();
constexpr LocalModel kDistil = LocalModel::whisper(WhisperModel::DistilLargeV35);
constexpr std::array<std::pair<std::string_view, LocalModel>, 15> kRetiredNames{{
    {"tiny", kParakeet},     {"base", kParakeet},     {"small", kParakeet},
    {"medium", kParakeet},   {"tiny.en", kParakeet},  {"base.en", kParakeet},
    {"small.en", kParakeet}, {"medium.en", kParakeet}, {"tinyen", kParakeet},
    {"baseen", kParakeet},   {"smallen", kParakeet},  {"mediumen", kParakeet},
    {"distil", kDistil},     {"distil-large-v3", kDistil}, {"distillargev3", kDistil},
}};

}  // namespace

std::optional<WhisperModel> whisper_model_from_name(std::string_view name) {
    return lookup(kWhisperNames, name);
}

std::uint8_t LocalModel::value() const {
    switch (kind_) {
        case Kind::Whisper: return static_cast<std::uint8_t>(whisper_);
        case Kind::ParakeetV3: return 3;
        case Kind::ParakeetUnified: return 4;
        case Kind::Nemotron: return 5;
    }
    return 0;
}

std::string LocalModel::config_name() const {
    switch (kind_) {
        case Kind::Whisper:
            switch (whisper_) {
                case WhisperModel::LargeV3Turbo: return "large-v3-turbo";
                case WhisperModel::DistilLargeV35: return "distil-large-v3.5";
                case WhisperModel::LargeV3: return "large-v3";
            }
            break;
        case Kind::ParakeetV3: return "parakeet-v3";
        case Kind::ParakeetUnified: return "parakeet-unified-en";
        case Kind::Nemotron: return "nemotron-streaming-en";
    }
    return {};
}

std::string_view LocalModel::display_name() const {
    switch (kind_) {
        case Kind::Whisper:
            switch (whisper_) {
                case WhisperModel::LargeV3Turbo: return "Whisper Large v3 Turbo (Q5)";
                case WhisperModel::DistilLargeV35: return "Distil Large v3.5 (English)";
                case WhisperModel::LargeV3: return "Whisper Large v3";
            }
            break;
        case Kind::ParakeetV3: return "Parakeet V3 (Multilingual)";
        case Kind::ParakeetUnified: return "Parakeet Unified (English)";
        case Kind::Nemotron: return "Nemotron Streaming (English, Experimental)";
    }
    return {};
}

std::optional<LocalModel> LocalModel::from_name(std::string_view name) {
    if (auto whisper_model = whisper_model_from_name(name)) return whisper(*whisper_model);
    return lookup(kOtherNames, name);
}

std::optional<LocalModel> LocalModel::replacement_for_retired(std::string_view name) {
    return lookup(kRetiredNames, name);
}

}  // namespace transcription::models
