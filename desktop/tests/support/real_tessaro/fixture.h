// The streaming engine's real C interface library, laid out the way the
// build lays out resources/nemotron: the built libtessaro_asr_c under its
// soname in <resource root>/x86_64-unknown-linux-gnu/, with the engine
// library beside it. The model is generated here: the test-model
// generator's cache-aware transducer, random weights, with a SentencePiece
// model trained on the spot embedded as its tokenizer, so hint phrases are
// really encoded. Its text is arbitrary; what a test can rely on is the
// shape of the stream, not its words.
//
// Needs TESSARO_ASR_C_LIBRARY, TESSARO_ASR_LIBRARY and TESSARO_ASR_SONAME
// (the built files and the engine library's soname).
#pragma once

#include "models/gguf_builder.h"
#include "models/model_kinds.h"
#include "transcription/nemotron.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace real_tessaro {

// The process's own folder, removed when the process ends (it holds copies
// of the engine's libraries: one left per test process filled the disk).
inline std::filesystem::path scratch() {
    struct Folder {
        std::filesystem::path path;
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder = [] {
        const char *base = std::getenv("QUILLORY_TEST_TMP");
        auto path = std::filesystem::path(base ? base : "/tmp") / ("nemotron-engine-" + std::to_string(::getpid()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        return Folder{path};
    }();
    return folder.path;
}

inline std::filesystem::path library_path(const std::filesystem::path &root) {
    return root / std::string(transcription::nemotron::LIBRARY_FOLDER) /
           std::string(transcription::nemotron::LIBRARY_FILE);
}

// The resource root of this process with the built library in place, set
// once (the root is a once-set, process-wide value).
inline const std::filesystem::path &resource_root() {
    static const std::filesystem::path root = [] {
        const auto folder = scratch() / "resources" / "nemotron";
        const auto libraries = folder / std::string(transcription::nemotron::LIBRARY_FOLDER);
        std::filesystem::create_directories(libraries);
        std::filesystem::copy_file(TESSARO_ASR_C_LIBRARY, library_path(folder));
        std::filesystem::copy_file(TESSARO_ASR_LIBRARY, libraries / TESSARO_ASR_SONAME);
        transcription::nemotron::set_resource_root(folder);
        return folder;
    }();
    return root;
}

// Whether a handle on the C interface library is still open. The loader
// keeps a library mapped after its last handle closed while a thread that
// set the library's per-thread error text was alive, and unmaps it only at
// a later close; so a library found mapped is asked again after the probe's
// own handle closed.
inline bool library_is_open() {
    const auto path = library_path(resource_root());
    for (int probe = 0; probe < 2; ++probe) {
        void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) return false;
        ::dlclose(handle);
    }
    return true;
}

inline int run_shell(const std::string &line) {
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The generated model, written once per process.
inline const std::filesystem::path &model() {
    static const std::filesystem::path path = [] {
        const auto folder = scratch() / "model";
        std::filesystem::create_directories(folder);
        {
            std::ofstream corpus(folder / "corpus.txt");
            const char *lines[] = {"hold a key and speak", "the text lands where the focus was",
                                   "dictation keeps a history", "the dictionary corrects spellings",
                                   "speak clearly into the microphone"};
            for (int r = 0; r < 20; ++r)
                for (const char *line : lines) corpus << line << '\n';
        }
        const auto prefix = folder / "tokenizer";
        if (run_shell("spm_train --input='" + (folder / "corpus.txt").string() + "' --model_prefix='" +
                      prefix.string() +
                      "' --vocab_size=40 --model_type=unigram --character_coverage=1.0 --minloglevel=2"
                      " > /dev/null 2>&1") != 0)
            throw std::runtime_error("spm_train failed");
        // The pieces in id order: the first column of the vocabulary file.
        std::vector<std::string> pieces;
        std::ifstream vocabulary(prefix.string() + ".vocab");
        for (std::string line; std::getline(vocabulary, line);) pieces.push_back(line.substr(0, line.find('\t')));

        // The recogniser tests' choice of seed and scale: a tiny random
        // cache-aware model that emits a few tokens on speech.
        tessaro::testmodels::KindOptions options;
        options.dims = {{"pos_emb_max_len", 160},
                        {"max_symbols", 3},
                        {"vocab", static_cast<std::int64_t>(pieces.size())}};
        options.seed = 3;
        options.scale = 1.0f;
        tessaro::testmodels::GgufBuilder builder(options.seed);
        tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind("cache-aware"), options, builder);
        tessaro::testmodels::embed_sentencepiece(builder, read_file(prefix.string() + ".model"), pieces);
        const auto file = folder / "nemotron-streaming.gguf";
        builder.write(file.string());
        return file;
    }();
    return path;
}

// 16 kHz mono speech of `text` with half a second of silence before and a
// second after, as raw samples; without dither, so every run hears the same.
inline std::vector<float> speech(const std::string &text) {
    const auto folder = scratch() / "speech";
    std::filesystem::create_directories(folder);
    const auto wav = folder / "speech.wav";
    const auto raw = folder / "speech.f32";
    if (run_shell("espeak-ng -s 170 -w '" + wav.string() + "' '" + text + "' 2>/dev/null && sox -D '" + wav.string() +
                  "' -r 16000 -c 1 -t f32 '" + raw.string() + "' pad 0.5 1.0") != 0)
        throw std::runtime_error("espeak-ng or sox failed");
    const std::string bytes = read_file(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace real_tessaro
