/*
 * Turns JSON text into a tree of Node values and converts between that tree and nlohmann's own
 * values. parse first runs a hand-written recursive reader, which gives up at the first thing it
 * cannot take on. The whole text is then read again by nlohmann's SAX parser, whose events
 * SaxTreeBuilder assembles into the same kind of tree. Only this second read words an error with
 * its position or, under keep_in_place, leaves unreadable nodes in the tree. It relies on a byte
 * counter that the input iterators advance and the builder consults at its events, so both must
 * work on the same text. read_in_pieces uses the first reader alone and hands members out as they
 * are read.
 */
#include "platform/json/document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "platform/json/errors.h"
#include "platform/util/text.h"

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
    // Copies share the counter through the pointer, so a count survives the parser copying its
    // iterator. A null pointer turns counting off, as for the end iterator, which is only compared
    // against.
    CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}

    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        if (consumed_ != nullptr) {
            ++*consumed_;
        }
        return *this;
    }
    // Only *this is advanced; the copy returned keeps the old place, so the shared counter still
    // goes up by one.
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    // The counter takes no part in equality: the end iterator has none and must still match a
    // counting iterator that has reached the end.
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_ = nullptr;
    std::size_t* consumed_ = nullptr;
};

// Whether text[at, end) is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) {
    std::size_t i = 0;
    // Steps over a run of digits and tells whether there was at least one, which is what refuses
    // "1." and "1e".
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
        return i > from;
    };
    if (i < token.size() && token[i] == '-') ++i;
    // A leading 0 must stand alone: for "012" the cursor stops at 1, and the length check at the
    // end then refuses the token.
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
            // The character after a backslash is skipped with it, so an escaped quote does not end
            // the string.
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
        // Takes the longest run of characters that can occur in a number, which is wider than the
        // grammar. A run such as "1-2" fails is_json_number and stays as it is, for the parser to
        // refuse.
        std::size_t end = i;
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.' || text[end] == 'e' ||
                                     text[end] == 'E' || text[end] == '+' || text[end] == '-')) {
            ++end;
        }
        const std::string token = text.substr(i, end - i);
        // strtod gives infinity for a number too large, such as 1e999. One too small comes back
        // finite and is left alone.
        if (is_json_number(token) && !std::isfinite(std::strtod(token.c_str(), nullptr))) {
            // "1e999" becomes "0" and four spaces, which is still one valid value followed by
            // white space.
            text[i] = '0';
            std::fill(text.begin() + static_cast<std::ptrdiff_t>(i) + 1, text.begin() + static_cast<std::ptrdiff_t>(end), ' ');
            // Starts are added in text order, so the list is sorted, as the binary search in
            // add_number needs.
            starts.push_back(i);
        }
        // The loop's own ++i then lands on the first character after the run. The run holds at
        // least the character at i, so this never steps back.
        i = end - 1;
    }
    return starts;
}

