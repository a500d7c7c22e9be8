#pragma once

// Shared pieces of the runtime tests: a scratch folder per test, one CPU
// backend manager per process, a harness that runs one module through a
// real Session on a generated GGUF file, the instruction-set paths of
// the engine's own kernels to run a test on, and the message of a refusal.

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/gguf_builder.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/cpu_path.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/session.h"

namespace runtime_test {

inline std::filesystem::path scratch_dir() {
    const char* root = std::getenv("QUILLORY_TEST_TMP");
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path dir = std::filesystem::path(root != nullptr ? root : "/tmp") / "engine-runtime" /
                                (std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline ggml_runtime::BackendManager& cpu_backend() {
    static ggml_runtime::BackendManager manager(ggml_runtime::BackendManager::Options{false, 0});
    return manager;
}

// Limits the engine's own kernels to a path for the guard's life, through
// the function the "TESSARO_CPU_PATH" switch uses; sessions initialised
// meanwhile take it.
class CpuPathLimit {
public:
    explicit CpuPathLimit(ggml_runtime::CpuPath path) : previous_(ggml_runtime::limit_cpu_path(path)) {}
    ~CpuPathLimit() { ggml_runtime::limit_cpu_path(previous_); }
    CpuPathLimit(const CpuPathLimit&) = delete;
    CpuPathLimit& operator=(const CpuPathLimit&) = delete;

private:
    ggml_runtime::CpuPath previous_;
};

// The paths with kernels of their own this CPU runs, best first; empty on
// a CPU without AVX2.
inline std::vector<ggml_runtime::CpuPath> kernel_paths() {
    std::vector<ggml_runtime::CpuPath> paths;
    for (auto path : {ggml_runtime::CpuPath::Avx512, ggml_runtime::CpuPath::AvxVnni, ggml_runtime::CpuPath::Avx2}) {
        if (ggml_runtime::cpu_runs(path)) paths.push_back(path);
    }
    return paths;
}

// Owns the loader and session of one module over one written file.
struct Harness {
    Harness(tessaro::testmodels::GgufBuilder& builder, ggml_runtime::Module& module, const std::string& file_name) {
        path = (scratch_dir() / file_name).string();
        builder.write(path);
        loader = std::make_unique<ggml_runtime::GGUFLoader>(path);
        session = std::make_unique<ggml_runtime::Session>(&cpu_backend(), &module, loader.get());
    }

    // Runs one F32 input and returns output 0 with its shape.
    std::vector<float> run(const std::vector<float>& input, std::vector<int64_t> shape,
                           std::array<int64_t, 4>* ne = nullptr, size_t capacity_floats = 1 << 16) {
        ggml_runtime::Session::Input in;
        in.name = "x";
        in.data = input.data();
        in.shape = std::move(shape);
        std::vector<float> out(capacity_floats);
        std::vector<ggml_runtime::Session::Output> outputs(1);
        outputs[0].index = 0;
        outputs[0].data = out.data();
        outputs[0].capacity = out.size() * sizeof(float);
        session->run({in}, outputs);
        const auto& e = outputs[0].ne;
        out.resize(static_cast<size_t>(e[0] * e[1] * e[2] * e[3]));
        if (ne != nullptr) {
            *ne = e;
        }
        return out;
    }

    std::string path;
    std::unique_ptr<ggml_runtime::GGUFLoader> loader;
    std::unique_ptr<ggml_runtime::Session> session;
};

// What `f` throws, or "<no error>".
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace runtime_test
