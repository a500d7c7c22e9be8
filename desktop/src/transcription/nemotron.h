// The streaming engine: the C interface library libtessaro_asr_c, loaded at
// run time from the program's resource folder, one native recognizer per
// loaded model, and the native streams a take's live stream feeds.
//
// Ownership: a loaded model (`NativeModel`: its entry-point table, which owns
// the library handle, and its recognizer) lives in a model cell shared by
// every copy of the engine and by a running stream. The recognizer is
// destroyed and the library closed exactly once: by the exit path
// (`shutdown_runtime`, which empties every live cell) or when the last
// reference to a still-full cell goes.
//
// Lock order: `LIFECYCLE`, then a model cell's mutex. A live stream holds
// only its cell's mutex, for the whole take, and reads the shutting-down
// flag without a lock at every chunk, so the exit path waits at most one
// chunk for it.
#pragma once

#include "platform/runtime/sync.h"
#include "tessaro_asr_c.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace transcription::streaming {
struct StreamInputs;
}

namespace transcription::nemotron {

// ---- The C interface ----------------------------------------------------------

namespace ffi {

// The records and handles are the engine's own declarations; the program
// never links the library, it only fills these records and calls through
// the table below.
using ::tessaro_asr_backend_config;
using ::tessaro_asr_config;
using ::tessaro_asr_endpointing_config;
using ::tessaro_asr_model_config;
using ::tessaro_asr_recognition_options;
using ::tessaro_asr_recognizer;
using ::tessaro_asr_result;
using ::tessaro_asr_speech_context;
using ::tessaro_asr_stream;
using ::tessaro_asr_streaming_config;

// The library's `tessaro_asr_` entry points, in the order they are resolved.
// The program calls only some of them, but a library missing any one is not
// the interface it was built for.
struct TessaroApi {
    using RecognitionOptionsDefault = tessaro_asr_recognition_options (*)();
    using Create = int (*)(const tessaro_asr_config *, tessaro_asr_recognizer **);
    using Destroy = void (*)(tessaro_asr_recognizer *);
    using RecognizeF32 = int (*)(tessaro_asr_recognizer *, const tessaro_asr_recognition_options *, const float *,
                                 std::size_t, std::int32_t, tessaro_asr_result **);
    using StreamingRecognize = int (*)(tessaro_asr_recognizer *, const tessaro_asr_recognition_options *,
                                       tessaro_asr_stream **);
    using StreamPushF32 = int (*)(tessaro_asr_stream *, const float *, std::size_t, std::int32_t);
    using StreamStatus = int (*)(tessaro_asr_stream *);
    using StreamNext = int (*)(tessaro_asr_stream *, tessaro_asr_result **);
    using StreamClose = void (*)(tessaro_asr_stream *);
    using ResultBool = bool (*)(const tessaro_asr_result *);
    using ResultFloat = float (*)(const tessaro_asr_result *);
    using ResultInt = std::int32_t (*)(const tessaro_asr_result *);
    using ResultCount = std::size_t (*)(const tessaro_asr_result *);
    using ResultText = const char *(*)(const tessaro_asr_result *, std::size_t);
    using ResultIndexFloat = float (*)(const tessaro_asr_result *, std::size_t);
    using ResultIndexCount = std::size_t (*)(const tessaro_asr_result *, std::size_t);
    using WordText = const char *(*)(const tessaro_asr_result *, std::size_t, std::size_t);
    using WordInt = std::int32_t (*)(const tessaro_asr_result *, std::size_t, std::size_t);
    using WordFloat = float (*)(const tessaro_asr_result *, std::size_t, std::size_t);
    using ResultDestroy = void (*)(tessaro_asr_result *);
    using Text = const char *(*)();

    RecognitionOptionsDefault recognition_options_default;
    Create create;
    Destroy destroy;
    RecognizeF32 recognize_f32;
    StreamingRecognize streaming_recognize;
    StreamPushF32 stream_push_f32;
    StreamStatus stream_force_endpoint;
    StreamStatus stream_finish;
    StreamNext stream_next;
    StreamClose stream_close;
    ResultBool result_is_final;
    ResultFloat result_audio_processed;
    ResultInt result_channel_tag;
    ResultCount result_alternative_count;
    ResultText result_transcript;
    ResultIndexFloat result_confidence;
    ResultIndexCount result_word_count;
    WordText result_word_text;
    WordInt result_word_start_time;
    WordInt result_word_end_time;
    WordFloat result_word_confidence;
    WordInt result_word_speaker_tag;
    ResultIndexCount result_language_count;
    WordText result_language_code;
    ResultDestroy result_destroy;
    Text last_error;
    Text version;

