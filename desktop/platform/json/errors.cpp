/*
 * Builds the wording of the strict readers' refusals and throws it as ReadFailure. The fail_
 * functions compose a message, quoting values through describe and names through one_of, and
 * fail_at pairs it with the end offset of the node concerned. The read entry point catches the
 * failure and turns that offset into a line and column. The number formatting here also supplies
 * the floating point text that describe quotes.
 */
#include "platform/json/errors.h"

#include <charconv>

#include "platform/util/text.h"

namespace platform::json {
namespace {

// Keeps a floating value recognisable as one: "1" becomes "1.0" and "1e+300" becomes "1.0e+300",
// while "12.5", "nan" and "inf" pass unchanged.
std::string keep_point(std::string text) {
    if (text.find_first_of(".eEn") != std::string::npos) {  // n: nan, inf
        auto exponent = text.find_first_of("eE");
        if (exponent != std::string::npos && text.find('.') == std::string::npos) {
            text.insert(exponent, ".0");
        }
        return text;
    }
    return text + ".0";
}

// Must never return: readers such as Codec<bool> go on to use the node as the right kind after
// calling a fail_ function. A node made from a generic value carries no_position, so its refusal
// gets no line and column.
[[noreturn]] void fail_at(std::string message, const Node& where) { throw ReadFailure{std::move(message), where.end}; }

// A value the parser could not hold is refused for what it is, wherever a
// reader expected something else.
void fail_if_unreadable(const Node& found) {
    if (found.kind == Node::Kind::unreadable) {
        fail_at(found.text, found);
    }
}

}  // namespace

std::string format_double(double value) {
    char buffer[64];
    // to_chars writes no terminating null, so the string is bounded by result.ptr. The shortest
    // form of a double needs at most 24 characters, well within the buffer.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return keep_point(std::string(buffer, result.ptr));
}

std::string format_float(float value) {
    char buffer[64];
    // Calls the float overload on purpose: 0.1f gives "0.1", whereas widened to double it would
    // give "0.10000000149011612".
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return keep_point(std::string(buffer, result.ptr));
}

std::string describe(const Node& node) {
    switch (node.kind) {
    case Node::Kind::null:
        return "null";
    case Node::Kind::boolean:
        return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::unsigned_integer:
        return "integer `" + std::to_string(node.unsigned_value) + "`";
    case Node::Kind::negative_integer:
        return "integer `" + std::to_string(node.negative_value) + "`";
    case Node::Kind::floating:
        return "floating point `" + format_double(node.float_value) + "`";
    case Node::Kind::string:
        return "string " + platform::util::debug_quoted(node.text);
    case Node::Kind::array:
        return "sequence";
    case Node::Kind::object:
        return "map";
    case Node::Kind::unreadable:
        return "unreadable value";
    }
    // Reached only if kind holds something outside the enumerators.
    return "value";
}

std::string one_of(std::span<const std::string_view> names) {
    auto tick = [](std::string_view name) { return "`" + std::string(name) + "`"; };
    if (names.size() == 1) {
        return tick(names[0]);
    }
    if (names.size() == 2) {
        return tick(names[0]) + " or " + tick(names[1]);
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += tick(names[i]);
    }
    return out;
}

// The record readers pass the whole object as `where`, since an absent member has no place of its
// own; the position is then just past the closing brace.
void fail_missing_field(std::string_view name, const Node& where) {
    fail_at("missing field `" + std::string(name) + "`", where);
}

void fail_duplicate_field(std::string_view name, const Node& where) {
    fail_at("duplicate field `" + std::string(name) + "`", where);
}

void fail_unknown_field(std::string_view name, std::span<const std::string_view> expected, const Node& where) {
    // one_of would give a bare "one of " for an empty list.
    if (expected.empty()) {
        fail_at("unknown field `" + std::string(name) + "`, there are no fields", where);
    }
    fail_at("unknown field `" + std::string(name) + "`, expected " + one_of(expected), where);
}

void fail_unknown_variant(std::string_view text, std::span<const std::string_view> expected, const Node& where) {
    fail_at("unknown variant `" + std::string(text) + "`, expected " + one_of(expected), where);
}

void fail_invalid_type(const Node& found, std::string_view expected) {
    // Has to come before describe, which would reduce a number too large for a double to
    // "unreadable value" and lose the parser's reason.
    fail_if_unreadable(found);
    fail_at("invalid type: " + describe(found) + ", expected " + std::string(expected), found);
}

void fail_invalid_value(const Node& found, std::string_view expected) {
    fail_if_unreadable(found);
    fail_at("invalid value: " + describe(found) + ", expected " + std::string(expected), found);
}

// For a tagged choice given as an array, the tag is removed before the count, so three items are
// reported as length 2.
void fail_invalid_length(std::size_t length, std::string_view expected, const Node& where) {
    fail_at("invalid length " + std::to_string(length) + ", expected " + std::string(expected), where);
}

}  // namespace platform::json
