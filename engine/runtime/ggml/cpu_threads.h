#pragma once

// How many CPU threads a graph runs on, and the threads that run it.
//
// A graph gets as many threads as its work pays for (one per
// kWorkPerThread multiply-adds), at most the ceiling, and no more than the
// machine has lately let the threads of graphs of its size run
// (ThreadAllowances). ggml's threads
// meet at a barrier after every node; on a busy machine each barrier waits
// until every thread has had its turn on a processor again, so a graph of
// many small nodes spread over several threads can take minutes. The
// per-token graphs of a transducer therefore run on the calling thread
// alone.
//
// How busy the machine is for us is read from the engine's own threads, not
// from the machine's run queue: the kernel shares processors between
// sessions (autogroups) and cgroups before it shares them between threads,
// so tasks of another session may cost our threads nothing, or a quiet-
// looking machine may still hold them back. The scheduler's statistics of
// each thread (/proc/<tid>/schedstat: time on a processor, time runnable
// but waiting for one) say what the graph actually got.
//
// The threads belong to ggml thread pools kept for the recognizer's life
// (one of the ceiling's size, and one without workers for graphs of one
// thread); their workers sleep on a condition variable between graphs
// (ggml's poll level 0), so nothing spins while no graph runs and a quiet
// machine pays one wake-up per graph instead of one per node.
//
// Used only under the backend manager's lock, which serialises all graph
// work of a recognizer.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <span>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

namespace ggml_runtime {

// What one of a graph's threads did while the graph ran. A thread waiting at
// one of ggml's barriers spins, so its time on a processor runs on until the
// graph ends: ran + waited is about the graph's length for every thread, and
// `waited` is what the machine held it back.
struct ThreadTimes {
    int64_t ran_ns = 0;
    int64_t waited_ns = 0;
};

// How many threads the next graphs may use, decided from what the last
// graphs' threads waited for a processor.
//
// Graphs are judged in windows of at least kWindowNs of the calling
// thread's time per width, so a timer tick or a wake-up inside a short
// graph decides nothing alone. Every barrier waits for the thread that is
// off its processor, so each thread's wait stalls them all: if the threads
// waited shares w1 ... wn of the window, n threads did about the work of
// n (1 - w1 - ... - wn). Once that is less than n - 1, fewer threads would
// finish as soon with less waiting, and the allowance drops at once to that
// many. It rises by one only after `patience` windows in a row at the full
// allowance whose waits added up to at most an eighth. A rise that the next
// window shows crowded doubles the patience (up to kMaxPatience), so a
// machine that has room for three threads but not four tries four rarely;
// a rise that holds resets it.
//
// Waits do not show every thread that is no help: on a machine crowded by
// another session the kernel gives a woken worker a processor at once, and
// graphs of a few milliseconds then ran no faster on two threads than on one
// while neither thread waited. So where the graphs' work is known, a rise
// also has to pay: if the first window at the new width did no more work per
// nanosecond of the calling thread than the clean windows before the rise,
// the rise is taken back as if it had been crowded.
class ThreadAllowance {
public:
    static constexpr int64_t kWindowNs = 10'000'000;
    static constexpr int kPatience = 4;
    static constexpr int kMaxPatience = 64;

    explicit ThreadAllowance(int ceiling);

    int threads() const { return allowed_; }
    // One graph of `work` multiply-adds (0: not known, and then no rise is
    // asked to pay), its threads in ggml's order (the caller first); ignored
    // when wider than the ceiling.
    void observe(std::span<const ThreadTimes> graph, double work = 0);
    // At most `threads` from now on: crowding seen elsewhere. A rise under
    // way is abandoned as if its window had been crowded; the next window of
    // this allowance's own graphs that is clean at the new width restores
    // the allowance it had before.
    void narrow_to(int threads);
    // Whether the last change was a rise taken back because it bought no
    // speed: that says nothing of crowding.
    bool took_back_rise() const { return took_back_; }

private:
    void judge(std::span<const ThreadTimes> window, double work);
    // The clean windows before a rise and the rise itself: the count, the
    // patience on a failed rise, and the work per nanosecond to beat.
    void restart_streak();
    void fail_rise();

