// Voice-activity decisions of one stream: hysteresis and the speech
// timeline of the detector, the endpointer's once-per-utterance rule and the
// masker's keep-or-blank table.
#include "asr/vad/silero_vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using tessaro::asr::SileroVad;
using tessaro::asr::SileroVadConfig;
using tessaro::asr::VadEndpointer;
using tessaro::asr::VadMasker;
using tessaro::asr::VadMaskerCfg;

TEST(SileroVadDecisions, HysteresisKeepsTheStateBetweenTheThresholds) {
    struct Step {
        float p;
        bool speech;
    };
    const std::vector<Step> table = {{0.6f, true},  {0.4f, true},  {0.5f, true},  {0.3f, true},
                                     {0.2f, false}, {0.4f, false}, {0.5f, false}, {0.3f, false},
                                     {0.51f, true}, {0.29f, false}};
    SileroVad vad{SileroVadConfig{}};
    for (size_t w = 0; w < table.size(); ++w) {
        vad.binarize_window(table[w].p, static_cast<int64_t>(w));
        EXPECT_EQ(vad.is_speech(), table[w].speech) << "window " << w << " p=" << table[w].p;
    }
}

TEST(SileroVadDecisions, WindowsMapOntoFeatureFramesOfTheTimeline) {
    SileroVad vad{SileroVadConfig{}};
    vad.binarize_window(0.9f, 0);
    EXPECT_EQ(vad.get_last_speech_frame(), 2);
    for (int f = 0; f <= 2; ++f) EXPECT_TRUE(vad.frame_speech(f));
    EXPECT_EQ(vad.get_timeline_end(), 3);
    EXPECT_TRUE(vad.frame_speech(1000));  // beyond the timeline: the present state

    // Windows 1 … 4 cover frames 3–5, 6–8, 9–11, 12–15.
    vad.binarize_window(0.1f, 1);
    vad.binarize_window(0.9f, 2);
    vad.binarize_window(0.1f, 3);
    vad.binarize_window(0.9f, 4);
    const bool expected[] = {1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1};
    for (int f = 0; f < 16; ++f) EXPECT_EQ(vad.frame_speech(f), expected[f]) << "frame " << f;
    EXPECT_EQ(vad.get_last_speech_frame(), 15);
    EXPECT_FALSE(vad.frame_speech(-1));

    // A later window skipped over a gap leaves the frames between at 0.
    vad.binarize_window(0.1f, 6);
    EXPECT_FALSE(vad.frame_speech(16));
    EXPECT_FALSE(vad.frame_speech(1000));
    EXPECT_EQ(vad.get_last_speech_frame(), 15);

    vad.discard_timeline_before(7);
    EXPECT_EQ(vad.get_timeline_start(), 7);
    EXPECT_FALSE(vad.frame_speech(6));  // dropped frames count as silence
    EXPECT_TRUE(vad.frame_speech(7));
    vad.discard_timeline_before(3);  // never moves back
    EXPECT_EQ(vad.get_timeline_start(), 7);
    vad.discard_timeline_before(5000);  // clamped to the timeline's end
    EXPECT_EQ(vad.get_timeline_start(), vad.get_timeline_end());
    EXPECT_EQ(vad.get_last_speech_frame(), 15);

    // A window wholly before the kept timeline changes the state only.
    vad.binarize_window(0.9f, 0);
    EXPECT_TRUE(vad.is_speech());
    EXPECT_FALSE(vad.frame_speech(1));

    vad.reset();
    EXPECT_FALSE(vad.is_speech());
    EXPECT_EQ(vad.get_last_speech_frame(), -1);
    EXPECT_EQ(vad.get_timeline_start(), 0);
    EXPECT_EQ(vad.get_timeline_end(), 0);
}

