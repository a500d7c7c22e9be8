#include "support/thread_census.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

namespace test_support::thread_census {
namespace {

using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using SetName = int (*)(pthread_t, const char *);

// The libraries of the program's own code, by the start of their file names.
constexpr std::string_view OURS[] = {"libquillory_app", "libtessaro_asr"};
// The runtimes every thread creation passes through on its way here.
constexpr std::string_view RUNTIMES[] = {"libc.so", "libstdc++.so", "libgcc_s.so", "libpthread.so", "libasan.so",
                                         "libubsan.so", "liblsan.so"};

struct Record {
    Thread thread;
    pthread_t handle{};
    bool ended = false;
};

// Lives as long as the process: the last threads end during static
// destruction, after any static object of this file would have gone.
struct Registry {
    std::mutex mutex;
    std::map<pid_t, Record> running;  // by kernel thread id
    std::vector<Record> ended;
    // Named by the thread that created them before they began to run.
    std::vector<pthread_t> named_before_start;
};
Registry &registry() {
    static Registry *const instance = new Registry;
    return *instance;
}

template <typename F>
F next_definition(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
    for (std::string_view prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

std::string demangled(const char *symbol) {
    if (!symbol) return "?";
    int status = 0;
    char *name = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : symbol;
    std::free(name);
    return text.substr(0, text.find('('));  // the function's name, without its parameters
}

struct Starter {
    std::string where;
    bool ours = false;
};

// The first frame of a creation's stack outside the runtimes decides whose
// it is; it and the two callers after it say where it comes from.
// `frames` begins with the caller of pthread_create.
Starter starter_of(std::span<void *const> frames) {
    Starter starter;
    int described = 0;
    for (void *const frame : frames) {
        Dl_info info{};
        if (!dladdr(frame, &info) || !info.dli_fname) continue;
        const std::string file = std::filesystem::path(info.dli_fname).filename().string();
        if (described == 0) {
            if (starts_with_any(file, RUNTIMES)) continue;
            starter.ours = starts_with_any(file, OURS);
        } else {
            starter.where += " < ";
        }
        starter.where += file + ": " + demangled(info.dli_sname);
        if (++described == 3) break;
    }
    return starter;
}

std::string name_of(pid_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

struct Launch {
    void *(*start)(void *);
    void *argument;
    Starter starter;
};

// Moves the thread's record to the ended ones when the thread ends, by a
// return or by pthread_exit.
struct EndOfThread {
    pid_t tid;
    ~EndOfThread() {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        const auto found = r.running.find(tid);
        if (found == r.running.end()) return;
        found->second.ended = true;
        r.ended.push_back(std::move(found->second));
        r.running.erase(found);
    }
};

void *trampoline(void *data) {
    const std::unique_ptr<Launch> launch(static_cast<Launch *>(data));
    const pid_t tid = ::gettid();
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        Record record;
        record.thread.tid = tid;
        record.thread.started_by = launch->starter.where;
        record.thread.ours = launch->starter.ours;
        record.handle = pthread_self();
        const auto named = std::find_if(r.named_before_start.begin(), r.named_before_start.end(),
                                        [&](pthread_t handle) { return pthread_equal(handle, record.handle); });
        if (named != r.named_before_start.end()) {
            record.thread.named = true;
            r.named_before_start.erase(named);
        }
        r.running[tid] = std::move(record);
    }
    static thread_local EndOfThread end{tid};
    return launch->start(launch->argument);
}

// The unwinder is loaded on the first backtrace: do it before any thread
// is created, not inside the first creation.
[[maybe_unused]] const int UNWINDER_LOADED = [] {
    void *frame[1];
    return ::backtrace(frame, 1);
}();

}  // namespace

std::set<pid_t> alive() {
    std::set<pid_t> tids;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error))
        tids.insert(static_cast<pid_t>(std::stoi(task.path().filename().string())));
    return tids;
}

std::vector<Thread> started_since(const std::set<pid_t> &before) {
    std::vector<Thread> threads;
    for (const pid_t tid : alive()) {
        if (before.contains(tid)) continue;
        Thread thread;
        {
            Registry &r = registry();
            std::lock_guard lock(r.mutex);
            if (const auto found = r.running.find(tid); found != r.running.end()) thread = found->second.thread;
        }
        thread.tid = tid;
        thread.name = name_of(tid);
        threads.push_back(std::move(thread));
    }
    return threads;
}

std::vector<Thread> ours_started_since(const std::set<pid_t> &before) {
    std::vector<Thread> ours;
    for (auto &thread : started_since(before))
        if (thread.ours) ours.push_back(std::move(thread));
    return ours;
}

std::vector<Thread> ours_never_named() {
    std::vector<Thread> unnamed;
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto &[tid, record] : r.running)
        if (record.thread.ours && !record.thread.named) unnamed.push_back(record.thread);
    for (const auto &record : r.ended)
        if (record.thread.ours && !record.thread.named) unnamed.push_back(record.thread);
    return unnamed;
}

}  // namespace test_support::thread_census

namespace census = test_support::thread_census;

// Every library's calls reach these first: the executable exports them
// (quillory_thread_census's link options), and a definition in the
// executable comes before any library's in the dynamic linker's search.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                              void *argument) {
    static const auto create = census::next_definition<census::Create>("pthread_create");
    void *frames[48];
    const int count = ::backtrace(frames, 48);  // frames[0] is this function
    auto *launch = new census::Launch{
        start, argument, census::starter_of(std::span<void *const>(frames + 1, static_cast<std::size_t>(count - 1)))};
    const int created = create(thread, attributes, census::trampoline, launch);
    if (created != 0) delete launch;
    return created;
}

extern "C" int pthread_setname_np(pthread_t thread, const char *name) {
    static const auto set_name = census::next_definition<census::SetName>("pthread_setname_np");
    const int set = set_name(thread, name);
    if (set == 0) {
        census::Registry &r = census::registry();
        std::lock_guard lock(r.mutex);
        bool found = false;
        for (auto &[tid, record] : r.running)
            if (pthread_equal(record.handle, thread)) found = record.thread.named = true;
        if (!found) r.named_before_start.push_back(thread);
    }
    return set;
}
