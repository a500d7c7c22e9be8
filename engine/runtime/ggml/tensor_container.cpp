/*
 * Declares tensors by name, sorts them into one ggml context per buffer type, and later gives them
 * memory in a single step. A declaration builds a template in a scratch context, picks a buffer
 * type, duplicates the template into that type's context and records the copy in names_. Callers
 * may also add tensors straight to a context through ctx_for_buft; those stay unknown to names_
 * unless cache_tensor registers them. Tensors declared here get their memory from allocate, so it
 * has to run after the declarations and before any data is copied in.
 */
#include "runtime/ggml/tensor_container.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <ggml-alloc.h>

#include "runtime/ggml/diagnostics.h"
#include "runtime/ggml/logging.h"

namespace ggml_runtime {

namespace {

// A null type and a type without a name both give a printable text, so the result can go straight
// to a %s.
const char* buft_name_or_unknown(ggml_backend_buffer_type_t buft) {
    const char* name = buft != nullptr ? ggml_backend_buft_name(buft) : nullptr;
    return name != nullptr ? name : "<unknown>";
}

// What the tensors of `ctx` that still need memory take in `buft`, for the
// text of a refused buffer.
double unplaced_bytes(ggml_context* ctx, ggml_backend_buffer_type_t buft) {
    const size_t alignment = ggml_backend_buft_get_alignment(buft);
    double total = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        // Views are left out because they use their source's memory. Each size is padded as the
        // allocator pads it: with an alignment of 32, a tensor of 100 bytes counts as 128.
        if (t->data == nullptr && t->view_src == nullptr) {
            total += static_cast<double>(GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), alignment));
        }
    }
    return total;
}

}  // namespace

TensorContainer::TensorContainer(BufferTypeList buft_list, Config config)
    : config_(std::move(config)), buft_list_(std::move(buft_list)) {}

TensorContainer::~TensorContainer() {
    // names_ and ctx_map_ hold plain pointers into the contexts, so they are emptied before
    // contexts_ releases them. Every ggml_bf_tensor handed out by this container dangles
    // afterwards.
    names_.clear();
    for (ggml_backend_buffer_t buffer : buffers_) {
        ggml_backend_buffer_free(buffer);
    }
    buffers_.clear();
    ctx_map_.clear();
    contexts_.clear();
    free_template_ctx();
}

// Made on first use, and again if a declaration follows free_template_ctx. Templates pile up in
// it, so template_ctx_size must cover all those declared between two frees.
ggml_context* TensorContainer::template_ctx() {
    if (!template_ctx_) {
        template_ctx_ = OwnedContext(config_.template_ctx_size);
    }
    return template_ctx_.get();
}

// Declared tensors survive this, since they are duplicates living in the contexts of their buffer
// types.
void TensorContainer::free_template_ctx() { template_ctx_.reset(); }

ggml_bf_tensor TensorContainer::new_tensor_1d(const std::string& name, ggml_type type, int64_t ne0) {
    return m_create_tensor(ggml_new_tensor_1d(template_ctx(), type, ne0), name);
}

ggml_bf_tensor TensorContainer::new_tensor_2d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1) {
    return m_create_tensor(ggml_new_tensor_2d(template_ctx(), type, ne0, ne1), name);
}

ggml_bf_tensor TensorContainer::new_tensor_3d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1,
                                              int64_t ne2) {
    return m_create_tensor(ggml_new_tensor_3d(template_ctx(), type, ne0, ne1, ne2), name);
}

ggml_bf_tensor TensorContainer::new_tensor_4d(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1,
                                              int64_t ne2, int64_t ne3) {
    return m_create_tensor(ggml_new_tensor_4d(template_ctx(), type, ne0, ne1, ne2, ne3), name);
}

