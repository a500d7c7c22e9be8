#pragma once
// Declarative JSON forms for plain records.
//
// A record describes its JSON form once, next to its definition, as a table
// of members, and gets a strict reader and a writer from it:
//
//   inline auto json_schema(platform::json::Tag<VocabularyScope>) {
//       using namespace platform::json;
//       return record<VocabularyScope>("VocabularyScope",
//           nullable("language", &VocabularyScope::language),
//           nullable("profileId", &VocabularyScope::profile_id));
//   }
//
// Member kinds (reading / writing):
//   field      required; null only where the value type takes it / always
//   nullable   missing or null reads as absent / written null when absent
//   omittable  missing or null reads as absent / left out when absent
//   defaulted  missing takes the given value / always
//   lenient    missing, null or unreadable reads as absent / null when absent
//
// Readers take an object with members in any order (names exact; a listed
// member given twice refused; unlisted members skipped, or refused by a
// strict_record) or the positional array of all member values in table order
// (defaulted members may be left off the end). Enumerations read their text
// or an object whose only member is named after the text and holds null.
//
// Entry points (bottom of this file): from_text<T> (refusals carry line and
// column), from_value<T> (generic values, as command arguments arrive),
// read<T> (a node already parsed), to_text (compact), to_pretty_text,
// ipc_body (compact, counters saturated for the page), to_value (generic,
// members sorted by name), to_page_value (generic, as ipc_body),
// to_ordered_value (generic, written order) and
// text_of (an enumeration's text). A type with a form of its own specialises
// Codec<T> with read(const Node&) and write(Writer&, const T&).

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/document.h"
#include "platform/json/errors.h"
#include "platform/json/writer.h"

namespace platform::json {

template <class T>
struct Tag {};

template <class T>
concept HasSchema = requires { json_schema(Tag<T>{}); };

template <class T>
struct Codec;

template <class T>
concept Readable = requires(const Node& node) { Codec<T>::read(node); };

// ---------------------------------------------------------------------------
// Value codecs

template <>
struct Codec<std::string> {
    static std::string read(const Node& node) {
        if (!node.is_string()) {
            fail_invalid_type(node, "a string");
        }
        return node.text;
    }
    static void write(Writer& out, const std::string& value) { out.string(value); }
};

template <>
struct Codec<bool> {
    static bool read(const Node& node) {
        if (node.kind != Node::Kind::boolean) {
            fail_invalid_type(node, "a boolean");
        }
        return node.boolean;
    }
    static void write(Writer& out, bool value) { out.boolean(value); }
};

template <class U>
    requires(std::is_integral_v<U> && !std::is_same_v<U, bool> && !std::is_same_v<U, char>)
struct Codec<U> {
    static constexpr std::string_view name() {
        if constexpr (std::is_unsigned_v<U>) {
            return sizeof(U) == 8 ? "u64" : sizeof(U) == 4 ? "u32" : sizeof(U) == 2 ? "u16" : "u8";
        } else {
            return sizeof(U) == 8 ? "i64" : sizeof(U) == 4 ? "i32" : sizeof(U) == 2 ? "i16" : "i8";
        }
    }
    // Only whole JSON numbers written without fraction or exponent, within
    // the type's range.
    static U read(const Node& node) {
        if (node.kind == Node::Kind::unsigned_integer) {
            if (node.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<U>::max())) {
                fail_invalid_value(node, name());
            }
            return static_cast<U>(node.unsigned_value);
        }
        if (node.kind == Node::Kind::negative_integer) {
            if constexpr (std::is_unsigned_v<U>) {
                fail_invalid_value(node, name());
            } else {
                if (node.negative_value < static_cast<std::int64_t>(std::numeric_limits<U>::min())) {
                    fail_invalid_value(node, name());
                }
                return static_cast<U>(node.negative_value);
            }
        }
        fail_invalid_type(node, name());
    }
    static void write(Writer& out, U value) {
        if constexpr (std::is_unsigned_v<U>) {
            out.unsigned_integer(value);
        } else {
            out.signed_integer(value);
        }
    }
};

inline double read_number(const Node& node, std::string_view expected) {
    switch (node.kind) {
    case Node::Kind::unsigned_integer:
        return static_cast<double>(node.unsigned_value);
    case Node::Kind::negative_integer:
        return static_cast<double>(node.negative_value);
    case Node::Kind::floating:
        return node.float_value;
    default:
        fail_invalid_type(node, expected);
    }
}

