// The streaming engine's binding against a scripted fake of its C interface
// library (support/fake_tessaro), with the same 27 symbols and record
// layouts: the real libtessaro_asr_c cannot be made to answer a status, hand
// out null handles or log the records it received, which is what these
// tests need. What it shows: the creation record
// reaching the library, every failure of creation leaving the library
// closed, the model list's pruning, the native stream's texts, and the exit
// path ending a running stream and destroying its recognizer exactly once.
//
// ctest runs each test in a process of its own; the resource root and the
// shutting-down flag are once-per-process values.
#include "commands/recording.h"
#include "fixture.h"
#include "platform/runtime/runtime.h"
#include "transcription/nemotron.h"
#include "transcription/streaming.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

namespace nemotron = transcription::nemotron;
namespace streaming = transcription::streaming;
using fake_tessaro::control;
using fake_tessaro::ScriptedResult;
namespace layout = fake_tessaro::layout;

// The fake reads the records by its own offsets, so it can show a binding
// that fills them wrongly; those offsets must be the engine header's.
static_assert(layout::CONFIG_SIZE == sizeof(tessaro_asr_config));
// Each group is a member of its own in the creation record. The 80 that the creation test finds at
// offset 0 fits a leading 8-byte size followed by these nine pointers of 8 bytes.
static_assert(layout::CONFIG_BACKEND == offsetof(tessaro_asr_config, backend) &&
              layout::CONFIG_MODEL == offsetof(tessaro_asr_config, model) &&
              layout::CONFIG_STREAMING == offsetof(tessaro_asr_config, streaming) &&
              layout::CONFIG_DECODER == offsetof(tessaro_asr_config, decoder) &&
              layout::CONFIG_VAD == offsetof(tessaro_asr_config, vad) &&
              layout::CONFIG_ENDPOINTING == offsetof(tessaro_asr_config, endpointing) &&
              layout::CONFIG_POSTPROCESSING == offsetof(tessaro_asr_config, postprocessing) &&
              layout::CONFIG_DIARIZATION == offsetof(tessaro_asr_config, diarization) &&
              layout::CONFIG_BATCHING == offsetof(tessaro_asr_config, batching));
static_assert(layout::BACKEND_SIZE == sizeof(tessaro_asr_backend_config) &&
              layout::BACKEND_DEVICE_INDEX == offsetof(tessaro_asr_backend_config, device_index));
static_assert(layout::MODEL_SIZE == sizeof(tessaro_asr_model_config) &&
              layout::MODEL_PATH == offsetof(tessaro_asr_model_config, path) &&
              layout::MODEL_NAME == offsetof(tessaro_asr_model_config, name));
// The size of 24 the creation test expects is made of the 8-byte size, three floats and a 32-bit
// integer, with no padding.
static_assert(layout::STREAMING_SIZE == sizeof(tessaro_asr_streaming_config) &&
              layout::STREAMING_CHUNK == offsetof(tessaro_asr_streaming_config, chunk_seconds) &&
              layout::STREAMING_LEFT_PADDING == offsetof(tessaro_asr_streaming_config, left_padding_seconds) &&
              layout::STREAMING_RIGHT_PADDING == offsetof(tessaro_asr_streaming_config, right_padding_seconds) &&
              layout::STREAMING_RIGHT_CONTEXT == offsetof(tessaro_asr_streaming_config, right_context));
// The two flags take a byte each, so padding follows them before the 32-bit silence_ms: 8 + 2 + 2
// + 4 = 16. Widening a flag could leave the size unchanged, which is why the offsets are checked
// too.
static_assert(layout::ENDPOINTING_SIZE == sizeof(tessaro_asr_endpointing_config) &&
              layout::ENDPOINTING_ENABLED == offsetof(tessaro_asr_endpointing_config, enabled) &&
              layout::ENDPOINTING_VAD_BASED == offsetof(tessaro_asr_endpointing_config, vad_based) &&
              layout::ENDPOINTING_SILENCE_MS == offsetof(tessaro_asr_endpointing_config, silence_ms));
