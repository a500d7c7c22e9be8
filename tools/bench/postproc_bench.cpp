// Post-processing speed: punctuation of a 60-word transcript with the
// default-size punctuation BERT (12 x 768, random F16 weights generated once
// into the build tree; target at most 100 ms) and Postprocessor::apply
// without punctuation on a 200-word transcript (target at most 0.2 ms).
//
// usage: postproc_bench [--model-dir DIR] [--runs N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "asr/postproc/pnc_model.h"
#include "asr/postproc/pnc_runner.h"
#include "asr/postproc/postprocessor.h"
#include "bench_models.h"
#include "cli/options.h"
#include "runtime/ggml/backend.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The dimensions have to fit each other: 768 hidden values divide evenly over 12 heads, 64 for
// each. The file name does not carry them, so the name and these options need to change together.
std::string ensure_model(const fs::path& dir) {
    tessaro::testmodels::KindOptions options;
    options.matrix_type = GGML_TYPE_F16;
    options.scale = 0.03f;
    options.dims = {{"hidden", 768},        {"n_layers", 12},  {"n_heads", 12}, {"intermediate", 3072},
                    {"max_positions", 512}, {"max_seq", 128}, {"vocab", 30522}};
    return bench::ensure_generated(dir / "punctuation-default-f16.gguf", "punctuation", options);
}

// Builds lower-case text without punctuation, the same on every call. Since 7 and 20 share no
// factor, the index visits all 20 words before it repeats: 0, 7, 14, 1 gives "hello is today
// world". So 60 words are three rounds of the list and 200 are ten.
std::string transcript(int words) {
    static const char* kWords[] = {"hello", "world", "how", "are", "you", "the", "a", "is", "it", "we",
                                   "go", "to", "new", "york", "today", "what", "time", "yes", "no", "ok"};
    std::string text;
    for (int i = 0; i < words; ++i) text += std::string(i ? " " : "") + kWords[(i * 7) % 20];
    return text;
}

template <typename F>
double median_ms(int runs, F&& f) {
    // One untimed call first, so work done only on the first call stays out of the samples.
    f();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // For an even count this is the upper of the two middle values: 20 runs read index 10, the
    // eleventh smallest. It needs at least one run, because an empty vector has no element 0.
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path model_dir = TESSARO_BENCH_MODEL_DIR;
    int runs = 20;
    tools::cli::Options cli("postproc_bench",
                            "Punctuation of a 60-word transcript with the default-size punctuation model and the\n"
                            "post-processor's text passes. Generates its model on the first run.");
    cli.value("--model-dir", "DIR", "where the generated model is kept", model_dir)
            .value("--runs", "N", "timed runs of each", runs, 1);
    if (const auto end = cli.parse(argc, argv)) return *end;
    // Declared before the model that uses it, and therefore destroyed after it.
    ggml_runtime::BackendManager backend(false, 0);
    tessaro::asr::BatchingConfig batching;
    batching.enabled = false;
    {
        // The block ends the runner and then the model before the text passes are timed.
        tessaro::asr::pnc::PncModel model(backend, ensure_model(model_dir), batching);
        tessaro::asr::pnc::PncRunner runner(model);
        const std::string text = transcript(60);
        const double ms = median_ms(runs, [&] { runner.postprocess(text); });
        std::printf("punctuation, BERT 12x768, 60 words, 4 threads: median %.2f ms (target <= 100 ms)\n", ms);
    }
    tessaro::asr::postproc::PostprocConfig config;
    tessaro::asr::postproc::Postprocessor post(config, nullptr, false, batching);
    tessaro::asr::AsrRequestOptions options;
    const std::string text = transcript(200);
    // A pass is far shorter than a model run, so it gets 50 times the samples: 1,000 by default.
    const double ms = median_ms(runs * 50, [&] { post.apply(text, options, nullptr, "en"); });
    std::printf("Postprocessor::apply without punctuation, 200 words: median %.4f ms (target <= 0.2 ms)\n", ms);
    return 0;
}
