#pragma once

// The Sortformer speaker diarization network: a FastConformer encoder, a
// post-layer-norm transformer and a sigmoid head giving one probability per
// speaker channel and frame. One model serves every diarization stream;
// chunk runs of streams with equal mel lengths are grouped into one graph
// run by its batcher.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/batching.h"
#include "asr/diarization/speaker_cache.h"
#include "asr/encoder/encoder_config.h"
#include "asr/encoder/fastconformer.h"
#include "asr/encoder/transformer.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/modules.h"
#include "runtime/ggml/session.h"

namespace tessaro::asr {

struct SortformerModelConfig {
    EncoderConfig encoder;
    TransformerConfig transformer;
    int32_t num_speakers = 4;
    DiarScoringConfig scoring;
    int32_t sample_rate = 16000;
    float window_size = 0.025f;
    float window_stride = 0.01f;
    int32_t n_fft = 512;
    int32_t features = 128;
    float preemph = 0.97f;
    float log_zero_guard = 5.9604645e-8f;

    double seconds_per_frame() const;
    int32_t hop() const;
};

// Every "sortformer.*" key with its default. Metadata the graph cannot run
// (zero sizes, widths not divisible by their heads, a pre-norm transformer)
// is refused with std::runtime_error naming the key and the file.
SortformerModelConfig read_sortformer_config(const ggml_runtime::GGUFLoader& loader);

class SortformerGraph : public ggml_runtime::Module {
public:
    explicit SortformerGraph(const SortformerModelConfig& config);
    ~SortformerGraph() override;

    void define_tensors(ggml_runtime::Session* session) override;
    // Inputs by name: "input.mel" [features, T_mel, 1, B], optional
    // "input.state" [d_model, S, B], and with padded states
    // "input.attention_mask" [T, 1, 1, B] and "input.valid_mask" [1, T, B].
    // Outputs: 0 probabilities [n_spk, S + T_chunk, B], 1 the subsampled
    // chunk [d_model, T_chunk, B].
    ggml_runtime::TensorBag build_graph(ggml_runtime::Session* session, ggml_runtime::TensorBag inputs,
                                        ggml_runtime::TensorContainer* graph) override;
    void set_data(ggml_runtime::Session* session) override;

    SortformerModelConfig config;
    std::unique_ptr<FastConformerEncoder> encoder;
    std::unique_ptr<ggml_runtime::Linear> encoder_proj;
    std::unique_ptr<TransformerEncoderModule> transformer;
    std::unique_ptr<ggml_runtime::Linear> first_hidden_to_hidden;
    std::unique_ptr<ggml_runtime::Linear> single_hidden_to_spks;
};

class SortformerModel {
public:
    struct Request {
        std::vector<float> mel;  // frame-major, `features` per frame
        std::vector<float> cache;
        std::vector<float> fifo;
        int cache_frames = 0;
        int fifo_frames = 0;
    };
    struct ChunkOutput {
        std::vector<float> probs;  // cache, FIFO, then chunk frames
        int frames = 0;
        std::vector<float> chunk_embeddings;
        int chunk_frames = 0;
    };
    // Key: the chunk's mel frame count.
    using SortformerBatcher = MicroBatcher<int, Request, ChunkOutput>;

    SortformerModel(ggml_runtime::BackendManager& backend, const std::string& path, const BatchingConfig& batching);
    ~SortformerModel();

    SortformerModel(const SortformerModel&) = delete;
    SortformerModel& operator=(const SortformerModel&) = delete;

    // One chunk of mel frames with the stream's cache and FIFO embeddings
    // (counts of 0 read nothing); blocks until its batch has run.
    ChunkOutput run_chunk(const float* mel, int mel_frames, const float* cache, int cache_frames, const float* fifo,
                          int fifo_frames);
    int64_t subsampled_len(int64_t mel_frames) const;
    BatchMetrics batch_metrics() const;

    const SortformerModelConfig& config() const { return config_; }
    const std::vector<float>& filterbank() const { return filterbank_; }
    ggml_runtime::Session& session() { return *session_; }

    // The batch callback: one graph run over requests of one mel length.
    std::vector<ChunkOutput> execute(int mel_frames, std::vector<Request>&& requests);

private:
    SortformerModelConfig config_;
    std::vector<float> filterbank_;
    std::unique_ptr<ggml_runtime::GGUFLoader> loader_;
    std::unique_ptr<SortformerGraph> graph_;
    std::unique_ptr<ggml_runtime::Session> session_;
    std::unique_ptr<SortformerBatcher> batcher_;
};

}  // namespace tessaro::asr
