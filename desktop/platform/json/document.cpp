#include "platform/json/document.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "platform/json/errors.h"

namespace platform::json {
namespace {

// An input iterator that publishes how many bytes the parser has consumed,
// so that the SAX events below can tell where each value ends.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}

    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        if (consumed_ != nullptr) {
            ++*consumed_;
        }
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_ = nullptr;
    std::size_t* consumed_ = nullptr;
};

// Whether text[at, end) is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
        return i > from;
    };
    if (i < token.size() && token[i] == '-') ++i;
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == token.size();
}

// The parser refuses a number beyond a double outright, ending the parse.
// For keep_in_place such numbers are overwritten with a 0 padded to the same
// length (so every offset stays), and their starts are returned, to become
// unreadable nodes. One pass over the text, strings skipped.
std::vector<std::size_t> blank_huge_numbers(std::string& text) {
    std::vector<std::size_t> starts;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '-' && !(c >= '0' && c <= '9')) {
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.' || text[end] == 'e' ||
                                     text[end] == 'E' || text[end] == '+' || text[end] == '-')) {
            ++end;
        }
        const std::string token = text.substr(i, end - i);
        if (is_json_number(token) && !std::isfinite(std::strtod(token.c_str(), nullptr))) {
            text[i] = '0';
            std::fill(text.begin() + static_cast<std::ptrdiff_t>(i) + 1, text.begin() + static_cast<std::ptrdiff_t>(end), ' ');
            starts.push_back(i);
        }
        i = end - 1;
    }
    return starts;
}