// The reserved member is pinned as well, so a shift among the fields around it is noticed at
// compile time.
static_assert(layout::OPTIONS_SIZE == sizeof(tessaro_asr_recognition_options) &&
              layout::OPTIONS_LANGUAGE == offsetof(tessaro_asr_recognition_options, language_code) &&
              layout::OPTIONS_BYTE_24 == offsetof(tessaro_asr_recognition_options, reserved_24) &&
              layout::OPTIONS_PUNCTUATION == offsetof(tessaro_asr_recognition_options, enable_automatic_punctuation) &&
              layout::OPTIONS_CONTEXTS == offsetof(tessaro_asr_recognition_options, speech_contexts) &&
              layout::OPTIONS_CONTEXT_COUNT == offsetof(tessaro_asr_recognition_options, speech_context_count) &&
              layout::OPTIONS_MAX_ALTERNATIVES == offsetof(tessaro_asr_recognition_options, max_alternatives));
static_assert(layout::CONTEXT_SIZE == sizeof(tessaro_asr_speech_context) &&
              layout::CONTEXT_PHRASES == offsetof(tessaro_asr_speech_context, phrases) &&
              layout::CONTEXT_PHRASE_COUNT == offsetof(tessaro_asr_speech_context, phrase_count) &&
              layout::CONTEXT_BOOST == offsetof(tessaro_asr_speech_context, boost));

