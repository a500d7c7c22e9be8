#pragma once

// Log-mel feature front-end of the speech models: analysis window, mel
// filterbank and a radix-2 FFT on the CPU, plus the streaming rule that
// turns a growing sample buffer into the frames it has completed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asr/batching.h"

namespace ggml_runtime {
class BackendManager;
class Session;
}  // namespace ggml_runtime

class FeModule;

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
    struct BatchRequest {
        std::vector<float> samples;
        bool center = false;
        bool normalize = false;  // already combined with config.normalize
    };
    struct BatchResult {
        std::vector<float> features;
        int32_t n_frames = 0;
    };
    struct GpuKey {
        uint64_t n_samples = 0;
        bool center = false;
        bool normalize = false;
        bool operator==(const GpuKey &) const = default;
    };
    using GpuBatcher = MicroBatcher<GpuKey, BatchRequest, BatchResult>;

    // Without a backend manager, or with one that has no GPU backend, every
    // computation runs on the CPU; otherwise non-empty inputs run as a graph
    // on that GPU backend, batched across streams when batching is enabled.
    explicit MelSpectrogramExtractor(const MelSpecConfig &config, ggml_runtime::BackendManager *backend = nullptr,
                                     const BatchingConfig &batching = {});
    ~MelSpectrogramExtractor();
    MelSpectrogramExtractor(const MelSpectrogramExtractor &) = delete;
    MelSpectrogramExtractor &operator=(const MelSpectrogramExtractor &) = delete;

    // Replaces `out` with n_frames rows of n_mels log-mel values.
    // `center` pads n_fft/2 zeros in front; `normalize` asks for per-band
    // mean/variance normalisation, done only when the configuration allows it.
    void compute(const float *samples, size_t n, std::vector<float> &out, int32_t &n_frames, bool center,
                 bool normalize) const;

    // Swaps in a filterbank stored with the model (n_mels rows of n_bins).
    void set_mel_basis(const float *data, int32_t rows, int32_t cols);

    // The graph path: one request, or one graph run for requests of equal
    // length and flags (results in request order).
    void compute_gpu_via_session(const float *samples, size_t n, std::vector<float> &out, int32_t &n_frames,
                                 bool center, bool normalize) const;
    std::vector<BatchResult> compute_gpu_batch_via_session(std::vector<BatchRequest> &&requests) const;
    BatchMetrics batch_metrics() const;
    bool has_gpu_path() const { return session != nullptr; }
    ggml_runtime::Session *gpu_session() const { return session.get(); }

    const MelSpecConfig &get_config() const { return config; }
    const std::vector<float> &get_window() const { return window; }
    const std::vector<float> &get_mel_basis() const { return mel_basis; }

private:
    void init_window();
    void init_mel_basis();
    void init_gpu(const BatchingConfig &batching);
    void compute_gpu(const float *samples, size_t n, std::vector<float> &out, int32_t &n_frames, bool center,
                     bool normalize) const;
    void compute_cpu(const float *samples, size_t n, std::vector<float> &out, int32_t &n_frames, bool center,
                     bool normalize) const;
    // Masking of rows past the last whole hop and per-band normalisation,
    // shared by both paths; `normalize` is already combined with the config.
    void finish_features(std::vector<float> &out, size_t frames, size_t valid, bool normalize) const;

    MelSpecConfig config;
    std::vector<float> window;
    std::vector<float> mel_basis;
    ggml_runtime::BackendManager *backend = nullptr;
    // Graph path; destroyed batcher first, then session, then module.
    std::unique_ptr<FeModule> fe_module;
    std::unique_ptr<ggml_runtime::Session> session;
    std::unique_ptr<GpuBatcher> gpu_batcher;
    mutable std::mutex gpu_mutex;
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