class SaxTreeBuilder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    SaxTreeBuilder(std::string_view text, const std::size_t* consumed, Unreadable unreadable,
                   std::vector<std::size_t> huge_numbers)
        : text_(text),
          consumed_(consumed),
          keep_unreadable_(unreadable == Unreadable::keep_in_place),
          huge_numbers_(std::move(huge_numbers)) {}

    bool null() { return add(Node{}); }
    bool boolean(bool value) {
        Node node;
        node.kind = Node::Kind::boolean;
        node.boolean = value;
        return add(std::move(node));
    }
    bool number_integer(number_integer_t value) {
        Node node;
        if (value < 0) {
            node.kind = Node::Kind::negative_integer;
            node.negative_value = value;
        } else {
            node.kind = Node::Kind::unsigned_integer;
            node.unsigned_value = static_cast<std::uint64_t>(value);
        }
        return add_number(std::move(node));
    }
    bool number_unsigned(number_unsigned_t value) {
        Node node;
        node.kind = Node::Kind::unsigned_integer;
        node.unsigned_value = value;
        return add_number(std::move(node));
    }
    bool number_float(number_float_t value, const string_t&) {
        if (!std::isfinite(value)) {
            if (skipping_ > 0) {
                return true;
            }
            if (keep_unreadable_) {
                Node node = unreadable("number out of range");
                const std::size_t end = number_end();
                node.end = end - std::min(end, number_length(end));
                place(std::move(node));
                return true;
            }
            fail("number out of range", number_end());
            return false;
        }
        Node node;
        node.kind = Node::Kind::floating;
        node.float_value = value;
        return add_number(std::move(node));
    }
    bool string(string_t& value) {
        Node node;
        node.kind = Node::Kind::string;
        node.text = std::move(value);
        return add(std::move(node));
    }
    bool binary(binary_t&) {
        fail("binary values are not JSON", *consumed_);
        return false;
    }
    bool start_object(std::size_t) { return open(Node::Kind::object); }
    bool key(string_t& name) {
        if (skipping_ == 0) {
            key_ = std::move(name);
        }
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::Kind::array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
        // nlohmann's text reads "[json.exception.parse_error.101] parse error at
        // line 1, column 5: syntax error while parsing ..."; keep what follows
        // the location, our own suffix gives it again.
        std::string reason = error.what();
        if (auto tag_end = reason.find("] "); tag_end != std::string::npos) {
            reason.erase(0, tag_end + 2);
        }
        if (reason.rfind("parse error", 0) == 0) {
            if (auto colon = reason.find(": "); colon != std::string::npos) {
                reason.erase(0, colon + 2);
            }
        }
        fail("malformed JSON: " + reason, position);
        return false;
    }

    Node take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    bool open(Node::Kind kind) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (stack_.size() >= max_depth) {
            if (keep_unreadable_) {
                Node node = unreadable(std::string(recursion_limit_text));
                node.end = *consumed_;
                place(std::move(node));
                skipping_ = 1;
                return true;
            }
            fail(std::string(recursion_limit_text), *consumed_);
            return false;
        }
        Node node;
        node.kind = kind;
        Node* placed = place(std::move(node));
        stack_.push_back(placed);
        if (children_.size() < stack_.size()) children_.resize(stack_.size());
        return true;
    }
    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        Node* node = stack_.back();
        Children& children = children_[stack_.size() - 1];
        // Moved once into a list of the right size; the gathering lists
        // keep their room for the next container at this depth.
        node->members.reserve(children.members.size());
        std::move(children.members.begin(), children.members.end(), std::back_inserter(node->members));
        children.members.clear();
        node->items.reserve(children.items.size());
        std::move(children.items.begin(), children.items.end(), std::back_inserter(node->items));
        children.items.clear();
        node->end = *consumed_;
        stack_.pop_back();
        return true;
    }
    bool add(Node node) {
        if (skipping_ > 0) {
            return true;
        }
        node.end = *consumed_;
        place(std::move(node));
        return true;
    }
    bool add_number(Node node) {
        if (skipping_ > 0) {
            return true;
        }
        node.end = number_end();
        if (!huge_numbers_.empty()) {
            const std::size_t start = node.end - std::min(node.end, number_length(node.end));
            if (std::binary_search(huge_numbers_.begin(), huge_numbers_.end(), start)) {
                node = unreadable("number out of range");
                node.end = start;
            }
        }
        place(std::move(node));
        return true;
    }
    // The lexer reads one character past a number before it knows the number
    // ended; that character is not part of the value.
    std::size_t number_end() const {
        std::size_t end = *consumed_;
        if (end > 0 && end <= text_.size()) {
            char last = text_[end - 1];
            bool number_char = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' ||
                               last == '+' || last == '-';
            if (!number_char) {
                --end;
            }
        }
        return end;
    }
    // How many characters of the number end at `end` (for where it starts).
    std::size_t number_length(std::size_t end) const {
        std::size_t length = 0;
        while (length < end) {
            char c = text_[end - length - 1];
            if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
                break;
            }
            ++length;
        }
        return length;
    }
    static Node unreadable(std::string reason) {
        Node node;
        node.kind = Node::Kind::unreadable;
        node.text = std::move(reason);
        return node;
    }
    // An open container's children are gathered at its depth and given to
    // it when it closes: a document of many small objects then grows no list
    // step by step. Only the innermost open container's list ever grows, so
    // the pointers on the stack stay valid.
    Node* place(Node node) {
        if (stack_.empty()) {
            root_ = std::move(node);
            return &root_;
        }
        Children& children = children_[stack_.size() - 1];
        if (stack_.back()->kind == Node::Kind::object) {
            children.members.emplace_back(std::move(key_), std::move(node));
            key_.clear();
            return &children.members.back().second;
        }
        children.items.push_back(std::move(node));
        return &children.items.back();
    }
    void fail(std::string message, std::size_t offset) {
        if (error_.empty()) {
            error_ = std::move(message) + position_suffix(text_, offset);
        }
    }

    std::string_view text_;
    const std::size_t* consumed_;
    bool keep_unreadable_;
    // Starts of numbers beyond a double, blanked before parsing (sorted).
    std::vector<std::size_t> huge_numbers_;
    // Depth inside an unreadable container whose content is skipped.
    std::size_t skipping_ = 0;
    Node root_;
    std::vector<Node*> stack_;
    // The children gathered so far of the container open at each depth.
    struct Children {
        std::vector<std::pair<std::string, Node>> members;
        std::vector<Node> items;
    };
    std::vector<Children> children_;
    std::string key_;
    std::string error_;
};

