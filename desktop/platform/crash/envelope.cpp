/*
 * Turns envelopes into their line-based wire text and back. Writing walks the stored items and
 * puts a freshly built header line before each payload, while a raw envelope skips all that and
 * returns its stored body. Reading moves one offset through the text, from the envelope header to
 * item headers and payloads by turns, and passes each item through read_item and add_item. A
 * malformed header line or length fails the whole parse, but an event, transaction or session
 * whose payload does not read is kept as plain bytes.
 */
#include "platform/crash/envelope.h"

#include <utility>

namespace platform::crash {

std::string item_type(const EnvelopeItem &item) {
    struct Visitor {
        std::string operator()(const Event &) const { return "event"; }
        std::string operator()(const Transaction &) const { return "transaction"; }
        std::string operator()(const SessionUpdate &) const { return "session"; }
        std::string operator()(const OtherItem &other) const { return other.type; }
    };
    return std::visit(Visitor{}, item);
}

Envelope Envelope::raw(std::string body) {
    Envelope envelope;
    envelope.raw_ = std::move(body);
    return envelope;
}

void Envelope::add_item(EnvelopeItem item) {
    // An id already in the header is kept, including one set through header(). Sessions and other
    // items leave the header alone. The item is inspected here because it is moved from below.
    if (!header_.contains("event_id")) {
        if (const auto *event = std::get_if<Event>(&item))
            header_["event_id"] = event->event_id;
        else if (const auto *transaction = std::get_if<Transaction>(&item))
            header_["event_id"] = transaction->event_id;
    }
    items_.push_back(std::move(item));
}

std::string Envelope::serialize() const {
    if (raw_) return *raw_;
    std::string wire = header_.dump();
    wire.push_back('\n');
    for (const auto &item : items_) {
        std::string payload;
        Json headers = Json::object();
        if (const auto *other = std::get_if<OtherItem>(&item)) {
            payload = other->payload;
            if (other->headers.is_object()) headers = other->headers;
        } else {
            payload = std::visit(
                [](const auto &record) -> std::string {
                    if constexpr (std::is_same_v<std::decay_t<decltype(record)>, OtherItem>)
                        return record.payload;
                    else
                        return to_json(record).dump();
                },
                item);
        }
        // Set after the carried headers are copied in, so a "type" or "length" among them is
        // overwritten. The length counts payload bytes without the closing newline: "abc" gives 3.
        headers["type"] = item_type(item);
        headers["length"] = payload.size();
        wire += headers.dump();
        wire.push_back('\n');
        wire += payload;
        wire.push_back('\n');
    }
    return wire;
}

namespace {

// One line up to (not including) "\n", or the rest; moves `at` past it.
std::string_view take_line(std::string_view wire, std::size_t &at) {
    // Without a newline `at` lands on wire.size(), which ends the caller's loop. For "ab\ncd" the
    // calls give "ab" with `at` 3, then "cd" with `at` 5.
    const auto end = wire.find('\n', at);
    const auto stop = end == std::string_view::npos ? wire.size() : end;
    std::string_view line = wire.substr(at, stop - at);
    at = end == std::string_view::npos ? wire.size() : end + 1;
    return line;
}

EnvelopeItem read_item(const std::string &type, Json headers, std::string payload) {
    if (type == "event" || type == "transaction" || type == "session") {
        // Bad JSON gives a discarded value instead of an exception; the record reader refuses it
        // as a non-object, and control falls through to OtherItem with the payload bytes
        // untouched.
        Json value = Json::parse(payload, nullptr, false);
        if (type == "event") {
            if (auto event = event_from_json(value)) return std::move(*event);
        } else if (type == "transaction") {
            if (auto transaction = transaction_from_json(value)) return std::move(*transaction);
        } else if (auto session = session_update_from_json(value)) {
            return std::move(*session);
        }
    }
    headers.erase("type");
    headers.erase("length");
    return OtherItem{type, std::move(headers), std::move(payload)};
}

}  // namespace

std::expected<Envelope, std::string> parse_envelope(std::string_view wire) {
    std::size_t at = 0;
    Json header = Json::parse(take_line(wire, at), nullptr, false);
    if (!header.is_object()) return std::unexpected(std::string("envelope header is not a JSON object"));
    Envelope envelope;
    envelope.header() = std::move(header);
    while (at < wire.size()) {
        std::string_view header_line = take_line(wire, at);
        if (header_line.empty()) continue;
        Json item_header = Json::parse(header_line, nullptr, false);
        if (!item_header.is_object() || !item_header.contains("type") || !item_header["type"].is_string())
            return std::unexpected(std::string("item header is not a JSON object with a type"));
        std::string payload;
        if (auto length = item_header.find("length"); length != item_header.end()) {
            if (!length->is_number_unsigned()) return std::unexpected(std::string("item length is not a count"));
            const auto size = length->get<std::size_t>();
            // `at` never passes wire.size(), so this subtraction cannot wrap, whereas `at + size`
            // could for a huge length.
            if (size > wire.size() - at) return std::unexpected(std::string("item is shorter than its length"));
            payload = std::string(wire.substr(at, size));
            at += size;
            // The newline after a counted payload is optional, so the last item may end the text
            // directly.
            if (at < wire.size() && wire[at] == '\n') ++at;
        } else {
            payload = std::string(take_line(wire, at));
        }
        const std::string type = item_header["type"].get<std::string>();
        Json headers = std::move(item_header);
        // Noted before add_item, which would write the item's id into a header that had none.
        const bool named = envelope.header().contains("event_id");
        envelope.add_item(read_item(type, std::move(headers), std::move(payload)));
        if (!named) envelope.header().erase("event_id");  // the wire header says what names it
    }
    return envelope;
}

}  // namespace platform::crash
