/*
 * Reads the allow-list document into hash sets and maps and hands out one shared copy of it.
 * parse_policy first collects the seven members by name, then converts them in a fixed order,
 * stopping at the first error. POLICY runs it once on the built-in document and keeps the result
 * for the life of the process, so the pointers that number_range and enum_values return into it
 * stay valid.
 */
#include "observability/privacy/policy.h"

#include "platform/json/document.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace observability::privacy {
namespace {

using platform::json::Node;

// The parser keeps a number in the field that matches its kind, so the kind must be tested before
// reading. Callers check is_number first, since the default case would take other nodes for
// floats. Whole numbers above 2^53 may round.
double as_double(const Node &node) {
    switch (node.kind) {
        case Node::Kind::unsigned_integer: return static_cast<double>(node.unsigned_value);
        case Node::Kind::negative_integer: return static_cast<double>(node.negative_value);
        default: return node.float_value;
    }
}

// One item of the wrong type fails the whole list; a repeated text simply merges in the set.
std::expected<TextSet, std::string> read_texts(const Node &node, std::string_view name) {
    if (!node.is_array()) return std::unexpected("\"" + std::string(name) + "\": expected an array of strings");
    TextSet set;
    for (const Node &item : node.items) {
        if (!item.is_string()) return std::unexpected("\"" + std::string(name) + "\": expected an array of strings");
        set.insert(item.text);
    }
    return set;
}

}  // namespace

const std::pair<double, double> *Policy::number_range(std::string_view key) const {
    auto it = diagnosticNumbers.find(key);
    return it == diagnosticNumbers.end() ? nullptr : &it->second;
}

const TextSet *Policy::enum_values(std::string_view key) const {
    auto it = diagnosticEnums.find(key);
    return it == diagnosticEnums.end() ? nullptr : &it->second;
}

std::expected<Policy, std::string> parse_policy(std::string_view document) {
    auto parsed = platform::json::parse(document);
    if (!parsed) return std::unexpected(parsed.error());
    const Node &root = *parsed;
    if (!root.is_object()) return std::unexpected(std::string("expected an object"));

    // The order is a contract with the code below: 0 to 4 match `sets`, 5 is the number ranges and
    // 6 the enumerations. A new name must be fitted into all of these places.
    constexpr std::array<std::string_view, 7> names = {"labels",  "values",           "keys",           "sources",
                                                       "functions", "diagnosticNumbers", "diagnosticEnums"};
    std::array<const Node *, 7> found{};
    for (const auto &[name, value] : root.members) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (name != names[i]) continue;
            // A slot that is already filled means the name came twice. Without this test the later
            // list would silently replace the earlier one.
            if (found[i]) return std::unexpected("duplicate field `" + name + "`");
            found[i] = &value;
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!found[i]) return std::unexpected("missing field `" + std::string(names[i]) + "`");

    Policy policy;
    TextSet *sets[] = {&policy.labels, &policy.values, &policy.keys, &policy.sources, &policy.functions};
    for (std::size_t i = 0; i < 5; ++i) {
        auto set = read_texts(*found[i], names[i]);
        if (!set) return std::unexpected(set.error());
        *sets[i] = std::move(*set);
    }
    if (!found[5]->is_object()) return std::unexpected(std::string("\"diagnosticNumbers\": expected an object"));
    for (const auto &[key, range] : found[5]->members) {
        if (!range.is_array() || range.items.size() != 2 || !range.items[0].is_number() ||
            !range.items[1].is_number())
            return std::unexpected("\"diagnosticNumbers\".\"" + key + "\": expected two numbers");
        // [0, 100] is stored as the pair {0.0, 100.0}. Assigning through the key means a later
        // entry of the same name replaces an earlier one.
        policy.diagnosticNumbers[key] = {as_double(range.items[0]), as_double(range.items[1])};
    }
    if (!found[6]->is_object()) return std::unexpected(std::string("\"diagnosticEnums\": expected an object"));
    for (const auto &[key, allowed] : found[6]->members) {
        // The joined name puts the failing key into the error, for example "diagnosticEnums.mode".
        auto set = read_texts(allowed, "diagnosticEnums." + key);
        if (!set) return std::unexpected(set.error());
        policy.diagnosticEnums[key] = std::move(*set);
    }
    return policy;
}

const Policy &POLICY() {
    // Never released: breadcrumbs may still be filtered while the process exits.
    static const Policy *policy = [] {
        // The initializer of a local static runs once even when several threads arrive together;
        // the others wait until the policy is complete.
        auto parsed = parse_policy(POLICY_DOCUMENT);
        if (!parsed) {
            std::fprintf(stderr, "bundled telemetry policy must be valid: %s\n", parsed.error().c_str());
            std::abort();
        }
        return new Policy(std::move(*parsed));
    }();
    return *policy;
}

}  // namespace observability::privacy
