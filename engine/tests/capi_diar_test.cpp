// The C interface's diarization family: creating a model from its record,
// live and offline handles, and the capacity and size-query rules of the
// probability and segment readers. Every argument failure here has a text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "recognizer_test_support.h"
#include "tessaro_asr_c.h"

namespace {

tessaro_diar_model_config model_config(const std::string& path) {
    tessaro_diar_model_config c{};
    c.struct_size = sizeof c;
    c.model_path = path.c_str();
    c.device_index = -1;
    return c;
}

TEST(CapiDiarization, CreateFromTheRecord) {
    const std::string path = recognizer_test::sortformer_model();
    tessaro_diar_model* model = reinterpret_cast<tessaro_diar_model*>(1);
    EXPECT_EQ(tessaro_diar_create(nullptr, nullptr), 1);
    EXPECT_STREQ(tessaro_asr_last_error(), "out must not be NULL");

    struct Case {
        const char* name;
        tessaro_diar_model_config config;
        int status;
        std::string text;  // prefix
    };
    auto short_record = model_config(path);
    short_record.struct_size = 15;  // the path is cut
    auto empty_path = model_config(path);
    empty_path.model_path = "";
    auto unknown_preset = model_config(path);
    unknown_preset.geometry_preset = "fastest";
    auto offline = model_config(path);
    offline.geometry_preset = "offline";
    auto fields = model_config(path);
    fields.chunk_len = 10;
    fields.fifo_len = 40;
    fields.spkcache_len = -1;  // keeps 160
    auto rejected = model_config(path);
    rejected.spkcache_len = 400;  // with the FIFO and chunk, past the position table
    // The record keeps only the path's pointer: the text must outlive it.
    const std::string missing_path = "/nonexistent/diar.gguf";
    auto missing = model_config(missing_path);
    const Case cases[] = {
        {"short record", short_record, 1, "tessaro_diar_model_config.model_path is required"},
        {"empty path", empty_path, 1, "tessaro_diar_model_config.model_path is required"},
        {"unknown preset", unknown_preset, 1, ""},
        // The small test model's position table is too short for the
        // offline geometry: the preset did replace the streaming one.
        {"offline preset", offline, 1, "diar geometry: total sequence length"},
        {"geometry fields", fields, 0, ""},
        {"geometry the model rejects", rejected, 1, "diar geometry: "},
        {"missing file", missing, 3, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        model = reinterpret_cast<tessaro_diar_model*>(1);
        EXPECT_EQ(tessaro_diar_create(&k.config, &model), k.status) << tessaro_asr_last_error();
        if (k.status == 0) {
            ASSERT_NE(model, nullptr);
            EXPECT_EQ(tessaro_diar_num_speakers(model), 4);
            EXPECT_NEAR(tessaro_diar_seconds_per_frame(model), 0.08, 1e-6);
            tessaro_diar_destroy(model);
        } else {
            EXPECT_EQ(model, nullptr);
            EXPECT_EQ(std::string(tessaro_asr_last_error()).rfind(k.text, 0), 0u) << tessaro_asr_last_error();
        }
    }
    EXPECT_EQ(tessaro_diar_num_speakers(nullptr), 0);
    EXPECT_EQ(tessaro_diar_seconds_per_frame(nullptr), 0.0);
    tessaro_diar_destroy(nullptr);
}

TEST(CapiDiarization, LiveAndOfflineHandlesAndTheirReaders) {
    const std::string path = recognizer_test::sortformer_model();
    const auto config = model_config(path);
    tessaro_diar_model* model = nullptr;
    ASSERT_EQ(tessaro_diar_create(&config, &model), 0) << tessaro_asr_last_error();
    const std::vector<float> speech = recognizer_test::two_phrases();

    tessaro_diar_stream* live = nullptr;
    EXPECT_EQ(tessaro_diar_stream_open(nullptr, &live), 1);
    EXPECT_STREQ(tessaro_asr_last_error(), "model and out must not be NULL");
    ASSERT_EQ(tessaro_diar_stream_open(model, &live), 0);
    // The live stream keeps the model alive after its handle is gone.
    tessaro_diar_destroy(model);
    model = nullptr;
    EXPECT_EQ(tessaro_diar_stream_push_f32(live, nullptr, 3, 16000), 1);
    EXPECT_STREQ(tessaro_asr_last_error(), "samples must not be NULL");
    EXPECT_EQ(tessaro_diar_stream_push_f32(live, speech.data(), 0, 7), 1);  // an empty push still checks the rate
    EXPECT_EQ(tessaro_diar_stream_push_f32(live, speech.data(), speech.size(), 16000), 0) << tessaro_asr_last_error();
    EXPECT_EQ(tessaro_diar_stream_finish(live), 0);
    EXPECT_EQ(tessaro_diar_stream_push_f32(nullptr, speech.data(), 1, 0), 1);
    EXPECT_STREQ(tessaro_asr_last_error(), "not a live diarization stream");

    ASSERT_EQ(tessaro_diar_create(&config, &model), 0);
    tessaro_diar_stream* offline = nullptr;
    EXPECT_EQ(tessaro_diar_offline_f32(model, nullptr, 5, 16000, &offline), 1);
    EXPECT_STREQ(tessaro_asr_last_error(), "samples must not be NULL");
    ASSERT_EQ(tessaro_diar_offline_f32(model, speech.data(), speech.size(), 16000, &offline), 0)
        << tessaro_asr_last_error();
    EXPECT_EQ(tessaro_diar_stream_push_f32(offline, speech.data(), 1, 0), 1);
    EXPECT_STREQ(tessaro_asr_last_error(), "not a live diarization stream");
    EXPECT_EQ(tessaro_diar_stream_finish(offline), 1);
    EXPECT_EQ(tessaro_diar_frame_probs_start(offline), 0);

    for (tessaro_diar_stream* stream : {live, offline}) {
        SCOPED_TRACE(stream == live ? "live" : "offline");
        const int64_t frames = tessaro_diar_frame_count(stream) - tessaro_diar_frame_probs_start(stream);
        ASSERT_GT(frames, 0);
        const size_t needed = static_cast<size_t>(frames) * 4;
        std::vector<float> probs(needed + 1, -1.0f);
        EXPECT_EQ(tessaro_diar_frame_probs(stream, nullptr, needed), 1);
        EXPECT_STREQ(tessaro_asr_last_error(), "stream and out must not be NULL");
        EXPECT_EQ(tessaro_diar_frame_probs(stream, probs.data(), needed - 1), 1);
        EXPECT_EQ(std::string(tessaro_asr_last_error()), "capacity_floats too small (need " + std::to_string(needed) + ")");
        EXPECT_EQ(probs[0], -1.0f);  // nothing written on refusal
        ASSERT_EQ(tessaro_diar_frame_probs(stream, probs.data(), probs.size()), 0);
        for (size_t i = 0; i < needed; ++i) ASSERT_TRUE(probs[i] >= 0.0f && probs[i] <= 1.0f) << i;
        EXPECT_EQ(probs[needed], -1.0f);  // nothing past what is needed

        // A low threshold and no minimum length give segments on random weights.
        tessaro_diar_segmentation_config seg{};
        seg.struct_size = sizeof seg;
        seg.start_threshold = 0.01f;
        seg.end_threshold = 0.005f;
        seg.min_duration = 1e-9;
        size_t count = 99;
        EXPECT_EQ(tessaro_diar_segments(stream, &seg, nullptr, 0, nullptr), 1);
        EXPECT_STREQ(tessaro_asr_last_error(), "stream and count must not be NULL");
        ASSERT_EQ(tessaro_diar_segments(stream, &seg, nullptr, 0, &count), 0);  // a size query
        ASSERT_GT(count, 0u);
        std::vector<tessaro_diar_segment> segments(count);
        size_t short_count = 0;
        EXPECT_EQ(tessaro_diar_segments(stream, &seg, segments.data(), count - 1, &short_count), 1);
        EXPECT_EQ(short_count, count);  // the count is set before the refusal
        EXPECT_EQ(std::string(tessaro_asr_last_error()), "capacity too small (need " + std::to_string(count) + ")");
        ASSERT_EQ(tessaro_diar_segments(stream, &seg, segments.data(), count, &count), 0);
        for (const auto& s : segments) {
            EXPECT_LE(s.start, s.end);
            EXPECT_GE(s.speaker, 1);
            EXPECT_LE(s.speaker, 4);
        }
        // The defaults apply with no record and differ from the low threshold's count.
        size_t default_count = 0;
        ASSERT_EQ(tessaro_diar_segments(stream, nullptr, nullptr, 0, &default_count), 0);
        EXPECT_LE(default_count, count);
    }

    EXPECT_EQ(tessaro_diar_frame_count(nullptr), 0);
    EXPECT_EQ(tessaro_diar_frame_probs_start(nullptr), 0);
    tessaro_diar_stream_close(live);
    tessaro_diar_stream_close(offline);
    tessaro_diar_stream_close(nullptr);
    tessaro_diar_destroy(model);
}

}  // namespace
