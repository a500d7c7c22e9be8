// A Parakeet transducer bundle on ONNX Runtime: loading the three networks
// and the vocabulary, and greedy recognition of one take.
//
// The model is immutable once loaded; one caller uses it at a time (the
// engine holds its mutex for the whole call) and nothing of a call stays
// behind for the next.
#pragma once

#include "voxtrel/error.h"
#include "voxtrel/onnx/array.h"
#include "voxtrel/onnx/session.h"
#include "voxtrel/transcription.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace voxtrel::onnx::parakeet {

using error::TranscribeError;

// One utterance of a batch: the text, and each emitted token with its time.
struct TimestampedResult {
    std::string text;
    std::vector<float> timestamps;  // seconds, one per token
    std::vector<std::string> tokens;
};

struct Token {
    std::string text;
    float start = 0.0f;
    float end = 0.0f;
    bool is_blank_text = false;  // empty or white space only
};

struct Word {
    std::string text;
    float start = 0.0f;
    float end = 0.0f;
    std::vector<Token> tokens;
};

class ParakeetModel {
public:
    static std::expected<ParakeetModel, TranscribeError> load(const std::filesystem::path &folder,
                                                             session::Quantization quantization);

    // Adds 0.25 s of leading silence, recognises, and shifts the segments
    // back by it (never below 0).
    std::expected<TranscriptionResult, TranscribeError> transcribe_with(std::span<const float> samples,
                                                                       const TranscribeOptions &options) const;
    std::expected<TranscriptionResult, TranscribeError> infer(std::span<const float> samples,
                                                             TimestampGranularity granularity) const;
    // `waveforms` is batch × samples, `lengths` the samples of each item.
    std::expected<std::vector<TimestampedResult>, TranscribeError> recognize_batch(
        const Array<float> &waveforms, const Array<std::int64_t> &lengths) const;

    const std::vector<std::string> &vocab() const { return vocab_; }
    std::int32_t blank_id() const { return blank_id_; }

private:
    ParakeetModel(session::Session encoder, session::Session decoder_joint, session::Session preprocessor,
                  std::vector<std::string> vocab, std::int32_t blank_id);

    std::expected<std::vector<std::int32_t>, TranscribeError> decode_greedy(
        const float *encoded, std::int64_t dimension, std::int64_t frames, std::int64_t length,
        std::vector<std::int64_t> &frame_of_token) const;

    session::Session encoder_;
    session::Session decoder_joint_;
    session::Session preprocessor_;
    std::vector<std::string> vocab_;
    std::uint32_t vocab_size_;
    std::int32_t blank_id_;
};

// Token texts joined into text: concatenated, then the space rule
// \A\s|\s\B|(\s)\b (Unicode-aware): a leading blank goes, a blank not before
// a word goes, a blank before a word stays one blank.
std::string join_token_texts(std::span<const std::string> texts);

// The texts of `ids`; ids outside the vocabulary are left out.
std::vector<std::string> token_texts(std::span<const std::int32_t> ids, const std::vector<std::string> &vocab);

std::vector<Word> group_tokens_into_words(std::span<const Token> tokens);
Word create_word_from_tokens(std::span<const Token> tokens);

}  // namespace voxtrel::onnx::parakeet
