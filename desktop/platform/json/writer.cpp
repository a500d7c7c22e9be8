#include "platform/json/writer.h"

#include <cmath>

#include "platform/json/errors.h"
#include "platform/util/text.h"

namespace platform::json {

Writer::Writer(Layout layout, Audience audience) : layout_(layout), audience_(audience) {}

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
    before_value();
    out_ += '{';
    levels_.push_back(Level{true, true});
}

void Writer::key(std::string_view name) {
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
    bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty && layout_ == Layout::pretty) {
        newline();
    }
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    levels_.push_back(Level{false, true});
}

void Writer::end_array() {
    bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty && layout_ == Layout::pretty) {
        newline();
    }
    out_ += ']';
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t value) {
    before_value();
    if (audience_ == Audience::page) {
        value = saturate_page_counter(value);
    }
    out_ += std::to_string(value);
}

void Writer::signed_integer(std::int64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void Writer::float32(float value) {
    if (!std::isfinite(value)) {
        null();
        return;
    }
    before_value();
    out_ += format_float(value);
}

void Writer::float64(double value) {
    if (!std::isfinite(value)) {
        null();
        return;
    }
    before_value();
    out_ += format_double(value);
}

void Writer::string(std::string_view value) {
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
        before_value();
        out_ += std::to_string(value.template get<std::uint64_t>());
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
