#include "runtime/ggml/session.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <unordered_set>

#include <ggml-alloc.h>

#include "runtime/ggml/diagnostics.h"
#include "runtime/ggml/logging.h"

namespace ggml_runtime {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kModelCtxSize = 64 * kMiB;
constexpr size_t kGraphDefaultCtxSize = 4 * kMiB;

constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

void mix(uint64_t& h, uint64_t v) { h = (h ^ v) * kFnvPrime; }

// 5 % headroom plus 64 KiB, in whole 4 KiB pages.
size_t with_headroom(size_t bytes) {
    const size_t grown = static_cast<size_t>(static_cast<double>(bytes) * 1.05) + 69631;
    return grown & ~static_cast<size_t>(4095);
}

double mib(size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

double elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

const char* source_base_name() {
    const char* path = __FILE__;
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

size_t host_bytes(const Session::Input& input) {
    size_t count = 1;
    for (int64_t n : input.shape) {
        count *= static_cast<size_t>(n);
    }
    return ggml_row_size(input.type, static_cast<int64_t>(count));
}

// The node and leaf counts ggml's graph expansion would reach from these
// outputs. ggml asserts when a graph overflows its capacity; counting first
// lets an oversized module tree become an error instead of an abort.
std::pair<size_t, size_t> count_graph(const TensorBag& outputs) {
    std::unordered_set<const ggml_tensor*> seen;
    std::vector<const ggml_tensor*> stack;
    size_t nodes = 0;
    size_t leafs = 0;
    for (const auto& out : outputs.tensors) {
        if (out.tensor != nullptr && seen.insert(out.tensor).second) {
            stack.push_back(out.tensor);
        }
    }
    while (!stack.empty()) {
        const ggml_tensor* t = stack.back();
        stack.pop_back();
        if (t->op == GGML_OP_NONE && (t->flags & GGML_TENSOR_FLAG_PARAM) == 0) {
            ++leafs;
        } else {
            ++nodes;
        }
        for (const ggml_tensor* src : t->src) {
            if (src != nullptr && seen.insert(src).second) {
                stack.push_back(src);
            }
        }
    }
    return {nodes, leafs};
}

}  // namespace

double graph_work(const ggml_cgraph* graph) {
    auto* g = const_cast<ggml_cgraph*>(graph);
    double work = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
        const ggml_tensor* node = ggml_graph_node(g, i);
        const auto elements = static_cast<double>(ggml_nelements(node));
        switch (node->op) {
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_ID:
        case GGML_OP_OUT_PROD:
        case GGML_OP_CUSTOM:  // the packed products and fused operations
            work += elements * static_cast<double>(node->src[0] != nullptr ? node->src[0]->ne[0] : 1);
            break;
        default: work += elements; break;
        }
    }
    return work;
}

Session::Session(BackendManager* backend_manager, Module* module, GGUFLoader* loader)
    : use_gpu(backend_manager->use_gpu),
      gpu_device_idx(backend_manager->gpu_device_idx),
      compute_threads(backend_manager->cpu_threads ? backend_manager->cpu_threads->ceiling() : 4),
      loader_(loader),
      backend_manager_(backend_manager),
      module_(module) {}

Session::~Session() {
    clear_cache();
    if (sched_ != nullptr) {
        ggml_backend_sched_free(sched_);
    }
    state_tensors.reset();
    model_tensors.reset();
}

void Session::init_model() {
    {
        std::lock_guard lock(backend_manager_->mutex);
        buft_list_ = backend_manager_->buft_list;
        backends_ = backend_manager_->backends;

        TensorContainer::Config config;
        config.template_ctx_size = kModelCtxSize;
        config.default_ctx_size = kModelCtxSize;
        clear_cache();
        packed_ = PackedWeights(pack_products && !use_gpu ? cpu_path() : CpuPath::Generic);
        model_tensors = std::make_unique<TensorContainer>(buft_list_, config);
        state_tensors = std::make_unique<TensorContainer>(buft_list_, config);
        // A re-initialised session keeps its declared state specs.
        for (const StateSpec& spec : state_specs_) {
            switch (spec.dims) {
            case 1: state_tensors->new_tensor_1d(spec.name, spec.type, spec.ne[0]); break;
            case 2: state_tensors->new_tensor_2d(spec.name, spec.type, spec.ne[0], spec.ne[1]); break;
            default: state_tensors->new_tensor_3d(spec.name, spec.type, spec.ne[0], spec.ne[1], spec.ne[2]); break;
            }
        }

        not_from_file_.clear();
        module_->define_tensors(this);
        check_declared_weights();
        model_tensors->free_template_ctx();
        model_tensors->allocate();
        module_->set_data(this);
        init_scheduler();
        if (loader_ != nullptr) {
            loader_->close_file();
        }
    }
    if (diagnostics::memstats()) {
        std::fprintf(stderr, "[memstats] model-container device=%.2f MB\n", mib(model_tensors->allocated_bytes()));
    }
}

void Session::check_weights() {
    if (model_tensors) {
        throw std::logic_error("Session::check_weights after Session::init_model");
    }
    TensorContainer::Config config;
    config.template_ctx_size = kModelCtxSize;
    config.default_ctx_size = kModelCtxSize;
    {
        std::lock_guard lock(backend_manager_->mutex);
        model_tensors = std::make_unique<TensorContainer>(backend_manager_->buft_list, config);
    }
    struct Forget {
        Session& session;
        ~Forget() { session.model_tensors.reset(); }
    } forget{*this};
    not_from_file_.clear();
    module_->define_tensors(this);
    check_declared_weights();
}

void Session::mark_not_from_file(const std::string& name) { not_from_file_.insert(name); }

void Session::check_declared_weights() const {
    if (loader_ == nullptr) {
        return;
    }
    // Before anything is allocated: a shape the file contradicts would
    // otherwise size a buffer from metadata alone, or reach a product as a
    // type it cannot take. File order, so the first tensor named is the
    // first one the file gets wrong.
    for (const std::string& name : loader_->tensor_names()) {
        if (!model_tensors->has_tensor(name)) {
            continue;
        }
        const ggml_bf_tensor declared = model_tensors->get_tensor(name);
        const ggml_tensor& needed = *declared.tensor;
        loader_->check_tensor(needed);
        const ggml_type stored = loader_->tensor_type(name);
        if (stored != needed.type && !(stored == GGML_TYPE_F32 && needed.type == GGML_TYPE_F16)) {
            throw std::runtime_error("Model tensor " + name + " is " + ggml_type_name(stored) +
                                     " in the file; the model needs " + ggml_type_name(needed.type) + ": " +
                                     loader_->path());
        }
        // The hook says what the buffer the weight is declared in can take
        // (a layout only another device runs): asked now, a session built
        // on first use refuses such a file when its owner is made.
        if (weight_load_hook) {
            weight_load_hook(name, declared, loader_);
        }
    }
    // A weight the module loads but the file lacks would otherwise fail only
    // when its values are read, after everything else was allocated.
    for (const auto& [name, tensor] : model_tensors->named_tensors()) {
        if (!loader_->has_tensor(name) && !not_from_file_.contains(name)) {
            throw std::runtime_error("Model tensor " + name + " is not in the file: " + loader_->path());
        }
    }
}

void Session::init_scheduler() {
    clear_cache();
    if (sched_ != nullptr) {
        ggml_backend_sched_free(sched_);
    }
    sched_ = nullptr;
    sched_size_ = 0;
    initialised_ = true;
    compute_buffer_sizes_.clear();
    generation_ = 0;
    if (diagnostics::memstats()) {
        std::fprintf(stderr, "[memstats] session-init sched_graph_size=%zu\n", kSchedGraphSize);
    }
}

void Session::fit_scheduler(size_t nodes) {
    if (sched_ != nullptr && sched_size_ >= nodes) {
        return;
    }
    // Twice the graph, in powers of two: the scheduler's hash set stays half
    // empty, and a slightly larger graph later does not make it again.
    const size_t size = std::min(std::max<size_t>(std::bit_ceil(2 * nodes), 1024), kSchedGraphSize);
    // ggml makes the scheduler's tables with unchecked mallocs and stops the
    // process at their first use when one failed: its split context
    // (GGML_SCHED_MAX_SPLIT_INPUTS, 30, input copies in both directions for
    // every possible split), four backend-id tables with an entry for each
    // of those copies and each node, and a hash set (at most twice the
    // graph's size) holding a backend id and a copy per backend for each
    // entry. Ask for as much first, so a machine that has no room gets an
    // error instead.
    const size_t split_inputs = size * 30 * 2;
    const size_t context = split_inputs * sizeof(ggml_tensor) + ggml_graph_overhead_custom(size, false);
    const size_t id_tables = 4 * (size + split_inputs) * sizeof(int);
    const size_t hash_set = 2 * size * (sizeof(ggml_tensor*) + sizeof(int) + backends_.size() * sizeof(ggml_tensor*));
    require_free(context + id_tables + hash_set,
                 string_format("the backend scheduler for graphs of %zu nodes", size));
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends_.data(), nullptr, static_cast<int>(backends_.size()),
                                                        size, false, false);
    if (sched == nullptr) {
        throw std::runtime_error("failed to create backend scheduler");
    }
    clear_cache();
    if (sched_ != nullptr) {
        ggml_backend_sched_free(sched_);
    }
    sched_ = sched;
    sched_size_ = size;
    compute_buffer_sizes_.clear();
    generation_ = 0;
    if (diagnostics::memstats()) {
        std::fprintf(stderr, "[memstats] scheduler graph_size=%zu context=%.2f MB\n", size, mib(context));
    }
}

