// The recognizer and its recognition streams on generated models: what is
// built and refused, audio rate checks, and how runner updates become
// partial and final results.
#include <gtest/gtest.h>

#include <dirent.h>

#include <deque>
#include <limits>

#include "asr/recognizer/buffered_stream_runner.h"
#include "asr/recognizer/cache_stream_runner.h"
#include "recognizer_test_support.h"

namespace {

using namespace tessaro::asr;
using namespace recognizer_test;

template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST(Recognizer, BuildsEachHeadKindWithItsOptionalModels) {
    struct Case {
        const char* name;
        std::string model;
        bool streams;
        std::function<bool(AsrRunner&)> runner_kind;
    };
    const auto is_cache = [](AsrRunner& r) { return dynamic_cast<CacheStreamRunner*>(&r) != nullptr; };
    const auto is_buffered = [](AsrRunner& r) { return dynamic_cast<BufferedStreamRunner*>(&r) != nullptr; };
    const Case cases[] = {
        {"cache-aware", cache_aware_model(), true, is_cache},
        {"ctc", ctc_model(), true, is_buffered},
        {"rnnt, offline only", rnnt_model(), false, {}},
        {"tdt, offline only", tdt_model(), false, {}},
    };
    const auto audio = two_phrases();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = desktop_config(c.model);
        config.vad.model_path = vad_model();
        config.vad.masker.enabled = true;
        config.diarization.model_path = sortformer_model();
        config.postprocessing.pnc_model_path = punctuation_model();
        Recognizer recognizer(config);
        EXPECT_EQ(recognizer.display_name(), recognizer.model().name());
        EXPECT_EQ(recognizer.sample_rate(), 16000);
        EXPECT_DOUBLE_EQ(recognizer.ms_per_enc_frame(), 80.0);
        EXPECT_EQ(recognizer.supported_languages(), std::vector<std::string>{"en-US"});
        EXPECT_NE(recognizer.diarizer(), nullptr);
        EXPECT_TRUE(recognizer.postprocessor().has_pnc());
        if (c.streams) {
            EXPECT_TRUE(c.runner_kind(*recognizer.make_runner()));
        } else {
            EXPECT_EQ(error_of([&] { recognizer.make_runner(); }),
                      "this transducer encoder is offline-only and cannot serve StreamingRecognize");
            EXPECT_EQ(error_of([&] { recognizer.streaming_recognize({}, "en-US"); }),
                      "this transducer encoder is offline-only and cannot serve StreamingRecognize");
        }
        AsrRequestOptions options;
        options.enable_word_time_offsets = true;
        options.enable_speaker_diarization = true;
        const RecognitionResult result = recognizer.recognize(audio.data(), audio.size(), options, "en-US");
        EXPECT_TRUE(result.is_final);
        EXPECT_FLOAT_EQ(result.audio_processed, static_cast<float>(audio.size()) / 16000.0f);
        for (const auto& w : result.alternatives.at(0).words) {
            EXPECT_GE(w.speaker_tag, 0);
            EXPECT_LE(w.speaker_tag, 4);
        }
        const RecognitionResult nothing = recognizer.recognize(nullptr, 0, {}, "en-US");
        EXPECT_TRUE(nothing.is_final);
        EXPECT_EQ(nothing.alternatives.at(0).transcript, "");
    }
}

