#pragma once

// One dictation take through the C interface as the desktop program drives
// it, shared by the benchmarks that time it: the recogniser's records (CPU,
// 0.56 s chunks, no paddings, right context 6, endpointing off), a spoken
// utterance of a given length, and the take itself (punctuation asked for,
// one boosted speech context, 0.56 s pushes each followed by draining the
// stream, then finish, next and the transcript accessor).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tessaro_asr_c.h"

namespace bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline void check(int status, const char* what) {
    if (status != 0) {
        std::fprintf(stderr, "%s failed (%d): %s\n", what, status, tessaro_asr_last_error());
        std::exit(1);
    }
}

// espeak-ng speech padded or cut to `seconds` at 16 kHz, made once into `dir`.
inline std::vector<float> spoken_utterance(const std::filesystem::path& dir, double seconds) {
    const std::filesystem::path raw = dir / "capi-bench-speech.wav", out = dir / "capi-bench-speech.f32";
    const std::string text =
        "hold a key and speak into the microphone, and the text lands in the focused application "
        "a moment after you let go of the key";
    const std::string command = "espeak-ng -s 150 -w '" + raw.string() + "' '" + text + "' 2>/dev/null && sox -V1 -D '" +
                                raw.string() + "' -r 16000 -c 1 -t f32 '" + out.string() + "' pad 0.3 " +
                                std::to_string(seconds) + " trim 0 " + std::to_string(seconds);  // -V1: trim cuts the end pad short on purpose
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "espeak-ng or sox failed\n");
        std::exit(1);
    }
    std::ifstream in(out, std::ios::binary);
    std::vector<float> samples(std::filesystem::file_size(out) / sizeof(float));
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
}

// The desktop program's recogniser on `model_path`.
inline tessaro_asr_recognizer* create_desktop_recognizer(const std::string& model_path) {
    tessaro_asr_backend_config backend{};
    backend.struct_size = sizeof backend;
    backend.device_index = -1;
    tessaro_asr_model_config model{};
    model.struct_size = sizeof model;
    model.path = model_path.c_str();
    tessaro_asr_streaming_config streaming{};
    streaming.struct_size = sizeof streaming;
    streaming.chunk_seconds = 0.56f;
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
    check(tessaro_asr_create(&config, &recognizer), "tessaro_asr_create");
    return recognizer;
}

struct TakeFigures {
    double total_s = 0;    // first push to the final text in hand
    double latency_s = 0;  // last push to the final text in hand
    std::string text;
};

// One take, pushing as fast as it can.
inline TakeFigures take(tessaro_asr_recognizer* recognizer, const std::vector<float>& audio) {
    using Clock = std::chrono::steady_clock;
    const char* phrases[] = {"microphone", "application"};
    tessaro_asr_speech_context context{};
    context.struct_size = sizeof context;
    context.phrases = phrases;
    context.phrase_count = 2;
    context.boost = 2.0f;
    tessaro_asr_recognition_options options = tessaro_asr_recognition_options_default();
    options.enable_automatic_punctuation = 1;
    options.speech_contexts = &context;
    options.speech_context_count = 1;

    tessaro_asr_stream* stream = nullptr;
    check(tessaro_asr_streaming_recognize(recognizer, &options, &stream), "tessaro_asr_streaming_recognize");
    const size_t piece = 8960;
    TakeFigures f;
    const auto start = Clock::now();
    Clock::time_point last_push = start;
    for (size_t at = 0; at < audio.size(); at += piece) {
        check(tessaro_asr_stream_push_f32(stream, audio.data() + at, std::min(piece, audio.size() - at), 16000),
              "tessaro_asr_stream_push_f32");
        last_push = Clock::now();
        for (;;) {
            tessaro_asr_result* partial = nullptr;
            check(tessaro_asr_stream_next(stream, &partial), "tessaro_asr_stream_next");
            if (partial == nullptr) break;
            tessaro_asr_result_destroy(partial);
        }
    }
    // The latency counts from the moment the last samples were handed over.
    check(tessaro_asr_stream_finish(stream), "tessaro_asr_stream_finish");
    tessaro_asr_result* final_result = nullptr;
    check(tessaro_asr_stream_next(stream, &final_result), "tessaro_asr_stream_next");
    if (final_result != nullptr && tessaro_asr_result_is_final(final_result))
        f.text = tessaro_asr_result_transcript(final_result, 0);
    const auto done = Clock::now();
    f.total_s = std::chrono::duration<double>(done - start).count();
    f.latency_s = std::chrono::duration<double>(done - last_push).count();
    tessaro_asr_result_destroy(final_result);
    tessaro_asr_stream_close(stream);
    return f;
}

}  // namespace bench
