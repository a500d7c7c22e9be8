/*
 * Serves one text to other X11 clients from a connection and thread of its own. set_text stores
 * the text and claims CLIPBOARD; the serving thread then waits for events and answers requests
 * from that text, in one property or, above the chunk size, piece by piece as the requestor
 * deletes the property. The two threads share the text pointer under the mutex, while the transfer
 * table belongs to the serving thread alone. create starts the thread once the rest of State is
 * set, and ~State wakes it with a client message and joins it.
 */
#include "platform/clipboard/x11_owner.h"

#include "platform/clipboard/x11_connection.h"
#include "platform/runtime/thread_group.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform::clipboard {

namespace {

// One INCR transfer in flight: the requestor deletes the property to ask
// for the next chunk.
struct Transfer {
    // Holds its own reference, so a transfer finishes with the text it began with even if set_text
    // replaces it or another client takes the selection.
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
};

}  // namespace

struct X11ClipboardOwner::State {
    X11Endpoint endpoint;
    xcb_connection_t *connection = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t clipboard = 0, utf8_string = 0, targets = 0, incr = 0, stop = 0;
    // Largest property payload in bytes. The server states its limit in 4-byte units, so a limit
    // of 65535 gives 65535 * 4 - 64 = 262076.
    size_t chunk = 0;
    std::mutex mutex;
    std::shared_ptr<const std::string> text;  // null while another client owns CLIPBOARD
    // Keyed by requestor window and property, the pair a PropertyNotify event names. It needs no
    // lock because serve and the methods it calls run on one thread.
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers;
    std::thread thread;

    ~State() {
        if (thread.joinable()) {
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window;
            message.type = stop;
            // The thread blocks in xcb_wait_for_event, so an event has to wake it. With an empty
            // event mask the server delivers it to the client that created the window.
            xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&message));
            xcb_flush(connection);
            thread.join();
        }
    }

    // A property of XCB_ATOM_NONE tells the requestor that the conversion was refused. The reply
    // is just queued here; answer flushes it.
    void notify(const xcb_selection_request_event_t &request, xcb_atom_t property) {
        xcb_selection_notify_event_t reply{};
        reply.response_type = XCB_SELECTION_NOTIFY;
        reply.time = request.time;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.property = property;
        xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&reply));
    }

    void answer(const xcb_selection_request_event_t &request) {
        // Obsolete clients name no property; the target stands in for it.
        const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
        std::shared_ptr<const std::string> data;
        {
            // Copying the pointer is enough: set_text swaps in a new string and leaves this one
            // unchanged, so the rest runs unlocked.
            std::lock_guard lock(mutex);
            data = text;
        }
        if (!data || request.selection != clipboard) {
            notify(request, XCB_ATOM_NONE);
        } else if (request.target == targets) {
            const xcb_atom_t offered[] = {targets, utf8_string};
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32, 2,
                                offered);
            notify(request, property);
        } else if (request.target == utf8_string) {
            if (data->size() <= chunk) {
                xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, utf8_string, 8,
                                    static_cast<uint32_t>(data->size()), data->data());
            } else {
                // Property events must be selected before the requestor hears of the INCR
                // property, or its first delete could go unseen and the transfer would not start.
                const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(connection, request.requestor, XCB_CW_EVENT_MASK, &events);
                const uint32_t size = static_cast<uint32_t>(std::min<size_t>(data->size(), UINT32_MAX));
                xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, incr, 32, 1, &size);
                transfers[{request.requestor, property}] = Transfer{data, 0};
            }
            notify(request, property);
        } else {
            notify(request, XCB_ATOM_NONE);
        }
        xcb_flush(connection);
    }

    void continue_transfer(const xcb_property_notify_event_t &event) {
        // Writing a chunk raises a PropertyNotify too, with the new-value state; reacting to it
        // would overwrite a chunk the requestor has not read yet.
        if (event.state != XCB_PROPERTY_DELETE) return;
        auto found = transfers.find({event.window, event.atom});
        if (found == transfers.end()) return;
        Transfer &transfer = found->second;
        // With a chunk of 1000 and 2500 bytes of text, successive deletes get 1000, 1000, 500 and
        // then 0 bytes. The offset stops at 2500, so the subtraction cannot wrap.
        const size_t length = std::min(chunk, transfer.data->size() - transfer.offset);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, event.window, event.atom, utf8_string, 8,
                            static_cast<uint32_t>(length), transfer.data->data() + transfer.offset);
        transfer.offset += length;
        // The zero-length chunk written above when nothing was left ends the
        // transfer.
        if (length == 0) {
            const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(connection, event.window, XCB_CW_EVENT_MASK, &none);
            transfers.erase(found);
        }
        xcb_flush(connection);
    }

    void serve() {
        // A null event means the connection has failed, which ends the thread.
        while (xcb_generic_event_t *event = xcb_wait_for_event(connection)) {
            // The top bit marks events that came through SendEvent, such as the stop message: 161
            // & 0x7f is 33, XCB_CLIENT_MESSAGE.
            const uint8_t type = event->response_type & 0x7f;
            bool done = false;
            if (type == XCB_SELECTION_REQUEST) {
                answer(*reinterpret_cast<xcb_selection_request_event_t *>(event));
            } else if (type == XCB_PROPERTY_NOTIFY) {
                continue_transfer(*reinterpret_cast<xcb_property_notify_event_t *>(event));
            } else if (type == XCB_SELECTION_CLEAR) {
                const auto *clear = reinterpret_cast<xcb_selection_clear_event_t *>(event);
                if (clear->selection == clipboard) {
                    std::lock_guard lock(mutex);
                    text.reset();
                }
            } else if (type == XCB_CLIENT_MESSAGE) {
                const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
                done = message->window == window && message->type == stop;
            } else if (type == XCB_DESTROY_NOTIFY) {
                // A requestor that goes away mid-transfer ends it.
                const auto *destroyed = reinterpret_cast<xcb_destroy_notify_event_t *>(event);
                std::erase_if(transfers, [&](const auto &entry) { return entry.first.first == destroyed->window; });
            }
            std::free(event);
            if (done) return;
        }
    }
};

