#pragma once

// Runs the FastConformer encoder chunk by chunk for many live streams. Each
// stream holds one slot of a fixed arena of per-stream caches (attention
// keys and values and convolution context of every layer); the caches of all
// slots live in the persistent tensors of one session, and one graph run
// encodes a batch of chunks from different streams, gathering and writing
// back the rows of their slots.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "asr/batching.h"
#include "asr/encoder/encoder_config.h"
#include "asr/encoder/fastconformer.h"
#include "runtime/ggml/session.h"

namespace tessaro::asr {

class CacheAwareEncoder {
public:
    // A stream's handle on its cache slot; gives the slot back when destroyed.
    class State {
    public:
        State() = default;
        State(CacheAwareEncoder* owner, int slot, bool needs_zero);
        State(State&& other) noexcept;
        State& operator=(State&& other) noexcept;
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State();

        CacheAwareEncoder* owner = nullptr;
        int slot = -1;
        int ring_head = 0;
        bool needs_zero = false;

    private:
        void release() noexcept;
    };

    struct BatchKey {
        int frames = 0;
        int mask_len = 0;
        int tail_width = 0;
        bool device_out = false;
        bool operator==(const BatchKey&) const = default;
    };
    struct BatchRequest {
        int slot = -1;
        int ring_head = 0;
        bool needs_zero = false;
        std::vector<float> features;
        std::vector<float> mask;
        std::vector<float> tail;
    };
    struct BatchResult {
        std::vector<float> frames_out;
        ggml_runtime::DeviceTensor device;
        int frames = 0;
    };
    using EncoderBatcher = MicroBatcher<BatchKey, BatchRequest, BatchResult>;

    // The session's root: the precompute trigger builds the position
    // projections; every other input set runs the encoder, then the tail.
    class EncoderRoot : public ggml_runtime::Module {
    public:
        EncoderRoot(FastConformerEncoder* encoder, ggml_runtime::Module* tail);
        ~EncoderRoot() override = default;
        void define_tensors(Session* session) override;
        TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
        void set_data(Session* session) override;

        FastConformerEncoder* encoder;
        ggml_runtime::Module* tail;
    };

    CacheAwareEncoder(ggml_runtime::BackendManager& backend, ggml_runtime::GGUFLoader* loader, EncoderConfig cfg,
                      int feature_count, ggml_runtime::Module* tail, int output_width, BatchingConfig batching);
    ~CacheAwareEncoder();
    CacheAwareEncoder(const CacheAwareEncoder&) = delete;
    CacheAwareEncoder& operator=(const CacheAwareEncoder&) = delete;

    void set_right_ctx(int right_ctx);
    int chunk_frames();
    State make_state();
    void release_slot(int slot);
    void reset_state(State& state);
    void zero_slot(int slot);
    void zero_slots(std::vector<int> slots);
    // Encodes one chunk of one stream: features are frames x feature count,
    // frame-major; the mask holds mask_len additive values over the cached
    // and the chunk positions. out receives frames x output width values.
    void encode(State& state, const float* features, int frames, const float* mask, int mask_len,
                std::vector<float>& out, int& out_frames, const float* tail = nullptr, int tail_width = 0,
                ggml_runtime::DeviceTensor* device_out = nullptr);
    BatchMetrics batch_metrics() const;

    // The streaming configuration once the session exists.
    EncoderConfig config();
    // Whether the session packs its weight products (and so runs the CPU's
    // fused operations); read when the session is made, at the first encode.
    // Tests turn it off to run ggml's own operations.
    bool pack_products = true;
    Session* session() { return session_.get(); }
    // Runs one batch as the batcher would; for callers that batch themselves.
    std::vector<BatchResult> run_batch(const BatchKey& key, std::vector<BatchRequest>&& requests);

private:
    void ensure_session();

    ggml_runtime::BackendManager& backend_;
    ggml_runtime::GGUFLoader* loader_;
    int feature_count_;
    ggml_runtime::Module* tail_;
    int output_width_;
    BatchingConfig batching_;
    int slot_count_;
    std::mutex session_mutex_;
    EncoderConfig cfg_;
    std::unique_ptr<FastConformerEncoder> encoder_;
    std::unique_ptr<EncoderRoot> root_;
    std::unique_ptr<Session> session_;
    std::unique_ptr<EncoderBatcher> batcher_;
    std::mutex slot_mutex_;
    std::vector<bool> in_use_;
    std::vector<bool> needs_zero_;
    int right_ctx_override_ = -1;
};

}  // namespace tessaro::asr
