// The command line of a bench built on the benchmark library: the library's
// own flags (--benchmark_filter=...), --help naming the bench and what it
// measures before the library's flags, and an unknown flag refused in one
// line with 2 before anything is set up or run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace bench {

// Reads the command line: none when the bench goes on, else the code it
// ends with. --help ends the process inside (the library's way), with 0.
inline std::optional<int> read_benchmark_flags(int &argc, char **argv, const char *summary) {
    static std::string name, text;
    name = std::filesystem::path(argc > 0 ? argv[0] : "bench").filename().string();
    text = summary;
    benchmark::Initialize(&argc, argv, [] {
        std::printf("usage: %s [benchmark flags]\n\n%s\n\nThe benchmark library's flags:\n", name.c_str(),
                    text.c_str());
        benchmark::PrintDefaultHelp();
    });
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    return std::nullopt;
}

}  // namespace bench

// The main of a bench that only runs its registered benchmarks.
#define QUILLORY_BENCHMARK_MAIN(summary)                                                   \
    int main(int argc, char **argv) {                                                      \
        if (const auto end = bench::read_benchmark_flags(argc, argv, summary)) return *end; \
        benchmark::RunSpecifiedBenchmarks();                                               \
        benchmark::Shutdown();                                                             \
        return 0;                                                                          \
    }
