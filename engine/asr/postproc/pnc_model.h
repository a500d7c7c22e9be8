#pragma once

// The punctuation and capitalisation classifier: a BERT encoder with two
// token-classification heads, loaded from a GGUF file with "pnc.*"
// metadata. For one framed sequence of WordPiece ids it answers one
// punctuation and one capitalisation label id per position; sequences of
// concurrent callers of similar length share one graph run.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/batching.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/session.h"

namespace tessaro::asr::pnc {

struct PncConfig {
    int32_t hidden_size = 768;
    int32_t n_layers = 12;
    int32_t n_heads = 12;
    int32_t intermediate_size = 3072;
    int32_t max_position_embeddings = 512;
    int32_t max_seq_length = 128;
    int32_t type_vocab_size = 2;
    int32_t cls_id = 101;
    int32_t sep_id = 102;
    int32_t pad_id = 0;
    int32_t unk_id = 100;
    std::vector<std::string> punct_labels;
    std::vector<std::string> capit_labels;
    std::vector<std::string> vocab;
};

// Every "pnc.*" key with its default. Metadata the graph cannot run (a width
// not divisible by the heads, sequences longer than the position table,
// special ids outside the vocabulary, empty label lists or vocabulary, no
// token types) is refused with std::runtime_error naming the key and file.
PncConfig read_pnc_config(const ggml_runtime::GGUFLoader& loader);

class PncBertModule;

class PncModel {
public:
    struct PncBatcher {
        struct Result {
            std::vector<int> punct;
            std::vector<int> capit;
        };
        using Batcher = MicroBatcher<int, std::vector<int>, Result, std::equal_to<int>>;

        PncModel* model = nullptr;
        std::unique_ptr<Batcher> batcher;
    };

    PncModel(ggml_runtime::BackendManager& backend, const std::string& path, const BatchingConfig& batching);
    ~PncModel();

    PncModel(const PncModel&) = delete;
    PncModel& operator=(const PncModel&) = delete;

    // `ids` is one framed sequence (cls first, sep last); both outputs get
    // exactly n label ids. Blocks until the batch carrying it has run.
    void infer(const int32_t* ids, size_t n, std::vector<int>& punct, std::vector<int>& capit);
    BatchMetrics batch_metrics() const;

    const PncConfig& config() const { return config_; }
    ggml_runtime::Session& session() { return *session_; }

private:
    std::vector<PncBatcher::Result> run_batch(const int& key, std::vector<std::vector<int>>&& requests);

    ggml_runtime::BackendManager* backend_;
    std::unique_ptr<ggml_runtime::GGUFLoader> loader_;
    std::unique_ptr<PncBertModule> module_;
    std::unique_ptr<ggml_runtime::Session> session_;
    PncConfig config_;
    PncBatcher batcher_;
};

}  // namespace tessaro::asr::pnc
