// Learning and import at full size, on real files in a scratch data folder:
// one learning pass over a full history (500 dictations of about 60 words
// that hold none of the known misrecognitions, so nothing new is stored) and
// the preview of a 10,000-row CSV import against a library of 2,000 rules
// (and of 8,000 rows, which fill the library exactly and so pass the final
// capacity check).
// Targets: each at most 1 s on one core.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "benchmark_main.h"
#include "application/vocabulary_learning.h"
#include "storage/history.h"
#include "vocabulary/mod.h"

namespace {

namespace fs = std::filesystem;
using namespace quillory_contracts;

std::string pseudo_word(std::mt19937& random) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz";
    std::uniform_int_distribution<int> length(2, 9);
    std::uniform_int_distribution<int> letter(0, 25);
    std::string word;
    for (int i = length(random); i > 0; --i) word.push_back(letters[letter(random)]);
    return word;
}

// A data folder of its own for the whole run (the signed-out library is
// opened once per process).
const fs::path& data_folder() {
    static const fs::path folder = [] {
        const fs::path root = fs::temp_directory_path() / ("quillory-learning-bench-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
        return root;
    }();
    return folder;
}

void fill_history() {
    auto history = storage::history::HistoryRepository::app().value();
    std::mt19937 random(3);
    for (int i = 0; i < 500; ++i) {
        std::string text;
        for (int w = 0; w < 60; ++w) text += (w ? " " : "") + pseudo_word(random);
        storage::history::TranscriptionRecord record;
        record.id = vocabulary::v2::uuid();
        record.text = text;
        record.raw_text = text;
        record.timestamp = vocabulary::v2::now_plus_seconds(-60 * (500 - i));
        (void)history.append(std::move(record), true);
    }
}

void BM_LearningPassOverFullHistory(benchmark::State& state) {
    data_folder();
    fill_history();
    if (auto first = application::vocabulary_learning::analyze_retained(); !first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto pass = application::vocabulary_learning::analyze_retained();
        benchmark::DoNotOptimize(pass);
    }
}
BENCHMARK(BM_LearningPassOverFullHistory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ImportPreviewOfTenThousandCsvRows(benchmark::State& state) {
    data_folder();
    auto library = vocabulary::v2_repository_for_account("import-bench").value();
    std::mt19937 random(5);
    if (library->snapshot().value().rules.empty()) {
        std::vector<VocabularyRule> rules;
        for (int i = 0; i < 2'000; ++i) {
            VocabularyRule rule = vocabulary::v2::rule_from_alias(vocabulary::v2::empty_term("Fixed" + std::to_string(i)),
                                                                  pseudo_word(random) + " " + std::to_string(i));
            rule.term_id.reset();
            rules.push_back(std::move(rule));
        }
        VocabularyMutationRequest request;
        request.operation_id = vocabulary::v2::uuid();
        request.expected_revision = library->snapshot().value().revision;
        request.mutation.value = VocabularyMutation::Import{{}, std::move(rules), {}};
        if (auto done = library->mutate(std::move(request)); !done) {
            state.SkipWithError(done.error().c_str());
            return;
        }
    }
    const int rows = static_cast<int>(state.range(0));
    std::string csv = "original,replacement,caseSensitive,enabled\n";
    for (int i = 0; i < rows; ++i) csv += pseudo_word(random) + " w" + std::to_string(i) + ",Word" + std::to_string(i) + ",false,true\n";
    for (auto _ : state) {
        auto preview = library->import_preview(csv, "csv");
        // 10,000 imported rules on top of 2,000 exceed the library's 10,000:
        // the whole preview is built and then refused by the final check.
        if (!preview && preview.error() != "Dictionary capacity reached") {
            state.SkipWithError(preview.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(preview);
    }
}
BENCHMARK(BM_ImportPreviewOfTenThousandCsvRows)->Arg(10'000)->Arg(8'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

QUILLORY_BENCHMARK_MAIN(
        "A learning pass over a full history and a 10,000-row import preview against 2,000 rules, on\n"
        "real files.")
