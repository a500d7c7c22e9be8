#include "runtime/ggml/cpu_threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "runtime/ggml/diagnostics.h"
#include "runtime/ggml/logging.h"
#include "runtime/ggml/memory.h"

namespace ggml_runtime {

namespace {

constexpr int kMaxCeiling = 64;

template <typename F>
F proc(ggml_backend_reg_t reg, const char* name) {
    return reg == nullptr ? nullptr : reinterpret_cast<F>(ggml_backend_reg_get_proc_address(reg, name));
}

// A thread's time on a processor and its time runnable but waiting for one.
// The time on a processor comes from the thread's CPU clock, which the
// kernel brings up to date when read: the first field of schedstat moves
// only at scheduler ticks while a thread runs (4 ms steps here), too coarse
// for a graph of a few milliseconds. The waiting time is added as the thread
// gets a processor, so it is current whenever the thread is on one.
// False when the thread is gone.
bool read_times_of(clockid_t clock, int schedstat, ThreadTimes& out) {
    timespec ran{};
    if (clock_gettime(clock, &ran) != 0) return false;
    char text[128];
    const ssize_t n = pread(schedstat, text, sizeof text - 1, 0);
    if (n <= 0) return false;
    text[n] = '\0';
    long long on_cpu = 0, waited = 0;
    if (std::sscanf(text, "%lld %lld", &on_cpu, &waited) != 2) return false;
    out = {static_cast<int64_t>(ran.tv_sec) * 1'000'000'000 + ran.tv_nsec, waited};
    return true;
}

// The CPU clock of another thread of this process, as glibc's
// pthread_getcpuclockid makes it from the thread's kernel id.
clockid_t thread_clock(pid_t tid) {
    constexpr unsigned kPerThreadSchedClock = 6;
    return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | kPerThreadSchedClock);
}

// The stack glibc gives each new thread (the stack limit at start-up,
// unless the process changed the default), and the guard page below it.
constexpr size_t kGuardBytes = 4096;
size_t thread_stack_bytes() {
    pthread_attr_t attr;
    size_t bytes = 8 * 1024 * 1024;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &bytes);
        pthread_attr_destroy(&attr);
    }
    return bytes;
}

// Each thread of the roll-call graph writes its kernel thread id at its index.
void name_thread(ggml_tensor* /*dst*/, int ith, int nth, void* userdata) {
    auto& ids = *static_cast<std::vector<pid_t>*>(userdata);
    if (ith < static_cast<int>(ids.size()) && nth == static_cast<int>(ids.size())) ids[ith] = gettid();
}

}  // namespace

ThreadAllowance::ThreadAllowance(int ceiling)
    : ceiling_(std::max(ceiling, 1)),
      allowed_(ceiling_),
      windows_(static_cast<size_t>(ceiling_) + 1),
      window_work_(static_cast<size_t>(ceiling_) + 1, 0.0) {}

void ThreadAllowance::observe(std::span<const ThreadTimes> graph, double work) {
    const size_t width = graph.size();
    if (width == 0 || width >= windows_.size()) return;
    std::vector<ThreadTimes>& window = windows_[width];
    window.resize(width);
    for (size_t i = 0; i < width; ++i) {
        window[i].ran_ns += std::max<int64_t>(graph[i].ran_ns, 0);
        window[i].waited_ns += std::max<int64_t>(graph[i].waited_ns, 0);
    }
    window_work_[width] += std::max(work, 0.0);
    if (window[0].ran_ns + window[0].waited_ns < kWindowNs) return;
    took_back_ = false;
    judge(window, window_work_[width]);
    window.assign(width, ThreadTimes{});
    window_work_[width] = 0;
}

