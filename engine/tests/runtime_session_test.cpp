// The graph runtime: backend manager, tensor container, Session graph cache,
// input and output bindings with their error texts, weight loading, node
// limits and per-stream state. References are plain C++ loops.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <mutex>

#include "models/gguf_builder.h"
#include "runtime/ggml/logging.h"
#include "runtime/ggml/modules.h"
#include "runtime_test_support.h"

using namespace ggml_runtime;
using tessaro::testmodels::GgufBuilder;
using runtime_test::error_of;

namespace {

// y = x + w with w [4] broadcast over the rest of x; counts its graph builds.
struct AddWeight : Module {
    int builds = 0;
    ggml_type type = GGML_TYPE_F32;
    void define_tensors(Session* s) override { s->model_tensors->new_tensor_1d("w", type, 4); }
    TensorBag build_graph(Session* s, TensorBag in, TensorContainer* g) override {
        ++builds;
        const ggml_bf_tensor w = s->model_tensors->get_tensor("w");
        ggml_context* ctx = g->ctx_for_buft(w.buft).first;
        ggml_tensor* weight = w.tensor->type == GGML_TYPE_F32 ? w.tensor : ggml_cast(ctx, w.tensor, GGML_TYPE_F32);
        TensorBag out;
        out.append(ggml_add(ctx, in[0].tensor, weight), w.buft);
        return out;
    }
    void set_data(Session* s) override { s->load_weight("w"); }
};

const std::vector<float> kWeight = {1.0f, -2.0f, 0.5f, 4.0f};

std::string model_path() {
    GgufBuilder b;
    b.add_tensor("w", GGML_TYPE_F32, {4}, kWeight);
    b.add_tensor("w16", GGML_TYPE_F16, {4}, kWeight);
    const std::string path = (runtime_test::scratch_dir() / "add.gguf").string();
    b.write(path);
    return path;
}

struct Fixture {
    explicit Fixture(AddWeight& m) : loader(model_path()), session(&runtime_test::cpu_backend(), &m, &loader) {
        session.init_model();
    }
    GGUFLoader loader;
    Session session;
};

Session::Input host_input(const std::vector<float>& data, std::vector<int64_t> shape, std::string name = "x") {
    Session::Input in;
    in.name = std::move(name);
    in.data = data.data();
    in.shape = std::move(shape);
    return in;
}

std::vector<Session::Output> host_output(std::vector<float>& buffer) {
    std::vector<Session::Output> outputs(1);
    outputs[0].index = 0;
    outputs[0].data = buffer.data();
    outputs[0].capacity = buffer.size() * sizeof(float);
    return outputs;
}

// Collects ggml log lines while alive.
struct LogCapture {
    LogCapture() {
        ggml_log_get(&previous, &previous_data);
        ggml_log_set(
            [](ggml_log_level level, const char* text, void* self) {
                auto* capture = static_cast<LogCapture*>(self);
                std::lock_guard lock(capture->mutex);
                capture->lines.emplace_back(level, text);
            },
            this);
    }
    ~LogCapture() { ggml_log_set(previous, previous_data); }
    bool contains(int level, const std::string& text) {
        std::lock_guard lock(mutex);
        for (const auto& [l, line] : lines) {
            if (l == level && line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    ggml_log_callback previous = nullptr;
    void* previous_data = nullptr;
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
};

}  // namespace

TEST(BackendManager, CpuOnlyManagerListsCpuLastAndRefusesMissingGpu) {
    BackendManager& manager = runtime_test::cpu_backend();
    EXPECT_FALSE(manager.use_gpu);
    EXPECT_EQ(manager.gpu_backend, nullptr);
    ASSERT_FALSE(manager.backends.empty());
    EXPECT_EQ(ggml_backend_dev_type(ggml_backend_get_device(manager.backends.back())), GGML_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_FALSE(manager.buft_list.empty());
    EXPECT_EQ(manager.buft_list.back().second, ggml_backend_cpu_buffer_type());
    for (const auto& [device, buft] : manager.buft_list) {
        EXPECT_EQ(ggml_backend_dev_type(device), GGML_BACKEND_DEVICE_TYPE_CPU);
    }

    size_t gpus = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
        gpus += type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
    }
    const int32_t past_last = static_cast<int32_t>(gpus);
    EXPECT_EQ(error_of([&] { BackendManager m(BackendManager::Options{true, past_last}); }),
              "use_gpu=true but no matching GPU device found (gpu_device_idx=" + std::to_string(past_last) + ")");
    EXPECT_EQ(error_of([&] { BackendManager m(true, past_last, ""); }),
              "use_gpu=true but no matching GPU device found (gpu_device_idx=" + std::to_string(past_last) + ")");
    BackendManager without_gpu(false, 0, "");
    EXPECT_EQ(without_gpu.gpu_backend, nullptr);
}

TEST(RuntimeLogging, LinesCarryTheirSourceAndLongMessagesSurvive) {
    LogCapture capture;
    log_message(kLogWarn, "src/x.cpp", 12, "probe", "value %d\n", 7);
    EXPECT_TRUE(capture.contains(kLogWarn, "src/x.cpp:12:<probe> value 7\n"));

    for (size_t length : {1023u, 1024u, 3000u}) {
        const std::string message(length, 'm');
        log_message(kLogInfo, "f.cpp", 1, "long", "%s", message.c_str());
        EXPECT_TRUE(capture.contains(kLogInfo, "f.cpp:1:<long> " + message)) << length;
    }
    // A line past the 4096-byte limit is cut, not overrun.
    log_message(kLogInfo, "f.cpp", 2, "huge", "%s", std::string(6000, 'h').c_str());
    EXPECT_EQ(capture.lines.back().second.size(), 4095u);

    EXPECT_EQ(string_format("%s=%03d", "n", 5), "n=005");
    EXPECT_EQ(string_format("%s", std::string(5000, 'z').c_str()).size(), 5000u);
}

TEST(TensorContainer, NamesAreUniqueAndLookupsReportMissingNames) {
    TensorContainer::Config config{1 << 20, 1 << 20, {}, false};
    TensorContainer container(runtime_test::cpu_backend().buft_list, config);
    const ggml_bf_tensor a = container.new_tensor_2d("a", GGML_TYPE_F32, 3, 2);
    EXPECT_EQ(a.buft, ggml_backend_cpu_buffer_type());
    EXPECT_STREQ(ggml_get_name(a.tensor), "a");
    EXPECT_EQ(error_of([&] { container.new_tensor_1d("a", GGML_TYPE_F32, 1); }), "duplicate tensor name declared: a");
    EXPECT_EQ(error_of([&] { container.cache_tensor("a", a.tensor, a.buft); }), "duplicate tensor name cached: a");
    EXPECT_EQ(error_of([&] { container.get_tensor("nope"); }), "tensor nope not found");
    EXPECT_FALSE(container.has_tensor("nope"));
    container.free_template_ctx();
    container.allocate();
    EXPECT_GE(container.allocated_bytes(), 24u);
}

TEST(TensorContainer, NamedOnlyAllocationSkipsTensorsThatHaveMemory) {
    const auto& bufts = runtime_test::cpu_backend().buft_list;
    TensorContainer::Config whole{1 << 20, 1 << 20, {}, false};
    TensorContainer source(bufts, whole);
    ggml_tensor* backing = source.new_tensor_1d("backing", GGML_TYPE_F32, 16).tensor;
    source.allocate();

    TensorContainer::Config named{1 << 20, 1 << 20, {}, true};
    TensorContainer aliases(bufts, named);
    ggml_tensor* alias = aliases.new_tensor_1d("alias", GGML_TYPE_F32, 16).tensor;
    alias->buffer = backing->buffer;
    alias->data = backing->data;
    aliases.allocate();
    EXPECT_EQ(aliases.allocated_bytes(), 0u);

    TensorContainer mixed(bufts, named);
    ggml_bf_tensor fresh = mixed.new_tensor_1d("fresh", GGML_TYPE_F32, 16);
    ggml_context* ctx = mixed.ctx_for_buft(fresh.buft).first;
    ggml_tensor* view = ggml_view_1d(ctx, fresh.tensor, 8, 0);
    mixed.cache_tensor("view", view, fresh.buft);
    mixed.allocate();
    EXPECT_NE(fresh.tensor->data, nullptr);
    EXPECT_EQ(view->data, nullptr);  // views are left to the scheduler
    EXPECT_EQ(mixed.allocated_bytes(), ggml_backend_buft_get_alloc_size(fresh.buft, fresh.tensor));
}

TEST(SessionCache, SameSignatureReusesTheGraphAndAnyShapeChangeBuildsAnother) {
    AddWeight module;
    Fixture f(module);
    std::vector<float> x(8), out(8);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<float>(i);
    }
    auto outputs = host_output(out);
    f.session.run({host_input(x, {4, 2})}, outputs);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(out[i], x[i] + kWeight[i % 4]);
    }
    EXPECT_EQ(module.builds, 2);  // probe and final build
    f.session.run({host_input(x, {4, 2})}, outputs);
    EXPECT_EQ(module.builds, 2);
    EXPECT_EQ(f.session.cache_stats().hits, 1u);
    EXPECT_EQ(outputs[0].ne, (std::array<int64_t, 4>{4, 2, 1, 1}));