template <>
struct Codec<double> {
    static double read(const Node& node) { return read_number(node, "f64"); }
    static void write(Writer& out, double value) { out.float64(value); }
};

template <>
struct Codec<float> {
    // A number beyond the 32-bit range is refused rather than read as an
    // infinity that the writer could only write as null.
    static float read(const Node& node) {
        auto value = static_cast<float>(read_number(node, "f32"));
        if (std::isinf(value)) {
            fail_invalid_value(node, "f32");
        }
        return value;
    }
    static void write(Writer& out, float value) { out.float32(value); }
};

template <class T>
struct Codec<std::optional<T>> {
    static std::optional<T> read(const Node& node) {
        if (node.is_null()) {
            return std::nullopt;
        }
        return Codec<T>::read(node);
    }
    static void write(Writer& out, const std::optional<T>& value) {
        if (value) {
            Codec<T>::write(out, *value);
        } else {
            out.null();
        }
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::vector<T> read(const Node& node) {
        if (!node.is_array()) {
            fail_invalid_type(node, "a sequence");
        }
        std::vector<T> out;
        out.reserve(node.items.size());
        for (const Node& item : node.items) {
            out.push_back(Codec<T>::read(item));
        }
        return out;
    }
    static void write(Writer& out, const std::vector<T>& values) {
        out.begin_array();
        for (const T& value : values) {
            Codec<T>::write(out, value);
        }
        out.end_array();
    }
};

// Any JSON value, kept with its members in the order they came.
template <>
struct Codec<nlohmann::ordered_json> {
    static nlohmann::ordered_json read(const Node& node) { return to_ordered_generic(node); }
    static void write(Writer& out, const nlohmann::ordered_json& value) { out.generic(value); }
};

template <HasSchema T>
struct Codec<T> {
    static T read(const Node& node) { return json_schema(Tag<T>{}).read(node); }
    static void write(Writer& out, const T& value) { json_schema(Tag<T>{}).write(out, value); }
};

// ---------------------------------------------------------------------------
// Records

enum class Presence { required, nullable, omittable, defaulted, lenient };

template <class T, class M, Presence P>
struct Member {
    using record_type = T;
    using value_type = M;
    static constexpr Presence presence = P;
    std::string_view key;
    M T::*member;
    M fallback{};
};

template <class T, class M>
constexpr Member<T, M, Presence::required> field(std::string_view key, M T::*member) {
    return {key, member};
}
template <class T, class M>
constexpr Member<T, std::optional<M>, Presence::nullable> nullable(std::string_view key, std::optional<M> T::*member) {
    return {key, member};
}
template <class T, class M>
constexpr Member<T, std::optional<M>, Presence::omittable> omittable(std::string_view key,
                                                                     std::optional<M> T::*member) {
    return {key, member};
}
template <class T, class M>
Member<T, M, Presence::defaulted> defaulted(std::string_view key, M T::*member, M fallback) {
    return {key, member, std::move(fallback)};
}
template <class T, class M>
constexpr Member<T, std::optional<M>, Presence::lenient> lenient(std::string_view key, std::optional<M> T::*member) {
    return {key, member};
}

enum class UnknownMembers { skip, refuse };

template <class T, class... Members>
class RecordSchema {
public:
    static constexpr std::size_t size = sizeof...(Members);

    RecordSchema(std::string_view kind, std::string_view name, UnknownMembers unknown, Members... members)
        : kind_(kind), name_(name), unknown_(unknown), members_(std::move(members)...) {}

    // "struct VocabularyTerm", "struct variant VocabularyMutation::SaveWord".
    std::string expecting() const { return std::string(kind_) + " " + std::string(name_); }
    // "struct VocabularyTerm with 9 elements".
    std::string length_text() const {
        return expecting() + " with " + std::to_string(size) + (size == 1 ? " element" : " elements");
    }

    T read(const Node& node) const {
        if (node.is_object()) {
            return read_object(node);
        }
        if (node.is_array()) {
            return read_array(node);
        }
        fail_invalid_type(node, expecting());
    }

    void write(Writer& out, const T& value) const {
        out.begin_object();
        write_members(out, value);
        out.end_object();
    }

    void write_members(Writer& out, const T& value) const {
        std::apply([&](const auto&... member) { (write_member(out, member, value), ...); }, members_);
    }