// Reads one field out of the raw bytes the fake saved. The copy avoids reading through a pointer
// that may be misaligned for T. T must have the field's exact width, and offset plus its size must
// stay within N, which is not checked.
template <class T, std::size_t N>
T at(const std::array<unsigned char, N> &bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

class NemotronBinding : public ::testing::Test {
protected:
    // Order matters for the tests that follow: the resource root has to exist before an engine is
    // created, and the library has to be in place when the creation looks for it.
    void SetUp() override {
        (void)fake_tessaro::resource_root();
        fake_tessaro::place(FAKE_TESSARO_LIBRARY);
        // Clears the script and the log, so a test counts its own calls.
        control().reset();
    }

    // The path means something only to the fake, which saves it for the creation test to compare.
    static nemotron::NemotronTranscriber create_engine() {
        auto engine = nemotron::NemotronTranscriber::create("/models/stream.gguf");
        EXPECT_TRUE(engine) << engine.error();
        return std::move(*engine);
    }
};

// The inner block ends the engine and its copy, so the checks after it see what their destruction
// did.
TEST_F(NemotronBinding, TheCreationRecordReachesTheLibraryAndTheEngineReleasesItOnce) {
    {
        auto engine = create_engine();
        EXPECT_TRUE(fake_tessaro::library_is_open());
        const auto log = control().log();
        // A snapshot: calls made later do not show in it, so the log is fetched again wherever
        // newer counts are needed.
        ASSERT_EQ(log.configs.size(), 1u);
        const auto &received = log.configs[0];
        // The record opens with its own size, as the groups below do.
        EXPECT_EQ(at<std::uint64_t>(received.config, 0), 80u);
        // Groups the engine does not configure must arrive as null and not as leftover bytes,
        // which the library would follow as pointers.
        for (std::size_t offset : {layout::CONFIG_DECODER, layout::CONFIG_VAD, layout::CONFIG_POSTPROCESSING,
                                   layout::CONFIG_DIARIZATION, layout::CONFIG_BATCHING})
            EXPECT_EQ(at<const void *>(received.config, offset), nullptr) << "group at " << offset;

        ASSERT_TRUE(received.backend);
        EXPECT_EQ(at<std::uint64_t>(*received.backend, 0), 16u);
        EXPECT_EQ(at<std::int32_t>(*received.backend, layout::BACKEND_DEVICE_INDEX), -1);

        ASSERT_TRUE(received.model);
        EXPECT_EQ(at<std::uint64_t>(*received.model, 0), 24u);
        EXPECT_EQ(received.model_path, "/models/stream.gguf");
        // The name is passed as a null pointer, not as an empty string.
        EXPECT_TRUE(received.model_name_null);

        ASSERT_TRUE(received.streaming);
        EXPECT_EQ(at<std::uint64_t>(*received.streaming, 0), 24u);
        // An exact comparison of floats is right here: the value is only copied into the record,
        // never computed.
        EXPECT_EQ(at<float>(*received.streaming, layout::STREAMING_CHUNK), 0.56f);
        EXPECT_EQ(at<float>(*received.streaming, layout::STREAMING_LEFT_PADDING), 0.0f);
        EXPECT_EQ(at<float>(*received.streaming, layout::STREAMING_RIGHT_PADDING), 0.0f);
        EXPECT_EQ(at<std::int32_t>(*received.streaming, layout::STREAMING_RIGHT_CONTEXT), 6);

        ASSERT_TRUE(received.endpointing);
        EXPECT_EQ(at<std::uint64_t>(*received.endpointing, 0), 16u);
        // Unlike the groups left null above, this one is sent with its switches at zero, so
        // endpointing is turned off explicitly.
        EXPECT_EQ(at<std::uint8_t>(*received.endpointing, layout::ENDPOINTING_ENABLED), 0);
        EXPECT_EQ(at<std::uint8_t>(*received.endpointing, layout::ENDPOINTING_VAD_BASED), 0);
        EXPECT_EQ(at<std::int32_t>(*received.endpointing, layout::ENDPOINTING_SILENCE_MS), 0);

        // Copies of the engine share one recognizer.
        auto copy = engine;
        // Making a copy releases nothing; the single destroy counted after the block covers both
        // objects.
        EXPECT_EQ(control().log().destroys, 0);
    }
    const auto log = control().log();
    EXPECT_EQ(log.destroys, 1);
    EXPECT_EQ(log.destroys_of_unknown, 0);
    // Compared with each other and not with 1, since what matters is that each load was undone,
    // however many there were.
    EXPECT_EQ(log.unloads, log.loads);
    EXPECT_FALSE(fake_tessaro::library_is_open());
}

// The cases follow the order of creation: finding the library, loading it, resolving its symbols,
// the create call and its answer. The later ones fail with the library already open, so they show
// that it is closed again.
TEST_F(NemotronBinding, AFailedCreationLeavesNothingBehind) {
    struct Case {
        const char *name;
        // Without a value no library is put in place.
        std::optional<std::filesystem::path> library;
        // Left empty where the failure comes before the library is asked anything; the loop then
        // keeps the default script.
        std::function<void(fake_tessaro::Script &)> script;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"library missing", std::nullopt, {}, "Could not load packaged Nemotron runtime"},
        {"not a library", std::filesystem::path("/etc/hostname"), {}, "Could not load packaged Nemotron runtime"},
        {"a symbol the program never calls is missing", std::filesystem::path(FAKE_TESSARO_LIBRARY_WITHOUT_VERSION), {},
         "Nemotron runtime ABI mismatch"},
        {"create answers status 2", std::filesystem::path(FAKE_TESSARO_LIBRARY),
         [](fake_tessaro::Script &s) { s.create_status = 2; },
         "Nemotron recognition failed (status 2). Try another local model."},
        {"create answers no recognizer", std::filesystem::path(FAKE_TESSARO_LIBRARY),
         [](fake_tessaro::Script &s) { s.create_returns_null = true; }, "Nemotron returned no recognizer"},
    };
    for (const auto &c : cases) {
        fake_tessaro::place(c.library);
        fake_tessaro::Script script;
        if (c.script) c.script(script);
        // The script has to be in force before create(), which calls the library at once.
        control().reset(script);
        auto engine = nemotron::NemotronTranscriber::create("/models/stream.gguf");
        ASSERT_FALSE(engine) << c.name;
        EXPECT_EQ(engine.error(), c.error) << c.name;
        EXPECT_FALSE(fake_tessaro::library_is_open()) << c.name;
        const auto log = control().log();
        // Holds both when nothing was loaded and when a loaded library was closed.
        EXPECT_EQ(log.loads, log.unloads) << c.name;
        // An engine that was not completed must not enter the model list, where shutdown would
        // find it.
        EXPECT_EQ(nemotron::registered_models_for_testing(), 0u) << c.name;
    }

    // A path that cannot travel as a C string is refused before any load.
    control().reset();
    fake_tessaro::place(FAKE_TESSARO_LIBRARY);
    // Taken as a baseline, so the check below shows that neither path led to a load.
    const int loads = control().log().loads;
    // The explicit length carries the text past the embedded NUL; built from the bare literal, the
    // string would end as /models/a and be accepted.
    EXPECT_EQ(nemotron::NemotronTranscriber::create(std::string("/models/a\0b.gguf", 17)).error(), "Invalid model path");
    // The byte 0xff occurs nowhere in valid UTF-8.
    EXPECT_EQ(nemotron::NemotronTranscriber::create("/models/\xff.gguf").error(), "Invalid model path");
    EXPECT_EQ(control().log().loads, loads);
}

