// The post-processor's text passes, profanity masking, word-timing
// realignment, the WordPiece tokenizer and the executor. Everything here
// runs on real objects; the punctuation model itself is tested in
// punctuation_test.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "asr/postproc/postprocessor.h"
#include "asr/postproc/profanity.h"
#include "asr/postproc/word_timing_realign.h"
#include "asr/postproc/wordpiece.h"
#include "runtime_test_support.h"

namespace {

namespace fs = std::filesystem;
using tessaro::asr::AsrRequestOptions;
using tessaro::asr::BatchingConfig;
using tessaro::asr::WordTiming;
using tessaro::asr::pnc::WordPieceTokenizer;
using namespace tessaro::asr::postproc;

// Writes the body to words.txt in the scratch directory and returns its path. Binary mode keeps
// "\r\n" and raw UTF-8 bytes as given, so the list loader meets the exact bytes of the test.
std::string write_list(const std::string& body) {
    const fs::path path = runtime_test::scratch_dir() / "words.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path reaches a reader.
    std::ofstream(path, std::ios::binary) << body;
    return path.string();
}

// Spaces before a closing mark and after an opening bracket go, while a hyphen loses them on both
// sides. A run of spaces before a mark goes as a whole ("a  ,b" gives "a,b"), but a run between a
// mark and the next word stays, as the two spaces after "yes!" show.
TEST(PostprocPasses, SpacingPassClosesUpAroundMarks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"hello , world .", "hello, world."},
        {"wait ( see below ) now", "wait (see below) now"},
        {"[ a ] { b }", "[a] {b}"},
        {"well - known", "well-known"},
        {"50 %", "50%"},
        {"really ? yes !  ok ; fine :", "really? yes!  ok; fine:"},
        {"tab\t, stays", "tab\t, stays"},           // only the space character is a space
        {"caf\xc3\xa9 .", "caf\xc3\xa9."},          // bytes of 0x80 and above are copied
        {"a  ,b", "a,b"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(spacing_pass(in), want) << in;
}

// Unlike the spacing pass, this one collapses runs of spaces and trims the ends. Apostrophes,
// hyphens and percent signs survive. In " , " the mark goes first and the spaces left around it
// then vanish, so the result is empty rather than a blank.
TEST(PostprocPasses, PlainTextPassLowersAndDropsMarks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Hello, World!", "hello world"},
        {"  Leading and   trailing  ", "leading and trailing"},
        {"He said \"Yes\" (twice) [ok] {x};: fine?", "he said yes twice ok x fine"},
        {"don't well-known 50%", "don't well-known 50%"},
        {"line\nbreak\ttab", "line\nbreak\ttab"},
        {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},  // only ASCII capitals change
        {" , ", ""},
        {"a , b", "a b"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(plain_text_pass(in), want) << in;
}

// A word is compared by its core, the part left after punctuation is stripped from both ends, with
// ASCII capitals folded. The stripped marks and the original first character go back into the
// output, so "(darn)" gives "(d***)". A hyphen inside the core belongs to it, which is why
// "darn-it" is not a match for "darn".
TEST(ProfanityMasking, MasksListedWordsKeepingMarksAndFirstCharacter) {
    // The list mixes capitals, padding, a carriage return, a blank line and a repeat. The literal
    // is split before "ber" because a hex escape takes in as many hex digits as follow, and 'b'
    // and 'e' would be read as part of \xbc.
    const Profanity list(write_list("DARN\n  heck \r\n\n#tag\nsp ace\nx\nm\xc3\xbcll\n\xc3\xbc" "ber\ndarn\n"));
    EXPECT_EQ(list.size(), 7u);  // "darn" twice collapses; blank lines skipped
    // Two listed entries change nothing here: "sp ace" cannot match because the text is cut into
    // words at whitespace, and "x" has no characters after the first one to mask. Whitespace runs
    // come out as a single space and the ends are trimmed, even when no word was masked.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Well, DARN it!", "Well, D*** it!"},
        {"(darn)", "(d***)"},
        {"darn-it", "darn-it"},
        {"\"Heck.\"", "\"H***.\""},
        {"#tag", "#tag"},  // the leading '#' is punctuation around the core "tag"
        {"x", "x"},
        {"m\xc3\xbcll M\xc3\xbcLL", "m*** M***"},  // a multi-byte character is one '*'
        {"\xc3\x9c" "ber", "\xc3\x9c" "ber"},          // only ASCII capitals fold
        {"sp ace", "sp ace"},
        {"-- ...", "-- ..."},
        {"  a\t\tb\nc  ", "a b c"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(list.mask(in), want) << in;
}

// With no entries, mask returns its input untouched, including whitespace that a loaded list would
// have collapsed. Callers can therefore tell from the spacing whether masking ran, which the
// Postprocessor tests further down rely on.
TEST(ProfanityMasking, EmptyOrUnreadableListLeavesTextAlone) {
    // Three ways to end up with an empty list: no path given, a path that cannot be opened, and a
    // readable file holding nothing but blank lines. None of them may throw from the constructor.
    for (const std::string& path : {std::string(), std::string("/nonexistent/list.txt"), write_list("\n  \n")}) {
        const Profanity list(path);
        EXPECT_TRUE(list.empty()) << path;
        EXPECT_EQ(list.mask("  darn\t it "), "  darn\t it ");
    }
}

std::vector<WordTiming> recognised(const std::vector<std::string>& texts) {
    std::vector<WordTiming> words;
    int64_t t = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        words.push_back({texts[i], t, t + 9, 0.5f + 0.1f * static_cast<float>(i)});
        t += 10;
    }
    return words;
}

// Flattens a word list to "text@start-end" items joined by "|", so one string comparison covers
// count, order, text and frames. Confidence is left out and has to be checked separately.
std::string texts_of(const std::vector<WordTiming>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : "|") + w.text + "@" + std::to_string(w.start_frame) + "-" + std::to_string(w.end_frame);
    return s;
}

// Token lines carry an index and the spoken text, and Word lines an index, the written text and
// the token they belong to. "$25" belongs to token 1, whose spoken words run from frame 10
// (twenty) to frame 44 (dollars), so it takes that whole span.
TEST(WordTimingRealignment, WorkedExampleGivesTheNumberTheSpanOfItsWords) {
    std::vector<WordTiming> words = {{"i", 0, 3, 0.9f}, {"have", 4, 9, 0.8f}, {"twenty", 10, 19, 0.6f},
                                     {"five", 20, 29, 0.5f}, {"dollars", 30, 44, 0.4f}};
    update_word_timings(words,
                        "Token:\t0\ti have\nToken:\t1\ttwenty five dollars\r\nWord:\t0\ti\t0\nWord:\t1\thave\t0\n"
                        "Word:\t2\t$25\t1\n");
    EXPECT_EQ(texts_of(words), "i@0-3|have@4-9|$25@10-44");
    // A merged word gets the plain mean of its source confidences, here (0.6 + 0.5 + 0.4) / 3 =
    // 0.5, not weighted by their lengths in frames. A word paired one to one keeps its own value.
    EXPECT_FLOAT_EQ(words[2].confidence, (0.6f + 0.5f + 0.4f) / 3.0f);
    EXPECT_FLOAT_EQ(words[0].confidence, 0.9f);
}

// Each case starts from the evenly spaced words of recognised(). With five spoken words against
// two written ones, the larger group comes first: X takes words 0 to 2 (frames 0-29) and Y takes
// words 3 and 4 (30-49).
TEST(WordTimingRealignment, CasesOfPairingLeftoversAndIgnoredLines) {
    struct Case {
        std::string name;
        std::vector<std::string> spoken;
        std::string alignment;
        std::string want;  // "" = unchanged
    };
    const std::vector<Case> cases = {
        {"empty alignment", {"a"}, "", ""},
        {"no valid token line", {"a"}, "Token:\tx\ta\nToken:\t1\nWord:\t0\ta\t1\n", ""},
        {"token without word lines contributes nothing", {"a", "b"}, "Token:\t0\ta\nToken:\t1\tb\nWord:\t0\tA\t0\n",
         "A@0-9"},
        {"index digits followed by letters read as the digits", {"a"}, "Token:\t 7x\ta\nWord:\t0\tA\t+7abc\n", "A@0-9"},
        {"word line with too few fields ignored", {"a"}, "Token:\t0\ta\nWord:\tA\t0\n", ""},
        {"unmatched piece keeps the cursor", {"a", "b"}, "Token:\t0\tzzz b\nWord:\t0\tB\t0\n", "B@10-19"},
        {"one spoken word written as two shares its span", {"gonna"}, "Token:\t0\tgonna\nWord:\t0\tgoing\t0\nWord:\t1\tto\t0\n",
         "going@0-4|to@4-9"},
        {"a written word inside the spoken one pairs first", {"cannot"},
         "Token:\t0\tcannot\nWord:\t0\tcan\t0\nWord:\t1\tnot\t0\n", "not@0-9"},
        {"five spoken words for two written take groups of 3 and 2", {"p", "q", "r", "s", "t"},
         "Token:\t0\tp q r s t\nWord:\t0\tX\t0\nWord:\t1\tY\t0\n", "X@0-29|Y@30-49"},
        {"abbreviation takes the long word's time", {"the", "doctor", "came"},
         "Token:\t0\tthe doctor came\nWord:\t0\tthe\t0\nWord:\t1\tDr.\t0\nWord:\t2\tcame\t0\n",
         "the@0-9|Dr.@10-19|came@20-29"},
        {"uncovered recognised words disappear", {"a", "b", "c"}, "Token:\t0\tb\nWord:\t0\tB\t0\n", "B@10-19"},
        {"non-ASCII words have empty keys and pair with each other", {"\xc3\xa9\xc3\xa9", "x"},
         "Token:\t0\t\xc3\xa0\nWord:\t0\t\xc3\xbc\t0\n", "\xc3\xbc@0-9"},
    };
    for (const auto& c : cases) {
        std::vector<WordTiming> words = recognised(c.spoken);
        // Taken before the call because update_word_timings edits the vector in place. Cases with
        // an empty want compare against this snapshot.
        const std::string before = texts_of(words);
        update_word_timings(words, c.alignment);
        EXPECT_EQ(texts_of(words), c.want.empty() ? before : c.want) << c.name;
    }
}

// Cut points are start + length * k / n in whole numbers. For frames 3 to 13 and three words that
// is 3 + 10/3 = 6 and 3 + 20/3 = 9, and the last word ends at 13, so it absorbs the remainder.
// Neighbours share their boundary frame.
TEST(WordTimingRealignment, EvenSplitRoundsTowardTheStartAndEndsAtTheSpanEnd) {
    std::vector<WordTiming> words = {{"seventeen", 3, 13, 1.0f}};
    update_word_timings(words, "Token:\t0\tseventeen\nWord:\t0\ta\t0\nWord:\t1\tb\t0\nWord:\t2\tc\t0\n");
    EXPECT_EQ(texts_of(words), "a@3-6|b@6-9|c@9-13");
}

// An id is the entry's position in the vocabulary. A "##" entry matches inside a word and a bare
// entry at its start. At each position the longest match wins, so "unaffable" ends in ##able (4)
// rather than ##ab and ##le (6, 7).
TEST(WordPiece, SplitsWordsByLongestMatch) {
    // "un" is listed twice, at 2 and 13. The cases expect id 2, so the first entry of a duplicate
    // must win.
    const std::vector<std::string> vocab = {"[PAD]", "[UNK]", "un", "##aff", "##able", "aff", "##ab", "##le",
                                            "hi.", "hi", "##.", "Un", "run", "un", "##x"};
    // Id 1 is the [UNK] entry that the cases expect for unknown words, and 200 is the longest word
    // still split into pieces.
    const WordPieceTokenizer tok(vocab, 2, 3, 0, 1, 200);
    struct Case {
        std::string text;
        std::vector<std::tuple<int, int, bool>> want;  // id, word, continuation
    };
    // A word that fails part way gives up the pieces already found: "unaffz" matches un and ##aff,
    // but nothing covers the z, so it becomes a single [UNK]. That token still uses up a word
    // number, as "run" at index 2 shows.
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\n ", {}},
        {"unaffable", {{2, 0, false}, {3, 0, true}, {4, 0, true}}},
        {"able", {{1, 0, false}}},                         // only "##" entries match
        {"unaffz", {{1, 0, false}}},                       // first pieces match, the rest does not
        {"Unaff unaffz run", {{11, 0, false}, {3, 0, true}, {1, 1, false}, {12, 2, false}}},
        {"hi.", {{8, 0, false}}},                          // punctuation stays inside the word
        {"UN hi", {{1, 0, false}, {9, 1, false}}},         // case matters; word numbers count unknown words
    };
    for (const auto& c : cases) {
        const auto tokens = tok.tokenize(c.text);
        // The count is asserted first because the loop indexes the expected list by token
        // position.
        ASSERT_EQ(tokens.size(), c.want.size()) << c.text;
        for (size_t i = 0; i < tokens.size(); ++i) {
            EXPECT_EQ(tokens[i].id, std::get<0>(c.want[i])) << c.text << " token " << i;
            EXPECT_EQ(tokens[i].word_index, std::get<1>(c.want[i])) << c.text << " token " << i;
            EXPECT_EQ(tokens[i].continuation, std::get<2>(c.want[i])) << c.text << " token " << i;
        }
    }
}