void Session::clear_cache() {
    graph_cache_.clear();
    recency_.clear();
}

void Session::drop_entry(uint64_t signature) {
    recency_.remove(signature);
    graph_cache_.erase(signature);
}

void Session::load_weight(const std::string& name) {
    ggml_bf_tensor target = model_tensors->get_tensor(name);
    ggml_tensor* tensor = target.tensor;
    const ggml_type memory_type = tensor->type;
    const size_t n_bytes = ggml_nbytes(tensor);
    if (loader_ == nullptr) {
        throw std::runtime_error("Tensor not found: " + name);
    }
    const ggml_type disk_type = loader_->tensor_type(name);
    if (weight_load_hook) {
        weight_load_hook(name, target, loader_);
    }
    if (disk_type == memory_type) {
        const uint8_t* bytes = loader_->read_tensor(name, n_bytes);
        ggml_backend_tensor_set(tensor, bytes, 0, n_bytes);
        return;
    }
    if (disk_type == GGML_TYPE_F32 && memory_type == GGML_TYPE_F16) {
        const auto* values = reinterpret_cast<const float*>(loader_->read_tensor(name, 2 * n_bytes));
        std::vector<ggml_fp16_t> converted(n_bytes / sizeof(ggml_fp16_t));
        ggml_fp32_to_fp16_row(values, converted.data(), static_cast<int64_t>(converted.size()));
        ggml_backend_tensor_set(tensor, converted.data(), 0, n_bytes);
        return;
    }
    throw std::runtime_error("load_weight(" + name + "): cannot load on-disk dtype " +
                             std::to_string(static_cast<int>(disk_type)) + " into in-memory dtype " +
                             std::to_string(static_cast<int>(memory_type)) +
                             " (only same-dtype copy or F32->F16 convert supported)");
}