ggml_bf_tensor TensorContainer::m_create_tensor(ggml_tensor* template_tensor, const std::string& name) {
    GGML_ASSERT(!buft_list_.empty());
    // The first entry that is its device's default type wins: the GPU when one
    // was chosen; the CPU's extra types are never default, so the plain CPU
    // type (always last) takes everything else.
    ggml_backend_buffer_type_t buft = buft_list_.back().second;
    for (const auto& [device, candidate] : buft_list_) {
        if (device != nullptr && ggml_backend_dev_buffer_type(device) == candidate) {
            buft = candidate;
            break;
        }
    }
    if (diagnostics::log_placement()) {
        log_message(kLogInfo, __FILE__, __LINE__, "m_create_tensor", "placement: %-48s type=%-7s -> %s\n",
                    name.c_str(), ggml_type_name(template_tensor->type), buft_name_or_unknown(buft));
    }
    // Checked before the duplicate is made: a refused name would otherwise leave a tensor in the
    // context that allocate still finds and gives memory.
    if (names_.contains(name)) {
        throw std::runtime_error("duplicate tensor name declared: " + name);
    }
    ggml_context* ctx = ctx_for_buft(buft).first;
    ggml_tensor* copy = ggml_dup_tensor(ctx, template_tensor);
    // ggml cuts a name to its own fixed length, while names_ keeps the full one, so look tensors
    // up through get_tensor.
    ggml_set_name(copy, name.c_str());
    names_.emplace(name, ggml_bf_tensor{copy, buft});
    return {copy, buft};
}

std::pair<ggml_context*, ggml_backend_buffer_type_t> TensorContainer::ctx_for_buft(ggml_backend_buffer_type_t buft) {
    if (auto it = ctx_map_.find(buft); it != ctx_map_.end()) {
        return it->second;
    }
    // The size is settled here once, as a ggml context does not grow: it must hold every tensor
    // later put in this buffer type's context.
    auto size_it = config_.ctx_sizes.find(buft);
    const size_t size = size_it != config_.ctx_sizes.end() ? size_it->second : config_.default_ctx_size;
    ggml_context* ctx = contexts_.emplace_back(size).get();
    ctx_map_.emplace(buft, std::make_pair(ctx, buft));
    return {ctx, buft};
}

// Throws for an unknown name; has_tensor asks the same question without throwing.
ggml_bf_tensor TensorContainer::get_tensor(const std::string& name) const {
    auto it = names_.find(name);
    if (it == names_.end()) {
        throw std::runtime_error(string_format("tensor %s not found", name.c_str()));
    }
    return it->second;
}

bool TensorContainer::has_tensor(const std::string& name) const { return names_.contains(name); }

// Registers an existing tensor without copying it or moving it to another context. `buft` decides
// which buffer it joins when allocate runs in named_only mode. On a duplicate the first entry
// stays and the call throws.
void TensorContainer::cache_tensor(const std::string& name, ggml_tensor* tensor, ggml_backend_buffer_type_t buft) {
    if (!names_.emplace(name, ggml_bf_tensor{tensor, buft}).second) {
        throw std::runtime_error("duplicate tensor name cached: " + name);
    }
}