// With single-letter entries each letter becomes its own token, so 200 letters give 200 tokens.
// One letter more and the whole word turns into one unknown token, even though the vocabulary
// could spell it.
TEST(WordPiece, WordLengthLimitIsInclusive) {
    const WordPieceTokenizer tok({"[UNK]", "a", "##a"}, 0, 0, 0, 0, 200);
    EXPECT_EQ(tok.tokenize(std::string(200, 'a')).size(), 200u);
    const auto longer = tok.tokenize(std::string(201, 'a'));
    ASSERT_EQ(longer.size(), 1u);
    EXPECT_EQ(longer[0].id, 0);
}

using Executor = Postprocessor::Executor;

// The sole worker is busy with the outer task. If the inner one were queued it would wait for that
// same worker and the test would hang, so run has to notice that it is already on its own
// executor.
TEST(PostprocExecutor, ATaskThatRunsOnItsOwnExecutorRunsInline) {
    Executor executor(1, 1);
    double wait = -1;
    const std::string out = executor.run([&] { return "outer+" + executor.run([] { return std::string("inner"); }, &wait); });
    EXPECT_EQ(out, "outer+inner");
    EXPECT_EQ(wait, -1);  // the inline run does not report a queue wait
}

// The exception must arrive with its original type and must not take the worker down. There is a
// single worker, so the second run succeeds only if it outlived the throw.
TEST(PostprocExecutor, ErrorsOfATaskReachItsCaller) {
    Executor executor(0, 0);  // raised to one worker and a queue of one
    EXPECT_THROW(executor.run([]() -> std::string { throw std::invalid_argument("bad"); }), std::invalid_argument);
    EXPECT_EQ(executor.run([] { return std::string("still serving"); }), "still serving");
}