// Uses no fixture, because SetUp would provide the very resource root that has to be missing.
TEST(NemotronBindingWithoutResources, CreationNeedsTheResourceRoot) {
    EXPECT_EQ(nemotron::NemotronTranscriber::create("/models/stream.gguf").error(),
              "Nemotron runtime resources are unavailable");
}

TEST_F(NemotronBinding, ADeadModelIsPrunedAtTheNextCreation) {
    // Optional, so that the engine can be ended in the middle of the test.
    std::optional<nemotron::NemotronTranscriber> first = create_engine();
    auto second = create_engine();
    EXPECT_EQ(nemotron::registered_models_for_testing(), 2u);
    first.reset();
    // The recognizer goes at once with its last engine; what lingers is the entry in the list.
    EXPECT_EQ(control().log().destroys, 1);
    EXPECT_EQ(nemotron::registered_models_for_testing(), 2u);  // pruned only at a creation
    auto third = create_engine();
    // The creation drops the dead entry and adds its own: 2 - 1 + 1 = 2. Without pruning there
    // would be 3.
    EXPECT_EQ(nemotron::registered_models_for_testing(), 2u);
    // Three were really made, so the steady count is not a recognizer used twice.
    EXPECT_EQ(control().log().recognizers_made, 3);
}

// A native stream opened straight on the engine's model, as the stream loop
// does while it holds the model.
class NativeStreamTexts : public NemotronBinding {
protected:
    // Opens a stream on a new engine, hands it to use and checks that it was closed. Tests set
    // their script before calling this, because creating the engine and opening the stream already
    // run against it.
    template <class F>
    void with_stream(F use) {
        auto engine = create_engine();
        // Held until the function ends, so the model cannot be taken away while the stream uses
        // it.
        auto held = engine.cell()->lock();
        const auto &model = **held;
        auto options = model.api().recognition_options_default();
        nemotron::ffi::tessaro_asr_stream *opened = nullptr;
        // Status 0 is success. On any other the helper returns here and use never runs.
        ASSERT_EQ(model.api().streaming_recognize(model.recognizer(), &options, &opened), 0);
        {
            // The wrapper closes the stream in its destructor. The block makes that happen before
            // the count is read and while the engine is still alive.
            nemotron::NativeStream stream(model.api(), opened);
            use(stream);
        }
        // The count is for this one stream, so the control has to be reset before each call in a
        // loop.
        EXPECT_EQ(control().log().streams_closed, 1);
    }
};

