#include "transcription/models.h"

#include "model_hub.h"
#include "platform/unicode/case.h"
#include "transcription/models_seams.h"

#include "contracts/transcription.h"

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

// ---------------------------------------------------------------------------
// Catalogue

namespace {

Catalogue make_builtin_catalogue() {
    const std::string whisper_repo(hub::WHISPER_REPOSITORY);
    const std::string v3_repo(hub::PARAKEET_V3_REPOSITORY);
    const std::string unified_repo(hub::PARAKEET_UNIFIED_REPOSITORY);
    const std::string tokens_repo(hub::PARAKEET_UNIFIED_TOKENS_REPOSITORY);
    const std::string whisper_rev = "5359861c739e955e79d9a303bcbc70fb988958b1";
    const std::string v3_rev = "8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce";
    const std::string unified_rev = "7a16ff98b72e5b0beba6f182a5357c704d977b15";
    // The Unified bundle's feature extractor is the V3 bundle's file.
    const ModelFile nemo128{"nemo128.onnx", "nemo128.onnx", v3_repo, v3_rev,
                            "a9fde1486ebfcc08f328d75ad4610c67835fea58c73ba57e3209a6f6cf019e9f", 139'764};

    Catalogue c;
    c.models[LocalModel::whisper(WhisperModel::LargeV3Turbo).value()] = {
        "",
        {{"ggml-large-v3-turbo-q5_0.bin", "ggml-large-v3-turbo-q5_0.bin", whisper_repo, whisper_rev,
          "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", 574'041'195}}};
    c.models[LocalModel::whisper(WhisperModel::DistilLargeV35).value()] = {
        "",
        {{"ggml-distil-large-v3.5.bin", "ggml-model.bin", "distil-whisper/distil-large-v3.5-ggml",
          "960ecb5c2ecfba3ebb9ebe485c1032ec266cf436",
          "ec2498919b498c5f6b00041adb45650124b3cd9f26f545fffa8f5d11c28dcf26", 1'519'521'155}}};
    c.models[LocalModel::whisper(WhisperModel::LargeV3).value()] = {
        "",
        {{"ggml-large-v3.bin", "ggml-large-v3.bin", whisper_repo, whisper_rev,
          "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2", 3'095'033'483}}};
    c.models[LocalModel::parakeet_v3().value()] = {
        "parakeet-tdt-0.6b-v3-int8",
        {{"encoder-model.int8.onnx", "encoder-model.int8.onnx", v3_repo, v3_rev,
          "6139d2fa7e1b086097b277c7149725edbab89cc7c7ae64b23c741be4055aff09", 652'183'999},
         {"decoder_joint-model.int8.onnx", "decoder_joint-model.int8.onnx", v3_repo, v3_rev,
          "eea7483ee3d1a30375daedc8ed83e3960c91b098812127a0d99d1c8977667a70", 18'202'004},
         nemo128,
         {"vocab.txt", "vocab.txt", v3_repo, v3_rev,
          "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d", 93'939}}};
    c.models[LocalModel::parakeet_unified().value()] = {
        "parakeet-unified-en-0.6b-int8",
        {{"encoder-model.int8.onnx", "onnx_int8/encoder.int8.onnx", unified_repo, unified_rev,
          "8c430baee5a815b4ceee861f5f51b5b44db5836623ab2bfe9d0386e57b3f25ab", 654'040'125},
         {"decoder_joint-model.int8.onnx", "onnx_int8/decoder_joint.int8.onnx", unified_repo, unified_rev,
          "26a9f0ffb682cf2a712ac86e2e11b6da932f9860f70dc996841cba6392010b55", 8'995'073},
         nemo128,
         {"vocab.txt", "tokens.txt", tokens_repo, "8c3a10fb13408c7a7054f6898958bf1c64a8d6c7",
          "dc0b4584ab2e4ddbf888425c076c61b736e7356a015250db7d307e6f1a8188ff", 8'952}}};
    c.models[LocalModel::nemotron().value()] = {
        "",
        {{"nemotron-speech-streaming-en-0.6b.q8_0.gguf", "nemotron-speech-streaming-en-0.6b.q8_0.gguf",
          "nvidia/nemotron-speech-streaming-en-0.6b", "ebe59e5a817142986528bbbee5dba8db7b38ed50",
          "d9a01898d2a611c8764e23a1c2f45e70bbd5a425dc4de93692ac951dd603812d", 699'872'960}}};
    return c;
}

}  // namespace

const Catalogue &builtin_catalogue() {
    static const Catalogue catalogue = make_builtin_catalogue();
    return catalogue;
}

const ModelFiles &files_of(const Catalogue &catalogue, LocalModel model) { return catalogue.models[model.value()]; }

const std::array<LocalModel, 6> &catalogue_order() {
    static constexpr std::array<LocalModel, 6> order{
        LocalModel::parakeet_v3(),
        LocalModel::parakeet_unified(),
        LocalModel::whisper(WhisperModel::LargeV3Turbo),
        LocalModel::whisper(WhisperModel::DistilLargeV35),
        LocalModel::whisper(WhisperModel::LargeV3),
        LocalModel::nemotron(),
    };
    return order;
}

bool is_bundle(LocalModel model) {
    return model.kind() == LocalModel::Kind::ParakeetV3 || model.kind() == LocalModel::Kind::ParakeetUnified;
}

std::uint64_t total_size(LocalModel model) {
    const auto catalogue = current_catalogue();
    std::uint64_t total = 0;
    for (const auto &file : files_of(*catalogue, model).files) total += file.size;
    return total;
}

std::vector<quillory_contracts::ModelCatalogEntry> legacy_model_list(const ModelManager *manager) {
    std::vector<quillory_contracts::ModelCatalogEntry> list;
    for (const LocalModel model : catalogue_order()) {
        list.push_back({model.config_name(), std::string(model.display_name()),
                        static_cast<double>(total_size(model) / 1'000'000),
                        manager != nullptr && manager->is_present_local(model)});
    }
    return list;
}

std::string hub_url(const ModelFile &file) {
    return seams::hub_base_url() + file.repository + "/resolve/" + file.revision + "/" + file.remote_name;
}

}  // namespace transcription::models
