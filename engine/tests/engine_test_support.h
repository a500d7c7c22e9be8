/*
 * Reads the scratch and source folders from environment variables and serves named tolerances from
 * a table parsed at the first lookup.
 */
#pragma once

// Small helpers shared by the engine's test suites: scratch folders and the
// numeric tolerances kept as data in tests/reference/tolerances.txt.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace engine_test {

// The folder is created but not emptied, so files of an earlier run stay in it.
inline std::filesystem::path scratch_dir(const std::string &name) {
    const char *base = std::getenv("QUILLORY_TEST_TMP");
    auto dir = std::filesystem::path(base ? base : "/tmp") / name;
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::filesystem::path source_dir() {
    const char *src = std::getenv("QUILLORY_SOURCE_DIR");
    if (src == nullptr) throw std::runtime_error("QUILLORY_SOURCE_DIR is not set");
    return src;
}

inline double tolerance(const std::string &key) {
    // Built on the first call and then shared; if the initialiser throws, the next call tries
    // again.
    static const std::map<std::string, double> table = [] {
        std::map<std::string, double> values;
        std::ifstream in(source_dir() / "engine/tests/reference/tolerances.txt");
        if (!in) throw std::runtime_error("tolerances.txt is missing");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string name;
            double value = 0;
            // A line without both fields is skipped, and a repeated name keeps its last value.
            if (fields >> name >> value) values[name] = value;
        }
        return values;
    }();
    const auto it = table.find(key);
    // A misspelt key throws instead of falling back to some default limit.
    if (it == table.end()) throw std::runtime_error("no tolerance named " + key);
    return it->second;
}

}  // namespace engine_test
