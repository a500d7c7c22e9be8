// The C interface's recognition family through the library itself: statuses
// and texts of its own checks and of the engine's, the per-thread last error,
// the stream states, the accessors' neutral values and the exported symbols.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recognizer_test_support.h"
#include "tessaro_asr_c.h"

namespace {

// A minimal recognizer setup with the records and the text they point to in one object. config
// points at sibling members and model.path at the characters of `path`, so a copied object would
// still refer to the first one; that is why copying is deleted.
struct Records {
    std::string path;
    tessaro_asr_backend_config backend{sizeof(tessaro_asr_backend_config), -1, {}};
    tessaro_asr_model_config model{sizeof(tessaro_asr_model_config), nullptr, nullptr};
    tessaro_asr_streaming_config streaming{sizeof(tessaro_asr_streaming_config), 0.56f, 0.0f, 0.0f, 6};
    tessaro_asr_config config{};

    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    // model.path can be set only once `path` holds its final text, so it is filled in here and not
    // in the member's initialiser. The remaining pointers of config stay null.
    explicit Records(std::string model_path) : path(std::move(model_path)) {
        model.path = path.c_str();
        config.struct_size = sizeof config;
        config.backend = &backend;
        config.model = &model;
        config.streaming = &streaming;
    }
};

class CapiRecognition : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = recognizer_test::cache_aware_model();
        // The records live only until SetUp returns, while the tests go on using the recognizer,
        // so it must not depend on them after creation.
        Records r(path_);
        ASSERT_EQ(tessaro_asr_create(&r.config, &recognizer_), 0) << tessaro_asr_last_error();
    }
    // GoogleTest calls TearDown even when SetUp failed, so the handle can still be null here;
    // destroying null is accepted.
    void TearDown() override { tessaro_asr_destroy(recognizer_); }

    std::string path_;
    tessaro_asr_recognizer* recognizer_ = nullptr;
};

// Lists the library's defined dynamic symbols with nm and compares them as a set, so a missing
// function and an unintended export both fail, whatever their order.
TEST(CapiLibrary, ExportsExactlyTheFortyFunctions) {
    const std::string command = std::string("nm -D --defined-only --format=posix '") +
                                std::getenv("TESSARO_ASR_C_LIBRARY") + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // In the posix format the name comes first and ends at a space. nm may append a symbol
        // version after an @, so the name is cut there before it is compared.
        std::string name(line, std::strcspn(line, " \n"));
        if (name.find('@') != std::string::npos) name.resize(name.find('@'));
        exported.insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0);
    const std::set<std::string> expected = {
        "tessaro_asr_create", "tessaro_asr_destroy", "tessaro_asr_recognition_options_default",
        "tessaro_asr_recognize_f32", "tessaro_asr_streaming_recognize", "tessaro_asr_stream_push_f32",
        "tessaro_asr_stream_force_endpoint", "tessaro_asr_stream_finish", "tessaro_asr_stream_next",
        "tessaro_asr_stream_close", "tessaro_asr_result_is_final", "tessaro_asr_result_audio_processed",
        "tessaro_asr_result_channel_tag", "tessaro_asr_result_alternative_count", "tessaro_asr_result_transcript",
        "tessaro_asr_result_confidence", "tessaro_asr_result_word_count", "tessaro_asr_result_word_text",
        "tessaro_asr_result_word_speaker_tag", "tessaro_asr_result_word_start_time",
        "tessaro_asr_result_word_end_time", "tessaro_asr_result_word_confidence", "tessaro_asr_result_language_count",
        "tessaro_asr_result_language_code", "tessaro_asr_result_destroy", "tessaro_asr_last_error",
        "tessaro_asr_version", "tessaro_diar_create", "tessaro_diar_destroy", "tessaro_diar_num_speakers",
        "tessaro_diar_seconds_per_frame", "tessaro_diar_stream_open", "tessaro_diar_stream_push_f32",
        "tessaro_diar_stream_finish", "tessaro_diar_stream_close", "tessaro_diar_offline_f32",
        "tessaro_diar_frame_count", "tessaro_diar_frame_probs_start", "tessaro_diar_frame_probs",
        "tessaro_diar_segments"};
    // A set drops duplicates silently, so the count guards the list itself: 27 recognition names
    // and 13 diarization names make 40.
    ASSERT_EQ(expected.size(), 40u);
    EXPECT_EQ(exported, expected);
}

