#pragma once

// Models the benchmarks generate once (random weights) into the build tree,
// among them the 0.6-billion-parameter FastConformer the encoder benchmarks
// share.

#include <cstdio>
#include <filesystem>
#include <string>

#include "asr/encoder/encoder_config.h"
#include "models/gguf_builder.h"
#include "models/model_kinds.h"

namespace bench {

inline tessaro::asr::EncoderConfig fastconformer_config() {
    tessaro::asr::EncoderConfig c;
    c.d_model = 1024;
    c.n_layers = 24;
    c.n_heads = 8;
    c.d_ff = 4096;
    c.conv_kernel_size = 9;
    c.subsampling_factor = 8;
    c.subsampling_conv_channels = 256;
    c.feat_in = 128;
    return c;
}

// Writes a generated model of `kind` to `path` once; a later run reuses the
// file. The model is written aside and renamed, so an interrupted run leaves
// no half-written file under the name.
inline std::string ensure_generated(const std::filesystem::path& path, const std::string& kind,
                                    const tessaro::testmodels::KindOptions& options, uint64_t seed = 1) {
    if (std::filesystem::exists(path)) return path.string();
    std::filesystem::create_directories(path.parent_path());
    std::fprintf(stderr, "generating %s ...\n", path.c_str());
    const std::filesystem::path partial = path.string() + ".partial";
    {
        tessaro::testmodels::GgufBuilder builder(seed);
        tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind(kind), options, builder);
        builder.write(partial.string());
    }
    std::filesystem::rename(partial, path);
    return path.string();
}

// The 0.6-billion-parameter cache-aware FastConformer transducer the
// recogniser benchmarks share (24 layers of 1024, 8 heads, feed-forward 4096,
// kernel 9, subsampling 8, prediction network 2 x 640, joint 640, 1025
// classes, at most 3 symbols per frame), written once per weight type.
inline std::string ensure_transducer_0_6b(const std::filesystem::path& dir, ggml_type type) {
    tessaro::testmodels::KindOptions options;
    options.matrix_type = type;
    options.scale = 0.03f;
    options.dims = {{"d_model", 1024}, {"n_layers", 24},   {"n_heads", 8},        {"d_ff", 4096},
                    {"conv_kernel", 9}, {"subsampling", 8}, {"sub_channels", 256}, {"features", 128},
                    {"pos_emb_max_len", 256}, {"vocab", 1024}, {"pred_embed", 640}, {"pred_hidden", 640},
                    {"pred_layers", 2}, {"joint_dim", 640}, {"max_symbols", 3}};
    const std::string suffix = type == GGML_TYPE_Q8_0 ? "q8_0" : "f16";
    return ensure_generated(dir / ("cache-aware-transducer-0.6b-" + suffix + ".gguf"), "cache-aware", options, 5);
}

// Writes the model once; a later run reuses the file.
inline std::string ensure_fastconformer(const std::filesystem::path& dir, const tessaro::asr::EncoderConfig& c,
                                        bool causal, ggml_type type) {
    const std::string suffix = type == GGML_TYPE_Q8_0 ? "-q8_0.gguf" : "-f16.gguf";
    const std::filesystem::path path = dir / ((causal ? "fastconformer-0.6b-causal" : "fastconformer-0.6b") + suffix);
    tessaro::testmodels::KindOptions options;
    options.matrix_type = type;
    options.scale = 0.03f;
    options.dims = {{"d_model", c.d_model},  {"n_layers", c.n_layers},        {"n_heads", c.n_heads},
                    {"d_ff", c.d_ff},        {"kernel", c.conv_kernel_size},   {"factor", c.subsampling_factor},
                    {"channels", c.subsampling_conv_channels}, {"feat_in", c.feat_in}, {"pos_max_len", c.pos_emb_max_len},
                    {"causal", causal ? 1 : 0}};
    return ensure_generated(path, "fastconformer", options);
}

}  // namespace bench
