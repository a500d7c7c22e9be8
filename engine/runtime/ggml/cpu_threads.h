#pragma once

// How many CPU threads a graph runs on, and the threads that run it.
//
// A graph gets as many threads as its work pays for (one per
// kWorkPerThread multiply-adds), at most the ceiling, and no more than the
// processors the machine has free when it starts. ggml's threads meet at a
// barrier after every node; on a busy machine each barrier waits until every
// thread has had its turn on a processor again, so a graph of many small
// nodes spread over several threads can take minutes. The per-token graphs
// of a transducer therefore run on the calling thread alone, and on a
// machine without a free processor every graph does.
//
// The threads belong to ggml thread pools kept for the recognizer's life
// (one of the ceiling's size, and one without workers for graphs of one
// thread); their workers sleep on a condition variable between graphs
// (ggml's poll level 0), so nothing spins while no graph runs and a quiet
// machine pays one wake-up per graph instead of one per node.
//
// Used only under the backend manager's lock, which serialises all graph
// work of a recognizer.

#include <chrono>
#include <cstdint>

#include <ggml-backend.h>
#include <ggml.h>

namespace ggml_runtime {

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
    // Threads for a graph of `work` multiply-adds, at most `limit`.
    int choose(double work, int limit);
    // Makes the CPU backend run its next graph on `threads` threads.
    void apply(int threads);

    // Processors this process may use that no other runnable task wants
    // (at least 1), sampled from /proc/loadavg at most every 20 ms; a rise
    // counts only once it has lasted half a second.
    int free_processors();

private:
    using Pool = ggml_threadpool*;
    Pool pool_of(int threads);

    ggml_backend_t cpu_ = nullptr;
    int ceiling_ = 4;
    void (*set_n_threads_)(ggml_backend_t, int) = nullptr;
    void (*set_threadpool_)(ggml_backend_t, Pool) = nullptr;
    Pool (*pool_new_)(ggml_threadpool_params*) = nullptr;
    void (*pool_free_)(Pool) = nullptr;
    Pool single_ = nullptr;  // no workers: the calling thread alone
    Pool shared_ = nullptr;  // the ceiling's workers
    int free_ = 1;
    std::chrono::steady_clock::time_point sampled_{};
    std::chrono::steady_clock::time_point rising_since_{};
    int rising_min_ = 1;
};

}  // namespace ggml_runtime
