#pragma once

// Graph modules and the session that runs them: a session binds one root
// module to a backend manager and (optionally) the model's GGUF loader,
// declares and uploads the module tree's weights, builds one ggml graph per
// input signature, keeps a small least-recently-used cache of them and
// computes them on the backend scheduler.

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/memory.h"
#include "runtime/ggml/packed_product.h"
#include "runtime/ggml/tensor_container.h"

namespace ggml_runtime {

class Session;

// Multiply-adds of one computation of `graph`, roughly: a product's
// multiply-adds, for any other node its output's elements. Sizes the
// graph's thread count (CpuThreads::choose).
double graph_work(const ggml_cgraph* graph);

// Base of every network part. Modules belong to their model objects, never to
// the session that runs them.
class Module {
public:
    virtual ~Module() = default;
    // Declares the module's weights in session->model_tensors.
    virtual void define_tensors(Session* session) = 0;
    // Adds the module's operations for one graph to contexts of `graph`
    // (TensorContainer::ctx_for_buft). Runs twice for every new graph and
    // must yield the same operations both times.
    virtual TensorBag build_graph(Session* session, TensorBag inputs, TensorContainer* graph) = 0;
    // Uploads the module's weights, normally Session::load_weight per weight.
    virtual void set_data(Session* session) = 0;
};

// A tensor resident in device memory, addressed from `offset` bytes on.
struct DeviceTensor {
    ggml_tensor* tensor = nullptr;
    ggml_backend_buffer_type_t buft = nullptr;
    size_t offset = 0;
};

// One graph node as the scheduler placed it.
struct ScheduleRecord {
    std::string op;
    std::string tensor;
    std::string backend;
};

// A stream's private copy of a session's declared state tensors. A state
// whose container is null is an empty handle.
struct SessionState {
    std::unique_ptr<TensorContainer> container;
};

class Session {
public:
    // The most nodes (and leaves) one graph may have. The scheduler itself
    // is sized to the graphs built so far (its tables, some 20 KB a node,
    // are reserved whole when it is made), and made again when a larger one
    // comes.
    static constexpr size_t kSchedGraphSize = 65536;

    struct Input {
        std::string name;
        ggml_type type = GGML_TYPE_F32;
        const void* data = nullptr;
        std::vector<int64_t> shape;  // 1 to 4 sizes, ne0 first
        bool persistent = false;     // an existing tensor of model_tensors
        bool upload = true;          // copy `data` in before computing
        bool sync = false;           // make that copy blocking
        const DeviceTensor* device = nullptr;  // alias device memory instead of uploading
    };

    struct Output {
        int index = -1;    // position in the graph's output bag, or negative
        std::string name;  // or the name of a tensor of the graph container
        void* data = nullptr;
        size_t capacity = 0;
        std::array<int64_t, 4> ne{0, 0, 0, 0};  // written back
        DeviceTensor* device = nullptr;         // filled with the output's location
    };

    struct StateSpec {
        std::string name;
        ggml_type type = GGML_TYPE_F32;
        int dims = 1;
        std::array<int64_t, 4> ne{1, 1, 1, 1};
    };

    struct CachedGraph {
        std::unique_ptr<TensorContainer> container;
        TensorBag inputs;
        TensorBag outputs;
        std::vector<uint8_t> graph_mem;
        ggml_cgraph* graph = nullptr;
        std::vector<ScheduleRecord> schedule;
        std::vector<ggml_tensor*> state_writers;
        uint64_t generation = 0;
        bool direct = false;
        ggml_backend_t direct_backend = nullptr;
        double work = 0;  // multiply-adds of one computation, roughly (graph_work)
        size_t entries = 0;  // nodes and leaves
    };

    // Counters of the graph cache, for callers that size it.
    struct CacheStats {
        uint64_t hits = 0;
        uint64_t misses = 0;
        uint64_t evictions = 0;
    };

    using WeightLoadHook = std::function<void(const std::string&, ggml_bf_tensor, GGUFLoader*)>;
    using MakeInputs = std::function<TensorBag(Session*, TensorContainer*)>;
    using Upload = std::function<bool(Session*, TensorContainer*)>;
    using ReadOutputs = std::function<bool(Session*, const TensorBag&, TensorContainer*)>;