// The handler for nlohmann's SAX parser, which calls one method per event in text order and stops
// as soon as one returns false. Scalars go through add or add_number, containers through open and
// close, and place puts each node into the tree. While skipping_ is above zero, events only keep
// the nesting count and build nothing.
class SaxTreeBuilder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    // The text must be the one the iterators run over, blanked numbers included, since offsets
    // from the counter index into it. The builder holds only a view and a pointer, so text and
    // counter must outlive it.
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
    // A value of zero or more is stored as unsigned, so an integer has one kind whichever event
    // brought it. "-0" arrives here as 0 and becomes an unsigned zero.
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
    // The SAX interface asks for this event, but JSON text has no binary values; they come from
    // nlohmann's binary formats.
    bool binary(binary_t&) {
        fail("binary values are not JSON", *consumed_);
        return false;
    }
    bool start_object(std::size_t) { return open(Node::Kind::object); }
    // The name waits in key_ until place joins it to its value. A container takes its name when it
    // opens, so the keys inside it can reuse the field.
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
        // Only a message that starts with a location is cut at its first ": ". Others, such as an
        // out_of_range text, have no location there and are kept whole after the tag.
        if (reason.rfind("parse error", 0) == 0) {
            if (auto colon = reason.find(": "); colon != std::string::npos) {
                reason.erase(0, colon + 2);
            }
        }
        fail("malformed JSON: " + reason, position);
        return false;
    }

    // Moves the tree out, so it can be called once, after the parse has succeeded.
    Node take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    bool open(Node::Kind kind) {
        // Containers inside a skipped one are counted, not built, so that close can tell which end
        // event belongs to the skipped container itself.
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        // The stack holds the containers already open, so max_depth of them may nest and the next
        // one is refused.
        if (stack_.size() >= max_depth) {
            if (keep_unreadable_) {
                Node node = unreadable(std::string(recursion_limit_text));
                // The node ends just past the opening bracket, which is the offset reported if the
                // node is later converted.
                node.end = *consumed_;
                place(std::move(node));
                // Starts at 1 because this container's own end event is still to come. A "["
                // inside raises it to 2, its "]" lowers it to 1, and the container's own "]"
                // brings it to 0, where building resumes.
                skipping_ = 1;
                return true;
            }
            fail(std::string(recursion_limit_text), *consumed_);
            return false;
        }
        Node node;
        node.kind = kind;
        // Must come before the push: place takes the top of the stack as the parent, and a
        // container pushed first would become its own.
        Node* placed = place(std::move(node));
        stack_.push_back(placed);
        // Growing the outer list moves the inner vectors but not the elements they own, so node
        // pointers held on the stack stay good.
        if (children_.size() < stack_.size()) children_.resize(stack_.size());
        return true;
    }
    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        // The node lies in its parent's gathering list, or is root_. That list has not grown since
        // the container opened, because everything placed since went to deeper lists.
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
        // The end event comes right after the closing bracket is read, so the counter stands just
        // past the container.
        node->end = *consumed_;
        stack_.pop_back();
        return true;
    }
    bool add(Node node) {
        if (skipping_ > 0) {
            return true;
        }
        // For strings and literals the lexer stops on the last character, so the counter is the
        // exact end. Numbers need number_end instead.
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
            // Finds where the number starts, to recognise a zero written by blank_huge_numbers.
            // "[1e999]" was blanked to "[0    ]": the counter is 3, number_end gives 2, the length
            // is 1, so the start is 1, which is in the list.
            const std::size_t start = node.end - std::min(node.end, number_length(node.end));
            if (std::binary_search(huge_numbers_.begin(), huge_numbers_.end(), start)) {
                node = unreadable("number out of range");
                // An unreadable number carries its start as its end, so that an error raised from
                // it later points at the number. The zero that stood in for it is dropped.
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
        // At the end of the text there is no extra character to read: for "42" the counter is 2,
        // the last character is a digit and nothing is taken off. For "42," it is 3, and the comma
        // is taken off.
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
        // Counting backwards stops at the right place because a comma, colon, bracket or white
        // space stands between a number and whatever comes before it.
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
    // The reason is kept in text, from where to_ordered_generic throws it.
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
        // With no container open, the value is the document itself.
        if (stack_.empty()) {
            root_ = std::move(node);
            return &root_;
        }
        Children& children = children_[stack_.size() - 1];
        if (stack_.back()->kind == Node::Kind::object) {
            // A repeated name is appended as another member; nothing is merged here.
            children.members.emplace_back(std::move(key_), std::move(node));
            // A moved-from string has an unspecified value, so it is emptied explicitly.
            key_.clear();
            return &children.members.back().second;
        }
        children.items.push_back(std::move(node));
        return &children.items.back();
    }
    void fail(std::string message, std::size_t offset) {
        // The first failure is kept; a later one, which may only follow from it, does not replace
        // it.
        if (error_.empty()) {
            error_ = std::move(message) + position_suffix(text_, offset);
        }
    }

    std::string_view text_;
    // Owned by parse_in_full and advanced by the iterators while the parser runs.
    const std::size_t* consumed_;
    bool keep_unreadable_;
    // Starts of numbers beyond a double, blanked before parsing (sorted).
    std::vector<std::size_t> huge_numbers_;
    // Depth inside an unreadable container whose content is skipped.
    std::size_t skipping_ = 0;
    Node root_;
    // The open containers, outermost first. Each pointer leads to root_ or into the gathering list
    // of the depth above.
    std::vector<Node*> stack_;
    // The children gathered so far of the container open at each depth.
    struct Children {
        std::vector<std::pair<std::string, Node>> members;
        std::vector<Node> items;
    };
    // Indexed by depth and never shrunk, so later containers at the same depth reuse the room.
    std::vector<Children> children_;
    std::string key_;
    std::string error_;
};

