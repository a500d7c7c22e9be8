// Prepares the end-to-end stream test of the C interface in a process of its
// own: writes the small cache-aware model and the speech at 16 kHz and
// 44.1 kHz (raw 32-bit floats), streams both through the class interface with
// the desktop program's settings and options, and prints
//   model PATH / audio RATE PATH / text RATE TRANSCRIPT
// one per line.
//
// usage: capi_reference_probe DIR
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "asr/recognizer/recognizer.h"
#include "models/gguf_builder.h"
#include "models/model_kinds.h"

namespace fs = std::filesystem;
using namespace tessaro::asr;

namespace {

constexpr const char* kText = "hold a key and speak into the microphone";

std::vector<float> read_floats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> samples(fs::file_size(path) / sizeof(float));
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
}

// Half a second of silence around the speech, so the model hears an end.
bool make_speech(const fs::path& dir, int rate, fs::path& out) {
    const fs::path raw = dir / "speech-raw.wav";
    out = dir / ("speech-" + std::to_string(rate) + ".f32");
    const std::string command = "espeak-ng -s 170 -w '" + raw.string() + "' '" + kText + "' 2>/dev/null && sox -D '" +
                                raw.string() + "' -r " + std::to_string(rate) + " -c 1 -t f32 '" + out.string() +
                                "' pad 0.5 1.0";
    return std::system(command.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    const fs::path model = dir / "cache-aware.gguf";
    {
        // The recogniser tests' cache-aware model: it emits a few tokens on speech.
        tessaro::testmodels::KindOptions options;
        options.dims = {{"pos_emb_max_len", 160}, {"max_symbols", 3}};
        options.seed = 3;
        options.scale = 1.0f;
        tessaro::testmodels::GgufBuilder builder(options.seed);
        tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind("cache-aware"), options, builder);
        builder.write(model.string());
    }
    std::cout << "model " << model.string() << "\n";

    RecognizerConfig config;
    config.device_index = -1;
    config.model.path = model.string();
    config.streaming.chunk_seconds = 0.56f;
    config.streaming.left_padding_seconds = 0.0f;
    config.streaming.right_padding_seconds = 0.0f;
    config.streaming.right_context = 6;
    config.verbose = false;
    Recognizer recognizer(config);

    for (const int rate : {16000, 44100}) {
        fs::path audio;
        if (!make_speech(dir, rate, audio)) {
            std::cerr << "espeak-ng or sox failed\n";
            return 1;
        }
        const std::vector<float> samples = read_floats(audio);
        AsrRequestOptions options;
        options.enable_automatic_punctuation = true;
        options.speech_contexts.push_back({{"microphone"}, 2.0f});
        auto stream = recognizer.streaming_recognize(options, "", false);
        // The desktop's pieces: 0.56 s of audio at the pushed rate.
        const size_t piece = static_cast<size_t>(rate) * 56 / 100;
        for (size_t at = 0; at < samples.size(); at += piece) {
            stream->push(samples.data() + at, std::min(piece, samples.size() - at), rate);
            while (stream->next()) {
            }
        }
        const RecognitionResult final_result = stream->finish();
        std::cout << "audio " << rate << " " << audio.string() << "\n";
        std::cout << "text " << rate << " " << final_result.alternatives.at(0).transcript << "\n";
    }
    return 0;
}
