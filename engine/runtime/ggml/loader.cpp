#include "runtime/ggml/loader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <gguf.h>

#include "runtime/ggml/logging.h"
#include "runtime/ggml/memory.h"

namespace ggml_runtime {

namespace {

const char* type_name(int type) {
    if (type < 0 || type >= GGUF_TYPE_COUNT) {
        return "unknown";
    }
    return gguf_type_name(static_cast<gguf_type>(type));
}

// Bytes of one stored value of a fixed-width GGUF type; 0 for the others.
uint64_t value_width(uint32_t type) {
    switch (type) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_BOOL: return 1;
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16: return 2;
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_FLOAT32: return 4;
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
    case GGUF_TYPE_FLOAT64: return 8;
    default: return 0;
    }
}

// Reads a GGUF file's header and tensor table without ggml and checks what
// ggml's own reader trusts: element counts ggml_new_tensor would assert on,
// and tensor data lying past the end of the file, which would size the read
// buffer from a number a 100-byte file can make as large as it likes.
// Returns the reason the file is refused, or an empty string.
class HeaderCheck {
public:
    explicit HeaderCheck(FILE* file, int64_t size) : file_(file), size_(size) {}

    // What the tables read so far take: their tensor count and bytes.
    int64_t tensor_count() const { return n_tensors_; }
    int64_t table_bytes() const { return position_; }

    std::string run() {
        char magic[4];
        if (!bytes(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return "not a GGUF file";
        uint32_t version = 0;
        int64_t n_tensors = 0;
        int64_t n_kv = 0;
        if (!value(version) || !value(n_tensors) || !value(n_kv)) return "header cut short";
        // Versions ggml does not read are left for ggml to refuse with its own reason.
        if (version != 2 && version != 3) return {};
        // Every entry takes at least eight bytes, so a count beyond the file is a lie.
        if (n_tensors < 0 || n_kv < 0 || n_tensors > size_ / 8 || n_kv > size_ / 8) return "entry counts exceed the file";
        n_tensors_ = n_tensors;
        uint64_t alignment = GGUF_DEFAULT_ALIGNMENT;
        for (int64_t i = 0; i < n_kv; ++i) {
            std::string key;
            uint32_t type = 0;
            if (!string(key, 64) || !value(type)) return "key-value table unreadable";
            if (key == GGUF_KEY_GENERAL_ALIGNMENT && type == GGUF_TYPE_UINT32) {
                uint32_t stored = 0;
                if (!value(stored)) return "key-value table unreadable";
                alignment = stored;
                continue;
            }
            if (type == GGUF_TYPE_ARRAY) {
                uint32_t element = 0;
                uint64_t count = 0;
                if (!value(element) || !value(count)) return "key-value table unreadable";
                if (!skip_values(element, count)) return "key-value table unreadable";
            } else if (!skip_values(type, 1)) {
                return "key-value table unreadable";
            }
        }
        if (alignment == 0 || (alignment & (alignment - 1)) != 0) return {};  // ggml names this one

        struct Extent {
            std::string name;
            uint64_t offset;
            uint64_t bytes;
        };
        std::vector<Extent> extents;
        for (int64_t i = 0; i < n_tensors; ++i) {
            std::string name;
            uint32_t n_dims = 0;
            if (!string(name, GGML_MAX_NAME) || !value(n_dims)) return "tensor table cut short";
            if (n_dims > GGML_MAX_DIMS) return "tensor '" + name + "' has more than 4 dimensions";
            int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
            for (uint32_t d = 0; d < n_dims; ++d) {
                if (!value(ne[d])) return "tensor table cut short";
                if (ne[d] < 0) return "tensor '" + name + "' has a negative dimension";
            }
            // The test ggml_new_tensor asserts, strict inequality included.
            int64_t elements = ne[0];
            for (int d = 1; d < GGML_MAX_DIMS; ++d) {
                if (ne[d] > 1) {
                    if (INT64_MAX / ne[d] <= elements) return "tensor '" + name + "' has too many elements";
                    elements *= ne[d];
                }
            }
            int32_t type = 0;
            uint64_t offset = 0;
            if (!value(type) || !value(offset)) return "tensor table cut short";
            if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) == 0) {
                return {};  // ggml names an unknown type itself
            }
            const auto ggml = static_cast<ggml_type>(type);
            const int64_t block = ggml_blck_size(ggml);
            if (ne[0] % block != 0) return {};  // and a row that is not whole blocks
            uint64_t bytes = static_cast<uint64_t>(ne[0] / block);
            if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(ggml_type_size(ggml)), &bytes)) {
                return "tensor '" + name + "' is larger than the file";
            }
            for (int d = 1; d < GGML_MAX_DIMS; ++d) {
                if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(ne[d]), &bytes)) {
                    return "tensor '" + name + "' is larger than the file";
                }
            }
            extents.push_back({std::move(name), offset, bytes});
        }
        const uint64_t table_end = static_cast<uint64_t>(position_);
        const uint64_t data_start = (table_end + alignment - 1) / alignment * alignment;
        for (const auto& extent : extents) {
            uint64_t end = 0;
            if (__builtin_add_overflow(data_start, extent.offset, &end) ||
                __builtin_add_overflow(end, extent.bytes, &end) || end > static_cast<uint64_t>(size_)) {
                return "tensor '" + extent.name + "' lies past the end of the file";
            }
        }
        return {};
    }