// The order of steps matters: first occupies the only worker, second fills the only queue slot,
// and stop comes while both are pending. Because stop is called before the release, it must return
// without waiting for running tasks, or the test would hang.
TEST(PostprocExecutor, StoppingFinishesQueuedTasksAndRefusesNewOnes) {
    auto executor = std::make_unique<Executor>(1, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Signals that the worker has picked up the first task. Without this wait, the queue count
    // below could be met by first itself, and second might not be the queued task.
    std::promise<void> first_started;
    // The worker holds the first task until released; the second waits in
    // the queue, filling it.
    auto first = std::async(std::launch::async, [&] {
        return executor->run([&] {
            first_started.set_value();
            released.wait();
            return std::string("first");
        });
    });
    first_started.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return executor->run([] { return std::string("second"); }); });
    while (executor->queued() < 1) std::this_thread::yield();
    // Whether it is already waiting for room or arrives after the stop, a
    // further caller is told the executor is stopping.
    auto third = std::async(std::launch::async, [&] { return executor->run([] { return std::string("third"); }); });
    executor->stop();
    // The result is fetched before the release, while the worker is still blocked and the queue
    // still full. The refusal therefore has to come from the stop itself and not from room
    // becoming free.
    try {
        third.get();
        ADD_FAILURE() << "a caller after the stop was served";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "postprocessing executor is stopping");
    }
    release.set_value();
    EXPECT_EQ(first.get(), "first");
    EXPECT_EQ(second.get(), "second");  // queued before the stop, still run
    executor.reset();                   // joins
}

