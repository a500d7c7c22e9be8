// Signal preparation, transcript clean-up, recognition hints and protected
// dictionary terms: what decides the text a user finally sees.
#include "commands/transcription/signal.h"
#include "transcription/hints.h"
#include "transcription/mod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using commands::transcription::pad_trailing_silence;
using commands::transcription::signal::audible_sample_range;
using commands::transcription::signal::AudibleRange;
using commands::transcription::signal::trim_silence;
using transcription::hints::bounded_hints;
using transcription::hints::ProtectedTranscript;
using transcription::hints::whisper_prompt;

// The expected ranges below fit an analysis window of 20 ms, which is 320 samples at this rate,
// and signal counts as sustained from three such windows, 960 samples.
constexpr std::uint32_t RATE = 16000;

// Pieces of a take: `count` samples of silence, of speech-level noise, or of
// a constant level.
struct Piece {
    enum Kind { silence, noise, constant } kind;
    std::size_t count;
};

// Joins the pieces in order. The generator starts from the same seed on each call, so equal piece
// lists give equal samples. The constant level of 0.3 lies above the noise peak of 0.2, so it
// shows that a steady offset is not taken for sound however large it is beside the noise.
std::vector<float> take(std::initializer_list<Piece> pieces) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> level(-0.2f, 0.2f);
    std::vector<float> samples;
    for (const Piece &piece : pieces) {
        for (std::size_t i = 0; i < piece.count; ++i) {
            samples.push_back(piece.kind == Piece::noise ? level(random) : piece.kind == Piece::constant ? 0.3f : 0.0f);
        }
    }
    return samples;
}

