// ONNX Runtime through its C interface: one process-wide environment,
// sessions configured the way every network of the recogniser runs, and
// owning handles for the values going in and out.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxtrel::onnx::session {

// Which variant of a network file to prefer.
enum class Quantization { Fp32, Fp16, Int8, Int4 };

// folder/(base + ".onnx") for Fp32; otherwise the quantised file when it is
// there, else (with a warning) the plain file, unchecked.
std::filesystem::path resolve_model_path(const std::filesystem::path &folder, std::string_view base,
                                         Quantization quantization);

const OrtApi &api();

// Failures of the runtime are its own message.
using OrtError = std::string;

// An owned OrtValue.
class Value {
public:
    Value() = default;
    explicit Value(OrtValue *value) : value_(value) {}
    Value(Value &&other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    Value &operator=(Value &&other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    ~Value();

    // A tensor over memory the caller keeps alive while the value is used.
    template <class T>
    static std::expected<Value, OrtError> borrow(std::span<T> data, std::span<const std::int64_t> shape);

    OrtValue *get() const { return value_; }
    // The tensor's element type and shape.
    std::expected<std::pair<ONNXTensorElementDataType, std::vector<std::int64_t>>, OrtError> tensor_info() const;
    std::expected<void *, OrtError> raw_data() const;

private:
    OrtValue *value_ = nullptr;
};

// One input or output of a network as the model declares it.
struct IoInfo {
    std::string name;
    ONNXType type = ONNX_TYPE_UNKNOWN;
    std::vector<std::int64_t> dims;  // tensors only; -1 for a free dimension
    std::string description;         // "tensor(float)[1,-1,128]"
};

class Session {
public:
    Session(Session &&other) noexcept
        : session_(std::exchange(other.session_, nullptr)), inputs_(std::move(other.inputs_)),
          outputs_(std::move(other.outputs_)) {}
    Session &operator=(Session &&) = delete;
    ~Session();

    const std::vector<IoInfo> &inputs() const { return inputs_; }
    const std::vector<IoInfo> &outputs() const { return outputs_; }
    const IoInfo *input(std::string_view name) const;

    struct Output {
        std::string name;
        Value value;
    };
    // Runs with the named inputs; every output of the network comes back.
    std::expected<std::vector<Output>, OrtError> run(std::span<const char *const> input_names,
                                                     std::span<const OrtValue *const> input_values) const;

private:
    friend std::expected<Session, OrtError> build_session(const std::filesystem::path &, std::optional<int>);
    explicit Session(OrtSession *session) : session_(session) {}
    OrtSession *session_;
    std::vector<IoInfo> inputs_;
    std::vector<IoInfo> outputs_;
};

// Graph optimisation level 3, parallel execution, the CPU provider only
// with its memory arena off, thread pools that do not spin while idle; the
// intra-op thread count only when one above zero is given (the runtime's
// default otherwise).
std::expected<Session, OrtError> build_session(const std::filesystem::path &path,
                                               std::optional<int> intra_op_threads);

// The value of `name` among `outputs`, or none.
Value *find_output(std::vector<Session::Output> &outputs, std::string_view name);

}  // namespace voxtrel::onnx::session
