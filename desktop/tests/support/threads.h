// How many threads of this process carry a name (/proc/self/task/*/comm),
// for tests that check a thread of the program has ended.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

inline std::size_t threads_named(const std::string &name) {
    std::size_t count = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

// The names the program gives the threads its run owns (the chime player,
// the key hook and release tails, the idle microphone check, the audio
// collector, the credential store): none may be alive once the run has returned. Two are left out: the
// crash sender stays to the very end, to report a crash in the exit; and a
// thread a library starts from a runtime worker inherits the name
// "quillory-rt", so that name does not tell the runtime's own workers (whose
// joining the runtime's own test covers).
inline constexpr const char *PROGRAM_THREAD_NAMES[] = {"recording-cue",    "ptt-keyhook",     "ptt-release",
                                                       "idle-mic-release", "audio-collector", "quillory-secret"};

// The program's own threads still alive, by name.
inline std::vector<std::string> program_threads_alive() {
    std::vector<std::string> alive;
    for (const char *name : PROGRAM_THREAD_NAMES)
        for (std::size_t i = threads_named(name); i > 0; --i) alive.emplace_back(name);
    return alive;
}

}  // namespace test_support
