#pragma once

// Models and audio the recogniser tests share: speech models generated once
// per test process with random weights, and speech from espeak-ng and sox
// with silence around it.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "asr/features/fe.h"
#include "asr/recognizer/recognizer.h"
#include "models/gguf_builder.h"
#include "models/model_kinds.h"
#include "runtime_test_support.h"

namespace recognizer_test {

namespace fs = std::filesystem;

inline fs::path dir() {
    static const fs::path d = [] {
        auto p = runtime_test::scratch_dir() / "recognizer";
        fs::create_directories(p);
        return p;
    }();
    return d;
}

// Writes `name`.gguf once per process.
inline std::string model(const std::string& name, const std::string& kind, std::map<std::string, int64_t> dims = {},
                         uint64_t seed = 7, float scale = 0.5f) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    const fs::path path = dir() / (name + ".gguf");
    if (!fs::exists(path)) {
        tessaro::testmodels::KindOptions options;
        options.dims = std::move(dims);
        options.seed = seed;
        options.scale = scale;
        tessaro::testmodels::GgufBuilder builder(seed);
        tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind(kind), options, builder);
        builder.write(path.string());
    }
    return path.string();
}

// Seeds and scales picked so the tiny random models emit a few different
// tokens on speech and stay quiet for stretches.
inline std::string cache_aware_model() {
    return model("cache-aware", "cache-aware", {{"pos_emb_max_len", 160}, {"max_symbols", 3}}, 3, 1.0f);
}
inline std::string ctc_model() { return model("ctc", "ctc", {{"pos_emb_max_len", 160}}, 16, 1.5f); }
// The generator's small position table (64 encoder frames, 5.12 s).
inline std::string short_table_ctc_model() { return model("ctc-short", "ctc", {}, 16, 1.5f); }
inline std::string short_table_rnnt_model() { return model("rnnt-short", "rnnt", {{"max_symbols", 3}}, 3, 1.0f); }
inline std::string short_table_tdt_model() { return model("tdt-short", "tdt", {{"max_symbols", 3}}, 3, 1.0f); }
inline std::string rnnt_model() { return model("rnnt", "rnnt"); }
inline std::string tdt_model() { return model("tdt", "tdt"); }
inline std::string vad_model() { return model("vad", "vad", {}, 42); }
// A random voice-activity model happens to follow this audio: it settles at
// 0.8857 on silence and stays above 0.8875 through most of the speech.
inline std::string listening_vad_model() { return model("vad-listening", "vad", {}, 6); }
inline constexpr float kListeningSpeech = 0.888f;
inline constexpr float kListeningSilence = 0.887f;
inline std::string sortformer_model() {
    return model("sortformer", "sortformer",
                 {{"d_model", 16}, {"n_layers", 1}, {"n_heads", 2}, {"d_ff", 32}, {"features", 16},
                  {"sub_channels", 4}, {"pos_emb_max_len", 400}, {"hidden", 16}, {"t_layers", 1}, {"t_heads", 2},
                  {"inner", 32}},
                 3, 0.4f);
}
inline std::string punctuation_model() { return model("punctuation", "punctuation", {}, 11, 0.6f); }

// 16 kHz mono speech of `text`, made once per text; without dither (-D),
// so every process hears the same samples.
inline std::vector<float> speech(const std::string& text) {
    static std::mutex lock;
    static std::map<std::string, std::vector<float>> made;
    std::lock_guard guard(lock);
    if (auto it = made.find(text); it != made.end()) return it->second;
    const std::string stem = std::to_string(made.size());
    const fs::path raw = dir() / ("speech-" + stem + "-raw.wav");
    const fs::path wav = dir() / ("speech-" + stem + ".wav");
    const std::string command = "espeak-ng -s 170 -w '" + raw.string() + "' '" + text + "' 2>/dev/null && sox -D '" +
                                raw.string() + "' -r 16000 -c 1 -b 16 '" + wav.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng or sox failed");
    std::vector<float> samples;
    int32_t rate = 0;
    if (!tessaro::asr::read_wav_mono_16k(wav.string(), samples, rate) || rate != 16000)
        throw std::runtime_error("cannot read " + wav.string());
    made[text] = samples;
    return samples;
}

// Two phrases with silence around and between them (about 8 s).
inline std::vector<float> two_phrases();

inline std::vector<float> silence(double seconds) {
    return std::vector<float>(static_cast<size_t>(seconds * 16000), 0.0f);
}

inline std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::vector<float> two_phrases() {
    return join({silence(0.5), speech("hold a key and speak into the microphone"), silence(1.5),
                 speech("the text lands in the focused application"), silence(1.0)});
}

// The desktop program's recognizer: CPU, chunk 0.56 s, no paddings, right
// context 6, endpointing off.
inline tessaro::asr::RecognizerConfig desktop_config(const std::string& path) {
    tessaro::asr::RecognizerConfig c;
    c.device_index = -1;
    c.model.path = path;
    c.streaming.chunk_seconds = 0.56f;
    c.streaming.left_padding_seconds = 0.0f;
    c.streaming.right_padding_seconds = 0.0f;
    c.streaming.right_context = 6;
    c.verbose = false;
    return c;
}

inline tessaro::asr::RecognizerConfig cpu_config(const std::string& path) {
    tessaro::asr::RecognizerConfig c;
    c.device_index = -1;
    c.model.path = path;
    c.verbose = false;
    return c;
}

}  // namespace recognizer_test