// The common case in one pass over the text: a well-formed document with
// nothing unusual in it, built straight into nodes. It declines, and the
// full parser above reads the text instead, at anything it does not take
// on: any error (so every refusal keeps the full parser's text and
// position), a byte-order mark, nesting at max_depth, or a number a double
// cannot hold. Whatever it accepts it builds exactly as the full parser
// does: the same kinds and values, and each value's end.
class OnePassParser {
public:
    explicit OnePassParser(std::string_view text) : text_(text) {}

    // Reads the whole text as one value with white space around it. Anything left over makes it
    // decline, as does a byte-order mark, since no value starts with that byte.
    std::optional<Node> document() {
        Node root;
        skip_space();
        if (!value(root, 0)) return std::nullopt;
        skip_space();
        if (at_ != text_.size()) return std::nullopt;
        return root;
    }

    // The document's object member by member (see read_in_pieces).
    bool pieces(PiecewiseReader& reader) {
        skip_space();
        if (at_ >= text_.size() || text_[at_] != '{') return false;
        const bool read = each_member([&](std::string name) {
            // split is asked only about members whose value is an object; the others are read
            // whole and passed on as one node.
            if (at_ < text_.size() && text_[at_] == '{' && reader.split(name)) {
                // The name is moved into the reader just below, but every entry still has to be
                // reported under it.
                const std::string outer = name;
                Node placeholder;
                placeholder.kind = Node::Kind::object;
                // The member is announced as an empty object before its entries, so the reader
                // knows the name first, even if no entry follows.
                reader.member(std::move(name), std::move(placeholder));
                return each_member([&](std::string entry_name) {
                    Node entry;
                    // The document is depth 0, its members 1 and their entries 2, so the nesting
                    // limit falls where it does in document().
                    if (!value(entry, 2)) return false;
                    reader.entry(outer, std::move(entry_name), std::move(entry));
                    return true;
                });
            }
            Node member;
            if (!value(member, 1)) return false;
            reader.member(std::move(name), std::move(member));
            return true;
        });
        skip_space();
        // False may come after members and entries have already been handed over, for instance
        // when the text breaks off halfway. The reader's caller must be ready to discard what it
        // received.
        return read && at_ == text_.size();
    }

private:
    // Expects the cursor on the value's first character, white space already skipped, and leaves
    // it just past the value. Node must be newly made: null and false rely on its defaults. After
    // false, neither the node nor the cursor is of use.
    bool value(Node& node, std::size_t depth) {
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
        case '{':
            // Objects and arrays set their own end, so these two cases return and pass over the
            // assignment below.
            return object(node, depth);
        case '[':
            return array(node, depth);
        case '"':
            node.kind = Node::Kind::string;
            if (!string(node.text)) return false;
            break;
        case 't':
            if (!literal("true")) return false;
            node.kind = Node::Kind::boolean;
            node.boolean = true;
            break;
        case 'f':
            if (!literal("false")) return false;
            node.kind = Node::Kind::boolean;
            break;
        case 'n':
            if (!literal("null")) return false;
            break;
        // Any other character is tried as a number, which declines unless it finds a minus sign or
        // a digit.
        default:
            if (!number(node)) return false;
            break;
        }
        node.end = at_;
        return true;
    }

    // The items of the list that opens at the cursor and ends with `close`,
    // each read by `read_item()` with the cursor on it; false at anything
    // but a well-formed list.
    template <class ReadItem>
    bool each_in_list(char close, ReadItem&& read_item) {
        ++at_;  // the opening bracket or brace
        skip_space();
        // An empty list is accepted only here. After a comma an item must follow, so "[1,]"
        // declines when read_item meets the bracket.
        if (at_ < text_.size() && text_[at_] == close) {
            ++at_;
            return true;
        }
        for (;;) {
            if (!read_item()) return false;
            skip_space();
            if (at_ >= text_.size()) return false;
            if (text_[at_] == ',') {
                ++at_;
                skip_space();
                continue;
            }
            if (text_[at_] != close) return false;
            ++at_;
            return true;
        }
    }

    // The members of the object that opens at the cursor, each name given
    // to `read_value(name)` with the cursor on its value.
    template <class ReadValue>
    bool each_member(ReadValue&& read_value) {
        return each_in_list('}', [&] {
            // The bounds check matters after a comma, where skipping white space may have reached
            // the end of the text.
            if (at_ >= text_.size() || text_[at_] != '"') return false;
            std::string name;
            if (!string(name)) return false;
            skip_space();
            if (at_ >= text_.size() || text_[at_] != ':') return false;
            ++at_;
            skip_space();
            return read_value(std::move(name));
        });
    }

    bool object(Node& node, std::size_t depth) {
        // Declines one level before the limit and leaves the decision to the full parser. If
        // max_depth were 4, three nested containers would be read here, the fourth would go to the
        // full parser, which takes it, and that one would refuse a fifth. This also bounds the
        // recursion.
        if (depth + 1 >= max_depth) return false;
        node.kind = Node::Kind::object;
        const bool read = each_member([&](std::string name) {
            Node member;
            if (!value(member, depth + 1)) return false;
            gathering(depth).members.emplace_back(std::move(name), std::move(member));
            return true;
        });
        if (!read) return false;
        move_gathered(gathering(depth).members, node.members);
        node.end = at_;
        return true;
    }

    bool array(Node& node, std::size_t depth) {
        if (depth + 1 >= max_depth) return false;
        node.kind = Node::Kind::array;
        const bool read = each_in_list(']', [&] {
            Node item;
            if (!value(item, depth + 1)) return false;
            gathering(depth).items.push_back(std::move(item));
            return true;
        });
        if (!read) return false;
        move_gathered(gathering(depth).items, node.items);
        node.end = at_;
        return true;
    }

    // Clearing keeps the gathering list's capacity for the next container at its depth.
    template <class List>
    static void move_gathered(List& gathered, List& into) {
        into.reserve(gathered.size());
        std::move(gathered.begin(), gathered.end(), std::back_inserter(into));
        gathered.clear();
    }

    // The children gathered so far of the container open at each depth,
    // moved once into a list of the right size when it closes, as the full
    // parser does. One container is open per depth at a time; its list is
    // looked up again after each child, whose reading may add depths.
    struct Children {
        std::vector<std::pair<std::string, Node>> members;
        std::vector<Node> items;
    };
    // The reference holds only until a deeper call grows children_, so it must not be kept across
    // reading a child.
    Children& gathering(std::size_t depth) {
        if (children_.size() <= depth) children_.resize(depth + 1);
        return children_[depth];
    }

    bool string(std::string& out) {
        ++at_;  // the opening quote
        const std::size_t start = at_;
        // Most strings hold neither escapes nor anything but printable ASCII:
        // those are copied in one piece.
        while (at_ < text_.size()) {
            const auto byte = static_cast<unsigned char>(text_[at_]);
            if (byte == '"') {
                out.assign(text_.data() + start, at_ - start);
                ++at_;
                return true;
            }
            // Stops at the first byte that needs a closer look; the loop below carries on from
            // there with the part before it already copied.
            if (byte == '\\' || byte < 0x20 || byte >= 0x80) break;
            ++at_;
        }
        out.assign(text_.data() + start, at_ - start);
        while (at_ < text_.size()) {
            const auto byte = static_cast<unsigned char>(text_[at_]);
            if (byte == '"') {
                ++at_;
                return true;
            }
            // JSON allows control characters in a string only as escapes, so a raw one declines.
            if (byte < 0x20) return false;
            if (byte >= 0x80) {
                // A length of zero declines; otherwise the whole sequence is copied unchanged.
                const std::size_t length = platform::util::utf8_sequence_length(text_, at_);
                if (length == 0) return false;
                out.append(text_.data() + at_, length);
                at_ += length;
                continue;
            }
            if (byte != '\\') {
                out.push_back(static_cast<char>(byte));
                ++at_;
                continue;
            }
            if (++at_ >= text_.size()) return false;
            switch (text_[at_++]) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u':
                if (!escaped_code_point(out)) return false;
                break;
            default:
                return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    // After "\u": four hex digits, a surrogate pair as two escapes.
    bool escaped_code_point(std::string& out) {
        auto code = hex4();
        if (!code) return false;
        std::uint32_t point = *code;
        // A low surrogate has no meaning without a high one before it.
        if (point >= 0xDC00 && point <= 0xDFFF) return false;
        if (point >= 0xD800 && point <= 0xDBFF) {
            if (at_ + 2 > text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') return false;
            at_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            point = 0x10000 + ((point - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (point < 0x80) {
            out.push_back(static_cast<char>(point));
        } else if (point < 0x800) {
            // UTF-8 puts six bits in each following byte and the rest in the lead byte: 0xE9 gives
            // 0xC3 0xA9, and 0x1F600 in the last branch gives 0xF0 0x9F 0x98 0x80.
            out.push_back(static_cast<char>(0xC0 | (point >> 6)));
            out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else if (point < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (point >> 12)));
            out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (point >> 18)));
            out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        }
        return true;
    }

    std::optional<std::uint32_t> hex4() {
        if (at_ + 4 > text_.size()) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            // Makes room for the next four bits, the first digit ending up highest: "00e9" gives
            // 0xE9.
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return value;
    }

    bool literal(std::string_view word) {
        // substr stops at the end of the text, so a cut-off "tru" simply compares unequal. What
        // follows the word is not looked at; in "truex" the x declines at the caller, which
        // expects a comma, a bracket or the end.
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, held as the full parser
    // holds it: an integer within 64 bits as one, anything else as a double.
    bool number(Node& node) {
        const std::size_t start = at_;
        const auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            return at_ > from;
        };
        const bool negative = at_ < text_.size() && text_[at_] == '-';
        if (negative) ++at_;
        // For "01" the number ends after the 0, and the 1 then declines at the caller.
        if (at_ < text_.size() && text_[at_] == '0') {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        bool integral = true;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            // A fraction or an exponent makes the value a double even if it is whole, as in 1.0 or
            // 1e2.
            integral = false;
            if (!digits()) return false;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            integral = false;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digits()) return false;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + at_;
        if (integral) {
            if (negative) {
                std::int64_t value = 0;
                if (auto [end, error] = std::from_chars(first, last, value); error == std::errc{} && end == last) {
                    if (value < 0) {
                        node.kind = Node::Kind::negative_integer;
                        node.negative_value = value;
                    } else {
                        // Only "-0" gets here. It becomes an unsigned zero, as in
                        // SaxTreeBuilder::number_integer, with the value left at the node's
                        // default.
                        node.kind = Node::Kind::unsigned_integer;
                    }
                    return true;
                }
            } else {
                std::uint64_t value = 0;
                if (auto [end, error] = std::from_chars(first, last, value); error == std::errc{} && end == last) {
                    node.kind = Node::Kind::unsigned_integer;
                    node.unsigned_value = value;
                    return true;
                }
            }
        }
        // Integers beyond 64 bits also end up here: 18446744073709551615 is still held exactly,
        // while 18446744073709551616 becomes a double.
        double value = 0.0;
        auto [end, error] = std::from_chars(first, last, value);
        // from_chars reports out of range for numbers too small as well as too large, so 1e-999
        // also declines and the full parser settles it.
        if (error != std::errc{} || end != last || !std::isfinite(value)) return false;
        node.kind = Node::Kind::floating;
        node.float_value = value;
        return true;
    }

    void skip_space() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            // Exactly the four characters JSON counts as white space; any other must belong to a
            // value or decline.
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++at_;
        }
    }

    std::string_view text_;
    // The one cursor all the readers share. It is not rewound and a failed read may leave gathered
    // children behind, so an instance serves for one read.
    std::size_t at_ = 0;
    std::vector<Children> children_;
};

