// The pinned ONNX Runtime works through our build: a graph generated here
// with python3-onnx (y = x * 2 + 1) runs on the CPU.
#include <onnxruntime_cxx_api.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

TEST(OnnxRuntimeSmoke, RunsAGeneratedGraph) {
    const char *base = std::getenv("QUILLORY_TEST_TMP");
    const char *source = std::getenv("QUILLORY_SOURCE_DIR");
    // The source directory is required because the generator script lives there; the scratch
    // directory may be unset and then falls back to /tmp.
    ASSERT_NE(source, nullptr);
    const auto dir = std::filesystem::path(base ? base : "/tmp") / "onnx_smoke";
    std::filesystem::create_directories(dir);
    const auto model = dir / "affine.onnx";
    const std::string command = "/usr/bin/python3 " + std::string(source) +
                                "/tools/models/make_affine_onnx.py " + model.string();
    // Zero means that the script ran and succeeded, so a missing Python module shows up here, with
    // the command, and not later as a model that fails to load.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    Ort::Session session(env, model.c_str(), options);

    std::array<float, 4> input{0.0f, 1.0f, -2.5f, 10.0f};
    const std::array<int64_t, 2> shape{1, 4};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor borrows the memory of `input` without copying it, so the array must outlive the
    // run. The shape 1 x 4 matches its four elements.
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(),
                                                        shape.data(), shape.size());
    const char *inputs[] = {"x"};
    const char *outputs[] = {"y"};
    auto results = session.Run(Ort::RunOptions{nullptr}, inputs, &tensor, 1, outputs, 1);
    ASSERT_EQ(results.size(), 1u);
    const float *y = results[0].GetTensorData<float>();
    const std::vector<float> got(y, y + 4);
    // For example -2.5 * 2 + 1 = -4 and 10 * 2 + 1 = 21. These values are exact in binary floating
    // point, so plain equality is enough.
    EXPECT_EQ(got, (std::vector<float>{1.0f, 3.0f, -4.0f, 21.0f}));
}

}  // namespace
