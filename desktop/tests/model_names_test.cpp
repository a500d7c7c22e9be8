#include "transcription/models.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using transcription::models::LocalModel;
using transcription::models::WhisperModel;

const LocalModel kTurbo = LocalModel::whisper(WhisperModel::LargeV3Turbo);
const LocalModel kDistil = LocalModel::whisper(WhisperModel::DistilLargeV35);
const LocalModel kLarge = LocalModel::whisper(WhisperModel::LargeV3);

struct NameCase {
    std::string name;
    std::optional<LocalModel> current;
    std::optional<LocalModel> retired_replacement;
};

TEST(ModelNames, ParseCurrentAndRetiredNames) {
    const NameCase cases[] = {
        {"turbo", kTurbo, std::nullopt},
        {"LARGE-V3-TURBO-Q5_0", kTurbo, std::nullopt},
        {"distillargev35", kDistil, std::nullopt},
        {"Large-V3", kLarge, std::nullopt},
        {"largev3", kLarge, std::nullopt},
        {"Parakeet", LocalModel::parakeet_v3(), std::nullopt},
        {"parakeet-tdt-0.6b-v3", LocalModel::parakeet_v3(), std::nullopt},
        {"parakeet-unified-en-0.6b", LocalModel::parakeet_unified(), std::nullopt},
        {"NEMOTRON-streaming-en", LocalModel::nemotron(), std::nullopt},
        // Retired names are not model names, only migrations.
        {"medium.en", std::nullopt, LocalModel::parakeet_v3()},
        {"TinyEn", std::nullopt, LocalModel::parakeet_v3()},
        {"distil-large-v3", std::nullopt, kDistil},
        {"distil", std::nullopt, kDistil},
        // Close but wrong: blanks are not trimmed, underscores are not hyphens.
        {" parakeet", std::nullopt, std::nullopt},
        {"large-v3 ", std::nullopt, std::nullopt},
        {"parakeet_v3", std::nullopt, std::nullopt},
        {"parakeet-unified", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        // Lower-casing is full Unicode: the Kelvin sign (U+212A) lowers to "k".
        {"para\xE2\x84\xAA" "eet", LocalModel::parakeet_v3(), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LocalModel::from_name(c.name), c.current);
        EXPECT_EQ(LocalModel::replacement_for_retired(c.name), c.retired_replacement);
    }
}

TEST(ModelNames, ConfigNamesParseBackAndValuesFollowCatalogueBytes) {
    const LocalModel all[] = {kTurbo, kDistil, kLarge, LocalModel::parakeet_v3(),
                              LocalModel::parakeet_unified(), LocalModel::nemotron()};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(all[i].config_name());
        EXPECT_EQ(all[i].value(), i);
        EXPECT_EQ(LocalModel::from_name(all[i].config_name()), all[i]);
        EXPECT_FALSE(all[i].display_name().empty());
    }
    EXPECT_EQ(LocalModel::nemotron().display_name(), "Nemotron Streaming (English, Experimental)");
}

}  // namespace
