#include "asr/features/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace tessaro::audio {

namespace {

constexpr int kTaps = 32;
constexpr int kTapsBefore = 15;       // taps cover input offsets -15 … +16
constexpr uint64_t kLookahead = 16;   // input samples an output needs beyond its position
constexpr uint64_t kMaxPhases = 2048;

// 128-bit arithmetic keeps the scaled length exact for any input length.
__extension__ typedef unsigned __int128 uint128;

uint64_t euclid_gcd(uint64_t a, uint64_t b) {
    while (b != 0) {
        const uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

}  // namespace

bool supported_input_sample_rate(int32_t rate) {
    return rate >= 8000 && rate <= 96000;
}

AudioResampler::AudioResampler(int32_t in, int32_t out) : in_rate(in), out_rate(out) {
    if (!supported_input_sample_rate(in))
        throw std::invalid_argument("input sample rate must be between 8000 and 96000 Hz");
    if (out < 1) throw std::invalid_argument("output sample rate must be positive");
    gcd = euclid_gcd(static_cast<uint64_t>(in), static_cast<uint64_t>(out));
    const uint64_t natural = static_cast<uint64_t>(out) / gcd;
    phases = std::min(natural, kMaxPhases);
    exact_phases = natural <= kMaxPhases;

    // Extended precision for the tabulation, so the table does not depend on
    // the order of the float roundings.
    const long double pi = std::numbers::pi_v<long double>;
    const long double fc = out < in ? 0.94L * static_cast<long double>(out) / static_cast<long double>(in) : 1.0L;
    coeffs.assign(static_cast<size_t>(phases) * kTaps, 0.0f);
    std::vector<long double> taps(kTaps);
    for (uint64_t i = 0; i < phases; ++i) {
        long double sum = 0.0L;
        for (int j = 0; j < kTaps; ++j) {
            const long double h = static_cast<long double>(i) / static_cast<long double>(phases) -
                                  static_cast<long double>(j - kTapsBefore);
            long double value = 0.0L;
            if (std::fabs(h) < 16.0L) {
                const long double window = 0.5L + 0.5L * std::cos(pi * h / 16.0L);
                const long double x = fc * h;
                const long double sinc = std::fabs(x) < 1e-12L ? fc : fc * std::sin(pi * x) / (pi * x);
                value = window * sinc;
            }
            taps[static_cast<size_t>(j)] = value;
            sum += value;
        }
        if (std::fabs(sum) < 1e-12L) continue;
        for (int j = 0; j < kTaps; ++j)
            coeffs[static_cast<size_t>(i) * kTaps + static_cast<size_t>(j)] =
                static_cast<float>(taps[static_cast<size_t>(j)] / sum);
    }
}

float AudioResampler::input_at(uint64_t index) const {
    // The first and last samples stand in for everything beyond the ends.
    if (index >= total_in) index = total_in - 1;
    if (index < history_start || index - history_start >= history.size())
        throw std::logic_error("resampler history underflow");
    return history[static_cast<size_t>(index - history_start)];
}

float AudioResampler::produce_one() const {
    const uint64_t phase = exact_phases ? src_frac / gcd : src_frac * phases / static_cast<uint64_t>(out_rate);
    const float *c = coeffs.data() + phase * kTaps;
    double y = 0.0;
    for (int j = 0; j < kTaps; ++j) {
        const int64_t pos = static_cast<int64_t>(src_pos) - kTapsBefore + j;
        const uint64_t index = pos < 0 ? 0 : static_cast<uint64_t>(pos);
        y += static_cast<double>(c[j]) * static_cast<double>(input_at(index));
    }
    return static_cast<float>(y);
}

void AudioResampler::emit(std::vector<float> *out) {
    out->push_back(produce_one());
    ++emitted;
    src_frac += static_cast<uint64_t>(in_rate);
    src_pos += src_frac / static_cast<uint64_t>(out_rate);
    src_frac %= static_cast<uint64_t>(out_rate);
}

void AudioResampler::process(const float *samples, size_t n, std::vector<float> *out) {
    if (out == nullptr) throw std::invalid_argument("resampler output must not be null");
    if (finished) throw std::logic_error("cannot append audio after resampler finish");
    if (n == 0) return;
    if (samples == nullptr) throw std::invalid_argument("resampler input must not be null");

    if (in_rate == out_rate) {
        out->insert(out->end(), samples, samples + n);
        total_in += n;
        emitted += n;
        return;
    }

    history.insert(history.end(), samples, samples + n);
    total_in += n;
    while (src_pos < total_in && total_in - src_pos > kLookahead) emit(out);

    // Keep only the samples from the first tap of the next output on.
    if (!history.empty() && src_pos >= kTapsBefore && history_start < src_pos - kTapsBefore) {
        const uint64_t drop = std::min<uint64_t>(src_pos - kTapsBefore - history_start, history.size());
        history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(drop));
        history_start += drop;
    }
}

void AudioResampler::finish(std::vector<float> *out) {
    if (out == nullptr) throw std::invalid_argument("resampler output must not be null");
    if (finished) return;
    if (in_rate != out_rate && total_in > 0) {
        const uint128 scaled = static_cast<uint128>(total_in) * static_cast<uint64_t>(out_rate) +
                                         static_cast<uint64_t>(in_rate / 2);
        const uint128 target = scaled / static_cast<uint64_t>(in_rate);
        if (target > std::numeric_limits<uint64_t>::max())
            throw std::overflow_error("resampled audio is too large");
        while (emitted < static_cast<uint64_t>(target)) emit(out);
    }
    history.clear();
    history.shrink_to_fit();
    finished = true;
    history_start = total_in;
}

std::vector<float> resample_audio(const float *samples, size_t n, int32_t in_rate, int32_t out_rate) {
    AudioResampler resampler(in_rate, out_rate);
    std::vector<float> out;
    if (n > 0)
        out.reserve(static_cast<size_t>(static_cast<uint128>(n) * static_cast<uint64_t>(out_rate) /
                                        static_cast<uint64_t>(in_rate)) +
                    1);
    resampler.process(samples, n, &out);
    resampler.finish(&out);
    return out;
}

Pcm16Resampler::Pcm16Resampler(int32_t in_rate, int32_t out_rate) : resampler(in_rate, out_rate) {}

void Pcm16Resampler::process(const uint8_t *bytes, size_t len, std::vector<uint8_t> *out) {
    if (out == nullptr) throw std::invalid_argument("PCM resampler output must not be null");
    if (len % 2 != 0) throw std::invalid_argument("signed 16-bit PCM chunk has an odd byte count");
    if (len == 0) return;
    if (bytes == nullptr) throw std::invalid_argument("PCM resampler input must not be null");
    input_scratch.resize(len / 2);
    for (size_t i = 0; i < len / 2; ++i) {
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        input_scratch[i] = static_cast<float>(v) * (1.0f / 32768.0f);
    }
    output_scratch.clear();
    resampler.process(input_scratch.data(), input_scratch.size(), &output_scratch);
    append_pcm(out);
}

void Pcm16Resampler::finish(std::vector<uint8_t> *out) {
    if (out == nullptr) throw std::invalid_argument("PCM resampler output must not be null");
    output_scratch.clear();
    resampler.finish(&output_scratch);
    append_pcm(out);
}

void Pcm16Resampler::append_pcm(std::vector<uint8_t> *out) {
    constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const uint64_t count = output_scratch.size();
    if (count > kLimit / 2 || out->size() > kLimit - 2 * count)
        throw std::overflow_error("resampled PCM audio is too large");
    out->reserve(out->size() + 2 * count);
    for (const float x : output_scratch) {
        int32_t v;
        if (x >= 1.0f || std::isnan(x))
            v = 32767;
        else if (x <= -1.0f)
            v = -32767;
        else
            v = static_cast<int32_t>(std::nearbyint(static_cast<double>(x) * 32767.0));
        const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
        out->push_back(static_cast<uint8_t>(u & 0xff));
        out->push_back(static_cast<uint8_t>(u >> 8));
    }
    total_out += count;
}

}  // namespace tessaro::audio
