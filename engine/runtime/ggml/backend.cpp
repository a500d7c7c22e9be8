/*
 * Brings up the ggml compute backends for one manager and owns them until it is destroyed.
 * Construction runs init_backends, which fills two ordered lists: the backends (requested GPU,
 * then accelerators, then CPU) and the buffer types paired with their devices. A missing GPU or
 * CPU backend ends construction with an exception, while an accelerator that fails to start is
 * only logged. free_backends undoes the work both after a failed construction and at destruction.
 */
#include "runtime/ggml/backend.h"

#include <stdexcept>
#include <string>

#include <ggml.h>

#include "runtime/ggml/logging.h"
#include "runtime/ggml/memory.h"

namespace ggml_runtime {

BackendManager::BackendManager(Options options)
    : use_gpu(options.use_gpu), gpu_device_idx(options.gpu_device_idx) {
    // The destructor does not run for an object whose constructor throws, so backends started
    // before the failure must be released here.
    try {
        init_backends();
    } catch (...) {
        free_backends();
        throw;
    }
}

// The string argument is ignored; it only keeps this signature callable.
BackendManager::BackendManager(bool use_gpu_, int32_t gpu_device_idx_, const std::string&)
    : BackendManager(Options{use_gpu_, gpu_device_idx_}) {}

BackendManager::~BackendManager() { free_backends(); }

void BackendManager::free_backends() {
    // The pools go first: the CPU backend still points at one of them.
    cpu_threads.reset();
    // gpu_backend is a second pointer to an entry of this list, so it is freed here once and then
    // merely reset.
    for (ggml_backend_t backend : backends) {
        ggml_backend_free(backend);
    }
    backends.clear();
    gpu_backend = nullptr;
}

void BackendManager::init_backends() {
    quiet_ggml_aborts();
    // One empty context makes ggml set up its global tables before any
    // other thread can reach them.
    ggml_time_init();
    const OwnedContext first(0, false);

    const size_t device_count = ggml_backend_dev_count();
    log_message(kLogInfo, __FILE__, __LINE__, "init_backends", "Found %zu devices.\n", device_count);

    if (use_gpu) {
        ggml_backend_dev_t chosen = nullptr;
        int gpu_count = 0;
        // gpu_device_idx counts only discrete and integrated GPUs, not all devices. With devices
        // CPU, GPU, GPU and index 1, the first GPU raises gpu_count to 1, the second matches, and
        // the count of 2 ends the loop. A negative index never enters the loop, so it ends in the
        // exception below.
        for (size_t i = 0; i < device_count && gpu_count <= gpu_device_idx; ++i) {
            ggml_backend_dev_t device = ggml_backend_dev_get(i);
            log_message(kLogInfo, __FILE__, __LINE__, "init_backends", "Device %d: %s\n", static_cast<int>(i),
                        ggml_backend_dev_name(device));
            const auto type = ggml_backend_dev_type(device);
            if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) {
                continue;
            }
            if (gpu_count == gpu_device_idx) {
                chosen = device;
                if (ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(device); buft != nullptr) {
                    buft_list.emplace_back(device, buft);
                }
            }
            ++gpu_count;
        }
        if (chosen == nullptr) {
            throw std::runtime_error("use_gpu=true but no matching GPU device found (gpu_device_idx=" +
                                     std::to_string(gpu_device_idx) + ")");
        }
        log_message(kLogInfo, __FILE__, __LINE__, "init_backends", "Using GPU backend: %s\n",
                    ggml_backend_dev_name(chosen));
        gpu_backend = ggml_backend_dev_init(chosen, nullptr);
        if (gpu_backend == nullptr) {
            throw std::runtime_error(std::string("use_gpu=true but ggml_backend_dev_init failed for ") +
                                     ggml_backend_dev_name(chosen));
        }
        backends.push_back(gpu_backend);
    }

    for (size_t i = 0; i < device_count; ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_ACCEL) {
            continue;
        }
        log_message(kLogInfo, __FILE__, __LINE__, "init_backends", "Using %s backend\n", ggml_backend_dev_name(device));
        if (ggml_backend_t backend = ggml_backend_dev_init(device, nullptr); backend != nullptr) {
            backends.push_back(backend);
        } else {
            log_message(kLogInfo, __FILE__, __LINE__, "init_backends", "failed to initialize %s backend\n",
                        ggml_backend_dev_name(device));
        }
    }

    // The CPU backend goes last because ggml's scheduler ranks earlier backends higher and
    // requires the final one to be CPU.
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (cpu == nullptr) {
        throw std::runtime_error("failed to initialize CPU backend");
    }
    log_message(kLogInfo, __FILE__, __LINE__, "init_backends", "Using CPU backend\n");
    backends.push_back(cpu);
    // Created after the push, so that if this throws, free_backends still finds the CPU backend
    // and frees it.
    cpu_threads = std::make_unique<CpuThreads>(cpu);

    ggml_backend_dev_t cpu_device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (cpu_device != nullptr) {
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu_device);
        // The function is looked up by name because a backend registry need not offer it; its
        // result is an array ended by a null pointer.
        auto get_extra_bufts = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
        if (get_extra_bufts != nullptr) {
            for (ggml_backend_buffer_type_t* extra = get_extra_bufts(cpu_device); extra != nullptr && *extra != nullptr;
                 ++extra) {
                buft_list.emplace_back(cpu_device, *extra);
            }
        }
    }
    // The plain CPU buffer type comes after the GPU and extra CPU types, leaving it as the last
    // choice for code that walks the list in order.
    buft_list.emplace_back(cpu_device, ggml_backend_cpu_buffer_type());

    for (const auto& entry : buft_list) {
        log_message(kLogInfo, __FILE__, __LINE__, "init_backends", "Buffer type: %s\n",
                    ggml_backend_buft_name(entry.second));
    }
}

}  // namespace ggml_runtime
