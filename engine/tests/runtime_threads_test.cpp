// The CPU threads of a graph: its work as the thread choice counts it, the
// choice itself, the allowance decided from what the threads waited for a
// processor, the ceiling from the environment, and graphs of one thread that
// never wake the pool's workers.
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
    // ceiling, and never more than the machine lately let them run.
    for (const double work : {2.0, 3.0, 100.0}) {
        for (const int limit : {1, 2, 4, 16}) {
            const int got = threads.choose(work * CpuThreads::kWorkPerThread, limit);
            SCOPED_TRACE(std::to_string(work) + " shares, limit " + std::to_string(limit));
            EXPECT_GE(got, 1);
            EXPECT_LE(got, std::min({limit, ceiling, static_cast<int>(work)}));
            EXPECT_LE(got, threads.allowance(work * CpuThreads::kWorkPerThread));
        }
    }
}

// Recorded scheduler statistics of the threads of a graph, in milliseconds:
// {ran, waited} per thread, the caller first.
using SampledGraph = std::vector<std::pair<double, double>>;

std::vector<ThreadTimes> times_of(const SampledGraph& graph) {
    std::vector<ThreadTimes> out;
    for (const auto& [ran, waited] : graph)
        out.push_back({static_cast<int64_t>(ran * 1e6), static_cast<int64_t>(waited * 1e6)});
    return out;
}

// Graphs of `width` threads, each `ms` long, whose last thread waited
// `share` of that time and the others nothing.
std::vector<SampledGraph> graphs(int count, int width, double share, double ms = 20) {
    SampledGraph g(static_cast<size_t>(width), {ms, 0});
    g.back() = {ms * (1 - share), ms * share};
    return std::vector<SampledGraph>(static_cast<size_t>(count), g);
}