bool Session::pack_weight(const std::string& name, int64_t depth) {
    ggml_tensor* tensor = model_tensors->get_tensor(name).tensor;
    return packed_.pack(tensor, depth > 0 ? depth : tensor->ne[0]);
}

uint64_t Session::graph_signature(const std::vector<Input>& inputs) const {
    uint64_t h = kFnvOffset;
    for (const Input& input : inputs) {
        std::string name = input.name;
        ggml_type type = input.type;
        std::array<int64_t, 4> ne{1, 1, 1, 1};
        if (input.persistent) {
            if (!model_tensors) {
                throw std::runtime_error(string_format("tensor %s not found", input.name.c_str()));
            }
            const ggml_tensor* t = model_tensors->get_tensor(input.name).tensor;
            name = ggml_get_name(t);
            type = t->type;
            std::copy(std::begin(t->ne), std::end(t->ne), ne.begin());
        } else {
            for (size_t i = 0; i < input.shape.size() && i < 4; ++i) {
                ne[i] = input.shape[i];
            }
        }
        for (unsigned char c : name) {
            mix(h, c);
        }
        mix(h, 0);
        mix(h, static_cast<uint64_t>(type));
        for (int64_t n : ne) {
            mix(h, static_cast<uint64_t>(n));
        }
        if (input.device != nullptr) {
            const DeviceTensor& dev = *input.device;
            if (dev.tensor == nullptr || dev.buft == nullptr || dev.tensor->buffer == nullptr ||
                dev.tensor->data == nullptr) {
                throw std::runtime_error(
                    string_format("Session::Input '%s': invalid device tensor handle", input.name.c_str()));
            }
            mix(h, reinterpret_cast<uint64_t>(static_cast<const char*>(dev.tensor->data) + dev.offset));
        }
    }
    return h;
}

ggml_backend_t Session::backend_for_tensor(const ggml_tensor* tensor) const {
    const ggml_tensor* owner = tensor;
    while (owner != nullptr && owner->buffer == nullptr) {
        owner = owner->view_src;
    }
    if (owner == nullptr) {
        return nullptr;
    }
    ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(owner->buffer);
    ggml_backend_dev_t device = ggml_backend_buft_get_device(buft);
    for (ggml_backend_t backend : backends_) {
        if (ggml_backend_get_device(backend) == device && ggml_backend_supports_buft(backend, buft)) {
            return backend;
        }
    }
    return nullptr;
}

