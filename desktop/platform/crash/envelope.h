// Envelopes: the service's container of report items. On the wire an
// envelope is a JSON header line, then for each item a JSON item-header line
// ({"type": …, "length": bytes}) and its payload, each followed by "\n".
#pragma once

#include "platform/crash/records.h"

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::crash {

// Items the client carries without modelling them: attachments, session
// aggregates, monitor check-ins, log containers and kinds it does not know.
struct OtherItem {
    std::string type;            // the item header's "type": "attachment", "sessions", "check_in", "log", …
    Json headers = Json::object();  // further item-header members (file name, content type, …)
    std::string payload;
};

using EnvelopeItem = std::variant<Event, Transaction, SessionUpdate, OtherItem>;

// The item header's "type" of an item.
std::string item_type(const EnvelopeItem &item);

class Envelope {
public:
    Envelope() = default;

    // An envelope whose body was never parsed into items.
    static Envelope raw(std::string body);

    // Adds an item; the first event or transaction also names the envelope
    // (its id becomes the header's "event_id").
    void add_item(EnvelopeItem item);

    bool is_raw() const { return raw_.has_value(); }
    const std::string &raw_body() const { return *raw_; }
    const std::vector<EnvelopeItem> &items() const { return items_; }
    Json &header() { return header_; }
    const Json &header() const { return header_; }

    // The wire form. A raw envelope is its body unchanged.
    std::string serialize() const;

private:
    Json header_ = Json::object();
    std::vector<EnvelopeItem> items_;
    std::optional<std::string> raw_;
};

// Reads the wire form back. An item whose payload does not read as its kind's
// record is kept as an OtherItem of that type.
std::expected<Envelope, std::string> parse_envelope(std::string_view wire);

}  // namespace platform::crash