// One body for both of nlohmann's value types, sorted and ordered. Failures are thrown as
// ReadFailure without a position, and the nodes' end is not set, because there is no text to point
// into.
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
        // nlohmann holds a plain int such as 5 as a signed integer, while parsing "5" gives an
        // unsigned one. Storing both as unsigned makes the nodes agree.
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
        // Values built in code can hold infinity or NaN, which JSON cannot write.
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
        // Members keep the source's order of iteration: sorted by name for nlohmann::json, order
        // of insertion for ordered_json.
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
        // The outermost container is reported with depth 0, so max_depth containers may nest, as
        // in SaxTreeBuilder::open.
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth) {
            // Returning false only drops the container and the parse goes on, so the flag is what
            // turns it into an error. Without it the caller would get a document with a part
            // silently left out.
            too_deep = true;
            return false;
        }
        return true;
    };
    // The last argument turns exceptions off; malformed text then comes back as a discarded value.
    nlohmann::json value = nlohmann::json::parse(text, depth_check, false);
    // Checked first, so a text that is both too deep and malformed is reported as too deep.
    if (too_deep) {
        return std::unexpected(std::string(recursion_limit_text));
    }
    if (value.is_discarded()) {
        return std::unexpected(std::string("malformed JSON"));
    }
    return value;
}

