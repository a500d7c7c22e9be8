#pragma once
// Writes JSON text token by token, compact or pretty-printed.
//
// Strings: quotation mark and backslash escaped with a backslash; U+0008,
// U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r; other characters below
// U+0020 as \u00XX with lower-case hex digits; everything else (U+007F, "/",
// non-ASCII) unchanged; a byte that is not part of well-formed UTF-8 is
// written as U+FFFD, so the text always parses again. Pretty text: two spaces per level, ": " between key
// and value, "{}" and "[]" for empty containers, no final newline.
//
// A writer can also build the generic value that its compact text would
// parse to, without the text in between: the same strings (member names
// included), the same numbers (a float32 as the double its shortest text
// reads as, a signed value that is not negative as an unsigned one, a value
// that is not finite as null) and, for a repeated member, the last value.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::json {

// The largest integer the page's numbers hold exactly (2^53-1); counters sent
// to the page stop there instead of arriving rounded.
inline constexpr std::uint64_t max_page_counter = (std::uint64_t{1} << 53) - 1;

constexpr std::uint64_t saturate_page_counter(std::uint64_t value) {
    return value > max_page_counter ? max_page_counter : value;
}

enum class Layout { compact, pretty };

// For the page (IPC replies and events) every unsigned 64-bit value saturates
// at max_page_counter; stored and hashed texts keep exact values.
enum class Audience { exact, page };

// Asks a writer for a generic value of type Generic instead of text.
template <class Generic>
struct Build {};

// Holds a generic value under construction: members go under the last key
// given, items at the end of the innermost open array.
template <class Generic>
class TreeBuilder {
public:
    void key(std::string_view name) { key_ = name; }
    template <class V>
    void value(V&& value) {
        place(Generic(std::forward<V>(value)));
    }
    void open_object() { open_.push_back(&place(Generic::object())); }
    void open_array() { open_.push_back(&place(Generic::array())); }
    void close() { open_.pop_back(); }
    Generic take() { return std::move(root_); }

private:
    // A container's address stays valid while it is open: only the innermost
    // open container grows.
    Generic& place(Generic value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return root_;
        }
        Generic& parent = *open_.back();
        if (parent.is_object()) {
            return parent[key_] = std::move(value);
        }
        parent.push_back(std::move(value));
        return parent.back();
    }

    Generic root_;
    std::vector<Generic*> open_;
    std::string key_;
};

class Writer {
public:
    explicit Writer(Layout layout = Layout::compact, Audience audience = Audience::exact);
    explicit Writer(Build<nlohmann::json>, Audience audience = Audience::exact);
    explicit Writer(Build<nlohmann::ordered_json>, Audience audience = Audience::exact);

    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();

    void null();
    void boolean(bool value);
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    // Shortest text that reads back to the same value, ".0" kept on whole
    // numbers; a value that is not finite is written as null.
    void float32(float value);
    void float64(double value);
    void string(std::string_view value);
    void generic(const nlohmann::ordered_json& value);
    void generic(const nlohmann::json& value);

    Audience audience() const { return audience_; }
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    // The value built by a writer made with Build<Generic>.
    template <class Generic>
    Generic take_value() {
        return std::get<TreeBuilder<Generic>>(tree_).take();
    }

private:
    struct Level {
        bool object = false;
        bool empty = true;
    };
    void before_value();
    void newline();
    template <class Generic>
    void write_generic(const Generic& value);
    void exact_unsigned(std::uint64_t value);
    // Runs `build` on the tree being built; false when writing text.
    template <class F>
    bool into_tree(F&& build);

    Layout layout_;
    Audience audience_;
    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
    std::variant<std::monostate, TreeBuilder<nlohmann::json>, TreeBuilder<nlohmann::ordered_json>> tree_;
};

// Appends `value` as a JSON string (with quotation marks) to `out`.
void append_escaped(std::string& out, std::string_view value);

}  // namespace platform::json