    T read_object(const Node& node) const {
        T out{};
        std::array<bool, size> seen{};
        for (const auto& [key, value] : node.members) {
            bool matched = match_member(key, value, out, seen, std::index_sequence_for<Members...>{});
            if (!matched && unknown_ == UnknownMembers::refuse) {
                auto names = keys();
                fail_unknown_field(key, names, value);
            }
        }
        finish(node, out, seen, std::index_sequence_for<Members...>{});
        return out;
    }

    // The length is checked first, so an array with a missing or an extra
    // element is refused for its length, not for a value shifted into the
    // wrong position.
    T read_array(const Node& node) const {
        if (node.items.size() > size || node.items.size() < minimum_length()) {
            fail_invalid_length(node.items.size(), length_text(), node);
        }
        T out{};
        read_positions(node, out, std::index_sequence_for<Members...>{});
        return out;
    }

    // Defaulted members at the end of the table may be left off an array.
    std::size_t minimum_length() const {
        std::size_t minimum = 0;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... member) {
                ((++index, minimum = std::remove_cvref_t<decltype(member)>::presence == Presence::defaulted ? minimum : index),
                 ...);
            },
            members_);
        return minimum;
    }

    std::array<std::string_view, size> keys() const {
        return std::apply([](const auto&... member) { return std::array<std::string_view, size>{member.key...}; },
                          members_);
    }

private:
    template <class Mb>
    static void write_member(Writer& out, const Mb& member, const T& value) {
        const auto& held = value.*(member.member);
        if constexpr (Mb::presence == Presence::omittable) {
            if (!held) {
                return;
            }
        }
        out.key(member.key);
        Codec<typename Mb::value_type>::write(out, held);
    }

    template <class Mb>
    static void read_member(const Mb& member, const Node& value, T& out) {
        using M = typename Mb::value_type;
        if constexpr (Mb::presence == Presence::lenient) {
            try {
                out.*(member.member) = Codec<M>::read(value);
            } catch (const ReadFailure&) {
                out.*(member.member) = std::nullopt;
            }
        } else {
            out.*(member.member) = Codec<M>::read(value);
        }
    }

    template <std::size_t... I>
    bool match_member(const std::string& key, const Node& value, T& out, std::array<bool, size>& seen,
                      std::index_sequence<I...>) const {
        bool matched = false;
        auto try_one = [&](const auto& member, std::size_t index) {
            if (matched || member.key != key) {
                return;
            }
            matched = true;
            if (seen[index]) {
                fail_duplicate_field(key, value);
            }
            seen[index] = true;
            read_member(member, value, out);
        };
        (try_one(std::get<I>(members_), I), ...);
        return matched;
    }

    template <std::size_t... I>
    void finish(const Node& node, T& out, const std::array<bool, size>& seen, std::index_sequence<I...>) const {
        auto settle = [&](const auto& member, std::size_t index) {
            using Mb = std::remove_cvref_t<decltype(member)>;
            if (seen[index]) {
                return;
            }
            if constexpr (Mb::presence == Presence::required) {
                fail_missing_field(member.key, node);
            } else if constexpr (Mb::presence == Presence::defaulted) {
                out.*(member.member) = member.fallback;
            } else {
                // Absent even where the record's own default holds a value.
                out.*(member.member) = std::nullopt;
            }
        };
        (settle(std::get<I>(members_), I), ...);
    }

    template <std::size_t... I>
    void read_positions(const Node& node, T& out, std::index_sequence<I...>) const {
        auto take = [&](const auto& member, std::size_t index) {
            using Mb = std::remove_cvref_t<decltype(member)>;
            if (index < node.items.size()) {
                read_member(member, node.items[index], out);
            } else if constexpr (Mb::presence == Presence::defaulted) {
                out.*(member.member) = member.fallback;
            } else {
                fail_invalid_length(node.items.size(), length_text(), node);
            }
        };
        (take(std::get<I>(members_), I), ...);
    }

    std::string_view kind_;
    std::string_view name_;
    UnknownMembers unknown_;
    std::tuple<Members...> members_;
};

template <class T, class... Members>
RecordSchema<T, Members...> record(std::string_view name, Members... members) {
    return RecordSchema<T, Members...>("struct", name, UnknownMembers::skip, std::move(members)...);
}

// A record that refuses members it does not list.
template <class T, class... Members>
RecordSchema<T, Members...> strict_record(std::string_view name, Members... members) {
    return RecordSchema<T, Members...>("struct", name, UnknownMembers::refuse, std::move(members)...);
}

