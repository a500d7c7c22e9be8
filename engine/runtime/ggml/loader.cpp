#include "runtime/ggml/loader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <gguf.h>

#include "runtime/ggml/logging.h"

namespace ggml_runtime {

namespace {

const char* type_name(int type) {
    if (type < 0 || type >= GGUF_TYPE_COUNT) {
        return "unknown";
    }
    return gguf_type_name(static_cast<gguf_type>(type));
}

}  // namespace

GGUFLoader::GGUFLoader(const std::string& path) : path_(path) {
    ggml_context* meta = nullptr;
    gguf_init_params params{true, &meta};
    gguf_ = gguf_init_from_file(path.c_str(), params);
    if (gguf_ == nullptr) {
        throw std::runtime_error("Failed to load GGML file: " + path);
    }
    try {
        for (ggml_tensor* t = ggml_get_first_tensor(meta); t != nullptr; t = ggml_get_next_tensor(meta, t)) {
            n_dims_.emplace(ggml_get_name(t), ggml_n_dims(t));
            shapes_.emplace(ggml_get_name(t), std::array<int64_t, 4>{t->ne[0], t->ne[1], t->ne[2], t->ne[3]});
        }
        ggml_free(meta);
        meta = nullptr;

        open_file();
        log_message(kLogInfo, __FILE__, __LINE__, "GGUFLoader", "GGUF file size: %ld\n", static_cast<long>(file_size_));
        const int64_t n_tensors = gguf_get_n_tensors(gguf_);
        log_message(kLogInfo, __FILE__, __LINE__, "GGUFLoader", "GGUF has %d tensors\n", static_cast<int>(n_tensors));

        const int64_t data_offset = static_cast<int64_t>(gguf_get_data_offset(gguf_));
        int64_t previous = 0;
        int64_t largest_gap = 0;
        for (int64_t i = 0; i < n_tensors; ++i) {
            const std::string name = gguf_get_tensor_name(gguf_, i);
            TensorInfo info;
            info.type = gguf_get_tensor_type(gguf_, i);
            info.offset = data_offset + static_cast<int64_t>(gguf_get_tensor_offset(gguf_, i));
            if (tensors_.emplace(name, info).second) {
                tensor_order_.push_back(name);
            }
            if (previous != 0 && previous < info.offset) {
                largest_gap = std::max(largest_gap, info.offset - previous);
            }
            previous = info.offset;
        }
        if (previous < file_size_) {
            largest_gap = std::max(largest_gap, file_size_ - previous);
        }
        const size_t gap_mib = static_cast<size_t>(largest_gap) >> 20;
        log_message(kLogInfo, __FILE__, __LINE__, "GGUFLoader", "Max tensor size: %zu MB\n", gap_mib);
        buffer_.resize((gap_mib + 1) << 20);
    } catch (...) {
        if (meta != nullptr) {
            ggml_free(meta);
        }
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        gguf_free(gguf_);
        throw;
    }
}

GGUFLoader::~GGUFLoader() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
    gguf_free(gguf_);
}

void GGUFLoader::open_file() {
    file_ = ggml_fopen(path_.c_str(), "rb");
    if (file_ == nullptr) {
        throw std::runtime_error(string_format("failed to open %s: %s", path_.c_str(), std::strerror(errno)));
    }
    auto fail = [this](const char* format) {
        const std::string text = string_format(format, std::strerror(errno));
        std::fclose(file_);
        file_ = nullptr;
        throw std::runtime_error(text);
    };
    if (std::fseek(file_, 0, SEEK_END) != 0) {
        fail("seek error: %s");
    }
    const long size = std::ftell(file_);
    if (size == -1) {
        fail("ftell error: %s");
    }
    if (std::fseek(file_, 0, SEEK_SET) != 0) {
        fail("seek error: %s");
    }
    file_size_ = size;
}

bool GGUFLoader::has_key(const std::string& key) const { return gguf_find_key(gguf_, key.c_str()) >= 0; }

// The typed getters of ggml assert on a type mismatch; a model file is outside
// input, so the type is checked here first.
int64_t GGUFLoader::find_typed_key(const std::string& key, int expected_type) const {
    const int64_t id = gguf_find_key(gguf_, key.c_str());
    if (id < 0) {
        return -1;
    }
    const int stored = gguf_get_kv_type(gguf_, id);
    if (stored != expected_type) {
        throw std::runtime_error("GGUF key '" + key + "' has type " + type_name(stored) + ", expected " +
                                 type_name(expected_type) + ": " + path_);
    }
    return id;
}

uint32_t GGUFLoader::get_u32(const std::string& key, uint32_t default_value) const {
    const int64_t id = find_typed_key(key, GGUF_TYPE_UINT32);
    return id < 0 ? default_value : gguf_get_val_u32(gguf_, id);
}

