#pragma once

// What the engine asks of memory through ggml, made to fail as a
// std::bad_alloc instead of stopping the process that loaded the engine.
//
// ggml allocates a context's memory, a scheduler's tables, a graph
// allocator's hash sets and a thread pool's stacks itself, and when the
// machine refuses one it stops the process (an assertion) or writes through
// the null pointer later. Under an address-space limit (ulimit -v, or a
// service's or login's RLIMIT_AS) that took the host down at its first
// recognition. So the engine
// - gives every context memory it allocated and checked itself
//   (OwnedContext);
// - before each call that allocates inside ggml, asks for as much as that
//   call will (require_free): the block is freed again at once, and the
//   call then finds the room it needs;
// - turns ggml's abort handler quiet (quiet_ggml_aborts): by default it
//   forks and attaches gdb to the process when gdb is installed, which once
//   held a host for minutes before it stopped.
// A std::bad_alloc becomes status 2 "out of memory" at the C interface.

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <ggml.h>

namespace ggml_runtime {

// A reservation the machine refused (context memory, the scheduler's
// tables, a graph's compute buffers, a backend buffer), with what was asked
// for.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string what) : what_(std::move(what)) {}
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};

// A ggml context over `bytes` of memory the engine allocated: throws
// OutOfMemory where ggml_init would stop the process. Tensor headers only
// unless `no_alloc` is false.
class OwnedContext {
public:
    OwnedContext() = default;
    explicit OwnedContext(size_t bytes, bool no_alloc = true);
    ~OwnedContext();
    OwnedContext(OwnedContext&& other) noexcept;
    OwnedContext& operator=(OwnedContext&& other) noexcept;
    OwnedContext(const OwnedContext&) = delete;
    OwnedContext& operator=(const OwnedContext&) = delete;

    ggml_context* get() const { return ctx_; }
    explicit operator bool() const { return ctx_ != nullptr; }
    void reset();

private:
    std::unique_ptr<std::byte[]> memory_;  // outlives ctx_, which points into it
    ggml_context* ctx_ = nullptr;
};

// ggml_init over `bytes` of memory the caller allocated and keeps until
// the context is freed; throws OutOfMemory where ggml_init would stop the
// process for its own small record.
ggml_context* init_context_over(void* memory, size_t bytes, bool no_alloc);

// Throws OutOfMemory ("<what>: N MB could not be allocated") unless
// `bytes`, and a mebibyte more for the small blocks ggml allocates
// unchecked around them, can be allocated now.
void require_free(size_t bytes, const std::string& what);

// The most bytes one allocation could ever get in this process: the
// machine's memory and swap, and at most the address-space limit. An arena
// beyond it is refused before anything is tried: it could neither be
// allocated nor, zeroed at load, be held.
size_t allocation_ceiling();

// "1.37 TB", "64.00 MB": a byte count for error texts.
std::string byte_text(double bytes);

// Makes ggml's aborts print their message and stop without a debugger.
// Once per process; a handler the host set itself is kept.
void quiet_ggml_aborts();

}  // namespace ggml_runtime