TEST(CapiLibrary, VersionAndDefaultOptions) {
    EXPECT_STREQ(tessaro_asr_version(), "tessaro-asr 0.1.0");
    const tessaro_asr_recognition_options o = tessaro_asr_recognition_options_default();
    tessaro_asr_recognition_options expected;
    // memcmp also compares padding bytes, so the expected record is cleared with memset, which
    // sets them as well. The default record therefore has to be zero throughout except for its
    // size and the one alternative.
    std::memset(&expected, 0, sizeof expected);
    expected.struct_size = 72;
    expected.max_alternatives = 1;
    EXPECT_EQ(std::memcmp(&o, &expected, sizeof o), 0);
}

// Null handles and outputs give status 1; the recognition family leaves the
// last error alone for them and reports its other checks with a text.
TEST(CapiLibrary, ArgumentChecksAndTheLastError) {
    // The checks run on a thread of their own because the last error is kept per thread, and the
    // main thread may still hold a text from an earlier test.
    std::thread([] {
        EXPECT_STREQ(tessaro_asr_last_error(), "");  // a fresh thread has no text, never NULL
        EXPECT_EQ(tessaro_asr_create(nullptr, nullptr), 1);
        EXPECT_STREQ(tessaro_asr_last_error(), "");

        // A made-up non-null value that is never followed: finding null afterwards proves that the
        // failing call wrote to the output.
        tessaro_asr_recognizer* recognizer = reinterpret_cast<tessaro_asr_recognizer*>(1);
        // A null config is not refused as such. It yields the defaults, whose model path is empty,
        // and so ends in the same text as a config without a path.
        EXPECT_EQ(tessaro_asr_create(nullptr, &recognizer), 1);
        EXPECT_EQ(recognizer, nullptr);
        EXPECT_STREQ(tessaro_asr_last_error(), "recognizer config: model.path is required");

        tessaro_asr_stream* stream = nullptr;
        tessaro_asr_result* result = nullptr;
        const float sample = 0.0f;
        // The other arguments are usable, so each status 1 below comes from the null handle and
        // not from a second fault in the call.
        EXPECT_EQ(tessaro_asr_streaming_recognize(nullptr, nullptr, &stream), 1);
        EXPECT_EQ(tessaro_asr_recognize_f32(nullptr, nullptr, &sample, 1, 0, &result), 1);
        EXPECT_EQ(tessaro_asr_stream_push_f32(nullptr, &sample, 1, 0), 1);
        EXPECT_EQ(tessaro_asr_stream_force_endpoint(nullptr), 1);
        EXPECT_EQ(tessaro_asr_stream_finish(nullptr), 1);
        EXPECT_EQ(tessaro_asr_stream_next(nullptr, &result), 1);
        // The failure's text outlives these and later successes.
        EXPECT_STREQ(tessaro_asr_last_error(), "recognizer config: model.path is required");
        EXPECT_STREQ(tessaro_asr_version(), "tessaro-asr 0.1.0");
        EXPECT_STREQ(tessaro_asr_last_error(), "recognizer config: model.path is required");

        tessaro_asr_destroy(nullptr);
        tessaro_asr_stream_close(nullptr);
        tessaro_asr_result_destroy(nullptr);
    }).join();
}

// Two threads fail in different ways, and each must see its own text. The main thread fails first,
// so a shared buffer would show the second thread's message in the last check.
TEST(CapiLibrary, LastErrorIsPerThread) {
    tessaro_asr_recognizer* recognizer = nullptr;
    ASSERT_EQ(tessaro_asr_create(nullptr, &recognizer), 1);
    std::string other;
    std::thread([&] {
        Records r("/nonexistent/model.gguf");
        tessaro_asr_recognizer* missing = nullptr;
        EXPECT_EQ(tessaro_asr_create(&r.config, &missing), 3);  // the engine's runtime_error
        EXPECT_EQ(missing, nullptr);
        // The text is copied into a std::string on the thread it belongs to, because the pointer
        // must not be used once that thread has ended.
        other = tessaro_asr_last_error();
    }).join();
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other, "recognizer config: model.path is required");
    EXPECT_STREQ(tessaro_asr_last_error(), "recognizer config: model.path is required");
}

