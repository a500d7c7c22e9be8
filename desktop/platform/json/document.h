#pragma once
// A parsed JSON document that remembers what a strict reader needs and a
// generic JSON value forgets: every member of an object in text order,
// repeated names included, and where each value ends in the source text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::json {

inline constexpr std::size_t no_position = std::numeric_limits<std::size_t>::max();

// Deepest nesting a document may have; deeper input is refused instead of
// exhausting the stack, with this text.
inline constexpr std::size_t max_depth = 128;
inline constexpr std::string_view recursion_limit_text = "recursion limit exceeded";

struct Node {
    enum class Kind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object,
                                     // Well-formed JSON the node cannot hold (a number beyond a double, nesting
                                     // beyond max_depth), kept in place so that a reader refuses it only where it
                                     // reads it; `text` says why, `end` is where it starts. Only
                                     // Unreadable::keep_in_place makes these.
                                     unreadable };

    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;  // Kind::unsigned_integer
    std::int64_t negative_value = 0;   // Kind::negative_integer (always < 0)
    double float_value = 0.0;          // Kind::floating (always finite)
    std::string text;                  // Kind::string
    std::vector<Node> items;           // Kind::array
    std::vector<std::pair<std::string, Node>> members;  // Kind::object, in order, repeats kept
    // Byte offset just past the value in the source text; no_position for
    // nodes made from a generic value.
    std::size_t end = no_position;

    bool is_null() const { return kind == Kind::null; }
    bool is_object() const { return kind == Kind::object; }
    bool is_array() const { return kind == Kind::array; }
    bool is_string() const { return kind == Kind::string; }
    bool is_number() const {
        return kind == Kind::unsigned_integer || kind == Kind::negative_integer || kind == Kind::floating;
    }
};

// What parse() does with well-formed values a node cannot hold.
enum class Unreadable { refuse_document, keep_in_place };

// Parses one complete JSON text strictly (nothing but white space may follow).
// The error names what is wrong and its line and column. With keep_in_place,
// a value too deep or too large becomes an `unreadable` node (what lies
// inside it is skipped without recursion), so a reader that skips it, as
// records skip unlisted members, still reads the document.
std::expected<Node, std::string> parse(std::string_view text, Unreadable unreadable = Unreadable::refuse_document);

// What read_in_pieces() gives the members of a document's object to.
class PiecewiseReader {
public:
    virtual ~PiecewiseReader() = default;
    // Whether the members of the object held by the document's member
    // `name` are given to entry() one at a time.
    virtual bool split(std::string_view name) const = 0;
    // One member of the document's object, in text order, repeats included;
    // a split one as an empty object (its `end` is no_position), before its
    // entries.
    virtual void member(std::string name, Node value) = 0;
    // One member of the split member `outer`, in text order.
    virtual void entry(std::string_view outer, std::string name, Node value) = 0;
};

// Reads a document that holds an object one member at a time, each member
// (or each entry of a split member) parsed as its own node and handed over,
// so that a large document never stands whole as a tree of nodes. Takes on
// what parse() reads in one pass: false where that declines (any error
// among them), and then, or when the reader refuses what it was given,
// parse() of the same text reads it and says what is wrong. Exceptions of
// the reader pass through.
bool read_in_pieces(std::string_view text, PiecewiseReader& reader);

namespace testing {
// The two readers parse() chooses between, for a test to compare: the
// one-pass reader (empty where it declines) and the full parser, which
// refuses and keeps values in place for it.
std::optional<Node> parse_in_one_pass(std::string_view text);
std::expected<Node, std::string> parse_in_full(std::string_view text, Unreadable unreadable = Unreadable::refuse_document);
}  // namespace testing

// The generic value of one complete JSON text, for data no record describes
// (the arguments of a page's call): "malformed JSON", or recursion_limit_text
// for nesting deeper than max_depth, which is refused without
// building what lies below it (copying, comparing or writing a generic value
// recurses once per level).
std::expected<nlohmann::json, std::string> parse_generic(std::string_view text);

// A node holding the same value as a generic JSON value. A generic object
// cannot hold a repeated name, so the node has none either.
Node from_generic(const nlohmann::json& value);
Node from_generic(const nlohmann::ordered_json& value);

// The generic value of a node; of repeated names the last one wins.
nlohmann::ordered_json to_ordered_generic(const Node& node);

// " at line L column C" for an offset into `text`; empty for no_position.
std::string position_suffix(std::string_view text, std::size_t offset);

}  // namespace platform::json
