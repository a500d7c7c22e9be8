// A small n-dimensional array in row-major order, the recogniser's tensors
// on our side of ONNX Runtime. Every shape or index it refuses is a
// `ShapeError` value, never an abort.
#pragma once

#include "voxtrel/error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace voxtrel::onnx {

struct ShapeError {
    enum class Kind { IncompatibleShape, IncompatibleLayout, RangeLimited, OutOfBounds, Unsupported, Overflow };
    Kind kind;

    std::string_view kind_name() const;
    std::string_view description() const;
    // "inference error: ShapeError/OutOfBounds: out of bounds indexing"
    error::TranscribeError to_error() const;
};

// The number of elements of `shape`: a negative dimension does not fit,
// a product past the index type overflows.
std::expected<std::size_t, ShapeError> element_count(std::span<const std::int64_t> shape);

template <class T>
class Array {
public:
    static std::expected<Array, ShapeError> zeros(std::vector<std::int64_t> shape) {
        auto count = element_count(shape);
        if (!count) return std::unexpected(count.error());
        return Array(std::move(shape), std::vector<T>(*count, T{}));
    }

    static std::expected<Array, ShapeError> from_vec(std::vector<std::int64_t> shape, std::vector<T> data) {
        auto count = element_count(shape);
        if (!count) return std::unexpected(count.error());
        if (*count != data.size()) return std::unexpected(ShapeError{ShapeError::Kind::IncompatibleShape});
        return Array(std::move(shape), std::move(data));
    }

    const std::vector<std::int64_t> &shape() const { return shape_; }
    std::span<T> data() { return data_; }
    std::span<const T> data() const { return data_; }

    // The element at `index`, one coordinate per dimension.
    std::expected<T, ShapeError> at(std::initializer_list<std::int64_t> index) const {
        if (index.size() != shape_.size()) return std::unexpected(ShapeError{ShapeError::Kind::IncompatibleShape});
        std::size_t offset = 0;
        std::size_t d = 0;
        for (std::int64_t i : index) {
            if (i < 0 || i >= shape_[d]) return std::unexpected(ShapeError{ShapeError::Kind::OutOfBounds});
            offset = offset * static_cast<std::size_t>(shape_[d]) + static_cast<std::size_t>(i);
            ++d;
        }
        return data_[offset];
    }

private:
    Array(std::vector<std::int64_t> shape, std::vector<T> data) : shape_(std::move(shape)), data_(std::move(data)) {}
    std::vector<std::int64_t> shape_;
    std::vector<T> data_;
};

}  // namespace voxtrel::onnx
