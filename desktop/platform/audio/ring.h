// A single-producer, single-consumer lock-free ring of float samples between
// an audio callback and its consumer. Positions count modulo twice the
// capacity, so a full ring and an empty one differ; each side owns its
// position and publishes it after moving it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace platform::audio {

class SampleRing {
public:
    explicit SampleRing(std::size_t capacity) : capacity_(capacity), data_(capacity) {}

    std::size_t capacity() const { return capacity_; }

    // Producer side. Pushes as many samples as fit; returns how many did.
    std::size_t push(std::span<const float> samples) {
        const std::size_t write = write_.load(std::memory_order_relaxed);
        const std::size_t read = read_.load(std::memory_order_acquire);
        const std::size_t free_room = capacity_ - distance(read, write);
        const std::size_t n = std::min(free_room, samples.size());
        const std::size_t start = write % capacity_;
        const std::size_t first = std::min(n, capacity_ - start);
        std::copy_n(samples.data(), first, data_.data() + start);
        std::copy_n(samples.data() + first, n - first, data_.data());
        write_.store((write + n) % (2 * capacity_), std::memory_order_release);
        return n;
    }

    // Consumer side: the waiting samples as at most two pieces, oldest first.
    std::pair<std::span<const float>, std::span<const float>> waiting_slices() const {
        const std::size_t read = read_.load(std::memory_order_relaxed);
        const std::size_t write = write_.load(std::memory_order_acquire);
        const std::size_t n = distance(read, write);
        const std::size_t start = read % capacity_;
        const std::size_t first = std::min(n, capacity_ - start);
        return {std::span<const float>(data_.data() + start, first),
                std::span<const float>(data_.data(), n - first)};
    }

    std::size_t waiting() const {
        return distance(read_.load(std::memory_order_relaxed), write_.load(std::memory_order_acquire));
    }

    // Consumer side: forgets the first n waiting samples.
    void advance(std::size_t n) {
        const std::size_t read = read_.load(std::memory_order_relaxed);
        read_.store((read + std::min(n, waiting())) % (2 * capacity_), std::memory_order_release);
    }

private:
    std::size_t distance(std::size_t read, std::size_t write) const {
        return (write + 2 * capacity_ - read) % (2 * capacity_);
    }

    const std::size_t capacity_;
    std::vector<float> data_;
    std::atomic<std::size_t> write_{0};
    std::atomic<std::size_t> read_{0};
};

}  // namespace platform::audio
