// The recogniser's one error type. Every failure of loading or recognition
// ends in one of these; none is an abort.
#pragma once

#include <string>
#include <utility>

namespace voxtrel::error {

class TranscribeError {
public:
    enum class Kind {
        ModelNotFound,  // the text is the path
        Inference,
        Audio,
        Config,
        Io,     // the text is the I/O error's own text
        Other,  // the text is the error's own text
    };

    TranscribeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    static TranscribeError inference(std::string text) { return {Kind::Inference, std::move(text)}; }
    static TranscribeError io(std::string text) { return {Kind::Io, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string &text() const { return text_; }
    // "inference error: …", "model not found: …"; I/O and other errors as they are.
    std::string display() const;

    bool operator==(const TranscribeError &) const = default;

private:
    Kind kind_;
    std::string text_;
};

}  // namespace voxtrel::error
