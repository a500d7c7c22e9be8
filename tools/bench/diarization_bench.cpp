// Streaming diarization speed at the default Sortformer size (17 x 512
// FastConformer, 18 x 192 transformer, random F16 weights generated once
// into the build tree): real-time factor of one stream fed in 0.5 s pieces
// with the "streaming" geometry, on the session's 4 CPU threads.
// Target: real-time factor at most 0.5.
//
// usage: diarization_bench [--model-dir DIR] [--seconds S]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "asr/diarization/diar_stream.h"
#include "bench_models.h"
#include "cli/options.h"
#include "runtime/ggml/backend.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ensure_model(const fs::path& dir) {
    tessaro::testmodels::KindOptions options;
    options.matrix_type = GGML_TYPE_F16;
    options.scale = 0.03f;
    options.dims = {{"d_model", 512},  {"n_layers", 17},  {"n_heads", 8},        {"d_ff", 2048},
                    {"conv_kernel", 9}, {"subsampling", 8}, {"sub_channels", 256}, {"features", 128},
                    {"pos_emb_max_len", 5000}, {"hidden", 192}, {"t_layers", 18}, {"t_heads", 8},
                    {"inner", 768}, {"speakers", 4}};
    return bench::ensure_generated(dir / "sortformer-default-f16.gguf", "sortformer", options);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path model_dir = TESSARO_BENCH_MODEL_DIR;
    double seconds = 60;
    tools::cli::Options options("diarization_bench",
                                "Streaming diarization's real-time factor at the default Sortformer size. Generates\n"
                                "its model on the first run.");
    options.value("--model-dir", "DIR", "where the generated model is kept", model_dir)
            .value("--seconds", "S", "seconds of audio", seconds);
    if (const auto end = options.parse(argc, argv)) return *end;
    ggml_runtime::BackendManager backend(false, 0);
    tessaro::asr::BatchingConfig batching;
    batching.enabled = false;
    tessaro::asr::DiarModel model(backend, ensure_model(model_dir), batching);

    const size_t rate = 16000, piece = rate / 2;
    const auto audio = tessaro::testmodels::GgufBuilder::random_values(5, "speech", static_cast<size_t>(seconds * rate), 0.3f);
    {
        // Builds and caches the graphs of the first chunks outside the timing.
        tessaro::asr::DiarStream warm(model, tessaro::asr::DiarGeometry::preset("streaming"));
        warm.feed_audio(audio.data(), std::min(audio.size(), rate * 20));
    }
    tessaro::asr::DiarStream stream(model, tessaro::asr::DiarGeometry::preset("streaming"));
    const auto start = Clock::now();
    for (size_t at = 0; at < audio.size(); at += piece)
        stream.feed_audio(audio.data() + at, std::min(piece, audio.size() - at));
    stream.finish();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("streaming diarization, Sortformer 17x512 + 18x192, 4 threads\n");
    std::printf("  audio %.1f s  frames %lld  time %.2f s  real-time factor %.3f (target <= 0.5)\n", seconds,
                static_cast<long long>(stream.frame_count()), elapsed, elapsed / seconds);
    return 0;
}
