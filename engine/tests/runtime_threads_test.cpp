// The CPU threads of a graph: its work as the thread choice counts it, the
// choice itself, the ceiling from the environment, and graphs of one thread
// that never wake the pool's workers.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ggml/cpu_threads.h"
#include "runtime_test_support.h"

using namespace ggml_runtime;

namespace {

// A graph of its own, in a context that owns its tensors' memory.
struct Graph {
    explicit Graph(size_t bytes = 64 << 20) {
        ggml_init_params params{bytes, nullptr, false};
        ctx = ggml_init(params);
        graph = ggml_new_graph(ctx);
    }
    ~Graph() { ggml_free(ctx); }
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;
    ggml_tensor* zeros(ggml_type type, int64_t ne0, int64_t ne1) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
        std::memset(t->data, 0, ggml_nbytes(t));
        return t;
    }
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
};

TEST(GraphWork, ProductsCountMultiplyAddsAndOtherNodesTheirElements) {
    struct Case {
        const char* name;
        int64_t k, m, n;  // weight [k, m] times x [k, n]
        bool add;         // then a bias over the [m, n] result
        double work;
    };
    const Case cases[] = {
        {"product", 64, 32, 8, false, 64.0 * 32 * 8},
        {"product and bias", 64, 32, 8, true, 64.0 * 32 * 8 + 32 * 8},
        {"matrix times vector", 640, 2560, 1, false, 640.0 * 2560},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Graph g;
        ggml_tensor* y = ggml_mul_mat(g.ctx, g.zeros(GGML_TYPE_F32, c.k, c.m), g.zeros(GGML_TYPE_F32, c.k, c.n));
        if (c.add) y = ggml_add(g.ctx, y, g.zeros(GGML_TYPE_F32, c.m, 1));
        ggml_build_forward_expand(g.graph, y);
        EXPECT_DOUBLE_EQ(graph_work(g.graph), c.work);
    }
}

TEST(CpuThreads, GraphsGetTheThreadsTheirWorkPaysForWithinTheLimits) {
    CpuThreads& threads = *runtime_test::cpu_backend().cpu_threads;
    const int ceiling = threads.ceiling();
    ASSERT_EQ(ceiling, 4) << "TESSARO_THREADS is not set in the tests";
    // A transducer's per-token step at the size of a 0.6B model: one thread,
    // whatever the machine.
    EXPECT_EQ(threads.choose(8e6, ceiling), 1);
    EXPECT_EQ(threads.choose(CpuThreads::kWorkPerThread * 1.9, ceiling), 1);
    // Larger graphs: one thread per share of work, at most the limit and the
    // ceiling, and never more than the processors free right now.
    for (const double work : {2.0, 3.0, 100.0}) {
        for (const int limit : {1, 2, 4, 16}) {
            const int got = threads.choose(work * CpuThreads::kWorkPerThread, limit);
            SCOPED_TRACE(std::to_string(work) + " shares, limit " + std::to_string(limit));
            EXPECT_GE(got, 1);
            EXPECT_LE(got, std::min({limit, ceiling, static_cast<int>(work)}));
            EXPECT_LE(got, threads.free_processors());
        }
    }
}

TEST(CpuThreads, TheCeilingComesFromTheEnvironment) {
    struct Unset {
        ~Unset() { unsetenv("TESSARO_THREADS"); }
    } unset;
    struct Case {
        const char* value;
        int ceiling;  // 0: refused
    };
    const Case cases[] = {{"1", 1}, {"3", 3}, {"64", 64}, {"0", 0}, {"65", 0}, {"four", 0}, {"2x", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("TESSARO_THREADS", c.value, 1);
        if (c.ceiling == 0) {
            try {
                BackendManager manager(BackendManager::Options{false, 0});
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("TESSARO_THREADS must be a whole number from 1 to 64, not '") + c.value + "'");
            }
            continue;
        }
        BackendManager manager(BackendManager::Options{false, 0});
        EXPECT_EQ(manager.cpu_threads->ceiling(), c.ceiling);
        Session session(&manager, nullptr, nullptr);
        EXPECT_EQ(session.compute_threads, c.ceiling);
    }
}

// ---- workers that rest ----------------------------------------------------------------------

