/*
 * Loads a speech model from a folder and runs recognitions on it, one at a time. The engine value
 * that create returns shares its model and lock with its copies. transcribe runs under that lock
 * and returns the recogniser's own result; transcribe_blocking makes the same call from a pool job
 * and returns cleaned text. A poisoned lock makes transcribe fail before it touches the model.
 */
#include "transcription/parakeet.h"

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/unicode/text.h"
#include "platform/util/text.h"
#include "transcription/mod_cleanup.h"

#include <stdexcept>

namespace transcription::parakeet {
namespace {

constexpr std::string_view TARGET = "quillory_desktop_lib::transcription::parakeet";

}  // namespace

std::expected<ParakeetTranscriber, std::string> ParakeetTranscriber::create(const std::filesystem::path &folder,
                                                                            ParakeetVariant variant) {
    const std::string quoted = platform::util::debug_quoted(folder.string());
    platform::log::info(TARGET, "Loading Parakeet model from: {}", quoted);
    std::error_code error;
    // With the error_code overload a failed lookup throws nothing: it yields false and ends in the
    // same message as a missing folder.
    if (!std::filesystem::is_directory(folder, error)) return std::unexpected("Model directory not found: " + quoted);
    auto model = voxtrel::onnx::parakeet::ParakeetModel::load(folder, voxtrel::onnx::session::Quantization::Int8);
    if (!model) return std::unexpected("Failed to load Parakeet model: " + model.error().display());
    platform::log::info(TARGET, "Parakeet model loaded successfully");
    return ParakeetTranscriber(std::make_shared<Shared>(std::move(*model)), variant);
}

std::expected<voxtrel::TranscriptionResult, std::string> ParakeetTranscriber::transcribe(
    std::span<const float> samples) const {
    // Held until the function returns, so copies of the engine queue here instead of entering the
    // shared model together.
    auto guard = shared_->lock.lock();
    if (guard.poisoned()) {
        return std::unexpected(std::string("Failed to lock Parakeet model: poisoned lock: another task failed inside"));
    }
    auto result = shared_->model.transcribe_with(samples, voxtrel::TranscribeOptions{});
    if (!result) return std::unexpected("Transcription failed: " + result.error().display());
    return std::move(*result);
}

asio::awaitable<std::expected<std::string, std::string>> ParakeetTranscriber::transcribe_blocking(
    std::vector<float> samples) const {
    if (samples.empty()) co_return std::string();
    // Read before the samples are moved into the job, for the log line; 24,000 samples give 1.5 s.
    const std::size_t count = samples.size();
    platform::log::info(TARGET, "Transcribing {} samples ({}s of audio) with Parakeet", count,
                        static_cast<float>(count) / 16000.0f);
    // The job captures a copy of the engine, not `this`, so the model outlives the caller's engine
    // value if that goes first.
    auto job = [engine = *this, samples = std::move(samples)]() mutable {
        auto result = engine.transcribe(samples);
        // The job, not the waiting task, frees what it owns.
        std::vector<float>().swap(samples);
        engine.shared_.reset();
        return result;
    };
    auto finished = co_await platform::runtime::run_blocking(platform::runtime::process_runtime(), std::move(job));
    // Two layers of failure: the outer one means the job itself died, the inner one carries the
    // message transcribe returned.
    if (!finished) co_return std::unexpected("Parakeet blocking task panicked: " + finished.error());
    if (!*finished) co_return std::unexpected(std::move(finished->error()));
    std::string text = clean_transcript((*finished)->text);
    platform::log::debug(TARGET, "Transcription result: {} chars", platform::unicode::scalar_count(text));
    co_return text;
}

void ParakeetTranscriber::poison_for_testing() const {
    try {
        auto guard = shared_->lock.lock();
        // Unwinding destroys the guard while the exception is in flight, which is what poisons the
        // lock; the catch keeps the exception from the caller.
        throw std::runtime_error("job died inside the model lock");
    } catch (const std::runtime_error &) {
    }
}

}  // namespace transcription::parakeet
