#pragma once

// Every setting of the FastConformer encoder. The model loader fills it from
// the model file's metadata; the cache-aware encoder copies it and switches a
// few fields for streaming. Modules keep their own copies.

#include <cstdint>

namespace tessaro::asr {

enum class ConvNorm : int32_t { BatchNorm = 0, LayerNorm = 1 };
enum class ConvContext : int32_t { Symmetric = 0, Causal = 1 };
enum class CacheMode : int32_t { Disabled = 0, Enabled = 1 };

struct EncoderConfig {
    int32_t d_model = 1024;
    int32_t n_layers = 42;
    int32_t n_heads = 8;
    int32_t d_ff = 4096;
    int32_t conv_kernel_size = 9;
    int32_t subsampling_factor = 8;
    int32_t subsampling_conv_channels = 256;
    int32_t feat_in = 80;
    int32_t pos_emb_max_len = 5000;
    bool xscaling = true;
    bool use_bias = true;
    ConvNorm conv_norm = ConvNorm::BatchNorm;
    ConvContext conv_context = ConvContext::Symmetric;
    bool chunked_limited = false;
    bool cache_supported = false;
    CacheMode cache_mode = CacheMode::Disabled;
    int32_t train_left_ctx = 70;
    int32_t train_right_ctx = 13;
    int32_t chunk_size = 14;
    int32_t cache_slots = 1;
    int32_t pre_encode_drop = 2;
    int32_t offline_left_ctx = -1;
    int32_t offline_right_ctx = -1;
};

// Number of stride-2 stages of the front: log2 of the factor, truncated.
int32_t subsampling_stages(const EncoderConfig& cfg);
// Length of one axis (time or frequency) after the front's stages.
int64_t subsampled_length(const EncoderConfig& cfg, int64_t length);

}  // namespace tessaro::asr