TEST_F(NativeStreamTexts, FinalTextsAreJoinedAndCleaned) {
    // The members are whether the result is final, its text, and the number of alternatives it
    // offers.
    const ScriptedResult partial{false, "not yet", 1};
    const auto final_text = [](const char *text) { return ScriptedResult{true, std::string(text), 1}; };
    struct Case {
        const char *name;
        // Results that become ready with the push; those in at_finish come only once the stream is
        // finished.
        std::vector<ScriptedResult> after_push;
        std::vector<ScriptedResult> at_finish;
        std::string text;
    };
    // The texts fit trimming each final, joining them with one blank and cleaning the whole. So "
    // world. " follows hello after a single blank, while an empty middle part leaves its two
    // joints side by side: hello, blank, nothing, blank, world. At the ends such joints are
    // trimmed off. A single full stop survives the cleaning, an ellipsis does not.
    const std::vector<Case> cases = {
        {"partials are dropped", {partial, final_text("hello")}, {partial, final_text(" world. ")}, "hello world."},
        {"a blank final inside leaves two blanks", {final_text("hello"), final_text("  ")}, {final_text("world")},
         "hello  world"},
        {"blank finals at the ends are cleaned away", {final_text(""), final_text("middle")}, {final_text(" ")},
         "middle"},
        {"only partials", {partial}, {partial}, ""},
        {"no alternative or no text is skipped",
         {ScriptedResult{true, std::string("gone"), 0}, ScriptedResult{true, std::nullopt, 1}},
         {final_text("kept")},
         "kept"},
        {"invalid UTF-8 becomes U+FFFD", {}, {final_text("caf\xc3")}, "caf\xef\xbf\xbd"},
        {"trailing ellipsis is cleaned", {}, {final_text("and then...")}, "and then"},
    };
    for (const auto &c : cases) {
        fake_tessaro::Script script;
        // One list of results for each push, and the test pushes once.
        script.after_push.push_back(c.after_push);
        script.at_finish = c.at_finish;
        control().reset(script);
        with_stream([&](nemotron::NativeStream &stream) {
            // 160 samples are 10 ms at 16,000 a second. Their values need only be finite, as the
            // script decides the texts.
            const std::vector<float> samples(160, 0.25f);
            ASSERT_TRUE(stream.push(samples)) << c.name;
            auto text = stream.finish();
            ASSERT_TRUE(text) << c.name << ": " << text.error();
            EXPECT_EQ(*text, c.text) << c.name;
        });
        const auto log = control().log();
        // Dropped partials and skipped results are handles too and must be given back like the
        // ones that were used.
        EXPECT_EQ(log.results_made, log.results_destroyed) << c.name;
        EXPECT_EQ(log.sample_rates, std::vector<int>{16000}) << c.name;
    }
}

TEST_F(NativeStreamTexts, PushFailuresAndAnEmptyChunk) {
    fake_tessaro::Script script;
    // Ready from the moment the stream opens, before any sound has been pushed.
    script.at_open = {ScriptedResult{true, "ready", 1}};
    control().reset(script);
    with_stream([](nemotron::NativeStream &stream) {
        // An empty chunk still collects what the stream has ready.
        ASSERT_TRUE(stream.push({}));
        EXPECT_EQ(stream.final_texts(), std::vector<std::string>{"ready"});
        // One bad sample refuses the whole chunk, the valid one before it included.
        const std::vector<float> bad = {0.1f, std::numeric_limits<float>::quiet_NaN()};
        EXPECT_EQ(stream.push(bad).error(), "Invalid microphone samples");
        const std::vector<float> infinite = {std::numeric_limits<float>::infinity()};
        EXPECT_EQ(stream.push(infinite).error(), "Invalid microphone samples");
    });
    // The one push is the empty chunk, so that one did reach the library, while the chunks with
    // NaN and infinity were stopped before it.
    EXPECT_EQ(control().log().pushes, 1);

    // The first script fails the push itself, the second the fetching of results after it. Both
    // surface from push() with the library's status in the message.
    for (auto set : std::vector<std::function<void(fake_tessaro::Script &)>>{
             [](fake_tessaro::Script &s) { s.push_status = 3; }, [](fake_tessaro::Script &s) { s.next_status = 3; }}) {
        fake_tessaro::Script failing;
        set(failing);
        control().reset(failing);
        with_stream([](nemotron::NativeStream &stream) {
            const std::vector<float> samples(16, 0.0f);
            EXPECT_EQ(stream.push(samples).error(), "Nemotron recognition failed (status 3). Try another local model.");
        });
    }
    fake_tessaro::Script failing_finish;
    failing_finish.finish_status = 1;
    control().reset(failing_finish);
    // A failed finish does not excuse the stream from being closed: with_stream still counts one
    // close.
    with_stream([](nemotron::NativeStream &stream) {
        EXPECT_EQ(stream.finish().error(), "Nemotron recognition failed (status 1). Try another local model.");
    });
}