    int ceiling_;
    int allowed_;
    int clean_ = 0;
    int patience_ = kPatience;
    bool probing_ = false;
    bool took_back_ = false;
    int before_narrowed_ = 0;  // the allowance before narrow_to, until a window of our own confirms or undoes it
    std::vector<std::vector<ThreadTimes>> windows_;  // by width: per-thread sums
    std::vector<double> window_work_;                // by width
    double streak_work_ = 0;                         // of the clean windows in a row at the allowance
    double streak_ns_ = 0;                           // the calling thread's time in them
    double rate_before_rise_ = 0;                    // work per nanosecond before the rise under way
};

// The allowances of graphs by size: one ThreadAllowance for each class of
// work, the classes a factor of four apart. A class widens only on its own
// graphs. A short graph is judged by what its threads waited, and a thread
// that has just woken up gets a processor before the threads that kept it
// busy, so a machine that crowds a long graph out can let a run of short
// ones (a transducer's joint steps) look clean; an allowance shared by all
// sizes then climbed during the short graphs and the next long graph (an
// offline encoder pass of seconds, judged only when it is over) ran on
// threads it could not have. Crowding narrows the class it was seen in and
// every larger one to as many threads: what holds back a short graph holds
// back a long one at least as much. But a few milliseconds of short graphs
// are thin evidence against a class whose graph runs once a take: a larger
// class narrowed that way takes back its own allowance as soon as one of its
// own windows runs clean (an offline encoder pass would otherwise need
// `patience` clean passes, that is takes, for each thread it lost).
class ThreadAllowances {
public:
    static constexpr int kClasses = 8;

    explicit ThreadAllowances(int ceiling);

    int threads(int size_class) const { return classes_[clamped(size_class)].threads(); }
    void observe(int size_class, std::span<const ThreadTimes> graph, double work = 0);

private:
    static size_t clamped(int size_class);
    std::vector<ThreadAllowance> classes_;
};

class CpuThreads {
public:
    // Multiply-adds that make one more thread worth its wake-up and the
    // barriers it adds: about half a millisecond of one thread's work.
    static constexpr double kWorkPerThread = 16e6;

    // The ceiling: "TESSARO_THREADS" (1 to 64) when set, else 4.
    static int default_ceiling();

    // `cpu` is the manager's CPU backend; its registry provides the pool
    // functions (the engine does not link ggml's CPU library directly).
    explicit CpuThreads(ggml_backend_t cpu);
    ~CpuThreads();

    CpuThreads(const CpuThreads&) = delete;
    CpuThreads& operator=(const CpuThreads&) = delete;

    int ceiling() const { return ceiling_; }
    // Threads for a graph of `work` multiply-adds, at most `limit`. A graph
    // that could use more than one thread is measured (apply, then
    // graph_done) and counts in the allowance.
    int choose(double work, int limit);
    // Makes the CPU backend run its next graph on `threads` threads.
    void apply(int threads);
    // The graph apply() prepared has run. With TESSARO_TIMING a measured
    // graph's class, width, allowance before and after, and each thread's
    // time on a processor and waiting for one are logged.
    void graph_done();

    // The threads graphs of `work` multiply-adds may use now (1 to the
    // ceiling).
    int allowance(double work) const { return allowances_.threads(size_class(work)); }
    // The class of ThreadAllowances a graph of `work` multiply-adds is
    // judged in: 0 up to 4 threads' worth of work, then one more for each
    // factor of four.
    static int size_class(double work);
    // The kernel's ids of the shared pool's workers by ggml's thread index
    // (0, the caller's slot, and any not found stay 0); empty before the
    // pool exists.
    const std::vector<pid_t>& worker_ids() const { return worker_ids_; }

private:
    using Pool = ggml_threadpool*;
    Pool pool_of(int threads);
    // The kernel's thread ids of the shared pool's workers, by ggml's thread
    // index, learnt from a graph whose every thread names itself.
    void roll_call();
    // The scheduler statistics of the graph's threads: the caller's, then
    // the workers'; false when one cannot be read.
    bool read_times(int threads, std::vector<ThreadTimes>& out);

    ggml_backend_t cpu_ = nullptr;
    int ceiling_ = 4;
    void (*set_n_threads_)(ggml_backend_t, int) = nullptr;
    void (*set_threadpool_)(ggml_backend_t, Pool) = nullptr;
    Pool (*pool_new_)(ggml_threadpool_params*) = nullptr;
    void (*pool_free_)(Pool) = nullptr;
    Pool single_ = nullptr;  // no workers: the calling thread alone
    Pool shared_ = nullptr;  // the ceiling's workers
    ThreadAllowances allowances_;
    int measured_class_ = 0;     // of the graph under way
    double measured_work_ = 0;   // of the graph under way
    std::vector<pid_t> worker_ids_;
    std::vector<int> worker_stats_;  // open schedstat files by thread index (the caller's slot unused)
    std::vector<clockid_t> worker_clocks_;
    int caller_stats_ = -1;
    pid_t caller_tid_ = 0;
    bool measure_next_ = false;
    int measured_ = 0;  // threads of the graph under way whose times were taken
    std::vector<ThreadTimes> before_, after_;
};

}  // namespace ggml_runtime
