// The program's own plain threads: the few whose work cannot be a task of the
// runtime (a key hook blocked reading its display connection, the chime
// player, a push-to-talk release tail that waits on the capture's lock, a
// transfer's or a stream's loop).
//
// Every thread of the program starts through `named_thread`, under a name of
// its own, so that a look at the process tells each one apart (the engine,
// which knows nothing of the program, names its own threads the same way). A thread with
// an owner (a stream, a transfer, a connection) is joined by that owner,
// which the exit sequence ends if it is still there; a thread without one
// starts in the program's group, which joins it at exit, after its end was
// asked for and before the shell and the statics go.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::runtime {

// Starts `body` on a new thread named `name` (the system shows 15 bytes),
// named before the body runs; the caller owns and joins it. Throws
// std::system_error when the system has no thread to give, as std::thread.
std::thread named_thread(std::string name, std::move_only_function<void()> body);

class ThreadGroup {
public:
    ThreadGroup() = default;
    // Joins what has ended. A thread still running here belongs to a
    // process that never joined the group (a test that left a listener
    // running); it is let go rather than waited for without end.
    ~ThreadGroup();
    ThreadGroup(const ThreadGroup &) = delete;
    ThreadGroup &operator=(const ThreadGroup &) = delete;

    // Starts `body` on a thread named `name` (the system shows 15 bytes);
    // the system's text when it has no thread to give.
    std::expected<void, std::string> start(std::string name, std::function<void()> body);
    // Waits for every thread started so far, and for any they start while
    // it waits.
    void join_all();
    // Threads started and not yet joined (ended ones are joined as new ones start).
    std::size_t size() const;

private:
    struct Member {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    mutable std::mutex mutex_;
    std::vector<Member> members_;  // under mutex_
};

// The group of the whole program, joined by its exit sequence.
ThreadGroup &program_threads();

}  // namespace platform::runtime
