/*
 * Collects metadata and tensors in memory and writes them as a GGUF file, or dumps the weights as
 * plain arrays beside a manifest. Metadata goes into meta_, a gguf context the builder frees;
 * tensors go into tensors_ as records holding the encoded bytes and, for the float paths, the
 * values those bytes decode to. The add methods check and encode, then hand the record to insert,
 * which keeps names unique. write and dump_weights leave this state unchanged, so they can be
 * called repeatedly and between additions.
 */
#include "models/gguf_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gguf.h>

namespace tessaro::testmodels {

namespace {

// One step of the SplitMix64 generator. It advances the caller's state, so the starting state
// fixes the whole sequence; the arithmetic wraps modulo 2^64. A change here changes the contents
// of the random tensors.
uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// FNV-1a over the bytes. Unlike std::hash, it gives the same result with every standard library.
// Reading through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
// signed.
uint64_t fnv1a(const std::string& text) {
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : text) {
        h = (h ^ c) * 1099511628211ULL;
    }
    return h;
}

}  // namespace

// An empty shape gives 1, the empty product, so a single value would match it; insert refuses that
// shape separately. A zero dimension gives 0.
int64_t element_count(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) {
        n *= d;
    }
    return n;
}

std::vector<float> GgufBuilder::random_values(uint64_t seed, const std::string& stream, size_t count, float scale) {
    // Mixing the name into the seed gives each tensor its own sequence, so adding, removing or
    // reordering other tensors does not change its values.
    uint64_t state = seed ^ fnv1a(stream);
    std::vector<float> values(count);
    for (float& v : values) {
        // 24 random bits give a uniform value in [0, 1).
        const float unit = static_cast<float>(splitmix64(state) >> 40) / static_cast<float>(1 << 24);
        // Maps [0, 1) to [-scale, scale): with scale 0.02, a unit of 0.75 gives 0.01 and a unit of
        // 0 gives -0.02. A float holds 24 bits exactly, so unit never rounds up to 1.
        v = (2.0f * unit - 1.0f) * scale;
    }
    return values;
}

// meta_ holds key-value pairs only; the tensors stay apart until write joins the two.
GgufBuilder::GgufBuilder(uint64_t seed) : seed_(seed), meta_(gguf_init_empty()) {}

GgufBuilder::~GgufBuilder() { gguf_free(meta_); }

// In gguf, setting an existing key replaces its value; this holds for the setters below too.
void GgufBuilder::set_u32(const std::string& key, uint32_t value) { gguf_set_val_u32(meta_, key.c_str(), value); }
void GgufBuilder::set_i32(const std::string& key, int32_t value) { gguf_set_val_i32(meta_, key.c_str(), value); }
void GgufBuilder::set_f32(const std::string& key, float value) { gguf_set_val_f32(meta_, key.c_str(), value); }
void GgufBuilder::set_bool(const std::string& key, bool value) { gguf_set_val_bool(meta_, key.c_str(), value); }
void GgufBuilder::set_string(const std::string& key, const std::string& value) {
    gguf_set_val_str(meta_, key.c_str(), value.c_str());
}

void GgufBuilder::set_string_array(const std::string& key, const std::vector<std::string>& values) {
    // gguf wants an array of C strings. These pointers borrow from `values` and are needed only
    // during the call, as gguf copies the text.
    std::vector<const char*> pointers;
    pointers.reserve(values.size());
    for (const auto& v : values) {
        pointers.push_back(v.c_str());
    }
    gguf_set_arr_str(meta_, key.c_str(), pointers.data(), pointers.size());
}

void GgufBuilder::set_i32_array(const std::string& key, const std::vector<int32_t>& values) {
    // The length counts elements, not bytes. gguf takes the element size from the type tag, so the
    // tag must match the vector's element type.
    gguf_set_arr_data(meta_, key.c_str(), GGUF_TYPE_INT32, values.data(), values.size());
}

void GgufBuilder::set_f32_array(const std::string& key, const std::vector<float>& values) {
    gguf_set_arr_data(meta_, key.c_str(), GGUF_TYPE_FLOAT32, values.data(), values.size());
}

// The add methods end here, and a record that fails a check is not stored. The limit of four
// dimensions is ggml's own, and write relies on it when it fills its four-slot array.
TensorRecord& GgufBuilder::insert(TensorRecord record) {
    if (has_tensor(record.name)) {
        throw std::invalid_argument("tensor added twice: " + record.name);
    }
    if (record.shape.empty() || record.shape.size() > 4) {
        throw std::invalid_argument("tensor " + record.name + " needs 1 to 4 dimensions");
    }
    tensors_.push_back(std::move(record));
    return tensors_.back();
}