TEST(SileroVadDecisions, BinarizerSettingsChangeThresholdsAndFrameMapping) {
    SileroVad vad{SileroVadConfig{}};
    vad.set_binarizer(0.8f, 0.6f, 320);
    vad.binarize_window(0.7f, 0);  // between the new thresholds: still silence
    EXPECT_FALSE(vad.is_speech());
    vad.binarize_window(0.81f, 1);  // frames 1 … 2 at a hop of 320
    EXPECT_EQ(vad.get_last_speech_frame(), 2);
    EXPECT_FALSE(vad.frame_speech(0));
    EXPECT_TRUE(vad.frame_speech(1));
    EXPECT_THROW(vad.set_binarizer(0.5f, 0.3f, 0), std::invalid_argument);
}

TEST(SileroVadDecisions, AudioNeedsAModelToRun) {
    SileroVad vad{SileroVadConfig{}};
    std::vector<float> samples(100, 0.0f), out;
    EXPECT_EQ(vad.feed_audio(samples.data(), samples.size(), out), 0);  // under one window: buffered
    EXPECT_EQ(vad.pending_samples(), 100u);
    EXPECT_THROW(vad.flush(out), std::logic_error);
}

TEST(VadEndpointer, FiresOncePerStretchOfSpeech) {
    struct Poll {
        double now_ms, speech_end_ms;
        bool fires;
        const char *what;
    };
    const Poll table[] = {
        {1500, 1200, false, "speech ended at 1200 ms"},
        {1900, 1200, false, "700 ms of silence"},
        {2000, 1200, true, "800 ms of silence"},
        {2100, 1200, false, "not re-armed without new speech"},
        {3000, 2500, false, "a later speech end re-arms"},
        {3300, 2500, true, "800 ms after it"},
        {3400, 2400, false, "an earlier speech end does not re-arm"},
    };
    VadEndpointer ep;
    ep.enabled = true;
    ep.silence_ms = 800;
    for (const auto &p : table) EXPECT_EQ(ep.poll(p.now_ms, p.speech_end_ms), p.fires) << p.what;
}

TEST(VadEndpointer, RequestSilenceOverridesOnlyWhenPositive) {
    struct Case {
        float request_ms;
        double fires_at;
    };
    for (const Case c : {Case{300, 1500}, Case{0, 2000}, Case{-1, 2000}}) {
        SCOPED_TRACE(c.request_ms);
        VadEndpointer ep;
        ep.enabled = true;
        ep.silence_ms = 800;
        ep.request_silence_ms = c.request_ms;
        EXPECT_FALSE(ep.poll(c.fires_at - 1, 1200));
        EXPECT_TRUE(ep.poll(c.fires_at, 1200));
    }
}

TEST(VadEndpointer, ForcedEndFiresWithoutSpeechOrWhenDisabled) {
    VadEndpointer ep;
    ep.enabled = false;
    EXPECT_FALSE(ep.poll(5000, 1000));  // disabled: silence alone never ends an utterance
    ep.force_pending = true;
    EXPECT_TRUE(ep.poll(0, 0));
    EXPECT_FALSE(ep.force_pending);
    EXPECT_FALSE(ep.armed);
    EXPECT_FALSE(ep.poll(10, 0));

    ep.enabled = true;
    ep.silence_ms = 800;
    ep.poll(1000, 900);
    ep.reset();
    EXPECT_EQ(ep.last_speech_end_ms, 0.0);
    EXPECT_FALSE(ep.armed);
    EXPECT_FALSE(ep.poll(5000, 0));
}

// A detector whose timeline holds speech exactly at the given frames: a
// feature hop of one window (512 samples) makes one window per frame.
void mark_speech(SileroVad &vad, const std::vector<int64_t> &speech_frames, int64_t length) {
    vad.set_binarizer(0.5f, 0.3f, 512);
    for (int64_t f = 0; f < length; ++f) {
        const bool on = std::find(speech_frames.begin(), speech_frames.end(), f) != speech_frames.end();
        vad.binarize_window(on ? 0.9f : 0.1f, f);
    }
}