    f.session.run({host_input(x, {4, 1, 2})}, outputs);  // same bytes, other shape
    EXPECT_EQ(module.builds, 4);
    EXPECT_EQ(f.session.cached_graph_count(), 2u);
    EXPECT_NE(f.session.graph_signature({host_input(x, {4, 2})}), f.session.graph_signature({host_input(x, {4, 2}, "y")}));
}

TEST(SessionCache, LeastRecentlyUsedGraphIsEvictedAndAHitProtectsIt) {
    AddWeight module;
    Fixture f(module);
    ASSERT_EQ(f.session.graph_cache_capacity, 4u);
    std::vector<float> x(4 * 8, 1.0f), out(4 * 8);
    auto outputs = host_output(out);
    // Names, not sizes, tell the graphs apart, so the scheduler's buffers
    // keep their size and no graph goes stale.
    std::vector<uint64_t> signatures;
    for (int i = 0; i < 4; ++i) {
        const auto in = host_input(x, {4, 8}, "x" + std::to_string(i));
        signatures.push_back(f.session.graph_signature({in}));
        f.session.run({in}, outputs);
    }
    f.session.run({host_input(x, {4, 8}, "x0")}, outputs);  // hit: now most recent
    f.session.run({host_input(x, {4, 8}, "x4")}, outputs);  // fifth signature
    EXPECT_EQ(f.session.cached_graph_count(), 4u);
    EXPECT_TRUE(f.session.is_cached(signatures[0]));
    EXPECT_FALSE(f.session.is_cached(signatures[1]));
    EXPECT_TRUE(f.session.is_cached(signatures[2]));
    EXPECT_EQ(f.session.cache_stats().evictions, 1u);
    EXPECT_EQ(f.session.cache_stats().hits, 1u);

    f.session.init_scheduler();  // drops every cached graph
    EXPECT_EQ(f.session.cached_graph_count(), 0u);
}

TEST(SessionCache, GrowingComputeBuffersMakeOlderGraphsStale) {
    AddWeight module;
    Fixture f(module);
    std::vector<float> x(4 * 256, 1.0f), out(4 * 256);
    auto outputs = host_output(out);
    f.session.run({host_input(x, {4, 2})}, outputs);
    const uint64_t before = f.session.generation();
    f.session.run({host_input(x, {4, 256})}, outputs);  // needs a larger compute buffer
    EXPECT_GT(f.session.generation(), before);
    const int builds = module.builds;
    f.session.run({host_input(x, {4, 2})}, outputs);  // cached, but allocated before the growth
    EXPECT_EQ(module.builds, builds + 2);
    EXPECT_EQ(f.session.cache_stats().hits, 0u);
    EXPECT_FLOAT_EQ(out[7], 1.0f + kWeight[3]);
}

TEST(SessionCache, RunsFromSeveralThreadsAreServedOneAfterAnother) {
    AddWeight module;
    Fixture f(module);
    f.session.compute_threads = 1;  // the point is serialisation, not speed
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<float> x(8, static_cast<float>(t)), out(8);
            for (int i = 0; i < 25; ++i) {
                auto outputs = host_output(out);
                f.session.run({host_input(x, {4, 2})}, outputs);
                for (size_t j = 0; j < 8; ++j) {
                    wrong[static_cast<size_t>(t)] += out[j] != static_cast<float>(t) + kWeight[j % 4];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    EXPECT_EQ(module.builds, 2);
}

TEST(SessionBindings, DeviceInputsAliasAnotherSessionsOutput) {
    AddWeight producer_module, consumer_module;
    Fixture producer(producer_module), consumer(consumer_module);
    std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8}, out(8), out2(4);

    DeviceTensor produced;
    auto outputs = host_output(out);
    outputs[0].device = &produced;  // both a host copy and a device handle
    producer.session.run({host_input(x, {4, 2})}, outputs);
    ASSERT_NE(produced.tensor, nullptr);
    EXPECT_FLOAT_EQ(out[5], 6.0f - 2.0f);

    Session::Input bound = host_input({}, {4, 1});
    bound.upload = false;
    DeviceTensor second_row = produced;
    second_row.offset = 4 * sizeof(float);
    bound.device = &second_row;
    auto consumer_out = host_output(out2);
    consumer.session.run({bound}, consumer_out);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(out2[i], x[4 + i] + 2 * kWeight[i]);
    }
    DeviceTensor first_row = produced;
    bound.device = &first_row;
    const uint64_t first = consumer.session.graph_signature({bound});
    bound.device = &second_row;
    EXPECT_NE(first, consumer.session.graph_signature({bound}));

    // Binding errors, each with the input's name first.
    // Bindings are checked when a graph's inputs are made, on a miss.
    Session::Input bad = bound;
    bad.device = &first_row;
    bad.upload = true;
    EXPECT_EQ(error_of([&] { consumer.session.run({bad}, consumer_out); }),
              "Session::Input 'x': device input cannot be persistent or uploaded");
    bad = bound;
    bad.type = GGML_TYPE_I32;
    EXPECT_EQ(error_of([&] { consumer.session.run({bad}, consumer_out); }),
              "Session::Input 'x': invalid device tensor or dtype mismatch");
    DeviceTensor past_end = produced;
    past_end.offset = 5 * sizeof(float);
    bad = bound;
    bad.device = &past_end;
    EXPECT_EQ(error_of([&] { consumer.session.run({bad}, consumer_out); }),
              "Session::Input 'x': device range [20, 36) exceeds source size 32");
    DeviceTensor empty;
    bad.device = &empty;
    EXPECT_EQ(error_of([&] { consumer.session.run({bad}, consumer_out); }),
              "Session::Input 'x': invalid device tensor handle");
    bad = host_input(x, {4, 1, 1, 1, 1});
    EXPECT_EQ(error_of([&] { consumer.session.run({bad}, consumer_out); }),
              "Session::Input 'x': shape rank 5 unsupported (need 1..4)");
}

TEST(SessionBindings, PersistentInputsAreModelTensors) {
    AddWeight module;
    Fixture f(module);
    std::vector<float> values = {10, 20, 30, 40}, out(4);
    Session::Input weight_in;
    weight_in.name = "w";
    weight_in.persistent = true;
    weight_in.data = values.data();
    weight_in.shape = {4};
    auto outputs = host_output(out);
    f.session.run({weight_in}, outputs);  // uploads into w, then w + w
    EXPECT_FLOAT_EQ(out[2], 60.0f);

    Session::Input wrong = weight_in;
    wrong.shape = {5};
    std::vector<float> five(5);
    wrong.data = five.data();
    EXPECT_EQ(error_of([&] { f.session.run({wrong}, outputs); }),
              "Session::Input 'w': host size 20 != declared tensor size 16");
    float w[4];
    f.session.read_model_tensor("w", w, sizeof w);
    EXPECT_FLOAT_EQ(w[2], 30.0f);  // the failed run wrote nothing

    DeviceTensor device;
    Session::Input both = weight_in;
    both.upload = false;
    both.device = &device;
    device.tensor = f.session.model_tensors->get_tensor("w").tensor;
    device.buft = f.session.model_tensors->get_tensor("w").buft;
    EXPECT_EQ(error_of([&] { f.session.run({both}, outputs); }),
              "Session::Input 'w': persistent and device bindings are mutually exclusive");
    Session::Input unknown = weight_in;
    unknown.name = "nothing";
    EXPECT_EQ(error_of([&] { f.session.run({unknown}, outputs); }), "tensor nothing not found");
}

TEST(SessionBindings, OutputRequestsAreChecked) {
    AddWeight module;
    Fixture f(module);
    std::vector<float> x(4, 1.0f), out(4), small(3);
    struct Case {
        std::function<void(Session::Output&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[](Session::Output& o) { o.name = "x"; }, "Session::Output: exactly one of `index` (>=0) or `name` must be set"},
        {[](Session::Output& o) { o.index = -1; }, "Session::Output: exactly one of `index` (>=0) or `name` must be set"},
        {[](Session::Output& o) { o.index = 1; }, "Session::Output index 1 out of range (graph has 1 outputs)"},
        {[](Session::Output& o) { o.data = nullptr; }, "Session::Output requires a host buffer or a device tensor destination"},
        {[&](Session::Output& o) { o.data = small.data(); o.capacity = 12; },
         "Session::Output buffer too small for tensor (have 12, need 16)"},
        {[](Session::Output& o) { o.index = -1; o.name = "missing"; }, "tensor missing not found"},
    };
    for (const auto& c : cases) {
        auto outputs = host_output(out);
        c.change(outputs[0]);
        EXPECT_EQ(error_of([&] { f.session.run({host_input(x, {4})}, outputs); }), c.error);
    }
    // By name: the graph's input tensor is readable after the run.
    auto outputs = host_output(out);
    outputs[0].index = -1;
    outputs[0].name = "x";
    f.session.run({host_input(x, {4})}, outputs);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_EQ(f.session.cached_graph_count(), 1u);
}

TEST(SessionWeights, F32OnDiskLoadsIntoF16AndOtherPairsAreRefused) {
    struct Typed : AddWeight {
        std::string name;
        ggml_type memory;
        Typed(std::string n, ggml_type t) : name(std::move(n)), memory(t) {}
        void define_tensors(Session* s) override { s->model_tensors->new_tensor_1d(name, memory, 4); }
        void set_data(Session* s) override { s->load_weight(name); }
    };
    {
        Typed module("w", GGML_TYPE_F16);
        Fixture f(module);
        ggml_fp16_t half[4];
        f.session.read_model_tensor("w", half, sizeof half);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(ggml_fp16_to_fp32(half[i]), kWeight[i]);
        }
    }
    {
        Typed module("w16", GGML_TYPE_F32);
        GGUFLoader loader(model_path());
        Session session(&runtime_test::cpu_backend(), &module, &loader);
        EXPECT_EQ(error_of([&] { session.init_model(); }),
                  "Model tensor w16 is f16 in the file; the model needs f32: " + model_path());
    }
    {
        AddWeight module;
        GGUFLoader loader(model_path());
        Session session(&runtime_test::cpu_backend(), &module, &loader);
        std::vector<std::string> seen;
        session.weight_load_hook = [&](const std::string& name, ggml_bf_tensor t, GGUFLoader* l) {
            seen.push_back(name);
            EXPECT_EQ(l, &loader);
            EXPECT_EQ(t.tensor->type, GGML_TYPE_F32);
            throw std::runtime_error("refused " + name);
        };
        EXPECT_EQ(error_of([&] { session.init_model(); }), "refused w");
        EXPECT_EQ(seen, std::vector<std::string>{"w"});
    }
}

