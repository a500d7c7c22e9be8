// The punctuation model on tiny generated files: its BERT graph against the
// float64 numpy reference in reference/punctuation.py, padded batches
// against single runs, metadata reading and the refusals at load, and the
// runner's windows and word labelling.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "asr/postproc/pnc_model.h"
#include "asr/postproc/pnc_runner.h"
#include "engine_test_support.h"
#include "models/gguf_builder.h"
#include "models/model_kinds.h"
#include "runtime_test_support.h"

namespace {

namespace fs = std::filesystem;
using tessaro::asr::BatchingConfig;
using tessaro::asr::g_batch_cohort_target;
using tessaro::asr::pnc::PncConfig;
using tessaro::asr::pnc::PncModel;
using tessaro::asr::pnc::PncRunner;
using tessaro::testmodels::GgufBuilder;
using tessaro::testmodels::KindOptions;

// Size settings for the generated model, small enough to run on the CPU within a test. hidden must
// divide by heads (16 / 2 = 8 here), and max_seq, which counts [CLS] and [SEP], must not exceed
// max_positions, or loading refuses the file.
struct TinyPnc {
    int64_t hidden = 16, layers = 2, heads = 2, max_positions = 64, max_seq = 32, vocab = 32;

    // Writes pnc.gguf into dir, replacing one already there, and returns its path. The seeds are
    // fixed, so equal sizes give equal weights and two models loaded from separate calls can be
    // compared. With dump set, the weights are also written out for the Python reference.
    std::string write(const fs::path& dir, bool dump = false) const {
        KindOptions options;
        options.seed = 11;
        options.scale = 0.6f;
        options.dims = {{"hidden", hidden},          {"n_layers", layers},   {"n_heads", heads},
                        {"max_positions", max_positions}, {"max_seq", max_seq}, {"vocab", vocab},
                        {"unit_norms", 1}};
        GgufBuilder builder(11);
        tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind("punctuation"), options, builder);
        const std::string path = (dir / "pnc.gguf").string();
        builder.write(path);
        if (dump) builder.dump_weights(dir.string());
        return path;
    }
};

// max_wait_us is in microseconds, so the default of 5000 is 5 ms. With enabled false the other two
// values have no bearing on the labels that the tests compare.
BatchingConfig batching(bool enabled, int max_batch = 8, int max_wait_us = 5000) {
    BatchingConfig b;
    b.enabled = enabled;
    b.max_batch = max_batch;
    b.max_wait_us = max_wait_us;
    return b;
}

// Adds the two special tokens the model expects around a window, so the result is two ids longer
// than the body and body token t sits at index t + 1.
std::vector<int32_t> framed(const std::vector<int32_t>& body) {
    std::vector<int32_t> ids = {2};  // [CLS]
    ids.insert(ids.end(), body.begin(), body.end());
    ids.push_back(3);  // [SEP]
    return ids;
}

// Draws from 4 up to and including vocab - 1, which keeps the special ids 0 to 3 out of the body.
// A fixed seed makes the draw repeatable, and different seeds keep the sequences of a test
// distinct.
std::vector<int32_t> random_ids(size_t n, uint32_t seed, int32_t vocab) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> pick(4, vocab - 1);
    std::vector<int32_t> ids(n);
    for (auto& id : ids) id = pick(rng);
    return ids;
}

