// The telemetry allow-list: one JSON document built into the program that
// names every text, key, number range and name a crash report may carry.
// It is read once, on the first lookup by any thread, and never changes.
//
//   if (POLICY().labels.contains(text)) …
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace observability::privacy {

// Hash sets that look up views without building a string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct Policy {
    TextSet labels;
    TextSet values;
    TextSet keys;
    TextSet sources;
    TextSet functions;
    std::unordered_map<std::string, std::pair<double, double>, TextHash, std::equal_to<>> diagnosticNumbers;
    std::unordered_map<std::string, TextSet, TextHash, std::equal_to<>> diagnosticEnums;

    // The range of a numeric key, or none.
    const std::pair<double, double> *number_range(std::string_view key) const;
    // The allowed values of an enumerated key, or none.
    const TextSet *enum_values(std::string_view key) const;
};

// Reads a policy document strictly: one object with each of the seven
// members exactly once (unknown members skipped), nothing but whitespace
// after it. The error names what was wrong.
std::expected<Policy, std::string> parse_policy(std::string_view document);

// The built-in document (generated at build time from this program's sources).
extern const std::string_view POLICY_DOCUMENT;

// The process-wide policy, read from POLICY_DOCUMENT on first use. A document
// that does not read is a build defect: the first lookup then ends the
// program with "bundled telemetry policy must be valid" and the reader's error.
const Policy &POLICY();

}  // namespace observability::privacy