TEST(VadMasker, DefaultsBecomeFrameCountsAtTheFeatureHop) {
    SileroVad vad{SileroVadConfig{}};
    const VadMasker masker(&vad, 80, VadMaskerCfg{});
    EXPECT_EQ(masker.get_pad_before_frames(), 20);
    EXPECT_EQ(masker.get_pad_after_frames(), 20);
    EXPECT_EQ(masker.get_max_gap_frames(), 50);
    EXPECT_EQ(masker.get_search_radius(), 51);
}

// The default 20, 20 and 50 frames at that 32 ms hop.
VadMaskerCfg frames_like_defaults() {
    VadMaskerCfg cfg;
    cfg.pad_before_ms = 640;
    cfg.pad_after_ms = 640;
    cfg.max_gap_ms = 1600;
    return cfg;
}

TEST(VadMasker, KeepsHangoverLeadInAndShortGapsAndMasksTheRest) {
    struct Case {
        int64_t prev;  // speech frame before t, -1 for none
        int64_t t;
        int64_t next;  // speech frame after t, -1 for none
        bool masked;
        const char *what;
    };
    const Case table[] = {
        {100, 115, 175, false, "15 after speech: hangover"},
        {100, 130, 170, true, "30 after, 40 before: gap 69 > 50"},
        {100, 130, 145, false, "30 after, 15 before: lead-in"},
        {100, 123, 146, false, "both pads exceeded, gap of 45 frames is bridged"},
        {100, 130, 151, false, "gap of exactly 50 frames is bridged"},
        {100, 130, 152, true, "gap of 51 frames is not"},
        {100, 120, -1, false, "20 after the last speech"},
        {100, 121, -1, true, "21 after the last speech"},
        {-1, 100, 120, false, "20 before the first speech"},
        {-1, 100, 121, true, "21 before the first speech"},
        {-1, 100, -1, true, "no speech anywhere near"},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        SileroVad vad{SileroVadConfig{}};
        std::vector<int64_t> speech;
        if (c.prev >= 0) speech.push_back(c.prev);
        if (c.next >= 0) speech.push_back(c.next);
        mark_speech(vad, speech, 400);  // ends in silence, so later frames are silence too
        const VadMasker masker(&vad, 80, frames_like_defaults());
        ASSERT_EQ(masker.get_search_radius(), 51);
        EXPECT_EQ(masker.decide_masked(c.t), c.masked);
        if (c.prev >= 0) {
            EXPECT_FALSE(masker.decide_masked(c.prev));
        }
    }
}

TEST(VadMasker, ApplyFillsMaskedRowsOnlyAndFramesAheadTakeThePresentState) {
    SileroVad vad{SileroVadConfig{}};
    mark_speech(vad, {50}, 60);
    const VadMasker masker(&vad, 3, frames_like_defaults());
    // Frames 25 … 34 have speech only ahead, at frame 50: those within 20
    // frames of it stay, the earlier ones are blanked.
    std::vector<float> rows(10 * 3, 1.0f);
    masker.apply(rows.data(), 10, 25);  // frames 25 … 34
    for (int i = 0; i < 10; ++i) {
        const bool masked = 25 + i < 30;  // 30 is exactly 20 before speech
        for (int j = 0; j < 3; ++j) EXPECT_EQ(rows[i * 3 + j], masked ? -16.635f : 1.0f) << "frame " << 25 + i;
    }

    // Ongoing speech: frames past the timeline count as speech and stay.
    SileroVad talking{SileroVadConfig{}};
    mark_speech(talking, {0, 1, 2}, 3);
    const VadMasker ahead(&talking, 3, frames_like_defaults());
    EXPECT_FALSE(ahead.decide_masked(500));

    std::vector<float> untouched(3, 1.0f);
    const VadMasker zero_width(&vad, 0, VadMaskerCfg{});
    zero_width.apply(untouched.data(), 1, 0);
    EXPECT_EQ(untouched, std::vector<float>(3, 1.0f));
}

}  // namespace
