// The strict JSON record toolkit: parsing with positions and repeated
// members, refusal texts, enumerations, positional arrays, number and string
// formatting, pretty layout and counters saturated for the page.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/record.h"

namespace toolkit_test {

enum class Mode { local, cloud };

// Argument-dependent lookup finds this overload, because Tag<Mode> carries a type of this
// namespace. The schema functions therefore have to stay in the namespace of the types they
// describe.
inline auto json_schema(platform::json::Tag<Mode>) {
    return platform::json::enumeration<Mode>("Mode", {{Mode::local, "local"}, {Mode::cloud, "cloud"}});
}

// The comparison is defaulted member by member, so a new member joins equality by itself. Reading
// and writing follow the schema below, which needs its own entry for it.
struct Position {
    std::int32_t center_x = 0;
    std::int32_t center_y = 0;
    std::optional<double> scale_factor;
    std::optional<std::uint64_t> saved_at_ms;
    bool operator==(const Position&) const = default;
};

inline auto json_schema(platform::json::Tag<Position>) {
    using namespace platform::json;
    // The order of these entries is also the order of the array form: `[1,2,null,null]` puts 1
    // into center_x and 2 into center_y. A nullable member may be missing from an object but still
    // takes its place in an array, so `[1,2,null]` is refused.
    return record<Position>("Position",
        field("center_x", &Position::center_x),
        field("center_y", &Position::center_y),
        nullable("scale_factor", &Position::scale_factor),
        nullable("saved_at_ms", &Position::saved_at_ms));
}

// Tests build this type by aggregate initialisation, without member names. Moving a member here
// shifts the values in those braces, and moving an entry in the schema shifts the array form.
struct Section {
    std::string model;
    std::optional<std::string> language;
    bool enabled = false;
    Mode mode = Mode::local;
    float gain = 1.0F;
    std::optional<Position> position;
    // A record default that a missing member must not take over.
    std::optional<std::string> note = "default note";
    bool operator==(const Section&) const = default;
};

inline auto json_schema(platform::json::Tag<Section>) {
    using namespace platform::json;
    // The wrapper chosen for a member decides what happens when it is missing or empty. A missing
    // `field` is refused, a `nullable` one reads as empty and is written as null, a `defaulted`
    // one takes the value given here, a `lenient` one turns a wrong value into an empty one, and
    // an `omittable` one is left out of the text when empty. The seven entries are the "7
    // elements" of the refusal texts.
    return record<Section>("Section",
        field("model", &Section::model),
        nullable("language", &Section::language),
        field("enabled", &Section::enabled),
        defaulted("mode", &Section::mode, Mode::local),
        defaulted("gain", &Section::gain, 1.0F),
        lenient("position", &Section::position),
        omittable("note", &Section::note));
}

// A settings-like document: one required section, one that takes its
// defaults as a whole when missing.
struct Document {
    Section main;
    Section spare;
    bool operator==(const Document&) const = default;
};

inline auto json_schema(platform::json::Tag<Document>) {
    using namespace platform::json;
    // The values differ on purpose from the in-class defaults of Section: enabled is true rather
    // than false, the mode cloud rather than local, the gain 2 rather than 1. A reader that merely
    // default-constructed the section would show up in the tests.
    return record<Document>("Document",
        field("main", &Document::main),
        defaulted("spare", &Document::spare, Section{"spare", std::nullopt, true, Mode::cloud, 2.0F, std::nullopt, std::nullopt}));
}

struct Entity {
    std::string id;
    std::uint32_t revision = 0;
    // The ordered variant keeps members in the order they were read. Plain nlohmann::json sorts
    // them by name, and the text could not be written back unchanged.
    nlohmann::ordered_json data;
    bool operator==(const Entity&) const = default;
};

inline auto json_schema(platform::json::Tag<Entity>) {
    using namespace platform::json;
    // A strict record refuses a member it does not list, while `record` skips it. `data` is a
    // plain field that accepts any value: an explicit null counts as present, a missing member is
    // refused.
    return strict_record<Entity>("Entity",
        field("id", &Entity::id),
        field("revision", &Entity::revision),
        field("data", &Entity::data));
}

struct Local {
    std::string model_id;
    bool operator==(const Local&) const = default;
};
struct Cloud {
    std::optional<std::string> language;
    bool operator==(const Cloud&) const = default;
};
struct Target {
    // The order of the alternatives is tied to the name list in the schema of Target: index 0 is
    // "local", index 1 is "cloud". Both have to change together.
    std::variant<Local, Cloud> choice;
    bool operator==(const Target&) const = default;
};

inline auto json_schema(platform::json::Tag<Local>) {
    using namespace platform::json;
    // The name given here appears in refusals, as in "struct variant Target::Local". The member is
    // called modelId in JSON, which differs from the C++ name.
    return variant_record<Local>("Target::Local", field("modelId", &Local::model_id));
}
inline auto json_schema(platform::json::Tag<Cloud>) {
    using namespace platform::json;
    return variant_record<Cloud>("Target::Cloud", nullable("language", &Cloud::language));
}
inline auto json_schema(platform::json::Tag<Target>) {
    // The names are matched to the alternatives of the variant by position. The tag is written
    // first, wherever it stood in the text that was read.
    return platform::json::tagged("Target", "kind", &Target::choice, {"local", "cloud"});
}

// Values at the edges of every codec, for the generic values built directly.
struct Edges {
    std::string text;
    std::uint64_t counter = 0;
    std::int64_t offset = 0;
    std::int32_t small = 0;
    float gain = 0;
    double ratio = 0;
    // Page saturation has to reach through both layers of optional: a sample holding 2^53+1 here
    // must come out as 2^53-1.
    std::optional<std::optional<std::uint64_t>> nested;
    // The elements are optional doubles, so an empty element and one that is not finite both have
    // to become null inside the array.
    std::vector<std::optional<double>> samples;
    // Raw JSON is passed on as it is. A counter inside it is not saturated for the page, unlike
    // the typed members beside it.
    nlohmann::ordered_json data;
    std::optional<Position> position;
    Target target;
};

inline auto json_schema(platform::json::Tag<Edges>) {
    using namespace platform::json;
    return record<Edges>("Edges",
        field("text", &Edges::text),
        field("counter", &Edges::counter),
        field("offset", &Edges::offset),
        field("small", &Edges::small),
        field("gain", &Edges::gain),
        field("ratio", &Edges::ratio),
        nullable("nested", &Edges::nested),
        field("samples", &Edges::samples),
        field("data", &Edges::data),
        omittable("position", &Edges::position),
        field("target", &Edges::target));
}

}  // namespace toolkit_test

