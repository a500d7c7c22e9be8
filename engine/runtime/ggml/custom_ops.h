#pragma once

// The engine's own CPU operations inside ggml graphs (ggml_custom_4d): where
// each keeps its state and how its threads share its work.
//
// An operation's state, its parameters and job counters, is made in the
// memory of the graph context that holds the node (make_op_state) and given
// to ggml as the operation's user data: ggml hands that pointer back to every
// call of the compute function, and the state lives exactly as long as the
// node. Nothing is kept in the node's parameter block, whose layout belongs
// to ggml. A state must be trivially destructible: a context releases its
// memory without running destructors.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <ggml.h>

namespace ggml_runtime {

// The job counters of one operation: the next job to take, and how many
// threads have left the operation's current run.
struct JobCounters {
    std::atomic<int32_t> next{0};
    std::atomic<int32_t> finished{0};
};

// A value-initialised State in ctx's memory (its counters at zero); the
// caller sets its parameters. std::runtime_error when the context has no
// room left for it.
template <class State>
State* make_op_state(ggml_context* ctx) {
    static_assert(std::is_trivially_destructible_v<State>, "a ggml context frees its memory without destructors");
    static_assert(alignof(State) <= GGML_MEM_ALIGN, "context memory is aligned to GGML_MEM_ALIGN");
    // ggml_new_buffer stops the process when the pool is full: ask first. An
    // object takes its size rounded up to the alignment plus ggml's object
    // header (a tensor's overhead less the tensor itself).
    const size_t object_header = ggml_tensor_overhead() - sizeof(ggml_tensor);
    const size_t needed = (sizeof(State) + GGML_MEM_ALIGN - 1) / GGML_MEM_ALIGN * GGML_MEM_ALIGN + object_header;
    if (ggml_used_mem(ctx) + needed > ggml_get_mem_size(ctx)) {
        throw std::runtime_error("graph context has no room for a custom operation's state");
    }
    return new (ggml_new_buffer(ctx, sizeof(State))) State{};
}

// The compute function of a node made by ggml_custom_4d, null for any other
// node: which operation a custom node is. ggml keeps the function first in
// the node's parameter block ({function, task count, user data}); were that
// layout to change, the bytes read would match none of the engine's
// functions, so a check that exempts nodes by their function exempts none
// instead of the wrong ones.
inline ggml_custom_op_t custom_op_function(const ggml_tensor* node) {
    if (node == nullptr || node->op != GGML_OP_CUSTOM) return nullptr;
    ggml_custom_op_t function = nullptr;
    std::memcpy(&function, node->op_params, sizeof function);
    return function;
}

// `t` as F32 values in one contiguous run, as the kernels read their
// smaller operands (cast and copied only where it is not); null stays null.
inline ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    if (t == nullptr) return nullptr;
    if (t->type != GGML_TYPE_F32) t = ggml_cast(ctx, t, GGML_TYPE_F32);
    return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

// Runs job_fn(job) for jobs [0, jobs), handed out one at a time, so a thread
// the system delays takes fewer jobs instead of holding the others at the
// next barrier. Every one of the nth threads of the operation calls it; the
// last one out resets the counters for the next run of the graph, which
// cannot start before every thread has left the node.
template <class F>
void for_each_job(JobCounters& counters, int nth, int64_t jobs, F&& job_fn) {
    for (int64_t job = counters.next.fetch_add(1, std::memory_order_relaxed); job < jobs;
         job = counters.next.fetch_add(1, std::memory_order_relaxed)) {
        job_fn(job);
    }
    if (counters.finished.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
        counters.next.store(0, std::memory_order_relaxed);
        counters.finished.store(0, std::memory_order_relaxed);
    }
}

// Returns once `done` reaches `target`, the jobs other threads took being
// finished: a short spin, then yielding, since a thread waited for may be
// off the CPU.
inline void wait_for_jobs(const std::atomic<int32_t>& done, int64_t target) {
    for (int spins = 0; done.load(std::memory_order_acquire) < target; ++spins) {
        if (spins >= 4096) {
            std::this_thread::yield();
            continue;
        }
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
}

// Asks for the cache lines of [p, p + bytes) ahead of their use.
inline void prefetch_range(const void* p, size_t bytes) {
    for (size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(static_cast<const char*>(p) + offset);
}

// Asks for [p, p + bytes) in about even shares, one share per call of
// next() over `calls` calls: a kernel spreads the next pass's weights over
// the current pass's tiles, and no tile then waits for all of them at once.
class SpreadPrefetch {
public:
    SpreadPrefetch(const void* p, size_t bytes, int64_t calls)
        : p_(static_cast<const char*>(p)),
          bytes_(bytes),
          share_(bytes / static_cast<size_t>(std::max<int64_t>(calls, 1)) + 64) {}

    void next() {
        const size_t bytes = std::min(share_, bytes_ - std::min(asked_, bytes_));
        prefetch_range(p_ + asked_, bytes);
        asked_ += bytes;
    }

private:
    const char* p_;
    size_t bytes_, share_, asked_ = 0;
};

// The rows [r, r + n) of tile t of those for_each_even_tile cuts [r0, r1)
// into, for a caller that takes the tiles by their index.
inline void even_tile(int64_t r0, int64_t r1, int64_t max_rows, int64_t t, int64_t& r, int& n) {
    const int64_t count = r1 - r0, n_tiles = (count + max_rows - 1) / max_rows;
    const int64_t base = count / n_tiles, extra = count % n_tiles;
    r = r0 + t * base + std::min(t, extra);
    n = static_cast<int>(base + (t < extra ? 1 : 0));
}

// Calls tile(first_row, rows) for the rows [r0, r1) spread evenly over the
// fewest tiles of at most `max_rows`: 14 rows as 7 + 7, not 12 + 2, whose
// short tile leaves the vector units idle.
template <class Tile>
void for_each_even_tile(int64_t r0, int64_t r1, int64_t max_rows, Tile&& tile) {
    const int64_t n_tiles = (r1 - r0 + max_rows - 1) / max_rows;
    for (int64_t t = 0; t < n_tiles; ++t) {
        int64_t r = 0;
        int n = 0;
        even_tile(r0, r1, max_rows, t, r, n);
        tile(r, n);
    }
}

}  // namespace ggml_runtime
