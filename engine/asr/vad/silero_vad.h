#pragma once

// Voice activity of one recognition stream: the detector that windows the
// stream's audio and keeps a speech timeline at feature-frame resolution,
// the endpointer that decides the end of an utterance, and the masker that
// blanks feature rows far from any speech.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asr/batching.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/session.h"

namespace tessaro::asr {

// Geometry of the voice-activity network. The first eight fields come from
// the model file; the encoder tables are fixed by the network's design.
struct SileroVadConfig {
    int32_t sample_rate = 16000;
    int32_t window_size = 512;
    int32_t context_size = 64;
    int32_t lstm_hidden_size = 128;
    int32_t stft_filter_length = 256;
    int32_t stft_n_basis = 258;
    int32_t stft_n_freqs = 129;
    int32_t n_encoder_layers = 4;
    std::vector<int32_t> encoder_in_channels{129, 128, 64, 64};
    std::vector<int32_t> encoder_out_channels{128, 64, 64, 128};
    std::vector<int32_t> encoder_strides{1, 2, 2, 1};
    int32_t encoder_kernel_size = 3;
};

struct VadMaskerCfg {
    bool enabled = false;
    float speech_threshold = 0.5f;
    float silence_threshold = 0.3f;
    float pad_before_ms = 200.0f;
    float pad_after_ms = 200.0f;
    float max_gap_ms = 500.0f;
    float fill_value = -16.635f;
    float norm_epsilon = 1e-5f;
};

class SileroVadModule : public ggml_runtime::Module {
public:
    SileroVadModule(const SileroVadConfig &config, int32_t slot_count);
    // What one stream's recurrent state takes, in bytes: the arena rows
    // define_tensors declares for each slot.
    static double slot_bytes(const SileroVadConfig &config);

    void define_tensors(ggml_runtime::Session *session) override;
    ggml_runtime::TensorBag build_graph(ggml_runtime::Session *session, ggml_runtime::TensorBag inputs,
                                        ggml_runtime::TensorContainer *graph) override;
    void set_data(ggml_runtime::Session *session) override;

    SileroVadConfig config;
    int32_t slot_count;
};

// The voice-activity network shared by a recognizer's streams. Each stream's
// recurrent state is one row of two arena tensors that never leave the
// backend's memory; windows of several streams run as one batch.
class SileroVadModel {
public:
    class State {
    public:
        State() = default;
        State(SileroVadModel *owner, int32_t slot_index, bool zero);
        State(State &&other) noexcept;
        State &operator=(State &&other) noexcept;
        State(const State &) = delete;
        State &operator=(const State &) = delete;
        ~State();

        SileroVadModel *model = nullptr;
        int32_t slot = -1;
        bool needs_zero = false;

    private:
        void release();
    };

    struct VadRequest {
        int32_t slot = -1;
        bool zero_first = false;
        std::vector<float> samples;
    };
    using VadBatcher = MicroBatcher<int32_t, VadRequest, std::vector<float>>;

    SileroVadModel(ggml_runtime::BackendManager &backend, const std::string &model_path,
                   const BatchingConfig &batching);
    ~SileroVadModel();
    SileroVadModel(const SileroVadModel &) = delete;
    SileroVadModel &operator=(const SileroVadModel &) = delete;

    State make_state();
    void release_slot(int32_t slot);
    void infer(State &state, const float *windows, int32_t count, std::vector<float> &probs);
    void reset_state(State &state);
    void zero_slots(std::vector<int32_t> slots);
    void zero_slot(int32_t slot);
    BatchMetrics batch_metrics() const;

    const SileroVadConfig &get_config() const { return config; }
    int32_t get_slot_count() const { return slot_count; }

private:
    std::vector<std::vector<float>> run_batch(int32_t windows_per_request, std::vector<VadRequest> &&requests);

