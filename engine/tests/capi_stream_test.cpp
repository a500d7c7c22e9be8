// The C interface end to end, driven as the desktop program drives it: the
// library is loaded by path from a resource folder laid out like the
// program's, with immediate and deep binding, into a process whose heap is
// mimalloc's, and only its 27 recognition functions are resolved. Deep
// binding can give the library libc's allocator beside the process's
// mimalloc, so no block may cross between them: results are read through
// the accessors and copied before they are destroyed.
//
// This process holds no engine code of its own; the model, the speech and
// the class interface's transcripts come from capi_reference_probe.
#include <dlfcn.h>
#include <mimalloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tessaro_asr_c.h"

namespace {

namespace fs = std::filesystem;

// The desktop binding's table, resolved by name in its order.
struct Api {
    void* library = nullptr;
    // decltype takes the type from the header's declaration without using the function, so the
    // slots follow the header's signatures and need no link to the library. A slot is null until
    // `resolve` fills it and is usable only while `library` stays open.
    decltype(&tessaro_asr_create) create = nullptr;
    decltype(&tessaro_asr_destroy) destroy = nullptr;
    decltype(&tessaro_asr_recognition_options_default) options_default = nullptr;
    decltype(&tessaro_asr_streaming_recognize) streaming_recognize = nullptr;
    decltype(&tessaro_asr_stream_push_f32) push = nullptr;
    decltype(&tessaro_asr_stream_finish) finish = nullptr;
    decltype(&tessaro_asr_stream_next) next = nullptr;
    decltype(&tessaro_asr_stream_close) close = nullptr;
    decltype(&tessaro_asr_result_is_final) is_final = nullptr;
    decltype(&tessaro_asr_result_alternative_count) alternative_count = nullptr;
    decltype(&tessaro_asr_result_transcript) transcript = nullptr;
    decltype(&tessaro_asr_result_destroy) result_destroy = nullptr;
    decltype(&tessaro_asr_last_error) last_error = nullptr;
    int resolved = 0;
};

// The list is wider than Api, which has slots for 13 of these names; the others are looked up for
// presence alone.
constexpr const char* kRecognitionNames[] = {
    "tessaro_asr_create", "tessaro_asr_destroy", "tessaro_asr_recognition_options_default",
    "tessaro_asr_recognize_f32", "tessaro_asr_streaming_recognize", "tessaro_asr_stream_push_f32",
    "tessaro_asr_stream_force_endpoint", "tessaro_asr_stream_finish", "tessaro_asr_stream_next",
    "tessaro_asr_stream_close", "tessaro_asr_result_is_final", "tessaro_asr_result_audio_processed",
    "tessaro_asr_result_channel_tag", "tessaro_asr_result_alternative_count", "tessaro_asr_result_transcript",
    "tessaro_asr_result_confidence", "tessaro_asr_result_word_count", "tessaro_asr_result_word_text",
    "tessaro_asr_result_word_speaker_tag", "tessaro_asr_result_word_start_time", "tessaro_asr_result_word_end_time",
    "tessaro_asr_result_word_confidence", "tessaro_asr_result_language_count", "tessaro_asr_result_language_code",
    "tessaro_asr_result_destroy", "tessaro_asr_last_error", "tessaro_asr_version"};

// Fn is deduced from the slot, so the cast gives dlsym's untyped address the signature from the
// header. The compiler cannot check that the name belongs to the slot, so the two must be kept
// matching at each call. A missing symbol leaves the slot null.
template <class Fn>
void resolve(Api& api, Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(dlsym(api.library, name));
}

// An unset variable reads as empty text, since a std::string cannot be built from a null pointer.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The program's layout: <resources>/nemotron/x86_64-unknown-linux-gnu/ with
// the C interface under its soname and the engine library beside it.
fs::path stage_resource_folder(const fs::path& root) {
    const fs::path folder = root / "resources" / "nemotron" / "x86_64-unknown-linux-gnu";
    fs::create_directories(folder);
    fs::copy_file(env("TESSARO_ASR_C_LIBRARY"), folder / "libtessaro_asr_c.so.1", fs::copy_options::overwrite_existing);
    // The dynamic loader looks for a needed library by its soname, so the engine's copy is named
    // from TESSARO_ASR_SONAME and not after the file it came from.
    fs::copy_file(env("TESSARO_ASR_LIBRARY"), folder / env("TESSARO_ASR_SONAME"), fs::copy_options::overwrite_existing);
    return folder;
}

// What the probe printed, with audio paths and transcripts keyed by sample rate. An empty `model`
// means that no model line arrived.
struct Reference {
    std::string model;
    std::map<int, std::string> audio;
    std::map<int, std::string> text;
};

// Runs the probe to its end and sorts its output lines by their first word. If the pipe cannot be
// opened the result is empty, and the caller's check on `model` stops the test.
Reference run_probe(const fs::path& dir) {
    Reference ref;
    const std::string command = "'" + env("CAPI_REFERENCE_PROBE") + "' '" + dir.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return ref;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        if (s.rfind("model ", 0) == 0) {
            ref.model = s.substr(6);
        } else if (s.rfind("audio ", 0) == 0 || s.rfind("text ", 0) == 0) {
            const bool audio = s[0] == 'a';
            // For "text 16000 hold" rate_at is 5 and rest_at is 10, so the rate is 16000 and the
            // remainder starts at 11. Only these two spaces split the line; later ones stay in the
            // path or the transcript.
            const size_t rate_at = s.find(' ') + 1;
            const size_t rest_at = s.find(' ', rate_at);
            const int rate = std::stoi(s.substr(rate_at, rest_at - rate_at));
            (audio ? ref.audio : ref.text)[rate] = rest_at == std::string::npos ? "" : s.substr(rest_at + 1);
        }
    }
    // pclose waits for the probe and returns its exit status, which is 1 when the speech could not
    // be made. The expectation is not fatal, so the lines read so far still reach the caller.
    EXPECT_EQ(pclose(pipe), 0);
    return ref;
}

