#include "platform/clipboard/x11_check.h"

#include "platform/clipboard/x11_connection.h"

#include <xcb/xfixes.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

namespace platform::clipboard {

namespace {

using Clock = std::chrono::steady_clock;

// One property value taken (and so deleted) from the check's window.
struct Chunk {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::string bytes;
    bool whole = true;  // false: longer than was asked for
};

}  // namespace

struct X11ClipboardCheck::State {
    X11Endpoint endpoint;
    xcb_connection_t *connection = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t clipboard = 0, utf8_string = 0, incr = 0, property = 0;
    std::optional<uint8_t> owner_event;  // XFIXES SelectionNotify, when the server offers it
    bool owner_changed = false;

    // The next event before the deadline; null at the deadline (even with
    // events still queued: a stream of them cannot stretch the wait) or
    // when the connection is lost. Notes every change of owner on the way.
    xcb_generic_event_t *next_event(Clock::time_point deadline) {
        xcb_flush(connection);
        while (true) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return nullptr;
            if (xcb_generic_event_t *event = xcb_poll_for_event(connection)) {
                if (owner_event && (event->response_type & 0x7f) == *owner_event) owner_changed = true;
                return event;
            }
            if (xcb_connection_has_error(connection)) return nullptr;
            pollfd ready{xcb_get_file_descriptor(connection), POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(left.count()));
        }
    }

    // Waits for the first event `wanted` takes; false at the deadline.
    template <class Wanted>
    bool await(Clock::time_point deadline, Wanted wanted) {
        while (xcb_generic_event_t *event = next_event(deadline)) {
            const bool found = wanted(*event);
            std::free(event);
            if (found) return true;
        }
        return false;
    }

    // Reads and deletes the property, at most `limit` bytes of it (a longer
    // value is never the text).
    std::optional<Chunk> take(size_t limit) {
        const uint32_t words = static_cast<uint32_t>(std::min<size_t>(limit / 4 + 1, UINT32_MAX / 4));
        auto cookie = xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words);
        xcb_get_property_reply_t *reply = xcb_get_property_reply(connection, cookie, nullptr);
        if (!reply) return std::nullopt;
        Chunk chunk;
        chunk.type = reply->type;
        chunk.bytes.assign(static_cast<const char *>(xcb_get_property_value(reply)),
                           static_cast<size_t>(xcb_get_property_value_length(reply)));
        chunk.whole = reply->bytes_after == 0;
        std::free(reply);
        return chunk;
    }

    // Whether the owner of the moment hands out exactly `text`, INCR
    // transfers included.
    bool hands_out(std::string_view text, Clock::time_point deadline) {
        xcb_convert_selection(connection, window, clipboard, utf8_string, property, XCB_CURRENT_TIME);
        bool refused = false;
        const bool answered = await(deadline, [&](const xcb_generic_event_t &event) {
            if ((event.response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
            const auto &notify = reinterpret_cast<const xcb_selection_notify_event_t &>(event);
            if (notify.requestor != window || notify.selection != clipboard) return false;
            refused = notify.property == XCB_ATOM_NONE;
            return true;
        });
        if (!answered || refused) return false;
        std::optional<Chunk> first = take(text.size());
        if (!first || !first->whole) return false;
        if (first->type != incr) return first->bytes == text;
        // Deleting the INCR property (take did) asks for the first chunk; a
        // chunk of no bytes ends the transfer.
        std::string received;
        while (true) {
            const bool arrived = await(deadline, [&](const xcb_generic_event_t &event) {
                if ((event.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                const auto &change = reinterpret_cast<const xcb_property_notify_event_t &>(event);
                return change.window == window && change.atom == property && change.state == XCB_PROPERTY_NEW_VALUE;
            });
            if (!arrived) return false;
            std::optional<Chunk> chunk = take(text.size() - std::min(text.size(), received.size()));
            if (!chunk || !chunk->whole) return false;
            if (chunk->bytes.empty()) return received == text;
            received += chunk->bytes;
            if (received.size() > text.size()) return false;
        }
    }
};

X11ClipboardCheck::X11ClipboardCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11ClipboardCheck::~X11ClipboardCheck() = default;

std::expected<std::unique_ptr<X11ClipboardCheck>, std::string> X11ClipboardCheck::open() {
    // INCR chunks are announced by property changes on the requestor.
    auto endpoint = connect_endpoint(XCB_EVENT_MASK_PROPERTY_CHANGE);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto state = std::make_unique<State>();
    state->endpoint = std::move(*endpoint);
    state->connection = state->endpoint.connection.get();
    state->window = state->endpoint.window;
    state->clipboard = intern(state->connection, "CLIPBOARD");
    state->utf8_string = intern(state->connection, "UTF8_STRING");
    state->incr = intern(state->connection, "INCR");
    state->property = intern(state->connection, "_QUILLORY_CLIPBOARD_CHECK");
    if (!state->clipboard || !state->utf8_string || !state->incr || !state->property)
        return std::unexpected("cannot intern the clipboard atoms");
    const xcb_query_extension_reply_t *xfixes = xcb_get_extension_data(state->connection, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
        // XFIXES answers nothing else before the client has told it the
        // version it speaks; selection events are there since version 1.
        auto *version = xcb_xfixes_query_version_reply(
            state->connection, xcb_xfixes_query_version(state->connection, XCB_XFIXES_MAJOR_VERSION, 0), nullptr);
        if (version && version->major_version >= 1) {
            xcb_xfixes_select_selection_input(state->connection, state->window, state->clipboard,
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
            state->owner_event = static_cast<uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
        }
        std::free(version);
    }
    return std::unique_ptr<X11ClipboardCheck>(new X11ClipboardCheck(std::move(state)));
}

uint32_t X11ClipboardCheck::owner() {
    State &state = *state_;
    auto cookie = xcb_get_selection_owner(state.connection, state.clipboard);
    xcb_get_selection_owner_reply_t *reply = xcb_get_selection_owner_reply(state.connection, cookie, nullptr);
    const uint32_t window = reply ? reply->owner : uint32_t{XCB_WINDOW_NONE};
    std::free(reply);
    return window;
}

bool X11ClipboardCheck::holds(std::string_view text, const std::function<bool(uint32_t owner)> &accept,
                              Clock::time_point deadline) {
    State &state = *state_;
    while (true) {
        // Owner changes reported from here on are news; one reported while
        // the owner of the moment was read means looking again at once.
        state.owner_changed = false;
        const uint32_t now = owner();
        if (now != XCB_WINDOW_NONE && accept(now) && state.hands_out(text, deadline)) return true;
        auto owner_changed = [&](const xcb_generic_event_t &) { return state.owner_changed; };
        if (!state.owner_changed && !state.await(deadline, owner_changed)) return false;
    }
}

}  // namespace platform::clipboard