    SileroVadConfig config;
    ggml_runtime::BackendManager *backend;
    int32_t slot_count;
    std::unique_ptr<ggml_runtime::GGUFLoader> loader;
    std::unique_ptr<SileroVadModule> module;
    std::unique_ptr<ggml_runtime::Session> session;
    std::unique_ptr<VadBatcher> batcher;
    std::mutex slots_mutex;
    std::vector<bool> slot_in_use;
    std::vector<bool> slot_needs_zero;
};

class SileroVad {
public:
    // Shares `model` with the recognizer's other streams; takes a state slot.
    explicit SileroVad(std::shared_ptr<SileroVadModel> model);
    // Loads a private model, batching disabled.
    SileroVad(ggml_runtime::BackendManager &backend, const std::string &model_path);
    // A detector without a network: it binarises probabilities handed to
    // `binarize_window` (recorded or computed elsewhere) and answers timeline
    // questions; running windows through it is refused.
    explicit SileroVad(const SileroVadConfig &config);

    SileroVad(const SileroVad &) = delete;
    SileroVad &operator=(const SileroVad &) = delete;
    ~SileroVad();

    void set_binarizer(float speech_threshold, float silence_threshold, int32_t frame_hop);

    // Runs every whole window of the pending audio (at most five per model
    // call) and appends one probability per window to `out`.
    int32_t feed_audio(const float *samples, size_t count, std::vector<float> &out);
    void run_windows(const float *windows, int32_t count, std::vector<float> &out);
    // Runs the leftover samples as one zero-padded window; 0 when none.
    int32_t flush(std::vector<float> &out);

    void observe_audio(const float *samples, size_t count);
    void flush_timeline();

    void binarize_window(float probability, int64_t window_index);
    bool frame_speech(int64_t frame) const;
    void discard_timeline_before(int64_t frame);
    void reset();

    const SileroVadConfig &get_config() const { return config; }
    bool is_speech() const { return speech; }
    int64_t get_last_speech_frame() const { return last_speech_frame; }
    int64_t get_timeline_start() const { return timeline_start; }
    int64_t get_timeline_end() const { return timeline_start + static_cast<int64_t>(timeline.size()); }
    uint64_t get_windows_seen() const { return windows_seen; }
    size_t pending_samples() const { return pending.size(); }
    int32_t get_frame_hop() const { return frame_hop; }

private:
    std::shared_ptr<SileroVadModel> model;
    SileroVadConfig config;
    SileroVadModel::State state;
    std::vector<float> pending;
    std::vector<float> window_buffer;
    float speech_threshold = 0.5f;
    float silence_threshold = 0.3f;
    int32_t frame_hop = 160;
    bool speech = false;
    uint64_t windows_seen = 0;
    int64_t last_speech_frame = -1;
    std::vector<uint8_t> timeline;
    int64_t timeline_start = 0;
    std::vector<float> probs;
};

class VadEndpointer {
public:
    // True once per stretch of speech, when the silence after its end has
    // lasted the threshold, or at once after a forced end.
    bool poll(double now_ms, double speech_end_ms);
    void reset();

    bool enabled = false;
    bool vad_based = false;
    float silence_ms = 800.0f;
    float request_silence_ms = -1.0f;
    double last_speech_end_ms = 0.0;
    bool armed = false;
    bool force_pending = false;
};

class VadMasker {
public:
    VadMasker(const SileroVad *vad, int32_t frame_width, VadMaskerCfg cfg);

    bool decide_masked(int64_t frame) const;
    // Overwrites rows 0 … n−1 (frames first … first+n−1) that lie far from
    // any speech with the fill value.
    void apply(float *rows, int32_t n, int64_t first) const;

    int32_t get_pad_before_frames() const { return pad_before_frames; }
    int32_t get_pad_after_frames() const { return pad_after_frames; }
    int32_t get_max_gap_frames() const { return max_gap_frames; }
    int32_t get_search_radius() const { return search_radius; }

private:
    const SileroVad *vad;
    int32_t frame_width;
    VadMaskerCfg cfg;
    int32_t pad_before_frames;
    int32_t pad_after_frames;
    int32_t max_gap_frames;
    int32_t search_radius;
};

}  // namespace tessaro::asr
