#include "runtime/ggml/memory.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "runtime/ggml/logging.h"

namespace ggml_runtime {

namespace {

// Room kept beside a probed block for what ggml allocates unchecked around it.
constexpr size_t kProbeSlack = 1024 * 1024;

// ggml checks a context's memory for its own alignment; operator new gives more.
static_assert(GGML_MEM_ALIGN <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

void print_abort(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
}

}  // namespace

OwnedContext::OwnedContext(size_t bytes, bool no_alloc) {
    // ggml treats 0 as its own alignment; the allocation must not be empty.
    bytes = std::max<size_t>(bytes, GGML_MEM_ALIGN);
    try {
        // Left uninitialised: a context for tensor headers touches only the
        // pages its headers land on.
        memory_ = std::make_unique_for_overwrite<std::byte[]>(bytes);
    } catch (const std::bad_alloc&) {
        throw OutOfMemory(string_format("a ggml context of %s", byte_text(static_cast<double>(bytes)).c_str()));
    }
    ctx_ = init_context_over(memory_.get(), bytes, no_alloc);
}

OwnedContext::~OwnedContext() { reset(); }

OwnedContext::OwnedContext(OwnedContext&& other) noexcept
    : memory_(std::move(other.memory_)), ctx_(std::exchange(other.ctx_, nullptr)) {}

OwnedContext& OwnedContext::operator=(OwnedContext&& other) noexcept {
    if (this != &other) {
        reset();
        memory_ = std::move(other.memory_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void OwnedContext::reset() {
    if (ctx_ != nullptr) {
        ggml_free(ctx_);
        ctx_ = nullptr;
    }
    memory_.reset();
}

ggml_context* init_context_over(void* memory, size_t bytes, bool no_alloc) {
    // ggml allocates the context's own record unchecked.
    require_free(0, "the record of a ggml context");
    return ggml_init(ggml_init_params{bytes, memory, no_alloc});
}

void require_free(size_t bytes, const std::string& what) {
    const size_t asked = bytes > std::numeric_limits<size_t>::max() - kProbeSlack ? bytes : bytes + kProbeSlack;
    void* probe = std::malloc(asked);
    if (probe == nullptr) {
        throw OutOfMemory(what + ": " + byte_text(static_cast<double>(asked)) + " could not be allocated");
    }
    std::free(probe);
}

size_t allocation_ceiling() {
    size_t ceiling = std::numeric_limits<size_t>::max();
    struct sysinfo machine {};
    if (sysinfo(&machine) == 0) {
        const auto unit = static_cast<size_t>(machine.mem_unit);
        ceiling = (static_cast<size_t>(machine.totalram) + static_cast<size_t>(machine.totalswap)) * unit;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        ceiling = std::min(ceiling, static_cast<size_t>(limit.rlim_cur));
    }
    return ceiling;
}

std::string byte_text(double bytes) {
    static constexpr const char* kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    size_t unit = 0;
    while (bytes >= 1024.0 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024.0;
        ++unit;
    }
    return unit == 0 ? string_format("%.0f bytes", bytes) : string_format("%.2f %s", bytes, kUnits[unit]);
}

void quiet_ggml_aborts() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (ggml_abort_callback_t host = ggml_set_abort_callback(print_abort); host != nullptr) {
            ggml_set_abort_callback(host);
        }
    });
}

}  // namespace ggml_runtime
