#pragma once

// Masks listed words in recognised text: the first character of a listed
// word stays, every further character becomes '*'.

#include <string>
#include <unordered_set>

namespace tessaro::asr::postproc {

class Profanity {
public:
    // One entry a line, trimmed, compared in ASCII lower case. An empty path
    // or a file that cannot be read gives an empty list.
    explicit Profanity(const std::string& path);

    bool empty() const { return words_.empty(); }
    size_t size() const { return words_.size(); }

    // With a non-empty list the text comes back as its whitespace-separated
    // words joined by single spaces, listed ones masked.
    std::string mask(const std::string& text) const;

private:
    std::unordered_set<std::string> words_;
};

}  // namespace tessaro::asr::postproc
