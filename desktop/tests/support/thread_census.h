// Which threads of a process the program's own code started, by identity.
//
// A program linked with this census (quillory_thread_census) has every
// pthread_create and pthread_setname_np of the process pass through it
// first, whichever library makes the call: each new thread is recorded under
// its kernel thread id with the code that asked for it, the first frame of
// its creation's stack outside the C and C++ runtimes. A thread is "ours"
// when that frame lies in the program's libraries (libquillory_app, the
// engine); a test harness's own threads (frames of the executable) and the
// threads libraries start for themselves (GLib, WebKit, ggml) are not.
//
// What a test compares is identity, never a list of names: the threads alive
// at one moment against those alive at another, each one told apart by who
// started it, so a thread nobody thought to name is seen as well.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace test_support::thread_census {

struct Thread {
    pid_t tid = 0;
    std::string name;        // what the system shows now (/proc/self/task/TID/comm)
    std::string started_by;  // "object: function" of the frame that asked for it; "" when unknown
    bool ours = false;
    bool named = false;  // pthread_setname_np was called for it
};

// The kernel thread ids of the process's threads alive now.
std::set<pid_t> alive();

// The threads alive now that were not in `before`, oldest id first.
std::vector<Thread> started_since(const std::set<pid_t> &before);

// Of those, the ones the program's own code started.
std::vector<Thread> ours_started_since(const std::set<pid_t> &before);

// Every thread of the program's own code started since the process began,
// alive or ended, that never got a name of its own (it kept the name of the
// thread that started it).
std::vector<Thread> ours_never_named();

}  // namespace test_support::thread_census