int32_t GGUFLoader::get_i32(const std::string& key, int32_t default_value) const {
    const int64_t id = find_typed_key(key, GGUF_TYPE_INT32);
    return id < 0 ? default_value : gguf_get_val_i32(gguf_, id);
}

float GGUFLoader::get_f32(const std::string& key, float default_value) const {
    const int64_t id = find_typed_key(key, GGUF_TYPE_FLOAT32);
    return id < 0 ? default_value : gguf_get_val_f32(gguf_, id);
}

bool GGUFLoader::get_bool(const std::string& key, bool default_value) const {
    const int64_t id = find_typed_key(key, GGUF_TYPE_BOOL);
    return id < 0 ? default_value : gguf_get_val_bool(gguf_, id);
}

std::string GGUFLoader::get_string(const std::string& key, const std::string& default_value) const {
    const int64_t id = find_typed_key(key, GGUF_TYPE_STRING);
    return id < 0 ? default_value : std::string(gguf_get_val_str(gguf_, id));
}

int32_t GGUFLoader::get_count(const std::string& key, int32_t default_value, int32_t min_value,
                              int32_t max_value) const {
    const int64_t id = find_typed_key(key, GGUF_TYPE_UINT32);
    if (id < 0) {
        return default_value;
    }
    const uint32_t value = gguf_get_val_u32(gguf_, id);
    if (value < static_cast<uint32_t>(std::max(min_value, 0)) || value > static_cast<uint32_t>(max_value)) {
        throw std::runtime_error("Model metadata " + key + " = " + std::to_string(value) + " is outside [" +
                                 std::to_string(min_value) + ", " + std::to_string(max_value) + "]: " + path_);
    }
    return static_cast<int32_t>(value);
}

std::vector<std::string> GGUFLoader::get_string_array(const std::string& key) const {
    std::vector<std::string> values;
    const int64_t id = gguf_find_key(gguf_, key.c_str());
    if (id < 0 || gguf_get_kv_type(gguf_, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf_, id) != GGUF_TYPE_STRING) {
        return values;
    }
    const size_t n = gguf_get_arr_n(gguf_, id);
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        values.emplace_back(gguf_get_arr_str(gguf_, id, i));
    }
    return values;
}

std::vector<int32_t> GGUFLoader::get_i32_array(const std::string& key) const {
    std::vector<int32_t> values;
    const int64_t id = gguf_find_key(gguf_, key.c_str());
    if (id < 0 || gguf_get_kv_type(gguf_, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf_, id) != GGUF_TYPE_INT32) {
        return values;
    }
    const size_t n = gguf_get_arr_n(gguf_, id);
    values.resize(n);
    if (n > 0) {
        std::memcpy(values.data(), gguf_get_arr_data(gguf_, id), n * sizeof(int32_t));
    }
    return values;
}

bool GGUFLoader::has_tensor(const std::string& name) const { return tensors_.contains(name); }

int GGUFLoader::tensor_n_dims(const std::string& name) const {
    auto it = n_dims_.find(name);
    return it == n_dims_.end() ? 0 : it->second;
}

std::array<int64_t, 4> GGUFLoader::tensor_shape(const std::string& name) const {
    auto it = shapes_.find(name);
    return it == shapes_.end() ? std::array<int64_t, 4>{0, 0, 0, 0} : it->second;
}

ggml_type GGUFLoader::tensor_type(const std::string& name) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) {
        throw std::runtime_error("Tensor not found: " + name);
    }
    return it->second.type;
}

std::vector<std::string> GGUFLoader::tensor_names() const { return tensor_order_; }

const uint8_t* GGUFLoader::read_tensor(const std::string& name, size_t n_bytes) {
    if (file_ == nullptr) {
        open_file();
    }
    auto it = tensors_.find(name);
    if (it == tensors_.end()) {
        throw std::runtime_error("Tensor not found: " + name);
    }
    const int64_t offset = it->second.offset;
    if (offset < 0 || n_bytes > static_cast<uint64_t>(file_size_) ||
        static_cast<uint64_t>(offset) + n_bytes > static_cast<uint64_t>(file_size_)) {
        throw std::runtime_error("Tensor data out of range: " + name);
    }
    if (buffer_.size() < n_bytes) {
        buffer_.resize(n_bytes);
    }
    if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) {
        throw std::runtime_error(string_format("seek error: %s", std::strerror(errno)));
    }
    if (n_bytes == 0) {
        return buffer_.data();
    }
    errno = 0;
    const size_t got = std::fread(buffer_.data(), 1, n_bytes, file_);
    if (got != n_bytes) {
        if (std::ferror(file_) != 0) {
            const std::string text = string_format("read error: %s", std::strerror(errno));
            std::clearerr(file_);
            throw std::runtime_error(text);
        }
        std::clearerr(file_);
        throw std::runtime_error("unexpectedly reached end of file");
    }
    return buffer_.data();
}

void GGUFLoader::close_file() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::vector<uint8_t>().swap(buffer_);
}

}  // namespace ggml_runtime
