// The pinned whisper.cpp works through our build: a tiny random-weight
// model generated here loads, and whisper_full runs over speech made with
// espeak-ng and sox. The words are meaningless; the code path is real.
#include <whisper.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Creates the directory when needed and accepts one that already exists; files from an earlier run
// stay until they are overwritten.
fs::path scratch() {
    const char *base = std::getenv("QUILLORY_TEST_TMP");
    auto dir = fs::path(base ? base : "/tmp") / "whisper_smoke";
    fs::create_directories(dir);
    return dir;
}

// A failed ASSERT leaves only this function, so the callers wrap it in ASSERT_NO_FATAL_FAILURE to
// end the test as well.
void run(const std::string &command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Reads headerless 32-bit floats in the machine's byte order; the file size divided by 4 gives the
// number of samples.
std::vector<float> read_f32(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> samples(fs::file_size(path) / sizeof(float));
    in.read(reinterpret_cast<char *>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
}

TEST(WhisperSmoke, TranscribesSpeechWithATinyModel) {
    const fs::path dir = scratch();
    const std::string source = std::getenv("QUILLORY_SOURCE_DIR");
    const fs::path model = dir / "tiny-random.bin";
    const fs::path wav = dir / "speech.wav";
    const fs::path raw = dir / "speech.f32";
    ASSERT_NO_FATAL_FAILURE(run("/usr/bin/python3 " + source + "/tools/models/make_tiny_whisper.py " +
                                model.string()));
    ASSERT_NO_FATAL_FAILURE(
        run("espeak-ng -w " + wav.string() + " 'hold a key and speak' 2>/dev/null"));
    // Converts to 16 kHz mono 32-bit float, the form `whisper_full` takes, and writes it raw so
    // that `read_f32` finds no header.
    ASSERT_NO_FATAL_FAILURE(run("sox " + wav.string() +
                                " -r 16000 -c 1 -e floating-point -b 32 -t raw " + raw.string()));
    const std::vector<float> samples = read_f32(raw);
    // More than half a second at 16 kHz, which catches an empty or cut-off recording before the
    // model runs.
    ASSERT_GT(samples.size(), 8000u);

    // An empty callback keeps the library's log out of the test output.
    whisper_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    whisper_context *ctx = whisper_init_from_file_with_params(model.c_str(), cparams);
    ASSERT_NE(ctx, nullptr);
    // The generated model is English-only, in line with the language set below.
    EXPECT_FALSE(whisper_is_multilingual(ctx));

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = 2;
    params.language = "en";
    params.initial_prompt = "Quillory";
    params.temperature_inc = 0.0f;  // random weights: one pass, no fallback retries
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.max_len = 0;
    ASSERT_EQ(whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size())), 0);

    const int segments = whisper_full_n_segments(ctx);
    // Random weights may yield no segment at all, so zero is accepted; the segments that do exist
    // must have a text pointer.
    EXPECT_GE(segments, 0);
    for (int i = 0; i < segments; ++i) EXPECT_NE(whisper_full_get_segment_text(ctx, i), nullptr);
    whisper_free(ctx);
}

}  // namespace