private:
    bool bytes(void* out, size_t n) {
        if (static_cast<uint64_t>(size_ - position_) < n || std::fread(out, 1, n, file_) != n) return false;
        position_ += static_cast<int64_t>(n);
        return true;
    }

    template <class T>
    bool value(T& out) {
        return bytes(&out, sizeof out);
    }

    bool skip(uint64_t n) {
        if (static_cast<uint64_t>(size_ - position_) < n) return false;
        position_ += static_cast<int64_t>(n);
        return std::fseek(file_, static_cast<long>(position_), SEEK_SET) == 0;
    }

    // A string is read when it is at most `keep` bytes long, else skipped.
    bool string(std::string& out, size_t keep) {
        uint64_t length = 0;
        if (!value(length)) return false;
        if (length > keep) return skip(length);
        out.resize(length);
        return bytes(out.data(), length);
    }

    bool skip_values(uint32_t type, uint64_t count) {
        if (type == GGUF_TYPE_STRING) {
            for (uint64_t i = 0; i < count; ++i) {
                uint64_t length = 0;
                if (!value(length) || !skip(length)) return false;
            }
            return true;
        }
        const uint64_t width = value_width(type);
        uint64_t total = 0;
        return width != 0 && !__builtin_mul_overflow(width, count, &total) && skip(total);
    }

    FILE* file_;
    int64_t size_;
    int64_t n_tensors_ = 0;
    int64_t position_ = 0;
};

// Failure: the reason, logged, and the loader's "Failed to load GGML file"
// error; a file that cannot be opened is left for ggml's reader to refuse.
// ggml's reader makes the tensor table's context with an unchecked
// ggml_init and reports any other allocation it is refused as a file it
// cannot read: as much as it will keep (the context, and the keys, values
// and names in containers of their own, well within four times their bytes
// in the file) is asked for first.
void check_header(const std::string& path) {
    FILE* file = ggml_fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return;
    }
    std::string reason;
    size_t tables = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long size = std::ftell(file);
        if (size >= 0 && std::fseek(file, 0, SEEK_SET) == 0) {
            HeaderCheck check(file, size);
            reason = check.run();
            tables = static_cast<size_t>(check.tensor_count() + 1) * ggml_tensor_overhead() +
                     4 * static_cast<size_t>(check.table_bytes());
        }
    }
    std::fclose(file);
    if (!reason.empty()) {
        log_message(kLogError, __FILE__, __LINE__, "GGUFLoader", "%s: %s\n", reason.c_str(), path.c_str());
        throw std::runtime_error("Failed to load GGML file: " + path);
    }
    require_free(tables, "the tables of " + path);
}

}  // namespace

GGUFLoader::GGUFLoader(const std::string& path) : path_(path) {
    // ggml's reader asserts on some crafted shapes and trusts declared
    // offsets; nothing reaches it that would abort or size a buffer past the file.
    check_header(path);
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
            info.bytes = gguf_get_tensor_size(gguf_, i);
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

void GGUFLoader::refuse_value(const std::string& key, int64_t value, const std::string& why) const {
    throw std::runtime_error("Model metadata " + key + " = " + std::to_string(value) + " " + why + ": " + path_);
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

ggml_type GGUFLoader::weight_type(const std::string& name) const {
    const ggml_type type = tensor_type(name);
    switch (type) {
    case GGML_TYPE_F32:
    case GGML_TYPE_F16:
    case GGML_TYPE_BF16:
    case GGML_TYPE_Q8_0: return type;
    default:
        throw std::runtime_error("Model tensor " + name + " is stored as " + ggml_type_name(type) +
                                 "; weights are f32, f16, bf16 or q8_0: " + path_);
    }
}

void GGUFLoader::check_tensor(const ggml_tensor& needed) const {
    check_tensor(ggml_get_name(&needed), needed.ne, ggml_n_dims(&needed));
}

void GGUFLoader::check_tensor(const std::string& name, const std::array<int64_t, 4>& ne) const {
    int dims = 4;
    while (dims > 1 && ne[static_cast<size_t>(dims) - 1] == 1) --dims;
    check_tensor(name, ne.data(), dims);
}

void GGUFLoader::check_tensor(const std::string& name, const int64_t* needed_ne, int needed_dims) const {
    const ggml_type stored = weight_type(name);
    const std::array<int64_t, 4> shape = tensor_shape(name);
    auto squeezed = [](const int64_t* ne) {
        std::vector<int64_t> kept;
        for (int d = 0; d < GGML_MAX_DIMS; ++d) {
            if (ne[d] != 1) kept.push_back(ne[d]);
        }
        return kept;
    };
    auto text = [](const int64_t* ne, int n_dims) {
        std::string out = "[";
        for (int d = 0; d < n_dims; ++d) out += (d > 0 ? ", " : "") + std::to_string(ne[d]);
        return out + "]";
    };
    if (squeezed(shape.data()) == squeezed(needed_ne)) {
        return;
    }
    const auto dims = n_dims_.find(name);
    throw std::runtime_error("Model tensor " + name + " is " + ggml_type_name(stored) + " " +
                             text(shape.data(), dims == n_dims_.end() ? 4 : dims->second) +
                             " in the file; the model needs " + text(needed_ne, needed_dims) + ": " + path_);
}

void GGUFLoader::require_tensors(const std::string& key, int64_t count,
                                 const std::function<std::string(int64_t)>& tensor_of) const {
    for (int64_t i = 0; i < count; ++i) {
        const std::string name = tensor_of(i);
        if (!has_tensor(name)) {
            throw std::runtime_error("Model metadata " + key + " = " + std::to_string(count) + " asks for tensor " +
                                     name + ", which the file does not hold: " + path_);
        }
    }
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
    if (n_bytes > it->second.bytes) {
        throw std::runtime_error("Tensor data out of range: " + name);
    }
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
