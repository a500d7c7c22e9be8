// Streaming and offline diarization on a tiny generated Sortformer:
// chunking by samples, finishing, speaker lookups, compaction of long
// streams, the offline length limit and the stand-alone Diarizer's input
// rules. A "silent" variant of the model (every frame at sigmoid(-10))
// stands in for long silence.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "asr/diarization/diar_stream.h"
#include "asr/diarization/diarizer.h"
#include "models/gguf_builder.h"
#include "models/model_kinds.h"
#include "runtime_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaro::asr;
using tessaro::testmodels::GgufBuilder;
using tessaro::testmodels::KindOptions;

std::string write_model(const fs::path& dir, bool silent = false, int64_t table = 400) {
    KindOptions options;
    options.seed = 3;
    options.scale = 0.4f;
    options.dims = {{"d_model", 16}, {"n_layers", 1}, {"n_heads", 2},       {"d_ff", 32},
                    {"features", 16}, {"sub_channels", 4}, {"pos_emb_max_len", table}, {"hidden", 16},
                    {"t_layers", 1},  {"t_heads", 2},   {"inner", 32},       {"silent", silent ? 1 : 0}};
    GgufBuilder builder(3);
    tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind("sortformer"), options, builder);
    const std::string path = (dir / (silent ? "silent.gguf" : "sortformer.gguf")).string();
    builder.write(path);
    return path;
}

BatchingConfig without_batching() {
    BatchingConfig b;
    b.enabled = false;
    return b;
}

std::vector<float> noise(size_t n, uint64_t seed = 1) { return GgufBuilder::random_values(seed, "audio", n, 0.3f); }

