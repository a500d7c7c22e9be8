#include "asr/decoder/context_biasing.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <unordered_set>

namespace tessaro::asr {

void ContextBiasingTree::build(const std::vector<std::vector<int>>& phrases, const std::vector<float>& weights,
                               float depth_weight) {
    if (weights.size() != phrases.size())
        throw std::invalid_argument("ContextBiasingTree: one score per phrase required");
    nodes_.assign(1, Node{});
    for (size_t k = 0; k < phrases.size(); ++k) {
        const auto& phrase = phrases[k];
        int parent = 0;
        for (size_t d = 0; d < phrase.size(); ++d) {
            const float depth = static_cast<float>(d + 1);
            const float arc = d == 0 ? weights[k] : weights[k] * depth_weight + std::log(depth);
            const bool last = d + 1 == phrase.size();
            const auto it = nodes_[static_cast<size_t>(parent)].children.find(phrase[d]);
            if (it != nodes_[static_cast<size_t>(parent)].children.end()) {
                Node& child = nodes_[static_cast<size_t>(it->second)];
                child.score = std::max(child.score, arc);
                if (last) child.end = true;
                parent = it->second;
            } else {
                Node node;
                node.score = arc;
                node.end = last;
                node.potential = nodes_[static_cast<size_t>(parent)].potential + arc;
                nodes_.push_back(std::move(node));
                const int index = static_cast<int>(nodes_.size() - 1);
                nodes_[static_cast<size_t>(parent)].children.emplace(phrase[d], index);
                parent = index;
            }
        }
    }
    // A shared prefix may have had its score raised after its descendants
    // took their potentials.
    std::deque<int> queue{0};
    while (!queue.empty()) {
        const int u = queue.front();
        queue.pop_front();
        for (const auto& [token, v] : nodes_[static_cast<size_t>(u)].children) {
            nodes_[static_cast<size_t>(v)].potential =
                nodes_[static_cast<size_t>(u)].potential + nodes_[static_cast<size_t>(v)].score;
            queue.push_back(v);
        }
    }
    fill_fail();
}

void ContextBiasingTree::fill_fail() {
    nodes_[0].fail = 0;
    std::deque<int> queue;
    for (const auto& [token, child] : nodes_[0].children) {
        nodes_[static_cast<size_t>(child)].fail = 0;
        queue.push_back(child);
    }
    while (!queue.empty()) {
        const int u = queue.front();
        queue.pop_front();
        for (const auto& [token, v] : nodes_[static_cast<size_t>(u)].children) {
            int f = nodes_[static_cast<size_t>(u)].fail;
            int target = 0;
            for (;;) {
                const auto& children = nodes_[static_cast<size_t>(f)].children;
                const auto it = children.find(token);
                if (it != children.end()) {
                    target = it->second;
                    break;
                }
                if (f == 0) break;
                f = nodes_[static_cast<size_t>(f)].fail;
            }
            nodes_[static_cast<size_t>(v)].fail = target;
            queue.push_back(v);
        }
    }
    for (size_t i = 1; i < nodes_.size(); ++i) {
        Node& n = nodes_[i];
        n.backoff = n.end ? 0.0f : nodes_[static_cast<size_t>(n.fail)].potential - n.potential;
    }
}

int ContextBiasingTree::advance(int node, int token) const {
    for (;;) {
        const auto& children = nodes_[static_cast<size_t>(node)].children;
        const auto it = children.find(token);
        if (it != children.end()) return it->second;
        if (node == 0) return 0;
        node = nodes_[static_cast<size_t>(node)].fail;
    }
}

ContextBiasingTree::Boost ContextBiasingTree::step_boost(int node) const {
    Boost result;
    float acc = 0.0f;
    std::unordered_set<int> seen;
    int v = node;
    for (;;) {
        for (const auto& [token, child] : nodes_[static_cast<size_t>(v)].children) {
            if (seen.insert(token).second)
                result.boosts.emplace_back(token, acc + nodes_[static_cast<size_t>(child)].score);
        }
        if (v == 0) break;
        acc += nodes_[static_cast<size_t>(v)].backoff;
        v = nodes_[static_cast<size_t>(v)].fail;
    }
    result.base = acc;
    return result;
}

}  // namespace tessaro::asr
