// The live stream of a take: the cursor over the growing take buffer, the
// input gain, the handle between the take and its job, and a whole take
// captured from a private PulseAudio null sink while espeak-ng speech plays
// into it. The engine behind the stream is the scripted fake of its C
// interface library (support/fake_tessaro), which logs every pushed sample
// and answers scripted results; the capture, the registry and the blocking
// pool are the program's own.
#include "audio/capture.h"
#include "fixture.h"
#include "streaming_fixture.h"
#include "transcription/nemotron.h"
#include "transcription/streaming.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using namespace std::chrono_literals;
namespace nemotron = transcription::nemotron;
namespace streaming = transcription::streaming;
using audio::capture::TakeBuffer;
using audio::capture::TakeBufferHandle;
using fake_tessaro::control;
namespace layout = fake_tessaro::layout;
using streaming_fixture::buffer_of;
using streaming_fixture::finish;
using streaming_fixture::grow;

constexpr const char *DROPPED = "Microphone audio was dropped. Please record again.";
constexpr const char *CHANGED = "Microphone changed during streaming. Please record again.";

std::size_t read_size(streaming::Cursor &cursor, const TakeBufferHandle &buffer, std::uint64_t drops = 0) {
    auto chunk = cursor.read({buffer, drops});
    EXPECT_TRUE(chunk) << chunk.error();
    return chunk ? chunk->size() : 0;
}

// ---- Cursor ---------------------------------------------------------------------

