#pragma once

// Log-mel feature front-end of the speech models: analysis window, mel
// filterbank and a radix-2 FFT on the CPU, plus the streaming rule that
// turns a growing sample buffer into the frames it has completed.

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::asr {

struct MelSpecConfig {
    int32_t sample_rate = 16000;
    int32_t n_fft = 512;
    int32_t n_mels = 80;
    float window_size = 0.025f;
    float window_stride = 0.01f;
    float preemph = 0.97f;
    bool normalize = true;
    float log_guard = 5.9604645e-8f;  // 2^-24
    float f_min = 0.0f;
    float f_max = 0.0f;  // <= 0: half the sample rate
    bool center_window = false;
    bool hann_periodic = true;
    bool mask_invalid_frames = false;

    // Samples between frame starts and samples under the window; both are
    // rounded from seconds in single precision, as the models were trained.
    int32_t hop() const;
    int32_t win_length() const;
    int32_t n_bins() const { return n_fft / 2 + 1; }
};

class MelSpectrogramExtractor {
public:
    explicit MelSpectrogramExtractor(const MelSpecConfig &config);

    // Replaces `out` with n_frames rows of n_mels log-mel values.
    // `center` pads n_fft/2 zeros in front; `normalize` asks for per-band
    // mean/variance normalisation, done only when the configuration allows it.
    void compute(const float *samples, size_t n, std::vector<float> &out, int32_t &n_frames, bool center,
                 bool normalize) const;

    // Swaps in a filterbank stored with the model (n_mels rows of n_bins).
    void set_mel_basis(const float *data, int32_t rows, int32_t cols);

    const MelSpecConfig &get_config() const { return config; }
    const std::vector<float> &get_window() const { return window; }
    const std::vector<float> &get_mel_basis() const { return mel_basis; }

private:
    void init_window();
    void init_mel_basis();
    void compute_cpu(const float *samples, size_t n, std::vector<float> &out, int32_t &n_frames, bool center,
                     bool normalize) const;
    // Masking of rows past the last whole hop and per-band normalisation,
    // shared by both paths; `normalize` is already combined with the config.
    void finish_features(std::vector<float> &out, size_t frames, size_t valid, bool normalize) const;

    MelSpecConfig config;
    std::vector<float> window;
    std::vector<float> mel_basis;
};

// Streaming front-end: `buffer` holds samples from absolute index
// `buffer_start` on; appends to `out` (after clearing it) the centred,
// unnormalised frames from `next_frame` on that the buffer completes, and
// returns how many there are.
int32_t produce_new_mel_frames(const MelSpectrogramExtractor &fe, const std::vector<float> &buffer,
                               uint64_t buffer_start, int64_t next_frame, std::vector<float> &out);

// Reads a PCM16 or float32 WAV file, mixing its channels down to mono.
// The sample rate is reported, not converted. False on anything unreadable
// or unsupported; `out` is only replaced on success.
bool read_wav_mono_16k(const std::string &path, std::vector<float> &out, int32_t &sample_rate);

}  // namespace tessaro::asr
