#pragma once

// Which ggml devices take part in a recognizer's work: an optional GPU, every
// accelerator and always the CPU, with the buffer types named tensors may be
// placed in, the CPU's threads (cpu_threads.h) and the one lock that
// serialises all graph work on them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <ggml-backend.h>

#include "runtime/ggml/cpu_threads.h"

namespace ggml_runtime {

class BackendManager {
public:
    struct Options {
        bool use_gpu = false;
        // Counted among GPU-type devices only, in ggml's device order.
        int32_t gpu_device_idx = 0;
    };

    explicit BackendManager(Options options);
    // The recognizer's form: a device index below 0 means no GPU. The text
    // argument is accepted for callers that pass one and is not used.
    BackendManager(bool use_gpu, int32_t gpu_device_idx, const std::string& unused = {});
    ~BackendManager();

    BackendManager(const BackendManager&) = delete;
    BackendManager& operator=(const BackendManager&) = delete;

    bool use_gpu = false;
    int32_t gpu_device_idx = 0;
    // Scheduler priority order: the GPU (when chosen), accelerators, the CPU last.
    std::vector<ggml_backend_t> backends;
    ggml_backend_t gpu_backend = nullptr;
    // Placement candidates: the GPU's default type first, the CPU's plain type last.
    std::vector<std::pair<ggml_backend_dev_t, ggml_backend_buffer_type_t>> buft_list;
    // The CPU backend's threads; used under `mutex`.
    std::unique_ptr<CpuThreads> cpu_threads;
    // Held for every model initialisation, graph run and direct device write.
    std::mutex mutex;

private:
    void init_backends();
    void free_backends();
};

}  // namespace ggml_runtime