// Without a punctuation model, the option still selects the last text pass: plain_text_pass when
// it is off, spacing_pass when it is on. The passes touch the returned text, while the entries in
// words keep "Hello,".
TEST(Postprocessor, FinalPassFollowsThePunctuationSwitchAndWordsKeepTheirText) {
    PostprocConfig config;
    Postprocessor post(config, nullptr, false, BatchingConfig{});
    EXPECT_FALSE(post.has_pnc());
    AsrRequestOptions plain;
    std::vector<WordTiming> words = {{"Hello,", 0, 1, 1.0f}, {"World!", 2, 3, 1.0f}};
    EXPECT_EQ(post.apply("Hello, World!", plain, &words, "en"), "hello world");
    EXPECT_EQ(words[0].text, "Hello,");
    AsrRequestOptions punctuated;
    punctuated.enable_automatic_punctuation = true;
    EXPECT_EQ(post.apply("Hello , World .", punctuated, nullptr, "en"), "Hello, World.");
    EXPECT_EQ(post.apply("", punctuated, nullptr, ""), "");
    EXPECT_EQ(post.apply("", plain, nullptr, ""), "");
    // No model was built, so the batch metrics must read as zeros instead of failing.
    const auto metrics = post.pnc_batch_metrics();
    EXPECT_EQ(metrics.items, 0u);
    EXPECT_EQ(metrics.batches, 0u);
}

