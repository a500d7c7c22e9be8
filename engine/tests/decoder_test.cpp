// The greedy CTC decoder, SentencePiece detokenisation and the word-boosting
// trie: host-side logic checked on hand-made id sequences.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "asr/decoder/context_biasing.h"
#include "asr/decoder/decoder.h"
#include "asr/recognizer/final_update.h"

namespace {

using namespace tessaro::asr;

const std::string M = "\xE2\x96\x81";  // word-start mark

// Vocabulary: 0 "▁Hello", 1 "▁world", 2 "▁.", 3 "lo", 4 "", 5 "▁?"; blank = 6.
std::vector<std::string> vocab() { return {M + "Hello", M + "world", M + ".", "lo", "", M + "?"}; }
constexpr int kBlank = 6;

std::vector<int> decode(GreedyCtcDecoder& d, const std::vector<int>& ids, int64_t offset, std::vector<float> probs = {}) {
    if (probs.empty()) probs.assign(ids.size(), 1.0f);
    return d.step_compact(ids.data(), probs.data(), static_cast<int>(ids.size()), offset);
}

TEST(SentencePieceText, MarksBecomeSpacesExceptBeforeLoneSentenceEnds) {
    struct Case {
        std::string before;
        std::vector<int> ids;
        std::string want;
    };
    const Case cases[] = {
        {"", {0, 1}, "Hello world"},
        {"", {0, 2}, "Hello."},
        {"", {0, 3, 5}, "Hellolo?"},
        {"", {4, 99, -1, 1}, "world"},  // empty piece and foreign ids skipped, leading space trimmed
        {"Hi", {1}, "Hi world"},        // appending keeps the new text's leading space
        {"", {}, ""},
    };
    for (const Case& c : cases) {
        std::string out = c.before;
        append_sentencepiece_tokens(out, c.ids, vocab());
        EXPECT_EQ(out, c.want);
    }
    // Piece by piece gives the whole sequence's text.
    std::string pieces;
    for (const int id : {0, 3, 2, 1}) append_sentencepiece_tokens(pieces, {id}, vocab());
    EXPECT_EQ(pieces, detokenize_sentencepiece({0, 3, 2, 1}, vocab()));
}

TEST(GreedyCtcDecoder, CollapsesRepeatsAndGuardsTokensSplitAcrossCalls) {
    const int a = 0, b = 1, _ = kBlank;
    GreedyCtcDecoder d(kBlank, vocab());
    EXPECT_EQ(decode(d, {a, a, _, a, b, b}, 0), (std::vector<int>{a, a, b}));
    EXPECT_EQ(d.last_emit_frame(), 5);

    // The next call starts with the last token (last seen at frame 1): less
    // than 3 frames later it is the same token cut by the window edge, even
    // after blanks.
    struct Case {
        std::vector<int> ids;
        int64_t offset;
        std::vector<int> want;
    };
    const Case cases[] = {
        {{b}, 3, {}},
        {{_, b}, 2, {}},
        {{b}, 4, {b}},
        {{_, b, a}, 3, {b, a}},
    };
    for (const Case& c : cases) {
        GreedyCtcDecoder split(kBlank, vocab());
        decode(split, {a, b, _}, 0);
        EXPECT_EQ(decode(split, c.ids, c.offset), c.want) << c.offset;
    }
}

TEST(GreedyCtcDecoder, BuildsWordsAndConfidenceFromTheEmittedTokens) {
    GreedyCtcDecoder d(kBlank, vocab());
    d.set_compute_timestamps(true);
    EXPECT_FLOAT_EQ(d.confidence(), 1.0f);
    decode(d, {0, 3, kBlank, 2, 1}, 10, {0.9f, 0.7f, 0.5f, 0.6f, 0.8f});
    d.finalize();
    ASSERT_EQ(d.word_timings().size(), 2u);
    EXPECT_EQ(d.word_timings()[0].text, "Hellolo.");
    EXPECT_EQ(d.word_timings()[0].start_frame, 10);
    EXPECT_EQ(d.word_timings()[0].end_frame, 14);
    EXPECT_FLOAT_EQ(d.word_timings()[0].confidence, 0.6f);
    EXPECT_EQ(d.word_timings()[1].text, "world");
    EXPECT_EQ(d.word_timings()[1].end_frame, 15);
    EXPECT_NEAR(d.confidence(), (0.9 + 0.7 + 0.6 + 0.8) / 4, 1e-6);

    d.reset_utterance();
    EXPECT_TRUE(d.word_timings().empty());
    EXPECT_EQ(d.last_emit_frame(), 14);  // kept across utterances
    decode(d, {0}, 20, {0.9f});
    decode(d, {kBlank}, 21);
    d.finalize();
    EXPECT_NEAR(d.confidence(), 0.9, 1e-6);

    // Log-probability input takes the first maximum, exp of it as probability.
    GreedyCtcDecoder logp(kBlank, vocab());
    std::vector<float> frames(7, -5.0f);
    frames[1] = std::log(0.5f);
    frames[3] = std::log(0.5f);
    EXPECT_EQ(logp.step(frames.data(), 7, 1, 0), (std::vector<int>{1}));
    EXPECT_NEAR(logp.confidence(), 0.5, 1e-6);
}

TEST(ContextBiasingTree, ScoresPotentialsAndBackoffsOfOnePhrase) {
    const int a = 1, b = 2, c = 3;
    ContextBiasingTree tree;
    tree.build({{a, b, c}}, {1.0f}, 2.0f);
    ASSERT_EQ(tree.size(), 4u);
    const auto& n = tree.nodes();
    EXPECT_NEAR(n[1].potential, 1.0, 1e-4);
    EXPECT_NEAR(n[2].potential, 3.693, 1e-3);
    EXPECT_NEAR(n[3].potential, 6.792, 1e-3);
    EXPECT_NEAR(n[1].backoff, -1.0, 1e-4);
    EXPECT_NEAR(n[2].backoff, -3.693, 1e-3);
    EXPECT_EQ(n[3].backoff, 0.0f);

    // What the decoder adds: score - base per listed token.
    auto boosts = [&](int node) {
        const auto r = tree.step_boost(node);
        std::map<int, float> out;
        for (const auto& [token, score] : r.boosts) out[token] = score - r.base;
        return out;
    };
    struct Case {
        std::vector<int> path;
        std::map<int, float> want;
    };
    const Case cases[] = {
        {{}, {{a, 1.0f}}},
        {{a}, {{b, 3.693f}, {a, 1.0f}}},
        {{a, b}, {{c, 6.792f}, {a, 1.0f}}},
        {{a, b, c}, {{a, 1.0f}}},
    };
    for (const Case& k : cases) {
        int node = 0;
        for (const int t : k.path) node = tree.advance(node, t);
        const auto got = boosts(node);
        ASSERT_EQ(got.size(), k.want.size()) << k.path.size();
        for (const auto& [token, value] : k.want) EXPECT_NEAR(got.at(token), value, 1e-3) << k.path.size();
    }
}

TEST(ContextBiasingTree, SharedPrefixesFailureLinksAndBadInput) {
    const int a = 1, b = 2, x = 9;
    ContextBiasingTree tree;
    tree.build({{a, b}, {a, b, b}, {}}, {1.0f, 3.0f, 5.0f}, 2.0f);
    EXPECT_EQ(tree.size(), 4u);  // one path; the empty phrase adds nothing
    const auto& n = tree.nodes();
    EXPECT_NEAR(n[1].score, 3.0, 1e-5);  // the larger arc score
    EXPECT_TRUE(n[2].end);
    EXPECT_NEAR(n[2].potential, 3.0 + 6.0 + std::log(2.0), 1e-4);

    ContextBiasingTree ab;
    ab.build({{a, b}}, {1.0f}, 2.0f);
    auto walk = [&](std::vector<int> tokens) {
        int node = 0;
        for (const int t : tokens) node = ab.advance(node, t);
        return ab.nodes()[static_cast<size_t>(node)].end;
    };
    EXPECT_TRUE(walk({a, a, b}));  // the second a restarts the match
    EXPECT_FALSE(walk({a, x, b}));

    EXPECT_THROW(ab.build({{a}}, {}, 2.0f), std::invalid_argument);
    ContextBiasingTree empty;
    empty.build({}, {}, 2.0f);
    EXPECT_EQ(empty.size(), 1u);
}


TEST(LanguageTags, AreTakenOutOfTheTranscriptInOrderOfFirstAppearance) {
    struct Case {
        std::string text;
        std::vector<std::string> codes;
        std::string rest;
    };
    const Case cases[] = {
        {"<en-US> hello  world", {"en-US"}, "hello world"},
        {"<de> eins <en> two <de> drei", {"de", "en"}, "eins two drei"},
        {" <x> a  <abcd> b <en_US> <en-ABCDE> ", {}, " <x> a  <abcd> b <en_US> <en-ABCDE> "},  // no tag: untouched
        {"<fr><de-1234>", {"fr", "de-1234"}, ""},
        {"<<en> a <ab-1> b<abc>", {"en", "abc"}, "< a <ab-1> b"},  // a tag right after a stray "<"
        {"  ", {}, "  "},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(extract_language_tags(text), c.codes) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

TEST(FinalUpdate, CloseUtteranceFinalizesAndEmptiesTheRunnersTextWithOrWithoutADecoder) {
    GreedyCtcDecoder d(kBlank, vocab());
    d.set_compute_timestamps(true);
    decode(d, {0, 1}, 0, {0.5f, 0.7f});
    std::vector<int32_t> tokens{0, 1};
    std::string transcript = "Hello world";
    AsrRequestOptions options;
    options.enable_word_time_offsets = true;
    options.max_alternatives = 1;
    StreamingUpdate update;
    update.audio_seconds = 3.0f;
    close_utterance(&d, options, tokens, transcript, update);
    EXPECT_TRUE(update.is_final);
    EXPECT_EQ(update.transcript, "Hello world");  // the decoder has no final transcript of its own
    ASSERT_EQ(update.words.size(), 2u);           // the open word was closed
    EXPECT_NEAR(update.confidence, 0.6, 1e-6);
    EXPECT_TRUE(update.hypotheses.empty());
    EXPECT_FLOAT_EQ(update.audio_seconds, 3.0f);
    EXPECT_TRUE(tokens.empty());
    EXPECT_TRUE(transcript.empty());
    EXPECT_TRUE(d.word_timings().empty());  // the decoder starts the next utterance clean

    tokens = {1};
    transcript = "world";
    StreamingUpdate bare;
    close_utterance(nullptr, options, tokens, transcript, bare);
    EXPECT_TRUE(bare.is_final);
    EXPECT_EQ(bare.transcript, "world");
    EXPECT_TRUE(tokens.empty() && transcript.empty());

    GreedyCtcDecoder last(kBlank, vocab());
    last.set_compute_timestamps(true);
    decode(last, {1}, 4, {0.9f});
    last.finalize();
    StreamingUpdate final_update;
    fill_final_update(final_update, &last, false, "world", 3, 1.5f);
    EXPECT_TRUE(final_update.is_final);
    EXPECT_EQ(final_update.transcript, "world");
    EXPECT_TRUE(final_update.words.empty());
    EXPECT_NEAR(final_update.confidence, 0.9, 1e-6);
    EXPECT_FLOAT_EQ(final_update.audio_seconds, 1.5f);
    fill_final_update(final_update, &last, true, "world", 1, 1.5f);
    EXPECT_EQ(final_update.words.size(), 1u);
    EXPECT_EQ(last.word_timings().size(), 1u);  // neither finalized again nor reset
}

}  // namespace