void Session::run(const std::vector<Input>& inputs, std::vector<Output>& outputs, SessionState* state) {
    const uint64_t signature = graph_signature(inputs);

    MakeInputs make_inputs = [&inputs](Session* session, TensorContainer* graph) {
        TensorBag bag;
        for (const Input& input : inputs) {
            const char* name = input.name.c_str();
            if (input.persistent) {
                if (input.device != nullptr) {
                    throw std::runtime_error(string_format(
                        "Session::Input '%s': persistent and device bindings are mutually exclusive", name));
                }
                bag.append(session->model_tensors->get_tensor(input.name));
                continue;
            }
            const auto& s = input.shape;
            ggml_bf_tensor bf;
            switch (s.size()) {
            case 1: bf = graph->new_tensor_1d(input.name, input.type, s[0]); break;
            case 2: bf = graph->new_tensor_2d(input.name, input.type, s[0], s[1]); break;
            case 3: bf = graph->new_tensor_3d(input.name, input.type, s[0], s[1], s[2]); break;
            case 4: bf = graph->new_tensor_4d(input.name, input.type, s[0], s[1], s[2], s[3]); break;
            default:
                throw std::runtime_error(
                    string_format("Session::Input '%s': shape rank %zu unsupported (need 1..4)", name, s.size()));
            }
            if (input.device != nullptr) {
                if (input.upload) {
                    throw std::runtime_error(
                        string_format("Session::Input '%s': device input cannot be persistent or uploaded", name));
                }
                const DeviceTensor& dev = *input.device;
                if (dev.tensor == nullptr || dev.buft == nullptr || dev.tensor->buffer == nullptr ||
                    dev.tensor->data == nullptr || dev.tensor->type != input.type) {
                    throw std::runtime_error(
                        string_format("Session::Input '%s': invalid device tensor or dtype mismatch", name));
                }
                const size_t size = host_bytes(input);
                const size_t source_size = ggml_nbytes(dev.tensor);
                if (dev.offset > source_size || size > source_size - dev.offset) {
                    throw std::runtime_error(string_format("Session::Input '%s': device range [%zu, %zu) exceeds source size %zu",
                                                           name, dev.offset, dev.offset + size, source_size));
                }
                if (bf.buft != dev.buft) {
                    throw std::runtime_error(string_format(
                        "Session::Input '%s': device buffer type does not match session placement", name));
                }
                bf.tensor->buffer = dev.tensor->buffer;
                bf.tensor->data = static_cast<char*>(dev.tensor->data) + dev.offset;
            }
            bag.append(bf);
        }
        return bag;
    };

    Upload upload = [&inputs](Session* session, TensorContainer* graph) {
        bool issued_async = false;
        for (const Input& input : inputs) {
            if (input.device != nullptr || !input.upload) {
                continue;
            }
            ggml_tensor* tensor = input.persistent ? session->model_tensors->get_tensor(input.name).tensor
                                                   : graph->get_tensor(input.name).tensor;
            const size_t size = host_bytes(input);
            const size_t declared = ggml_nbytes(tensor);
            if (size != declared) {
                throw std::runtime_error(string_format("Session::Input '%s': host size %zu != declared tensor size %zu",
                                                       input.name.c_str(), size, declared));
            }
            ggml_backend_t backend = session->backend_for_tensor(tensor);
            if (backend != nullptr && !input.sync) {
                ggml_backend_tensor_set_async(backend, tensor, input.data, 0, size);
                issued_async = true;
            } else {
                ggml_backend_tensor_set(tensor, input.data, 0, size);
            }
        }
        return issued_async;
    };

    ReadOutputs read_outputs = [&outputs](Session* session, const TensorBag& bag, TensorContainer* graph) {
        bool copied = false;
        for (Output& output : outputs) {
            const bool by_index = output.index >= 0;
            const bool by_name = !output.name.empty();
            if (by_index == by_name) {
                throw std::runtime_error("Session::Output: exactly one of `index` (>=0) or `name` must be set");
            }
            ggml_bf_tensor bf;
            if (by_index) {
                if (static_cast<size_t>(output.index) >= bag.size()) {
                    throw std::runtime_error(string_format("Session::Output index %d out of range (graph has %zu outputs)",
                                                           output.index, bag.size()));
                }
                bf = bag[static_cast<size_t>(output.index)];
            } else {
                bf = graph->get_tensor(output.name);
            }
            if (output.device != nullptr) {
                *output.device = DeviceTensor{bf.tensor, bf.buft, 0};
            } else if (output.data == nullptr) {
                throw std::runtime_error("Session::Output requires a host buffer or a device tensor destination");
            }
            if (output.data != nullptr) {
                const size_t need = ggml_nbytes(bf.tensor);
                if (output.capacity < need) {
                    throw std::runtime_error(string_format("Session::Output buffer too small for tensor (have %zu, need %zu)",
                                                           output.capacity, need));
                }
                if (ggml_backend_t backend = session->backend_for_tensor(bf.tensor); backend != nullptr) {
                    ggml_backend_tensor_get_async(backend, bf.tensor, output.data, 0, need);
                } else {
                    ggml_backend_tensor_get(bf.tensor, output.data, 0, need);
                }
                copied = true;
            }
            for (int d = 0; d < 4; ++d) {
                output.ne[static_cast<size_t>(d)] = bf.tensor->ne[d];
            }
        }
        return copied;
    };

    run_impl(signature, make_inputs, upload, read_outputs, state);
}

ggml_cgraph* Session::build_cgraph(const TensorBag& inputs, const TensorBag& outputs, size_t capacity,
                                   std::vector<uint8_t>& graph_mem) {
    graph_mem.assign(ggml_graph_overhead_custom(capacity, false) + 4096, 0);
    ggml_context* ctx = init_context_over(graph_mem.data(), graph_mem.size(), true);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, capacity, false);
    for (const auto& in : inputs.tensors) {
        ggml_set_input(in.tensor);
    }
    for (const auto& out : outputs.tensors) {
        for (ggml_tensor* t = out.tensor; t != nullptr; t = t->view_src) {
            ggml_set_output(t);
        }
        ggml_build_forward_expand(graph, out.tensor);
    }
    ggml_free(ctx);
    return graph;
}

