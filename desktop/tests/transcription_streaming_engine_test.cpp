// The streaming binding and the live stream of a take against the real
// engine: the built libtessaro_asr_c loaded from a resource folder laid out
// like the build's, running a generated cache-aware model with a trained
// SentencePiece tokenizer (support/real_tessaro). The model's weights are
// random, so its words are arbitrary: these tests hold the shape of each
// path (the library binds, streams open, are fed, finish or end with their
// sentence, and the exit path closes the library once), while the scripted
// fake's tests hold the exact calls and texts.
//
// ctest runs each test in a process of its own; the resource root and the
// shutting-down flag are once-per-process values.
#include "platform/util/text.h"
#include "streaming_fixture.h"
#include "support/real_tessaro/fixture.h"
#include "transcription/nemotron.h"
#include "transcription/streaming.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

namespace nemotron = transcription::nemotron;
namespace streaming = transcription::streaming;
using streaming_fixture::buffer_of;
using streaming_fixture::finish;
using streaming_fixture::grow;

// What every text of the engine passes through before it reaches the user:
// valid UTF-8, nothing blank at either end.
void expect_clean(const std::string &text) {
    EXPECT_TRUE(platform::util::is_valid_utf8(text));
    if (text.empty()) return;
    EXPECT_NE(text.front(), ' ');
    EXPECT_NE(text.back(), ' ');
}

std::vector<std::string> hint_words(std::size_t count) {
    std::vector<std::string> words;
    const char *stems[] = {"microphone", "dictation", "history", "focus", "speak"};
    for (std::size_t i = 0; i < count; ++i) words.push_back(std::string(stems[i % 5]) + std::to_string(i));
    return words;
}

// The library's per-thread error text lives until its thread ends and holds
// the library loaded till then; a creation expected to fail runs on a thread
// of its own so that only the binding's own handle is left to check.
std::expected<nemotron::NemotronTranscriber, std::string> create_on_own_thread(const std::filesystem::path &model) {
    std::optional<std::expected<nemotron::NemotronTranscriber, std::string>> created;
    std::thread([&] { created.emplace(nemotron::NemotronTranscriber::create(model)); }).join();
    return std::move(*created);
}

TEST(NemotronEngine, TheRealLibraryBindsAndItsRecognizerIsReleasedOnce) {
    (void)real_tessaro::resource_root();
    {
        auto engine = nemotron::NemotronTranscriber::create(real_tessaro::model());
        ASSERT_TRUE(engine) << engine.error();
        EXPECT_TRUE(real_tessaro::library_is_open());
        EXPECT_EQ(nemotron::registered_models_for_testing(), 1u);
        // Copies share one recognizer and one library handle.
        auto copy = *engine;
        EXPECT_EQ(copy.cell(), engine->cell());
    }
    // The last copy destroyed the recognizer and closed the handle.
    EXPECT_FALSE(real_tessaro::library_is_open());
}

TEST(NemotronEngine, AModelTheEngineRefusesLeavesNothingBehind) {
    (void)real_tessaro::resource_root();
    const auto not_a_model = real_tessaro::scratch() / "not-a-model.gguf";
    std::ofstream(not_a_model) << "this is not a GGUF file";
    for (const auto &path : {real_tessaro::scratch() / "missing.gguf", not_a_model}) {
        auto engine = create_on_own_thread(path);
        ASSERT_FALSE(engine) << path;
        EXPECT_TRUE(engine.error().starts_with("Nemotron recognition failed (status ")) << engine.error();
        EXPECT_TRUE(engine.error().ends_with("). Try another local model.")) << engine.error();
        EXPECT_FALSE(real_tessaro::library_is_open()) << path;
        EXPECT_EQ(nemotron::registered_models_for_testing(), 0u) << path;
    }
}

// The real library in place and one loaded model.
class NemotronEngineStream : public streaming_fixture::StreamTakes {
protected:
    void SetUp() override {
        (void)real_tessaro::resource_root();
        auto created = nemotron::NemotronTranscriber::create(real_tessaro::model());
        ASSERT_TRUE(created) << created.error();
        engine.emplace(std::move(*created));
    }

    static const std::vector<float> &speech() {
        static const std::vector<float> samples = real_tessaro::speech("hold a key and speak into the microphone");
        return samples;
    }

    static audio::capture::TakeBufferHandle speech_buffer() {
        auto buffer = std::make_shared<audio::capture::TakeBuffer>();
        buffer->samples = speech();
        return buffer;
    }
};

