// Diarizer geometry presets and validation, and speaker segments from
// per-frame probabilities: thresholds strict as written, padding, merging,
// minimum duration.

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "asr/diarization/geometry.h"

namespace {

using namespace tessaro::asr;

// Checks the diarizer geometry rules and the step that turns per-frame speaker probabilities into
// timed segments, both from tables of cases. Bad geometry must throw std::invalid_argument with an
// exact text. For segments, probs_of expands short strings into a probability matrix,
// diar_segments_from_probs works on it, and describe prints the result as one line to compare. The
// helper and the code under test must agree on the matrix layout, with frames outermost and
// speakers innermost.
TEST(DiarGeometry, PresetsAndUnknownNames) {
    const DiarGeometry s = DiarGeometry::preset("streaming");
    EXPECT_EQ(std::vector<int>({s.spkcache_len, s.fifo_len, s.chunk_len, s.spkcache_update_period, s.chunk_left_context,
                                s.chunk_right_context}),
              std::vector<int>({160, 80, 20, 80, 0, 0}));
    const DiarGeometry o = DiarGeometry::preset("offline");
    EXPECT_EQ(std::vector<int>({o.spkcache_len, o.fifo_len, o.chunk_len, o.spkcache_update_period, o.chunk_left_context,
                                o.chunk_right_context}),
              std::vector<int>({312, 100, 100, 100, 0, 0}));
    // Names match exactly: a capital letter or an empty name is refused instead of falling back to
    // a default. The text quotes the name as given, so the empty one shows as ''.
    for (const std::string name : {"Streaming", "", "online"}) {
        try {
            DiarGeometry::preset(name);
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "unknown diarizer geometry preset '" + name + "' (expected streaming | offline)");
        }
    }
}

// The row with chunk_len 0 also has spkcache_update_period 0, and the chunk_len text must win,
// which pins the order of those two checks.
TEST(DiarGeometry, ValidationChecksInOrder) {
    struct Case {
        DiarGeometry g;
        int n_spk, sil, max_frames;
        std::string error;  // empty: valid
    };
    const DiarGeometry streaming = DiarGeometry::preset("streaming");
    // The total adds cache, fifo, chunk and both contexts: 160 + 80 + 20 + 10 + 10 = 280 fits a
    // table of 280, and one more right frame makes 281. The cache minimum is (1 + 3) * 4 = 16, so
    // 15 fails, while the last row passes with 16 and a total of 16 + 0 + 1 = 17.
    const std::vector<Case> cases = {
        {streaming, 4, 3, 5000, ""},
        {{160, 80, 20, 80, 10, 10}, 4, 3, 280, ""},  // total equal to the table passes
        {{160, 80, 20, 80, 10, 11}, 4, 3, 280, "total sequence length 281 exceeds the encoder rel-pos table (280)"},
        {{160, 80, 0, 0, 0, 0}, 4, 3, 5000, "chunk_len must be >= 1 (got 0)"},
        {{160, 80, 20, 0, 0, 0}, 4, 3, 5000, "spkcache_update_period must be >= 1 (got 0)"},
        {{160, 80, 20, -3, 0, 0}, 4, 3, 5000, "spkcache_update_period must be >= 1 (got -3)"},
        {{160, -1, 20, 80, 0, 0}, 4, 3, 5000, "fifo_len and contexts must be >= 0"},
        {{160, 80, 20, 80, 0, -1}, 4, 3, 5000, "fifo_len and contexts must be >= 0"},
        {{15, 80, 20, 80, 0, 0}, 4, 3, 5000, "spkcache_len must be >= (1 + sil_frames_per_spk) * n_spk = 16 (got 15)"},
        {{16, 0, 1, 1, 0, 0}, 4, 3, 17, ""},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            EXPECT_NO_THROW(c.g.validate(c.n_spk, c.sil, c.max_frames));
            continue;
        }
        try {
            c.g.validate(c.n_spk, c.sil, c.max_frames);
            ADD_FAILURE() << c.error;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "diar geometry: " + c.error);
        }
    }
}

