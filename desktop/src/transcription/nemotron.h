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

// Opaque handles of the library.
struct tessaro_asr_recognizer;
struct tessaro_asr_stream;
struct tessaro_asr_result;

// The records the program fills. Each begins with its own size; the library
// reads a field only when that size covers it, so the layouts below are part
// of the interface and pinned by the assertions after them.
struct tessaro_asr_backend_config {
    std::size_t struct_size;
    std::int32_t device_index;  // negative: CPU only
    std::int32_t reserved;
};

struct tessaro_asr_model_config {
    std::size_t struct_size;
    const char *path;
    const char *name;  // null: the model's own name
};

struct tessaro_asr_streaming_config {
    std::size_t struct_size;
    float chunk_seconds;
    float left_padding_seconds;
    float right_padding_seconds;
    std::int32_t right_context;
};

struct tessaro_asr_endpointing_config {
    std::size_t struct_size;
    std::uint8_t enabled;
    std::uint8_t vad_based;
    std::uint8_t reserved[2];
    std::int32_t silence_ms;  // used when > 0
};

// Groups the program leaves at the engine's defaults (always null here).
struct tessaro_asr_decoder_config;
struct tessaro_asr_vad_config;
struct tessaro_asr_postprocessing_config;
struct tessaro_asr_diarization_config;
struct tessaro_asr_batching_config;

struct tessaro_asr_config {
    std::size_t struct_size;
    const tessaro_asr_backend_config *backend;
    const tessaro_asr_model_config *model;
    const tessaro_asr_streaming_config *streaming;
    const tessaro_asr_decoder_config *decoder;
    const tessaro_asr_vad_config *vad;
    const tessaro_asr_endpointing_config *endpointing;
    const tessaro_asr_postprocessing_config *postprocessing;
    const tessaro_asr_diarization_config *diarization;
    const tessaro_asr_batching_config *batching;
};

struct tessaro_asr_speech_context {
    std::size_t struct_size;
    const char *const *phrases;
    std::size_t phrase_count;
    float boost;
    std::uint32_t reserved;
};

struct tessaro_asr_recognition_options {
    std::size_t struct_size;
    std::uint64_t reserved0;
    const char *language_code;
    std::uint8_t reserved24;  // not read by the library
    std::uint8_t enable_word_time_offsets;
    std::uint8_t enable_automatic_punctuation;
    std::uint8_t verbatim;
    std::uint8_t profanity_filter;
    std::uint8_t reserved29[3];
    std::int32_t endpoint_silence_ms;
    std::uint32_t reserved36;
    const tessaro_asr_speech_context *speech_contexts;
    std::size_t speech_context_count;
    std::int32_t max_alternatives;
    std::uint8_t enable_speaker_diarization;
    std::uint8_t reserved61[3];
    std::int32_t extra_int;
    std::uint32_t reserved68;
};

static_assert(sizeof(tessaro_asr_config) == 80);
static_assert(sizeof(tessaro_asr_backend_config) == 16 && offsetof(tessaro_asr_backend_config, device_index) == 8);
static_assert(sizeof(tessaro_asr_model_config) == 24 && offsetof(tessaro_asr_model_config, name) == 16);
static_assert(sizeof(tessaro_asr_streaming_config) == 24 && offsetof(tessaro_asr_streaming_config, right_context) == 20);
static_assert(sizeof(tessaro_asr_endpointing_config) == 16 && offsetof(tessaro_asr_endpointing_config, silence_ms) == 12);
static_assert(sizeof(tessaro_asr_speech_context) == 32 && offsetof(tessaro_asr_speech_context, boost) == 24);
static_assert(sizeof(tessaro_asr_recognition_options) == 72);
static_assert(offsetof(tessaro_asr_recognition_options, language_code) == 16);
static_assert(offsetof(tessaro_asr_recognition_options, enable_automatic_punctuation) == 26);
static_assert(offsetof(tessaro_asr_recognition_options, speech_contexts) == 40);
static_assert(offsetof(tessaro_asr_recognition_options, speech_context_count) == 48);
static_assert(offsetof(tessaro_asr_recognition_options, max_alternatives) == 56);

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
