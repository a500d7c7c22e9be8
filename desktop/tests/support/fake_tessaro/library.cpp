// The scripted stand-in for libtessaro_asr_c (see control.h). Exports the 27
// `tessaro_asr_` entry points the program binds, declared here from the C
// interface's description; FAKE_TESSARO_WITHOUT_VERSION builds a variant
// that lacks `tessaro_asr_version`, a function the program binds but never
// calls.
#include "control.h"

#include <cstring>
#include <deque>
#include <set>
#include <string>

namespace {

using fake_tessaro::control;
using fake_tessaro::ScriptedResult;
namespace layout = fake_tessaro::layout;

struct Recognizer {
    int id;
};

// Owns a copy of one scripted result, so it stays valid after its queue entry is popped, the
// script is reset or the stream is closed.
struct Result {
    ScriptedResult script;
};

// Has two queues because the closing results are loaded only by a successful finish: next reads
// `ready` until `finished` is set, and `kept_final` from then on.
struct Stream {
    std::deque<ScriptedResult> ready;
    std::deque<ScriptedResult> kept_final;
    bool finished = false;
};

// The recognizers made and not yet destroyed (under the control mutex).
std::set<const void *> live_recognizers;

// The record must have at least N readable bytes, and callers rule out null first. Pointers inside
// the copy still refer to the caller's memory.
template <std::size_t N>
std::array<unsigned char, N> bytes_of(const void *record) {
    std::array<unsigned char, N> copy{};
    std::memcpy(copy.data(), record, N);
    return copy;
}

// Reads through memcpy, so no record type has to be declared and nothing is assumed about
// alignment. T must be trivially copyable.
template <class T>
T field(const void *record, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof value);
    return value;
}

// Called with the control mutex held, so a thread in wait_for cannot miss a change between testing
// its condition and going to sleep.
void note_change() { control().changed.notify_all(); }

// Runs on the thread that loads the library. The mutex is not recursive, so a thread holding it
// must not load or close the fake.
__attribute__((constructor)) void on_load() {
    std::lock_guard lock(control().mutex);
    ++control().entries.loads;
    note_change();
}

__attribute__((destructor)) void on_unload() {
    std::lock_guard lock(control().mutex);
    ++control().entries.unloads;
    note_change();
}

}  // namespace

