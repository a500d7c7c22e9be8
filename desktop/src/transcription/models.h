#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace transcription::models {

enum class WhisperModel : std::uint8_t {
    LargeV3Turbo,
    DistilLargeV35,
    LargeV3,
};

// One of the six local speech models, in catalogue order of its byte value:
// the three Whisper models (0 to 2), then Parakeet V3, Parakeet Unified and
// Nemotron. A plain copyable value.
class LocalModel {
public:
    enum class Kind : std::uint8_t { Whisper, ParakeetV3, ParakeetUnified, Nemotron };

    static constexpr LocalModel whisper(WhisperModel model) { return LocalModel(Kind::Whisper, model); }
    static constexpr LocalModel parakeet_v3() { return LocalModel(Kind::ParakeetV3); }
    static constexpr LocalModel parakeet_unified() { return LocalModel(Kind::ParakeetUnified); }
    static constexpr LocalModel nemotron() { return LocalModel(Kind::Nemotron); }

    Kind kind() const { return kind_; }
    // Only meaningful for Kind::Whisper.
    WhisperModel whisper_model() const { return whisper_; }
    // The byte value: catalogue position of the enumeration (0 to 5).
    std::uint8_t value() const;

    std::string config_name() const;
    std::string_view display_name() const;

    // Accepts the current names of every model in any letter case; nothing
    // is trimmed, so a name with surrounding blanks is not a model.
    static std::optional<LocalModel> from_name(std::string_view name);
    // The model that replaced a retired one, for names from_name refuses.
    static std::optional<LocalModel> replacement_for_retired(std::string_view name);

    friend bool operator==(const LocalModel &, const LocalModel &) = default;

private:
    constexpr explicit LocalModel(Kind kind, WhisperModel whisper = WhisperModel::LargeV3Turbo)
        : kind_(kind), whisper_(whisper) {}

    Kind kind_;
    WhisperModel whisper_;
};

// The Whisper model a name gives, in any letter case.
std::optional<WhisperModel> whisper_model_from_name(std::string_view name);

}  // namespace transcription::models