// The members of one variant of an internally tagged choice; `name` is
// "Choice::Variant".
template <class T, class... Members>
RecordSchema<T, Members...> variant_record(std::string_view name, Members... members) {
    return RecordSchema<T, Members...>("struct variant", name, UnknownMembers::skip, std::move(members)...);
}

// ---------------------------------------------------------------------------
// Enumerations written as one JSON string

template <class E, std::size_t N>
class EnumSchema {
public:
    EnumSchema(std::string_view name, const std::pair<E, std::string_view> (&values)[N]) : name_(name) {
        for (std::size_t i = 0; i < N; ++i) {
            values_[i] = values[i];
            texts_[i] = values[i].second;
        }
    }

    E read(const Node& node) const {
        if (node.is_string()) {
            return lookup(node.text, node);
        }
        if (node.is_object()) {
            if (node.members.size() != 1) {
                fail_invalid_value(node, "map with a single key");
            }
            const auto& [key, value] = node.members.front();
            E result = lookup(key, value);
            if (!value.is_null()) {
                fail_invalid_type(value, "null");
            }
            return result;
        }
        fail_invalid_type(node, "enum " + std::string(name_));
    }

    void write(Writer& out, E value) const { out.string(text(value)); }

    std::string_view text(E value) const {
        for (const auto& [candidate, text] : values_) {
            if (candidate == value) {
                return text;
            }
        }
        return {};
    }

    std::optional<E> find(std::string_view text) const {
        for (const auto& [candidate, candidate_text] : values_) {
            if (candidate_text == text) {
                return candidate;
            }
        }
        return std::nullopt;
    }

    const std::array<std::string_view, N>& texts() const { return texts_; }

private:
    E lookup(std::string_view text, const Node& where) const {
        if (auto value = find(text)) {
            return *value;
        }
        fail_unknown_variant(text, texts_, where);
    }

    std::string_view name_;
    std::array<std::pair<E, std::string_view>, N> values_{};
    std::array<std::string_view, N> texts_{};
};

template <class E, std::size_t N>
EnumSchema<E, N> enumeration(std::string_view name, const std::pair<E, std::string_view> (&values)[N]) {
    return EnumSchema<E, N>(name, values);
}

// The written text of an enumeration value.
template <HasSchema E>
    requires std::is_enum_v<E>
std::string_view text_of(E value) {
    return json_schema(Tag<E>{}).text(value);
}

// ---------------------------------------------------------------------------
// Internally tagged choices: {"kind":"tag", ...members of the variant}

template <class T, class Choice, std::size_t N>
class TaggedSchema;

template <class T, class... Alternatives, std::size_t N>
class TaggedSchema<T, std::variant<Alternatives...>, N> {
    static_assert(sizeof...(Alternatives) == N, "one tag per alternative");

public:
    TaggedSchema(std::string_view name, std::string_view tag_key, std::variant<Alternatives...> T::*member,
                 const std::string_view (&tags)[N])
        : name_(name), tag_key_(tag_key), member_(member) {
        for (std::size_t i = 0; i < N; ++i) {
            tags_[i] = tags[i];
        }
    }

    T read(const Node& node) const {
        if (node.is_object()) {
            const Node* tag = nullptr;
            Node rest;
            rest.kind = Node::Kind::object;
            rest.end = node.end;
            for (const auto& [key, value] : node.members) {
                if (key == tag_key_) {
                    if (tag != nullptr) {
                        fail_duplicate_field(tag_key_, value);
                    }
                    tag = &value;
                } else {
                    rest.members.emplace_back(key, value);
                }
            }
            if (tag == nullptr) {
                fail_missing_field(tag_key_, node);
            }
            return read_variant(variant_index(*tag), rest);
        }
        if (node.is_array()) {
            if (node.items.empty()) {
                fail_missing_field(tag_key_, node);
            }
            std::size_t index = variant_index(node.items.front());
            Node rest;
            rest.kind = Node::Kind::array;
            rest.end = node.end;
            rest.items.assign(node.items.begin() + 1, node.items.end());
            return read_variant(index, rest);
        }
        fail_invalid_type(node, "internally tagged enum " + std::string(name_));
    }

    void write(Writer& out, const T& value) const {
        const auto& choice = value.*member_;
        out.begin_object();
        out.key(tag_key_);
        out.string(tags_[choice.index()]);
        std::visit(
            [&](const auto& alternative) {
                using A = std::remove_cvref_t<decltype(alternative)>;
                json_schema(Tag<A>{}).write_members(out, alternative);
            },
            choice);
        out.end_object();
    }