std::vector<SampledGraph> operator+(std::vector<SampledGraph> a, const std::vector<SampledGraph>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ThreadAllowance, FollowsWhatTheThreadsWaitedForAProcessor) {
    const int P = ThreadAllowance::kPatience;
    struct Case {
        const char* name;
        int ceiling;
        std::vector<SampledGraph> graphs;
        int allowed;  // after the graphs
    };
    const Case cases[] = {
        {"a quiet machine keeps the ceiling", 4, graphs(20, 4, 0.01), 4},
        {"waiting a little is no reason to narrow", 4, graphs(20, 4, 0.2), 4},
        // n (1 - w) threads' worth of work: 4 x 0.5 = 2, 4 x 0.7 = 1.2.
        {"a thread waiting half the graph halves it", 4, graphs(1, 4, 0.5), 2},
        // Each thread's wait holds the others at a barrier: 4 x 0.1 add up
        // to 0.4, and 4 x (1 - 0.4) = 2.4 threads' worth.
        {"the threads' waits add up", 4, {{{18, 2}, {18, 2}, {18, 2}, {18, 2}}}, 2},
        {"a graph crowded out narrows to what the threads got", 4, graphs(1, 4, 0.7), 1},
        {"two threads narrow when one waited more than it ran", 4, graphs(1, 4, 0.5) + graphs(1, 2, 0.55), 1},
        {"two threads that waited under half hold", 4, graphs(1, 4, 0.5) + graphs(5, 2, 0.45), 2},
        // 2 ms graphs: judged only once five of them fill a window.
        {"short graphs are judged together", 4, graphs(4, 4, 0.9, 2), 4},
        {"short graphs together narrow", 4, graphs(5, 4, 0.9, 2), 1},
        {"one thread widens after a run of clean graphs", 4,
         graphs(1, 4, 0.9) + graphs(P, 1, 0.05), 2},
        {"one clean graph short of the patience keeps one", 4,
         graphs(1, 4, 0.9) + graphs(P - 1, 1, 0.05), 1},
        {"a middling graph restarts the count", 4,
         graphs(1, 4, 0.9) + graphs(P - 1, 1, 0.05) + graphs(1, 1, 0.3) + graphs(P - 1, 1, 0.05), 1},
        {"one thread that waits more than it runs stays alone", 4, graphs(1, 4, 0.9) + graphs(50, 1, 0.55), 1},
        {"widening stops at the ceiling", 3, graphs(1, 3, 0.9) + graphs(10 * P, 1, 0.0) + graphs(10 * P, 2, 0.0) +
                                                 graphs(10 * P, 3, 0.0), 3},
        // Two of four allowed: narrower graphs say nothing of a third thread.
        {"narrow graphs never widen the allowance", 4, graphs(1, 4, 0.5) + graphs(10 * P, 1, 0.0), 2},
        // Room for three but not four: a failed rise doubles the patience,
        // so the next try at four comes 2P clean windows later, not P.
        {"a failed rise waits twice as long before the next", 4,
         graphs(1, 4, 0.3) + graphs(P, 3, 0.0) + graphs(1, 4, 0.3) + graphs(2 * P - 1, 3, 0.0), 3},
        {"and tries again after that", 4,
         graphs(1, 4, 0.3) + graphs(P, 3, 0.0) + graphs(1, 4, 0.3) + graphs(2 * P, 3, 0.0), 4},
        {"a rise that holds makes the next one quick again", 4,
         graphs(1, 4, 0.6) + graphs(P, 2, 0.0) + graphs(1, 3, 0.4) + graphs(2 * P, 2, 0.0) + graphs(1, 3, 0.0) +
             graphs(P - 1, 3, 0.0), 4},
        {"graphs wider than the ceiling are ignored", 2, graphs(3, 4, 0.9), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadAllowance allowance(c.ceiling);
        for (const SampledGraph& g : c.graphs) {
            const std::vector<ThreadTimes> times = times_of(g);
            allowance.observe(times);
        }
        EXPECT_EQ(allowance.threads(), c.allowed);
    }
}

// Where a graph's work is known a rise has to pay: graphs of the same work
// that run no faster on one thread more than before it take it back, even
// though no thread waited (a woken worker on a machine crowded by another
// session, measured: a joint step of 1.6 ms on one thread took 2.6 ms on
// two).
TEST(ThreadAllowance, ARiseThatBuysNoSpeedIsTakenBack) {
    const int P = ThreadAllowance::kPatience;
    constexpr double kWork = 1e8;
    struct Run {
        int count;
        SampledGraph graph;
        double work;
    };
    auto clean = [&](int count, int width, double ms) {
        return Run{count, SampledGraph(static_cast<size_t>(width), {ms, 0}), kWork};
    };
    // Crowded down to one thread, then the clean windows that earn a rise to two.
    const std::vector<Run> risen = {{1, graphs(1, 4, 0.9)[0], kWork}, clean(P, 1, 20)};
    struct Case {
        const char* name;
        std::vector<Run> after;
        int allowed;
    };
    const Case cases[] = {
        {"two threads as slow as one are taken back", {clean(1, 2, 20)}, 1},
        {"two threads slower than one are taken back", {clean(1, 2, 26)}, 1},
        {"two threads that are faster hold", {clean(1, 2, 11)}, 2},
        {"and the next rise follows after the usual patience", {clean(1, 2, 11), clean(P - 1, 2, 11)}, 3},
        {"a rise taken back waits twice as long before the next", {clean(1, 2, 20), clean(2 * P - 1, 1, 20)}, 1},
        {"and tries again after that", {clean(1, 2, 20), clean(2 * P, 1, 20)}, 2},
        {"without the work a rise is judged by the waits alone", {{1, SampledGraph(2, {20, 0}), 0}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadAllowance allowance(4);
        std::vector<Run> runs = risen;
        runs.insert(runs.end(), c.after.begin(), c.after.end());
        for (const Run& r : runs)
            for (int i = 0; i < r.count; ++i) allowance.observe(times_of(r.graph), r.work);
        EXPECT_EQ(allowance.threads(), c.allowed);
    }
}

// A rise the joint steps took back for want of speed leaves an encoder pass
// that had earned two threads on them: larger nodes pay for a thread where
// small ones do not. Crowding still narrows it (ShortGraphsNeverWidenLongOnes).
TEST(ThreadAllowances, ARiseTakenBackInShortGraphsLeavesLongOnesAlone) {
    const int P = ThreadAllowance::kPatience;
    const int joint = CpuThreads::size_class(5 * CpuThreads::kWorkPerThread);
    const int encoder = CpuThreads::size_class(9000 * CpuThreads::kWorkPerThread);
    ThreadAllowances allowances(4);
    auto feed = [&](int size_class, int count, const SampledGraph& g) {
        for (int i = 0; i < count; ++i) allowances.observe(size_class, times_of(g), 1e8);
    };
    feed(encoder, 1, graphs(1, 4, 0.9, 2000)[0]);  // crowded out on its own
    feed(joint, 1, graphs(1, 4, 0.7)[0]);
    feed(encoder, P, SampledGraph(1, {2000, 0}));
    feed(joint, P, SampledGraph(1, {20, 0}));
    ASSERT_EQ(allowances.threads(encoder), 2);
    ASSERT_EQ(allowances.threads(joint), 2);
    feed(joint, 1, SampledGraph(2, {20, 0}));  // no faster on two
    EXPECT_EQ(allowances.threads(joint), 1);
    EXPECT_EQ(allowances.threads(encoder), 2);
}

// Graphs are judged by their size. A transducer's joint steps (about five
// threads' worth) that look clean say nothing of an offline encoder pass
// (thousands): the pass keeps the allowance it was crowded down to, until
// passes of its own run clean; crowding seen in the joint steps narrows it
// at once.
TEST(ThreadAllowances, ShortGraphsNeverWidenLongOnes) {
    const int P = ThreadAllowance::kPatience;
    const int joint = CpuThreads::size_class(5 * CpuThreads::kWorkPerThread);
    const int encoder = CpuThreads::size_class(9000 * CpuThreads::kWorkPerThread);
    ASSERT_LT(joint, encoder);
    EXPECT_EQ(CpuThreads::size_class(CpuThreads::kWorkPerThread), 0);
    struct Step {
        int size_class;
        std::vector<SampledGraph> graphs;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int joint_allowed, encoder_allowed;
    };
    const Case cases[] = {
        {"clean joint steps after a crowded pass", {{encoder, graphs(1, 4, 0.9, 2000)}, {joint, graphs(20 * P, 1, 0.0)}},
         4, 1},
        {"the pass widens on its own clean passes",
         {{encoder, graphs(1, 4, 0.9, 2000)}, {encoder, graphs(P, 1, 0.0, 2000)}}, 4, 2},
        {"crowded joint steps narrow the pass", {{joint, graphs(1, 4, 0.7)}}, 1, 1},
        {"a joint class that stays narrow does not narrow the pass again",
         {{joint, graphs(1, 4, 0.7)}, {encoder, graphs(P, 1, 0.0, 2000)}, {joint, graphs(3, 1, 0.6)}}, 1, 4},
        // The joint steps' crowding is a few milliseconds; the pass's own
        // clean run at one thread says it was not crowded out with them.
        {"a pass narrowed by the joint steps takes its threads back on its next clean pass",
         {{joint, graphs(1, 4, 0.7)}, {encoder, graphs(1, 1, 0.0, 2000)}}, 1, 4},
        {"a pass crowded like the joint steps keeps the narrowing",
         {{joint, graphs(1, 4, 0.7)}, {encoder, graphs(3, 1, 0.6, 2000)}}, 1, 1},
        {"a pass narrowed during a rise gets back only what it had earned",
         {{encoder, graphs(1, 4, 0.6, 2000)}, {encoder, graphs(P, 2, 0.0, 2000)}, {joint, graphs(1, 4, 0.7)},
          {encoder, graphs(1, 1, 0.0, 2000)}},
         1, 2},
        {"a pass crowded out leaves the joint steps alone", {{encoder, graphs(1, 4, 0.7, 2000)}}, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadAllowances allowances(4);
        for (const Step& step : c.steps)
            for (const SampledGraph& g : step.graphs) allowances.observe(step.size_class, times_of(g));
        EXPECT_EQ(allowances.threads(joint), c.joint_allowed);
        EXPECT_EQ(allowances.threads(encoder), c.encoder_allowed);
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
    // The workers whose scheduler statistics decide the allowance are
    // exactly these threads, by ggml's index.
    std::vector<pid_t> named = manager.cpu_threads->worker_ids();
    ASSERT_EQ(named.size(), 4u);
    EXPECT_EQ(named[0], 0);
    named.erase(named.begin());
    std::sort(named.begin(), named.end());
    std::vector<pid_t> found;
    for (const auto& [tid, runs] : workers) found.push_back(static_cast<pid_t>(std::stoi(tid)));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(named, found);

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
