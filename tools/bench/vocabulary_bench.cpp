// How long the frozen dictionary takes on one dictation: 2,000 correction
// rules applied to a 1,000-word transcript, plus the one-off build.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "benchmark_main.h"
#include "vocabulary/policy.h"
#include "vocabulary/v2.h"

namespace {

using namespace quillory_contracts;

// Random letter strings serve both as the spellings that rules look for and as the ordinary words
// of the transcript. Building the library also fills a list of those spellings, and the transcript
// draws from that list, so the library has to be made first. One benchmark freezes the library
// once and times applying it; the other times the freezing itself. Fixed seeds keep the words the
// same from run to run.
std::string pseudo_word(std::mt19937& random, int min_length) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz";
    std::uniform_int_distribution<int> length(min_length, min_length + 6);
    std::uniform_int_distribution<int> letter(0, 25);
    std::string word;
    for (int i = length(random); i > 0; --i) word.push_back(letters[letter(random)]);
    return word;
}

VocabularySnapshot library_of(int rules, std::vector<std::string>& originals) {
    std::mt19937 random(7);
    VocabularySnapshot snapshot = vocabulary::v2::initial_state();
    for (int i = 0; i < rules; ++i) {
        VocabularyRule rule;
        rule.id = vocabulary::v2::uuid();
        // A quarter are two-word phrases, the rest single words; a mix of modes.
        rule.original = pseudo_word(random, 4);
        if (i % 4 == 0) rule.original += " " + pseudo_word(random, 3);
        rule.replacement = "Fixed" + std::to_string(i);
        // Odd rules are normalized phrases and even ones literal, so the two-word originals, at 0,
        // 4, 8 and so on, are all literal.
        rule.match_mode = i % 2 ? VocabularyMatchMode::normalized_phrase : VocabularyMatchMode::literal;
        // Seven shares no factor with the two and four above, so case-sensitive rules fall in both
        // modes: 0 is literal, 7 a normalized phrase.
        rule.case_sensitive = i % 7 == 0;
        rule.protect_structured_text = true;
        rule.enabled = true;
        originals.push_back(rule.original);
        snapshot.rules.push_back(std::move(rule));
    }
    return snapshot;
}

std::string transcript_of(int words, const std::vector<std::string>& originals) {
    std::mt19937 random(11);
    // Needs at least one original: with an empty list, the unsigned size minus one would wrap to a
    // huge upper bound.
    std::uniform_int_distribution<std::size_t> pick(0, originals.size() - 1);
    std::string text;
    for (int i = 0; i < words; ++i) {
        // No separator precedes the first word; words 12, 24 and so on start a new sentence.
        if (i) text += i % 12 == 0 ? ". " : " ";
        // About one word in twenty is heard the way a rule expects.
        text += i % 20 == 0 ? originals[pick(random)] : pseudo_word(random, 2);
    }
    return text;
}

void BM_ApplyFrozenDictionary(benchmark::State& state) {
    std::vector<std::string> originals;
    auto frozen = vocabulary::FrozenVocabulary::build(library_of(2'000, originals), {});
    const std::string transcript = transcript_of(1'000, originals);
    std::size_t changes = 0;
    for (auto _ : state) {
        auto preview = frozen->apply(transcript);
        // Every pass applies the same dictionary to the same text, so the last count stands for
        // all.
        changes = preview.changes.size();
        benchmark::DoNotOptimize(preview);
    }
    state.counters["changes"] = static_cast<double>(changes);
    state.counters["bytes"] = static_cast<double>(transcript.size());
}
BENCHMARK(BM_ApplyFrozenDictionary)->Unit(benchmark::kMicrosecond);

void BM_BuildFrozenDictionary(benchmark::State& state) {
    std::vector<std::string> originals;
    const VocabularySnapshot snapshot = library_of(2'000, originals);
    for (auto _ : state) {
        // The result goes out of scope inside the loop, so letting go of it is timed too.
        auto frozen = vocabulary::FrozenVocabulary::build(snapshot, {});
        benchmark::DoNotOptimize(frozen);
    }
}
BENCHMARK(BM_BuildFrozenDictionary)->Unit(benchmark::kMillisecond);

}  // namespace

QUILLORY_BENCHMARK_MAIN("The frozen dictionary on one dictation: 2,000 correction rules on a 1,000-word transcript.")
