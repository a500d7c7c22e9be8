#pragma once

// Model kinds of the test-model generator. A kind names its dimensions (with
// defaults) and a builder that writes the metadata keys and tensors the
// engine reads for that kind of model. To add a kind: write
// kinds/<kind>.cpp with a `ModelKind make_<kind>_kind()` function, declare
// it below and list it in builtin_model_kinds() (model_kinds.cpp).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "models/gguf_builder.h"

namespace tessaro::testmodels {

enum class WeightMode {
    random,  // seeded uniform values
    oracle,  // each kind's chosen values with a known output (identity, constants, ...)
};

struct DimSpec {
    std::string name;
    int64_t default_value = 1;
    int64_t min_value = 1;
    std::string help;
};

struct KindOptions {
    std::map<std::string, int64_t> dims;  // overrides of the kind's defaults
    WeightMode weights = WeightMode::random;
    uint64_t seed = 1;
    float scale = 0.5f;
    ggml_type matrix_type = GGML_TYPE_F32;  // type of matrix weights stored in the file
};

// Given to a kind's builder: the output file, resolved dimensions and the
// weight policy.
class KindContext {
public:
    using Oracle = std::function<float(int64_t index, const std::vector<int64_t>& shape)>;

    KindContext(GgufBuilder& out, const KindOptions& options, std::map<std::string, int64_t> dims);

    GgufBuilder& out;
    const KindOptions& options;

    int64_t dim(const std::string& name) const;
    bool has_dim(const std::string& name) const { return dims_.contains(name); }
    // A weight that is random in random mode and `oracle` in oracle mode.
    const TensorRecord& weight(const std::string& name, ggml_type type, std::vector<int64_t> shape,
                               const Oracle& oracle);

    static Oracle constant(float value);
    // 1 on the diagonal of ne0 x ne1 (repeated over higher dimensions).
    static Oracle identity();

private:
    std::map<std::string, int64_t> dims_;
};

struct ModelKind {
    std::string name;
    std::string summary;
    std::vector<DimSpec> dims;
    std::function<void(KindContext&)> build;
};

ModelKind make_basic_kind();
ModelKind make_ctc_kind();
ModelKind make_rnnt_kind();
ModelKind make_tdt_kind();
ModelKind make_cache_aware_kind();
ModelKind make_sortformer_kind();
ModelKind make_punctuation_kind();
ModelKind make_vad_kind();
ModelKind make_fastconformer_kind();
ModelKind make_transformer_kind();
// The sinusoidal relative-position table of the fastconformer kind
// ([d_model, 2 max_len - 1], row r = position max_len - 1 - r).
std::vector<float> relative_position_table(int64_t d_model, int64_t max_len);

// Embeds a serialized SentencePiece model (Base64 in "asr.tokenizer.spm_model")
// and makes its pieces the vocabulary of a speech model written under
// `prefix`; the blank stays last, so the kind's "vocab" dimension must equal
// the piece count.
void embed_sentencepiece(GgufBuilder& out, const std::string& serialized_model, const std::vector<std::string>& pieces,
                         const std::string& prefix = "asr");
std::string base64_encode(const std::string& bytes);

const std::vector<ModelKind>& builtin_model_kinds();
const ModelKind* find_model_kind(const std::string& name);

// Resolves the dimensions (unknown names and values below a dimension's
// minimum are std::invalid_argument) and runs the kind's builder.
void build_model(const ModelKind& kind, const KindOptions& options, GgufBuilder& out);

}  // namespace tessaro::testmodels
