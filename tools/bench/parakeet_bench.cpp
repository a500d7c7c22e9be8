// Cost of one decoder-joint step of the greedy transducer loop: tensor
// set-up plus the run overhead of ONNX Runtime, on a generated bundle whose
// networks do almost nothing. A 60 s take is all blank, so every one of its
// frames is one step. Target: under 100 µs a step (about 15 ms on a 10 s take).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchmark_main.h"
#include "voxtrel/onnx/parakeet.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t TAKE_SAMPLES = 60 * 16000;
constexpr std::size_t FRAMES = (TAKE_SAMPLES + 4000) / 1280;

fs::path bundle() {
    const fs::path folder = fs::path(QUILLORY_BENCH_MODEL_DIR) / "parakeet-steps";
    if (fs::exists(folder / "vocab.txt")) return folder;
    fs::create_directories(folder.parent_path());
    const fs::path script = folder.string() + ".json";
    std::ofstream(script) << R"({"vocab": ["<unk>", "\u2581a", "b", "<blk>"], "frames": 800, "rules": []})";
    const std::string command = "/usr/bin/python3 " QUILLORY_SOURCE_DIR "/tools/models/make_tiny_parakeet.py " +
                                folder.string() + " " + script.string();
    if (std::system(command.c_str()) != 0) std::abort();
    return folder;
}

void BM_DecoderJointStep(benchmark::State &state) {
    auto model = voxtrel::onnx::parakeet::ParakeetModel::load(bundle(), voxtrel::onnx::session::Quantization::Int8);
    if (!model) {
        state.SkipWithError(model.error().display().c_str());
        return;
    }
    const std::vector<float> take(TAKE_SAMPLES, 0.0f);
    for (auto _ : state) {
        auto result = model->transcribe_with(take, {});
        benchmark::DoNotOptimize(result);
    }
    state.counters["per_step"] = benchmark::Counter(static_cast<double>(FRAMES),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecoderJointStep)->Unit(benchmark::kMillisecond);

}  // namespace

QUILLORY_BENCHMARK_MAIN("One decoder-joint step of the Parakeet greedy decoding loop on a generated bundle.")