TEST(StreamingCursor, ReadsEverySampleOnceInChunks) {
    auto buffer = buffer_of(0);
    streaming::Cursor cursor(nullptr);
    EXPECT_EQ(read_size(cursor, buffer), 0u);  // nothing yet
    EXPECT_EQ(cursor.position(), 0u);

    {
        std::lock_guard lock(buffer->mutex);
        for (int i = 0; i < 20'000; ++i) buffer->samples.push_back(static_cast<float>(i));
    }
    std::vector<float> seen;
    std::vector<std::size_t> sizes;
    for (;;) {
        auto chunk = cursor.read({buffer, 0});
        ASSERT_TRUE(chunk) << chunk.error();
        if (chunk->empty()) break;
        sizes.push_back(chunk->size());
        seen.insert(seen.end(), chunk->begin(), chunk->end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8'960, 8'960, 2'080}));
    ASSERT_EQ(seen.size(), 20'000u);
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<float>(i));
}

TEST(StreamingCursor, LimitsFallOnTheRightSide) {
    struct Case {
        const char *name;
        std::size_t read_first;  // samples read before the checked read
        std::size_t length;      // buffer length at the checked read
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"backlog of exactly 128,000", 8'960, 8'960 + 128'000, std::nullopt},
        {"backlog of 128,001", 8'960, 8'960 + 128'001, "Streaming could not keep up. Try another local model."},
        {"buffer of exactly 1,920,000", 1'920'000 - 100'000, 1'920'000, std::nullopt},
        {"buffer of 1,920,001", 1'920'000 - 100'000, 1'920'001, "Streaming audio continuity was lost"},
        {"buffer shorter than the position", 8'960, 100, "Streaming audio continuity was lost"},
    };
    for (const auto &c : cases) {
        auto buffer = buffer_of(0);
        streaming::Cursor cursor(nullptr);
        // Walk the cursor to `read_first` in chunks as the buffer grows.
        while (cursor.position() < c.read_first) {
            grow(buffer, std::min<std::size_t>(8'960, c.read_first - cursor.position()));
            ASSERT_GT(read_size(cursor, buffer), 0u) << c.name;
        }
        {
            std::lock_guard lock(buffer->mutex);
            buffer->samples.resize(c.length);
        }
        auto chunk = cursor.read({buffer, 0});
        if (c.error) {
            ASSERT_FALSE(chunk) << c.name;
            EXPECT_EQ(chunk.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(chunk) << c.name << ": " << chunk.error();
            EXPECT_EQ(chunk->size(), std::min<std::size_t>(8'960, c.length - c.read_first)) << c.name;
        }
    }
}

TEST(StreamingCursor, DropsAndBufferSwitches) {
    // A drop on the same buffer fails the very next read.
    auto first = buffer_of(100);
    streaming::Cursor cursor(nullptr);
    EXPECT_EQ(read_size(cursor, first), 100u);
    EXPECT_EQ(cursor.read({first, 1}).error(), DROPPED);

    // A capture rebuilt before the first read is followed...
    auto rebuilt = buffer_of(50);
    streaming::Cursor fresh(nullptr);
    EXPECT_EQ(read_size(fresh, buffer_of(0)), 0u);
    EXPECT_EQ(read_size(fresh, rebuilt), 50u);
    EXPECT_EQ(fresh.buffer(), rebuilt);
    // ...after it, it ends the stream and the cursor keeps its buffer.
    auto another = buffer_of(10);
    EXPECT_EQ(fresh.read({another, 0}).error(), CHANGED);
    EXPECT_EQ(fresh.buffer(), rebuilt);

    // A new buffer that already lost samples is adopted, and still fails.
    streaming::Cursor adopting(nullptr);
    auto lossy = buffer_of(10);
    EXPECT_EQ(adopting.read({lossy, 2}).error(), DROPPED);
    EXPECT_EQ(adopting.buffer(), lossy);
    EXPECT_EQ(adopting.read({lossy, 2}).error(), DROPPED);  // the accepted count is 0
}

// ---- Input gain -----------------------------------------------------------------

TEST(StreamingGain, TheRuleOfTheDictationPath) {
    const std::vector<float> input = {0.0f, 0.05f, -0.05f, 0.5f, -0.5f, 1.0f};
    struct Case {
        const char *name;
        float gain;
        float effective;  // 1: the samples stay as they are
    };
    const std::vector<Case> cases = {
        {"zero", 0.0f, 1.0f},
        {"negative", -3.0f, 1.0f},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), 1.0f},
        {"infinite", std::numeric_limits<float>::infinity(), 1.0f},
        {"below one", 0.5f, 1.0f},
        {"within epsilon of one", 1.0f + std::numeric_limits<float>::epsilon(), 1.0f},
        {"two", 2.0f, 2.0f},
        {"twenty acts as twelve", 20.0f, 12.0f},
    };
    for (const auto &c : cases) {
        auto samples = input;
        streaming::apply_gain(samples, c.gain);
        for (std::size_t i = 0; i < input.size(); ++i) {
            const float expected = c.effective == 1.0f ? input[i] : std::clamp(input[i] * c.effective, -1.0f, 1.0f);
            EXPECT_EQ(samples[i], expected) << c.name << " at " << i;
            EXPECT_LE(std::fabs(samples[i]), 1.0f) << c.name;
        }
    }
}

// ---- The handle and the job -------------------------------------------------------

// The fake engine in place and one loaded model.
class StreamJob : public streaming_fixture::StreamTakes {
protected:
    void SetUp() override {
        (void)fake_tessaro::resource_root();
        control().reset();
        auto created = nemotron::NemotronTranscriber::create("/models/stream.gguf");
        ASSERT_TRUE(created) << created.error();
        engine.emplace(std::move(*created));
    }
};

TEST_F(StreamJob, FinishDrainsTheTakeAndAnswersTheSameTextTwice) {
    fake_tessaro::Script script;
    script.final_per_push = true;
    script.at_finish = {{true, "end", 1}};
    control().reset(script);
    auto buffer = buffer_of(20'000, 0.25f);
    auto handle = start(registry(), "finish-twice", fixed(buffer));
    const auto first = finish(handle);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, "chunk1 chunk2 chunk3 end");
    EXPECT_EQ(finish(handle), first);
    const auto log = control().log();
    EXPECT_EQ(log.push_sizes, (std::vector<std::size_t>{8'960, 8'960, 2'080}));
    EXPECT_EQ(log.samples, std::vector<float>(20'000, 0.25f));
    EXPECT_EQ(log.finishes, 1);
    EXPECT_EQ(log.streams_closed, 1);
}

TEST_F(StreamJob, TheStreamOptionsCarryTheHintsAsOneContext) {
    // (candidate count, phrases that reach the engine)
    for (auto [candidates, expected] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {150, 100}}) {
        control().reset();
        std::vector<std::string> hints;
        for (std::size_t i = 0; i < candidates; ++i) hints.push_back("word" + std::to_string(i));
        auto handle = start(registry(), fresh_id("hints"), fixed(buffer_of(0)), 1.0f, hints);
        ASSERT_TRUE(finish(handle));

        const auto log = control().log();
        ASSERT_EQ(log.options.size(), 1u);
        const auto &options = log.options[0];
        std::uint64_t size;
        std::memcpy(&size, options.bytes.data(), sizeof size);
        EXPECT_EQ(size, 72u);
        EXPECT_EQ(options.bytes[layout::OPTIONS_PUNCTUATION], 0);
        EXPECT_EQ(options.bytes[layout::OPTIONS_BYTE_24], 0);
        std::int32_t alternatives;
        std::memcpy(&alternatives, options.bytes.data() + layout::OPTIONS_MAX_ALTERNATIVES, sizeof alternatives);
        EXPECT_EQ(alternatives, 1);
        if (expected == 0) {
            EXPECT_TRUE(options.contexts.empty());
            const void *contexts;
            std::memcpy(&contexts, options.bytes.data() + layout::OPTIONS_CONTEXTS, sizeof contexts);
            EXPECT_EQ(contexts, nullptr);
            settle();
            continue;
        }
        ASSERT_EQ(options.contexts.size(), 1u);
        EXPECT_EQ(options.contexts[0].struct_size, 32u);
        EXPECT_EQ(options.contexts[0].boost, 2.0f);
        ASSERT_EQ(options.contexts[0].phrases.size(), expected);
        for (std::size_t i = 0; i < expected; ++i) EXPECT_EQ(options.contexts[0].phrases[i], hints[i]);
        settle();
    }
}

TEST_F(StreamJob, GainIsAppliedToEveryPushedSample) {
    const std::vector<float> take = {0.0f, 0.05f, -0.05f, 0.2f, -0.2f, 0.9f, -0.9f};
    // (configured gain, effective gain)
    for (auto [gain, effective] : std::vector<std::pair<float, float>>{
             {0.0f, 1.0f}, {-1.0f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 1.0f}, {4.0f, 4.0f}, {20.0f, 12.0f}}) {
        control().reset();
        auto buffer = std::make_shared<TakeBuffer>();
        buffer->samples = take;
        auto handle = start(registry(), fresh_id("gain"), fixed(buffer), gain);
        ASSERT_TRUE(finish(handle));
        const auto pushed = control().log().samples;
        ASSERT_EQ(pushed.size(), take.size()) << gain;
        for (std::size_t i = 0; i < take.size(); ++i) {
            const float expected = effective == 1.0f ? take[i] : std::clamp(take[i] * effective, -1.0f, 1.0f);
            EXPECT_EQ(pushed[i], expected) << "gain " << gain << " at " << i;
            EXPECT_LE(std::fabs(pushed[i]), 1.0f);
        }
        settle();
    }
}

TEST_F(StreamJob, AMicrophoneThatDropsOrChangesEndsTheStreamWithItsSentence) {
    struct Case {
        const char *name;
        bool switch_buffer;  // else: samples dropped
        std::string error;
    };
    for (const Case &c : std::vector<Case>{{"drop", false, DROPPED}, {"switch", true, CHANGED}}) {
        control().reset();
        auto first = buffer_of(1'000);
        auto second = buffer_of(1'000);
        // The first view is the take's buffer; once the stream has pushed
        // it, the capture drops samples or moves to another buffer.
        auto view = [first, second, c]() -> std::expected<streaming::CaptureView, std::string> {
            if (control().log().pushes == 0) return streaming::CaptureView{first, 0};
            return c.switch_buffer ? streaming::CaptureView{second, 0} : streaming::CaptureView{first, 3};
        };
        auto handle = start(registry(), std::string("mic-") + c.name, view);
        EXPECT_EQ(finish(handle).error(), c.error) << c.name;
        EXPECT_EQ(control().log().streams_closed, 1) << c.name;
        EXPECT_EQ(control().log().finishes, 0) << c.name;
        settle();
    }
}

TEST_F(StreamJob, ACancelledTakeStopsItsStream) {
    control().reset();
    auto buffer = buffer_of(0);
    auto handle = start(registry(), "cancelled", fixed(buffer));
    grow(buffer, 500);
    ASSERT_TRUE(control().wait_for([](const fake_tessaro::Log &log) { return log.pushes >= 1; }));
    auto cancelled = registry().cancel("cancelled");
    ASSERT_TRUE(cancelled) << cancelled.error();
    if (*cancelled) registry().finish_cancelled_capture("cancelled");
    EXPECT_TRUE(handle.is_cancelled());
    EXPECT_EQ(finish(handle).error(), "Recording cancelled");
    EXPECT_EQ(control().log().streams_closed, 1);
    EXPECT_EQ(control().log().finishes, 0);
}

TEST_F(StreamJob, TheWorkerLeaseKeepsTheTakeUntilTheResultIsWritten) {
    fake_tessaro::Script script;
    script.hold_pushes = true;
    control().reset(script);
    auto handle = start(registry(), "held", fixed(buffer_of(100)));
    ASSERT_TRUE(control().wait_for([](const fake_tessaro::Log &log) { return !log.options.empty(); }));
    // The take's own lease ends; the job still holds the take.
    leases.clear();
    EXPECT_FALSE(registry().try_is_idle());
    EXPECT_FALSE(registry().accepts_recording());
    control().edit([](fake_tessaro::Script &s) { s.hold_pushes = false; });
    // Ending the take's lease cancelled its stream.
    EXPECT_EQ(finish(handle).error(), "Recording cancelled");
    // TearDown waits for the release that follows the result.
}

TEST_F(StreamJob, AJobThatDiesWithoutAnOutcomeIsReported) {
    control().reset();
    auto handle = start(registry(), "dies", []() -> std::expected<streaming::CaptureView, std::string> {
        throw std::runtime_error("capture view exploded");
    });
    EXPECT_EQ(finish(handle).error(), "Streaming worker stopped unexpectedly");
    EXPECT_EQ(control().log().streams_closed, 1);
    settle();
    // The job died holding the model: the model is not trusted again.
    EXPECT_EQ(finish(start(registry(), "after-death", fixed(buffer_of(0)))).error(), "Nemotron engine is unavailable");
}

TEST_F(StreamJob, FailuresOfTheViewAndOfStreamOpening) {
    auto unavailable = []() -> std::expected<streaming::CaptureView, std::string> {
        return std::unexpected(std::string("Microphone unavailable"));
    };
    EXPECT_EQ(finish(start(registry(), "no-mic", unavailable)).error(), "Microphone unavailable");
    settle();

    fake_tessaro::Script refusing;
    refusing.open_status = 3;
    control().reset(refusing);
    EXPECT_EQ(finish(start(registry(), "open-fails", fixed(buffer_of(0)))).error(),
              "Nemotron recognition failed (status 3). Try another local model.");
    settle();

    fake_tessaro::Script nothing;
    nothing.open_returns_null = true;
    control().reset(nothing);
    EXPECT_EQ(finish(start(registry(), "no-stream", fixed(buffer_of(0)))).error(), "Nemotron returned no stream");
}

// ---- A live take ------------------------------------------------------------------

// A take admitted in the program's registry over a real capture of a private
// PulseAudio's null sink, with speech played into it while the stream runs.
TEST_F(StreamJob, ALiveTakeIsStreamedWhileItIsRecorded) {
    streaming_fixture::LiveTake take;
    ASSERT_NO_FATAL_FAILURE(take.prepare());
    fake_tessaro::Script script;
    script.final_per_push = true;
    script.at_finish = {{true, "done", 1}};
    control().reset(script);
    const std::vector<std::string> hints = {"Quillory", "espeak"};
    ASSERT_NO_FATAL_FAILURE(take.start(*engine, hints));

    ASSERT_NO_FATAL_FAILURE(take.play());
    // Pushes arrive while the take is still being recorded.
    ASSERT_TRUE(control().wait_for([](const fake_tessaro::Log &log) { return log.pushes >= 2; }));
    EXPECT_TRUE(take.intake_open());

    const auto text = take.stop();
    ASSERT_TRUE(text) << text.error();

    // Every captured sample reached the stream, in order, once.
    const auto taken = take.taken();
    const auto log = control().log();
    ASSERT_GT(taken.size(), 16'000u);
    EXPECT_EQ(log.samples, taken);
    std::string expected;
    for (int i = 1; i <= log.pushes; ++i) expected += "chunk" + std::to_string(i) + " ";
    EXPECT_EQ(*text, expected + "done");
    double loudest = 0;
    for (float sample : log.samples) loudest = std::max(loudest, static_cast<double>(std::fabs(sample)));
    EXPECT_GT(loudest, 0.05) << "the speech did not reach the stream";
}

}  // namespace
