/*
 * Wraps the ONNX Runtime C interface so that its status codes become `std::expected` errors and
 * its raw handles become owning objects. `build_session` needs the shared environment first, then
 * applies the session options, loads the network, and records its declared inputs and outputs.
 * `Session::run` asks for outputs by those recorded names and returns them as owned `Value`s,
 * which callers look up with `find_output`. The function table, environment and CPU memory
 * description are created on first use and shared by the whole process.
 */
#include "voxtrel/onnx/session.h"

#include "platform/log/log.h"

#include <cpu_provider_factory.h>
#include <onnxruntime_session_options_config_keys.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <system_error>

namespace voxtrel::onnx::session {
namespace {

constexpr std::string_view TARGET = "voxtrel::onnx::session";

// The runtime's message, and the status released.
OrtError take_message(OrtStatus *status) {
    // The message pointer belongs to the status, so the text is copied into the string before the
    // status is released.
    OrtError message = api().GetErrorMessage(status);
    api().ReleaseStatus(status);
    return message;
}

// Either `env` is set, or `failure` holds the runtime's reason for its absence.
struct Environment {
    OrtEnv *env = nullptr;
    OrtError failure;
};

// Creation is tried once per process, and the static initialiser keeps concurrent first callers
// from making two. A failure is remembered as well: each later call sees the same null `env` and
// the same message. The environment is not released, so it outlives the sessions that depend on
// it.
const Environment &environment() {
    static const Environment made = [] {
        Environment e;
        if (OrtStatus *status = api().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "voxtrel", &e.env))
            e.failure = take_message(status);
        return e;
    }();
    return made;
}

// Tells the runtime that a borrowed buffer lies in ordinary CPU memory. Made once and kept, since
// every `borrow` passes the same description.
const OrtMemoryInfo *cpu_memory() {
    static OrtMemoryInfo *info = [] {
        OrtMemoryInfo *made = nullptr;
        if (OrtStatus *status = api().CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &made))
            api().ReleaseStatus(status);
        return made;
    }();
    return info;
}

// For log descriptions; a type without a case here becomes "other" rather than an error.
std::string_view element_name(ONNXTensorElementDataType type) {
    switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return "other";
    }
}

