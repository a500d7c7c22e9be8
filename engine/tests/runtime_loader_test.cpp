// GGUFLoader over files written by the test-model generator: defaults for
// absent keys, arrays, tensors, and refusals that must never abort.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "models/gguf_builder.h"
#include "runtime/ggml/loader.h"
#include "runtime_test_support.h"

using ggml_runtime::GGUFLoader;
using tessaro::testmodels::GgufBuilder;
using runtime_test::error_of;

namespace {

std::string write_sample(const std::filesystem::path& dir) {
    GgufBuilder b(7);
    b.set_u32("m.u32", 42);
    b.set_i32("m.i32", -5);
    b.set_f32("m.f32", 0.25f);
    b.set_bool("m.bool", true);
    b.set_string("m.str", "hello");
    b.set_string_array("m.strs", {"a", "bc", ""});
    b.set_i32_array("m.ints", {3, -1, 7});
    b.add_tensor("t.vec", GGML_TYPE_F32, {4}, {1, 2, 3, 4});
    b.add_tensor("t.col", GGML_TYPE_F32, {4, 1}, {5, 6, 7, 8});
    b.add_random("t.mat", GGML_TYPE_F16, {8, 3});
    const std::string path = (dir / "sample.gguf").string();
    b.write(path);
    return path;
}

// A GGUF file written byte by byte, so its tensor table can claim what no
// writer would: version 3, no keys, the tensors given, then `data` bytes.
struct RawTensor {
    std::string name;
    std::vector<int64_t> ne;
    ggml_type type;
    uint64_t offset;
};

void write_raw_gguf(const std::string& path, const std::vector<RawTensor>& tensors, size_t data) {
    std::string out = "GGUF";
    const auto put = [&out](const auto& v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(uint32_t{3});
    put(static_cast<int64_t>(tensors.size()));
    put(int64_t{0});
    for (const auto& t : tensors) {
        put(static_cast<uint64_t>(t.name.size()));
        out += t.name;
        put(static_cast<uint32_t>(t.ne.size()));
        for (int64_t n : t.ne) put(n);
        put(static_cast<int32_t>(t.type));
        put(t.offset);
    }
    out.resize((out.size() + 31) / 32 * 32 + data, '\0');
    std::ofstream(path, std::ios::binary) << out;
}

}  // namespace

TEST(GgufLoader, ReadsStoredValuesAndDefaultsForAbsentKeys) {
    GGUFLoader loader(write_sample(runtime_test::scratch_dir()));
    EXPECT_TRUE(loader.has_key("m.u32"));
    EXPECT_FALSE(loader.has_key("m.absent"));
    EXPECT_EQ(loader.get_u32("m.u32", 1), 42u);
    EXPECT_EQ(loader.get_i32("m.i32", 1), -5);
    EXPECT_FLOAT_EQ(loader.get_f32("m.f32", 1.0f), 0.25f);
    EXPECT_TRUE(loader.get_bool("m.bool", false));
    EXPECT_EQ(loader.get_string("m.str", "x"), "hello");

    EXPECT_EQ(loader.get_u32("m.absent", 9), 9u);
    EXPECT_EQ(loader.get_i32("m.absent", -9), -9);
    EXPECT_FLOAT_EQ(loader.get_f32("m.absent", 1.5f), 1.5f);
    EXPECT_FALSE(loader.get_bool("m.absent", false));
    EXPECT_EQ(loader.get_string("m.absent", "dflt"), "dflt");
    EXPECT_TRUE(loader.get_string_array("m.absent").empty());
    EXPECT_TRUE(loader.get_i32_array("m.absent").empty());
}

TEST(GgufLoader, ArraysOnlyOfTheirOwnElementType) {
    GGUFLoader loader(write_sample(runtime_test::scratch_dir()));
    EXPECT_EQ(loader.get_string_array("m.strs"), (std::vector<std::string>{"a", "bc", ""}));
    EXPECT_EQ(loader.get_i32_array("m.ints"), (std::vector<int32_t>{3, -1, 7}));
    EXPECT_TRUE(loader.get_string_array("m.ints").empty());
    EXPECT_TRUE(loader.get_i32_array("m.strs").empty());
    EXPECT_TRUE(loader.get_string_array("m.str").empty());  // a scalar is not an array
}

TEST(GgufLoader, WrongTypedKeyIsAModelErrorNotAnAbort) {
    GGUFLoader loader(write_sample(runtime_test::scratch_dir()));
    struct Case {
        std::function<void()> call;
        std::string key;
    };
    const std::vector<Case> cases = {
        {[&] { loader.get_u32("m.i32", 0); }, "m.i32"},
        {[&] { loader.get_i32("m.u32", 0); }, "m.u32"},
        {[&] { loader.get_f32("m.str", 0); }, "m.str"},
        {[&] { loader.get_bool("m.u32", false); }, "m.u32"},
        {[&] { loader.get_string("m.strs", ""); }, "m.strs"},
    };
    for (const auto& c : cases) {
        const std::string text = error_of(c.call);
        EXPECT_NE(text.find("GGUF key '" + c.key + "' has type"), std::string::npos) << text;
    }
}

TEST(GgufLoader, CountsOutsideTheirRangeAreRefused) {
    const auto dir = runtime_test::scratch_dir();
    GgufBuilder b;
    b.set_u32("m.zero", 0);
    b.set_u32("m.huge", 3000000000u);
    b.set_u32("m.heads", 8);
    b.set_i32("m.signed", 8);
    const std::string path = (dir / "counts.gguf").string();
    b.write(path);
    GGUFLoader loader(path);
    EXPECT_EQ(loader.get_count("m.heads", 1), 8);
    EXPECT_EQ(loader.get_count("m.absent", 42), 42);
    EXPECT_EQ(loader.get_count("m.zero", 1, 0), 0);
    EXPECT_EQ(error_of([&] { loader.get_count("m.zero", 1); }), "Model metadata m.zero = 0 is outside [1, 2147483647]: " + path);
    EXPECT_EQ(error_of([&] { loader.get_count("m.huge", 1); }),
              "Model metadata m.huge = 3000000000 is outside [1, 2147483647]: " + path);
    EXPECT_EQ(error_of([&] { loader.get_count("m.heads", 1, 1, 4); }), "Model metadata m.heads = 8 is outside [1, 4]: " + path);
    EXPECT_NE(error_of([&] { loader.get_count("m.signed", 1); }).find("GGUF key 'm.signed' has type"), std::string::npos);
}

TEST(GgufLoader, TensorsTypesDimsAndData) {
    GGUFLoader loader(write_sample(runtime_test::scratch_dir()));
    EXPECT_TRUE(loader.has_tensor("t.vec"));
    EXPECT_FALSE(loader.has_tensor("t.none"));
    EXPECT_EQ(loader.tensor_n_dims("t.vec"), 1);
    EXPECT_EQ(loader.tensor_n_dims("t.col"), 1);  // trailing 1 does not count
    EXPECT_EQ(loader.tensor_n_dims("t.mat"), 2);
    EXPECT_EQ(loader.tensor_n_dims("t.none"), 0);
    EXPECT_EQ(loader.tensor_shape("t.mat"), (std::array<int64_t, 4>{8, 3, 1, 1}));
    EXPECT_EQ(loader.tensor_shape("t.none"), (std::array<int64_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(loader.tensor_type("t.mat"), GGML_TYPE_F16);
    EXPECT_EQ(error_of([&] { loader.tensor_type("t.none"); }), "Tensor not found: t.none");

    auto floats = [](const uint8_t* p) {
        const auto* f = reinterpret_cast<const float*>(p);
        return std::vector<float>(f, f + 4);
    };
    EXPECT_EQ(floats(loader.read_tensor("t.col", 16)), (std::vector<float>{5, 6, 7, 8}));
    loader.close_file();
    EXPECT_EQ(floats(loader.read_tensor("t.vec", 16)), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(error_of([&] { loader.read_tensor("t.vec", 1u << 30); }), "Tensor data out of range: t.vec");
    EXPECT_EQ(error_of([&] { loader.read_tensor("t.none", 4); }), "Tensor not found: t.none");
    // The loader stays usable after a refused read.
    EXPECT_EQ(floats(loader.read_tensor("t.col", 16))[0], 5.0f);
}

TEST(GgufLoader, RefusesFilesThatAreNotGguf) {
    const auto dir = runtime_test::scratch_dir();
    const std::string text_file = (dir / "notes.txt").string();
    std::ofstream(text_file) << "this is not a model\n";
    const std::string missing = (dir / "missing.gguf").string();

    // A real file cut short inside its metadata and inside its tensor table.
    const std::string sample = write_sample(dir);
    std::ifstream in(sample, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string cut_meta = (dir / "cut-meta.gguf").string();
    const std::string cut_header = (dir / "cut-header.gguf").string();
    std::ofstream(cut_meta, std::ios::binary) << bytes.substr(0, 60);
    std::ofstream(cut_header, std::ios::binary) << bytes.substr(0, 6);

    for (const std::string& path : {text_file, missing, cut_meta, cut_header}) {
        EXPECT_EQ(error_of([&] { GGUFLoader loader(path); }), "Failed to load GGML file: " + path);
    }
}

TEST(GgufLoader, CraftedTensorTablesAreRefusedBeforeGgmlOrAnyAllocation) {
    // Found by fuzzing: the first aborted inside ggml's reader, the others
    // sized the read buffer from offsets far past the end of a tiny file.
    struct Case {
        const char* name;
        std::vector<RawTensor> tensors;
    };
    const Case cases[] = {
        {"elements-past-int64", {{"t", {3, INT64_MAX / 3}, GGML_TYPE_I8, 0}}},
        {"elements-in-four-dims", {{"t", {1 << 16, 1 << 16, 1 << 16, 1 << 15}, GGML_TYPE_I8, 0}}},
        {"data-past-the-end",
         {{"a", {int64_t{1} << 44}, GGML_TYPE_I8, 0}, {"b", {32}, GGML_TYPE_I8, uint64_t{1} << 44}}},
        {"one-tensor-past-the-end", {{"a", {64}, GGML_TYPE_F32, 0}}},
    };
    const auto dir = runtime_test::scratch_dir();
    for (const auto& c : cases) {
        const std::string path = (dir / (std::string(c.name) + ".gguf")).string();
        write_raw_gguf(path, c.tensors, 64);
        EXPECT_EQ(error_of([&] { GGUFLoader loader(path); }), "Failed to load GGML file: " + path) << c.name;
    }
    // The same writer with honest sizes gives a file the loader reads.
    const std::string honest = (dir / "honest.gguf").string();
    write_raw_gguf(honest, {{"a", {8}, GGML_TYPE_F32, 0}, {"b", {4}, GGML_TYPE_I8, 32}}, 64);
    GGUFLoader loader(honest);
    EXPECT_EQ(loader.tensor_shape("a")[0], 8);
    EXPECT_NO_THROW(loader.read_tensor("b", 4));
}

TEST(GgufLoader, TruncatedTensorDataIsRefusedOnRead) {
    const auto dir = runtime_test::scratch_dir();
    GgufBuilder b;
    b.add_random("big", GGML_TYPE_F32, {1024});
    const std::string path = (dir / "big.gguf").string();
    b.write(path);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 2048);
    try {
        GGUFLoader loader(path);
        EXPECT_EQ(error_of([&] { loader.read_tensor("big", 4096); }), "Tensor data out of range: big");
    } catch (const std::runtime_error& e) {
        // ggml's reader may already refuse a file shorter than its tensor table says.
        EXPECT_EQ(std::string(e.what()), "Failed to load GGML file: " + path);
    }
}