namespace {

// Exactly `nodes` graph nodes, shallow: scales of the input reduced by a
// balanced tree of additions.
struct WideModule : Module {
    int nodes;
    explicit WideModule(int n) : nodes(n) {}
    void define_tensors(Session*) override {}
    void set_data(Session*) override {}
    TensorBag build_graph(Session*, TensorBag in, TensorContainer* g) override {
        ggml_context* ctx = g->ctx_for_buft(in[0].buft).first;
        const int leaves = nodes % 2 == 1 ? (nodes + 1) / 2 : nodes / 2;
        std::vector<ggml_tensor*> level;
        for (int i = 0; i < leaves; ++i) {
            level.push_back(ggml_scale(ctx, in[0].tensor, 1.0f / static_cast<float>(leaves)));
        }
        while (level.size() > 1) {
            std::vector<ggml_tensor*> next;
            for (size_t i = 0; i + 1 < level.size(); i += 2) {
                next.push_back(ggml_add(ctx, level[i], level[i + 1]));
            }
            if (level.size() % 2 == 1) {
                next.push_back(level.back());
            }
            level = std::move(next);
        }
        ggml_tensor* y = nodes % 2 == 1 ? level[0] : ggml_scale(ctx, level[0], 1.0f);
        TensorBag out;
        out.append(y, in[0].buft);
        return out;
    }
};

}  // namespace