void Session::run_impl(uint64_t signature, const MakeInputs& make_inputs, const Upload& upload,
                       const ReadOutputs& read_outputs, SessionState* state) {
    std::lock_guard lock(backend_manager_->mutex);
    if (!initialised_) {
        throw std::runtime_error("Session::run called before Session::init_model");
    }
    if (state != nullptr) {
        bind_session_state(*state);
    }

    CachedGraph* entry = nullptr;
    bool hit = false;
    if (auto it = graph_cache_.find(signature); it != graph_cache_.end()) {
        if (it->second->generation == generation_) {
            recency_.remove(signature);
            recency_.push_back(signature);
            entry = it->second.get();
            hit = true;
            ++stats_.hits;
        } else {
            drop_entry(signature);
        }
    }

    bool fresh = false;
    if (entry == nullptr) {
        ++stats_.misses;
        while (graph_cache_.size() >= graph_cache_capacity && !recency_.empty()) {
            const uint64_t oldest = recency_.front();
            recency_.pop_front();
            graph_cache_.erase(oldest);
            ++stats_.evictions;
        }
        auto built = build_entry(make_inputs);
        entry = built.get();
        if (diagnostics::memstats()) {
            const char* out_name = entry->outputs.size() > 0 ? ggml_get_name(entry->outputs[0].tensor) : "?";
            size_t graph_meta = entry->graph_mem.size();
            std::fprintf(stderr,
                         "[memstats] cache-entry out=%-20s nodes=%d graph_meta=%.2f MB device_arenas=%.2f MB "
                         "(entries now %zu)\n",
                         out_name, ggml_graph_n_nodes(entry->graph), mib(graph_meta),
                         mib(entry->container->allocated_bytes()), graph_cache_.size() + 1);
            entry->container->print_largest(12);
        }
        graph_cache_.emplace(signature, std::move(built));
        recency_.push_back(signature);
        fresh = true;
    }

    try {
        compute(*entry, hit, upload, read_outputs, state);
    } catch (...) {
        if (fresh) {
            drop_entry(signature);
        }
        throw;
    }
}

std::unique_ptr<Session::CachedGraph> Session::build_entry(const MakeInputs& make_inputs) {
    // Probe build: measures how many tensor headers each context needs, so
    // the cached graph's own contexts stay small.
    TensorContainer::Usage usage;
    {
        TensorContainer::Config probe_config;
        probe_config.template_ctx_size = kModelCtxSize;
        probe_config.default_ctx_size = kModelCtxSize;
        TensorContainer probe(buft_list_, probe_config);
        TensorBag probe_inputs = make_inputs(this, &probe);
        module_->build_graph(this, probe_inputs, &probe);
        usage = probe.measure();
    }

    auto entry = std::make_unique<CachedGraph>();
    TensorContainer::Config config;
    config.template_ctx_size = with_headroom(usage.template_bytes);
    config.default_ctx_size = kGraphDefaultCtxSize;
    for (const auto& [buft, used] : usage.used_bytes) {
        config.ctx_sizes[buft] = with_headroom(used);
    }
    config.named_only = true;
    entry->container = std::make_unique<TensorContainer>(buft_list_, config);
    entry->inputs = make_inputs(this, entry->container.get());
    entry->outputs = module_->build_graph(this, entry->inputs, entry->container.get());
    entry->container->allocate();
    entry->container->free_template_ctx();

    const auto [nodes, leafs] = count_graph(entry->outputs);
    if (nodes >= kSchedGraphSize || leafs >= kSchedGraphSize) {
        throw std::runtime_error(string_format("graph has %zu nodes and %zu leafs, beyond scheduler cap %zu — bump "
                                               "kSchedGraphSize in %s",
                                               nodes, leafs, kSchedGraphSize, source_base_name()));
    }
    ggml_cgraph* probe_graph = build_cgraph(entry->inputs, entry->outputs, kSchedGraphSize, scratch_graph_mem_);
    const size_t probed = static_cast<size_t>(ggml_graph_n_nodes(probe_graph));
    entry->graph = build_cgraph(entry->inputs, entry->outputs, std::min(2 * probed + 2048, kSchedGraphSize),
                                entry->graph_mem);
    packed_.check_graph(entry->graph);
    entry->state_writers = collect_state_writers(entry->graph);
    entry->work = graph_work(entry->graph);

    const int n = ggml_graph_n_nodes(entry->graph);
    const double cap = static_cast<double>(kSchedGraphSize);
    if (n > static_cast<int>(cap * 0.95)) {
        throw std::runtime_error(string_format("graph has %d nodes, above %.0f%% of scheduler cap %zu — bump kSchedGraphSize in ",
                                               n, 95.0, kSchedGraphSize) +
                                 source_base_name());
    }
    if (n > static_cast<int>(cap * 0.80)) {
        log_message(kLogWarn, __FILE__, __LINE__, "run_impl",
                    "graph has %d nodes, above %.0f%% of scheduler cap %zu — consider bumping kSchedGraphSize\n", n,
                    80.0, kSchedGraphSize);
    }
    entry->entries = nodes + leafs;
    // Before the entry is cached: a new scheduler drops the cached graphs.
    fit_scheduler(nodes + leafs);
    return entry;
}