namespace {

using namespace toolkit_test;
using platform::json::from_text;
using platform::json::to_text;

TEST(JsonToolkit, ParseRefusesMalformedTextWithPosition) {
    struct Case {
        const char* text;
        const char* starts_with;
    };
    // The cases cover empty input, cuts inside a container, a literal and a string, a trailing
    // comma, and text after the value. `1e400` is well-formed but exceeds the range of a double
    // (about 1.8e308), so its refusal names the overflow. The last case is not UTF-8.
    const Case cases[] = {
        {"", "malformed JSON"},
        {"{", "malformed JSON"},
        {"{\"a\":", "malformed JSON"},
        {"[1,2", "malformed JSON"},
        {"{\"a\":1,}", "malformed JSON"},
        {"tru", "malformed JSON"},
        {"{} x", "malformed JSON"},
        {"\"unterminated", "malformed JSON"},
        {"1e400", "malformed JSON: number overflow"},
        {"\xff\xfe", "malformed JSON"},
    };
    for (const auto& c : cases) {
        auto parsed = platform::json::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        // Searching backwards from position 0 can match at the very start alone, so this is a
        // prefix test that does not scan the rest of the text.
        EXPECT_EQ(parsed.error().rfind(c.starts_with, 0), 0U) << parsed.error();
        EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
    }
}

TEST(JsonToolkit, ParseKeepsRepeatedMembersAndRefusesDeepNesting) {
    auto parsed = platform::json::parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(parsed);
    // Both members survive because a node keeps its members as a list of pairs. Whether a repeat
    // is an error is left to the typed reader, which refuses it for a known member and ignores it
    // for an unknown one.
    ASSERT_EQ(parsed->members.size(), 2U);

    // 200 levels lie above the limit and the 100 levels further down lie below it. The exact edge,
    // 128 accepted and 129 refused, is checked with the generic reader.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto refused = platform::json::parse(deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("recursion limit exceeded", 0), 0U);

    std::string ok(100, '[');
    ok += std::string(100, ']');
    EXPECT_TRUE(platform::json::parse(ok));

    // The generic reader stops at the same depth, far deeper input included.
    const std::string deepest = std::string(128, '[') + std::string(128, ']');
    // At this depth a reader that recursed once per bracket without counting could exhaust the
    // stack. The refusal has to come from the depth count, long before the end of the text.
    const std::string far = std::string(200'000, '[') + std::string(200'000, ']');
    EXPECT_TRUE(platform::json::parse_generic(deepest));
    // One more pair of brackets around 128 levels makes 129, the first depth that is refused.
    EXPECT_EQ(platform::json::parse_generic("[" + deepest + "]").error(), platform::json::recursion_limit_text);
    EXPECT_EQ(platform::json::parse_generic(far).error(), platform::json::recursion_limit_text);
    // The generic reader reports the bare text, without the " at line " part that parse() adds.
    EXPECT_EQ(platform::json::parse_generic("{\"a\":").error(), "malformed JSON");
}

namespace {

using platform::json::Node;

// Where two node trees first differ (kind, value, or where a value ends), or
// empty when they are the same.
std::string difference(const Node& a, const Node& b, const std::string& at = "$") {
    if (a.kind != b.kind) return at + ": kind";
    // The end offsets are part of the comparison, so two parsers that agree on values but disagree
    // on where a value stops are told apart.
    if (a.end != b.end) return at + ": end " + std::to_string(a.end) + " against " + std::to_string(b.end);
    // The value fields are compared whatever the kind of the node, so a parser must also leave the
    // fields it does not use in the same state as the other one does.
    if (a.boolean != b.boolean || a.unsigned_value != b.unsigned_value || a.negative_value != b.negative_value ||
        a.text != b.text)
        return at + ": value";
    // Comparing bytes tells -0.0 from 0.0, which `==` would call equal, and lets a NaN match an
    // identical NaN.
    if (std::memcmp(&a.float_value, &b.float_value, sizeof a.float_value) != 0) return at + ": float value";
    // The loops below index b with the sizes of a, so unequal sizes have to return here first.
    if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return at + ": size";
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (auto found = difference(a.items[i], b.items[i], at + "[" + std::to_string(i) + "]"); !found.empty())
            return found;
    // Members are compared by position, not looked up by name. Their order and repeated names
    // therefore have to agree too.
    for (std::size_t i = 0; i < a.members.size(); ++i) {
        if (a.members[i].first != b.members[i].first) return at + ": name of member " + std::to_string(i);
        if (auto found = difference(a.members[i].second, b.members[i].second, at + "." + a.members[i].first);
            !found.empty())
            return found;
    }
    return {};
}

// parse() reads most documents in one pass and leaves the rest to the full
// parser: what the one-pass reader takes on, the full parser builds the
// same, and parse() gives the same nodes or the same refusal in both modes.
// Returns whether the one-pass reader took the text on.
bool expect_as_the_full_parser(const std::string& text) {
    const auto one_pass = platform::json::testing::parse_in_one_pass(text);
    // Declining a text is allowed and fails nothing here. Once the reader takes a text on, though,
    // the full parser has to accept it and build the same tree.
    if (one_pass) {
        const auto full = platform::json::testing::parse_in_full(text);
        EXPECT_TRUE(full) << text;
        if (full) {
            EXPECT_EQ(difference(*one_pass, *full), "") << text;
        }
    }
    // Both modes are run because they may treat the same text differently. The comparison asks for
    // agreement with the full parser, not for a particular outcome.
    for (const auto mode : {platform::json::Unreadable::refuse_document, platform::json::Unreadable::keep_in_place}) {
        const auto fast = platform::json::parse(text, mode);
        const auto full = platform::json::testing::parse_in_full(text, mode);
        // If one side reads and the other refuses, this check records the failure, and neither
        // branch below runs because there is nothing left to compare.
        EXPECT_EQ(fast.has_value(), full.has_value()) << text;
        if (fast && full) {
            EXPECT_EQ(difference(*fast, *full), "") << text;
        } else if (!fast && !full) {
            EXPECT_EQ(fast.error(), full.error()) << text;
        }
    }
    // Callers with well-formed text use the result to insist that the quick path was really taken.
    // Callers with broken text discard it.
    return one_pass.has_value();
}

// A document of every kind of value, nested, with the strings and numbers
// that take a reader's every path.
std::string random_document(std::mt19937& random, int depth) {
    // The strings mix raw UTF-8, short escapes, surrogate pairs in lower and upper case hex, and
    // an escaped NUL. They also serve as member names, so repeated and empty names turn up in the
    // random objects.
    static const char* const strings[] = {"\"\"", "\"plain\"", "\"caf\\u00e9 \\ud83d\\ude00\"", "\"tab\\tquote\\\"\"",
                                          "\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\x99\"", "\"\\/\\b\\f\\n\\r\\\\\"",
                                          "\"\\u0000\"", "\"\\uD834\\uDD1E\""};
    // The integers sit on both sides of the 64-bit limits: 18446744073709551615 fits an unsigned
    // value and the next one does not; -9223372036854775808 fits a signed value and the one below
    // it does not. 4.9e-324 is about the smallest double above zero.
    static const char* const numbers[] = {"0",   "-0",  "7",      "-12",   "18446744073709551615",
                                          "18446744073709551616", "-9223372036854775808",
                                          "-9223372036854775809", "1.5", "-0.0", "2e3", "1E-7", "6.02214076e+23",
                                          "4.9e-324", "0.1"};
    static const char* const spaces[] = {"", " ", "\n", "\t\r\n "};
    // The list is taken by reference so that it stays an array. By value it would decay to a
    // pointer, and std::size would not compile.
    const auto pick = [&](auto& list) { return std::string(list[random() % std::size(list)]); };
    // From depth 5 on only the four scalar kinds can come up, which ends the recursion. A document
    // starting at depth 0 has at most five containers inside one another, far below the nesting
    // limit.
    const int kind = depth >= 5 ? static_cast<int>(random() % 4) : static_cast<int>(random() % 6);
    switch (kind) {
    case 0: return pick(strings);
    case 1: return pick(numbers);
    case 2: return random() % 2 ? "true" : "false";
    case 3: return "null";
    case 4: {
        std::string out = "[" + pick(spaces);
        // `n` is drawn once, before the loop, giving 0 to 3 elements. Drawing it in the condition
        // would change the bound at each step.
        for (unsigned i = 0, n = random() % 4; i < n; ++i)
            out += (i ? "," + pick(spaces) : "") + random_document(random, depth + 1) + pick(spaces);
        return out + "]";
    }
    default: {
        std::string out = "{" + pick(spaces);
        // As with arrays, the comma goes before every member but the first, so no trailing comma
        // can arise and the text stays well-formed.
        for (unsigned i = 0, n = random() % 4; i < n; ++i)
            out += (i ? "," : "") + pick(spaces) + pick(strings) + pick(spaces) + ":" + pick(spaces) +
                   random_document(random, depth + 1);
        return out + pick(spaces) + "}";
    }
    }
}

}  // namespace

TEST(JsonToolkit, TheOnePassReaderBuildsWhatTheFullParserBuilds) {
    // These texts sit on the borders of the grammar: leading zeros, half-written exponents, lone
    // surrogates, overlong or truncated UTF-8, control bytes, a byte order mark, and nesting of
    // 127, 128 and 129. The two texts with a NUL byte give their length, 12 and 4, because a plain
    // literal would end at the NUL.
    const std::string table[] = {
        "", " ", "{}", "[]", " [ ] ", "0", "-", "-0", "01", "1.", ".5", "1e", "1e+", "+1", "1.5e400", "-1e400",
        "1e-400", "123456789012345678901234567890", "[1,]", "{\"a\":1,}", "{,}", "[,1]", "{\"a\" 1}", "{\"a\":}",
        "{1:2}", "nul", "nulll", "truefalse", "[true false]", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"",
        "\"\\ud800\"", "\"\\ud800\\u0041\"", "\"\\udc00\"", "\"\\uDBFF\\uDFFF\"", "\"a\x01\"", "\"a\x1f\"", "\"a\tb\"", "\"a\x7f\"",
        "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xc3\"", "\"\xe2\x82\"", "\"\xff\"",
        "\xef\xbb\xbf{}", "{\"a\":1,\"a\":2}", "[1] [2]", "{} x", "\v1", "\f1", "\"unterminated",
        std::string(127, '[') + std::string(127, ']'), std::string(128, '[') + std::string(128, ']'),
        std::string(129, '[') + std::string(129, ']'), std::string(100'000, '['),
        std::string("\"nul\0inside\"", 12), std::string("[1\0]", 4),
    };
    for (const auto& text : table) (void)expect_as_the_full_parser(text);

    // The seed is fixed, so a run of the same build meets the same documents again and a failure
    // can be repeated.
    std::mt19937 random(20261219);
    std::string sample;
    for (int i = 0; i < 300; ++i) {
        const std::string text = random_document(random, 0);
        // The result matters here. If the one-pass reader declined, parse() would fall back to the
        // full parser, and the comparison would hold without testing the quick path at all.
        EXPECT_TRUE(expect_as_the_full_parser(text)) << "declined a well-formed document: " << text;
        // The longest document under 600 bytes is kept: rich enough to be worth cutting up, short
        // enough for the loops below. With 11 replacement bytes for each position, 599 bytes
        // already mean 6589 changed texts, each parsed several times.
        if (text.size() > sample.size() && text.size() < 600) sample = text;
    }
    // Every cut of one document, and each byte replaced by one that turns
    // it into something else, mostly broken.
    for (std::size_t cut = 0; cut < sample.size(); ++cut) (void)expect_as_the_full_parser(sample.substr(0, cut));
    for (std::size_t at = 0; at < sample.size(); ++at)
        for (const char replacement : {'"', '\\', '}', ']', ',', ':', '1', 'e', '\x01', '\x80', '\xff'}) {
            // A fresh copy is made for each replacement, so the text differs from the sample in at
            // most one byte.
            std::string changed = sample;
            changed[at] = replacement;
            (void)expect_as_the_full_parser(changed);
        }
}

TEST(JsonToolkit, ADocumentReadInPiecesIsTheDocumentParsed) {
    // Puts the pieces back together as one object.
    class Reassembler final : public platform::json::PiecewiseReader {
    public:
        Node whole;
        // The pieces do not include the outer object itself, so its kind is set up front. Without
        // this the comparison would stop at the kind of the root.
        Reassembler() { whole.kind = Node::Kind::object; }
        // Saying yes asks for the entries of that member one by one through entry(). Other members
        // arrive whole through member().
        bool split(std::string_view name) const override { return name == "split"; }
        void member(std::string name, Node value) override {
            // A split member that is an object is announced empty, and its entries follow. If its
            // value is something else, such as an array, it arrives complete.
            EXPECT_TRUE(name != "split" || !value.is_object() || value.members.empty());
            whole.members.emplace_back(std::move(name), std::move(value));
        }
        void entry(std::string_view outer, std::string name, Node value) override {
            EXPECT_EQ(outer, "split");
            // The search runs from the back because `split` may occur twice in one document. An
            // entry belongs to the occurrence announced last, and a search from the front would
            // put it into the first.
            for (auto it = whole.members.rbegin(); it != whole.members.rend(); ++it)
                if (it->first == outer) {
                    it->second.members.emplace_back(std::move(name), std::move(value));
                    return;
                }
            ADD_FAILURE() << "an entry before its member";
        }
    };
    struct Case {
        std::string text;
        bool read;
    };
    // Splitting applies to members of the outermost object. In the second case the inner `split`
    // under `z` arrives as part of z and keeps its end, and the third hands over an array whole.
    // The refused cases include an outermost array and text after the document.
    const Case cases[] = {
        {R"({"a":1,"split":{"x":{"deep":[1,{"y":null}]},"y":"\u00e9"},"b":[true],"split":{}})", true},
        {R"( { "split" : { "x" : 1 } , "z" : { "split" : { } } } )", true},
        {R"({"split":[1,2],"other":{"x":1}})", true},  // not an object: given whole
        {R"({})", true},
        {R"({"split":{"x":1,"x":2}})", true},  // repeats are the reader's to judge
        {R"([1])", false},
        {R"({"split":{"x":1,}})", false},
        {R"({"split":{"x":1}} x)", false},
        {R"({"split":{"x":1e400}})", false},
        {"\xef\xbb\xbf{}", false},
    };
    for (const auto& c : cases) {
        Reassembler reader;
        ASSERT_EQ(platform::json::read_in_pieces(c.text, reader), c.read) << c.text;
        // After a refusal the pieces collected so far are not looked at, since they need not form
        // a document.
        if (!c.read) continue;
        auto parsed = platform::json::parse(c.text);
        ASSERT_TRUE(parsed) << c.text;
        // A split member's own end is not kept; every other value's is.
        for (std::size_t i = 0; i < parsed->members.size(); ++i)
            if (parsed->members[i].first == "split" && parsed->members[i].second.is_object())
                parsed->members[i].second.end = platform::json::no_position;
        // The reassembled root has no end of its own, so the end of the parsed root is overwritten
        // to keep it out of the comparison.
        parsed->end = reader.whole.end;
        EXPECT_EQ(difference(reader.whole, *parsed), "") << c.text;
    }
}

TEST(JsonToolkit, ReaderRefusalTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The columns count from 1 and name the last byte read when the refusal arises. A wrong value
    // is reported at its own last byte: in `{"model":5` the 5 is byte 10. A missing member is
    // noticed at the closing brace, byte 32 of the first text. A repeated member is reported after
    // its second value, at column 43.
    const Case cases[] = {
        {R"({"language":null,"enabled":true})", "missing field `model` at line 1 column 32"},
        {"{\n\"model\":\"m\"\n}", "missing field `enabled` at line 3 column 1"},
        {R"({"model":"m","enabled":true,"enabled":false})", "duplicate field `enabled` at line 1 column 43"},
        {R"({"model":5,"enabled":true})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"model":null,"enabled":true})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"model":"m","enabled":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 29"},
        {R"({"model":"m","enabled":true,"mode":"Cloud"})",
         "unknown variant `Cloud`, expected `local` or `cloud` at line 1 column 42"},
        {R"({"model":"m","enabled":true,"mode":{"cloud":1}})", "invalid type: integer `1`, expected null at line 1 column 45"},
        {R"({"model":"m","enabled":true,"mode":{"cloud":null,"local":null}})",
         "invalid value: map, expected map with a single key at line 1 column 62"},
        {R"({"model":"m","enabled":true,"mode":3})", "invalid type: integer `3`, expected enum Mode at line 1 column 36"},
        {R"({"model":"m","enabled":true,"gain":"2"})", "invalid type: string \"2\", expected f32 at line 1 column 38"},
        {R"({"model":"m","enabled":true,"gain":1e300})", "invalid value: floating point `1.0e+300`, expected f32 at line 1 column 40"},
        {R"("text")", "invalid type: string \"text\", expected struct Section at line 1 column 6"},
        {R"(["m",null])", "invalid length 2, expected struct Section with 7 elements at line 1 column 10"},
        {R"(["m",null,true,"local",1,null,null,8])", "invalid length 8, expected struct Section with 7 elements at line 1 column 37"},
    };
    for (const auto& c : cases) {
        auto read = from_text<Section>(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(JsonToolkit, ReaderDefaultsOptionalsEnumFormsAndPositionalArray) {
    // An unknown member is skipped whatever its value, and repeating it is no error. The duplicate
    // check concerns the members that the schema lists.
    auto minimal = from_text<Section>(R"({"model":"m","enabled":true,"extra":{"x":[1,2]},"extra":3})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->mode, Mode::local);
    EXPECT_EQ(minimal->gain, 1.0F);
    EXPECT_FALSE(minimal->language);
    // The in-class value "default note" has been cleared: a missing omittable member reads as
    // empty.
    EXPECT_FALSE(minimal->note);
    // The text shows the difference between the wrappers: the empty language and position are
    // written as null, while the empty note is left out.
    EXPECT_EQ(to_text(*minimal), R"({"model":"m","language":null,"enabled":true,"mode":"local","gain":1.0,"position":null})");

    // An enumeration may also be written as an object with one member whose value is null. The
    // members stand in another order than in the schema, and the integer 2 is accepted for a
    // float.
    auto object_enum = from_text<Section>(R"({"mode":{"cloud":null},"gain":2,"enabled":false,"model":"x","note":"n"})");
    ASSERT_TRUE(object_enum) << object_enum.error();
    EXPECT_EQ(object_enum->mode, Mode::cloud);
    EXPECT_EQ(object_enum->gain, 2.0F);
    EXPECT_EQ(object_enum->note, "n");

    // Seven elements fill the seven entries in schema order. The position is given as an array as
    // well, so the array form works at both levels.
    auto positional = from_text<Section>(R"(["m","de",true,"cloud",0.5,[1,2,null,null],null])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->language, "de");
    ASSERT_TRUE(positional->position);
    EXPECT_EQ(positional->position->center_y, 2);

    // Defaulted members may be left off the end of the array.
    auto short_array = from_text<Position>("[1,2,null]");
    // The array has three elements for four entries. saved_at_ms is nullable, not defaulted, and
    // an array has to spell it out as null.
    EXPECT_FALSE(short_array);
}

TEST(JsonToolkit, MissingSectionsTakeTheirDefaultsWhole) {
    auto read = from_text<Document>(R"({"main":{"model":"m","enabled":false}})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->spare.model, "spare");
    EXPECT_EQ(read->spare.mode, Mode::cloud);
    EXPECT_EQ(platform::json::text_of(read->spare.mode), "cloud");

    // Once the section is present, its own schema applies. The missing `enabled` is not filled
    // from the default in Document, which has it set to true. Column 59 is the closing brace of
    // the inner object; the outer one stands at 60.
    auto partial = from_text<Document>(R"({"main":{"model":"m","enabled":false},"spare":{"model":"x"}})");
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error(), "missing field `enabled` at line 1 column 59");

    // A null is a value of the wrong type, not a missing member, so it does not bring in the
    // default.
    auto null_section = from_text<Document>(R"({"main":{"model":"m","enabled":false},"spare":null})");
    ASSERT_FALSE(null_section);
    EXPECT_EQ(null_section.error(), "invalid type: null, expected struct Section at line 1 column 50");

    // The reader complains about `main` after the whole object has been read, at the outer brace
    // in column 38.
    auto missing = from_text<Document>(R"({"spare":{"model":"x","enabled":true}})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `main` at line 1 column 38");
}

TEST(JsonToolkit, LenientMemberReadsDefectsAsAbsent) {
    // Each text is well-formed but does not fit Position: 10.0 is not an integer, 2147483648 is
    // one above the int32 maximum, center_x is missing, the value is a string or a number, the
    // array has ten elements instead of four, or an unsigned member is negative.
    const char* cases[] = {
        R"({"center_x":10.0,"center_y":1})",
        R"({"center_x":2147483648,"center_y":1})",
        R"({"center_y":1})",
        R"("somewhere")",
        "17",
        "[1,2,3,4,5,6,7,8,9,10]",
        R"({"center_x":1,"center_y":2,"saved_at_ms":-1})",
    };
    for (const char* position : cases) {
        std::string text = std::string(R"({"model":"m","enabled":true,"position":)") + position + "}";
        auto read = from_text<Section>(text);
        ASSERT_TRUE(read) << text << ": " << read.error();
        // The whole position is dropped, not just the member at fault. In the last case both
        // centre values are good, yet nothing of them remains.
        EXPECT_FALSE(read->position) << text;
    }
    // Leniency covers values that do not fit, not broken JSON: a text that ends early is refused
    // as a whole.
    auto unterminated = from_text<Section>(R"({"model":"m","enabled":true,"position":{"center_x":1)");
    EXPECT_FALSE(unterminated);

    auto good = from_text<Section>(R"({"model":"m","enabled":true,"position":{"center_x":-5,"center_y":7,"saved_at_ms":18446744073709551615}})");
    ASSERT_TRUE(good) << good.error();
    ASSERT_TRUE(good->position);
    EXPECT_EQ(good->position->center_x, -5);
    EXPECT_EQ(good->position->saved_at_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonToolkit, IntegerRanges) {
    struct Case {
        const char* text;
        const char* error;  // empty: reads
    };
    // 4294967295 is the largest u32 and 4294967296 the first value refused. What counts for a
    // number is how it is written: 4.0 and 1e2 are whole but are floating point in JSON, so they
    // are refused for their type rather than their range. The refusal prints the value, not the
    // source text, so 1e2 appears as 100.0.
    const Case cases[] = {
        {R"({"id":"a","revision":4294967295,"data":null})", ""},
        {R"({"id":"a","revision":4294967296,"data":null})", "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
        {R"({"id":"a","revision":-1,"data":null})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        {R"({"id":"a","revision":1.5,"data":null})", "invalid type: floating point `1.5`, expected u32 at line 1 column 24"},
        {R"({"id":"a","revision":4.0,"data":null})", "invalid type: floating point `4.0`, expected u32 at line 1 column 24"},
        {R"({"id":"a","revision":1e2,"data":null})", "invalid type: floating point `100.0`, expected u32 at line 1 column 24"},
        {R"({"id":"a","revision":1,"data":null,"more":1})",
         "unknown field `more`, expected one of `id`, `revision`, `data` at line 1 column 43"},
        {R"({"id":"a","revision":1})", "missing field `data` at line 1 column 23"},
    };
    for (const auto& c : cases) {
        auto read = from_text<Entity>(c.text);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(read) << c.text << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

TEST(JsonToolkit, AnyJsonValueIsKeptAsWritten) {
    // The text has no spaces and its members stand in schema order, so it can be compared
    // directly. Inside `data` the order z, a, m would become a, m, z if the value were sorted on
    // the way.
    const std::string text = R"({"id":"e","revision":3,"data":{"z":1,"a":[true,null,-2,2.5,"s"],"m":{}}})";
    auto read = from_text<Entity>(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(to_text(*read), text);
}

TEST(JsonToolkit, FloatAndIntegerFormatting) {
    struct FloatCase {
        float value;
        const char* text;
    };
    // A float is written with the digits that identify it as a float. Widened to double first,
    // 0.1F would come out as 0.10000000149011612. Whole numbers keep a ".0", so they stay floating
    // point when read again, and NaN and infinity become null because JSON has no form for them.
    const FloatCase floats[] = {
        {1.0F, "1.0"}, {0.1F, "0.1"}, {2.5F, "2.5"}, {12.0F, "12.0"}, {-0.0F, "-0.0"},
        {1e20F, "1.0e+20"}, {16777216.0F, "16777216.0"}, {3.4028235e38F, "3.4028235e+38"},
        {std::numeric_limits<float>::quiet_NaN(), "null"}, {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : floats) {
        platform::json::Writer out;
        out.float32(c.value);
        EXPECT_EQ(out.text(), c.text);
        if (std::isfinite(c.value)) {
            auto back = from_text<float>(out.text());
            ASSERT_TRUE(back);
            // -0.0 and 0.0 compare equal here, so the sign of zero is checked by the text above
            // and not by this line.
            EXPECT_EQ(*back, c.value);
        }
    }
    struct DoubleCase {
        double value;
        const char* text;
    };
    const DoubleCase doubles[] = {{1.0, "1.0"}, {0.1, "0.1"}, {1.25, "1.25"}, {1e300, "1.0e+300"},
                                  {std::nan(""), "null"}};
    for (const auto& c : doubles) {
        platform::json::Writer out;
        out.float64(c.value);
        EXPECT_EQ(out.text(), c.text);
    }
    // The extremes of the 64-bit types have to survive unchanged. On a path through double they
    // would be rounded, since a double holds every integer exactly only up to 2^53.
    EXPECT_EQ(to_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(to_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(*from_text<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(*from_text<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(from_text<std::uint64_t>("18446744073709551616"));
}

TEST(JsonToolkit, StringEscapes) {
    const std::string value = std::string("q\"b\\ /\b\f\n\r\t") + '\x01' + '\x1f' + '\x7f' + "\xc3\xa9";
    const std::string expected = std::string(R"("q\"b\\ /\b\f\n\r\t\u0001\u001f)") + '\x7f' + "\xc3\xa9\"";
    EXPECT_EQ(to_text(value), expected);
    EXPECT_EQ(*from_text<std::string>(expected), value);
}

TEST(JsonToolkit, StringsThatAreNotUtf8StillWriteReadableText) {
    struct Case {
        std::string value;
        std::string written;
    };
    // These three bytes are U+FFFD, the Unicode replacement character, in UTF-8.
    const std::string replacement = "\xef\xbf\xbd";
    // In these cases one replacement stands for each bad byte, not for each bad sequence: the
    // overlong \xc0\xaf gives two, the encoded surrogate \xed\xa0\x80 three, and the value above
    // U+10FFFF four. Well-formed sequences of two, three and four bytes pass unchanged. The first
    // literal is split because \xffb would be read as one escape.
    const Case cases[] = {
        {"a\xff" "b", "\"a" + replacement + "b\""},
        {"end\xc3", "\"end" + replacement + "\""},
        {"\xc0\xaf", "\"" + replacement + replacement + "\""},
        {"\xed\xa0\x80", "\"" + replacement + replacement + replacement + "\""},
        {"\xf4\x90\x80\x80", "\"" + replacement + replacement + replacement + replacement + "\""},
        {"\xf0\x9f\x98\x80 \xe2\x82\xac \xc3\xa9", "\"\xf0\x9f\x98\x80 \xe2\x82\xac \xc3\xa9\""},
    };
    for (const auto& c : cases) {
        std::string text = to_text(c.value);
        EXPECT_EQ(text, c.written);
        // The stray bytes cannot be recovered, so the text is not compared with the original
        // value. It merely has to be readable again.
        EXPECT_TRUE(from_text<std::string>(text)) << text;
    }
}

TEST(JsonToolkit, PrettyLayout) {
    // The last value is the empty note, which is missing from the expected text, whereas the empty
    // language shows as null.
    Section section{"m", std::nullopt, true, Mode::cloud, 1.5F, Position{1, -2, 1.0, std::nullopt}, std::nullopt};
    EXPECT_EQ(platform::json::to_pretty_text(section),
              "{\n"
              "  \"model\": \"m\",\n"
              "  \"language\": null,\n"
              "  \"enabled\": true,\n"
              "  \"mode\": \"cloud\",\n"
              "  \"gain\": 1.5,\n"
              "  \"position\": {\n"
              "    \"center_x\": 1,\n"
              "    \"center_y\": -2,\n"
              "    \"scale_factor\": 1.0,\n"
              "    \"saved_at_ms\": null\n"
              "  }\n"
              "}");
    // The writer is driven by hand here. Inside an object key() comes before its value, and each
    // begin has its matching end. Empty containers stay on one line instead of opening an indented
    // block.
    platform::json::Writer out(platform::json::Layout::pretty);
    out.begin_object();
    out.key("a");
    out.begin_array();
    out.end_array();
    out.key("b");
    out.begin_object();
    out.end_object();
    out.end_object();
    EXPECT_EQ(out.text(), "{\n  \"a\": [],\n  \"b\": {}\n}");
}

TEST(JsonToolkit, PageCountersSaturate) {
    struct Case {
        std::uint64_t value;
        const char* page;
    };
    // 9007199254740991 is 2^53-1, the largest integer up to which JavaScript numbers are exact.
    // The cases step over that edge: one below, the limit itself, one above and the largest
    // counter, where the last two both give the limit.
    const Case cases[] = {
        {0, "0"},
        {9007199254740990ULL, "9007199254740990"},
        {9007199254740991ULL, "9007199254740991"},
        {9007199254740992ULL, "9007199254740991"},
        {std::numeric_limits<std::uint64_t>::max(), "9007199254740991"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::json::ipc_body(c.value), c.page);
        // Plain text keeps the full value. Saturation belongs to the form meant for the page.
        EXPECT_EQ(to_text(c.value), std::to_string(c.value));
        EXPECT_EQ(platform::json::saturate_page_counter(c.value), std::stoull(c.page));
    }
}

TEST(JsonToolkit, GenericValuesSortMembersAndKeepTheLastRepeat) {
    Section section{"m", "en", false, Mode::local, 1.0F, std::nullopt, std::nullopt};
    // nlohmann::json keeps members sorted by name, so `enabled` comes first here although the
    // schema starts with `model`.
    EXPECT_EQ(platform::json::to_value(section).dump(),
              R"({"enabled":false,"gain":1.0,"language":"en","mode":"local","model":"m","position":null})");
    // The library keeps the last of two equal names, so the reader sees a single `enabled` with
    // the value false. The same text given to from_text would be refused as a duplicate.
    auto generic = nlohmann::json::parse(R"({"model":"a","enabled":true,"enabled":false})");
    auto read = platform::json::from_value<Section>(generic);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->enabled);
    auto refused = platform::json::from_value<Section>(nlohmann::json::parse(R"({"model":1})"));
    ASSERT_FALSE(refused);
    // A generic value no longer knows where it stood in a text, so the refusal carries no line and
    // column. The wrong type of `model` is reported although `enabled` is missing as well.
    EXPECT_EQ(refused.error(), "invalid type: integer `1`, expected a string");
}

// The kind of every node, which text cannot show: "5" dumps the same from a
// signed and from an unsigned number.
template <class Generic>
std::string kinds(const Generic& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        std::string out = "{";
        // Members are listed in iteration order, so for an ordered value the result also depends
        // on the order of its members.
        for (auto it = value.begin(); it != value.end(); ++it) {
            out += it.key() + ":" + kinds(it.value()) + ",";
        }
        return out + "}";
    }
    case nlohmann::json::value_t::array: {
        std::string out = "[";
        for (const auto& item : value) {
            out += kinds(item) + ",";
        }
        return out + "]";
    }
    case nlohmann::json::value_t::number_unsigned:
        return "u";
    case nlohmann::json::value_t::number_integer:
        return "i";
    case nlohmann::json::value_t::number_float:
        // The sign is read from the sign bit, since -0.0 < 0 is false and a comparison would miss
        // a negative zero.
        return std::signbit(value.template get<double>()) ? "-f" : "f";
    default:
        return value.type_name();
    }
}

TEST(JsonToolkit, GenericValuesAreWhatTheWrittenTextParsesTo) {
    using Json = nlohmann::json;
    using Ordered = nlohmann::ordered_json;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The first sample gathers upper and lower limits, stray bytes, a negative zero and a NaN. The
    // gain 0.1F shows whether a value is built from the written digits: the text "0.1" parses to
    // the double 0.1, while widening the float would give 0.10000000149011612.
    Edges extremes{"\x01 q\"\xff\xc3 \xc3\xa9",
                   std::numeric_limits<std::uint64_t>::max(),
                   std::numeric_limits<std::int64_t>::min(),
                   std::numeric_limits<std::int32_t>::max(),
                   0.1F,
                   -0.0,
                   std::optional<std::uint64_t>{(std::uint64_t{1} << 53) + 1},
                   {std::nullopt, nan, 1e300, -2.5},
                   Ordered::parse(R"({"z":18446744073709551615,"a":[-1,1,1.5e-7],"m":{}})"),
                   Position{-3, 4, 1.0, std::numeric_limits<std::uint64_t>::max()},
                   Target{Cloud{std::nullopt}}};
    // The offset is a signed member holding 7. A parser turns "7" into an unsigned number, so the
    // value built directly has to be unsigned too, and -7 has to be signed.
    Edges absent{"", 0, 7, -7, inf, nan, std::optional<std::optional<std::uint64_t>>{std::nullopt}, {}, nullptr,
                 std::nullopt, Target{Local{"m"}}};
    Edges empty_nested = absent;
    empty_nested.nested = std::nullopt;
    empty_nested.gain = 3.4028235e38F;
    empty_nested.data = Ordered::array();
    // The stray byte sits in a member name inside raw JSON. Names need the same replacement as
    // string values, or the built value would differ from the parsed text.
    Edges stray_name = absent;
    stray_name.data = Ordered::object({{"\xff", nullptr}});

    struct Case {
        const char* name;
        std::string text;
        std::string page;
        Json value;
        Json page_value;
        Ordered ordered;
    };
    // The lambda is generic, so one call fits samples of different types. It produces all five
    // forms from the same sample, which makes them comparable afterwards.
    auto make = [](const char* name, const auto& sample) {
        return Case{name,
                    to_text(sample),
                    platform::json::ipc_body(sample),
                    platform::json::to_value(sample),
                    platform::json::to_page_value(sample),
                    platform::json::to_ordered_value(sample)};
    };
    // The checks after the loop address the first three cases by index, so new cases belong at the
    // end.
    const Case cases[] = {
        make("extremes", extremes),
        make("absent", absent),
        make("empty nested", empty_nested),
        make("list", std::vector<Edges>{absent, extremes}),
        make("document", Document{Section{"m", "en", true, Mode::cloud, 0.5F, Position{1, 2, std::nullopt, 9},
                                          std::nullopt},
                                  Section{}}),
        make("counter", std::numeric_limits<std::uint64_t>::max()),
        make("negative", std::numeric_limits<std::int64_t>::min()),
        make("not finite", std::optional<float>(inf)),
        make("stray bytes", std::string("\x80" "a\xed\xa0\x80")),
        make("stray bytes in a member name", stray_name),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing the written text gives the reference. The value built directly has to equal it
        // in content, through dump(), and in number types, through kinds().
        const Json parsed = Json::parse(c.text);
        const Json page = Json::parse(c.page);
        const Ordered ordered = Ordered::parse(c.text);
        EXPECT_EQ(c.value.dump(), parsed.dump());
        EXPECT_EQ(kinds(c.value), kinds(parsed));
        EXPECT_EQ(c.page_value.dump(), page.dump());
        EXPECT_EQ(kinds(c.page_value), kinds(page));
        EXPECT_EQ(c.ordered.dump(), ordered.dump());
        EXPECT_EQ(kinds(c.ordered), kinds(ordered));
    }
    // What the page receives: counters stop at 2^53-1, members in name order.
    EXPECT_EQ(cases[0].page_value["counter"], platform::json::max_page_counter);
    EXPECT_EQ(cases[0].value["counter"], std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(cases[0].page_value["nested"], platform::json::max_page_counter);
    // Raw JSON is not saturated, so the counter inside `data` keeps its full value even in the
    // page form.
    EXPECT_EQ(cases[0].page_value["data"]["z"], std::numeric_limits<std::uint64_t>::max());
    // The gain of this sample is infinite, which becomes null in a value just as it does in text.
    EXPECT_TRUE(cases[1].value["gain"].is_null());
    EXPECT_TRUE(cases[1].value["nested"].is_null());
    // The empty omittable position is left out altogether and does not appear as null.
    EXPECT_FALSE(cases[2].value.contains("position"));
    // The ordered value follows the schema, which starts with `text`; the sorted one starts with
    // `counter`, the first name in the alphabet.
    EXPECT_EQ(cases[0].ordered.begin().key(), "text");
    EXPECT_EQ(cases[0].value.begin().key(), "counter");
}

TEST(JsonToolkit, InternallyTaggedChoice) {
    struct Case {
        const char* text;
        const char* result;  // written back, or the refusal
    };
    // The tag may stand anywhere in an object, and in an array it is the first element. The
    // lengths in the refusals count what follows the tag: `["cloud"]` has length 0 and
    // `["local","a","b"]` has length 2. An empty array therefore lacks the tag itself, and tag
    // names are matched with their case.
    const Case cases[] = {
        {R"({"modelId":"p3","kind":"local","x":1})", R"({"kind":"local","modelId":"p3"})"},
        {R"({"kind":"cloud"})", R"({"kind":"cloud","language":null})"},
        {R"(["cloud","de"])", R"({"kind":"cloud","language":"de"})"},
        {R"({"kind":"local"})", "missing field `modelId` at line 1 column 16"},
        {R"({"modelId":"p3"})", "missing field `kind` at line 1 column 16"},
        {R"({"kind":"Local","modelId":"p3"})", "unknown variant `Local`, expected `local` or `cloud` at line 1 column 15"},
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"kind":"local","kind":"local","modelId":"a"})", "duplicate field `kind` at line 1 column 30"},
        {R"([])", "missing field `kind` at line 1 column 2"},
        {R"(["cloud"])", "invalid length 0, expected struct variant Target::Cloud with 1 element at line 1 column 9"},
        {R"(["local","a","b"])", "invalid length 2, expected struct variant Target::Local with 1 element at line 1 column 17"},
        {R"({"kind":"cloud","language":5})", "invalid type: integer `5`, expected a string at line 1 column 28"},
        {"null", "invalid type: null, expected internally tagged enum Target at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto read = from_text<Target>(c.text);
        // Reading and refusing both end in one string, so a single table can hold either outcome.
        // A refusal where a value was expected shows its text in the failure.
        std::string result = read ? to_text(*read) : read.error();
        EXPECT_EQ(result, c.result) << c.text;
    }
}

}  // namespace
