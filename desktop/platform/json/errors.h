#pragma once
// The refusals of the strict readers. Their texts follow one pattern, so the
// page, the logs and the tests can tell the kinds apart:
//   missing field `name`
//   duplicate field `name`
//   unknown field `name`, expected one of `a`, `b`, `c`
//   unknown variant `text`, expected `a` or `b`
//   invalid type: integer `5`, expected a string
//   invalid value: integer `-1`, expected u64
//   invalid length 2, expected struct VocabularyRule with 13 elements
// Read from JSON text, each one ends with " at line L column C".

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/document.h"

namespace platform::json {

// Thrown inside the toolkit only; every public entry point turns it into an
// error value.
struct ReadFailure {
    std::string message;
    std::size_t offset = no_position;
};

// How a node looks in a refusal: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

[[noreturn]] void fail_missing_field(std::string_view name, const Node& where);
[[noreturn]] void fail_duplicate_field(std::string_view name, const Node& where);
[[noreturn]] void fail_unknown_field(std::string_view name, std::span<const std::string_view> expected,
                                     const Node& where);
[[noreturn]] void fail_unknown_variant(std::string_view text, std::span<const std::string_view> expected,
                                       const Node& where);
[[noreturn]] void fail_invalid_type(const Node& found, std::string_view expected);
[[noreturn]] void fail_invalid_value(const Node& found, std::string_view expected);
[[noreturn]] void fail_invalid_length(std::size_t length, std::string_view expected, const Node& where);

// Shortest decimal text of a double that reads back to the same value, with
// ".0" kept on whole numbers ("1.0", "12.5", "1.0e+300").
std::string format_double(double value);
std::string format_float(float value);

}  // namespace platform::json