TEST(CapiLibrary, CreateRefusesBadGeometryAndLeavesOutNull) {
    Records r(recognizer_test::cache_aware_model());
    // Zero is taken as given for the chunk length and does not bring back the default, so it
    // reaches the geometry check and is refused there.
    r.streaming.chunk_seconds = 0.0f;
    tessaro_asr_recognizer* recognizer = reinterpret_cast<tessaro_asr_recognizer*>(1);
    EXPECT_EQ(tessaro_asr_create(&r.config, &recognizer), 1);
    EXPECT_EQ(recognizer, nullptr);
    EXPECT_STREQ(tessaro_asr_last_error(),
                 "invalid streaming geometry: chunk_size must be > 0 and paddings must be >= 0");
}

// The library reads no byte past a record's size: the records lie against
// an unreadable page and the recognizer and a stream still come up.
TEST(CapiLibrary, CreateAndOpenWithRecordsEndingAtAnUnreadablePage) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* base = static_cast<unsigned char*>(
        mmap(nullptr, 6 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    // The six pages form three pairs: 0, 2 and 4 stay readable, 1, 3 and 5 fault. The backend, the
    // model and the top record each lie at the end of a readable page.
    for (const size_t guard : {1, 3, 5}) mprotect(base + guard * page, page, PROT_NONE);
    const std::string path = recognizer_test::cache_aware_model();

    // A record starts aligned for its size_t, so a 12-byte one can end no
    // nearer the page than 4 bytes: it lies 16 bytes before it.
    auto* backend = reinterpret_cast<tessaro_asr_backend_config*>(base + page - 16);
    backend->struct_size = 12;
    backend->device_index = -1;
    // These 16 bytes end exactly at page 3, so the name pointer, which would come next, cannot be
    // read.
    auto* model = reinterpret_cast<tessaro_asr_model_config*>(base + 3 * page - 16);
    model->struct_size = 16;
    model->path = path.c_str();
    // Twenty-four bytes end with the model pointer. The streaming pointer would lie on page 5, so
    // the recognizer comes up on the default streaming settings.
    auto* config = reinterpret_cast<tessaro_asr_config*>(base + 5 * page - 24);
    config->struct_size = 24;
    config->backend = backend;
    config->model = model;
    tessaro_asr_recognizer* recognizer = nullptr;
    ASSERT_EQ(tessaro_asr_create(config, &recognizer), 0) << tessaro_asr_last_error();

    // The options are written over the config, which is allowed once create has returned.
    auto* options = reinterpret_cast<tessaro_asr_recognition_options*>(base + 5 * page - 24);
    options->struct_size = 24;
    // The null must be written explicitly: language_code takes the same eight bytes that held
    // config->model, and the leftover address would otherwise be read as a language name.
    options->language_code = nullptr;
    tessaro_asr_stream* stream = nullptr;
    ASSERT_EQ(tessaro_asr_streaming_recognize(recognizer, options, &stream), 0) << tessaro_asr_last_error();
    tessaro_asr_stream_close(stream);
    tessaro_asr_destroy(recognizer);
    // The mapping goes last, after the stream and the recognizer that were made from records
    // inside it.
    munmap(base, 6 * page);
}

// Takes one stream from empty through pushes, partial results and two finishes to its close, and
// then reads the final result after the stream has gone.
TEST_F(CapiRecognition, StreamStatesAndFinalHandedOutOnce) {
    tessaro_asr_stream* stream = nullptr;
    ASSERT_EQ(tessaro_asr_streaming_recognize(recognizer_, nullptr, &stream), 0);
    // Starting from a non-null value shows that `next` clears the output when it has nothing to
    // give.
    tessaro_asr_result* result = reinterpret_cast<tessaro_asr_result*>(1);
    ASSERT_EQ(tessaro_asr_stream_next(stream, &result), 0);
    EXPECT_EQ(result, nullptr);  // nothing pushed yet

    // A null pointer is accepted as long as the count is 0; with a count of 5 the same pointer is
    // an argument error.
    EXPECT_EQ(tessaro_asr_stream_push_f32(stream, nullptr, 0, 0), 0);
    EXPECT_EQ(tessaro_asr_stream_push_f32(stream, nullptr, 5, 0), 1);
    EXPECT_STREQ(tessaro_asr_last_error(), "audio samples must not be null when n_samples is nonzero");
    const float one = 0.0f;
    // A count of 0 never reaches the engine, so even a bad rate passes.
    EXPECT_EQ(tessaro_asr_stream_push_f32(stream, &one, 0, 12345), 0);

    const std::vector<float> speech = recognizer_test::join(
        {recognizer_test::silence(0.3), recognizer_test::speech("hold a key and speak"), recognizer_test::silence(0.5)});
    // The first push that carries samples fixes the stream's rate at 16000, which is what the next
    // push runs against. The refused push leaves the stream usable, since the calls below still
    // succeed.
    ASSERT_EQ(tessaro_asr_stream_push_f32(stream, speech.data(), speech.size(), 16000), 0);
    // A changed rate is the engine's argument error: status 1 with its text.
    EXPECT_EQ(tessaro_asr_stream_push_f32(stream, speech.data(), 100, 44100), 1);
    EXPECT_NE(std::string(tessaro_asr_last_error()), "");
    for (;;) {
        ASSERT_EQ(tessaro_asr_stream_next(stream, &result), 0);
        if (result == nullptr) break;
        EXPECT_FALSE(tessaro_asr_result_is_final(result));
        // A partial result carries one alternative with neither words, languages nor a confidence;
        // their accessors report zero.
        EXPECT_EQ(tessaro_asr_result_alternative_count(result), 1u);
        EXPECT_EQ(tessaro_asr_result_confidence(result, 0), 0.0f);
        EXPECT_EQ(tessaro_asr_result_word_count(result, 0), 0u);
        EXPECT_EQ(tessaro_asr_result_language_count(result, 0), 0u);
        tessaro_asr_result_destroy(result);
    }

    // Finishing twice leaves only the second final result.
    ASSERT_EQ(tessaro_asr_stream_finish(stream), 0);
    ASSERT_EQ(tessaro_asr_stream_finish(stream), 0);
    ASSERT_EQ(tessaro_asr_stream_next(stream, &result), 0);
    ASSERT_NE(result, nullptr);
    tessaro_asr_result* again = nullptr;
    // The final result is handed over once. Asking again is not an error: both later calls succeed
    // and give null.
    EXPECT_EQ(tessaro_asr_stream_next(stream, &again), 0);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(tessaro_asr_stream_next(stream, &again), 0);
    EXPECT_EQ(again, nullptr);
    tessaro_asr_stream_close(stream);

    EXPECT_TRUE(tessaro_asr_result_is_final(result));
    EXPECT_EQ(tessaro_asr_result_channel_tag(result), 1);
    EXPECT_GT(tessaro_asr_result_audio_processed(result), 0.0f);
    const size_t alternatives = tessaro_asr_result_alternative_count(result);
    ASSERT_EQ(alternatives, 1u);
    // The count used as an index is one past the last entry, the nearest value out of range.
    // Accessors answer it with an empty string or 0, so callers get no null text.
    EXPECT_STREQ(tessaro_asr_result_transcript(result, alternatives), "");
    const size_t words = tessaro_asr_result_word_count(result, 0);
    EXPECT_STREQ(tessaro_asr_result_word_text(result, 0, words), "");
    EXPECT_EQ(tessaro_asr_result_word_start_time(result, 0, words), 0);
    EXPECT_STREQ(tessaro_asr_result_language_code(result, 0, tessaro_asr_result_language_count(result, 0)), "");
    // Here the alternative is out of range, not the language: the result has one alternative, so
    // index 1 does not exist.
    EXPECT_STREQ(tessaro_asr_result_language_code(result, 1, 0), "");
    tessaro_asr_result_destroy(result);
}

TEST_F(CapiRecognition, OfflineRecognitionAndWordTimes) {
    tessaro_asr_result* result = reinterpret_cast<tessaro_asr_result*>(1);
    const float sample = 0.0f;
    // Offline recognition refuses a count of 0 even with a valid pointer, while pushing 0 samples
    // to a stream succeeds.
    EXPECT_EQ(tessaro_asr_recognize_f32(recognizer_, nullptr, &sample, 0, 0, &result), 1);
    EXPECT_EQ(result, nullptr);
    EXPECT_STREQ(tessaro_asr_last_error(), "empty audio");

    const std::vector<float> speech = recognizer_test::two_phrases();
    tessaro_asr_recognition_options options = tessaro_asr_recognition_options_default();
    options.enable_word_time_offsets = 1;
    ASSERT_EQ(tessaro_asr_recognize_f32(recognizer_, &options, speech.data(), speech.size(), 16000, &result), 0)
        << tessaro_asr_last_error();
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(tessaro_asr_result_is_final(result));
    EXPECT_EQ(tessaro_asr_result_channel_tag(result), 1);
    const size_t words = tessaro_asr_result_word_count(result, 0);
    // Without this check a result with no words would skip the loop below and pass untested.
    ASSERT_GT(words, 0u) << tessaro_asr_result_transcript(result, 0);
    for (size_t w = 0; w < words; ++w) {
        EXPECT_STRNE(tessaro_asr_result_word_text(result, 0, w), "");
        // Start and end may be equal, so a word can have no length; it must not end before it
        // starts.
        EXPECT_LE(tessaro_asr_result_word_start_time(result, 0, w), tessaro_asr_result_word_end_time(result, 0, w));
        // The tag stays 0 because speaker diarization was not requested.
        EXPECT_EQ(tessaro_asr_result_word_speaker_tag(result, 0, w), 0);
        // Whole encoder frames of 80 ms.
        EXPECT_EQ(tessaro_asr_result_word_start_time(result, 0, w) % 80, 0);
    }
    // The result must be released before the variable is used again: the refused call below sets
    // it to null, and the only pointer to this result would be lost.
    tessaro_asr_result_destroy(result);

    // Speaker tags without a diarizer are refused with the engine's text.
    options.enable_speaker_diarization = 1;
    EXPECT_EQ(tessaro_asr_recognize_f32(recognizer_, &options, speech.data(), speech.size(), 16000, &result), 1);
    EXPECT_EQ(result, nullptr);
    EXPECT_STREQ(tessaro_asr_last_error(),
                 "speaker diarization requested but no diarizer model is loaded (start the server with --diar-model)");
}

// A null handle gets the same kind of answer as an index out of range: zeros and empty strings,
// never a null text. The channel tag is 0 here, while the real results above report 1.
TEST(CapiResults, NullHandleGivesNeutralValues) {
    EXPECT_FALSE(tessaro_asr_result_is_final(nullptr));
    EXPECT_EQ(tessaro_asr_result_audio_processed(nullptr), 0.0f);
    EXPECT_EQ(tessaro_asr_result_channel_tag(nullptr), 0);
    EXPECT_EQ(tessaro_asr_result_alternative_count(nullptr), 0u);
    EXPECT_STREQ(tessaro_asr_result_transcript(nullptr, 0), "");
    EXPECT_EQ(tessaro_asr_result_confidence(nullptr, 0), 0.0f);
    EXPECT_EQ(tessaro_asr_result_word_count(nullptr, 0), 0u);
    EXPECT_STREQ(tessaro_asr_result_word_text(nullptr, 0, 0), "");
    EXPECT_EQ(tessaro_asr_result_word_speaker_tag(nullptr, 0, 0), 0);
    EXPECT_EQ(tessaro_asr_result_word_start_time(nullptr, 0, 0), 0);
    EXPECT_EQ(tessaro_asr_result_word_end_time(nullptr, 0, 0), 0);
    EXPECT_EQ(tessaro_asr_result_word_confidence(nullptr, 0, 0), 0.0f);
    EXPECT_EQ(tessaro_asr_result_language_count(nullptr, 0), 0u);
    EXPECT_STREQ(tessaro_asr_result_language_code(nullptr, 0, 0), "");
}

}  // namespace