void Session::compute(CachedGraph& entry, bool hit, const Upload& upload, const ReadOutputs& read_outputs,
                      SessionState* state) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const bool issued_async = upload(this, entry.container.get());
    const auto uploaded = clock::now();
    const char* out_name = entry.outputs.size() > 0 ? ggml_get_name(entry.outputs[0].tensor) : "?";

    if (hit && entry.direct && state == nullptr && entry.state_writers.empty() && eval_callback == nullptr) {
        if (ggml_backend_graph_compute_async(entry.direct_backend, entry.graph) != GGML_STATUS_SUCCESS) {
            log_message(kLogError, __FILE__, __LINE__, "run_impl", "Failed to compute graph (direct)\n");
            throw std::runtime_error("failed to compute graph");
        }
        const auto computed = clock::now();
        const bool copied = read_outputs(this, entry.outputs, entry.container.get());
        if (issued_async || copied) {
            ggml_backend_synchronize(entry.direct_backend);
        }
        const auto done = clock::now();
        if (diagnostics::timing()) {
            std::fprintf(stderr,
                         "[timing] session out=%-20s nodes=%d in=%.2f direct compute=%.2f out=%.2f total=%.2f ms\n",
                         out_name, ggml_graph_n_nodes(entry.graph), elapsed_ms(start, uploaded),
                         elapsed_ms(uploaded, computed), elapsed_ms(computed, done), elapsed_ms(start, done));
        }
        return;
    }

    // The scheduler is reset on every way out, success or failure.
    struct SchedReset {
        ggml_backend_sched_t sched;
        ~SchedReset() { ggml_backend_sched_reset(sched); }
    } reset{sched_};

    if (state != nullptr) {
        // Let the scheduler derive the writers' addresses again from the
        // state tensors this run was bound to.
        for (ggml_tensor* writer : entry.state_writers) {
            writer->buffer = nullptr;
            writer->data = nullptr;
        }
    }
    // ggml's graph allocator sizes its hash set (the graph's nodes and
    // leaves and a quarter more, rounded up to a prime) and its per-node
    // records (a destination and ten sources, 32 bytes each) to the graph
    // with unchecked mallocs: 512 bytes an entry covers both.
    require_free(entry.entries * 512, "the graph allocator's tables");
    if (!ggml_backend_sched_alloc_graph(sched_, entry.graph)) {
        // Only a compute buffer the backend could not have fails here.
        log_message(kLogError, __FILE__, __LINE__, "run_impl", "Failed to allocate graph\n");
        throw OutOfMemory("failed to allocate the compute buffers of a graph");
    }
    detect_direct(entry);
    track_buffer_sizes(entry);
    if (diagnostics::schedule_capture() && entry.schedule.empty()) {
        capture_schedule(entry);
    }
    const auto allocated = clock::now();
    CpuThreads* threads = backend_manager_->cpu_threads.get();
    int width = 0;
    if (threads != nullptr) {
        width = fit_threads ? threads->choose(entry.work, compute_threads) : compute_threads;
        threads->apply(width);
    }
    ggml_backend_sched_set_eval_callback(sched_, eval_callback, eval_callback_data);
    if (ggml_backend_sched_graph_compute_async(sched_, entry.graph) != GGML_STATUS_SUCCESS) {
        log_message(kLogError, __FILE__, __LINE__, "run_impl", "Failed to compute graph\n");
        throw std::runtime_error("failed to compute graph");
    }
    const auto computed = clock::now();
    if (threads != nullptr) threads->graph_done();
    read_outputs(this, entry.outputs, entry.container.get());
    ggml_backend_sched_synchronize(sched_);
    const auto done = clock::now();
    if (diagnostics::timing()) {
        std::fprintf(stderr,
                     "[timing] session out=%-20s nodes=%d threads=%d in=%.2f alloc=%.2f compute=%.2f out=%.2f total=%.2f ms\n",
                     out_name, ggml_graph_n_nodes(entry.graph), width, elapsed_ms(start, uploaded),
                     elapsed_ms(uploaded, allocated), elapsed_ms(allocated, computed), elapsed_ms(computed, done),
                     elapsed_ms(start, done));
    }
}