void ThreadAllowance::judge(std::span<const ThreadTimes> window, double work) {
    const int n = static_cast<int>(window.size());
    double waited = 0;  // the threads' shares of their time spent waiting, added up
    for (const ThreadTimes& t : window) {
        const double total = static_cast<double>(t.ran_ns + t.waited_ns);
        if (total > 0) waited += static_cast<double>(t.waited_ns) / total;
    }
    if (n > 1 && waited * n > 1.0) {
        allowed_ = std::clamp(static_cast<int>(std::lround(n * (1.0 - waited))), 1, n - 1);
        before_narrowed_ = 0;
        fail_rise();
        return;
    }
    // A narrower graph than allowed says nothing about one thread more.
    if (n != allowed_) return;
    if (waited * 8 > 1.0) {
        before_narrowed_ = 0;
        restart_streak();
        return;
    }
    if (before_narrowed_ > allowed_) {
        // Narrowed by another class's crowding, which our own graphs do not show.
        allowed_ = before_narrowed_;
        before_narrowed_ = 0;
        restart_streak();
        return;
    }
    // The calling thread's time is the windows' length: it runs every graph
    // from its start to its end.
    const double span_ns = static_cast<double>(window[0].ran_ns + window[0].waited_ns);
    if (probing_) {
        if (rate_before_rise_ > 0 && work > 0 && work / span_ns <= rate_before_rise_) {
            --allowed_;
            fail_rise();
            took_back_ = true;
            return;
        }
        patience_ = kPatience;
        probing_ = false;
    }
    streak_work_ += work;
    streak_ns_ += span_ns;
    if (allowed_ < ceiling_ && ++clean_ >= patience_) {
        rate_before_rise_ = streak_work_ / streak_ns_;
        ++allowed_;
        restart_streak();
        probing_ = true;
        // The rise is judged on graphs run after it only.
        windows_[static_cast<size_t>(allowed_)].clear();
        window_work_[static_cast<size_t>(allowed_)] = 0;
    }
}

void ThreadAllowance::restart_streak() {
    clean_ = 0;
    streak_work_ = 0;
    streak_ns_ = 0;
}

void ThreadAllowance::fail_rise() {
    if (probing_) patience_ = std::min(patience_ * 2, kMaxPatience);
    probing_ = false;
    restart_streak();
}

void ThreadAllowance::narrow_to(int threads) {
    if (threads >= allowed_) return;
    // A rise under way is not restored: it was not yet earned.
    before_narrowed_ = std::max(before_narrowed_, probing_ ? allowed_ - 1 : allowed_);
    allowed_ = std::max(threads, 1);
    took_back_ = false;
    fail_rise();
}

ThreadAllowances::ThreadAllowances(int ceiling) : classes_(kClasses, ThreadAllowance(ceiling)) {}

size_t ThreadAllowances::clamped(int size_class) { return static_cast<size_t>(std::clamp(size_class, 0, kClasses - 1)); }

void ThreadAllowances::observe(int size_class, std::span<const ThreadTimes> graph, double work) {
    const size_t c = clamped(size_class);
    const int before = classes_[c].threads();
    classes_[c].observe(graph, work);
    const int now = classes_[c].threads();
    // A rise taken back for want of speed is about this class's graphs: a
    // larger graph's nodes pay for a thread more easily.
    if (now >= before || classes_[c].took_back_rise()) return;
    for (size_t larger = c + 1; larger < classes_.size(); ++larger) classes_[larger].narrow_to(now);
}

int CpuThreads::size_class(double work) {
    const double shares = work / kWorkPerThread;
    if (!(shares >= 4.0)) return 0;
    return std::clamp(static_cast<int>(std::log2(shares) / 2.0), 0, ThreadAllowances::kClasses - 1);
}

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

CpuThreads::CpuThreads(ggml_backend_t cpu) : cpu_(cpu), ceiling_(default_ceiling()), allowances_(ceiling_) {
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
    for (int fd : worker_stats_)
        if (fd >= 0) close(fd);
    if (caller_stats_ >= 0) close(caller_stats_);
}

int CpuThreads::choose(double work, int limit) {
    const int wanted = std::clamp(static_cast<int>(work / kWorkPerThread), 1, std::max(std::min(limit, ceiling_), 1));
    // Only a graph that could use more than one thread asks the machine and
    // tells it something: a per-token graph is too short to judge by.
    measure_next_ = wanted > 1;
    measured_class_ = size_class(work);
    measured_work_ = work;
    return wanted == 1 ? 1 : std::min(wanted, allowances_.threads(measured_class_));
}

CpuThreads::Pool CpuThreads::pool_of(int threads) {
    if (pool_new_ == nullptr || pool_free_ == nullptr || set_threadpool_ == nullptr) return nullptr;
    Pool& pool = threads == 1 ? single_ : shared_;
    if (pool == nullptr) {
        const int size = threads == 1 ? 1 : ceiling_;
        // ggml stops the process when it cannot start a worker; the stacks
        // are what a tight address space refuses.
        require_free(static_cast<size_t>(size - 1) * (thread_stack_bytes() + kGuardBytes),
                     string_format("a CPU thread pool of %d threads", size));
        ggml_threadpool_params params = ggml_threadpool_params_default(size);
        params.poll = 0;  // workers sleep as soon as a graph is done
        pool = pool_new_(&params);
        if (pool != nullptr && threads > 1) roll_call();
    }
    return pool;
}

