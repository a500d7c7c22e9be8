// Time of one history append and of one search page with 500 records in the
// store, on real files in a temporary folder (durable writes included).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchmark_main.h"
#include "storage/history.h"

namespace {

namespace fs = std::filesystem;
using storage::history::HistoryRepository;
using storage::history::TranscriptionRecord;

// mkdtemp replaces the X's inside the string itself, so the pattern has to be a writable
// std::string. The path returned is a child of the new folder, which is why the benchmarks clean
// up with parent_path().
fs::path scratch_folder() {
    std::string pattern = (fs::temp_directory_path() / "history-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return fs::path(pattern) / "quillory";
}

// The number makes each id distinct, and the same closing word in every text is what lets the
// search benchmark match all 500 records.
TranscriptionRecord dictation(std::uint64_t n) {
    TranscriptionRecord record;
    record.id = "bench-" + std::to_string(n);
    record.text = "Dictation number " + std::to_string(n) +
                  " with a sentence of ordinary length, about the meeting on Thursday and the Überblick.";
    record.raw_text = record.text;
    record.word_count = 16;
    record.duration_seconds = 6;
    record.transcription_ms = 420;
    record.model = "parakeet-tdt-0.6b-v3";
    record.timestamp = "2025-03-14T10:00:00.123+00:00";
    return record;
}

// Leaves `next` at 500, so a caller that goes on appending continues with unused ids, the first
// being bench-500.
HistoryRepository filled_store(std::uint64_t &next) {
    HistoryRepository history(scratch_folder());
    for (; next < 500; ++next) {
        (void)history.append(dictation(next), true);
    }
    return history;
}

void BM_AppendAt500(benchmark::State &state) {
    std::uint64_t next = 0;
    auto history = filled_store(next);
    for (auto _ : state) {
        auto added = history.append(dictation(next++), true);
        // Both a failed call and a call that returns false end the run, so neither is timed as an
        // append.
        if (!added || !*added) {
            state.SkipWithError("append failed");
            break;
        }
    }
    fs::remove_all(history.folder().parent_path());
}
BENCHMARK(BM_AppendAt500)->Unit(benchmark::kMillisecond);

void BM_SearchPageAt500(benchmark::State &state) {
    std::uint64_t next = 0;
    auto history = filled_store(next);
    for (auto _ : state) {
        // The query is in capitals while the records hold "Überblick", so a match needs case
        // folding beyond ASCII. The page asks for 50, yet total must count all 500 matches.
        auto page = history.page(0, 50, "ÜBERBLICK");
        if (!page || page->total != 500) {
            state.SkipWithError("search failed");
            break;
        }
        benchmark::DoNotOptimize(page);
    }
    fs::remove_all(history.folder().parent_path());
}
BENCHMARK(BM_SearchPageAt500)->Unit(benchmark::kMillisecond);

}  // namespace

QUILLORY_BENCHMARK_MAIN("One history append and one search page with 500 records in the store, on real files.")
