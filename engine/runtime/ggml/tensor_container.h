#pragma once

// Named ggml tensors, one metadata-only context per backend buffer type, and
// the backend buffers that finally hold them. A session keeps one container
// for a model's weights and one per cached graph.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "runtime/ggml/memory.h"

namespace ggml_runtime {

struct ggml_bf_tensor {
    ggml_tensor* tensor = nullptr;
    ggml_backend_buffer_type_t buft = nullptr;
};

struct TensorBag {
    std::vector<ggml_bf_tensor> tensors;

    void append(ggml_tensor* tensor, ggml_backend_buffer_type_t buft) { tensors.push_back({tensor, buft}); }
    void append(const ggml_bf_tensor& t) { tensors.push_back(t); }
    size_t size() const { return tensors.size(); }
    // An index past the end is a caller bug: ggml's assertion stops the process.
    const ggml_bf_tensor& at(size_t index) const {
        GGML_ASSERT(index < tensors.size());
        return tensors[index];
    }
    const ggml_bf_tensor& operator[](size_t index) const { return at(index); }
};

using BufferTypeList = std::vector<std::pair<ggml_backend_dev_t, ggml_backend_buffer_type_t>>;

class TensorContainer {
public:
    struct Config {
        size_t template_ctx_size = 0;
        size_t default_ctx_size = 0;
        std::map<ggml_backend_buffer_type_t, size_t> ctx_sizes;
        // false: allocate whole contexts; true: only named tensors without memory.
        bool named_only = false;
    };

    struct Usage {
        size_t template_bytes = 0;
        std::map<ggml_backend_buffer_type_t, size_t> used_bytes;
    };

    TensorContainer(BufferTypeList buft_list, Config config);
    ~TensorContainer();

    TensorContainer(const TensorContainer&) = delete;
    TensorContainer& operator=(const TensorContainer&) = delete;

    ggml_bf_tensor new_tensor_1d(const std::string& name, ggml_type type, int64_t ne0);
    ggml_bf_tensor new_tensor_2d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1);
    ggml_bf_tensor new_tensor_3d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2);
    ggml_bf_tensor new_tensor_4d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2,
                                 int64_t ne3);
    ggml_bf_tensor m_create_tensor(ggml_tensor* template_tensor, const std::string& name);

    std::pair<ggml_context*, ggml_backend_buffer_type_t> ctx_for_buft(ggml_backend_buffer_type_t buft);

    ggml_bf_tensor get_tensor(const std::string& name) const;
    bool has_tensor(const std::string& name) const;
    void cache_tensor(const std::string& name, ggml_tensor* tensor, ggml_backend_buffer_type_t buft);

    // Places the tensors in backend buffers; a buffer the backend cannot
    // have is an OutOfMemory.
    void allocate();
    ggml_context* template_ctx();
    void free_template_ctx();
    size_t allocated_bytes() const;
    Usage measure() const;
    void print_largest(size_t count) const;

    const BufferTypeList& buft_list() const { return buft_list_; }
    const std::map<std::string, ggml_bf_tensor>& named_tensors() const { return names_; }

private:
    Config config_;
    OwnedContext template_ctx_;
    BufferTypeList buft_list_;
    std::vector<OwnedContext> contexts_;
    std::map<ggml_backend_buffer_type_t, std::pair<ggml_context*, ggml_backend_buffer_type_t>> ctx_map_;
    std::vector<ggml_backend_buffer_t> buffers_;
    std::map<std::string, ggml_bf_tensor> names_;
};

// The context a graph makes its tensors for `buft` in.
inline ggml_context* ctx_of(TensorContainer* graph, ggml_backend_buffer_type_t buft) {
    return graph->ctx_for_buft(buft).first;
}

}  // namespace ggml_runtime