// One column per speaker, one string per speaker: each digit d is a
// probability of d / 10, '+' is exactly the start threshold and '=' exactly
// the end threshold.
std::vector<float> probs_of(const std::vector<std::string>& speakers) {
    // The first string sets the frame count, so a case needs at least one speaker and strings of
    // equal length.
    const size_t frames = speakers[0].size();
    std::vector<float> p(frames * speakers.size());
    // The cases change paddings, gap and duration but not the thresholds, so the defaults used
    // here are the ones the segmenter compares with.
    const DiarSegmentationCfg cfg;
    for (size_t s = 0; s < speakers.size(); ++s)
        for (size_t f = 0; f < frames; ++f) {
            const char c = speakers[s][f];
            // Speakers sit side by side within a frame: with two speakers, frame 4 of speaker 1
            // lands at 4 * 2 + 1 = 9.
            p[f * speakers.size() + s] = c == '+' ? cfg.start_threshold : c == '=' ? cfg.end_threshold : (c - '0') / 10.0f;
        }
    return p;
}

std::string describe(const std::vector<DiarSegment>& segs) {
    std::string out;
    char buf[64];
    for (const auto& s : segs) {
        // Three decimals hold a multiple of 0.125 without rounding, so the text comparison loses
        // nothing.
        std::snprintf(buf, sizeof buf, "%s%d:%.3f-%.3f", out.empty() ? "" : " ", s.speaker, s.start, s.end);
        out += buf;
    }
    return out;
}

TEST(DiarSegments, ThresholdsPaddingMergingAndMinimumDuration) {
    struct Case {
        std::string name;
        std::vector<std::string> speakers;
        DiarSegmentationCfg cfg;
        std::string want;
    };
    // Frames of 0.125 s and paddings, gaps and durations that are binary
    // fractions keep every comparison exact.
    DiarSegmentationCfg plain;  // no padding, no merging, no minimum: raw hysteresis
    plain.start_padding = plain.end_padding = plain.min_duration = plain.merge_gap = 0;
    DiarSegmentationCfg merge = plain;
    merge.merge_gap = 0.25;
    DiarSegmentationCfg minimum = plain;
    minimum.min_duration = 0.375;
    DiarSegmentationCfg padded = plain;
    padded.start_padding = 0.25;
    padded.end_padding = 0.25;
    // Times are frame indices times 0.125. In 7007000 the gap 0.125 to 0.375 equals merge_gap; in
    // 70700 it is only 0.125 and merges. In 7770070 the second segment lasts 0.125, below 0.375,
    // and is dropped. In 0000070 the segment 0.625-0.750 is padded to 0.375-1.000, then cut at 7 *
    // 0.125 = 0.875.
    const std::vector<Case> cases = {
        {"always on: start clamped to 0, ends at the audio length", {"999999999"}, DiarSegmentationCfg{},
         "0:0.000-1.125"},
        {"exactly the start threshold does not open", {"0+0+0"}, plain, ""},
        {"exactly the end threshold does not close", {"7===0"}, plain, "0:0.000-0.500"},
        {"the closing frame cannot reopen", {"70700"}, plain, "0:0.000-0.125 0:0.250-0.375"},
        {"a gap equal to merge_gap stays apart", {"7007000"}, merge, "0:0.000-0.125 0:0.375-0.500"},
        {"a smaller gap merges, keeping the later end", {"70700"}, merge, "0:0.000-0.375"},
        {"a segment of exactly min_duration stays", {"7770070"}, minimum, "0:0.000-0.375"},
        {"end padding past the audio is clamped", {"0000070"}, padded, "0:0.375-0.875"},
        {"speakers sorted by start", {"0000777", "7700000"}, plain, "1:0.000-0.250 0:0.500-0.875"},
    };
    for (const auto& c : cases) {
        const auto p = probs_of(c.speakers);
        const int n_spk = static_cast<int>(c.speakers.size());
        EXPECT_EQ(describe(diar_segments_from_probs(p.data(), static_cast<int64_t>(c.speakers[0].size()), n_spk, 0.125, c.cfg)),
                  c.want)
            << c.name;
    }
    // Without frames or speakers there is nothing to read, so a null pointer is accepted and gives
    // no segments.
    EXPECT_TRUE(diar_segments_from_probs(nullptr, 0, 4, 0.08, DiarSegmentationCfg{}).empty());
    EXPECT_TRUE(diar_segments_from_probs(nullptr, 10, 0, 0.08, DiarSegmentationCfg{}).empty());
}

}  // namespace