const TensorRecord& GgufBuilder::add_tensor(const std::string& name, ggml_type type, std::vector<int64_t> shape,
                                            const std::vector<float>& values) {
    const int64_t n = element_count(shape);
    // This has to come before the encoding, because the conversions read n values straight from
    // the pointer.
    if (static_cast<int64_t>(values.size()) != n) {
        throw std::invalid_argument("tensor " + name + ": " + std::to_string(values.size()) + " values for " +
                                    std::to_string(n) + " elements");
    }
    // The record starts with a copy of the input values. F32 keeps it; the lossy types below
    // overwrite it with what their bytes decode to.
    TensorRecord record{name, type, std::move(shape), values, {}};
    switch (type) {
    case GGML_TYPE_F32:
        record.bytes.resize(values.size() * sizeof(float));
        std::memcpy(record.bytes.data(), values.data(), record.bytes.size());
        break;
    case GGML_TYPE_F16: {
        std::vector<ggml_fp16_t> half(values.size());
        ggml_fp32_to_fp16_row(values.data(), half.data(), n);
        // Converting back makes the recorded values match the file and not the input: 0.1 becomes
        // about 0.09998 in F16.
        ggml_fp16_to_fp32_row(half.data(), record.values.data(), n);
        record.bytes.resize(half.size() * sizeof(ggml_fp16_t));
        std::memcpy(record.bytes.data(), half.data(), record.bytes.size());
        break;
    }
    case GGML_TYPE_BF16: {
        std::vector<ggml_bf16_t> half(values.size());
        ggml_fp32_to_bf16_row(values.data(), half.data(), n);
        ggml_bf16_to_fp32_row(half.data(), record.values.data(), n);
        record.bytes.resize(half.size() * sizeof(ggml_bf16_t));
        std::memcpy(record.bytes.data(), half.data(), record.bytes.size());
        break;
    }
    case GGML_TYPE_Q8_0: {
        // Ordinary block layout along ne0; the dump holds the values the
        // blocks decode to.
        const int64_t row = record.shape[0];
        if (row % ggml_blck_size(GGML_TYPE_Q8_0) != 0) {
            throw std::invalid_argument("tensor " + name + ": Q8_0 needs rows of a multiple of 32 values");
        }
        // A Q8_0 block packs 32 values into 34 bytes. Shape {64, 3} has 192 elements in 3 rows, so
        // a row takes 68 bytes and the tensor 204.
        record.bytes.resize(ggml_row_size(GGML_TYPE_Q8_0, row) * static_cast<size_t>(n / row));
        ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), record.bytes.data(), 0, n / row, row, nullptr);
        ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(record.bytes.data(), record.values.data(), n);
        break;
    }
    default:
        throw std::invalid_argument("tensor " + name + ": add_tensor takes F32, F16, BF16 or Q8_0; use add_raw");
    }
    return insert(std::move(record));
}

const TensorRecord& GgufBuilder::add_random(const std::string& name, ggml_type type, std::vector<int64_t> shape,
                                            float scale) {
    // Counted in its own statement because the call below moves the shape away, and the order in
    // which arguments are evaluated is not fixed.
    const auto n = static_cast<size_t>(element_count(shape));
    return add_tensor(name, type, std::move(shape), random_values(seed_, name, n, scale));
}

const TensorRecord& GgufBuilder::add_constant(const std::string& name, ggml_type type, std::vector<int64_t> shape,
                                              float value) {
    const auto n = static_cast<size_t>(element_count(shape));
    return add_tensor(name, type, std::move(shape), std::vector<float>(n, value));
}

const TensorRecord& GgufBuilder::add_i32(const std::string& name, std::vector<int64_t> shape,
                                         const std::vector<int32_t>& values) {
    if (static_cast<int64_t>(values.size()) != element_count(shape)) {
        throw std::invalid_argument("tensor " + name + ": value count does not match its shape");
    }
    // The float values stay empty; dump_weights writes I32 tensors from the bytes.
    TensorRecord record{name, GGML_TYPE_I32, std::move(shape), {}, {}};
    record.bytes.resize(values.size() * sizeof(int32_t));
    std::memcpy(record.bytes.data(), values.data(), record.bytes.size());
    return insert(std::move(record));
}

