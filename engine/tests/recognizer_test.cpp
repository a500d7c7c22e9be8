#include <gtest/gtest.h>

#include <cstdio>

#include "recognizer_test_support.h"

namespace {

using namespace tessaro::asr;
using namespace recognizer_test;

TEST(Explore, Prints) {
    const auto audio = two_phrases();
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        for (float scale : {1.0f, 1.5f}) {
            const auto path = model("c" + std::to_string(seed) + "-" + std::to_string(scale), "ctc", {{"pos_emb_max_len", 160}}, seed, scale);
            auto m = AsrModel::load(runtime_test::cpu_backend(), path, {});
            auto& ctc = dynamic_cast<CtcModel&>(*m);
            std::vector<int> ids; std::vector<float> probs; int frames = 0;
            ctc.infer_ctc_greedy(audio.data(), audio.size(), ids, probs, frames);
            std::string s;
            for (int id : ids) s += id == 12 ? '_' : static_cast<char>('a' + id);
            std::printf("%2d %.1f %s\n", (int)seed, scale, s.c_str());
        }
    }
}

}  // namespace