template <class Generic>
Node convert(const Generic& value, std::size_t depth) {
    if (depth > max_depth) {
        throw ReadFailure{std::string(recursion_limit_text), no_position};
    }
    Node node;
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        break;
    case nlohmann::json::value_t::boolean:
        node.kind = Node::Kind::boolean;
        node.boolean = value.template get<bool>();
        break;
    case nlohmann::json::value_t::number_unsigned:
        node.kind = Node::Kind::unsigned_integer;
        node.unsigned_value = value.template get<std::uint64_t>();
        break;
    case nlohmann::json::value_t::number_integer: {
        auto number = value.template get<std::int64_t>();
        if (number < 0) {
            node.kind = Node::Kind::negative_integer;
            node.negative_value = number;
        } else {
            node.kind = Node::Kind::unsigned_integer;
            node.unsigned_value = static_cast<std::uint64_t>(number);
        }
        break;
    }
    case nlohmann::json::value_t::number_float: {
        double number = value.template get<double>();
        if (!std::isfinite(number)) {
            throw ReadFailure{"number out of range", no_position};
        }
        node.kind = Node::Kind::floating;
        node.float_value = number;
        break;
    }
    case nlohmann::json::value_t::string:
        node.kind = Node::Kind::string;
        node.text = value.template get<std::string>();
        break;
    case nlohmann::json::value_t::array:
        node.kind = Node::Kind::array;
        node.items.reserve(value.size());
        for (const auto& item : value) {
            node.items.push_back(convert(item, depth + 1));
        }
        break;
    case nlohmann::json::value_t::object:
        node.kind = Node::Kind::object;
        node.members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) {
            node.members.emplace_back(it.key(), convert(it.value(), depth + 1));
        }
        break;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        throw ReadFailure{"value is not JSON", no_position};
    }
    return node;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_generic(std::string_view text) {
    bool too_deep = false;
    const nlohmann::json::parser_callback_t depth_check = [&](int depth, nlohmann::json::parse_event_t event,
                                                              nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth) {
            too_deep = true;
            return false;
        }
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(text, depth_check, false);
    if (too_deep) {
        return std::unexpected(std::string(recursion_limit_text));
    }
    if (value.is_discarded()) {
        return std::unexpected(std::string("malformed JSON"));
    }
    return value;
}

std::expected<Node, std::string> parse(std::string_view original, Unreadable unreadable) {
    std::string blanked;
    std::vector<std::size_t> huge_numbers;
    std::string_view text = original;
    if (unreadable == Unreadable::keep_in_place) {
        blanked.assign(original);
        huge_numbers = blank_huge_numbers(blanked);
        if (!huge_numbers.empty()) {
            text = blanked;
        }
    }
    std::size_t consumed = 0;
    CountingIterator first(text.data(), &consumed);
    CountingIterator last(text.data() + text.size(), nullptr);
    SaxTreeBuilder builder(text, &consumed, unreadable, std::move(huge_numbers));
    bool ok = nlohmann::json::sax_parse(first, last, &builder);
    if (!ok || !builder.error().empty()) {
        return std::unexpected(builder.error().empty() ? std::string("malformed JSON") : builder.error());
    }
    return builder.take_root();
}

Node from_generic(const nlohmann::json& value) { return convert(value, 0); }
Node from_generic(const nlohmann::ordered_json& value) { return convert(value, 0); }

nlohmann::ordered_json to_ordered_generic(const Node& node) {
    switch (node.kind) {
    case Node::Kind::unreadable:
        throw ReadFailure{node.text, node.end};
    case Node::Kind::null:
        return nullptr;
    case Node::Kind::boolean:
        return node.boolean;
    case Node::Kind::unsigned_integer:
        return node.unsigned_value;
    case Node::Kind::negative_integer:
        return node.negative_value;
    case Node::Kind::floating:
        return node.float_value;
    case Node::Kind::string:
        return node.text;
    case Node::Kind::array: {
        auto array = nlohmann::ordered_json::array();
        for (const auto& item : node.items) {
            array.push_back(to_ordered_generic(item));
        }
        return array;
    }
    case Node::Kind::object: {
        auto object = nlohmann::ordered_json::object();
        for (const auto& [name, value] : node.members) {
            object[name] = to_ordered_generic(value);
        }
        return object;
    }
    }
    return nullptr;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
    if (offset == no_position) {
        return {};
    }
    if (offset > text.size()) {
        offset = text.size();
    }
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace platform::json