// Runs four sequences through the C++ graph and the reference script, then compares labels. Their
// lengths are 17, 32, 3 and 1 ids: 32 is the model's max_seq, and the lone [CLS] is the shortest
// input infer accepts.
TEST(PunctuationGraph, LabelsMatchTheNumpyReference) {
    const fs::path dir = runtime_test::scratch_dir();
    const TinyPnc m;
    PncModel model(runtime_test::cpu_backend(), m.write(dir, true), batching(false));
    const std::vector<std::vector<int32_t>> sequences = {framed(random_ids(15, 1, 32)), framed(random_ids(30, 2, 32)),
                                                         framed(random_ids(1, 3, 32)), {2}};
    nlohmann::json c;
    c["n_layers"] = m.layers;
    c["n_heads"] = m.heads;
    c["sequences"] = sequences;
    // The temporary stream closes the file at the end of this statement, so case.json is complete
    // before the script starts.
    std::ofstream(dir / "case.json") << c.dump();
    const std::string command = "/usr/bin/python3 " + std::string(std::getenv("QUILLORY_SOURCE_DIR")) +
                                "/engine/tests/reference/punctuation.py " + dir.string();
    // A failed script has to end the test here, since out.json would then be missing or left over.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto want = nlohmann::json::parse(std::ifstream(dir / "out.json"));

    // Only the arg-max leaves the graph: positions whose two best logits lie
    // closer than the float32 rounding of the run are not compared.
    const double margin = engine_test::tolerance("pnc_label_margin");
    size_t compared = 0, total = 0;
    for (size_t s = 0; s < sequences.size(); ++s) {
        std::vector<int> punct, capit;
        model.infer(sequences[s].data(), sequences[s].size(), punct, capit);
        // Sizes are asserted before the loop, which indexes the labels and the reference by the
        // same position.
        ASSERT_EQ(punct.size(), sequences[s].size());
        ASSERT_EQ(capit.size(), sequences[s].size());
        for (size_t i = 0; i < punct.size(); ++i) {
            // Each position carries two labels, one for punctuation and one for capitals, and each
            // has its own margin. One of them can be compared while the other is skipped.
            total += 2;
            if (want[s]["punct_margin"][i].get<double>() > margin) {
                ++compared;
                EXPECT_EQ(punct[i], want[s]["punct"][i].get<int>()) << "sequence " << s << " position " << i;
            }
            if (want[s]["capit_margin"][i].get<double>() > margin) {
                ++compared;
                EXPECT_EQ(capit[i], want[s]["capit"][i].get<int>()) << "sequence " << s << " position " << i;
            }
        }
    }
    // Guards against a test that passes because nearly everything was skipped. The four sequences
    // hold 53 positions and so 106 labels, of which at least 96 must have been compared to reach
    // nine tenths.
    EXPECT_GE(compared * 10, total * 9) << "too few positions had a clear best label";
}

// Runs the sequences on separate threads that announce a cohort of their
// number, so the batcher waits for all of them.
std::vector<std::pair<std::vector<int>, std::vector<int>>> infer_together(PncModel& model,
                                                                           const std::vector<std::vector<int32_t>>& seqs) {
    std::vector<std::future<std::pair<std::vector<int>, std::vector<int>>>> runs;
    // Each thread holds references to the model and to its own sequence. That is sound because the
    // futures are all collected below, before this function returns and the caller's vector can go
    // away.
    for (const auto& ids : seqs)
        runs.push_back(std::async(std::launch::async, [&model, &ids, n = static_cast<int>(seqs.size())] {
            // Set inside the thread that calls infer, before the call, so that the batcher knows
            // how many jobs to expect when this one arrives.
            g_batch_cohort_target = n;
            std::pair<std::vector<int>, std::vector<int>> out;
            model.infer(ids.data(), ids.size(), out.first, out.second);
            return out;
        }));
    std::vector<std::pair<std::vector<int>, std::vector<int>>> results;
    // Collected in launch order, so results[i] belongs to seqs[i] whichever thread finished first.
    for (auto& r : runs) results.push_back(r.get());
    return results;
}

// The framed sequences have 17 and 32 ids, so the shorter one is padded to share a batch. Its
// labels must equal those of an unbatched run, which fails if padding leaks into attention or if
// results are cut at the wrong length.
TEST(PunctuationGraph, PaddedBatchGivesEachSequenceWhatItGetsAlone) {
    const fs::path dir = runtime_test::scratch_dir();
    const std::string path = TinyPnc{}.write(dir);
    const std::vector<std::vector<int32_t>> seqs = {framed(random_ids(15, 4, 32)), framed(random_ids(30, 5, 32))};
    PncModel alone(runtime_test::cpu_backend(), path, batching(false));
    // A wait far beyond any run: the pair always meets, and never waits it out.
    PncModel batched(runtime_test::cpu_backend(), path, batching(true, 8, 60'000'000));
    const auto together = infer_together(batched, seqs);
    const auto metrics = batched.batch_metrics();
    // Checked before the labels, because the comparison below would prove nothing about padding if
    // the two sequences had run separately.
    EXPECT_EQ(metrics.batches, 1u);
    EXPECT_EQ(metrics.items, 2u);
    EXPECT_EQ(metrics.max_batch_seen, 2u);
    for (size_t s = 0; s < seqs.size(); ++s) {
        std::vector<int> punct, capit;
        alone.infer(seqs[s].data(), seqs[s].size(), punct, capit);
        EXPECT_EQ(together[s].first, punct) << "sequence " << s;
        EXPECT_EQ(together[s].second, capit) << "sequence " << s;
    }
}