const TensorRecord& GgufBuilder::add_raw(const std::string& name, ggml_type type, std::vector<int64_t> shape,
                                         std::vector<uint8_t> bytes) {
    // The shape and bytes have moved into the record, so the size check reads them from there. No
    // float values are decoded, so a type other than I32 gets a manifest line in the dump but no
    // data file.
    TensorRecord record{name, type, std::move(shape), {}, std::move(bytes)};
    const size_t expected = ggml_row_size(type, element_count(record.shape));
    if (record.bytes.size() != expected) {
        throw std::invalid_argument("tensor " + name + ": " + std::to_string(record.bytes.size()) +
                                    " bytes, the shape needs " + std::to_string(expected));
    }
    return insert(std::move(record));
}

// Frees the name, so another tensor can be added under it; that one then goes to the end of the
// order.
void GgufBuilder::remove_tensor(const std::string& name) {
    const auto it = std::find_if(tensors_.begin(), tensors_.end(), [&](const TensorRecord& t) { return t.name == name; });
    if (it == tensors_.end()) {
        throw std::invalid_argument("no tensor " + name);
    }
    tensors_.erase(it);
}

bool GgufBuilder::has_tensor(const std::string& name) const {
    for (const auto& t : tensors_) {
        if (t.name == name) {
            return true;
        }
    }
    return false;
}

const TensorRecord& GgufBuilder::tensor(const std::string& name) const {
    for (const auto& t : tensors_) {
        if (t.name == name) {
            return t;
        }
    }
    throw std::invalid_argument("no tensor " + name);
}

void GgufBuilder::write(const std::string& path) const {
    gguf_context* out = gguf_init_empty();
    // The last field is no_alloc: the context holds tensor descriptors only, with room for one
    // more than needed, while the data stays in the records.
    ggml_init_params params{ggml_tensor_overhead() * (tensors_.size() + 1), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    gguf_set_kv(out, meta_);
    for (const auto& record : tensors_) {
        // Dimensions beyond the shape stay 1, so {64, 3} becomes {64, 3, 1, 1}.
        int64_t ne[4] = {1, 1, 1, 1};
        for (size_t i = 0; i < record.shape.size(); ++i) {
            ne[i] = record.shape[i];
        }
        ggml_tensor* t = ggml_new_tensor(ctx, record.type, static_cast<int>(record.shape.size()), ne);
        ggml_set_name(t, record.name.c_str());
        gguf_add_tensor(out, t);
        // gguf keeps this pointer and does not copy the data, so the records must stay untouched
        // until the file is written. The tensor has to be added first, as it is looked up by name.
        gguf_set_tensor_data(out, record.name.c_str(), record.bytes.data());
    }
    // The false asks for the tensor data as well as the metadata. The result is kept so that both
    // contexts are freed before a failure throws.
    const bool ok = gguf_write_to_file(out, path.c_str(), false);
    gguf_free(out);
    ggml_free(ctx);
    if (!ok) {
        throw std::runtime_error("could not write GGUF file " + path);
    }
}

void GgufBuilder::dump_weights(const std::string& directory) const {
    std::filesystem::create_directories(directory);
    // One tab-separated line per tensor in the order of tensors_: name, type, and shape in ggml's
    // order with the fastest-varying dimension first, such as "64,3".
    std::ofstream manifest(std::filesystem::path(directory) / "manifest.tsv");
    for (const auto& record : tensors_) {
        std::string shape;
        for (size_t i = 0; i < record.shape.size(); ++i) {
            shape += (i ? "," : "") + std::to_string(record.shape[i]);
        }
        manifest << record.name << '\t' << ggml_type_name(record.type) << '\t' << shape << '\n';
        // Tested first because add_i32 leaves the float values empty. The data files are raw
        // arrays in the machine's byte order without a header, so a reader needs the manifest for
        // the shape.
        if (record.type == GGML_TYPE_I32) {
            std::ofstream(std::filesystem::path(directory) / (record.name + ".i32"), std::ios::binary)
                .write(reinterpret_cast<const char*>(record.bytes.data()), static_cast<std::streamsize>(record.bytes.size()));
        } else if (!record.values.empty()) {
            // F16, BF16 and Q8_0 tensors also land here as 32-bit floats, so the type in the
            // manifest names the encoding in the GGUF file and not that of this dump.
            std::ofstream(std::filesystem::path(directory) / (record.name + ".f32"), std::ios::binary)
                .write(reinterpret_cast<const char*>(record.values.data()),
                       static_cast<std::streamsize>(record.values.size() * sizeof(float)));
        }
    }
    if (!manifest) {
        throw std::runtime_error("could not write weight dump to " + directory);
    }
}

}  // namespace tessaro::testmodels
