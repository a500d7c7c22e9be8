// The local engine for Parakeet models, on the voxtrel recogniser.
//
// One loaded model is shared by every copy of the engine value and released
// with the last one; a recognition holds the model's lock for the whole take.
#pragma once

#include "platform/runtime/sync.h"
#include "voxtrel/onnx/parakeet.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace transcription::parakeet {

// Both variants load the same files; the variant names the catalogue entry.
enum class ParakeetVariant { V3, Unified };

class ParakeetTranscriber {
public:
    static std::expected<ParakeetTranscriber, std::string> create(const std::filesystem::path &folder,
                                                                  ParakeetVariant variant);

    // One recognition under the model's lock: the result, or
    // "Transcription failed: " + the recogniser's error.
    std::expected<voxtrel::TranscriptionResult, std::string> transcribe(std::span<const float> samples) const;

    // One take as a job on the blocking pool, which owns a reference to the
    // model and the samples until it ends; the cleaned text. No samples: ""
    // at once, without a job. A job that dies fails with
    // "Parakeet blocking task panicked: " + its error.
    asio::awaitable<std::expected<std::string, std::string>> transcribe_blocking(std::vector<float> samples) const;

    ParakeetVariant variant() const { return variant_; }

    // Leaves the model's lock poisoned, as a job that died inside it would
    // (tests).
    void poison_for_testing() const;

private:
    struct Shared {
        explicit Shared(voxtrel::onnx::parakeet::ParakeetModel loaded) : model(std::move(loaded)) {}
        platform::runtime::PoisonableMutex<> lock;
        voxtrel::onnx::parakeet::ParakeetModel model;
    };
    ParakeetTranscriber(std::shared_ptr<Shared> shared, ParakeetVariant variant)
        : shared_(std::move(shared)), variant_(variant) {}
    std::shared_ptr<Shared> shared_;
    ParakeetVariant variant_;
};

}  // namespace transcription::parakeet
