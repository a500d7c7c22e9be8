// How many threads of this process carry a name (/proc/self/task/*/comm),
// for tests that check a thread of the program has ended.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace test_support