TEST(AudibleRange, FindsSustainedSignalOnly) {
    struct Case {
        const char *what;
        std::vector<float> samples;
        std::optional<AudibleRange> expected;
    };
    // 959 samples are two windows of 320 and 319 left over, one window short, and a click of 640
    // is two. In the case with two runs, the first begins at 8,000 and the second ends at 8,000 +
    // 8,000 + 32,000 + 8,000 = 56,000, so the range spans the silence between them.
    const std::vector<Case> cases = {
        {"silence then noise", take({{Piece::silence, 16000}, {Piece::noise, 16000}}), AudibleRange{16000, 32000}},
        {"959 loud samples: two full windows and a short one", take({{Piece::noise, 959}}), std::nullopt},
        {"three full windows are enough", take({{Piece::noise, 960}}), AudibleRange{0, 960}},
        {"DC offset is silence", take({{Piece::constant, 16000}}), std::nullopt},
        {"two runs and the 2 s gap between them",
         take({{Piece::silence, 8000}, {Piece::noise, 8000}, {Piece::silence, 32000}, {Piece::noise, 8000},
               {Piece::silence, 8000}}),
         AudibleRange{8000, 56000}},
        {"a click of two windows neither starts",
         take({{Piece::silence, 3200}, {Piece::noise, 640}, {Piece::silence, 3200}}), std::nullopt},
        {"nor extends the range",
         take({{Piece::noise, 8000}, {Piece::silence, 3200}, {Piece::noise, 640}, {Piece::silence, 3200}}),
         AudibleRange{0, 8000}},
        {"nothing at all", {}, std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(audible_sample_range(c.samples, RATE), c.expected) << c.what;

    std::vector<float> with_nan = take({{Piece::noise, 960}});
    // Sample 700 lies in the third window, 640 to 959. With that window silent only two loud ones
    // are left, so the 960 samples that were enough above give no range.
    with_nan[700] = std::nanf("");
    EXPECT_EQ(audible_sample_range(with_nan, RATE), std::nullopt) << "a NaN window is silent";
}

// Samples whose values are their own indexes, to see which were kept.
std::vector<float> indexes(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i);
    return samples;
}

TEST(TrimAndPad, KeepTheMarginsWithinTheTake) {
    struct Case {
        std::optional<AudibleRange> range;
        std::size_t first, end;  // kept sample indexes [first, end)
    };
    // The range grows by 2,400 samples (150 ms) at the front and 4,800 (300 ms) at the back, cut
    // to the take. 5,000 to 6,000 becomes 2,600 to 10,800, while 1,000 to 10,000 would reach from
    // below zero to 14,800 and so keeps all 12,000. Without a range nothing is trimmed.
    for (const Case &c : std::vector<Case>{{AudibleRange{1000, 10000}, 0, 12000},
                                           {AudibleRange{5000, 6000}, 2600, 10800},
                                           {std::nullopt, 0, 12000}}) {
        const std::vector<float> kept = trim_silence(indexes(12000), c.range, RATE);
        ASSERT_EQ(kept.size(), c.end - c.first);
        EXPECT_EQ(kept.front(), static_cast<float>(c.first));
        EXPECT_EQ(kept.back(), static_cast<float>(c.end - 1));
    }

    // The pad is 300 ms of zeros, 4,800 samples at 16 kHz. At the rate of 3 used below it would be
    // 0.9 of a sample.
    const std::vector<float> padded = pad_trailing_silence(std::vector<float>(16000, 0.5f), RATE);
    ASSERT_EQ(padded.size(), 20800u);
    EXPECT_EQ(padded[15999], 0.5f);
    for (std::size_t i = 16000; i < padded.size(); ++i) ASSERT_EQ(padded[i], 0.0f);
    EXPECT_EQ(pad_trailing_silence(std::vector<float>(5), 3).size(), 5u) << "the pad rounds down to nothing";
}

TEST(CleanTranscript, RemovesOnlyFromTheEnds) {
    struct Case {
        const char *input;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"  Hello world...  ", "Hello world"},
        {"Done.", "Done."},
        {"Wait\u2026.", "Wait\u2026."},
        {"Hmm\u2026 \u2026 ", "Hmm"},
        {"\u3002\u3002", ""},
        {"a. b. c.", "a. b. c."},
        {"\u3000inner  space\u00a0\n", "inner  space"},
        {"\u597d\u3002\u3002\u3002", "\u597d"},
        {"\u597d\u3002", "\u597d\u3002"},
        {"So \u2026 and .. then... \u2026", "So \u2026 and .. then"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(transcription::clean_transcript(c.input), c.expected) << c.input;

    // The last argument is the shortest run that counts. A shorter one gives nullopt, not the
    // unchanged text, so a caller can tell that nothing was removed; an empty text gives nullopt
    // even with a minimum of 0.
    EXPECT_EQ(transcription::strip_trailing_run("abc...", U'.', 2), "abc");
    EXPECT_EQ(transcription::strip_trailing_run("abc.", U'.', 2), std::nullopt);
    EXPECT_EQ(transcription::strip_trailing_run("\u2026\u2026", U'\u2026', 1), "");
    EXPECT_EQ(transcription::strip_trailing_run("", U'.', 0), std::nullopt);
}

TEST(BoundedHints, CleansAndCutsToCountAndBudget) {
    using List = std::vector<std::string>;
    struct Case {
        const char *what;
        List candidates;
        std::size_t count, budget;
        List expected;
    };
    const std::string chars255 = [] {
        std::string s;
        for (int i = 0; i < 255; ++i) s += "\u00e9";  // two bytes each: characters count, not bytes
        return s;
    }();
    // The budgets fit a cost of a hint's length plus three. With 11, "abc" takes 6, "abcde" would
    // bring the sum to 14 and is passed over, and "ab" takes the last 5. The quoted hint has four
    // characters, two of them doubled, so it needs 6 + 3 = 9. The DEL literal is split because b
    // is a hex digit and would be read as part of the escape.
    const std::vector<Case> cases = {
        {"blanks, duplicate by case, empty, control character",
         {"  Quillory ", "quillory", "", "tab\there", "Tessaro"}, 10, 7000, {"Quillory", "Tessaro"}},
        {"a hint that does not fit is skipped, a later one still fits", {"abc", "abcde", "ab"}, 10, 11, {"abc", "ab"}},
        {"quotes and backslashes count twice", {"a\"b\\"}, 10, 9, {"a\"b\\"}},
        {"quotes and backslashes count twice, one byte short", {"a\"b\\"}, 10, 8, {}},
        {"255 characters", {chars255}, 10, 7000, {chars255}},
        {"256 characters", {chars255 + "x"}, 10, 7000, {}},
        {"C1 control and DEL", {"a\u0085b", "a\x7f" "b", "ok"}, 10, 7000, {"ok"}},
        {"count 0", {"abc"}, 0, 7000, {}},
    };
    for (const Case &c : cases) EXPECT_EQ(bounded_hints(c.candidates, c.count, c.budget), c.expected) << c.what;

    List many;
    for (int i = 0; i < 150; ++i) many.push_back("w" + std::to_string(i));
    // A ceiling of 100 hints holds even when the caller asks for more and the budget has room.
    EXPECT_EQ(bounded_hints(many, 500, 100000).size(), 100u);

    List forty(many.begin(), many.begin() + 40);
    std::string expected;
    for (int i = 0; i < 32; ++i) expected += (i ? ", w" : "w") + std::to_string(i);
    // The prompt takes only the first 32 of the 40 hints, w0 to w31.
    EXPECT_EQ(whisper_prompt(forty), expected);
    EXPECT_EQ(whisper_prompt(List{}), "");
}

// The protected text with each placeholder written as {n}.
std::string shown(const ProtectedTranscript &p) {
    // Each placeholder must occur in the text: a failed find returns npos, and replace then throws
    // std::out_of_range. The numbers follow replacements(), so the expected strings also pin its
    // order to the order in the text.
    std::string text = p.text();
    for (std::size_t n = 0; n < p.replacements().size(); ++n) {
        const std::string &placeholder = p.replacements()[n].first;
        text.replace(text.find(placeholder), placeholder.size(), "{" + std::to_string(n) + "}");
    }
    return text;
}

TEST(ProtectedTranscript, ReplacesWholeCaseExactTerms) {
    struct Case {
        const char *what;
        std::string text;
        std::vector<std::string> terms;
        std::string expected;
        std::vector<std::string> originals;
    };
    // Each occurrence gets its own placeholder, even when the term is the same. The longer match
    // wins although the shorter term is listed first. In the accent case the combining mark forms
    // one visible character with the e, so the first word is no match even though its bytes begin
    // with the term.
    const std::vector<Case> cases = {
        {"case must match", "quillory and Quillory", {"Quillory"}, "quillory and {0}", {"Quillory"}},
        {"a letter before", "\u00dcberQuillory", {"Quillory"}, "\u00dcberQuillory", {}},
        {"a digit or _ after", "Quillory2 Quillory_x", {"Quillory"}, "Quillory2 Quillory_x", {}},
        {"parentheses and emoji are not word characters", "(Quillory) \U0001F44DQuillory\U0001F44D",
         {"Quillory"}, "({0}) \U0001F44D{1}\U0001F44D", {"Quillory", "Quillory"}},
        {"the longer match at one place wins", "Ada Lovelace wrote", {"Lovelace", "Ada Lovelace"}, "{0} wrote",
         {"Ada Lovelace"}},
        {"CJK neighbours need no boundary", "\u6211\u559c\u6b22\u5317\u4eac\u5929\u5b89\u95e8",
         {"\u5317\u4eac"}, "\u6211\u559c\u6b22{0}\u5929\u5b89\u95e8", {"\u5317\u4eac"}},
        {"a term ending inside a grapheme cluster", "Cafe\u0301 Cafe", {"Cafe"}, "Cafe\u0301 {0}", {"Cafe"}},
        {"empty terms are ignored", "a b", {""}, "a b", {}},
    };
    for (const Case &c : cases) {
        const ProtectedTranscript p(c.text, c.terms);
        EXPECT_EQ(shown(p), c.expected) << c.what;
        std::vector<std::string> originals;
        for (const auto &r : p.replacements()) originals.push_back(r.second);
        EXPECT_EQ(originals, c.originals) << c.what;
    }

    const std::vector<std::string> term = {"Quillory"};
    const ProtectedTranscript p("Quillory", term);
    // The length is the six characters of the prefix and 32 more. A placeholder adds X and the
    // index of its replacement to the token, inside double brackets.
    EXPECT_EQ(p.token().size(), 38u);
    EXPECT_TRUE(p.token().starts_with("QLTERM"));
    EXPECT_EQ(p.text(), "[[" + p.token() + "X0]]");
    EXPECT_NE(ProtectedTranscript("Quillory", term).token(), p.token()) << "a new token every time";
}

TEST(ProtectedTranscript, RestoreRefusesDamagedPlaceholders) {
    const std::vector<std::string> terms = {"Quillory", "Tessaro"};
    const ProtectedTranscript p("Quillory uses Tessaro", terms);
    const std::string q0 = p.replacements()[0].first, q1 = p.replacements()[1].first;
    const std::string changed = "Enhancement changed a protected dictionary term";
    struct Case {
        std::string enhanced;
        std::string expected;  // restored text, or the error
    };
    // Placeholders may change places, but each has to come back whole and exactly once. The fourth
    // case lacks a bracket, so its first placeholder counts as missing, and that error wins
    // although the token is also left over. The marker error in the last case comes from a bare
    // token beside intact placeholders.
    const std::vector<Case> cases = {
        {"Now " + q1 + " is used by " + q0 + ".", "Now Tessaro is used by Quillory."},
        {q0 + " uses it", changed},
        {q0 + q0 + " uses " + q1, changed},
        {"[[" + p.token() + "X0] uses " + q1, changed},
        {q0 + " uses " + q1 + " " + p.token(), "Enhancement returned an invalid dictionary marker"},
    };
    for (const Case &c : cases) {
        const auto restored = p.restore(c.enhanced);
        EXPECT_EQ(restored ? *restored : restored.error(), c.expected) << c.enhanced;
    }

    // With no term found there is nothing to put back, so a complete rewrite passes, yet the token
    // is still refused in the result.
    const ProtectedTranscript none("nothing here", terms);
    EXPECT_EQ(none.restore("rewritten").value(), "rewritten");
    EXPECT_EQ(none.restore("x " + none.token()).error(), "Enhancement returned an invalid dictionary marker");
}

TEST(ProtectedTranscript, RoundTripsGeneratedTexts) {
    // Terms and pieces overlap: one term begins another, a decomposed spelling stands beside the
    // composed term, and loose accents, underscores and digits can land next to a term. Random
    // joins form boundaries that the table above does not list.
    const std::vector<std::string> terms = {"Ada", "Ada Lovelace", "\u5317\u4eac", "caf\u00e9", "na\u00efve", "\u03a9",
                                            "C++", "Quillory"};
    const std::vector<std::string> pieces = {
        "Ada",  "Ada Lovelace", "Lovelace", "\u5317\u4eac", "\u4eac", "caf\u00e9", "cafe\u0301", "na\u00efve",
        "\u03a9", "C++", "Quillory", "quillory", " ", " ", ", ", "(", ")", "_", "x", "\u0301", "\U0001F468\u200D\U0001F469",
        "\U0001F44D", "\u6211", "\u3002", "2", "\n"};
    std::mt19937 random(20261217);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(0, 40);
    std::size_t protected_total = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (std::size_t n = length(random); n > 0; --n) text += pieces[pick(random)];
        const ProtectedTranscript p(text, terms);
        for (const auto &[placeholder, original] : p.replacements()) {
            std::size_t count = 0;
            // Searching on from at + 1 counts overlapping occurrences too. More than one would
            // make restore refuse even the unedited text.
            for (auto at = p.text().find(placeholder); at != std::string::npos; at = p.text().find(placeholder, at + 1))
                ++count;
            ASSERT_EQ(count, 1u) << text;
        }
        protected_total += p.replacements().size();
        // Unedited text has to give back the input byte for byte, including rounds where no term
        // was found and the empty text that a length of 0 makes.
        const auto restored = p.restore(p.text());
        ASSERT_TRUE(restored) << text << ": " << restored.error();
        ASSERT_EQ(*restored, text);
    }
    EXPECT_GT(protected_total, 1000u) << "the generated texts must hold terms to protect";
}

}  // namespace
