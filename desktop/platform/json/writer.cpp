#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "platform/json/errors.h"
#include "platform/util/text.h"

namespace platform::json {

Writer::Writer(Layout layout, Audience audience) : layout_(layout), audience_(audience) {}

Writer::Writer(Build<nlohmann::json>, Audience audience)
    : layout_(Layout::compact), audience_(audience), tree_(TreeBuilder<nlohmann::json>{}) {}

Writer::Writer(Build<nlohmann::ordered_json>, Audience audience)
    : layout_(Layout::compact), audience_(audience), tree_(TreeBuilder<nlohmann::ordered_json>{}) {}

template <class F>
bool Writer::into_tree(F&& build) {
    return std::visit(
        [&](auto& tree) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(tree)>, std::monostate>) {
                return false;
            } else {
                build(tree);
                return true;
            }
        },
        tree_);
}

void Writer::newline() {
    out_ += '\n';
    out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) {
        return;
    }
    Level& level = levels_.back();
    if (!level.empty) {
        out_ += ',';
    }
    level.empty = false;
    if (layout_ == Layout::pretty) {
        newline();
    }
}

void Writer::begin_object() {
    if (into_tree([](auto& tree) { tree.open_object(); })) {
        return;
    }
    before_value();
    out_ += '{';
    levels_.push_back(Level{true, true});
}

void Writer::key(std::string_view name) {
    // The name gets the repair its text form gets in append_escaped.
    if (into_tree([&](auto& tree) { tree.key(platform::util::to_valid_utf8(name)); })) {
        return;
    }
    Level& level = levels_.back();
    if (!level.empty) {
        out_ += ',';
    }
    level.empty = false;
    if (layout_ == Layout::pretty) {
        newline();
    }
    append_escaped(out_, name);
    out_ += layout_ == Layout::pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::end_object() {
    if (into_tree([](auto& tree) { tree.close(); })) {
        return;
    }
    bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty && layout_ == Layout::pretty) {
        newline();
    }
    out_ += '}';
}

void Writer::begin_array() {
    if (into_tree([](auto& tree) { tree.open_array(); })) {
        return;
    }
    before_value();
    out_ += '[';
    levels_.push_back(Level{false, true});
}

void Writer::end_array() {
    if (into_tree([](auto& tree) { tree.close(); })) {
        return;
    }
    bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty && layout_ == Layout::pretty) {
        newline();
    }
    out_ += ']';
}

void Writer::null() {
    if (into_tree([](auto& tree) { tree.value(nullptr); })) {
        return;
    }
    before_value();
    out_ += "null";
}

void Writer::boolean(bool value) {
    if (into_tree([&](auto& tree) { tree.value(value); })) {
        return;
    }
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t value) {
    exact_unsigned(audience_ == Audience::page ? saturate_page_counter(value) : value);
}

void Writer::exact_unsigned(std::uint64_t value) {
    if (into_tree([&](auto& tree) { tree.value(value); })) {
        return;
    }
    before_value();
    out_ += std::to_string(value);
}

void Writer::signed_integer(std::int64_t value) {
    // Text does not say which type wrote a number: read back, one that is
    // not negative is unsigned.
    if (value >= 0) {
        exact_unsigned(static_cast<std::uint64_t>(value));
        return;
    }
    if (into_tree([&](auto& tree) { tree.value(value); })) {
        return;
    }
    before_value();
    out_ += std::to_string(value);
}

void Writer::float32(float value) {
    if (!std::isfinite(value)) {
        null();
        return;
    }
    const std::string text = format_float(value);
    if (into_tree([&](auto& tree) {
            double read = 0;
            std::from_chars(text.data(), text.data() + text.size(), read);
            tree.value(read);
        })) {
        return;
    }
    before_value();
    out_ += text;
}

void Writer::float64(double value) {
    if (!std::isfinite(value)) {
        null();
        return;
    }
    if (into_tree([&](auto& tree) { tree.value(value); })) {
        return;
    }
    before_value();
    out_ += format_double(value);
}

void Writer::string(std::string_view value) {
    if (into_tree([&](auto& tree) { tree.value(platform::util::to_valid_utf8(value)); })) {
        return;
    }
    before_value();
    append_escaped(out_, value);
}

template <class Generic>
void Writer::write_generic(const Generic& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::boolean:
        boolean(value.template get<bool>());
        return;
    case nlohmann::json::value_t::number_unsigned:
        // A value inside generic data is not a counter of ours: kept exact.
        exact_unsigned(value.template get<std::uint64_t>());
        return;
    case nlohmann::json::value_t::number_integer:
        signed_integer(value.template get<std::int64_t>());
        return;
    case nlohmann::json::value_t::number_float:
        float64(value.template get<double>());
        return;
    case nlohmann::json::value_t::string:
        string(value.template get_ref<const std::string&>());
        return;
    case nlohmann::json::value_t::array:
        begin_array();
        for (const auto& item : value) {
            write_generic(item);
        }
        end_array();
        return;
    case nlohmann::json::value_t::object:
        begin_object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            key(it.key());
            write_generic(it.value());
        }
        end_object();
        return;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        null();
        return;
    }
}

void Writer::generic(const nlohmann::ordered_json& value) { write_generic(value); }
void Writer::generic(const nlohmann::json& value) { write_generic(value); }

void append_escaped(std::string& out, std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            // Text that is not UTF-8 would make the whole document unreadable;
            // each stray byte becomes U+FFFD instead.
            std::size_t length = platform::util::utf8_sequence_length(value, i);
            if (length == 0) {
                out += "\xef\xbf\xbd";
            } else {
                out.append(value.substr(i, length));
                i += length - 1;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0x0f];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

}  // namespace platform::json