// The spacing of the result shows whether masking ran, since mask collapses whitespace only when a
// list is loaded. With no list, the double space and the tab come through unchanged.
TEST(Postprocessor, MaskingOnlyWhenAskedAndAListIsLoaded) {
    AsrRequestOptions masked;
    masked.profanity_filter = true;
    masked.enable_automatic_punctuation = true;  // the spacing pass keeps whitespace runs
    {
        PostprocConfig config;  // no list
        Postprocessor post(config, nullptr, false, BatchingConfig{});
        EXPECT_EQ(post.apply("darn  it\tnow", masked, nullptr, ""), "darn  it\tnow");
    }
    PostprocConfig config;
    config.profanity_list_path = write_list("darn\n");
    Postprocessor post(config, nullptr, false, BatchingConfig{});
    std::vector<WordTiming> words = {{"Darn", 0, 1, 1.0f}, {"it", 2, 3, 1.0f}};
    // Both outputs are masked: the returned text and the separate word entries, each keeping its
    // capital D.
    EXPECT_EQ(post.apply("Darn  it\tnow", masked, &words, ""), "D*** it now");
    EXPECT_EQ(words[0].text, "D***");
    AsrRequestOptions unmasked = masked;
    unmasked.profanity_filter = false;
    EXPECT_EQ(post.apply("Darn  it", unmasked, nullptr, ""), "Darn  it");
}

// Each of these settings asks for something that cannot be provided. The constructor must print
// exactly one warning and carry on, and apply must still run the spacing pass on the text.
TEST(Postprocessor, ConfigurationWarningsLeaveFeaturesOff) {
    struct Case {
        std::string name;
        PostprocConfig config;
        bool emits_punctuation;
        std::string warning;
    };
    PostprocConfig itn;
    itn.itn_model_dir = "/models/itn";
    PostprocConfig pnc;
    pnc.pnc_model_path = "/models/pnc.gguf";  // never opened in these cases
    const std::vector<Case> cases = {
        {"itn", itn, false,
         "[itn] WARNING: --itn-model-dir set (/models/itn) but this build has no ITN support (configure with "
         "-DTESSARO_WITH_NORM=ON). ITN disabled.\n"},
        {"pnc on a punctuating model", pnc, true,
         "[pnc] WARNING: model emits its own punctuation/capitalization; ignoring --pnc-model (the PnC BERT targets "
         "plain-text CTC models; stacking it here would double/garble punctuation).\n"},
        {"pnc without a backend", pnc, false, "[pnc] WARNING: --pnc-model set but no backend; PnC disabled.\n"},
    };
    for (const auto& c : cases) {
        // Capture begins before construction because the warnings are printed by the constructor.
        // Comparing the whole captured text also catches a second, unexpected message.
        testing::internal::CaptureStderr();
        Postprocessor post(c.config, nullptr, c.emits_punctuation, BatchingConfig{});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.name;
        EXPECT_FALSE(post.has_pnc());
        AsrRequestOptions options;
        options.enable_automatic_punctuation = true;
        options.verbatim = true;
        EXPECT_EQ(post.apply("Yes , twenty five .", options, nullptr, "en-US"), "Yes, twenty five.") << c.name;
    }
}

// Eight callers share two workers and a queue of one, so most calls must wait for room rather than
// fail. Each call sends a number of its own (caller 3, round 7 sends 3007), so a result handed to
// the wrong caller shows up as a mismatch.
TEST(Postprocessor, ConcurrentCallersAllGetTheirOwnText) {
    PostprocConfig config;
    config.executor_threads = 2;
    config.executor_queue_capacity = 1;
    config.profanity_list_path = write_list("darn\n");
    Postprocessor post(config, nullptr, false, BatchingConfig{});
    AsrRequestOptions options;
    options.profanity_filter = true;
    std::vector<std::future<bool>> results;
    for (int t = 0; t < 8; ++t)
        results.push_back(std::async(std::launch::async, [&post, &options, t] {
            bool ok = true;
            for (int i = 0; i < 50; ++i) {
                const std::string n = std::to_string(t * 1000 + i);
                // Masking comes before the plain pass: "Darn 3007!" becomes "D*** 3007!", then
                // "d*** 3007". The asterisks are not among the marks that the plain pass drops.
                ok = ok && post.apply("Darn " + n + "!", options, nullptr, "") == "d*** " + n;
            }
            return ok;
        }));
    for (auto& r : results) EXPECT_TRUE(r.get());
}

}  // namespace