// Covers the types `Value::borrow` is instantiated for at present. A new instantiation needs a
// branch here too, as there is no fallback.
template <class T>
constexpr ONNXTensorElementDataType element_type_of() {
    if constexpr (std::is_same_v<T, float>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    else if constexpr (std::is_same_v<T, std::int64_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    else if constexpr (std::is_same_v<T, std::int32_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
}

// Reads one declared input or output; `type_info` is released here.
std::expected<IoInfo, OrtError> describe(std::string name, OrtTypeInfo *type_info) {
    IoInfo info{std::move(name)};
    // Takes ownership before the first call that can fail, so each return below releases the type
    // info.
    std::unique_ptr<OrtTypeInfo, void (*)(OrtTypeInfo *)> owned(type_info, [](OrtTypeInfo *t) {
        api().ReleaseTypeInfo(t);
    });
    if (OrtStatus *status = api().GetOnnxTypeFromTypeInfo(type_info, &info.type)) return std::unexpected(take_message(status));
    // Sequences and maps have no single shape, so `dims` stays empty and the description is just
    // the kind.
    if (info.type != ONNX_TYPE_TENSOR) {
        info.description = info.type == ONNX_TYPE_SEQUENCE ? "sequence" : info.type == ONNX_TYPE_MAP ? "map" : "other";
        return info;
    }
    // A view into `type_info`, not a separate object: it must not be released, and it is valid
    // only as long as `owned` lives.
    const OrtTensorTypeAndShapeInfo *tensor = nullptr;
    if (OrtStatus *status = api().CastTypeInfoToTensorInfo(type_info, &tensor)) return std::unexpected(take_message(status));
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t rank = 0;
    if (OrtStatus *status = api().GetTensorElementType(tensor, &element)) return std::unexpected(take_message(status));
    if (OrtStatus *status = api().GetDimensionsCount(tensor, &rank)) return std::unexpected(take_message(status));
    // The runtime writes into memory the caller provides, so the vector must have `rank` slots
    // first. A scalar has rank 0 and is described as, for example, "tensor(int64)[]".
    info.dims.resize(rank);
    if (OrtStatus *status = api().GetDimensions(tensor, info.dims.data(), rank)) return std::unexpected(take_message(status));
    info.description = fmt::format("tensor({})[{}]", element_name(element), fmt::join(info.dims, ","));
    return info;
}

}  // namespace

// The table is requested once, for the API version of the headers this was compiled with; every
// other call in the namespace goes through it.
const OrtApi &api() {
    static const OrtApi *table = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    return *table;
}

// With base "encoder" and Int8, the candidate is "encoder.int8.onnx" and the fallback
// "encoder.onnx". A missing plain file is not noticed here; it shows up as an error when the
// session is created.
std::filesystem::path resolve_model_path(const std::filesystem::path &folder, std::string_view base,
                                         Quantization quantization) {
    const std::filesystem::path plain = folder / (std::string(base) + ".onnx");
    std::string_view suffix;
    switch (quantization) {
    case Quantization::Fp32: return plain;
    case Quantization::Fp16: suffix = "fp16"; break;
    case Quantization::Int8: suffix = "int8"; break;
    case Quantization::Int4: suffix = "int4"; break;
    }
    const std::filesystem::path candidate = folder / fmt::format("{}.{}.onnx", base, suffix);
    // With the error code overload, a folder that cannot be read does not throw; it leads to the
    // plain file, just like a missing candidate.
    std::error_code error;
    const auto status = std::filesystem::status(candidate, error);
    if (!error && std::filesystem::exists(status)) {
        platform::log::info(TARGET, "Loading {} model: {}", suffix, candidate.string());
        return candidate;
    }
    platform::log::warn(TARGET, "{} model not found at {}, falling back to {}.onnx", suffix, candidate.string(), base);
    return plain;
}

// A moved-from value holds null and releases nothing, so each handle is released once.
Value::~Value() {
    if (value_) api().ReleaseValue(value_);
}

// No data is copied: the tensor points straight at `data`. The runtime wants the buffer size in
// bytes but the shape in elements, so a float tensor of shape {1, 16000} needs 16000 elements,
// passed as 64000 bytes. The const_cast is there because the C call takes a mutable pointer.
template <class T>
std::expected<Value, OrtError> Value::borrow(std::span<T> data, std::span<const std::int64_t> shape) {
    OrtValue *value = nullptr;
    if (OrtStatus *status = api().CreateTensorWithDataAsOrtValue(
            cpu_memory(), const_cast<std::remove_const_t<T> *>(data.data()), data.size_bytes(), shape.data(),
            shape.size(), element_type_of<std::remove_const_t<T>>(), &value)) {
        return std::unexpected(take_message(status));
    }
    return Value(value);
}
// The template body is visible in this source file alone, so other files can link against just the
// element types instantiated here.
template std::expected<Value, OrtError> Value::borrow(std::span<float>, std::span<const std::int64_t>);
template std::expected<Value, OrtError> Value::borrow(std::span<std::int64_t>, std::span<const std::int64_t>);
template std::expected<Value, OrtError> Value::borrow(std::span<std::int32_t>, std::span<const std::int64_t>);

std::expected<std::pair<ONNXTensorElementDataType, std::vector<std::int64_t>>, OrtError> Value::tensor_info() const {
    OrtTensorTypeAndShapeInfo *info = nullptr;
    // Unlike the view obtained in `describe`, this info is a new object owned by the caller, hence
    // the releasing pointer below.
    if (OrtStatus *status = api().GetTensorTypeAndShape(value_, &info)) return std::unexpected(take_message(status));
    std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo *)> owned(
        info, [](OrtTensorTypeAndShapeInfo *i) { api().ReleaseTensorTypeAndShapeInfo(i); });
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t rank = 0;
    if (OrtStatus *status = api().GetTensorElementType(info, &element)) return std::unexpected(take_message(status));
    if (OrtStatus *status = api().GetDimensionsCount(info, &rank)) return std::unexpected(take_message(status));
    std::vector<std::int64_t> dims(rank);
    if (OrtStatus *status = api().GetDimensions(info, dims.data(), rank)) return std::unexpected(take_message(status));
    return std::pair{element, std::move(dims)};
}

// The pointer is into the tensor's own buffer and is valid no longer than the value. It carries no
// type; `tensor_info` tells which element type to cast to and how many elements there are.
std::expected<void *, OrtError> Value::raw_data() const {
    void *data = nullptr;
    if (OrtStatus *status = api().GetTensorMutableData(value_, &data)) return std::unexpected(take_message(status));
    return data;
}

Session::~Session() {
    if (session_) api().ReleaseSession(session_);
}

// Null when the network declares no such input. The pointer refers into the session's own list.
const IoInfo *Session::input(std::string_view name) const {
    for (const IoInfo &info : inputs_)
        if (info.name == name) return &info;
    return nullptr;
}

// Names and values are paired by position, and the count is taken from `input_names`, so
// `input_values` must be at least as long.
std::expected<std::vector<Session::Output>, OrtError> Session::run(std::span<const char *const> input_names,
                                                                   std::span<const OrtValue *const> input_values) const {
    std::vector<const char *> output_names;
    for (const IoInfo &info : outputs_) output_names.push_back(info.name.c_str());
    // Null entries ask the runtime to allocate the outputs itself; the caller then owns them.
    std::vector<OrtValue *> values(output_names.size(), nullptr);
    if (OrtStatus *status = api().Run(session_, nullptr, input_names.data(), input_values.data(), input_names.size(),
                                      output_names.data(), output_names.size(), values.data())) {
        // Any output already filled in when the run fails is still owned here, and must be
        // released before returning.
        for (OrtValue *v : values)
            if (v) api().ReleaseValue(v);
        return std::unexpected(take_message(status));
    }
    std::vector<Output> outputs;
    outputs.reserve(values.size());
    // The values come back in the order of the requested names, so index i matches `outputs_[i]`.
    for (std::size_t i = 0; i < values.size(); ++i) outputs.push_back({outputs_[i].name, Value(values[i])});
    return outputs;
}

// The result points into `outputs`, so it dangles once the vector is destroyed or reallocated.
Value *find_output(std::vector<Session::Output> &outputs, std::string_view name) {
    for (Session::Output &output : outputs)
        if (output.name == name) return &output.value;
    return nullptr;
}

std::expected<Session, OrtError> build_session(const std::filesystem::path &path, std::optional<int> intra_op_threads) {
    const Environment &env = environment();
    if (!env.env) return std::unexpected(env.failure);
    const OrtApi &ort = api();
    OrtSessionOptions *options = nullptr;
    if (OrtStatus *status = ort.CreateSessionOptions(&options)) return std::unexpected(take_message(status));
    // The options are needed only until the session exists; this frees them on success and on
    // every early return.
    std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions *)> owned_options(
        options, [](OrtSessionOptions *o) { api().ReleaseSessionOptions(o); });
    if (OrtStatus *status = ort.SetSessionGraphOptimizationLevel(options, ORT_ENABLE_LAYOUT))
        return std::unexpected(take_message(status));
    // An absent, zero or negative count leaves the runtime's own choice in place.
    if (intra_op_threads && *intra_op_threads > 0) {
        if (OrtStatus *status = ort.SetIntraOpNumThreads(options, *intra_op_threads))
            return std::unexpected(take_message(status));
    }
    if (OrtStatus *status = ort.SetSessionExecutionMode(options, ORT_PARALLEL)) return std::unexpected(take_message(status));
    // Idle pool threads sleep instead of spinning. The decoder-joint network
    // runs once per token on tiny inputs; with spinning pools, every run on a
    // busy desktop waited for descheduled spinners (measured: 3.6 ms a step
    // instead of 40 us, seconds on a ten-second take).
    for (const char *key : {kOrtSessionOptionsConfigAllowInterOpSpinning, kOrtSessionOptionsConfigAllowIntraOpSpinning}) {
        if (OrtStatus *status = ort.AddSessionConfigEntry(options, key, "0")) return std::unexpected(take_message(status));
    }
    if (OrtStatus *status = OrtSessionOptionsAppendExecutionProvider_CPU(options, /*use_arena=*/0))
        return std::unexpected(take_message(status));

    OrtSession *raw = nullptr;
    if (OrtStatus *status = ort.CreateSession(env.env, path.c_str(), options, &raw)) return std::unexpected(take_message(status));
    // Ownership passes to `session` before the metadata is read, so a failure below also releases
    // the network. `raw` remains usable as a plain alias.
    Session session(raw);

    OrtAllocator *allocator = nullptr;
    if (OrtStatus *status = ort.GetAllocatorWithDefaultOptions(&allocator)) return std::unexpected(take_message(status));
    // Reads the inputs or the outputs, depending on the flag; the first failure discards the
    // entries gathered so far.
    const auto read = [&](bool inputs) -> std::expected<std::vector<IoInfo>, OrtError> {
        std::size_t count = 0;
        if (OrtStatus *status = inputs ? ort.SessionGetInputCount(raw, &count) : ort.SessionGetOutputCount(raw, &count))
            return std::unexpected(take_message(status));
        std::vector<IoInfo> infos;
        for (std::size_t i = 0; i < count; ++i) {
            char *name = nullptr;
            if (OrtStatus *status = inputs ? ort.SessionGetInputName(raw, i, allocator, &name)
                                           : ort.SessionGetOutputName(raw, i, allocator, &name))
                return std::unexpected(take_message(status));
            // The runtime allocated the name, so it is copied and handed back to the same
            // allocator at once, before later steps can return early. A failed free is dropped,
            // since the copy is already good.
            std::string owned_name(name);
            if (OrtStatus *status = ort.AllocatorFree(allocator, name)) ort.ReleaseStatus(status);
            OrtTypeInfo *type_info = nullptr;
            if (OrtStatus *status = inputs ? ort.SessionGetInputTypeInfo(raw, i, &type_info)
                                           : ort.SessionGetOutputTypeInfo(raw, i, &type_info))
                return std::unexpected(take_message(status));
            auto info = describe(std::move(owned_name), type_info);
            if (!info) return std::unexpected(info.error());
            infos.push_back(std::move(*info));
        }
        return infos;
    };
    auto inputs = read(true);
    if (!inputs) return std::unexpected(inputs.error());
    auto outputs = read(false);
    if (!outputs) return std::unexpected(outputs.error());
    session.inputs_ = std::move(*inputs);
    session.outputs_ = std::move(*outputs);
    for (const IoInfo &info : session.inputs_)
        platform::log::info(TARGET, "Model input: name={}, type={}", info.name, info.description);
    for (const IoInfo &info : session.outputs_)
        platform::log::info(TARGET, "Model output: name={}, type={}", info.name, info.description);
    return session;
}

}  // namespace voxtrel::onnx::session
