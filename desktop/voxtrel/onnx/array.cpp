/*
 * Gives shape errors their names and texts, and counts the elements of a shape before storage is
 * sized from it.
 */
#include "voxtrel/onnx/array.h"

#include <string>

namespace voxtrel::onnx {

std::string_view ShapeError::kind_name() const {
    switch (kind) {
    case Kind::IncompatibleShape: return "IncompatibleShape";
    case Kind::IncompatibleLayout: return "IncompatibleLayout";
    case Kind::RangeLimited: return "RangeLimited";
    case Kind::OutOfBounds: return "OutOfBounds";
    case Kind::Unsupported: return "Unsupported";
    case Kind::Overflow: return "Overflow";
    }
    // Reached only when kind holds a value outside the enum.
    return "Unsupported";
}

std::string_view ShapeError::description() const {
    switch (kind) {
    case Kind::IncompatibleShape: return "incompatible shapes";
    case Kind::IncompatibleLayout: return "incompatible memory layout";
    case Kind::RangeLimited: return "the shape does not fit in type limits";
    case Kind::OutOfBounds: return "out of bounds indexing";
    case Kind::Unsupported: return "unsupported operation";
    case Kind::Overflow: return "arithmetic overflow";
    }
    return "unsupported operation";
}

error::TranscribeError ShapeError::to_error() const {
    return error::TranscribeError::inference("ShapeError/" + std::string(kind_name()) + ": " +
                                             std::string(description()));
}

std::expected<std::size_t, ShapeError> element_count(std::span<const std::int64_t> shape) {
    // Starting at 1 gives an empty shape, a scalar, one element.
    std::size_t count = 1;
    for (std::int64_t dimension : shape) {
        if (dimension < 0) return std::unexpected(ShapeError{ShapeError::Kind::RangeLimited});
        const auto d = static_cast<std::size_t>(dimension);
        // Dividing the limit tests the product without computing it: with a count of 2^62 and d =
        // 2 the limit is 2^62 - 1, so it overflows. A zero dimension skips the division, and the
        // count then stays 0.
        if (d != 0 && count > std::numeric_limits<std::int64_t>::max() / d)
            return std::unexpected(ShapeError{ShapeError::Kind::Overflow});
        count *= d;
    }
    return count;
}

}  // namespace voxtrel::onnx
