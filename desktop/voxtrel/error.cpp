/*
 * Builds the message of an error for display, putting a prefix before the text for the kinds that
 * need one.
 */
#include "voxtrel/error.h"

namespace voxtrel::error {

std::string TranscribeError::display() const {
    switch (kind_) {
    case Kind::ModelNotFound: return "model not found: " + text_;
    case Kind::Inference: return "inference error: " + text_;
    case Kind::Audio: return "audio error: " + text_;
    case Kind::Config: return "config error: " + text_;
    case Kind::Io:
    case Kind::Other: return text_;
    }
    return text_;
}

}  // namespace voxtrel::error
