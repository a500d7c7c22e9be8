#include "commands/transcription/signal.h"

#include <algorithm>
#include <cmath>

namespace commands::transcription::signal {
namespace {

constexpr double MIN_AUDIBLE_VARIANCE = 1e-6;
constexpr std::size_t RUN_TO_COUNT = 3;

std::size_t millis_of(std::uint32_t sample_rate, std::uint64_t millis) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(sample_rate) * millis / 1000);
}

// Four running sums instead of one keep the additions independent, which
// makes a 120 s take several times faster to scan; the order of additions
// only moves the last bits of a variance compared with 1e-6.
template <class Term>
double sum_of(std::span<const float> window, Term term) {
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= window.size(); i += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) sums[lane] += term(window[i + lane]);
    }
    for (; i < window.size(); ++i) sums[0] += term(window[i]);
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

bool audible(std::span<const float> window) {
    const double n = static_cast<double>(window.size());
    const double mean = sum_of(window, [](float s) { return static_cast<double>(s); }) / n;
    const double variance = sum_of(window, [mean](float s) {
                                const double d = s - mean;
                                return d * d;
                            }) / n;
    // A NaN variance compares false and so stays silent.
    return variance >= MIN_AUDIBLE_VARIANCE;
}

}  // namespace

std::optional<AudibleRange> audible_sample_range(std::span<const float> samples, std::uint32_t sample_rate) {
    const std::size_t window = std::max<std::size_t>(sample_rate / 50, 1);
    std::optional<std::size_t> start;
    std::size_t end = 0;
    std::size_t run = 0;
    // Only full windows: a shorter last one is never audible.
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        if (!audible(samples.subspan(at, window))) {
            run = 0;
            continue;
        }
        if (++run < RUN_TO_COUNT) continue;
        if (!start) start = at - (RUN_TO_COUNT - 1) * window;
        end = at + window;
    }
    if (!start) return std::nullopt;
    return AudibleRange{*start, end};
}

std::vector<float> trim_silence(std::vector<float> samples, std::optional<AudibleRange> range,
                                std::uint32_t sample_rate) {
    if (!range) return samples;
    const std::size_t lead = millis_of(sample_rate, 150);
    const std::size_t trail = millis_of(sample_rate, 300);
    const std::size_t from = range->start > lead ? range->start - lead : 0;
    const std::size_t to = std::min(range->end + trail, samples.size());
    if (from >= to) {
        samples.clear();
        return samples;
    }
    // Moved down within the same buffer: a take is minutes of samples, and a
    // fresh allocation of that size costs more than the scan that found the range.
    std::move(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.begin() + static_cast<std::ptrdiff_t>(to),
              samples.begin());
    samples.resize(to - from);
    // Room for the trailing pad that follows, so padding does not copy the take again.
    samples.reserve(samples.size() + millis_of(sample_rate, 300));
    return samples;
}

}  // namespace commands::transcription::signal

namespace commands::transcription {

std::vector<float> pad_trailing_silence(std::vector<float> samples, std::uint32_t sample_rate) {
    samples.resize(samples.size() + signal::millis_of(sample_rate, 300), 0.0f);
    return samples;
}

}  // namespace commands::transcription