// The ids of every thread of this process but the calling one.
std::vector<std::string> other_threads() {
    std::vector<std::string> out;
    const std::string self = std::to_string(gettid());
    DIR* tasks = opendir("/proc/self/task");
    while (const dirent* entry = readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid != "." && tid != ".." && tid != self) out.push_back(tid);
    }
    closedir(tasks);
    return out;
}

// The scheduler's state letter of a thread ('S': asleep).
char state_of(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/stat");
    std::string stat;
    std::getline(in, stat);
    return stat[stat.rfind(')') + 2];
}

// How many times the scheduler has put a thread on a processor.
long long times_run(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/schedstat");
    long long on_cpu = 0, waiting = 0, runs = 0;
    in >> on_cpu >> waiting >> runs;
    return runs;
}

// y = w x with a [4, 4] weight: a per-token-sized graph.
struct TinyProduct : Module {
    void define_tensors(Session* s) override { s->model_tensors->new_tensor_2d("w", GGML_TYPE_F32, 4, 4); }
    TensorBag build_graph(Session* s, TensorBag in, TensorContainer* g) override {
        const ggml_bf_tensor w = s->model_tensors->get_tensor("w");
        TensorBag out;
        out.append(ggml_mul_mat(g->ctx_for_buft(w.buft).first, w.tensor, in[0].tensor), w.buft);
        return out;
    }
    void set_data(Session* s) override {
        ggml_tensor* w = s->model_tensors->get_tensor("w").tensor;
        const std::vector<float> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        ggml_backend_tensor_set(w, identity.data(), 0, ggml_nbytes(w));
    }
};

// The pool's workers sleep once a graph is done, and a graph of one thread
// runs on the caller alone: none of them wakes for it.
TEST(CpuThreads, WorkersSleepAfterAGraphAndOneThreadGraphsNeverWakeThem) {
    BackendManager manager(BackendManager::Options{false, 0});
    ggml_backend_t cpu = manager.backends.back();
    const auto before = other_threads();
    {
        Graph g;
        ggml_tensor* y = ggml_mul_mat(g.ctx, g.zeros(GGML_TYPE_F32, 512, 512), g.zeros(GGML_TYPE_F32, 512, 64));
        ggml_build_forward_expand(g.graph, y);
        std::lock_guard lock(manager.mutex);
        manager.cpu_threads->apply(4);
        ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
    }
    std::map<std::string, long long> workers;  // tid -> times run
    for (const std::string& tid : other_threads())
        if (std::find(before.begin(), before.end(), tid) == before.end()) workers[tid] = 0;
    ASSERT_EQ(workers.size(), 3u) << "a pool of four threads has three workers beside the caller";

    // Waiting for an event, not for a time: each worker reaches its
    // condition variable once it has left the graph's last barrier.
    auto wait_until_asleep = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const bool asleep = std::all_of(workers.begin(), workers.end(),
                                            [](const auto& worker) { return state_of(worker.first) == 'S'; });
            if (asleep) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    ASSERT_TRUE(wait_until_asleep()) << "the workers never went to sleep";

    // Per-token graphs through a session. Turning from the pool to the
    // caller alone parks the pool once (ggml wakes its workers to pause
    // them); after that no graph of one thread wakes them.
    TinyProduct module;
    Session session(&manager, &module, nullptr);
    session.init_model();
    const std::vector<float> x = {1, 2, 3, 4};
    std::vector<float> y(4);
    for (int i = 0; i < 301; ++i) {
        if (i == 1) {
            ASSERT_TRUE(wait_until_asleep()) << "the parked workers never went to sleep";
            for (auto& [tid, runs] : workers) runs = times_run(tid);
        }
        Session::Input in;
        in.name = "x";
        in.data = x.data();
        in.shape = {4, 1};
        std::vector<Session::Output> out(1);
        out[0].index = 0;
        out[0].data = y.data();
        out[0].capacity = y.size() * sizeof(float);
        session.run({in}, out);
    }
    EXPECT_EQ(y, x);
    for (const auto& [tid, runs] : workers) {
        EXPECT_EQ(times_run(tid), runs) << "worker " << tid << " woke for a one-thread graph";
        EXPECT_EQ(state_of(tid), 'S');
    }
}

}  // namespace