    std::string_view tag_of(const T& value) const { return tags_[(value.*member_).index()]; }

private:
    std::size_t variant_index(const Node& tag) const {
        if (!tag.is_string()) {
            fail_invalid_type(tag, "variant identifier");
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (tags_[i] == tag.text) {
                return i;
            }
        }
        fail_unknown_variant(tag.text, tags_, tag);
    }

    T read_variant(std::size_t index, const Node& rest) const {
        T out{};
        read_alternative(index, rest, out, std::index_sequence_for<Alternatives...>{});
        return out;
    }

    template <std::size_t... I>
    void read_alternative(std::size_t index, const Node& rest, T& out, std::index_sequence<I...>) const {
        auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
            if (index != J) {
                return;
            }
            using A = std::variant_alternative_t<J, std::variant<Alternatives...>>;
            out.*member_ = std::variant<Alternatives...>(std::in_place_index<J>, json_schema(Tag<A>{}).read(rest));
        };
        (one(std::integral_constant<std::size_t, I>{}), ...);
    }

    std::string_view name_;
    std::string_view tag_key_;
    std::variant<Alternatives...> T::*member_;
    std::array<std::string_view, N> tags_{};
};

template <class T, class Choice, std::size_t N>
TaggedSchema<T, Choice, N> tagged(std::string_view name, std::string_view tag_key, Choice T::*member,
                                  const std::string_view (&tags)[N]) {
    return TaggedSchema<T, Choice, N>(name, tag_key, member, tags);
}

// ---------------------------------------------------------------------------
// Entry points

// Reads a value from a node; `source` is the text the node was parsed from
// (for the line and column of a refusal), empty for generic input.
template <Readable T>
std::expected<T, std::string> read(const Node& node, std::string_view source = {}) {
    try {
        return Codec<T>::read(node);
    } catch (const ReadFailure& failure) {
        return std::unexpected(failure.message + (source.empty() ? std::string() : position_suffix(source, failure.offset)));
    }
}

// Reads a value from JSON text. A listed member repeated in the text is refused.
template <Readable T>
std::expected<T, std::string> from_text(std::string_view text) {
    // Unlisted members are skipped with their values, however deep or large.
    auto node = parse(text, Unreadable::keep_in_place);
    if (!node) {
        return std::unexpected(node.error());
    }
    return read<T>(*node, text);
}

// Reads a value from a generic JSON value (a command argument, sync data).
template <Readable T, class Generic>
    requires std::is_same_v<Generic, nlohmann::json> || std::is_same_v<Generic, nlohmann::ordered_json>
std::expected<T, std::string> from_value(const Generic& value) {
    try {
        return read<T>(from_generic(value));
    } catch (const ReadFailure& failure) {
        return std::unexpected(failure.message);
    }
}

template <class T>
void write(Writer& out, const T& value) {
    Codec<T>::write(out, value);
}

// Compact JSON text: the stored, hashed and exchanged form.
template <class T>
std::string to_text(const T& value) {
    Writer out(Layout::compact);
    Codec<T>::write(out, value);
    return out.take();
}

// Pretty-printed JSON text (two-space indent, no final newline).
template <class T>
std::string to_pretty_text(const T& value) {
    Writer out(Layout::pretty);
    Codec<T>::write(out, value);
    return out.take();
}

// Compact JSON text for the page: a reply body or an event payload.
// Unsigned 64-bit values saturate at max_page_counter.
template <class T>
std::string ipc_body(const T& value) {
    Writer out(Layout::compact, Audience::page);
    Codec<T>::write(out, value);
    return out.take();
}

// A generic value with the same members; its objects keep members sorted by
// name, so text written from it lists them in byte order of their names.
template <class T>
nlohmann::json to_value(const T& value) {
    Writer out(Build<nlohmann::json>{});
    Codec<T>::write(out, value);
    return out.take_value<nlohmann::json>();
}

// The generic value of ipc_body's text: a command's answer or an event's
// payload, counters saturated for the page.
template <class T>
nlohmann::json to_page_value(const T& value) {
    Writer out(Build<nlohmann::json>{}, Audience::page);
    Codec<T>::write(out, value);
    return out.take_value<nlohmann::json>();
}

// A generic value that keeps the written member order.
template <class T>
nlohmann::ordered_json to_ordered_value(const T& value) {
    Writer out(Build<nlohmann::ordered_json>{});
    Codec<T>::write(out, value);
    return out.take_value<nlohmann::ordered_json>();
}

}  // namespace platform::json