extern "C" {

// A bare byte array would have alignment 1; alignas(8) gives the record the alignment of a struct
// with pointer fields.
struct alignas(8) tessaro_asr_recognition_options {
    unsigned char bytes[layout::OPTIONS_SIZE];
};

__attribute__((visibility("default"))) tessaro_asr_recognition_options tessaro_asr_recognition_options_default() {
    tessaro_asr_recognition_options options{};
    // The record starts with its own size, 72. The other bytes stay zero except for the
    // alternatives count of 1 at offset 56.
    const std::size_t size = layout::OPTIONS_SIZE;
    const std::int32_t alternatives = 1;
    std::memcpy(options.bytes, &size, sizeof size);
    std::memcpy(options.bytes + layout::OPTIONS_MAX_ALTERNATIVES, &alternatives, sizeof alternatives);
    return options;
}

// Logs the call before consulting the script, so a scripted failure still leaves its configuration
// in the log. Only a null `out` returns earlier, unlogged.
__attribute__((visibility("default"))) int tessaro_asr_create(const void *config, void **out) {
    if (out == nullptr) return 1;
    *out = nullptr;
    auto &c = control();
    std::lock_guard lock(c.mutex);
    ++c.entries.creates;
    fake_tessaro::ReceivedConfig received;
    // Nested records are copied during the call, while the caller's pointers are still good. An
    // absent one leaves its optional empty.
    if (config != nullptr) {
        received.config = bytes_of<layout::CONFIG_SIZE>(config);
        if (auto *backend = field<const void *>(config, layout::CONFIG_BACKEND))
            received.backend = bytes_of<layout::BACKEND_SIZE>(backend);
        if (auto *model = field<const void *>(config, layout::CONFIG_MODEL)) {
            received.model = bytes_of<layout::MODEL_SIZE>(model);
            if (auto *path = field<const char *>(model, layout::MODEL_PATH)) received.model_path = path;
            received.model_name_null = field<const char *>(model, layout::MODEL_NAME) == nullptr;
        }
        if (auto *streaming = field<const void *>(config, layout::CONFIG_STREAMING))
            received.streaming = bytes_of<layout::STREAMING_SIZE>(streaming);
        if (auto *endpointing = field<const void *>(config, layout::CONFIG_ENDPOINTING))
            received.endpointing = bytes_of<layout::ENDPOINTING_SIZE>(endpointing);
    }
    c.entries.configs.push_back(std::move(received));
    note_change();
    if (c.script.create_status != 0) return c.script.create_status;
    if (c.script.create_returns_null) return 0;
    auto *recognizer = new Recognizer{c.entries.recognizers_made++};
    live_recognizers.insert(recognizer);
    *out = recognizer;
    return 0;
}

__attribute__((visibility("default"))) void tessaro_asr_destroy(void *recognizer) {
    if (recognizer == nullptr) return;
    auto &c = control();
    std::lock_guard lock(c.mutex);
    ++c.entries.destroys;
    // erase returns the number of entries removed, so 0 means the pointer is not in the set. It is
    // then compared by address only, never dereferenced.
    if (live_recognizers.erase(recognizer) == 0) {
        ++c.entries.destroys_of_unknown;  // never freed twice
    } else {
        delete static_cast<Recognizer *>(recognizer);
    }
    note_change();
}

__attribute__((visibility("default"))) int tessaro_asr_recognize_f32(void *, const void *, const float *, std::size_t,
                                                                     std::int32_t, void **out) {
    if (out != nullptr) *out = nullptr;
    return 3;
}

__attribute__((visibility("default"))) int tessaro_asr_streaming_recognize(void *recognizer, const void *options,
                                                                           void **out) {
    if (recognizer == nullptr || out == nullptr) return 1;
    *out = nullptr;
    auto &c = control();
    std::lock_guard lock(c.mutex);
    fake_tessaro::ReceivedOptions received;
    if (options != nullptr) {
        received.bytes = bytes_of<layout::OPTIONS_SIZE>(options);
        // Contexts lie back to back in 32-byte records, so the one at index 2 starts at byte 64. A
        // null array is skipped whatever the count says.
        auto *contexts = field<const unsigned char *>(options, layout::OPTIONS_CONTEXTS);
        const auto count = field<std::size_t>(options, layout::OPTIONS_CONTEXT_COUNT);
        for (std::size_t i = 0; contexts != nullptr && i < count; ++i) {
            const unsigned char *context = contexts + i * layout::CONTEXT_SIZE;
            fake_tessaro::ReceivedContext copy;
            copy.struct_size = field<std::uint64_t>(context, 0);
            copy.boost = field<float>(context, layout::CONTEXT_BOOST);
            auto *phrases = field<const char *const *>(context, layout::CONTEXT_PHRASES);
            const auto phrase_count = field<std::size_t>(context, layout::CONTEXT_PHRASE_COUNT);
            // A null phrase still adds an entry, so the logged list keeps the length and positions
            // of the caller's array.
            for (std::size_t p = 0; phrases != nullptr && p < phrase_count; ++p)
                copy.phrases.emplace_back(phrases[p] ? phrases[p] : "");
            received.contexts.push_back(std::move(copy));
        }
    }
    c.entries.options.push_back(std::move(received));
    note_change();
    if (c.script.open_status != 0) return c.script.open_status;
    if (c.script.open_returns_null) return 0;
    ++c.entries.streams_opened;
    auto *stream = new Stream();
    stream->ready.assign(c.script.at_open.begin(), c.script.at_open.end());
    *out = stream;
    return 0;
}

__attribute__((visibility("default"))) int tessaro_asr_stream_push_f32(void *handle, const float *samples,
                                                                       std::size_t count, std::int32_t rate) {
    if (handle == nullptr) return 1;
    if (samples == nullptr && count > 0) return 1;
    auto &c = control();
    std::unique_lock lock(c.mutex);
    // The wait releases the mutex, so the test can edit the script and other calls can go on
    // meanwhile. A held push is not in the log yet; clearing `hold_pushes` through edit or reset
    // wakes it.
    c.changed.wait(lock, [&] { return !c.script.hold_pushes; });
    ++c.entries.pushes;
    c.entries.push_sizes.push_back(count);
    c.entries.sample_rates.push_back(rate);
    if (count > 0) c.entries.samples.insert(c.entries.samples.end(), samples, samples + count);
    note_change();
    // A failing push is counted and its samples are logged, but it takes no list from
    // `after_push`, which is left for the next successful push with samples.
    if (c.script.push_status != 0) return c.script.push_status;
    if (count == 0) return 0;  // as the real library: nothing reaches the engine
    auto *stream = static_cast<Stream *>(handle);
    // An empty front list is taken too and yields nothing, so the lists {} and {a} make the second
    // push deliver a. `final_per_push` applies only once this queue has run out.
    if (!c.script.after_push.empty()) {
        for (auto &result : c.script.after_push.front()) stream->ready.push_back(result);
        c.script.after_push.pop_front();
    } else if (c.script.final_per_push) {
        // The number is the log's push counter, which includes empty and failing pushes: 160
        // samples, then 0, then 160 give chunk1 and chunk3. A reset starts it over, a new stream
        // does not.
        stream->ready.push_back({true, "chunk" + std::to_string(c.entries.pushes), 1});
    }
    return 0;
}

__attribute__((visibility("default"))) int tessaro_asr_stream_force_endpoint(void *handle) {
    return handle == nullptr ? 1 : 0;
}

__attribute__((visibility("default"))) int tessaro_asr_stream_finish(void *handle) {
    if (handle == nullptr) return 1;
    auto &c = control();
    std::lock_guard lock(c.mutex);
    ++c.entries.finishes;
    note_change();
    // A failed finish leaves `finished` unset, so next goes on reading `ready`, and a later finish
    // can still succeed if the script is edited.
    if (c.script.finish_status != 0) return c.script.finish_status;
    auto *stream = static_cast<Stream *>(handle);
    stream->kept_final.assign(c.script.at_finish.begin(), c.script.at_finish.end());
    stream->finished = true;
    return 0;
}

__attribute__((visibility("default"))) int tessaro_asr_stream_next(void *handle, void **out) {
    if (handle == nullptr || out == nullptr) return 1;
    *out = nullptr;
    auto &c = control();
    std::lock_guard lock(c.mutex);
    if (c.script.next_status != 0) return c.script.next_status;
    auto *stream = static_cast<Stream *>(handle);
    auto &queue = stream->finished ? stream->kept_final : stream->ready;
    // With a left in `ready` and b in `at_finish`, the calls after finish give a, then b, then
    // null with status 0. Clearing `ready` keeps a from being inserted again.
    if (stream->finished && !stream->ready.empty()) {
        // Results made before the finish still come first.
        queue.insert(queue.begin(), stream->ready.begin(), stream->ready.end());
        stream->ready.clear();
    }
    if (queue.empty()) return 0;
    *out = new Result{queue.front()};
    queue.pop_front();
    ++c.entries.results_made;
    return 0;
}

__attribute__((visibility("default"))) void tessaro_asr_stream_close(void *handle) {
    if (handle == nullptr) return;
    auto &c = control();
    std::lock_guard lock(c.mutex);
    ++c.entries.streams_closed;
    delete static_cast<Stream *>(handle);
    note_change();
}

__attribute__((visibility("default"))) bool tessaro_asr_result_is_final(const void *result) {
    return result != nullptr && static_cast<const Result *>(result)->script.is_final;
}

__attribute__((visibility("default"))) float tessaro_asr_result_audio_processed(const void *) { return 0.0f; }
__attribute__((visibility("default"))) std::int32_t tessaro_asr_result_channel_tag(const void *) { return 1; }

__attribute__((visibility("default"))) std::size_t tessaro_asr_result_alternative_count(const void *result) {
    return result == nullptr ? 0 : static_cast<const Result *>(result)->script.alternatives;
}

// One transcript stands behind every alternative: with `alternatives` at 2, indexes 0 and 1 give
// the same text and index 2 is out of range.
__attribute__((visibility("default"))) const char *tessaro_asr_result_transcript(const void *result, std::size_t index) {
    if (result == nullptr) return "";
    const auto &script = static_cast<const Result *>(result)->script;
    if (index >= script.alternatives) return "";
    // The pointer leads into the Result and is good only until that is destroyed. Null comes only
    // from a script without a transcript; a bad index or a null result gives a literal instead.
    return script.transcript ? script.transcript->c_str() : nullptr;
}

__attribute__((visibility("default"))) float tessaro_asr_result_confidence(const void *, std::size_t) { return 0.0f; }
// Zero words, so a caller that loops up to this count never reaches the word accessors below,
// whose fixed answers ignore their arguments.
__attribute__((visibility("default"))) std::size_t tessaro_asr_result_word_count(const void *, std::size_t) { return 0; }
__attribute__((visibility("default"))) const char *tessaro_asr_result_word_text(const void *, std::size_t, std::size_t) {
    return "";
}
__attribute__((visibility("default"))) std::int32_t tessaro_asr_result_word_start_time(const void *, std::size_t,
                                                                                     std::size_t) {
    return 0;
}
__attribute__((visibility("default"))) std::int32_t tessaro_asr_result_word_end_time(const void *, std::size_t,
                                                                                   std::size_t) {
    return 0;
}
__attribute__((visibility("default"))) float tessaro_asr_result_word_confidence(const void *, std::size_t, std::size_t) {
    return 0.0f;
}
__attribute__((visibility("default"))) std::int32_t tessaro_asr_result_word_speaker_tag(const void *, std::size_t,
                                                                                      std::size_t) {
    return 0;
}
__attribute__((visibility("default"))) std::size_t tessaro_asr_result_language_count(const void *, std::size_t) {
    return 0;
}
__attribute__((visibility("default"))) const char *tessaro_asr_result_language_code(const void *, std::size_t,
                                                                                   std::size_t) {
    return "";
}

// Frees one result from tessaro_asr_stream_next. `results_made` and `results_destroyed` agree once
// every result handed out since the last reset has come back.
__attribute__((visibility("default"))) void tessaro_asr_result_destroy(void *result) {
    if (result == nullptr) return;
    auto &c = control();
    std::lock_guard lock(c.mutex);
    ++c.entries.results_destroyed;
    delete static_cast<Result *>(result);
}

__attribute__((visibility("default"))) const char *tessaro_asr_last_error() { return ""; }

#ifndef FAKE_TESSARO_WITHOUT_VERSION
__attribute__((visibility("default"))) const char *tessaro_asr_version() { return "tessaro-asr fake"; }
#endif

}  // extern "C"