TEST(SessionLimits, LargeGraphsWarnAndOversizedGraphsFailWithoutCaching) {
    std::vector<float> x = {1, 2, 3, 4}, out(4);
    {
        WideModule module(52429);
        Session session(&runtime_test::cpu_backend(), &module, nullptr);
        session.compute_threads = 1;  // 52429 tiny nodes: thread barriers would dominate
        session.init_model();
        LogCapture capture;
        auto outputs = host_output(out);
        session.run({host_input(x, {4})}, outputs);
        EXPECT_NEAR(out[3], 4.0f, 1e-3);
        EXPECT_TRUE(capture.contains(kLogWarn, "graph has 52429 nodes, above 80% of scheduler cap 65536 — consider "
                                               "bumping kSchedGraphSize\n"));
    }
    for (int nodes : {62260, 70001}) {
        WideModule module(nodes);
        Session session(&runtime_test::cpu_backend(), &module, nullptr);
        session.init_model();
        auto outputs = host_output(out);
        const std::string error = error_of([&] { session.run({host_input(x, {4})}, outputs); });
        if (nodes == 62260) {
            EXPECT_EQ(error, "graph has 62260 nodes, above 95% of scheduler cap 65536 — bump kSchedGraphSize in session.cpp");
        } else {
            EXPECT_NE(error.find("beyond scheduler cap 65536"), std::string::npos) << error;
        }
        EXPECT_EQ(session.cached_graph_count(), 0u);
    }
}