// The files are bare floats without a header, so the byte count divided by four is the number of
// samples. The probe reads its audio in the same way, which gives both sides identical input.
std::vector<float> read_floats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> samples(fs::file_size(path) / sizeof(float));
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
}

TEST(CapiStream, DeepBoundLibraryInMimallocProcessMatchesClassInterface) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the AddressSanitizer runtime refuses libraries loaded with RTLD_DEEPBIND";
#endif
    // A block from the ordinary calloc must lie in mimalloc's heap. Otherwise the process would
    // run on a single allocator and the test would not cover the mixed case it is for.
    void* probe_block = std::calloc(1, 64);
    ASSERT_TRUE(mi_is_in_heap_region(probe_block)) << "the process heap is not mimalloc's";
    std::free(probe_block);

    const fs::path root = fs::path(env("QUILLORY_TEST_TMP")) / "capi-stream";
    // Clearing the folder first keeps a model, audio or library left by an earlier run from
    // standing in for a fresh one.
    fs::remove_all(root);
    fs::create_directories(root);
    const Reference ref = run_probe(root / "work");
    ASSERT_FALSE(ref.model.empty());
    ASSERT_EQ(ref.text.size(), 2u);
    // The random model must say something, or equal transcripts prove little.
    ASSERT_FALSE(ref.text.at(16000).empty());

    const fs::path folder = stage_resource_folder(root);
    Api api;
    // RTLD_NOW makes unresolved functions fail here and not in the middle of a stream, RTLD_LOCAL
    // keeps the library's symbols out of the global scope, and RTLD_DEEPBIND makes it look in its
    // own scope before the process's.
    api.library = dlopen((folder / "libtessaro_asr_c.so.1").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    ASSERT_NE(api.library, nullptr) << dlerror();
    for (const char* name : kRecognitionNames) {
        EXPECT_NE(dlsym(api.library, name), nullptr) << name;
        ++api.resolved;
    }
    // The loop counts the names it looks up, found or not, so this pins the length of the table; a
    // missing symbol is reported by name in the loop.
    ASSERT_EQ(api.resolved, 27);
    resolve(api, api.create, "tessaro_asr_create");
    resolve(api, api.destroy, "tessaro_asr_destroy");
    resolve(api, api.options_default, "tessaro_asr_recognition_options_default");
    resolve(api, api.streaming_recognize, "tessaro_asr_streaming_recognize");
    resolve(api, api.push, "tessaro_asr_stream_push_f32");
    resolve(api, api.finish, "tessaro_asr_stream_finish");
    resolve(api, api.next, "tessaro_asr_stream_next");
    resolve(api, api.close, "tessaro_asr_stream_close");
    resolve(api, api.is_final, "tessaro_asr_result_is_final");
    resolve(api, api.alternative_count, "tessaro_asr_result_alternative_count");
    resolve(api, api.transcript, "tessaro_asr_result_transcript");
    resolve(api, api.result_destroy, "tessaro_asr_result_destroy");
    resolve(api, api.last_error, "tessaro_asr_last_error");

    // The desktop's recognizer: CPU, chunk 0.56 s, no paddings, right
    // context 6, endpointing record all zero.
    tessaro_asr_backend_config backend{};
    backend.struct_size = sizeof backend;
    backend.device_index = -1;
    tessaro_asr_model_config model{};
    model.struct_size = sizeof model;
    // The record borrows the characters of ref.model, which lives to the end of the test.
    model.path = ref.model.c_str();
    tessaro_asr_streaming_config streaming{};
    streaming.struct_size = sizeof streaming;
    streaming.chunk_seconds = 0.56f;
    // The paddings left at zero are not neutral: a streaming record that covers them sets them to
    // 0, as the probe does explicitly.
    streaming.right_context = 6;
    tessaro_asr_endpointing_config endpointing{};
    endpointing.struct_size = sizeof endpointing;
    tessaro_asr_config config{};
    config.struct_size = sizeof config;
    config.backend = &backend;
    config.model = &model;
    config.streaming = &streaming;
    config.endpointing = &endpointing;

    tessaro_asr_recognizer* recognizer = nullptr;
    ASSERT_EQ(api.create(&config, &recognizer), 0) << api.last_error();
    // Owns the final results from here on; each is destroyed in the last loop, after its stream
    // and the recognizer are gone.
    std::map<int, tessaro_asr_result*> finals;
    for (const int rate : {16000, 44100}) {
        SCOPED_TRACE(rate);

        const char* phrases[] = {"microphone"};
        tessaro_asr_speech_context context{};
        context.struct_size = sizeof context;
        context.phrases = phrases;
        context.phrase_count = 1;
        context.boost = 2.0f;
        tessaro_asr_recognition_options options = api.options_default();
        // Punctuation and the boosted phrase repeat the probe's request, because the transcripts
        // can only be expected to match when both sides ask for the same thing.
        options.enable_automatic_punctuation = 1;
        options.speech_contexts = &context;
        options.speech_context_count = 1;

        tessaro_asr_stream* stream = nullptr;
        ASSERT_EQ(api.streaming_recognize(recognizer, &options, &stream), 0) << api.last_error();
        const std::vector<float> samples = read_floats(ref.audio.at(rate));
        // Multiplying before dividing keeps the fraction: 16000 gives 8960 samples and 44100 gives
        // 24696. The probe cuts its audio by the same formula, so both streams see the same
        // pieces, the last one being shorter.
        const size_t piece = static_cast<size_t>(rate) * 56 / 100;
        for (size_t at = 0; at < samples.size(); at += piece) {
            ASSERT_EQ(api.push(stream, samples.data() + at, std::min(piece, samples.size() - at), rate), 0)
                << api.last_error();
            // A status of 0 with a null result means there is nothing more for now, so the loop
            // takes the waiting partials before the next piece is pushed.
            for (;;) {
                tessaro_asr_result* partial = nullptr;
                ASSERT_EQ(api.next(stream, &partial), 0) << api.last_error();
                if (partial == nullptr) break;
                EXPECT_FALSE(api.is_final(partial));
                api.result_destroy(partial);
            }
        }
        ASSERT_EQ(api.finish(stream), 0) << api.last_error();
        tessaro_asr_result* final_result = nullptr;
        ASSERT_EQ(api.next(stream, &final_result), 0);
        ASSERT_NE(final_result, nullptr);
        tessaro_asr_result* drained = nullptr;
        ASSERT_EQ(api.next(stream, &drained), 0);
        EXPECT_EQ(drained, nullptr);

        api.close(stream);
        finals[rate] = final_result;
    }
    api.destroy(recognizer);

    // The results outlive their streams and their recognizer.
    for (const auto& [rate, final_result] : finals) {
        SCOPED_TRACE(rate);
        EXPECT_TRUE(api.is_final(final_result));
        ASSERT_EQ(api.alternative_count(final_result), 1u);
        const std::string text = api.transcript(final_result, 0);
        api.result_destroy(final_result);
        EXPECT_EQ(text, ref.text.at(rate));
    }
    // This comes last because the slots in api, result_destroy among them, point into the library.
    dlclose(api.library);
}

}  // namespace
