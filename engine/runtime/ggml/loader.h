#pragma once

// Reads a GGUF model file's metadata and tensor table through ggml's reader
// without loading tensor data, and hands out one tensor's bytes at a time
// through a reusable buffer.
//
// A key stored with a type other than the one a getter asks for is a model
// error (std::runtime_error naming the key and both types), never an abort.

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <ggml.h>

struct gguf_context;

namespace ggml_runtime {

class GGUFLoader {
public:
    struct TensorInfo {
        int64_t offset = 0;  // absolute position of the data in the file
        ggml_type type = GGML_TYPE_F32;
        size_t bytes = 0;  // stored size of the data
    };

    explicit GGUFLoader(const std::string& path);
    ~GGUFLoader();

    GGUFLoader(const GGUFLoader&) = delete;
    GGUFLoader& operator=(const GGUFLoader&) = delete;

    const std::string& path() const { return path_; }
    int64_t file_size() const { return file_size_; }

    bool has_key(const std::string& key) const;
    uint32_t get_u32(const std::string& key, uint32_t default_value) const;
    int32_t get_i32(const std::string& key, int32_t default_value) const;
    float get_f32(const std::string& key, float default_value) const;
    bool get_bool(const std::string& key, bool default_value) const;
    std::string get_string(const std::string& key, const std::string& default_value) const;
    std::vector<std::string> get_string_array(const std::string& key) const;
    // A size or count for model assembly, stored as UINT32: the default when
    // absent; a stored value outside [min_value, max_value] is refused with
    // std::runtime_error naming the key, so later arithmetic never sees it.
    int32_t get_count(const std::string& key, int32_t default_value, int32_t min_value = 1,
                      int32_t max_value = INT32_MAX) const;
    // The largest count a model may take part in `factor` x count + `extra`
    // with (the max_value of get_count for such a count): the sizes it
    // derives then stay within int32_t, checked as the count is read and
    // before any arithmetic on it.
    static constexpr int32_t count_limit(int64_t factor, int64_t extra = 0) {
        return static_cast<int32_t>(std::max<int64_t>((INT32_MAX - extra) / factor, 0));
    }
    // Refuses with std::runtime_error, naming the key, the value, why and the
    // file, a stored value the model's arithmetic cannot survive.
    [[noreturn]] void refuse_value(const std::string& key, int64_t value, const std::string& why) const;
    std::vector<int32_t> get_i32_array(const std::string& key) const;

    bool has_tensor(const std::string& name) const;
    int tensor_n_dims(const std::string& name) const;
    // ne0..ne3 as stored in the file (trailing 1s); all 0 when absent. Lets
    // model code check a weight's stored shape against its metadata.
    std::array<int64_t, 4> tensor_shape(const std::string& name) const;
    ggml_type tensor_type(const std::string& name) const;
    // The stored type of a weight whose type in memory follows the file:
    // f32, f16, bf16 or q8_0, the types the engine's products take; any
    // other (an integer type, say) is refused with std::runtime_error.
    ggml_type weight_type(const std::string& name) const;
    // Refuses, naming the tensor, both shapes and the file, a stored tensor
    // that cannot become `needed` (same name): a type weight_type refuses or
    // a shape that differs once dimensions of size 1 are left out. Which
    // weight type may load into which is load_weight's to say.
    void check_tensor(const ggml_tensor& needed) const;
    // The same for a shape `ne` (trailing 1s): lets a model test the tensors
    // its settings are read against before it builds anything from them.
    void check_tensor(const std::string& name, const std::array<int64_t, 4>& ne) const;
    // A count of repeated parts is bounded by the parts the file holds:
    // `tensor_of(i)` must be a tensor of the file for every i below `count`,
    // else std::runtime_error names the key, the count and the first missing
    // tensor. Stops there, so a count of 2^31 costs what the file holds.
    void require_tensors(const std::string& key, int64_t count,
                         const std::function<std::string(int64_t)>& tensor_of) const;
    // Reads the first `n_bytes` of a tensor's data; more than the tensor
    // holds is refused.
    const uint8_t* read_tensor(const std::string& name, size_t n_bytes);
    void close_file();

    // Every tensor name in file order (first occurrence of a repeated name).
    std::vector<std::string> tensor_names() const;

private:
    int64_t find_typed_key(const std::string& key, int expected_type) const;
    void check_tensor(const std::string& name, const int64_t* needed_ne, int needed_dims) const;
    void open_file();

    std::string path_;
    gguf_context* gguf_ = nullptr;
    FILE* file_ = nullptr;
    int64_t file_size_ = 0;
    std::map<std::string, TensorInfo> tensors_;
    std::vector<std::string> tensor_order_;
    std::map<std::string, int> n_dims_;
    std::map<std::string, std::array<int64_t, 4>> shapes_;
    std::vector<uint8_t> buffer_;
};

}  // namespace ggml_runtime
