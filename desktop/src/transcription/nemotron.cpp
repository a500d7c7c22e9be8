/*
 * Runs speech recognition through a shared library opened at run time. Creating a transcriber
 * opens the library, fills a table of its entry points, builds a recognizer and puts both in a
 * mutex-guarded cell, which process-wide state lists by weak reference. A take locks its cell,
 * opens a native stream, feeds it samples as they arrive and joins the final texts at the end.
 * shutdown_runtime raises a flag that new and running takes check, then empties the listed cells.
 * The resource root must be set before a transcriber is created, and streams must close before
 * their recognizer, and the recognizer before the library.
 */
#include "transcription/nemotron.h"

#include "platform/unicode/text.h"
#include "platform/util/text.h"
#include "transcription/hints.h"
#include "transcription/mod_cleanup.h"
#include "transcription/streaming.h"

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace transcription::nemotron {

// ---- The C interface ----------------------------------------------------------

namespace ffi {

// The order must match the slots table in from_library, since the address of name i is stored in
// slot i. That table casts the types away, so the compiler would not notice two swapped entries. A
// new entry point needs a name here, a slot there and a type check below.
const char *const SYMBOL_NAMES[SYMBOL_COUNT] = {
    "tessaro_asr_recognition_options_default",
    "tessaro_asr_create",
    "tessaro_asr_destroy",
    "tessaro_asr_recognize_f32",
    "tessaro_asr_streaming_recognize",
    "tessaro_asr_stream_push_f32",
    "tessaro_asr_stream_force_endpoint",
    "tessaro_asr_stream_finish",
    "tessaro_asr_stream_next",
    "tessaro_asr_stream_close",
    "tessaro_asr_result_is_final",
    "tessaro_asr_result_audio_processed",
    "tessaro_asr_result_channel_tag",
    "tessaro_asr_result_alternative_count",
    "tessaro_asr_result_transcript",
    "tessaro_asr_result_confidence",
    "tessaro_asr_result_word_count",
    "tessaro_asr_result_word_text",
    "tessaro_asr_result_word_start_time",
    "tessaro_asr_result_word_end_time",
    "tessaro_asr_result_word_confidence",
    "tessaro_asr_result_word_speaker_tag",
    "tessaro_asr_result_language_count",
    "tessaro_asr_result_language_code",
    "tessaro_asr_result_destroy",
    "tessaro_asr_last_error",
    "tessaro_asr_version",
};

// Every slot has the type of the engine header's declaration of its entry
// point, so a changed signature stops the build instead of a call going
// wrong at run time.
static_assert(std::is_same_v<decltype(TessaroApi::recognition_options_default),
                             decltype(&::tessaro_asr_recognition_options_default)>);
static_assert(std::is_same_v<decltype(TessaroApi::create), decltype(&::tessaro_asr_create)>);
static_assert(std::is_same_v<decltype(TessaroApi::destroy), decltype(&::tessaro_asr_destroy)>);
static_assert(std::is_same_v<decltype(TessaroApi::recognize_f32), decltype(&::tessaro_asr_recognize_f32)>);
static_assert(std::is_same_v<decltype(TessaroApi::streaming_recognize), decltype(&::tessaro_asr_streaming_recognize)>);
static_assert(std::is_same_v<decltype(TessaroApi::stream_push_f32), decltype(&::tessaro_asr_stream_push_f32)>);
static_assert(
    std::is_same_v<decltype(TessaroApi::stream_force_endpoint), decltype(&::tessaro_asr_stream_force_endpoint)>);
static_assert(std::is_same_v<decltype(TessaroApi::stream_finish), decltype(&::tessaro_asr_stream_finish)>);
static_assert(std::is_same_v<decltype(TessaroApi::stream_next), decltype(&::tessaro_asr_stream_next)>);
static_assert(std::is_same_v<decltype(TessaroApi::stream_close), decltype(&::tessaro_asr_stream_close)>);
static_assert(std::is_same_v<decltype(TessaroApi::result_is_final), decltype(&::tessaro_asr_result_is_final)>);
static_assert(
    std::is_same_v<decltype(TessaroApi::result_audio_processed), decltype(&::tessaro_asr_result_audio_processed)>);
static_assert(std::is_same_v<decltype(TessaroApi::result_channel_tag), decltype(&::tessaro_asr_result_channel_tag)>);
static_assert(
    std::is_same_v<decltype(TessaroApi::result_alternative_count), decltype(&::tessaro_asr_result_alternative_count)>);
static_assert(std::is_same_v<decltype(TessaroApi::result_transcript), decltype(&::tessaro_asr_result_transcript)>);
static_assert(std::is_same_v<decltype(TessaroApi::result_confidence), decltype(&::tessaro_asr_result_confidence)>);
static_assert(std::is_same_v<decltype(TessaroApi::result_word_count), decltype(&::tessaro_asr_result_word_count)>);
static_assert(std::is_same_v<decltype(TessaroApi::result_word_text), decltype(&::tessaro_asr_result_word_text)>);
static_assert(
    std::is_same_v<decltype(TessaroApi::result_word_start_time), decltype(&::tessaro_asr_result_word_start_time)>);
static_assert(
    std::is_same_v<decltype(TessaroApi::result_word_end_time), decltype(&::tessaro_asr_result_word_end_time)>);
static_assert(
    std::is_same_v<decltype(TessaroApi::result_word_confidence), decltype(&::tessaro_asr_result_word_confidence)>);
static_assert(
    std::is_same_v<decltype(TessaroApi::result_word_speaker_tag), decltype(&::tessaro_asr_result_word_speaker_tag)>);
static_assert(
    std::is_same_v<decltype(TessaroApi::result_language_count), decltype(&::tessaro_asr_result_language_count)>);
static_assert(
    std::is_same_v<decltype(TessaroApi::result_language_code), decltype(&::tessaro_asr_result_language_code)>);
static_assert(std::is_same_v<decltype(TessaroApi::result_destroy), decltype(&::tessaro_asr_result_destroy)>);
static_assert(std::is_same_v<decltype(TessaroApi::last_error), decltype(&::tessaro_asr_last_error)>);
static_assert(std::is_same_v<decltype(TessaroApi::version), decltype(&::tessaro_asr_version)>);

// Takes over the library handle whatever happens: on failure it is closed here, on success the
// returned table owns it. The caller must not close it. A single missing symbol fails the whole
// table.
std::expected<TessaroApi, std::string> TessaroApi::from_library(void *library) {
    TessaroApi api;
    // The table's fields follow SYMBOL_NAMES one for one.
    void **slots[SYMBOL_COUNT] = {
        reinterpret_cast<void **>(&api.recognition_options_default),
        reinterpret_cast<void **>(&api.create),
        reinterpret_cast<void **>(&api.destroy),
        reinterpret_cast<void **>(&api.recognize_f32),
        reinterpret_cast<void **>(&api.streaming_recognize),
        reinterpret_cast<void **>(&api.stream_push_f32),
        reinterpret_cast<void **>(&api.stream_force_endpoint),
        reinterpret_cast<void **>(&api.stream_finish),
        reinterpret_cast<void **>(&api.stream_next),
        reinterpret_cast<void **>(&api.stream_close),
        reinterpret_cast<void **>(&api.result_is_final),
        reinterpret_cast<void **>(&api.result_audio_processed),
        reinterpret_cast<void **>(&api.result_channel_tag),
        reinterpret_cast<void **>(&api.result_alternative_count),
        reinterpret_cast<void **>(&api.result_transcript),
        reinterpret_cast<void **>(&api.result_confidence),
        reinterpret_cast<void **>(&api.result_word_count),
        reinterpret_cast<void **>(&api.result_word_text),
        reinterpret_cast<void **>(&api.result_word_start_time),
        reinterpret_cast<void **>(&api.result_word_end_time),
        reinterpret_cast<void **>(&api.result_word_confidence),
        reinterpret_cast<void **>(&api.result_word_speaker_tag),
        reinterpret_cast<void **>(&api.result_language_count),
        reinterpret_cast<void **>(&api.result_language_code),
        reinterpret_cast<void **>(&api.result_destroy),
        reinterpret_cast<void **>(&api.last_error),
        reinterpret_cast<void **>(&api.version),
    };
    // The dlerror call at the start of each pass drops any older error, so the text read after a
    // failed lookup belongs to this symbol.
    for (std::size_t i = 0; i < SYMBOL_COUNT; ++i) {
        ::dlerror();
        void *address = ::dlsym(library, SYMBOL_NAMES[i]);
        if (address == nullptr) {
            const char *error = ::dlerror();
            // Copied into a string before dlclose, because a later call of the dl family may
            // overwrite or free the text dlerror returned.
            std::string message = error ? error : std::string("undefined symbol: ") + SYMBOL_NAMES[i];
            ::dlclose(library);
            return std::unexpected(std::move(message));
        }
        *slots[i] = address;
    }
    // Set last: until here the table owns no handle, so the failure path above closes it exactly
    // once.
    api.library_ = Library(library);
    return api;
}

// Once the library is closed the table's pointers must not be called, so native objects have to be
// destroyed before this runs.
TessaroApi::Library::~Library() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

}  // namespace ffi

// ---- Process-wide state ---------------------------------------------------------

namespace {

constexpr const char *INVALID_PATH = "Invalid model path";
constexpr const char *LIFECYCLE_UNAVAILABLE = "Nemotron lifecycle unavailable";
constexpr const char *SHUTTING_DOWN = "Quillory is shutting down";
constexpr const char *NO_RESOURCES = "Nemotron runtime resources are unavailable";
constexpr const char *NOT_LOADABLE = "Could not load packaged Nemotron runtime";
constexpr const char *ABI_MISMATCH = "Nemotron runtime ABI mismatch";
constexpr const char *NO_RECOGNIZER = "Nemotron returned no recognizer";
constexpr const char *INVALID_SAMPLES = "Invalid microphone samples";
constexpr const char *ENGINE_UNAVAILABLE = "Nemotron engine is unavailable";
constexpr const char *ENGINE_SHUT_DOWN = "Nemotron engine has shut down";
constexpr const char *NO_STREAM = "Nemotron returned no stream";

// The streaming engine's hint budget, the same as the cloud upload's.
constexpr std::size_t HINT_COUNT = 100;
constexpr std::size_t HINT_BYTES = 7'000;
constexpr float HINT_BOOST = 2.0f;
// The wait between reads when a take has no new samples. It also adds to how late a stop or cancel
// is noticed.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

#if defined(__SANITIZE_ADDRESS__)
// Zero adds no flag when combined into the dlopen mode.
constexpr int LOAD_BINDING = 0;
#else
constexpr int LOAD_BINDING = RTLD_DEEPBIND;
#endif

std::mutex root_mutex;
std::optional<std::filesystem::path> RESOURCE_ROOT;

// The loaded models and the exit flag. The list holds weak references, so being listed does not
// keep a model in memory after its last transcriber is gone. The list's mutex also orders creation
// against shutdown: a model is either listed before the exit path takes the list, or refused.
struct Lifecycle {
    platform::runtime::PoisonableMutex<std::vector<std::weak_ptr<ModelCell>>> models;
    // Beside the mutex, not under it: a stream holding a cell's mutex reads
    // it without waiting for the exit path.
    std::atomic<bool> shutting_down{false};
};
Lifecycle LIFECYCLE;

// A model cell that still holds its model when its last reference goes
// destroys it then; the exit path may have emptied it first.
std::shared_ptr<ModelCell> make_cell(NativeModel model) {
    // The optional lets the exit path take the model out while transcribers still hold the cell.
    return std::make_shared<ModelCell>(std::optional<NativeModel>(std::move(model)));
}

}  // namespace

// The first call wins; a later one with another folder has no effect.
void set_resource_root(const std::filesystem::path &root) {
    std::lock_guard lock(root_mutex);
    if (!RESOURCE_ROOT) RESOURCE_ROOT = root;
}

// Returns a copy made under the lock, so the caller holds no reference into the guarded value.
std::optional<std::filesystem::path> resource_root() {
    std::lock_guard lock(root_mutex);
    return RESOURCE_ROOT;
}

bool is_shutting_down() { return LIFECYCLE.shutting_down.load(); }

// Raises the flag before waiting for the list. A create that already holds the list finishes and
// its model is found below; one that gets the list later sees the flag and fails. The list stays
// locked until all cells are emptied.
void shutdown_runtime() {
    LIFECYCLE.shutting_down.store(true);
    auto models = LIFECYCLE.models.lock();  // poisoned or not, the exit goes on
    // Swapped for an empty list, so a second call finds nothing left to destroy.
    std::vector<std::weak_ptr<ModelCell>> listed = std::exchange(*models, {});
    for (const auto &weak : listed) {
        // Fails for a model that is already gone. Otherwise the strong reference keeps the cell
        // and its mutex alive while they are used here.
        std::shared_ptr<ModelCell> cell = weak.lock();
        if (!cell) continue;
        // Declared outside the block below, so the model is destroyed after the cell's mutex has
        // been released.
        std::optional<NativeModel> taken;
        {
            // Waits for a running stream to notice the flag at its next chunk.
            auto model = cell->lock();
            if (*model) {
                taken.emplace(std::move(**model));
                // Moving the value out leaves the optional engaged. Without the reset, a later
                // take would see a model that no longer holds anything.
                model->reset();
            }
        }
        taken.reset();  // destroys the recognizer, then closes the library
    }
}

// Counts list entries, including those whose model is already gone: they are dropped only by the
// next successful create or by shutdown.
std::size_t registered_models_for_testing() { return LIFECYCLE.models.lock()->size(); }

std::string status_message(int status) {
    return "Nemotron recognition failed (status " + std::to_string(status) + "). Try another local model.";
}

// ---- Loaded models --------------------------------------------------------------

NativeModel::~NativeModel() {
    if (recognizer_ != nullptr) api_.destroy(recognizer_);
    // `api_` closes the library after this body.
}

// ---- Native streams -------------------------------------------------------------

NativeStream::~NativeStream() {
    // Needs the table that api_ points to, so a stream must not outlive its model. In
    // with_stream_vocabulary it is closed while the cell is still locked.
    if (stream_ != nullptr) api_->stream_close(stream_);
}

// Checks every sample before handing any over, so a chunk with one NaN or infinity does not reach
// the engine in part. Draining after each push collects results as they become ready.
std::expected<void, std::string> NativeStream::push(std::span<const float> samples) {
    for (float sample : samples)
        if (!std::isfinite(sample)) return std::unexpected(std::string(INVALID_SAMPLES));
    if (int status = api_->stream_push_f32(stream_, samples.data(), samples.size(), SAMPLE_RATE); status != 0)
        return std::unexpected(status_message(status));
    return drain();
}

// Takes results until the engine reports success with a null result, meaning no more are ready for
// now. Interim results are discarded; only final ones add to finals_.
std::expected<void, std::string> NativeStream::drain() {
    for (;;) {
        ffi::tessaro_asr_result *result = nullptr;
        if (int status = api_->stream_next(stream_, &result); status != 0) return std::unexpected(status_message(status));
        if (result == nullptr) return {};
        if (api_->result_is_final(result) && api_->result_alternative_count(result) > 0) {
            // Only the first alternative is used, and its text may be null even when the count is
            // above zero.
            if (const char *text = api_->result_transcript(result, 0); text != nullptr) {
                const std::string valid = platform::util::to_valid_utf8(text);
                // Stores its own string, as the engine's text must not be used after the result is
                // destroyed below.
                finals_.emplace_back(platform::unicode::trim_white_space(valid));
            }
        }
        // Reached for interim results as well, since each result received has to be released.
        api_->result_destroy(result);
    }
}

// Ends the input first and drains again, because the engine may hold back text until it knows no
// more audio follows. Finals "hello" and "world" are joined as "hello world" before the cleanup;
// without finals the cleanup gets an empty string.
std::expected<std::string, std::string> NativeStream::finish() {
    if (int status = api_->stream_finish(stream_); status != 0) return std::unexpected(status_message(status));
    if (auto drained = drain(); !drained) return std::unexpected(drained.error());
    std::string joined;
    for (std::size_t i = 0; i < finals_.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += finals_[i];
    }
    return clean_transcript(joined);
}

// ---- The engine -----------------------------------------------------------------

std::expected<NemotronTranscriber, std::string> NemotronTranscriber::create(const std::filesystem::path &model_path) {
    // The path travels as a C string.
    const std::string path = model_path.native();
    // Checked before anything is loaded. An embedded zero byte would end the C string early and
    // make the engine open a different path.
    if (!platform::util::is_valid_utf8(path) || path.find('\0') != std::string::npos)
        return std::unexpected(std::string(INVALID_PATH));

    // Held until the function returns, so checking the exit flag and listing the new model form
    // one step as seen by shutdown_runtime. Concurrent creates therefore run one after another.
    auto models = LIFECYCLE.models.lock();
    if (models.poisoned()) return std::unexpected(std::string(LIFECYCLE_UNAVAILABLE));
    if (LIFECYCLE.shutting_down.load()) return std::unexpected(std::string(SHUTTING_DOWN));
    const auto root = resource_root();
    if (!root) return std::unexpected(std::string(NO_RESOURCES));

    // Deep binding: the library and the engine under it resolve their own
    // symbols (ggml among them) before the program's. AddressSanitizer's
    // run time refuses deep binding, so sanitizer builds load it plainly.
    const auto file = *root / LIBRARY_FOLDER / LIBRARY_FILE;
    // RTLD_NOW makes unresolved functions fail here and not in the middle of a take. RTLD_LOCAL
    // keeps the library's symbols from being used by libraries loaded later.
    void *library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | LOAD_BINDING);
    if (library == nullptr) return std::unexpected(std::string(NOT_LOADABLE));
    auto api = ffi::TessaroApi::from_library(library);
    // No dlclose here, as from_library has already closed the handle. Its message naming the
    // missing symbol is replaced by a fixed text.
    if (!api) return std::unexpected(std::string(ABI_MISMATCH));

    // The structures below live on the stack and refer to each other and to the path string, so
    // they must all stay in scope until the engine's create call returns. The braces zero whatever
    // is not set explicitly.
    ffi::tessaro_asr_backend_config backend{};
    backend.struct_size = sizeof backend;
    backend.device_index = -1;
    ffi::tessaro_asr_model_config model{};
    model.struct_size = sizeof model;
    model.path = path.c_str();
    model.name = nullptr;
    ffi::tessaro_asr_streaming_config streaming{};
    streaming.struct_size = sizeof streaming;
    streaming.chunk_seconds = 0.56f;
    streaming.left_padding_seconds = 0.0f;
    streaming.right_padding_seconds = 0.0f;
    streaming.right_context = 6;
    ffi::tessaro_asr_endpointing_config endpointing{};
    endpointing.struct_size = sizeof endpointing;
    // Endpointing is off, so the end of a take is decided by the finish flag in
    // with_stream_vocabulary.
    endpointing.enabled = 0;
    endpointing.vad_based = 0;
    endpointing.silence_ms = 0;
    ffi::tessaro_asr_config config{};
    config.struct_size = sizeof config;
    config.backend = &backend;
    config.model = &model;
    config.streaming = &streaming;
    config.endpointing = &endpointing;

    ffi::tessaro_asr_recognizer *recognizer = nullptr;
    // A failure below drops `api`, which closes the library.
    if (int status = api->create(&config, &recognizer); status != 0) return std::unexpected(status_message(status));
    // A success status with no recognizer still counts as a failure, so a model never enters the
    // list without one.
    if (recognizer == nullptr) return std::unexpected(std::string(NO_RECOGNIZER));

    // The table and the recognizer move into one object, which ties the library's lifetime to the
    // recognizer's.
    auto cell = make_cell(NativeModel(std::move(*api), recognizer));
    // Drops entries of models already freed, so that repeated loading and unloading does not make
    // the list grow.
    std::erase_if(*models, [](const std::weak_ptr<ModelCell> &weak) { return weak.expired(); });
    // Stores a weak reference only; the transcriber returned below holds the strong one.
    models->push_back(cell);
    return NemotronTranscriber(std::move(cell));
}