// A take's buffer the test fills itself.
struct ScriptedCapture {
    // Shared with the streaming job, which reads it while the test appends.
    audio::capture::TakeBufferHandle buffer = std::make_shared<audio::capture::TakeBuffer>();
    void append(std::size_t count, float value = 0.1f) {
        // The job may read the samples on another thread, so they grow only under the buffer's own
        // mutex.
        std::lock_guard lock(buffer->mutex);
        buffer->samples.insert(buffer->samples.end(), count, value);
    }
    // The function holds its own handle to the buffer and not this object, so it stays valid even
    // if the job outlives the ScriptedCapture.
    streaming::CaptureViewSource source() const {
        return [buffer = buffer]() -> std::expected<streaming::CaptureView, std::string> {
            return streaming::CaptureView{buffer, 0};
        };
    }
};

TEST_F(NemotronBinding, ShutdownEndsARunningStreamAndDestroysItsRecognizerOnce) {
    // Outlives the job, which releases its worker lease after the test saw
    // the outcome.
    static commands::recording::RecordingSessions registry;
    // The lease admits the take, attaching the stream yields the worker lease, and spawn() takes
    // that over for as long as the job runs.
    auto lease = registry.admit("shutdown-take");
    ASSERT_TRUE(lease) << lease.error();
    auto handle = streaming::StreamHandle::create(1.0f);
    auto worker = lease->attach_stream(handle);
    ASSERT_TRUE(worker) << worker.error();

    ScriptedCapture capture;
    // Kept by the test through the shutdown, to show that the recognizer is destroyed even though
    // an engine object still exists.
    std::optional<nemotron::NemotronTranscriber> engine = create_engine();
    streaming::StreamHandle::spawn(handle, capture.source(), *engine, {}, std::move(*worker));
    capture.append(4'000);
    // A push proves that the stream is open and at work. Shutting down earlier could find no
    // stream yet, and the count of closed streams would be 0.
    ASSERT_TRUE(control().wait_for([](const fake_tessaro::Log &log) { return log.pushes >= 1; }));

    // Waits for the stream to notice at its next pass, then destroys.
    nemotron::shutdown_runtime();
    // Read right after the call returns and before the job's outcome is awaited: shutdown has to
    // have closed the stream, destroyed the recognizer and unloaded the library by then.
    auto log = control().log();
    EXPECT_EQ(log.streams_closed, 1);
    EXPECT_EQ(log.destroys, 1);
    EXPECT_EQ(log.unloads, log.loads);
    EXPECT_FALSE(fake_tessaro::library_is_open());
    EXPECT_EQ(nemotron::registered_models_for_testing(), 0u);

    auto outcome = platform::runtime::block_on(platform::runtime::process_runtime(), handle.finish());
    ASSERT_TRUE(outcome);
    // To the take, a stream ended by the shutdown looks like a cancelled recording, not like a
    // failure of the engine.
    EXPECT_EQ(outcome->error(), "Recording cancelled");

    // The emptied model destroys nothing more when the engine goes.
    engine.reset();
    log = control().log();
    EXPECT_EQ(log.destroys, 1);
    EXPECT_EQ(log.destroys_of_unknown, 0);

    // Nothing new is created, and the library is not even opened.
    const int loads = log.loads;
    // The same path worked earlier in this test, so the refusal comes from the shutdown, which is
    // not undone within the process.
    EXPECT_EQ(nemotron::NemotronTranscriber::create("/models/stream.gguf").error(), "Quillory is shutting down");
    EXPECT_EQ(control().log().loads, loads);
}

// Needs no fixture, as no library has to be in place: the refusal must come before one is looked
// for.
TEST(NemotronShutdown, WithoutAModelItOnlyRefusesNewOnes) {
    nemotron::shutdown_runtime();
    EXPECT_TRUE(nemotron::is_shutting_down());
    (void)fake_tessaro::resource_root();
    // The resource root has just been provided, so this error cannot be mistaken for missing
    // resources.
    EXPECT_EQ(nemotron::NemotronTranscriber::create("/models/stream.gguf").error(), "Quillory is shutting down");
    // Zero can be expected outright because no other test has loaded the library in this process.
    EXPECT_EQ(control().log().loads, 0);
}

}  // namespace