// By default places every tensor of the contexts, named or not; with named_only just those in
// names_, leaving the other tensors of the contexts without data. Tensors that already have data
// are skipped, so a later call places only what was added since. If one buffer is refused, those
// obtained before it stay in buffers_ until the destructor frees them.
void TensorContainer::allocate() {
    if (!config_.named_only) {
        for (const auto& [key, entry] : ctx_map_) {
            // ggml refuses (returns null for) a context with nothing left to
            // place; that is not an allocation failure.
            bool needs_memory = false;
            for (ggml_tensor* t = ggml_get_first_tensor(entry.first); t != nullptr;
                 t = ggml_get_next_tensor(entry.first, t)) {
                if (t->data == nullptr && t->view_src == nullptr) {
                    needs_memory = true;
                    break;
                }
            }
            if (!needs_memory) {
                continue;
            }
            ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(entry.first, entry.second);
            if (buffer == nullptr) {
                throw OutOfMemory(string_format("a %s buffer of %s", buft_name_or_unknown(entry.second),
                                                byte_text(unplaced_bytes(entry.first, entry.second)).c_str()));
            }
            buffers_.push_back(buffer);
        }
        return;
    }

    std::map<ggml_backend_buffer_type_t, std::vector<ggml_tensor*>> groups;
    for (const auto& [name, bf] : names_) {
        if (bf.tensor->data == nullptr && bf.tensor->view_src == nullptr) {
            groups[bf.buft].push_back(bf.tensor);
        }
    }
    for (const auto& [buft, tensors] : groups) {
        const size_t alignment = ggml_backend_buft_get_alignment(buft);
        size_t total = 0;
        for (ggml_tensor* t : tensors) {
            // Must match the padding ggml_tallocr_alloc applies below, or the last tensors would
            // not fit. With an alignment of 32, tensors of 100 and 40 bytes need 128 + 64 = 192,
            // the second one starting at 128.
            total += GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), alignment);
        }
        // Only tensors of no size: no buffer is requested and their data stays null.
        if (total == 0) {
            continue;
        }
        ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, total);
        if (buffer == nullptr) {
            throw OutOfMemory(string_format("a %s buffer of %s for %zu named tensors", buft_name_or_unknown(buft),
                                            byte_text(static_cast<double>(total)).c_str(), tensors.size()));
        }
        // Recorded before anything is placed in it, so that the destructor frees it even if a
        // placement below throws.
        buffers_.push_back(buffer);
        ggml_tallocr allocator = ggml_tallocr_new(buffer);
        for (ggml_tensor* t : tensors) {
            if (ggml_tallocr_alloc(&allocator, t) != GGML_STATUS_SUCCESS) {
                throw std::runtime_error(std::string("failed to place named tensor ") + ggml_get_name(t));
            }
        }
    }
}

// Counts only buffers this container obtained: zero before allocate, and without the memory of
// cached tensors placed elsewhere.
size_t TensorContainer::allocated_bytes() const {
    size_t total = 0;
    for (ggml_backend_buffer_t buffer : buffers_) {
        total += ggml_backend_buffer_get_size(buffer);
    }
    return total;
}

// Reports the bytes used inside the ggml contexts, not device memory. They are keyed by buffer
// type like config_.ctx_sizes, and so can be compared with those limits.
TensorContainer::Usage TensorContainer::measure() const {
    Usage usage;
    usage.template_bytes = template_ctx_ ? ggml_used_mem(template_ctx_.get()) : 0;
    for (const auto& [buft, entry] : ctx_map_) {
        usage.used_bytes[buft] = ggml_used_mem(entry.first);
    }
    return usage;
}

// Walks the contexts rather than names_, so unnamed tensors are listed too. Views count at their
// full size: a 4 MB tensor and a view of all of it add up to 8 MB, so the total can exceed
// allocated_bytes.
void TensorContainer::print_largest(size_t count) const {
    std::vector<ggml_tensor*> all;
    size_t total = 0;
    for (const auto& [buft, entry] : ctx_map_) {
        for (ggml_tensor* t = ggml_get_first_tensor(entry.first); t != nullptr;
             t = ggml_get_next_tensor(entry.first, t)) {
            all.push_back(t);
            total += ggml_nbytes(t);
        }
    }
    std::fprintf(stderr, "[memstats]   %zu tensors, %.2f MB total; largest:\n", all.size(),
                 static_cast<double>(total) / (1024.0 * 1024.0));
    // Stable, so tensors of equal size keep the order in which the contexts were walked.
    std::stable_sort(all.begin(), all.end(),
                     [](const ggml_tensor* a, const ggml_tensor* b) { return ggml_nbytes(a) > ggml_nbytes(b); });
    const size_t shown = std::min(count, all.size());
    for (size_t i = 0; i < shown; ++i) {
        const ggml_tensor* t = all[i];
        std::fprintf(stderr, "[memstats]     %8.2f MB  %-12s %-40s [%ld,%ld,%ld,%ld]\n",
                     static_cast<double>(ggml_nbytes(t)) / (1024.0 * 1024.0), ggml_op_desc(t), t->name,
                     static_cast<long>(t->ne[0]), static_cast<long>(t->ne[1]), static_cast<long>(t->ne[2]),
                     static_cast<long>(t->ne[3]));
    }
}

}  // namespace ggml_runtime