void Session::detect_direct(CachedGraph& entry) {
    entry.direct = false;
    entry.direct_backend = nullptr;
    const int n_nodes = ggml_graph_n_nodes(entry.graph);
    if (ggml_backend_sched_get_n_splits(sched_) != 1 || n_nodes == 0) {
        return;
    }
    ggml_backend_t backend = ggml_backend_sched_get_tensor_backend(sched_, ggml_graph_node(entry.graph, 0));
    if (backend == nullptr) {
        return;
    }
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    if (device == nullptr || ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) {
        return;
    }
    for (int i = 0; i < n_nodes; ++i) {
        ggml_tensor* node = ggml_graph_node(entry.graph, i);
        if ((node->flags & GGML_TENSOR_FLAG_COMPUTE) != 0 && !ggml_backend_supports_op(backend, node)) {
            return;
        }
    }
    entry.direct = true;
    entry.direct_backend = backend;
}

void Session::track_buffer_sizes(CachedGraph& entry) {
    if (compute_buffer_sizes_.size() < backends_.size()) {
        compute_buffer_sizes_.resize(backends_.size(), 0);
    }
    bool changed = false;
    for (size_t i = 0; i < backends_.size(); ++i) {
        const size_t size = ggml_backend_sched_get_buffer_size(sched_, backends_[i]);
        if (size != compute_buffer_sizes_[i]) {
            changed = true;
        }
        compute_buffer_sizes_[i] = size;
    }
    if (changed) {
        // The scheduler may have moved its compute buffers: every graph
        // allocated before now is rebuilt on its next use.
        ++generation_;
    }
    entry.generation = generation_;
}

void Session::capture_schedule(CachedGraph& entry) {
    if (diagnostics::memstats()) {
        for (ggml_backend_t backend : backends_) {
            const size_t size = ggml_backend_sched_get_buffer_size(sched_, backend);
            if (size != 0) {
                std::fprintf(stderr, "[memstats] sched-compute-buffer backend=%s size=%.2f MB\n",
                             ggml_backend_name(backend), mib(size));
            }
        }
    }
    const int n_nodes = ggml_graph_n_nodes(entry.graph);
    entry.schedule.reserve(static_cast<size_t>(n_nodes));
    for (int i = 0; i < n_nodes; ++i) {
        ggml_tensor* node = ggml_graph_node(entry.graph, i);
        ggml_backend_t backend = ggml_backend_sched_get_tensor_backend(sched_, node);
        entry.schedule.push_back(ScheduleRecord{ggml_op_desc(node), ggml_get_name(node),
                                                backend != nullptr ? ggml_backend_name(backend) : "<unassigned>"});
    }
}

void Session::read_model_tensor(const std::string& name, void* host, size_t capacity) {
    std::lock_guard lock(backend_manager_->mutex);
    ggml_tensor* tensor = model_tensors ? model_tensors->get_tensor(name).tensor : nullptr;
    if (tensor == nullptr) {
        throw std::runtime_error(string_format("tensor %s not found", name.c_str()));
    }
    const size_t need = ggml_nbytes(tensor);
    if (capacity < need) {
        throw std::runtime_error(string_format("Session::read_model_tensor('%s'): buffer too small (have %zu, need %zu)",
                                               name.c_str(), capacity, need));
    }
    ggml_backend_tensor_get(tensor, host, 0, need);
}

ggml_bf_tensor Session::declare_state_tensor_1d(const std::string& name, ggml_type type, int64_t ne0) {
    StateSpec spec{name, type, 1, {ne0, 1, 1, 1}};
    ggml_bf_tensor t = state_tensors_or_throw().new_tensor_1d(name, type, ne0);
    state_specs_.push_back(spec);
    return t;
}

ggml_bf_tensor Session::declare_state_tensor_2d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1) {
    StateSpec spec{name, type, 2, {ne0, ne1, 1, 1}};
    ggml_bf_tensor t = state_tensors_or_throw().new_tensor_2d(name, type, ne0, ne1);
    state_specs_.push_back(spec);
    return t;
}

ggml_bf_tensor Session::declare_state_tensor_3d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1,
                                                int64_t ne2) {
    StateSpec spec{name, type, 3, {ne0, ne1, ne2, 1}};
    ggml_bf_tensor t = state_tensors_or_throw().new_tensor_3d(name, type, ne0, ne1, ne2);
    state_specs_.push_back(spec);
    return t;
}

TensorContainer& Session::state_tensors_or_throw() {
    if (!state_tensors) {
        throw std::invalid_argument("Session: state tensors are declared after Session::init_model");
    }
    return *state_tensors;
}

SessionState Session::create_session_state() {
    std::lock_guard lock(backend_manager_->mutex);
    TensorContainer::Config config;
    config.template_ctx_size = kModelCtxSize;
    config.default_ctx_size = kModelCtxSize;
    auto container = std::make_unique<TensorContainer>(buft_list_, config);
    for (const StateSpec& spec : state_specs_) {
        switch (spec.dims) {
        case 1: container->new_tensor_1d(spec.name, spec.type, spec.ne[0]); break;
        case 2: container->new_tensor_2d(spec.name, spec.type, spec.ne[0], spec.ne[1]); break;
        case 3: container->new_tensor_3d(spec.name, spec.type, spec.ne[0], spec.ne[1], spec.ne[2]); break;
        default: throw std::runtime_error("SessionState: unsupported state tensor rank");
        }
    }
    container->free_template_ctx();
    container->allocate();
    for (const StateSpec& spec : state_specs_) {
        ggml_tensor* t = container->get_tensor(spec.name).tensor;
        ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
    }
    return SessionState{std::move(container)};
}

