// The pinned ggml works through our build: a GGUF file written with
// ggml's own writer reads back, and the CPU backend multiplies matrices.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Falls back to /tmp when the variable is unset; create_directories accepts a directory that
// already exists, so reruns reuse the same place.
std::filesystem::path scratch_dir() {
    const char *base = std::getenv("QUILLORY_TEST_TMP");
    auto dir = std::filesystem::path(base ? base : "/tmp") / "ggml_smoke";
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(GgmlSmoke, GgufWrittenByGgmlReadsBack) {
    const auto path = (scratch_dir() / "roundtrip.gguf").string();

    // With no_alloc false, the 16 KiB pool holds the tensor data as well as the headers, so
    // w->data can be written as soon as the tensor exists.
    ggml_init_params params{16 * 1024, nullptr, false};
    ggml_context *ctx = ggml_init(params);
    ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    ggml_set_name(w, "layer.weight");
    auto *data = static_cast<float *>(w->data);
    for (int i = 0; i < 6; ++i) data[i] = 0.5f * static_cast<float>(i);

    gguf_context *out = gguf_init_empty();
    gguf_set_val_u32(out, "model.width", 3);
    gguf_set_val_str(out, "model.kind", "smoke");
    // The gguf context refers to the tensor's data rather than owning it, so ctx has to stay alive
    // until the file is written.
    gguf_add_tensor(out, w);
    // The last argument is only_meta; false writes the six floats after the metadata.
    ASSERT_TRUE(gguf_write_to_file(out, path.c_str(), false));
    gguf_free(out);
    ggml_free(ctx);

    ggml_context *loaded = nullptr;
    // With no_alloc false and a context pointer, the reader creates `loaded` and fills it with the
    // tensors' data, which makes back->data readable below. The caller frees `loaded` separately
    // from `in`.
    gguf_init_params in_params{false, &loaded};
    gguf_context *in = gguf_init_from_file(path.c_str(), in_params);
    ASSERT_NE(in, nullptr);
    // gguf_find_key gives -1 for a missing key, and the getters must not be called with that,
    // hence the check before the value is read.
    const int64_t width = gguf_find_key(in, "model.width");
    ASSERT_GE(width, 0);
    EXPECT_EQ(gguf_get_kv_type(in, width), GGUF_TYPE_UINT32);
    EXPECT_EQ(gguf_get_val_u32(in, width), 3u);
    EXPECT_STREQ(gguf_get_val_str(in, gguf_find_key(in, "model.kind")), "smoke");

    ggml_tensor *back = ggml_get_tensor(loaded, "layer.weight");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->ne[0], 3);
    EXPECT_EQ(back->ne[1], 2);
    const auto *back_data = static_cast<const float *>(back->data);
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(back_data[i], 0.5f * static_cast<float>(i));
    gguf_free(in);
    ggml_free(loaded);
}

TEST(GgmlSmoke, CpuBackendMultipliesMatrices) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    ggml_backend_cpu_set_n_threads(cpu, 2);

    // With no_alloc true, the context has room for headers and the graph only. The tensors have no
    // data until the backend buffer is allocated, so their values can be set only after that.
    ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(params);
    // ggml_mul_mat(a, b) = b * a^T: a is [K=2, M=2], b is [K=2, N=3].
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
    ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 3);
    ggml_tensor *c = ggml_mul_mat(ctx, a, b);
    ggml_cgraph *graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, c);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(buffer, nullptr);

    // Rows of a are (1,2) and (3,4); the third row of b is (1,1), giving 1+2=3 and 3+4=7, the last
    // pair of `want`.
    const std::vector<float> a_rows{1, 2, 3, 4};
    const std::vector<float> b_rows{1, 0, 0, 1, 1, 1};
    ggml_backend_tensor_set(a, a_rows.data(), 0, ggml_nbytes(a));
    ggml_backend_tensor_set(b, b_rows.data(), 0, ggml_nbytes(b));
    ASSERT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);

    std::vector<float> got(6);
    ggml_backend_tensor_get(c, got.data(), 0, ggml_nbytes(c));
    // Row n of the result is b_n · a_m for m = 0, 1.
    const std::vector<float> want{1, 3, 2, 4, 3, 7};
    // Exact comparison works because the inputs, products and sums are small integers, which float
    // holds exactly.
    EXPECT_EQ(got, want);

    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

}  // namespace