    // Resolves the entry points in order; the first that is missing ends the
    // call with the loader's error, and `library` (a dlopen handle) is then
    // closed here. On success the table owns the handle.
    static std::expected<TessaroApi, std::string> from_library(void *library);

private:
    // Owns one dlopen handle and closes it when it goes.
    class Library {
    public:
        explicit Library(void *handle = nullptr) : handle_(handle) {}
        Library(Library &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
        Library &operator=(Library &&other) noexcept {
            std::swap(handle_, other.handle_);
            return *this;
        }
        ~Library();

    private:
        void *handle_;
    };

    TessaroApi() = default;
    Library library_;
};

inline constexpr std::size_t SYMBOL_COUNT = 27;
// The exported names, in resolution order.
extern const char *const SYMBOL_NAMES[SYMBOL_COUNT];

}  // namespace ffi

// ---- Process-wide state ---------------------------------------------------------

// The folder the library is loaded from: the application's resources joined
// with "resources/nemotron", set once by setup before any engine is made.
void set_resource_root(const std::filesystem::path &root);  // later calls keep the first value
std::optional<std::filesystem::path> resource_root();

// The library file below the resource root.
inline constexpr std::string_view LIBRARY_FOLDER = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view LIBRARY_FILE = "libtessaro_asr_c.so.1";

// Refuses new recognizers from now on and destroys every live one, waiting
// for a running stream to end at its next chunk. Called once, on the final
// exit event.
void shutdown_runtime();
bool is_shutting_down();

// Sample format of every push: the capture's own.
inline constexpr std::int32_t SAMPLE_RATE = 16000;

// ---- Loaded models --------------------------------------------------------------

// One loaded streaming model. Destroys its recognizer, then closes the
// library (through the table), when it goes.
class NativeModel {
public:
    NativeModel(ffi::TessaroApi api, ffi::tessaro_asr_recognizer *recognizer)
        : api_(std::move(api)), recognizer_(recognizer) {}
    NativeModel(NativeModel &&other) noexcept
        : api_(std::move(other.api_)), recognizer_(std::exchange(other.recognizer_, nullptr)) {}
    NativeModel &operator=(NativeModel &&) = delete;
    ~NativeModel();

    const ffi::TessaroApi &api() const { return api_; }
    ffi::tessaro_asr_recognizer *recognizer() const { return recognizer_; }

private:
    ffi::TessaroApi api_;
    ffi::tessaro_asr_recognizer *recognizer_;
};

// The model cell: empty once the exit path took the model out, and then for
// good.
using ModelCell = platform::runtime::PoisonableMutex<std::optional<NativeModel>>;

// ---- Native streams -------------------------------------------------------------

// One recognition stream while it is fed. Used only by the holder of its
// model cell's mutex; closes the stream when it goes.
class NativeStream {
public:
    NativeStream(const ffi::TessaroApi &api, ffi::tessaro_asr_stream *stream) : api_(&api), stream_(stream) {}
    NativeStream(const NativeStream &) = delete;
    NativeStream &operator=(const NativeStream &) = delete;
    ~NativeStream();

    // Refuses a chunk holding a non-finite sample, pushes it and drains what
    // the stream has ready. A failure leaves the stream open and the texts
    // gathered so far in place.
    std::expected<void, std::string> push(std::span<const float> samples);
    // Keeps the first transcript of every final result; partial results are
    // dropped.
    std::expected<void, std::string> drain();
    // Ends the stream and returns the cleaned text of all its final results.
    std::expected<std::string, std::string> finish();

    const std::vector<std::string> &final_texts() const { return finals_; }

private:
    const ffi::TessaroApi *api_;
    ffi::tessaro_asr_stream *stream_;
    std::vector<std::string> finals_;
};

// ---- The engine -----------------------------------------------------------------

class NemotronTranscriber {
public:
    // Loads the library, binds it and creates the recognizer for the GGUF
    // model at `model_path`; runs on a blocking thread. A failure leaves
    // nothing behind: no registered model, no open library.
    static std::expected<NemotronTranscriber, std::string> create(const std::filesystem::path &model_path);

    // The stream worker of one take (see transcription/streaming.h): holds the
    // model for the whole take, feeds a native stream the take's samples as
    // they arrive and returns the final text, or the failure that ended it.
    std::expected<std::string, std::string> with_stream_vocabulary(std::span<const std::string> hint_words,
                                                                   const streaming::StreamInputs &inputs) const;

    const std::shared_ptr<ModelCell> &cell() const { return cell_; }

private:
    explicit NemotronTranscriber(std::shared_ptr<ModelCell> cell) : cell_(std::move(cell)) {}
    std::shared_ptr<ModelCell> cell_;
};

// The message of a non-zero status of create, push, next or finish.
std::string status_message(int status);

// The entries of the lifecycle list, dead ones not yet pruned included (tests).
std::size_t registered_models_for_testing();

}  // namespace transcription::nemotron
