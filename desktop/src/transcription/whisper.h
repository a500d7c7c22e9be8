// The local engine for Whisper models, on whisper.cpp.
//
// The model is loaded once into a context shared by every copy of the engine
// value and freed with the last one. Each transcription holds the context's
// lock from start to end and works in a whisper.cpp state of its own, freed
// before it returns, so takes run one after the other and nothing decoded in
// one take reaches the next.
#pragma once

#include "platform/runtime/sync.h"

#include <asio/awaitable.hpp>
#include <whisper.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace transcription::whisper {

// The loaded model.
class WhisperContext {
public:
    explicit WhisperContext(whisper_context *context) : context_(context) {}
    ~WhisperContext();
    WhisperContext(const WhisperContext &) = delete;
    WhisperContext &operator=(const WhisperContext &) = delete;

    // Held for a whole transcription.
    platform::runtime::PoisonableMutex<> &lock() { return lock_; }
    whisper_context *get() const { return context_; }

private:
    platform::runtime::PoisonableMutex<> lock_;
    whisper_context *context_;
};
using SharedContext = std::shared_ptr<WhisperContext>;

// "en" for an English-only model: a file name holding ".en", or the
// distilled model (English-only without saying so in its name).
std::optional<std::string> language_for_model(const std::filesystem::path &model);

// CPU only, no flash attention, no DTW timestamps.
whisper_context_params context_params();

// The full-transcription parameters of one take. `language` and
// `initial_prompt` may be null; they must outlive the transcription.
whisper_full_params full_params(const char *language, bool translate, const char *initial_prompt, int n_threads);

// Physical cores, not hardware threads: whisper.cpp gains nothing from a
// core's second thread and loses to the contention.
int physical_core_count();

class WhisperTranscriber {
public:
    // Loads the model file; an error text when it is missing or unreadable.
    static std::expected<WhisperTranscriber, std::string> create(const std::filesystem::path &model);

    // One full transcription, cleaned (transcription::clean_transcript).
    // The hints become the initial prompt (transcription::hints::whisper_prompt).
    // No samples: "" at once, without the lock.
    static std::expected<std::string, std::string> transcribe_inner(const SharedContext &context,
                                                                    const std::optional<std::string> &language,
                                                                    bool translate, std::span<const float> samples,
                                                                    std::span<const std::string> hints);

    std::expected<std::string, std::string> transcribe(std::span<const float> samples,
                                                       std::span<const std::string> hints = {}) const {
        return transcribe_inner(context_, language_, translate_, samples, hints);
    }

    // One take as a job on the blocking pool, which owns a copy of the
    // engine, the samples and the hints until it ends. A job that dies
    // fails with "Whisper worker failed".
    asio::awaitable<std::expected<std::string, std::string>> transcribe_with_vocabulary(
        std::vector<float> samples, std::vector<std::string> hints) const;
    // The same job without hints; a job that dies fails with
    // "Whisper blocking task panicked: " + its error.
    asio::awaitable<std::expected<std::string, std::string>> transcribe_blocking(std::vector<float> samples) const;

    const std::optional<std::string> &language() const { return language_; }
    bool translate() const { return translate_; }
    const SharedContext &context() const { return context_; }

private:
    WhisperTranscriber(SharedContext context, std::optional<std::string> language)
        : context_(std::move(context)), language_(std::move(language)) {}
    SharedContext context_;
    std::optional<std::string> language_;
    bool translate_ = false;
};

}  // namespace transcription::whisper
