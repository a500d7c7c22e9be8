#pragma once
// Writes JSON text token by token, compact or pretty-printed.
//
// Strings: quotation mark and backslash escaped with a backslash; U+0008,
// U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r; other characters below
// U+0020 as \u00XX with lower-case hex digits; everything else (U+007F, "/",
// non-ASCII) unchanged; a byte that is not part of well-formed UTF-8 is
// written as U+FFFD, so the text always parses again. Pretty text: two spaces per level, ": " between key
// and value, "{}" and "[]" for empty containers, no final newline.

#include <cstdint>
#include <string>
#include <string_view>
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

class Writer {
public:
    explicit Writer(Layout layout = Layout::compact, Audience audience = Audience::exact);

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

private:
    struct Level {
        bool object = false;
        bool empty = true;
    };
    void before_value();
    void newline();
    template <class Generic>
    void write_generic(const Generic& value);

    Layout layout_;
    Audience audience_;
    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// Appends `value` as a JSON string (with quotation marks) to `out`.
void append_escaped(std::string& out, std::string_view value);

}  // namespace platform::json
