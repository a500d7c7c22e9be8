#pragma once

// Writes small GGUF model files for tests through ggml's own gguf writer:
// metadata of every GGUF type the engine reads, tensors with chosen or
// seeded random values, and a raw dump of those values for reference
// computations outside the engine (numpy reads the dump with np.fromfile).

#include <cstdint>
#include <string>
#include <vector>

#include <ggml.h>

struct gguf_context;

namespace tessaro::testmodels {

struct TensorRecord {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    std::vector<int64_t> shape;  // ggml order, ne0 first
    // The values exactly as the file holds them (F16/BF16 already rounded),
    // widened to float; empty for raw tensors of other types.
    std::vector<float> values;
    std::vector<uint8_t> bytes;  // the stored bytes
};

class GgufBuilder {
public:
    explicit GgufBuilder(uint64_t seed = 1);
    ~GgufBuilder();
    GgufBuilder(const GgufBuilder&) = delete;
    GgufBuilder& operator=(const GgufBuilder&) = delete;

    void set_u32(const std::string& key, uint32_t value);
    void set_i32(const std::string& key, int32_t value);
    void set_f32(const std::string& key, float value);
    void set_bool(const std::string& key, bool value);
    void set_string(const std::string& key, const std::string& value);
    void set_string_array(const std::string& key, const std::vector<std::string>& values);
    void set_i32_array(const std::string& key, const std::vector<int32_t>& values);
    void set_f32_array(const std::string& key, const std::vector<float>& values);

    // F32, F16, BF16 or Q8_0 (ordinary blocks along ne0) from float values (one per element).
    const TensorRecord& add_tensor(const std::string& name, ggml_type type, std::vector<int64_t> shape,
                                   const std::vector<float>& values);
    // Uniform in [-scale, scale), from the builder's seed and the tensor's name,
    // so a tensor's values do not depend on what else the file holds.
    const TensorRecord& add_random(const std::string& name, ggml_type type, std::vector<int64_t> shape,
                                   float scale = 0.5f);
    const TensorRecord& add_constant(const std::string& name, ggml_type type, std::vector<int64_t> shape, float value);
    const TensorRecord& add_i32(const std::string& name, std::vector<int64_t> shape, const std::vector<int32_t>& values);
    // Any ggml type, bytes given as stored (quantised blocks included).
    const TensorRecord& add_raw(const std::string& name, ggml_type type, std::vector<int64_t> shape,
                                std::vector<uint8_t> bytes);

    // Takes a tensor out again, so a test can store it anew with another
    // type or shape.
    void remove_tensor(const std::string& name);

    bool has_tensor(const std::string& name) const;
    const TensorRecord& tensor(const std::string& name) const;
    const std::vector<TensorRecord>& tensors() const { return tensors_; }
    uint64_t seed() const { return seed_; }

    // Throws std::runtime_error when the file cannot be written.
    void write(const std::string& path) const;
    // One "<name>.f32" file of little-endian float32 values per float tensor
    // (".i32" for I32 tensors) and "manifest.tsv": name, type name, shape.
    void dump_weights(const std::string& directory) const;

    // Seeded values of the same kind add_random uses, for test inputs.
    static std::vector<float> random_values(uint64_t seed, const std::string& stream, size_t count, float scale);

private:
    TensorRecord& insert(TensorRecord record);

    uint64_t seed_;
    gguf_context* meta_ = nullptr;
    std::vector<TensorRecord> tensors_;
};

int64_t element_count(const std::vector<int64_t>& shape);

}  // namespace tessaro::testmodels
