#pragma once
// The frozen dictionary of one dictation: the library as it stood at one
// revision, with the correction rules that apply to the dictation's context
// prepared for one multi-pattern search per group of match settings.
//
// Also the one phrase normalisation of the dictionary, with its map from
// normalised byte offsets back to the original text.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/vocabulary.h"
#include "contracts/vocabulary_views.h"

namespace vocabulary::policy {

using quillory_contracts::VocabularyContext;
using quillory_contracts::VocabularyMatchMode;
using quillory_contracts::VocabularyPreview;
using quillory_contracts::VocabularyProfile;
using quillory_contracts::VocabularyRule;
using quillory_contracts::VocabularyScope;
using quillory_contracts::VocabularySnapshot;

inline constexpr std::size_t INPUT_LIMIT = 120'000;
inline constexpr std::size_t OUTPUT_LIMIT = 1'000'000;
inline constexpr std::size_t HINT_CAP = 256;

inline constexpr std::string_view INPUT_LIMIT_WARNING = "Text exceeds the dictionary preview limit";
inline constexpr std::string_view OUTPUT_LIMIT_WARNING = "Correction output limit reached";
inline constexpr std::string_view MATCHER_ERROR = "Could not prepare dictionary matching";

struct NormalizedText {
    static constexpr std::uint64_t absent = UINT64_MAX;

    std::string normalized;
    // One entry per byte position 0..=normalized.size(): the input offset where
    // a whole grapheme cluster ends, or `absent` inside a cluster's form.
    std::vector<std::uint64_t> offsets;

    std::optional<std::uint64_t> offset(std::size_t position) const {
        const std::uint64_t value = offsets.at(position);
        return value == absent ? std::nullopt : std::optional<std::uint64_t>(value);
    }
};

NormalizedText normalize(std::string_view text, VocabularyMatchMode mode, bool case_sensitive);
std::string identity(std::string_view text, VocabularyMatchMode mode, bool case_sensitive);
bool scope_matches(const VocabularyScope& scope, const VocabularyContext& context,
                   std::span<const VocabularyProfile> profiles);

// Finds every occurrence of every pattern, overlapping and nested ones
// included, in one pass over the text (Aho-Corasick automaton over bytes).
class Matcher {
public:
    struct Occurrence {
        std::uint32_t pattern;
        std::size_t start;
        std::size_t end;
    };

    // Empty patterns are kept as indices but never match.
    static std::expected<Matcher, std::string> build(const std::vector<std::string>& patterns);
    std::vector<Occurrence> find_all(std::string_view text) const;

private:
    static constexpr std::uint32_t none = UINT32_MAX;
    struct Node {
        std::uint32_t edges_begin = 0;
        std::uint32_t edges_end = 0;
        std::uint32_t fail = 0;
        std::uint32_t first_pattern = none;  // patterns ending exactly here
        std::uint32_t output_link = none;    // nearest suffix node with patterns
    };
    std::uint32_t step(std::uint32_t node, unsigned char byte) const;

    std::vector<Node> nodes_;
    std::vector<unsigned char> edge_bytes_;
    std::vector<std::uint32_t> edge_targets_;
    std::vector<std::uint32_t> root_;  // dense first step from the root
    // The whole automaton as a table over byte classes (each byte that occurs
    // in a pattern has its own class, all others share class 0), when it fits
    // the size bound; otherwise searches walk the failure links.
    std::array<std::uint32_t, 256> classes_{};
    std::uint32_t class_count_ = 0;
    std::vector<std::uint32_t> table_;
    std::vector<std::uint32_t> next_same_;
    std::vector<std::uint32_t> lengths_;
};

struct Group {
    std::vector<VocabularyRule> selected_rules;
    Matcher matcher;
    VocabularyMatchMode match_mode = VocabularyMatchMode::literal;
    bool case_sensitive = false;
};

class FrozenVocabulary {
public:
    static std::expected<FrozenVocabulary, std::string> build(VocabularySnapshot snapshot, VocabularyContext context);

    // Never fails: corrects `text` with the selected rules.
    VocabularyPreview apply(std::string_view text) const;
    std::vector<std::string> hint_candidates(std::size_t limit) const;
    std::vector<std::string> protected_terms() const;

    std::string library_id = "local";
    VocabularySnapshot snapshot;
    std::vector<Group> groups;
    VocabularyContext context;
    std::uint64_t built_revision = 0;
};

}  // namespace vocabulary::policy

namespace vocabulary {
using policy::FrozenVocabulary;
}
