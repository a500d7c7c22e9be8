#include "transcription/parakeet.h"

#include "platform/log/log.h"
#include "platform/util/text.h"

namespace transcription::parakeet {
namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::transcription::parakeet";

}  // namespace

std::expected<ParakeetTranscriber, std::string> ParakeetTranscriber::create(const std::filesystem::path &folder,
                                                                            ParakeetVariant variant) {
    const std::string quoted = platform::util::debug_quoted(folder.string());
    platform::log::info(TARGET, "Loading Parakeet model from: {}", quoted);
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return std::unexpected("Model directory not found: " + quoted);
    auto model = voxtrel::onnx::parakeet::ParakeetModel::load(folder, voxtrel::onnx::session::Quantization::Int8);
    if (!model) return std::unexpected("Failed to load Parakeet model: " + model.error().display());
    platform::log::info(TARGET, "Parakeet model loaded successfully");
    return ParakeetTranscriber(std::make_shared<Shared>(std::move(*model)), variant);
}

std::expected<voxtrel::TranscriptionResult, std::string> ParakeetTranscriber::transcribe(
    std::span<const float> samples) const {
    auto guard = shared_->lock.lock();
    if (guard.poisoned()) {
        return std::unexpected(std::string("Failed to lock Parakeet model: poisoned lock: another task failed inside"));
    }
    auto result = shared_->model.transcribe_with(samples, voxtrel::TranscribeOptions{});
    if (!result) return std::unexpected("Transcription failed: " + result.error().display());
    return std::move(*result);
}

}  // namespace transcription::parakeet