// Both threads announce a cohort of two, yet the jobs sit in different buckets and cannot meet.
// Each must go ahead by itself instead of waiting for the other, and the wait here is just 20 ms
// so the test stays quick.
TEST(PunctuationGraph, LengthsOfDifferentBucketsNeverShareABatch) {
    const fs::path dir = runtime_test::scratch_dir();
    PncModel model(runtime_test::cpu_backend(), TinyPnc{}.write(dir), batching(true, 8, 20'000));
    EXPECT_EQ(model.batch_metrics().items, 0u);
    // 16 and 17 ids fall into the buckets of 16 and 32.
    const auto results = infer_together(model, {random_ids(16, 6, 32), random_ids(17, 7, 32)});
    // Each caller gets as many labels as it sent ids. The 17 ids run in the bucket of 32, so the
    // padding must be cut off again.
    EXPECT_EQ(results[0].first.size(), 16u);
    EXPECT_EQ(results[1].first.size(), 17u);
    const auto metrics = model.batch_metrics();
    EXPECT_EQ(metrics.items, 2u);
    EXPECT_EQ(metrics.max_batch_seen, 1u);
    // These counters are unsigned, so a sum of zero checks in one line that each of them is still
    // zero.
    EXPECT_EQ(metrics.full_batches + metrics.quorum_batches + metrics.queued_jobs_sum + metrics.queue_depth_sum +
                  metrics.exec_ns_sum,
              0u);
}

// Bad input must be refused with invalid_argument before it reaches the graph, where an id outside
// the vocabulary or a position past the table would index beyond the embeddings.
TEST(PunctuationModel, RefusesWhatTheGraphCannotRun) {
    const fs::path dir = runtime_test::scratch_dir();
    PncModel model(runtime_test::cpu_backend(), TinyPnc{}.write(dir), batching(false));
    std::vector<int> punct, capit;
    // The vocabulary has ids 0 to 31, so 32 is the first one outside it. Sixty-five ids are one
    // more than the 64 positions. The parentheses matter: too_long{65, 4} would be a vector of two
    // elements.
    const std::vector<int32_t> outside = {2, 32, 3}, too_long(65, 4);
    EXPECT_THROW(model.infer(nullptr, 0, punct, capit), std::invalid_argument);
    EXPECT_THROW(model.infer(outside.data(), outside.size(), punct, capit), std::invalid_argument);
    EXPECT_THROW(model.infer(too_long.data(), too_long.size(), punct, capit), std::invalid_argument);
}

// Builds n distinct placeholder words, w0, w1 and so on, for tests where the number of entries
// matters and their text does not.
std::vector<std::string> vocabulary(size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back("w" + std::to_string(i));
    return v;
}

// The file holds just the two label lists and the vocabulary, so the other settings must fall back
// to their defaults. No tensors are needed because the test reads the configuration without
// building a PncModel.
TEST(PunctuationModel, MetadataDefaults) {
    const fs::path dir = runtime_test::scratch_dir();
    GgufBuilder b;
    b.set_string_array("pnc.punct.labels", {"O", "."});
    b.set_string_array("pnc.capit.labels", {"O", "U"});
    // 103 entries are the fewest that contain the default separator id, 102, since ids count from
    // zero.
    b.set_string_array("pnc.tokenizer.vocab", vocabulary(103));
    b.write((dir / "meta.gguf").string());
    ggml_runtime::GGUFLoader loader((dir / "meta.gguf").string());
    const PncConfig c = tessaro::asr::pnc::read_pnc_config(loader);
    // Gathering the fields in one vector gives a single comparison, and a failure prints both
    // complete lists in the same order.
    EXPECT_EQ(std::vector<int>({c.hidden_size, c.n_layers, c.n_heads, c.intermediate_size, c.max_position_embeddings,
                                c.max_seq_length, c.type_vocab_size, c.cls_id, c.sep_id, c.pad_id, c.unk_id}),
              std::vector<int>({768, 12, 12, 3072, 512, 128, 2, 101, 102, 0, 100}));
    EXPECT_EQ(c.vocab.size(), 103u);
}

// Each case spoils one setting of an otherwise valid model file. Refusal has to come from the
// constructor, and the message has to name both the metadata key and the file, so that a user can
// find the setting at fault.
TEST(PunctuationModel, MetadataTheGraphCannotRunIsRefusedAtLoad) {
    struct Case {
        // Not necessarily the key that was edited: the first case sets pnc.n_heads to 3, but the
        // message must name pnc.hidden_size, the value that no longer splits evenly among the
        // heads.
        std::string key;  // named in the message
        std::function<void(GgufBuilder&)> edit;
    };
    const std::vector<Case> cases = {
        {"pnc.hidden_size", [](GgufBuilder& b) { b.set_u32("pnc.n_heads", 3); }},
        {"pnc.max_seq_length", [](GgufBuilder& b) { b.set_u32("pnc.max_seq_length", 65); }},
        {"pnc.tokenizer.unk_id", [](GgufBuilder& b) { b.set_u32("pnc.tokenizer.unk_id", 32); }},
        {"pnc.tokenizer.cls_id", [](GgufBuilder& b) { b.set_u32("pnc.tokenizer.cls_id", 1000); }},
        {"pnc.type_vocab_size", [](GgufBuilder& b) { b.set_u32("pnc.type_vocab_size", 0); }},
        {"pnc.punct.labels", [](GgufBuilder& b) { b.set_string_array("pnc.punct.labels", {}); }},
        {"pnc.capit.labels", [](GgufBuilder& b) { b.set_string_array("pnc.capit.labels", {}); }},
        {"pnc.tokenizer.vocab", [](GgufBuilder& b) { b.set_string_array("pnc.tokenizer.vocab", {}); }},
        {"pnc.n_heads", [](GgufBuilder& b) { b.set_u32("pnc.n_heads", 0); }},
    };
    const fs::path dir = runtime_test::scratch_dir();
    for (const auto& c : cases) {
        KindOptions options;
        GgufBuilder builder(1);
        tessaro::testmodels::build_model(*tessaro::testmodels::find_model_kind("punctuation"), options, builder);
        // Applied after build_model so that it overrides the value the model kind has already set,
        // and before write so that it reaches the file.
        c.edit(builder);
        const std::string path = (dir / "bad.gguf").string();
        builder.write(path);
        try {
            PncModel model(runtime_test::cpu_backend(), path, batching(false));
            // Reached when the constructor returns normally, that is, when the spoiled file was
            // accepted. Another exception type would slip past the handler below and fail the test
            // as well.
            ADD_FAILURE() << c.key << ": loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

// The text the runner must produce from one window's labels.
std::string labelled(const PncModel& model, const std::vector<std::string>& words,
                     const std::vector<std::pair<int, int>>& word_tokens, const std::vector<int>& punct,
                     const std::vector<int>& capit) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string w = words[i];
        // Both indexes are inclusive and count body tokens without [CLS], so the caller must have
        // dropped or skipped the first label. A one-token word has first equal to last.
        const auto [first, last] = word_tokens[i];
        // Label 1 asks for a capital, and just an ASCII lower-case first letter can take one: 'a'
        // is 97 and 97 - 32 = 65 is 'A'. The first byte of a multi-byte character fails the range
        // test, so such a word stays as it is.
        if (capit[static_cast<size_t>(first)] == 1 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
        const std::string& mark = model.config().punct_labels[static_cast<size_t>(punct[static_cast<size_t>(last)])];
        // "O" is the label for no mark. Other labels are the text to append.
        if (mark != "O") w += mark;
        out += (i ? " " : "") + w;
    }
    return out;
}

// Two places of each window go to [CLS] and [SEP], so max_seq 128 leaves 126 tokens: 126 need one
// run and 127 need two. With max_seq 3 a window holds a single token, and five tokens take five
// runs.
TEST(PunctuationRunner, WindowsByTokenCount) {
    struct Case {
        int64_t max_seq, tokens, runs;
    };
    const std::vector<Case> cases = {{128, 126, 1}, {128, 127, 2}, {512, 600, 2}, {3, 5, 5}};
    const fs::path dir = runtime_test::scratch_dir();
    for (const auto& c : cases) {
        TinyPnc m;
        m.max_seq = c.max_seq;
        // A max_seq of 512 needs as many positions, or the model would be refused at load. Smaller
        // cases keep the usual 64 at least.
        m.max_positions = std::max<int64_t>(c.max_seq, 64);
        PncModel model(runtime_test::cpu_backend(), m.write(dir), batching(false));
        PncRunner runner(model);
        std::string text;
        for (int64_t i = 0; i < c.tokens; ++i) text += "hello ";
        runner.postprocess(text);
        // Batching is off, and each window still counts as one item, so the metric tells how many
        // windows the runner made.
        EXPECT_EQ(model.batch_metrics().items, static_cast<uint64_t>(c.runs)) << c.max_seq << "/" << c.tokens;
    }
    // For 512 the body is 510 and the stride 446, which leaves an overlap of 64 tokens, or a
    // margin of 32 for each side. For 130 the stride of 128 equals the body, so those windows do
    // not overlap at all.
    EXPECT_EQ(PncRunner::windows_for(512).stride, 446);
    EXPECT_EQ(PncRunner::windows_for(512).margin, 32);
    EXPECT_EQ(PncRunner::windows_for(130).stride, 128);
}

// The windows cover tokens 0 to 509 and 446 to 599. Each gives up 32 tokens of the overlap, where
// it sees little context on one side, so the first decides up to token 477 and the second from 478
// on (510 - 32 = 446 + 32).
TEST(PunctuationRunner, OverlappingWindowsSplitAtToken478) {
    const fs::path dir = runtime_test::scratch_dir();
    TinyPnc m;
    m.max_seq = 512;
    m.max_positions = 512;
    PncModel model(runtime_test::cpu_backend(), m.write(dir), batching(false));
    PncRunner runner(model);
    // 600 one-token words (ids 4..23 are the kind's whole words).
    static const char* kWords[] = {"hello", "world", "how", "are", "you", "the", "a", "is", "it", "we",
                                   "go", "to", "new", "york", "today", "what", "time", "yes", "no", "ok"};
    // An upper bound of 24 limits the draw to ids 4 to 23, the twenty whole words of the table, so
    // id - 4 is the index of the word.
    const auto picks = random_ids(600, 9, 24);
    std::vector<std::string> words;
    std::vector<int32_t> ids;
    std::vector<std::pair<int, int>> spans;
    std::string text;
    for (size_t i = 0; i < picks.size(); ++i) {
        words.push_back(kWords[picks[i] - 4]);
        ids.push_back(picks[i]);
        spans.emplace_back(static_cast<int>(i), static_cast<int>(i));
        // The separators vary between two spaces and a tab with a newline. The expected text has
        // single spaces, so the comparison also shows that the runner rejoins words with one
        // space.
        text += words.back() + (i % 7 == 0 ? "\t\n" : "  ");
    }
    std::vector<int> p1, c1, p2, c2;
    const auto first = framed(std::vector<int32_t>(ids.begin(), ids.begin() + 510));
    const auto second = framed(std::vector<int32_t>(ids.begin() + 446, ids.end()));
    model.infer(first.data(), first.size(), p1, c1);
    model.infer(second.data(), second.size(), p2, c2);
    std::vector<int> punct, capit;
    for (int t = 0; t < 600; ++t) {
        // The + 1 steps over [CLS]. Token 477 is read from index 478 of the first window, and
        // token 478 from index 478 - 446 + 1 = 33 of the second.
        punct.push_back(t < 478 ? p1[static_cast<size_t>(t + 1)] : p2[static_cast<size_t>(t - 446 + 1)]);
        capit.push_back(t < 478 ? c1[static_cast<size_t>(t + 1)] : c2[static_cast<size_t>(t - 446 + 1)]);
    }
    EXPECT_EQ(runner.postprocess(text), labelled(model, words, spans, punct, capit));
}

// The expected text is built from the labels of a direct infer call on hand-written ids, so the
// test checks the runner's tokenizing and word assembly whatever labels the generated weights
// happen to give.
TEST(PunctuationRunner, WordsTakeFirstTokenCapitalsAndLastTokenMarks) {
    const fs::path dir = runtime_test::scratch_dir();
    PncModel model(runtime_test::cpu_backend(), TinyPnc{}.write(dir), batching(false));
    PncRunner runner(model);
    EXPECT_EQ(runner.postprocess(""), "");
    // Text without words comes back unchanged, whitespace included, whereas text with words is
    // rejoined with single spaces.
    EXPECT_EQ(runner.postprocess(" \t\n "), " \t\n ");
    // "hellohe1" = hello ##he1, "howar1ho1" = how ##ar1 ##ho1; unknown
    // words, one starting with a multi-byte character, are one [UNK] each.
    const std::vector<std::string> words = {"hellohe1", "\xc3\xa9t\xc3\xa9", "howar1ho1", "Today.", "zebra", "ok"};
    // "Today." becomes unknown (1) because the vocabulary has it in lower case and without the
    // full stop. "zebra" is not in it at all.
    const std::vector<int32_t> ids = {4, 24, 1, 6, 27, 26, 1, 1, 23};
    // First and last token of each word, both inclusive: "howar1ho1" covers tokens 3 to 5, so its
    // capital comes from token 3 and its mark from token 5.
    const std::vector<std::pair<int, int>> spans = {{0, 1}, {2, 2}, {3, 5}, {6, 6}, {7, 7}, {8, 8}};
    const auto all = framed(ids);
    std::vector<int> p, c;
    model.infer(all.data(), all.size(), p, c);
    // Drops the [CLS] label so that the spans index the labels directly. The [SEP] label stays at
    // the end, where no span reaches it.
    p.erase(p.begin());
    c.erase(c.begin());
    EXPECT_EQ(runner.postprocess("hellohe1  \xc3\xa9t\xc3\xa9\thowar1ho1\nToday. zebra ok"),
              labelled(model, words, spans, p, c));
}

}  // namespace
