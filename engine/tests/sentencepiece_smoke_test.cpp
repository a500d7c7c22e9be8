// SentencePiece from Debian works through our build: a model trained here
// with spm_train loads and round-trips a sentence.
#include <sentencepiece_processor.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Trains a tiny model with the command line tool, then loads it through the library linked into
// this test, so the tool and the library have to agree on the model format.
TEST(SentencePieceSmoke, TrainedModelRoundTripsText) {
    const char *base = std::getenv("QUILLORY_TEST_TMP");
    const auto dir = std::filesystem::path(base ? base : "/tmp") / "spm_smoke";
    std::filesystem::create_directories(dir);
    {
        // The block around this stream closes it, and so flushes the corpus to disk, before
        // spm_train reads it.
        std::ofstream corpus(dir / "corpus.txt");
        const char *lines[] = {"hold a key and speak", "the text lands where the focus was",
                               "dictation keeps a history", "the dictionary corrects spellings",
                               "speak clearly into the microphone"};
        for (int repeat = 0; repeat < 20; ++repeat)
            for (const char *line : lines) corpus << line << '\n';
    }
    const std::string prefix = (dir / "tiny").string();
    const std::string command = "spm_train --input=" + (dir / "corpus.txt").string() +
                                " --model_prefix=" + prefix +
                                " --vocab_size=40 --model_type=unigram --character_coverage=1.0"
                                " --minloglevel=2 > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    sentencepiece::SentencePieceProcessor processor;
    ASSERT_TRUE(processor.Load(prefix + ".model").ok());
    EXPECT_EQ(processor.GetPieceSize(), 40);

    // This sentence is not a line of the corpus, but its four words all occur there. With the
    // character coverage of 1.0 above, its letters are in the vocabulary, so decoding can give
    // back the exact text.
    const std::string sentence = "speak into the dictionary";
    std::vector<int> ids;
    ASSERT_TRUE(processor.Encode(sentence, &ids).ok());
    EXPECT_FALSE(ids.empty());
    std::string decoded;
    ASSERT_TRUE(processor.Decode(ids, &decoded).ok());
    EXPECT_EQ(decoded, sentence);
}

}  // namespace
