#include "runtime/ggml/cpu_threads.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace ggml_runtime {

namespace {

constexpr int kMaxCeiling = 64;

template <typename F>
F proc(ggml_backend_reg_t reg, const char* name) {
    return reg == nullptr ? nullptr : reinterpret_cast<F>(ggml_backend_reg_get_proc_address(reg, name));
}

int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
    return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

// Runnable tasks on the whole machine this instant, the caller included:
// the numerator of the fourth field of /proc/loadavg; -1 when unreadable.
int runnable_tasks() {
    FILE* file = std::fopen("/proc/loadavg", "r");
    if (file == nullptr) return -1;
    double one = 0, five = 0, fifteen = 0;
    int running = -1, total = 0;
    const int fields = std::fscanf(file, "%lf %lf %lf %d/%d", &one, &five, &fifteen, &running, &total);
    std::fclose(file);
    return fields == 5 ? running : -1;
}

}  // namespace

int CpuThreads::default_ceiling() {
    const char* text = std::getenv("TESSARO_THREADS");
    if (text == nullptr || *text == '\0') return 4;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > kMaxCeiling)
        throw std::invalid_argument("TESSARO_THREADS must be a whole number from 1 to " + std::to_string(kMaxCeiling) +
                                    ", not '" + text + "'");
    return static_cast<int>(value);
}

CpuThreads::CpuThreads(ggml_backend_t cpu) : cpu_(cpu), ceiling_(default_ceiling()) {
    ggml_backend_dev_t device = cpu == nullptr ? nullptr : ggml_backend_get_device(cpu);
    ggml_backend_reg_t reg = device == nullptr ? nullptr : ggml_backend_dev_backend_reg(device);
    set_n_threads_ = proc<decltype(set_n_threads_)>(reg, "ggml_backend_set_n_threads");
    set_threadpool_ = proc<decltype(set_threadpool_)>(reg, "ggml_backend_cpu_set_threadpool");
    pool_new_ = proc<decltype(pool_new_)>(reg, "ggml_threadpool_new");
    pool_free_ = proc<decltype(pool_free_)>(reg, "ggml_threadpool_free");
}

CpuThreads::~CpuThreads() {
    // The backend is freed after this object: it must not keep pointing at
    // a freed pool.
    if (set_threadpool_ != nullptr && cpu_ != nullptr) set_threadpool_(cpu_, nullptr);
    for (Pool pool : {shared_, single_})
        if (pool != nullptr) pool_free_(pool);
}

int CpuThreads::free_processors() {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const bool first = sampled_ == steady_clock::time_point{};
    if (!first && now - sampled_ < milliseconds(20)) return free_;
    sampled_ = now;
    const int processors = usable_processors();
    const int runnable = runnable_tasks();
    const int sample = runnable < 1 ? processors : std::clamp(processors - (runnable - 1), 1, processors);
    // Fewer free processors count at once; more only once every sample of
    // half a second has shown them, so a moment of quiet on a busy machine
    // does not spread a graph over threads that then wait at its barriers.
    if (first || sample <= free_) {
        free_ = sample;
        rising_since_ = {};
    } else if (rising_since_ == steady_clock::time_point{}) {
        rising_since_ = now;
        rising_min_ = sample;
    } else {
        rising_min_ = std::min(rising_min_, sample);
        if (now - rising_since_ >= milliseconds(500)) {
            free_ = rising_min_;
            rising_since_ = {};
        }
    }
    return free_;
}

int CpuThreads::choose(double work, int limit) {
    const int wanted = std::clamp(static_cast<int>(work / kWorkPerThread), 1, std::max(std::min(limit, ceiling_), 1));
    // Only a graph that could use more than one thread asks the machine.
    return wanted == 1 ? 1 : std::min(wanted, free_processors());
}

CpuThreads::Pool CpuThreads::pool_of(int threads) {
    if (pool_new_ == nullptr || pool_free_ == nullptr || set_threadpool_ == nullptr) return nullptr;
    Pool& pool = threads == 1 ? single_ : shared_;
    if (pool == nullptr) {
        ggml_threadpool_params params = ggml_threadpool_params_default(threads == 1 ? 1 : ceiling_);
        params.poll = 0;  // workers sleep as soon as a graph is done
        pool = pool_new_(&params);
    }
    return pool;
}

void CpuThreads::apply(int threads) {
    if (cpu_ == nullptr) return;
    threads = std::clamp(threads, 1, ceiling_);
    if (Pool pool = pool_of(threads); pool != nullptr) set_threadpool_(cpu_, pool);
    if (set_n_threads_ != nullptr) set_n_threads_(cpu_, threads);
}

}  // namespace ggml_runtime
