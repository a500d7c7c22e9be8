// The runtime's one rule that no type can state: a task never blocks its
// worker thread on something whose release needs a worker.
//
// A task that waits in a blocking form (RwLock::read, JoinHandle::join_blocking,
// a channel's recv_blocking) holds its worker until the other side moves.
// When the other side is itself a task (a writer that has queued for the
// lock and only resumes on a free worker, a task still to run), enough such
// waits take every worker and nothing can ever move again: the runtime is
// wedged for good, and a quit that joins the workers hangs with it. How many
// waits it takes is only the number of workers, so a small machine meets it
// first and a large one hides it.
//
// The runtime marks its worker threads, and every blocking wait of its
// primitives checks the mark before it waits, whether or not this wait would
// have had to block. The program logs each such wait as an error and goes
// on; test processes abort on it, so a suite fails at the first one instead
// of wedging on a machine with fewer cores.
#pragma once

namespace platform::runtime {

enum class WorkerBlocking {
    log,    // the error is logged and the wait goes ahead
    abort,  // the process prints what waited and aborts
};

// What a blocking wait on a worker does; `log` unless set.
void set_worker_blocking(WorkerBlocking policy);

// True on a worker thread of a Runtime, for that thread's whole life.
bool on_runtime_worker();

namespace detail {

// Marks the calling thread as a runtime worker; only the runtime calls it.
void mark_runtime_worker();

// Called by every blocking wait of a runtime primitive before it waits;
// `primitive` names the call ("RwLock::read").
void check_blocking_wait(const char *primitive);

}  // namespace detail

}  // namespace platform::runtime