TEST_F(NemotronEngineStream, FinishGivesTheSameTextToEveryAsk) {
    struct Case {
        const char *name;
        std::size_t hints;  // candidates; at most 100 reach the tokenizer
        float gain;
    };
    for (const Case &c : std::vector<Case>{{"no hints", 0, 1.0f}, {"150 hints, gain 20", 150, 20.0f}}) {
        auto handle = start(registry(), fresh_id("finish"), fixed(speech_buffer()), c.gain, hint_words(c.hints));
        const auto first = finish(handle);
        ASSERT_TRUE(first) << c.name << ": " << first.error();
        expect_clean(*first);
        EXPECT_EQ(finish(handle), first) << c.name;
        settle();
    }
}

TEST_F(NemotronEngineStream, AMicrophoneThatDropsOrChangesEndsTheStreamWithItsSentence) {
    struct Case {
        const char *name;
        bool switch_buffer;  // else: samples dropped
        std::string error;
    };
    for (const Case &c :
         std::vector<Case>{{"drop", false, "Microphone audio was dropped. Please record again."},
                           {"switch", true, "Microphone changed during streaming. Please record again."}}) {
        auto first = speech_buffer();
        auto second = buffer_of(1'000);
        // The first pass reads and pushes the take's buffer; on the next the
        // capture has dropped samples or moved to another buffer.
        auto passes = std::make_shared<std::atomic<int>>(0);
        auto view = [first, second, passes, c]() -> std::expected<streaming::CaptureView, std::string> {
            if (passes->fetch_add(1) == 0) return streaming::CaptureView{first, 0};
            return c.switch_buffer ? streaming::CaptureView{second, 0} : streaming::CaptureView{first, 3};
        };
        EXPECT_EQ(finish(start(registry(), fresh_id(c.name), view)).error(), c.error) << c.name;
        settle();
    }
    // The stream ended without a finish was closed: the model takes the
    // next take.
    const auto after = finish(start(registry(), fresh_id("after"), fixed(speech_buffer())));
    ASSERT_TRUE(after) << after.error();
}

TEST_F(NemotronEngineStream, ACancelledTakeStopsItsStream) {
    auto buffer = buffer_of(0);
    streaming_fixture::ViewWatch views;
    auto handle = start(registry(), "cancelled", views.wrap(fixed(buffer)));
    grow(buffer, 3 * streaming::CHUNK_SAMPLES, 0.1f);
    ASSERT_TRUE(views.wait_for_passes(2));
    auto cancelled = registry().cancel("cancelled");
    ASSERT_TRUE(cancelled) << cancelled.error();
    if (*cancelled) registry().finish_cancelled_capture("cancelled");
    EXPECT_EQ(finish(handle).error(), "Recording cancelled");
}

// A take admitted in the program's registry over a real capture of a private
// PulseAudio's null sink, with speech played into it while the stream runs.
TEST_F(NemotronEngineStream, ALiveTakeIsStreamedWhileItIsRecorded) {
    streaming_fixture::LiveTake take;
    ASSERT_NO_FATAL_FAILURE(take.prepare());
    ASSERT_NO_FATAL_FAILURE(take.start(*engine, hint_words(150)));
    ASSERT_NO_FATAL_FAILURE(take.play());
    // Pushes arrive while the take is still being recorded.
    ASSERT_TRUE(take.views.wait_for_passes(3));
    EXPECT_TRUE(take.intake_open());

    const auto text = take.stop();
    ASSERT_TRUE(text) << text.error();
    expect_clean(*text);
    EXPECT_GT(take.taken().size(), 16'000u);
}

TEST_F(NemotronEngineStream, ShutdownEndsARunningStreamAndClosesTheLibraryOnce) {
    auto buffer = buffer_of(0);
    streaming_fixture::ViewWatch views;
    auto handle = start(registry(), "shutdown-take", views.wrap(fixed(buffer)));
    {
        std::lock_guard lock(buffer->mutex);
        buffer->samples = speech();
    }
    ASSERT_TRUE(views.wait_for_passes(2));

    // Waits for the stream to notice at its next pass, then destroys.
    nemotron::shutdown_runtime();
    EXPECT_FALSE(real_tessaro::library_is_open());
    EXPECT_EQ(nemotron::registered_models_for_testing(), 0u);
    EXPECT_EQ(finish(handle).error(), "Recording cancelled");

    // The emptied model has nothing left to destroy when the engine goes.
    engine.reset();
    settle();
    EXPECT_FALSE(real_tessaro::library_is_open());

    // Nothing new is created, and the library is not even opened.
    EXPECT_EQ(nemotron::NemotronTranscriber::create(real_tessaro::model()).error(), "Quillory is shutting down");
    EXPECT_FALSE(real_tessaro::library_is_open());
}

}  // namespace
