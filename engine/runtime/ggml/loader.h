#pragma once

// Reads a GGUF model file's metadata and tensor table through ggml's reader
// without loading tensor data, and hands out one tensor's bytes at a time
// through a reusable buffer.
//
// A key stored with a type other than the one a getter asks for is a model
// error (std::runtime_error naming the key and both types), never an abort.

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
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
    };

    explicit GGUFLoader(const std::string& path);
    ~GGUFLoader();

    GGUFLoader(const GGUFLoader&) = delete;
    GGUFLoader& operator=(const GGUFLoader&) = delete;

    const std::string& path() const { return path_; }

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
    std::vector<int32_t> get_i32_array(const std::string& key) const;

    bool has_tensor(const std::string& name) const;
    int tensor_n_dims(const std::string& name) const;
    // ne0..ne3 as stored in the file (trailing 1s); all 0 when absent. Lets
    // model code check a weight's stored shape against its metadata.
    std::array<int64_t, 4> tensor_shape(const std::string& name) const;
    ggml_type tensor_type(const std::string& name) const;
    const uint8_t* read_tensor(const std::string& name, size_t n_bytes);
    void close_file();

    // Every tensor name in file order (first occurrence of a repeated name).
    std::vector<std::string> tensor_names() const;

private:
    int64_t find_typed_key(const std::string& key, int expected_type) const;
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