void CpuThreads::roll_call() {
    std::vector<pid_t>& ids = worker_ids_;
    ids.assign(static_cast<size_t>(ceiling_), 0);
    const OwnedContext owned(ggml_tensor_overhead() * 4 + ggml_graph_overhead() + 1024);
    ggml_context* ctx = owned.get();
    ggml_cgraph* graph = ggml_new_graph(ctx);
    // No memory of its own: the operation only names its thread.
    ggml_tensor* node = ggml_custom_4d(ctx, GGML_TYPE_F32, 1, 1, 1, 1, nullptr, 0, name_thread, GGML_N_TASKS_MAX, &ids);
    ggml_build_forward_expand(graph, node);
    set_threadpool_(cpu_, shared_);
    if (set_n_threads_ != nullptr) set_n_threads_(cpu_, ceiling_);
    const bool ran = ggml_backend_graph_compute(cpu_, graph) == GGML_STATUS_SUCCESS;
    ids[0] = 0;  // whichever thread computes a graph
    worker_stats_.assign(static_cast<size_t>(ceiling_), -1);
    worker_clocks_.assign(static_cast<size_t>(ceiling_), 0);
    if (!ran) return;
    for (int i = 1; i < ceiling_; ++i) {
        if (ids[i] == 0) continue;
        worker_clocks_[i] = thread_clock(ids[i]);
        const std::string path = "/proc/self/task/" + std::to_string(ids[i]) + "/schedstat";
        worker_stats_[i] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
}

bool CpuThreads::read_times(int threads, std::vector<ThreadTimes>& out) {
    out.resize(static_cast<size_t>(threads));
    // The caller may be another thread from one graph to the next; a file
    // opened for a thread that has since ended reads nothing, and is opened
    // again.
    const pid_t self = gettid();
    if (caller_tid_ != self || caller_stats_ < 0 ||
        !read_times_of(CLOCK_THREAD_CPUTIME_ID, caller_stats_, out[0])) {
        if (caller_stats_ >= 0) close(caller_stats_);
        caller_stats_ = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        caller_tid_ = self;
        if (caller_stats_ < 0 || !read_times_of(CLOCK_THREAD_CPUTIME_ID, caller_stats_, out[0])) return false;
    }
    for (int i = 1; i < threads; ++i) {
        if (i >= static_cast<int>(worker_stats_.size()) || worker_stats_[i] < 0) return false;
        if (!read_times_of(worker_clocks_[i], worker_stats_[i], out[i])) return false;
    }
    return true;
}

void CpuThreads::apply(int threads) {
    if (cpu_ == nullptr) return;
    threads = std::clamp(threads, 1, ceiling_);
    if (Pool pool = pool_of(threads); pool != nullptr) set_threadpool_(cpu_, pool);
    if (set_n_threads_ != nullptr) set_n_threads_(cpu_, threads);
    measured_ = measure_next_ && read_times(threads, before_) ? threads : 0;
    measure_next_ = false;
}

void CpuThreads::graph_done() {
    const int threads = measured_;
    measured_ = 0;
    if (threads == 0 || !read_times(threads, after_)) return;
    for (int i = 0; i < threads; ++i) {
        after_[i].ran_ns -= before_[i].ran_ns;
        after_[i].waited_ns -= before_[i].waited_ns;
    }
    const int before = allowances_.threads(measured_class_);
    allowances_.observe(measured_class_, after_, measured_work_);
    if (diagnostics::timing()) {
        std::string times;
        for (int i = 0; i < threads; ++i)
            times += string_format(" %.1f/%.1f", static_cast<double>(after_[i].ran_ns) / 1e6,
                                   static_cast<double>(after_[i].waited_ns) / 1e6);
        std::fprintf(stderr, "[timing] threads class=%d width=%d allowance=%d->%d ran/waited ms:%s\n", measured_class_,
                     threads, before, allowances_.threads(measured_class_), times.c_str());
    }
}

}  // namespace ggml_runtime