void Session::reset_session_state(SessionState& state) {
    std::lock_guard lock(backend_manager_->mutex);
    if (!state.container) {
        throw std::invalid_argument("Session::reset_session_state: invalid handle");
    }
    for (const StateSpec& spec : state_specs_) {
        ggml_tensor* t = state.container->get_tensor(spec.name).tensor;
        ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
    }
}

void Session::bind_session_state(SessionState& state) {
    if (!state.container) {
        throw std::invalid_argument("Session::bind_session_state: invalid handle");
    }
    for (const StateSpec& spec : state_specs_) {
        ggml_tensor* own = state_tensors->get_tensor(spec.name).tensor;
        ggml_tensor* theirs = state.container->get_tensor(spec.name).tensor;
        own->buffer = theirs->buffer;
        own->data = theirs->data;
    }
}

std::vector<ggml_tensor*> Session::collect_state_writers(ggml_cgraph* graph) {
    std::vector<ggml_tensor*> writers;
    if (state_specs_.empty() || !state_tensors) {
        return writers;
    }
    std::unordered_set<const ggml_tensor*> states;
    for (const StateSpec& spec : state_specs_) {
        states.insert(state_tensors->get_tensor(spec.name).tensor);
    }
    const int n_nodes = ggml_graph_n_nodes(graph);
    for (int i = 0; i < n_nodes; ++i) {
        ggml_tensor* node = ggml_graph_node(graph, i);
        for (const ggml_tensor* src = node->view_src; src != nullptr; src = src->view_src) {
            if (states.contains(src)) {
                writers.push_back(node);
                break;
            }
        }
    }
    return writers;
}

void Session::dump_schedule(std::ostream& out, const std::string& title) const {
    out << "== " << title << " ==\n";
    std::vector<const ScheduleRecord*> records;
    size_t graphs = 0;
    for (uint64_t signature : recency_) {
        auto it = graph_cache_.find(signature);
        if (it == graph_cache_.end() || it->second->schedule.empty()) {
            continue;
        }
        for (const ScheduleRecord& r : it->second->schedule) {
            records.push_back(&r);
        }
        ++graphs;
    }
    if (records.empty()) {
        out << "  <no snapshot — call Session::run() first>\n\n";
        return;
    }
    out << "cached graphs: " << graphs << "\n";

    std::vector<std::string> backend_order;
    std::map<std::string, size_t> per_backend;
    size_t longest_backend = 0;
    for (const ScheduleRecord* r : records) {
        if (per_backend[r->backend]++ == 0) {
            backend_order.push_back(r->backend);
            longest_backend = std::max(longest_backend, r->backend.size());
        }
    }
    out << "backend summary:\n";
    for (const std::string& name : backend_order) {
        out << "  " << name << ":" << std::string(longest_backend - name.size(), ' ') << " " << per_backend[name]
            << " nodes\n";
    }

    const size_t total = records.size();
    const size_t shown = std::min<size_t>(20, total);
    size_t op_width = 0;
    size_t tensor_width = 0;
    for (size_t i = 0; i < shown; ++i) {
        op_width = std::max(op_width, records[i]->op.size());
        tensor_width = std::max(tensor_width, records[i]->tensor.size());
    }
    out << "sample (first " << shown << " of " << total << " nodes):\n";
    for (size_t i = 0; i < shown; ++i) {
        const ScheduleRecord& r = *records[i];
        out << "  " << r.op << std::string(op_width - r.op.size(), ' ') << "  " << r.tensor
            << std::string(tensor_width - r.tensor.size(), ' ') << "  -> " << r.backend << "\n";
    }

    const bool cpu_only = std::all_of(records.begin(), records.end(),
                                      [](const ScheduleRecord* r) { return r->backend == "CPU"; });
    if (cpu_only) {
        out << "CPU-only run (no GPU backend to fall back from) ✓\n\n";
        return;
    }
    std::map<std::string, std::pair<size_t, std::string>> fallbacks;
    for (const ScheduleRecord* r : records) {
        if (r->backend != "CPU") {
            continue;
        }
        auto [it, inserted] = fallbacks.try_emplace(r->op, 0, r->tensor);
        ++it->second.first;
    }
    if (fallbacks.empty()) {
        out << "CPU-fallback ops (none) ✓\n\n";
        return;
    }
    out << "CPU-fallback ops ✗:\n";
    for (const auto& [op, info] : fallbacks) {
        out << "  " << op << "  x" << info.first;
        if (!info.second.empty()) {
            out << "  (e.g. " << info.second << ")";
        }
        out << "\n";
    }
    out << "\n";
}

}  // namespace ggml_runtime
