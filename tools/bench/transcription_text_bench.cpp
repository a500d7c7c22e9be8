// Preparing a stopped 120 s take for an engine (gain, RMS, audible range,
// trim, pad), and protecting 256 dictionary terms in a 5,000-character text
// before a cloud rewrite. Targets on one core: under 10 ms and under 5 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "benchmark_main.h"
#include "commands/transcription/signal.h"
#include "transcription/hints.h"

namespace {

// Each benchmark builds its input once from a fixed seed and times only the work on it. The
// synthetic take feeds two of them: one changes a fresh copy per iteration, from gain and level
// through the audible range to trimming and padding, while the other only reads the take to time
// the range scan. The third mixes dictionary terms into filler text and times building the
// protected transcript.
constexpr std::uint32_t RATE = 16000;

// Speech-like bursts between pauses.
std::vector<float> take_of_seconds(std::size_t seconds) {
    std::mt19937 random(1);
    std::normal_distribution<float> voice(0.0f, 0.1f);
    std::vector<float> samples(seconds * RATE);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Blocks last 32,000 samples, or two seconds, and the first of each three is silent: 0 to
        // 2 s is zeros, 2 to 6 s noise, 6 to 8 s zeros again.
        const bool speaking = (i / (RATE * 2)) % 3 != 0;
        samples[i] = speaking ? voice(random) : 0.0f;
    }
    return samples;
}

void BM_PrepareTake120s(benchmark::State &state) {
    const std::vector<float> recorded = take_of_seconds(120);
    const float gain = 1.5f;
    for (auto _ : state) {
        // The pipeline owns the take's buffer; copying it is not part of the work.
        state.PauseTiming();
        // Gain, trim and pad change the buffer, so without a fresh copy the 1.5 would compound
        // from one iteration to the next.
        std::vector<float> samples = recorded;
        state.ResumeTiming();
        for (float &s : samples) s = std::clamp(s * gain, -1.0f, 1.0f);
        double squares[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t i = 0;
        // Four separate sums need not wait on one another's additions. 120 s gives 1,920,000
        // samples, which divides by four, so no tail is left over.
        for (; i + 4 <= samples.size(); i += 4) {
            for (std::size_t lane = 0; lane < 4; ++lane) squares[lane] += double(samples[i + lane]) * samples[i + lane];
        }
        const double total = squares[0] + squares[1] + squares[2] + squares[3];
        benchmark::DoNotOptimize(std::sqrt(total / static_cast<double>(samples.size())));
        const auto range = commands::transcription::signal::audible_sample_range(samples, RATE);
        samples = commands::transcription::signal::trim_silence(std::move(samples), range, RATE);
        samples = commands::transcription::pad_trailing_silence(std::move(samples), RATE);
        benchmark::DoNotOptimize(samples.data());
    }
}
BENCHMARK(BM_PrepareTake120s)->Unit(benchmark::kMillisecond);

// The scan alone, to tell it from the copies around it.
void BM_AudibleRange120s(benchmark::State &state) {
    const std::vector<float> recorded = take_of_seconds(120);
    for (auto _ : state) {
        benchmark::DoNotOptimize(commands::transcription::signal::audible_sample_range(recorded, RATE));
    }
}
BENCHMARK(BM_AudibleRange120s)->Unit(benchmark::kMillisecond);

void BM_ProtectTerms5000Chars256Terms(benchmark::State &state) {
    std::vector<std::string> terms;
    for (int i = 0; i < 256; ++i) terms.push_back((i % 4 == 0 ? "Überterm" : "Term") + std::to_string(i));
    std::mt19937 random(2);
    std::uniform_int_distribution<int> pick(0, 255);
    const std::vector<std::string> filler = {"the ", "meeting ", "on ", "Thursday ", "und ", "Straße ", "北京 ", "é "};
    std::string text;
    for (std::size_t n = 0; text.size() < 5000;) {
        // Pieces 0, 6, 12 and so on are terms, the rest filler. The text ends with the piece that
        // brings it to 5,000 bytes or more.
        text += (n++ % 6 == 0) ? terms[pick(random)] + " " : filler[pick(random) % filler.size()];
    }
    for (auto _ : state) {
        const transcription::hints::ProtectedTranscript protected_text(text, terms);
        benchmark::DoNotOptimize(protected_text.text().data());
    }
    // Counted on one extra pass, outside the timed loop.
    state.counters["replacements"] = static_cast<double>(
        transcription::hints::ProtectedTranscript(text, terms).replacements().size());
}
BENCHMARK(BM_ProtectTerms5000Chars256Terms)->Unit(benchmark::kMillisecond);

}  // namespace

QUILLORY_BENCHMARK_MAIN(
        "Preparing a stopped 120 s take for an engine, and protecting 256 dictionary terms in a\n"
        "5,000-character text before a cloud rewrite.")