    Session(BackendManager* backend_manager, Module* module, GGUFLoader* loader);
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void init_model();
    // Declares the module tree's weights into a container that is never
    // allocated and checks them against the file as init_model does, then
    // forgets them: for owners that build their session on first use but
    // must refuse a bad file when they are made.
    void check_weights();
    void init_scheduler();
    // Marks a model tensor the module fills itself (a fused or folded copy
    // of file weights, a state, a constant) or can do without: made by
    // define_tensors right after declaring it. Every other declared tensor
    // is a weight the file must hold, in a type load_weight takes (the same,
    // or F32 for an F16 tensor); init_model and check_weights refuse a file
    // that lacks one before anything is allocated.
    void mark_not_from_file(const std::string& name);
    void load_weight(const std::string& name);
    // Lays a loaded F16 or Q8_0 weight out for the packed CPU product
    // (packed_product.h, packed_product_q8.h) as rows of `depth` values (0:
    // its first dimension) when this session computes it on a CPU that runs
    // that kernel; returns whether it did. Every product with that weight
    // must then go through weight_product: a graph in which anything else
    // reads it is refused with std::runtime_error when it is first built.
    bool pack_weight(const std::string& name, int64_t depth = 0);
    // The row length a weight was packed with, 0 when it was not.
    int64_t packed_depth(const ggml_tensor* weight) const { return packed_.depth(weight); }
    bool is_packed(const ggml_tensor* weight) const { return packed_depth(weight) != 0; }
    // The weights this session packed, and the instruction-set path of its
    // own kernels (fixed by init_model: cpu_path() then, Generic for a GPU
    // session or one that does not pack).
    const PackedWeights& packed_weights() const { return packed_; }
    void run(const std::vector<Input>& inputs, std::vector<Output>& outputs, SessionState* state = nullptr);
    void run_impl(uint64_t signature, const MakeInputs& make_inputs, const Upload& upload,
                  const ReadOutputs& read_outputs, SessionState* state);
    ggml_cgraph* build_cgraph(const TensorBag& inputs, const TensorBag& outputs, size_t capacity,
                              std::vector<uint8_t>& graph_mem);
    void read_model_tensor(const std::string& name, void* host, size_t capacity);

    // Per-stream state (unused by every model here; a run without state is unchanged).
    ggml_bf_tensor declare_state_tensor_1d(const std::string& name, ggml_type type, int64_t ne0);
    ggml_bf_tensor declare_state_tensor_2d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1);
    ggml_bf_tensor declare_state_tensor_3d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1,
                                           int64_t ne2);
    SessionState create_session_state();
    void reset_session_state(SessionState& state);
    void bind_session_state(SessionState& state);
    std::vector<ggml_tensor*> collect_state_writers(ggml_cgraph* graph);

    // The schedule report of the cached graphs. Takes no lock: not while running.
    void dump_schedule(std::ostream& out, const std::string& title) const;

    // The signature Session::run computes for these inputs (64-bit FNV-1a).
    uint64_t graph_signature(const std::vector<Input>& inputs) const;
    bool is_cached(uint64_t signature) const { return graph_cache_.contains(signature); }
    size_t cached_graph_count() const { return graph_cache_.size(); }
    CacheStats cache_stats() const { return stats_; }
    uint64_t generation() const { return generation_; }
    BackendManager* backend_manager() const { return backend_manager_; }
    GGUFLoader* loader() const { return loader_; }

    bool use_gpu = false;
    int32_t gpu_device_idx = 0;
    std::unique_ptr<TensorContainer> model_tensors;
    std::unique_ptr<TensorContainer> state_tensors;
    // Refuses (throws) a weight the session's device cannot take: asked for
    // every declared weight the file holds when the weights are checked
    // (init_model, check_weights), and by load_weight before each load.
    WeightLoadHook weight_load_hook;
    size_t graph_cache_capacity = 4;
    // Most CPU threads of a scheduled computation: the manager's ceiling
    // (cpu_threads.h) unless an owner lowers it; each graph then runs on as
    // many of them as its work pays for and the machine has free.
    int compute_threads = 4;
    // False: every graph runs on compute_threads exactly, whatever its size
    // and the machine's load; for benchmarks that measure thread counts.
    bool fit_threads = true;
    // Called by the scheduler for every node it computes (ggml's evaluation
    // callback); set by profilers. While set, every run goes through the
    // scheduler, which then computes the graph node by node.
    ggml_backend_sched_eval_callback eval_callback = nullptr;
    void* eval_callback_data = nullptr;
    // Whether pack_weight packs; set before init_model (benchmarks compare).
    bool pack_products = true;

private:
    void check_declared_weights() const;
    std::unique_ptr<CachedGraph> build_entry(const MakeInputs& make_inputs);
    void compute(CachedGraph& entry, bool hit, const Upload& upload, const ReadOutputs& read_outputs,
                 SessionState* state);
    TensorContainer& state_tensors_or_throw();
    void drop_entry(uint64_t signature);
    void clear_cache();
    ggml_backend_t backend_for_tensor(const ggml_tensor* tensor) const;
    // A scheduler for graphs of `nodes` nodes and leaves: the current one
    // when it is large enough, else a new one (every cached graph dropped).
    void fit_scheduler(size_t nodes);
    void track_buffer_sizes(CachedGraph& entry);
    void detect_direct(CachedGraph& entry);
    void capture_schedule(CachedGraph& entry);

    GGUFLoader* loader_ = nullptr;
    std::unordered_set<std::string> not_from_file_;
    std::vector<StateSpec> state_specs_;
    BackendManager* backend_manager_ = nullptr;
    Module* module_ = nullptr;
    BufferTypeList buft_list_;
    std::vector<ggml_backend_t> backends_;
    ggml_backend_sched_t sched_ = nullptr;
    size_t sched_size_ = 0;  // the graph size sched_ was made for
    bool initialised_ = false;
    std::vector<uint8_t> scratch_graph_mem_;
    std::unordered_map<uint64_t, std::unique_ptr<CachedGraph>> graph_cache_;
    std::list<uint64_t> recency_;
    std::vector<size_t> compute_buffer_sizes_;
    PackedWeights packed_;
    uint64_t generation_ = 0;
    CacheStats stats_;
};

}  // namespace ggml_runtime