namespace {

// acc += x, with acc a declared per-stream state tensor; output 0 is the new acc.
struct Accumulator : Module {
    void define_tensors(Session*) override {}
    void set_data(Session*) override {}
    TensorBag build_graph(Session* s, TensorBag in, TensorContainer* g) override {
        const ggml_bf_tensor acc = s->state_tensors->get_tensor("acc");
        ggml_context* ctx = g->ctx_for_buft(in[0].buft).first;
        ggml_tensor* sum = ggml_add(ctx, acc.tensor, in[0].tensor);
        TensorBag out;
        out.append(sum, in[0].buft);
        out.append(ggml_cpy(ctx, sum, acc.tensor), acc.buft);
        return out;
    }
};

}  // namespace

TEST(SessionState, EachStreamContinuesFromItsOwnState) {
    Accumulator module;
    Session session(&runtime_test::cpu_backend(), &module, nullptr);
    session.init_model();
    session.declare_state_tensor_1d("acc", GGML_TYPE_F32, 4);
    SessionState a = session.create_session_state();
    SessionState b = session.create_session_state();
    std::vector<float> x = {1, 2, 3, 4}, out(4);
    auto outputs = host_output(out);
    auto run = [&](SessionState& state) {
        session.run({host_input(x, {4})}, outputs, &state);
        return out;
    };
    EXPECT_EQ(run(a), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(run(a), (std::vector<float>{2, 4, 6, 8}));
    EXPECT_EQ(run(b), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(run(a), (std::vector<float>{3, 6, 9, 12}));
    session.reset_session_state(a);
    EXPECT_EQ(run(a), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(session.cached_graph_count(), 1u);

    SessionState empty;
    EXPECT_EQ(error_of([&] { session.reset_session_state(empty); }), "Session::reset_session_state: invalid handle");
}