TEST(DiarStream, FirstChunkNeedsItsLastMelFrameComplete) {
    const fs::path dir = runtime_test::scratch_dir();
    DiarModel model(runtime_test::cpu_backend(), write_model(dir), without_batching());
    const auto audio = noise(25'696);
    DiarStream stream(model, DiarGeometry::preset("streaming"));
    stream.feed_audio(audio.data(), 25'695);
    EXPECT_EQ(stream.frame_count(), 0);
    stream.feed_audio(audio.data() + 25'695, 1);  // completes mel frame 160
    EXPECT_EQ(stream.frame_count(), 20);
    EXPECT_EQ(stream.kept_probs.size(), 20u * 4);
    EXPECT_EQ(stream.next_chunk_mel, 160);

    DiarStream short_stream(model, DiarGeometry::preset("streaming"));
    short_stream.feed_audio(audio.data(), 25'695);
    EXPECT_EQ(short_stream.frame_count(), 0);
    short_stream.finish();
    EXPECT_EQ(short_stream.frame_count(), 21);  // 161 mel frames with the fade-out: a short last chunk
    for (const float p : short_stream.kept_probs) {
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, 1.0f);
    }
    short_stream.finish();  // a second finish does nothing
    EXPECT_EQ(short_stream.frame_count(), 21);
    const float more[] = {0.1f, 0.2f};
    short_stream.feed_audio(more, 2);  // ignored after finish
    EXPECT_EQ(short_stream.frame_count(), 21);
}

TEST(DiarStream, FinishWithoutAudioAndFlushing) {
    const fs::path dir = runtime_test::scratch_dir();
    DiarModel model(runtime_test::cpu_backend(), write_model(dir), without_batching());
    DiarStream empty(model, DiarGeometry::preset("streaming"));
    empty.finish();
    EXPECT_EQ(empty.frame_count(), 0);
    EXPECT_EQ(empty.speaker_for_frames(0, 10), -1);
    EXPECT_TRUE(empty.segments(DiarSegmentationCfg{}).empty());

    const auto audio = noise(16'000);  // 100 mel frames: no whole chunk yet
    DiarStream stream(model, DiarGeometry::preset("streaming"));
    stream.feed_audio(audio.data(), audio.size());
    EXPECT_EQ(stream.frame_count(), 0);
    stream.flush_available(0);
    EXPECT_EQ(stream.frame_count(), 0);
    stream.flush_available(5);  // a shortened chunk of the whole diarizer frames available now
    EXPECT_EQ(stream.frame_count(), 12);
    EXPECT_EQ(stream.next_chunk_mel, 96);
    stream.flush_available(12);
    EXPECT_EQ(stream.frame_count(), 12);
}

TEST(DiarStream, ContextWindowsDoNotDependOnHowAudioArrives) {
    const fs::path dir = runtime_test::scratch_dir();
    DiarModel model(runtime_test::cpu_backend(), write_model(dir), without_batching());
    const DiarGeometry g{160, 40, 10, 40, 5, 3};  // 5 frames of left and 3 of right context
    const auto audio = noise(160'000, 7);
    DiarStream whole(model, g), pieces(model, g);
    whole.feed_audio(audio.data(), audio.size());
    whole.finish();
    for (size_t at = 0; at < audio.size(); at += 5'923)
        pieces.feed_audio(audio.data() + at, std::min<size_t>(5'923, audio.size() - at));
    EXPECT_LT(pieces.audio.size(), 16'000u);  // trimmed behind the left context
    pieces.finish();
    // 1001 mel frames: twelve chunks of 80 and a last one of 41 (6 frames).
    EXPECT_EQ(whole.frame_count(), 126);
    EXPECT_EQ(pieces.frame_count(), 126);
    EXPECT_EQ(pieces.kept_probs, whole.kept_probs);
}

TEST(DiarStream, SpeakerLookups) {
    const fs::path dir = runtime_test::scratch_dir();
    DiarModel model(runtime_test::cpu_backend(), write_model(dir), without_batching());
    DiarStream stream(model, DiarGeometry::preset("streaming"));
    EXPECT_EQ(stream.speaker_for_time(0.0, 1.0), -1);
    // Frames 10..15 held (5 compacted away before): speaker 2 on 10-11,
    // speaker 1 on 12-14, speakers 0 and 3 tied on 15.
    stream.first_kept_frame = 10;
    stream.kept_probs = {0, 0, .9f, 0, 0, 0, .8f, 0, 0, .7f, 0, 0, 0, .9f, 0, 0, 0, .9f, 0, 0, .5f, 0, 0, .5f};
    struct Case {
        int64_t a, b;
        int want;
    };
    for (const Case c : {Case{0, 3, 2}, Case{10, 12, 2}, Case{10, 16, 1}, Case{15, 16, 0}, Case{40, 50, 0},
                         Case{12, 12, 1}}) {
        EXPECT_EQ(stream.speaker_for_frames(c.a, c.b), c.want) << c.a << ".." << c.b;
    }
    // 0.08 s frames: a 1 s word from 0.8 s is decided by frames 10 and 11 only.
    EXPECT_EQ(stream.speaker_for_word_time(0.8, 1.8), 2);
    EXPECT_EQ(stream.speaker_for_time(0.8, 1.8), 1);
}

TEST(DiarStream, CompactionKeepsFrameCountAndGivesAbsoluteSegments) {
    const fs::path dir = runtime_test::scratch_dir();
    DiarModel model(runtime_test::cpu_backend(), write_model(dir), without_batching());
    DiarStream stream(model, DiarGeometry::preset("streaming"));
    EXPECT_THROW(stream.set_compaction(100, 100), std::invalid_argument);
    EXPECT_THROW(stream.set_compaction(100, 0), std::invalid_argument);
    EXPECT_EQ(stream.trigger_frames, 15000);
    stream.set_compaction(100, 50);

    // Speaker 0 on frames 0-29, silence 30-59, speaker 1 on 60-99, silence to 119.
    stream.first_kept_frame = 7;
    for (int f = 0; f < 120; ++f)
        stream.kept_probs.insert(stream.kept_probs.end(), {f < 30 ? 0.9f : 0.0f, f >= 60 && f < 100 ? 0.9f : 0.0f, 0, 0});
    const auto before = stream.segments(DiarSegmentationCfg{});
    stream.maybe_compact();
    // The last silent run of 14 frames before the 50 retained ones ends at
    // frame 59 (silence since 30 reached 14 at frame 43): cut at 59 - 7.
    EXPECT_EQ(stream.first_kept_frame, 7 + 52);
    EXPECT_EQ(stream.frame_count(), 127);
    ASSERT_EQ(stream.emitted_segments.size(), 1u);
    const auto after = stream.segments(DiarSegmentationCfg{});
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].speaker, before[i].speaker);
        EXPECT_NEAR(after[i].start, before[i].start, 1e-9);
        EXPECT_NEAR(after[i].end, before[i].end, 1e-9);
    }
    EXPECT_NEAR(after[0].start, 7 * 0.08, 1e-6);  // padding clamped before the shift
    EXPECT_NEAR(after[1].start, 67 * 0.08 - 0.229, 1e-6);
}

TEST(DiarStream, LongStreamStaysBounded) {
    const fs::path dir = runtime_test::scratch_dir();
    DiarModel model(runtime_test::cpu_backend(), write_model(dir, true), without_batching());
    DiarStream stream(model, DiarGeometry::preset("streaming"));
    stream.set_compaction(200, 60);
    const auto audio = noise(16'000 * 6, 2);
    size_t largest_audio = 0, largest_mel = 0, largest_kept = 0;
    for (int round = 0; round < 10; ++round) {  // one minute in 6 s pieces
        stream.feed_audio(audio.data(), audio.size());
        largest_audio = std::max(largest_audio, stream.audio.size());
        largest_mel = std::max(largest_mel, stream.mel.size() / 16);
        largest_kept = std::max(largest_kept, stream.kept_probs.size() / 4);
    }
    stream.finish();
    EXPECT_EQ(stream.frame_count(), 751);  // 6001 mel frames with the fade-out
    EXPECT_GT(stream.first_kept_frame, 0);
    EXPECT_LE(largest_kept, 200u + 20);
    EXPECT_LT(largest_audio, 26'112u);  // less than one chunk and its window
    EXPECT_LT(largest_mel, 160u);
    EXPECT_LE(stream.cache.cache_frames, 160);
    EXPECT_LE(stream.cache.fifo_frames, 80);
    EXPECT_TRUE(stream.segments(DiarSegmentationCfg{}).empty());  // nobody spoke
}

TEST(DiarModel, OfflineLengthLimitAndPeakScaling) {
    const fs::path dir = runtime_test::scratch_dir();
    DiarModel model(runtime_test::cpu_backend(), write_model(dir, false, 40), without_batching());
    // 40 encoder frames = 313..320 mel frames; centred frames are 1 + samples / 160.
    const auto fits = noise(319 * 160, 4);
    int64_t frames = -1;
    const auto probs = model.diarize_offline(fits.data(), fits.size(), &frames);
    EXPECT_EQ(frames, 40);
    EXPECT_EQ(probs.size(), 40u * 4);
    const auto longer = noise(320 * 160, 4);
    try {
        model.diarize_offline(longer.data(), longer.size(), &frames);
        ADD_FAILURE() << "ran";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "diarize_offline: 41 encoder frames exceeds the rel-pos table (40 = ~3.2 s); use DiarStream for "
                     "long-form audio");
    }
    // A buffer of only negative samples: its peak is its largest magnitude,
    // never a zero or negative divisor.
    for (const float level : {-0.001f, -0.5f}) {
        std::vector<float> negative(8'000, level);
        for (size_t i = 0; i < negative.size(); i += 7) negative[i] *= 2;
        const auto p = model.diarize_offline(negative.data(), negative.size(), &frames);
        ASSERT_FALSE(p.empty());
        for (const float v : p) ASSERT_TRUE(std::isfinite(v)) << level;
    }
}

TEST(Diarizer, PushRules) {
    const fs::path dir = runtime_test::scratch_dir();
    const auto diarizer = Diarizer::load(-1, write_model(dir), DiarGeometry::preset("streaming"), without_batching());
    EXPECT_EQ(diarizer->sample_rate(), 16000);
    EXPECT_EQ(diarizer->num_speakers(), 4);
    EXPECT_NEAR(diarizer->seconds_per_frame(), 0.08, 1e-6);
    const auto audio = noise(48'000);
    const std::string range = "input sample rate must be between 8000 and 96000 Hz";
    const auto refused = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "accepted";
    };
    {
        auto s = diarizer->streaming_diarize();
        EXPECT_EQ(refused([&] { s->push(nullptr, 3, 16000); }), "samples must not be null");
        EXPECT_EQ(refused([&] { s->push(audio.data(), 0, 7999); }), range);
        EXPECT_EQ(refused([&] { s->push(audio.data(), 0, -1); }), range);
        EXPECT_EQ(refused([&] { s->push(audio.data(), 0, 96001); }), range);
        EXPECT_EQ(refused([&] { s->push(audio.data(), 0, 8000); }), "accepted");  // fixes the rate
        EXPECT_EQ(refused([&] { s->push(audio.data(), 10, 0); }), "input sample rate cannot change within a stream");
    }
    {
        auto s = diarizer->streaming_diarize();
        EXPECT_EQ(refused([&] { s->push(audio.data(), 100, 0); }), "accepted");  // the model's rate
        EXPECT_EQ(refused([&] { s->push(audio.data(), 100, 16000); }), "accepted");
    }
    {
        auto s = diarizer->streaming_diarize();
        EXPECT_EQ(refused([&] { s->push(audio.data(), audio.size(), 44100); }), "accepted");
        EXPECT_EQ(refused([&] { s->push(audio.data(), audio.size(), 48000); }),
                  "input sample rate cannot change within a stream");
        s->finish();
        EXPECT_GT(s->frame_count(), 0);
    }
    EXPECT_THROW(DiarizationStream(nullptr, DiarGeometry::preset("streaming")), std::invalid_argument);
    EXPECT_THROW(Diarizer(nullptr, DiarGeometry::preset("streaming")), std::invalid_argument);
}

TEST(Diarizer, OfflineAndStreamingDiarize) {
    const fs::path dir = runtime_test::scratch_dir();
    const auto diarizer =
        Diarizer::load(-1, write_model(dir, false, 40), DiarGeometry{16, 8, 4, 4, 0, 0}, without_batching());
    const auto second = noise(48'000, 5);
    for (const DiarizationMode mode : {DiarizationMode::Offline, DiarizationMode::Streaming, static_cast<DiarizationMode>(7)}) {
        const DiarizationResult r = diarizer->diarize(second.data(), second.size(), 48000, mode, DiarSegmentationCfg{});
        EXPECT_DOUBLE_EQ(r.audio_seconds, 1.0);
        EXPECT_EQ(r.speakers, 4);
        EXPECT_EQ(r.frame_count, 13);  // 1 s = 101 mel frames
        EXPECT_EQ(r.first_frame, 0);
        EXPECT_EQ(r.frame_probabilities.size(), 13u * 4);
    }
    // Longer than the position table: refused offline, fine streaming.
    const auto long_audio = noise(16'000 * 5, 6);
    EXPECT_THROW(diarizer->diarize(long_audio.data(), long_audio.size(), 0, DiarizationMode::Offline, DiarSegmentationCfg{}),
                 std::invalid_argument);
    const DiarizationResult streamed =
        diarizer->diarize(long_audio.data(), long_audio.size(), 0, static_cast<DiarizationMode>(7), DiarSegmentationCfg{});
    EXPECT_EQ(streamed.frame_count, 63);
    EXPECT_DOUBLE_EQ(streamed.audio_seconds, 5.0);
    EXPECT_THROW(diarizer->diarize(nullptr, 5, 16000, DiarizationMode::Offline, DiarSegmentationCfg{}), std::invalid_argument);
}

}  // namespace