X11ClipboardOwner::X11ClipboardOwner(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because unique_ptr needs the complete State to destroy it, and the header just
// declares it.
X11ClipboardOwner::~X11ClipboardOwner() = default;

std::expected<std::unique_ptr<X11ClipboardOwner>, std::string> X11ClipboardOwner::create() {
    auto endpoint = connect_endpoint(0);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto state = std::make_unique<State>();
    state->endpoint = std::move(*endpoint);
    state->connection = state->endpoint.connection.get();
    state->window = state->endpoint.window;
    // The plain request limit (not the BIG-REQUESTS one) decides when INCR
    // is used, as other clients do; 64 bytes leave room for the header.
    state->chunk = static_cast<size_t>(xcb_get_setup(state->connection)->maximum_request_length) * 4 - 64;
    state->clipboard = intern(state->connection, "CLIPBOARD");
    state->utf8_string = intern(state->connection, "UTF8_STRING");
    state->targets = intern(state->connection, "TARGETS");
    state->incr = intern(state->connection, "INCR");
    state->stop = intern(state->connection, "_QUILLORY_CLIPBOARD_STOP");
    if (!state->clipboard || !state->utf8_string || !state->targets || !state->incr || !state->stop)
        return std::unexpected("cannot intern the clipboard atoms");
    // State lives on the heap, so this address stays valid when the unique_ptr moves into the
    // owner.
    State *raw = state.get();
    state->thread = runtime::named_thread("clipboard-owner", [raw] { raw->serve(); });
    return std::unique_ptr<X11ClipboardOwner>(new X11ClipboardOwner(std::move(state)));
}

std::expected<void, std::string> X11ClipboardOwner::set_text(std::string text) {
    State &state = *state_;
    if (xcb_connection_has_error(state.connection)) return std::unexpected("X clipboard connection is broken");
    {
        // Stored before the claim, so a request arriving right after the ownership change finds
        // the new text.
        std::lock_guard lock(state.mutex);
        state.text = std::make_shared<const std::string>(std::move(text));
    }
    xcb_set_selection_owner(state.connection, state.window, state.clipboard, XCB_CURRENT_TIME);
    // SetSelectionOwner has no reply, so asking for the owner shows whether the claim worked;
    // waiting for that answer also pushes the queued claim out.
    auto cookie = xcb_get_selection_owner(state.connection, state.clipboard);
    xcb_get_selection_owner_reply_t *reply = xcb_get_selection_owner_reply(state.connection, cookie, nullptr);
    const bool owned = reply && reply->owner == state.window;
    std::free(reply);
    if (!owned) return std::unexpected("could not take the X clipboard selection");
    return {};
}

uint32_t X11ClipboardOwner::window() const { return state_->window; }

bool X11ClipboardOwner::broken() const { return xcb_connection_has_error(state_->connection) != 0; }

}  // namespace platform::clipboard
