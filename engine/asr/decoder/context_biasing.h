#pragma once

// Word boosting: a token trie of boost phrases with Aho-Corasick failure
// links. A decoder keeps the current node, adds the scores step_boost lists
// to its logits and moves the node with every emitted token. Scores grow
// with the depth of a match, so a begun phrase is pulled towards completion,
// and a failed continuation falls back along the failure links.

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaro::asr {

class ContextBiasingTree {
public:
    struct Node {
        float potential = 0.0f;  // score of the path from the root
        float score = 0.0f;      // score of the arc into this node
        float backoff = 0.0f;    // potential(fail) - potential, 0 where a phrase ends
        bool end = false;
        int fail = 0;
        std::unordered_map<int, int> children;
    };

    struct Boost {
        float base = 0.0f;
        std::vector<std::pair<int, float>> boosts;
    };

    ContextBiasingTree() : nodes_(1) {}

    void build(const std::vector<std::vector<int>>& phrases, const std::vector<float>& weights, float depth_weight);
    void fill_fail();
    int advance(int node, int token) const;
    Boost step_boost(int node) const;

    const std::vector<Node>& nodes() const { return nodes_; }
    size_t size() const { return nodes_.size(); }

private:
    std::vector<Node> nodes_;
};

}  // namespace tessaro::asr
