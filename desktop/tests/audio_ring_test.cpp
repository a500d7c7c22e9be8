// The lock-free ring between the audio callback and the collector.
#include "platform/audio/ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

namespace {

using platform::audio::SampleRing;

// The waiting samples may wrap round the end, hence two slices, older first. Copy before
// `advance`, which hands the space back to the producer.
std::vector<float> take_all(SampleRing &ring) {
    const auto [a, b] = ring.waiting_slices();
    std::vector<float> out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    ring.advance(out.size());
    return out;
}

TEST(AudioRingTest, AFullRingAndAnEmptyOneDifferAndWrapsKeepOrder) {
    SampleRing ring(4);
    EXPECT_EQ(ring.waiting(), 0u);
    EXPECT_EQ(ring.push(std::vector<float>{1, 2, 3, 4, 5}), 4u);  // only what fits
    EXPECT_EQ(ring.waiting(), 4u);
    EXPECT_EQ(ring.push(std::vector<float>{9}), 0u);
    ring.advance(3);
    // Sample 4 still waits, so exactly three places are free; the 5 refused earlier is pushed
    // again here.
    EXPECT_EQ(ring.push(std::vector<float>{5, 6, 7}), 3u);  // wraps
    EXPECT_EQ(take_all(ring), (std::vector<float>{4, 5, 6, 7}));
    // Many laps: positions run modulo twice the capacity.
    for (int lap = 0; lap < 10; ++lap) {
        // Three samples a lap in a ring of four shift the starting place each time.
        ASSERT_EQ(ring.push(std::vector<float>{float(lap), float(lap) + 0.5f, float(lap) + 0.25f}), 3u);
        ASSERT_EQ(take_all(ring), (std::vector<float>{float(lap), float(lap) + 0.5f, float(lap) + 0.25f}));
    }
}

TEST(AudioRingTest, OneProducerAndOneConsumerLoseNothingThatWasPushed) {
    SampleRing ring(256);
    // Below 2^24, so a float holds every number exactly.
    const int total = 200'000;
    std::vector<float> received;
    std::thread consumer([&] {
        while (static_cast<int>(received.size()) < total) {
            auto chunk = take_all(ring);
            received.insert(received.end(), chunk.begin(), chunk.end());
        }
    });
    int next = 0;
    while (next < total) {
        std::vector<float> chunk;
        for (int i = 0; i < 37 && next + i < total; ++i) chunk.push_back(static_cast<float>(next + i));
        // A full ring takes only part of a chunk; `next` moves by what was accepted, so the rest
        // is sent again.
        next += static_cast<int>(ring.push(chunk));
    }
    // `received` belongs to the consumer until this join.
    consumer.join();
    std::vector<float> expected(total);
    std::iota(expected.begin(), expected.end(), 0.0f);
    EXPECT_EQ(received, expected);
}

}  // namespace
