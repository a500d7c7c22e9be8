#pragma once

// The speech encoder of every model the engine runs: the subsampling front,
// the relative positional encoding and the conformer layers. Offline it
// encodes whole utterances in one graph; in cache-aware form it keeps
// per-layer key/value and convolution caches for `cache_slots` streams in
// the session's model tensors and encodes one chunk per stream of a batch,
// gathering and writing back the rows of their slots in the same graph.

#include <memory>
#include <string>
#include <vector>

#include "asr/encoder/conformer.h"
#include "asr/encoder/encoder_config.h"
#include "asr/encoder/rel_attention.h"
#include "asr/encoder/subsampling.h"

namespace tessaro::asr {

class FastConformerEncoder : public ggml_runtime::Module {
public:
    FastConformerEncoder(std::string name, EncoderConfig cfg);
    ~FastConformerEncoder() override;

    void define_tensors(Session* session) override;
    // Offline: entry 0 features [feat_in, T, 1, B] -> [d, T', B].
    // Streaming: entries features, mask [W + K, B], slot ids I32 [B, 2], ring
    // heads (unread) -> [d, K, B] followed by the cache write-backs.
    TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) override;
    void set_data(Session* session) override;

    TensorBag build_pre_encode(Session* session, TensorBag inputs, TensorContainer* graph);
    // Entry 0 frames [d, T, B]; optional additive key mask broadcastable to
    // [T, T, 1, B]; optional multiplicative mask of the convolution inputs.
    TensorBag build_graph_from_embeddings(Session* session, TensorBag inputs, TensorContainer* graph);
    // Copies that fill every layer's position projections (streaming only).
    TensorBag build_precompute_graph(Session* session, TensorContainer* graph);

    std::string kv_cache_name(int i) const;
    std::string conv_cache_name(int i) const;
    std::string pos_proj_name(int i) const;
    std::string k_cache_out_name(int i) const;
    std::string v_cache_out_name(int i) const;
    std::string conv_cache_out_name(int i) const;
    std::string attn_mask_name() const;
    // Rows of each precomputed position projection.
    int64_t pos_proj_rows() const;
    // What one stream's caches take in cache-aware form, in bytes: the
    // key/value and convolution caches define_tensors declares for each
    // slot.
    static double stream_cache_bytes(const EncoderConfig& cfg);

    const EncoderConfig& config() const { return cfg_; }

    std::string name;

private:
    ggml_tensor* offline_mask(ggml_context* ctx, int64_t T) const;

    EncoderConfig cfg_;

public:
    std::unique_ptr<SubSampling> pre_encode;
    std::unique_ptr<ggml_runtime::RelPositionalEncoding> pos_enc;
    std::unique_ptr<ggml_runtime::SequenceModule> sequence;        // offline
    std::vector<std::unique_ptr<ConformerLayer>> cached_layers;  // streaming
};

// Refuses, before anything is built from them, encoder settings the graphs
// cannot run or the file's tensors do not back (std::runtime_error naming
// the key under `keys`, e.g. "asr.encoder.", the value and the file): a
// subsampling factor that is not a power of two from 2 to 64, heads that do
// not split the width, more layers than the file holds, an input width or
// convolution channel count the subsampling's tensors contradict, a
// streaming window past the position table, and a position table that,
// without its tensor, would be larger than the whole file.
void validate_encoder_config(const EncoderConfig& cfg, const ggml_runtime::GGUFLoader& loader, const std::string& keys);

// Refuses encoder weights stored as tensor-planar Q8_0, which this build
// cannot run; installed as the encoder session's weight_load_hook.
ggml_runtime::Session::WeightLoadHook planar_q8_weight_load_hook();

}  // namespace tessaro::asr