// Runs a whole take and blocks until it is finished, cancelled or failed. Text is returned only
// through the finish path; a cancel or an error discards what was recognized so far.
std::expected<std::string, std::string> NemotronTranscriber::with_stream_vocabulary(
    std::span<const std::string> hint_words, const streaming::StreamInputs &inputs) const {
    auto held = cell_->lock();  // for the whole take: one stream per model
    if (held.poisoned()) return std::unexpected(std::string(ENGINE_UNAVAILABLE));
    // Tested after the lock is taken, since waiting for an earlier take can last long enough for
    // the exit to begin.
    if (LIFECYCLE.shutting_down.load()) return std::unexpected(std::string(SHUTTING_DOWN));
    // The exit path empties the cell but leaves it in place, so an empty cell has to be expected
    // here.
    if (!*held) return std::unexpected(std::string(ENGINE_SHUT_DOWN));
    const NativeModel &native = **held;
    const ffi::TessaroApi &api = native.api();

    ffi::tessaro_asr_recognition_options options = api.recognition_options_default();
    options.reserved_24 = 0;
    options.enable_automatic_punctuation = 0;
    // The phrases and their C texts live until the stream is closed.
    const std::vector<std::string> phrases = hints::bounded_hints(hint_words, HINT_COUNT, HINT_BYTES);
    std::vector<const char *> phrase_texts;
    phrase_texts.reserve(phrases.size());
    // These pointers refer into the strings in phrases, which is const and so cannot reallocate
    // them.
    for (const auto &phrase : phrases) phrase_texts.push_back(phrase.c_str());
    ffi::tessaro_asr_speech_context context{};
    // Without hints the speech context fields keep the engine's defaults, and no empty context is
    // passed.
    if (!phrases.empty()) {
        context.struct_size = sizeof context;
        context.phrases = phrase_texts.data();
        context.phrase_count = phrase_texts.size();
        context.boost = HINT_BOOST;
        options.speech_contexts = &context;
        options.speech_context_count = 1;
    }

    ffi::tessaro_asr_stream *opened = nullptr;
    if (int status = api.streaming_recognize(native.recognizer(), &options, &opened); status != 0)
        return std::unexpected(status_message(status));
    if (opened == nullptr) return std::unexpected(std::string(NO_STREAM));
    // Owns the native stream from here on, so every return below closes it. Being declared after
    // the phrases and the lock, it is destroyed before either of them goes.
    NativeStream stream(api, opened);

    // Starts on no buffer, so the first read adopts the take's.
    streaming::Cursor cursor(nullptr);
    // Each pass checks for cancel, notes the finish flag, then reads. If the flag rises just after
    // it was noted as unset and the last samples arrive, this pass pushes them, and a later one
    // sees the flag with nothing left to read and finishes.
    for (;;) {
        // Comes first, so a cancel wins over a finish requested at the same time. Shutdown ends
        // the take the same way, which frees the cell for shutdown_runtime.
        if (inputs.flags->cancel.load() || LIFECYCLE.shutting_down.load())
            return std::unexpected(std::string(streaming::RECORDING_CANCELLED));
        // Noted before reading, so samples that arrive after the stop was
        // asked for are still read before the stream finishes.
        const bool finishing = inputs.flags->finish.load();
        auto view = inputs.view();
        if (!view) return std::unexpected(view.error());
        auto chunk = cursor.read(*view);
        if (!chunk) return std::unexpected(chunk.error());
        if (!chunk->empty()) {
            // Applied before the push, so the check for finite samples sees the values after the
            // gain.
            streaming::apply_gain(*chunk, inputs.gain);
            if (auto pushed = stream.push(*chunk); !pushed) return std::unexpected(pushed.error());
            // Reads again at once without sleeping, so a backlog is worked off quickly. With the
            // finish flag set, this repeats until a read comes back empty.
            continue;
        }
        if (finishing) return stream.finish();
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

}  // namespace transcription::nemotron