TEST(Recognizer, RefusesWhatItCannotServeAndLeavesNothingBehind) {
    const std::string geometry = "invalid streaming geometry: chunk_size must be > 0 and paddings must be >= 0";
    struct Case {
        const char* name;
        std::function<void(RecognizerConfig&)> change;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"chunk 0", [](RecognizerConfig& c) { c.streaming.chunk_seconds = 0.0f; }, geometry},
        {"negative left padding", [](RecognizerConfig& c) { c.streaming.left_padding_seconds = -0.1f; }, geometry},
        {"negative right padding", [](RecognizerConfig& c) { c.streaming.right_padding_seconds = -0.1f; }, geometry},
        {"zero paddings", [](RecognizerConfig& c) { c.streaming.left_padding_seconds = c.streaming.right_padding_seconds = 0; }, ""},
        // A stream's sample counts overflowed and it never came back from its first push.
        {"chunk 3e38", [](RecognizerConfig& c) { c.streaming.chunk_seconds = 3e38f; },
         "invalid streaming geometry: chunk_seconds + left_padding_seconds + right_padding_seconds is 3e+38 s, above "
         "the 21474836 s a streaming window can span"},
        {"infinite right padding",
         [](RecognizerConfig& c) { c.streaming.right_padding_seconds = std::numeric_limits<float>::infinity(); },
         "invalid streaming geometry: chunk_seconds + left_padding_seconds + right_padding_seconds is inf s, above "
         "the 21474836 s a streaming window can span"},
        {"a window of 231 days", [](RecognizerConfig& c) { c.streaming.chunk_seconds = 2e7f; }, ""},
        {"unknown diarization preset",
         [](RecognizerConfig& c) {
             c.diarization.model_path = sortformer_model();
             c.diarization.preset = "fastest";
         },
         "*"},
        {"missing diarization model", [](RecognizerConfig& c) { c.diarization.model_path = (dir() / "none.gguf").string(); }, "*"},
        {"missing speech model", [](RecognizerConfig& c) { c.model.path = (dir() / "none.gguf").string(); }, "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = cpu_config(ctc_model());
        c.change(config);
        const int threads = thread_count();
        const std::string error = error_of([&] { Recognizer r(config); });
        if (c.error.empty()) EXPECT_EQ(error, "(no error)");
        else if (c.error == "*") EXPECT_NE(error, "(no error)");
        else EXPECT_EQ(error, c.error);
        EXPECT_EQ(thread_count(), threads) << "a failed construction left threads behind";
    }
    // The geometry is checked before any model is read.
    auto config = cpu_config((dir() / "none.gguf").string());
    config.streaming.chunk_seconds = -1.0f;
    EXPECT_THROW(Recognizer{config}, std::invalid_argument);

    Recognizer recognizer(cpu_config(ctc_model()));
    AsrRequestOptions diarized;
    diarized.enable_speaker_diarization = true;
    EXPECT_EQ(error_of([&] { recognizer.streaming_recognize(diarized, "en-US"); }),
              "speaker diarization requested but no diarizer model is loaded (start the server with --diar-model)");
    auto beam = cpu_config(ctc_model());
    beam.decoder.type = 1;
    Recognizer with_beam(beam);
    EXPECT_EQ(error_of([&] { with_beam.make_runner(); }), "flashlight decoder requires TESSARO_WITH_FLASHLIGHT=ON");
}

