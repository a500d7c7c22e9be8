// Another program's clipboard for tests under Xvfb: takes CLIPBOARD with
// the text of its first argument and serves it as UTF8_STRING until it is
// ended. It says "owner <window>" on standard output once it owns
// CLIPBOARD.
#include <xcb/xcb.h>

#include "program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace test_support::x11::program;

// Takes the selection, confirms it, then answers conversion requests until the connection breaks.
// Exits with 2 without a text and 1 when it cannot connect or does not become the owner.
int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TEXT\n", argv[0]);
        return 2;
    }
    const std::string text = argv[1];
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) return 1;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_atom_t clipboard = intern(connection, "CLIPBOARD"), utf8 = intern(connection, "UTF8_STRING");
    const xcb_window_t window = xcb_generate_id(connection);
    // Never mapped: the window exists only to be named as the selection's owner and to receive its
    // requests.
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(connection, window, clipboard, XCB_CURRENT_TIME);
    // Setting the owner brings no reply, so the server is asked who holds the selection now.
    // Waiting for that answer also sends the buffered requests.
    auto *owner = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, clipboard), nullptr);
    const bool owned = owner && owner->owner == window;
    std::free(owner);
    if (!owned) return 1;
    say("owner " + std::to_string(window));

    while (xcb_generic_event_t *event = xcb_wait_for_event(connection)) {
        // The top bit marks events sent by another client; masking it off lets those match too.
        if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
            const auto *request = reinterpret_cast<xcb_selection_request_event_t *>(event);
            xcb_selection_notify_event_t reply{};
            reply.response_type = XCB_SELECTION_NOTIFY;
            reply.time = request->time;
            reply.requestor = request->requestor;
            reply.selection = request->selection;
            reply.target = request->target;
            // Starts as a refusal; only a UTF8_STRING request that names a property changes it. A
            // request for TARGETS is therefore refused.
            reply.property = XCB_ATOM_NONE;
            if (request->target == utf8 && request->property != XCB_ATOM_NONE) {
                // Written before the notify event goes out, since the requestor reads the property
                // once notified. Format 8 makes the length a count of bytes.
                xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, request->property, utf8, 8,
                                    static_cast<uint32_t>(text.size()), text.data());
                reply.property = request->property;
            }
            xcb_send_event(connection, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char *>(&reply));
            // Waiting for events does not flush, so without this the answer could stay in the
            // buffer while the requestor waits.
            xcb_flush(connection);
        }
        std::free(event);
    }
    return 0;
}
