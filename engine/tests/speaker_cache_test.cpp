// The streaming diarizer's speaker cache (FIFO moves, first overflow,
// compression) and the channel birth gate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "asr/diarization/speaker_cache.h"

namespace {

using namespace tessaro::asr;

// Embedding rows of width 2 that name their frame: row f = (f + 1, f + 1).
std::vector<float> frame_rows(int first, int count) {
    std::vector<float> e;
    for (int f = first; f < first + count; ++f) e.insert(e.end(), {float(f + 1), float(f + 1)});
    return e;
}

// Feeds a chunk of `frames` new frames (no context) whose probabilities are
// all `p`, numbering them from `first`.
std::vector<float> feed(AoscState& st, int first, int frames, float p) {
    const std::vector<float> emb = frame_rows(first, frames);
    const int rows = st.cache_frames + st.fifo_frames + frames;
    const std::vector<float> probs(static_cast<size_t>(rows * st.n_spk), p);
    return st.update(emb.data(), frames, probs.data(), 0, 0);
}

TEST(AoscState, ContextOnlyOutputChangesNothing) {
    AoscState st(DiarGeometry::preset("streaming"), DiarScoringConfig{}, 4, 2);
    const std::vector<float> emb = frame_rows(0, 6), probs(24, 0.5f);
    EXPECT_TRUE(st.update(emb.data(), 6, probs.data(), 4, 2).empty());
    EXPECT_EQ(st.fifo_frames, 0);
    EXPECT_TRUE(st.fifo_embeddings.empty());
}

TEST(AoscState, FifoMovesAtLeastTheUpdatePeriod) {
    struct Case {
        int second_chunk, moved, fifo_after;
    };
    for (const Case c : {Case{20, 80, 10}, Case{100, 90, 80}}) {
        DiarGeometry g = DiarGeometry::preset("streaming");
        g.spkcache_len = 1000;  // no compression here
        AoscState st(g, DiarScoringConfig{}, 4, 2);
        EXPECT_EQ(feed(st, 0, 70, 0.9f).size(), 70u * 4);
        EXPECT_EQ(st.fifo_frames, 70);
        EXPECT_EQ(st.cache_frames, 0);
        EXPECT_EQ(feed(st, 70, c.second_chunk, 0.9f).size(), static_cast<size_t>(c.second_chunk) * 4);
        EXPECT_EQ(st.cache_frames, c.moved) << c.second_chunk;
        EXPECT_EQ(st.fifo_frames, c.fifo_after) << c.second_chunk;
        // The oldest frames moved, in order.
        EXPECT_EQ(st.cache_embeddings.front(), 1.0f);
        EXPECT_EQ(st.cache_embeddings.back(), float(c.moved));
        EXPECT_EQ(st.fifo_embeddings.front(), float(c.moved + 1));
        EXPECT_TRUE(st.cache_probs.empty());  // not yet overflowed
    }
}

TEST(AoscState, CacheIsExactlyFullAfterItsFirstOverflow) {
    DiarGeometry g{16, 8, 4, 4, 0, 0};
    AoscState st(g, DiarScoringConfig{}, 4, 2);
    int frame = 0;
    for (int chunk = 0; chunk < 20; ++chunk) {
        feed(st, frame, 4, chunk % 2 ? 0.9f : 0.1f);
        frame += 4;
        EXPECT_LE(st.cache_frames, 16);
        EXPECT_EQ(st.cache_embeddings.size(), static_cast<size_t>(st.cache_frames) * 2);
        if (!st.cache_probs.empty()) {
            EXPECT_EQ(st.cache_frames, 16);
            EXPECT_EQ(st.cache_probs.size(), 16u * 4);
        }
    }
    EXPECT_FALSE(st.cache_probs.empty());
}

TEST(AoscState, SilenceMeanAveragesTheSilentFramesThatLeftTheFifo) {
    DiarGeometry g{1000, 4, 4, 4, 0, 0};
    {
        AoscState st(g, DiarScoringConfig{}, 2, 2);
        for (int chunk = 0; chunk < 4; ++chunk) feed(st, chunk * 4, 4, 0.05f);  // sums 0.1 < 0.2: silent
        ASSERT_EQ(st.silence_frames, 12);                                        // 3 chunks left the FIFO
        EXPECT_FLOAT_EQ(st.silence_mean[0], 6.5f);                               // mean of 1..12
    }
    AoscState st(g, DiarScoringConfig{}, 2, 2);
    for (int chunk = 0; chunk < 4; ++chunk) feed(st, chunk * 4, 4, 0.1f);  // sums exactly 0.2: not silent
    EXPECT_EQ(st.silence_frames, 0);
    EXPECT_EQ(st.silence_mean, std::vector<float>(2, 0.0f));
}

// The frame numbers (or -1 for a silence row) of a compressed cache.
std::vector<int> rows_of(const AoscState& st) {
    std::vector<int> rows;
    for (int r = 0; r < st.cache_frames; ++r) {
        const float v = st.cache_embeddings[static_cast<size_t>(r) * 2];
        rows.push_back(v < 0 ? -1 : static_cast<int>(v) - 1);
    }
    return rows;
}

AoscState compressed(int len, int n_spk, int sil, const std::vector<float>& probs) {
    DiarScoringConfig scoring;
    scoring.spkcache_sil_frames_per_spk = sil;
    AoscState st(DiarGeometry{len, 8, 4, 4, 0, 0}, scoring, n_spk, 2);
    st.cache_frames = static_cast<int>(probs.size()) / n_spk;
    st.cache_embeddings = frame_rows(0, st.cache_frames);
    st.silence_mean = {-5.0f, -5.0f};
    st.compress(probs);
    return st;
}

TEST(AoscCompress, HandWorkedCases) {
    // Two speakers, 6 rows with 1 silence row each: quota 2, one strong and
    // three weak bonuses per speaker. Frame 3 (0.6, 0.6) scores below zero
    // for both and is disabled; frame 6 is the newest and gets the latest
    // bonus but still loses to the other frames.
    const std::vector<float> probs = {0.9f, 0.1f, 0.8f, 0.1f, 0.1f, 0.9f, 0.6f, 0.6f,
                                      0.1f, 0.1f, 0.95f, 0.05f, 0.2f, 0.7f};
    const AoscState st = compressed(6, 2, 1, probs);
    EXPECT_EQ(rows_of(st), std::vector<int>({0, 1, 5, -1, 2, -1}));
    EXPECT_EQ(st.cache_probs, std::vector<float>({0.9f, 0.1f, 0.8f, 0.1f, 0.95f, 0.05f, 0, 0, 0.1f, 0.9f, 0, 0}));

    // Too few usable frames: the remaining picks are disabled frames, which
    // become silence rows at the very end.
    const std::vector<float> sparse = {0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f,
                                       0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    EXPECT_EQ(rows_of(compressed(6, 2, 1, sparse)), std::vector<int>({0, 2, -1, -1, -1, -1}));
}

TEST(AoscCompress, InvariantsOnRandomInputs) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (int trial = 0; trial < 60; ++trial) {
        const int n_spk = 1 + trial % 4, sil = 1 + trial % 3;  // silence rows mark the block ends
        const int len = (1 + sil) * n_spk + static_cast<int>(rng() % 40);
        const int frames = len + 1 + static_cast<int>(rng() % 60);
        std::vector<float> probs(static_cast<size_t>(frames * n_spk));
        for (float& p : probs) p = uniform(rng) < 0.6f ? uniform(rng) * 0.3f : 0.5f + uniform(rng) * 0.5f;
        const AoscState st = compressed(len, n_spk, sil, probs);
        SCOPED_TRACE(testing::Message() << "trial " << trial << " n_spk " << n_spk << " len " << len);
        ASSERT_EQ(st.cache_frames, len);
        ASSERT_EQ(st.cache_embeddings.size(), static_cast<size_t>(len) * 2);
        ASSERT_EQ(st.cache_probs.size(), static_cast<size_t>(len * n_spk));
        const std::vector<int> rows = rows_of(st);
        // Speaker blocks in order: its frames in time order, each likely for
        // that speaker, then exactly `sil` silence rows; disabled picks last.
        size_t r = 0;
        for (int s = 0; s < n_spk; ++s) {
            int previous = -1;
            while (r < rows.size() && rows[r] >= 0) {
                EXPECT_GT(rows[r], previous) << "row " << r;
                EXPECT_GT(probs[static_cast<size_t>(rows[r] * n_spk + s)], 0.5f) << "row " << r;
                for (int k = 0; k < n_spk; ++k)
                    EXPECT_EQ(st.cache_probs[r * n_spk + k], probs[static_cast<size_t>(rows[r] * n_spk + k)]);
                previous = rows[r++];
            }
            for (int i = 0; i < sil; ++i, ++r) {
                ASSERT_LT(r, rows.size());
                EXPECT_EQ(rows[r], -1) << "speaker " << s << " silence row " << i;
            }
        }
        for (; r < rows.size(); ++r) {
            EXPECT_EQ(rows[r], -1) << "row " << r << " after the last speaker block";
            for (int k = 0; k < n_spk; ++k) EXPECT_EQ(st.cache_probs[r * n_spk + k], 0.0f);
        }
    }
}

TEST(ChannelBirthGate, BirthRules) {
    EXPECT_THROW(ChannelBirthGate(0), std::invalid_argument);
    {
        ChannelBirthGate g(2);
        const float tie[] = {0.96f, 0.96f};
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(g.observe(tie));
        EXPECT_TRUE(g.observe(tie));  // the fourth very confident frame; the lower index wins the tie
        EXPECT_TRUE(g.is_established(0));
        EXPECT_FALSE(g.is_established(1));
        EXPECT_FALSE(g.is_established(2));
        EXPECT_FALSE(g.is_established(-1));
        EXPECT_EQ(g.frames_seen, 4);
    }
    {
        ChannelBirthGate g(2);
        const float clean[] = {0.92f, 0.0f};
        for (int i = 0; i < 19; ++i) EXPECT_FALSE(g.observe(clean));
        EXPECT_TRUE(g.observe(clean));  // twenty clean frames
    }
    {
        // A run breaks off when the channel was not dominant for more than 25 frames.
        ChannelBirthGate g(2);
        const float strong[] = {0.97f, 0.0f}, other[] = {0.1f, 0.5f}, quiet[] = {0.1f, 0.1f};
        for (int i = 0; i < 3; ++i) g.observe(strong);
        for (int i = 0; i < 25; ++i) g.observe(i % 2 ? other : quiet);  // frames_seen 3 -> 28
        EXPECT_FALSE(g.observe(strong));  // 28 - 2 = 26 > 25: counts restart at 1
        EXPECT_EQ(g.strong_count[0], 1);
    }
    {
        ChannelBirthGate g(2);
        const float first[] = {0.0f, 0.99f};
        for (int i = 0; i < 4; ++i) g.observe(first);
        ASSERT_TRUE(g.is_established(1));
        const float contested[] = {0.96f, 0.03f};
        g.observe(contested);
        EXPECT_EQ(g.strong_count[0], 0);  // rival 0.03 > 0.02
        EXPECT_EQ(g.clean_count[0], 1);   // rival 0.03 <= 0.15
        float frame[] = {0.5f, 0.2f};
        g.relabel(frame);
        EXPECT_EQ(frame[0], 0.0f);
        EXPECT_EQ(frame[1], 0.5f);
    }
}

TEST(ChannelBirthGate, AppendRefusesPartialFramesAndRewritesRecentFramesOnBirth) {
    ChannelBirthGate g(4);
    std::vector<float> out;
    EXPECT_THROW(g.append(std::vector<float>(7, 0.5f), out), std::invalid_argument);
    EXPECT_EQ(g.frames_seen, 0);
    EXPECT_TRUE(g.raw_history.empty());
    EXPECT_TRUE(out.empty());

    ChannelBirthGate gate(2);
    const auto frames = [](int n, float a, float b) {
        std::vector<float> v;
        for (int i = 0; i < n; ++i) v.insert(v.end(), {a, b});
        return v;
    };
    gate.append(frames(4, 0.96f, 0.0f), out);  // channel 0 is born
    gate.append(frames(200, 0.5f, 0.4f), out);  // channel 1 folded into 0
    ASSERT_EQ(out.size(), 204u * 2);
    EXPECT_EQ(out[2 * 203], 0.5f);
    EXPECT_EQ(out[2 * 203 + 1], 0.0f);
    gate.append(frames(4, 0.0f, 0.96f), out);  // channel 1 is born
    ASSERT_TRUE(gate.is_established(1));
    const size_t total = out.size() / 2;
    // The last 128 frames are the raw history again; the frame before keeps
    // its earlier labelling.
    EXPECT_EQ(out[2 * (total - 129)], 0.5f);
    EXPECT_EQ(out[2 * (total - 129) + 1], 0.0f);
    EXPECT_EQ(out[2 * (total - 128)], 0.5f);
    EXPECT_EQ(out[2 * (total - 128) + 1], 0.4f);
    EXPECT_EQ(out[2 * (total - 1) + 1], 0.96f);
    EXPECT_EQ(gate.raw_history.size(), 128u * 2);
}

}  // namespace