TEST(RecognitionStream, ChecksInputRates) {
    Recognizer recognizer(desktop_config(cache_aware_model()));
    const std::vector<float> audio(4410, 0.0f);
    const char* between = "input sample rate must be between 8000 and 96000 Hz";
    struct Push {
        int32_t rate;
        bool null_samples;
        size_t count;
        std::string error;
    };
    struct Case {
        const char* name;
        std::vector<Push> pushes;
        bool resampler;
    };
    const Case cases[] = {
        {"model rate then 0", {{16000, false, 100, ""}, {0, false, 100, ""}}, false},
        {"nothing to push", {{-5, true, 0, ""}, {16000, false, 100, ""}}, false},
        {"rate change", {{44100, false, 4410, ""}, {48000, false, 100, "input sample rate cannot change within a stream"},
                         {44100, false, 100, ""}}, true},
        {"highest rate", {{96000, false, 960, ""}}, true},
        {"below the lowest", {{7999, false, 100, between}, {8000, false, 100, ""}}, true},
        {"above the highest", {{96001, false, 100, between}}, false},
        {"negative", {{-1, false, 100, "input sample rate must be 0 or positive"}}, false},
        {"null samples", {{16000, true, 100, "audio samples must not be null"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = recognizer.streaming_recognize({}, "en-US");
        for (const auto& p : c.pushes) {
            const std::string error =
                error_of([&] { stream->push(p.null_samples ? nullptr : audio.data(), p.count, p.rate); });
            EXPECT_EQ(error, p.error.empty() ? "(no error)" : p.error);
        }
        EXPECT_EQ(stream->has_resampler(), c.resampler);
    }
}

// Scripted updates: the stream's own result rules, apart from any model.
class ScriptedRunner : public AsrRunner {
public:
    std::deque<StreamingUpdate> steps;
    StreamingUpdate final_update;
    std::vector<std::string> languages;
    AsrRequestOptions options;
    size_t fed = 0;

    void feed_audio(const float*, size_t count) override { fed += count; }
    StreamingUpdate step() override {
        if (steps.empty()) return {};
        StreamingUpdate u = steps.front();
        steps.pop_front();
        return u;
    }
    StreamingUpdate finalize() override { return final_update; }
    void reset() override {}
    std::vector<std::string> detected_languages() const override { return languages; }
    void set_request_options(const AsrRequestOptions& o) override { options = o; }
    void force_eou() override {}
};

StreamingUpdate update(const std::string& text, float seconds, bool final = false) {
    StreamingUpdate u;
    u.transcript = text;
    u.audio_seconds = seconds;
    u.is_final = final;
    return u;
}

TEST(RecognitionStream, TurnsUpdatesIntoPartialAndFinalResults) {
    Recognizer recognizer(desktop_config(cache_aware_model()));
    AsrRequestOptions options;
    options.enable_word_time_offsets = true;
    options.max_alternatives = 3;
    options.language_code = "AUTO";
    auto scripted = std::make_unique<ScriptedRunner>();
    ScriptedRunner& runner = *scripted;
    runner.steps = {update("", 0.5f), update("", 0.5f), update("hello", 0.5f), update("hello", 0.9f),
                    update("hello wor", 0.9f), update("", 1.2f, true)};
    runner.languages = {"de-DE", "en-US"};
    RecognitionStream stream(&recognizer, std::move(scripted), options, false);
    EXPECT_EQ(runner.options.max_alternatives, 3) << "the runner gets the options";

    EXPECT_FALSE(stream.next()) << "new audio but no text";
    EXPECT_FALSE(stream.next()) << "no new audio";
    EXPECT_FALSE(stream.next()) << "text, but the audio did not advance";
    const auto partial = stream.next();
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->is_final);
    EXPECT_FLOAT_EQ(partial->stability, 0.0f);
    EXPECT_EQ(partial->channel_tag, 1);
    EXPECT_FLOAT_EQ(partial->audio_processed, 0.9f);
    ASSERT_EQ(partial->alternatives.size(), 1u);
    EXPECT_EQ(partial->alternatives[0].transcript, "hello");
    EXPECT_FLOAT_EQ(partial->alternatives[0].confidence, 0.0f);
    EXPECT_TRUE(partial->alternatives[0].words.empty());
    EXPECT_TRUE(partial->alternatives[0].language_codes.empty());
    EXPECT_FALSE(stream.next());
    const auto empty_final = stream.next();
    ASSERT_TRUE(empty_final) << "a final update always gives a result";
    EXPECT_TRUE(empty_final->is_final);
    EXPECT_FLOAT_EQ(empty_final->stability, 1.0f);

    runner.final_update = update("guten tag", 2.0f, true);
    runner.final_update.confidence = 0.75f;
    runner.final_update.words = {{"<de-DE>", 8, 9, 1.0f}, {"guten", 10, 12, 0.5f}, {"tag", 12, 15, 0.25f}};
    runner.final_update.hypotheses = {{"guten tach", 0.5f, {{"guten", 10, 12, 1.0f}}}};
    const RecognitionResult final = stream.finish();
    EXPECT_TRUE(final.is_final);
    EXPECT_FLOAT_EQ(final.audio_processed, 2.0f);
    ASSERT_EQ(final.alternatives.size(), 2u) << "one hypothesis beyond the best";
    const Alternative& best = final.alternatives[0];
    EXPECT_EQ(best.transcript, "guten tag");
    EXPECT_FLOAT_EQ(best.confidence, 0.75f);
    EXPECT_EQ(best.language_codes, (std::vector<std::string>{"de-DE", "en-US"}));
    ASSERT_EQ(best.words.size(), 2u) << "language tags are not words";
    EXPECT_EQ(best.words[0].text, "guten");
    EXPECT_EQ(best.words[0].start_time, 800);
    EXPECT_EQ(best.words[0].end_time, 960);
    EXPECT_EQ(best.words[1].end_time, 1200);
    EXPECT_EQ(best.words[0].language_code, "de-DE");
    EXPECT_EQ(best.words[0].speaker_tag, 0);
    EXPECT_EQ(final.alternatives[1].transcript, "guten tach");
    EXPECT_EQ(final.alternatives[1].words.size(), 1u);

    // Fewer alternatives than asked for when max_alternatives is below 1.
    options.max_alternatives = 0;
    auto second = std::make_unique<ScriptedRunner>();
    second->final_update = runner.final_update;
    RecognitionStream single(&recognizer, std::move(second), options, false);
    EXPECT_EQ(single.finish().alternatives.size(), 1u);
}

TEST(RecognitionStream, IngressStreamsAreCountedWhileOpen) {
    auto config = desktop_config(cache_aware_model());
    config.batching.enabled = true;
    Recognizer recognizer(config);
    {
        auto a = recognizer.streaming_recognize({}, "en-US", true);
        auto b = recognizer.streaming_recognize({}, "en-US", false);
        EXPECT_EQ(recognizer.live_ingress_streams().load(), 1);
        const auto audio = two_phrases();
        a->push(audio.data(), 16000);  // alone: leaves its cohort at once
        EXPECT_TRUE(a->finish().is_final);
    }
    EXPECT_EQ(recognizer.live_ingress_streams().load(), 0);
}

TEST(Recognizer, WarmsUpOnSilence) {
    Recognizer recognizer(cpu_config(ctc_model()));
    recognizer.warmup();
    const auto audio = two_phrases();
    auto stream = recognizer.streaming_recognize({}, "en-US");
    stream->push(audio.data(), audio.size());
    EXPECT_TRUE(stream->finish().is_final);
}

}  // namespace
