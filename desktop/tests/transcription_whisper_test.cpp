// The Whisper engine on the real whisper.cpp with a random-weight model
// generated here (tools/models/make_tiny_whisper.py) and speech made with
// espeak-ng and sox. The words it hears are meaningless; the code path is real.
#include "transcription/mod.h"
#include "transcription/whisper.h"

#include "support/log_capture.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using transcription::whisper::WhisperTranscriber;

// The ASSERT macros of gtest need a function that returns void, so the helpers that return paths
// and samples run their commands through this one. A failed command ends this function only, not
// its caller.
void run(const std::string &command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

fs::path fixtures() {
    const char *root = std::getenv("QUILLORY_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "whisper-engine-fixtures";
    fs::create_directories(dir);
    return dir;
}

// Made once and shared by the tests of every process: each writes a file of
// its own and renames it into place, so a reader never sees half of one.
fs::path shared_fixture(const std::string &name, const std::string &command_to) {
    // The command has to end where an output path belongs, since the partial path is appended to
    // it. The partial file sits in the same directory as the target, so the rename stays within
    // one file system and replaces the target in one step. An existing file is returned as it is:
    // a changed command does not remake it.
    const fs::path path = fixtures() / name;
    if (fs::exists(path)) return path;
    const fs::path partial = path.string() + "." + std::to_string(getpid());
    run(command_to + " " + partial.string());
    fs::rename(partial, path);
    return path;
}

fs::path tiny_model() {
    // QUILLORY_SOURCE_DIR must be set even when the model exists already, because the command is
    // built before shared_fixture looks for the file.
    return shared_fixture("tiny-random.bin",
                          "/usr/bin/python3 " + std::string(std::getenv("QUILLORY_SOURCE_DIR")) +
                              "/tools/models/make_tiny_whisper.py");
}

std::vector<float> speech() {
    const fs::path wav = shared_fixture("speech.wav", "espeak-ng 'hold a key and speak' 2>/dev/null -w");
    // The raw samples are made anew by each call and named by process, so only the WAV is shared.
    // sox writes headerless 16 kHz mono 32-bit floats, which are read straight into the vector,
    // and the file size gives their count.
    const fs::path raw = fixtures() / ("speech.f32." + std::to_string(getpid()));
    run("sox " + wav.string() + " -r 16000 -c 1 -e floating-point -b 32 -t raw " + raw.string());
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> samples(fs::file_size(raw) / sizeof(float));
    in.read(reinterpret_cast<char *>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    fs::remove(raw);
    return samples;
}

// whisper.cpp's threads spin while they wait for each other, which crawls
// when parallel test jobs take their cores away. On one core it runs one
// thread and never waits; the engine reads the allowed cores for its count.
class WhisperEngine : public testing::Test {
protected:
    void SetUp() override {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        // Picks the highest-numbered CPU this thread may use. Threads started later inherit the
        // mask, so whisper.cpp's threads and those of the tests stay on the same core. The mask is
        // not put back; a later SetUp in the same process finds that one CPU and picks it again.
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            CPU_SET(cpu, &one);
            break;
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    }
};

TEST_F(WhisperEngine, LanguageFollowsTheModelFileName) {
    test_support::ScratchDir dir;
    const fs::path model = tiny_model();
    struct Case {
        const char *name;
        std::optional<std::string> language;
    };
    for (const Case &c : std::vector<Case>{{"ggml-base.en.bin", "en"},
                                           {"ggml-distil-large-v3.5.bin", "en"},
                                           {"ggml-large-v3-turbo.bin", std::nullopt}}) {
        // The bytes are the same under all three names, so a difference in language can come only
        // from the name.
        fs::copy_file(model, dir.path() / c.name);
        auto engine = WhisperTranscriber::create(dir.path() / c.name);
        ASSERT_TRUE(engine) << engine.error();
        EXPECT_EQ(engine->language(), c.language) << c.name;
        EXPECT_FALSE(engine->translate());
    }
}

TEST_F(WhisperEngine, FullTranscriptionParameters) {
    const char *prompt = "Quillory, Tessaro";
    const whisper_full_params p = transcription::whisper::full_params("en", false, prompt, 6);
    const whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(p.greedy.best_of, 1);
    EXPECT_EQ(p.n_threads, 6);
    EXPECT_STREQ(p.language, "en");
    EXPECT_FALSE(p.translate);
    EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
    EXPECT_TRUE(p.no_context);
    EXPECT_TRUE(p.no_timestamps);
    EXPECT_FALSE(p.single_segment);
    EXPECT_FALSE(p.token_timestamps);
    EXPECT_TRUE(p.suppress_blank);
    EXPECT_TRUE(p.suppress_nst);
    EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
    EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
    EXPECT_FLOAT_EQ(p.no_speech_thold, 0.6f);
    // This compares addresses, not text: the parameters keep the caller's pointer, so the prompt
    // must outlive them.
    EXPECT_EQ(p.initial_prompt, prompt);
    // Everything else as whisper.cpp has it.
    EXPECT_EQ(p.n_max_text_ctx, defaults.n_max_text_ctx);
    EXPECT_FLOAT_EQ(p.temperature, defaults.temperature);
    EXPECT_FLOAT_EQ(p.temperature_inc, defaults.temperature_inc);
    EXPECT_EQ(p.beam_search.beam_size, defaults.beam_search.beam_size);

    // The default language of whisper.cpp is "en", so null has to be written over it for the
    // language to be detected. A null or empty prompt, in contrast, leaves the default in place.
    EXPECT_EQ(transcription::whisper::full_params(nullptr, false, nullptr, 1).language, nullptr);
    EXPECT_EQ(transcription::whisper::full_params(nullptr, false, "", 1).initial_prompt, defaults.initial_prompt);
    EXPECT_EQ(transcription::whisper::full_params(nullptr, false, nullptr, 1).initial_prompt, defaults.initial_prompt);

    const whisper_context_params c = transcription::whisper::context_params();
    EXPECT_FALSE(c.use_gpu);
    EXPECT_FALSE(c.flash_attn);
    EXPECT_EQ(c.gpu_device, 0);
    EXPECT_FALSE(c.dtw_token_timestamps);
    EXPECT_EQ(c.dtw_mem_size, 134217728u);

    const int cores = transcription::whisper::physical_core_count();
    EXPECT_GE(cores, 1);
    // SetUp left this thread one CPU, so a count taken from the whole machine would fail here on a
    // multi-core one.
    EXPECT_EQ(cores, 1) << "only the cores the process may use";
}

TEST_F(WhisperEngine, TranscribesAndRefusesWhatItCannotDo) {
    test_support::ScratchDir dir;
    auto engine = WhisperTranscriber::create(tiny_model());
    ASSERT_TRUE(engine) << engine.error();

    const std::vector<float> samples = speech();
    const std::vector<std::string> hints = {"Quillory", "Tessaro"};
    for (const auto &with : {std::vector<std::string>{}, hints}) {
        const auto text = engine->transcribe(samples, with);
        ASSERT_TRUE(text) << text.error();
        // The random weights give no known words to expect, so the check is that cleaning the text
        // a second time changes nothing.
        EXPECT_EQ(*text, transcription::clean_transcript(*text)) << "the result is cleaned";
    }

    {
        // No samples: "" at once, without waiting for the context.
        auto held = engine->context()->lock().lock();
        EXPECT_EQ(engine->transcribe({}).value(), "");
    }

    // The length is given because a string built from the pointer alone would stop at the null
    // byte. transcribe_inner takes the language as an argument, so the test can pass one that no
    // file name would yield.
    const std::string with_nul("e\0n", 3);
    EXPECT_EQ(WhisperTranscriber::transcribe_inner(engine->context(), with_nul, false, samples, {}).error(),
              "Language contains null byte");

    EXPECT_EQ(WhisperTranscriber::create(dir.path() / "absent.bin").error(),
              "Model file not found: " + (dir.path() / "absent.bin").string());
    std::ofstream(dir.path() / "garbage.bin") << "not a model";
    const auto garbage = WhisperTranscriber::create(dir.path() / "garbage.bin");
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().starts_with("Failed to load Whisper model: ")) << garbage.error();

    EXPECT_TRUE(engine->transcribe(samples)) << "failures left the engine usable";
}

TEST_F(WhisperEngine, CopiesShareOneModelAndTakeTurns) {
    test_support::LogCapture log;  // whisper.cpp's lines reach the log at debug level
    // A weak pointer does not keep the model alive, so it can show after the block whether the
    // engine and its copies held the last references.
    std::weak_ptr<transcription::whisper::WhisperContext> model;
    const std::vector<float> samples = speech();
    {
        auto loaded = WhisperTranscriber::create(tiny_model());
        ASSERT_TRUE(loaded) << loaded.error();
        const WhisperTranscriber first = *loaded;
        const WhisperTranscriber second = first;
        model = first.context();
        EXPECT_EQ(first.context(), second.context());

        // The first transcription is held inside whisper.cpp, where it has
        // just made its state; meanwhile the context is not free for another.
        std::mutex mutex;
        std::condition_variable changed;
        bool inside = false, go = false;
        std::thread::id worker;
        // The observer runs on the thread that logs, so waiting in it stops the worker in the
        // middle of transcribe. The id test lets lines from other threads pass, and inside makes
        // only the first matching line wait. The wait releases the mutex while the worker sleeps.
        const int observer = platform::log::add_observer([&](const platform::log::Record &r) {
            if (r.message.find("whisper_init_state") == std::string::npos) return;
            std::unique_lock lock(mutex);
            if (std::this_thread::get_id() != worker || inside) return;
            inside = true;
            changed.notify_all();
            changed.wait(lock, [&] { return go; });
        });
        std::expected<std::string, std::string> first_result;
        {
            // The mutex is taken before the thread starts, so the worker can neither store its id
            // nor set inside until wait_for below releases it.
            std::unique_lock lock(mutex);
            std::thread running([&] {
                {
                    std::lock_guard started(mutex);
                    worker = std::this_thread::get_id();
                }
                first_result = first.transcribe(samples);
            });
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return inside; }));
            EXPECT_FALSE(second.context()->lock().try_lock()) << "the copy must wait for the first take";
            go = true;
            changed.notify_all();
            // The worker needs the mutex to return from its wait, so joining with it still held
            // would never end.
            lock.unlock();
            running.join();
        }
        // The observer refers to locals of this block, so it has to be removed before they go.
        platform::log::remove_observer(observer);
        ASSERT_TRUE(first_result) << first_result.error();

        std::expected<std::string, std::string> second_result;
        std::thread([&] { second_result = second.transcribe(samples); }).join();
        ASSERT_TRUE(second_result) << second_result.error();
        // Both runs had the same samples and no hints, so their texts can be compared directly.
        EXPECT_EQ(*second_result, *first_result) << "nothing of the first take reached the second";
        EXPECT_FALSE(model.expired());
    }
    EXPECT_TRUE(model.expired()) << "the model goes with the last copy";
}

}  // namespace