std::expected<Node, std::string> parse(std::string_view text, Unreadable unreadable) {
    // The unreadable setting does not matter here, because this reader accepts only documents in
    // which it would change nothing.
    if (auto read = OnePassParser(text).document()) return std::move(*read);
    return testing::parse_in_full(text, unreadable);
}

std::optional<Node> testing::parse_in_one_pass(std::string_view text) { return OnePassParser(text).document(); }

// Unlike parse, there is no second read when this returns false, so the caller has to fall back on
// its own.
bool read_in_pieces(std::string_view text, PiecewiseReader& reader) { return OnePassParser(text).pieces(reader); }

std::expected<Node, std::string> testing::parse_in_full(std::string_view original, Unreadable unreadable) {
    // Declared ahead of the builder because the text it views may be this copy, which must live
    // until the parse is over.
    std::string blanked;
    std::vector<std::size_t> huge_numbers;
    std::string_view text = original;
    if (unreadable == Unreadable::keep_in_place) {
        blanked.assign(original);
        huge_numbers = blank_huge_numbers(blanked);
        if (!huge_numbers.empty()) {
            // Blanking keeps the length and touches no line breaks, so offsets, lines and columns
            // also hold for the original text.
            text = blanked;
        }
    }
    std::size_t consumed = 0;
    CountingIterator first(text.data(), &consumed);
    CountingIterator last(text.data() + text.size(), nullptr);
    SaxTreeBuilder builder(text, &consumed, unreadable, std::move(huge_numbers));
    bool ok = nlohmann::json::sax_parse(first, last, &builder);
    // A refusal without a message of its own still gets a general one, so the caller never
    // receives an empty error.
    if (!ok || !builder.error().empty()) {
        return std::unexpected(builder.error().empty() ? std::string("malformed JSON") : builder.error());
    }
    return builder.take_root();
}

Node from_generic(const nlohmann::json& value) { return convert(value, 0); }
Node from_generic(const nlohmann::ordered_json& value) { return convert(value, 0); }

// Unreadable nodes are let through by parse under keep_in_place and become an error only here, by
// exception, once the part of the tree that holds them is converted.
nlohmann::ordered_json to_ordered_generic(const Node& node) {
    switch (node.kind) {
    case Node::Kind::unreadable:
        // Carries the reason and offset stored when the node was made.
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
            // Names may repeat in a Node but not here: the last value wins, in the place where the
            // name first came.
            object[name] = to_ordered_generic(value);
        }
        return object;
    }
    }
    // Reached only if kind holds none of the listed values.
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
